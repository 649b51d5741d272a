// The flush's sending step: takes the queued records of one kind, encodes
// them as that kind's batches (protocol/Batches.h), each small enough for one
// message of the channel, and sends them in key order. Nothing is lost:
//  - a batch that can't be built, or that the channel did not take while a
//    daemon is connected, goes back to the queue with every later batch of
//    the flush, to be retried (CPendingRequests::TakeRetryPending);
//  - batches the channel did not take for want of a daemon are dropped: the
//    subscriptions come back with the restore after the reconnection, and a
//    daemon that was lost knows nothing of the cancelled keys;
//  - a subscription that no message can carry (a value without a wire form,
//    or larger than a message) is refused alone, with an error line naming
//    its key and type; the rest of its batch goes.
//
// Thread safety: called by a flush, which holds the queue's flush lock.
#ifndef OVLEN_BATCHER_FLUSH_H_
#define OVLEN_BATCHER_FLUSH_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>

#include "OvlenFunctionBatcher/internal/PendingRequests.h"

namespace ovlen {

// Where a flush's batches go, and what one batch may hold.
class IBatchChannel {
 public:
  enum class Sent { kTaken, kNotConnected, kFailed };

  // Bytes the elements of one batch may take, as MeasureElement counts them;
  // SIZE_MAX: no limit, and every value is carried (nothing is measured).
  virtual size_t MaxElementBytes() const = 0;
  // The most rows of one batch. A large flush in several batches lets the
  // daemon start on the first while the next are built.
  virtual size_t MaxRowsPerBatch() const = 0;
  // The bytes one cell takes; fails for a value no message can carry.
  virtual HRESULT MeasureElement(const VARIANT& cell, size_t* bytes) const = 0;
  // Sends one batch of `rows` rows, which stays the caller's (a channel may
  // take it, leaving VT_EMPTY). kNotConnected: no daemon is there to take it.
  virtual Sent Send(const wchar_t* name, VARIANT& batch, size_t rows) = 0;

 protected:
  ~IBatchChannel() = default;
};

// What one flush did beyond its sends, for the delivery statistics.
struct FlushTally {
  uint64_t failedBuilds = 0;  // batches that could not be built
  uint64_t refused = 0;       // subscriptions no message can carry
  bool putBack = false;       // records went back to the queue for a retry
};

// Sends the queued cancellations as "CancelTopics" batches. Returns false
// when some of them went back to the queue: the subscriptions must then wait
// too, since a new subscription of a key must never overtake its
// cancellation.
bool SendCancellations(CPendingRequests& queue, IBatchChannel& channel, FlushTally* tally);

// Sends the queued subscriptions as "GetData" batches. Throws std::bad_alloc
// when the take can't set apart the records it must leave queued
// (CPendingRequests::TakeSubscriptions); nothing is taken then.
void SendSubscriptions(CPendingRequests& queue, IBatchChannel& channel, FlushTally* tally);

// The same, without a limit, into one batch in *out: the number of rows;
// with nothing queued 0 and *out untouched; -1 with *out untouched when the
// batch can't be built (the records stay queued, with an error line).
// REQUIRES: out != nullptr and holds nothing that needs freeing beyond what
// VariantClear frees.
int DrainSubscriptions(CPendingRequests& queue, VARIANT* out);
int DrainCancellations(CPendingRequests& queue, VARIANT* out);

}  // namespace ovlen

#endif  // OVLEN_BATCHER_FLUSH_H_
