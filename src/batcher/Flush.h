// A flush of the batcher's queue (COvlenFunctionBatcher::SendRequestThread,
// defined in Flush.cpp): cancellations first, then subscriptions, through the
// batcher's RPC client; and the request thread's retries of it (FlushRetries).
//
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
// Thread safety: the sending step is called by a flush, which holds the
// queue's flush lock. FlushRetries and CBurstLinger: the request thread's.
#ifndef OVLEN_BATCHER_FLUSH_H_
#define OVLEN_BATCHER_FLUSH_H_

#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "tools/Backoff.h"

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

// The request thread's retries of its flushes: while records wait for a
// retry (put back by a failed build or send), the thread flushes again after
// a pause that grows from 50 ms to 2 s, without waiting for a new request; a
// flush that throws is logged and retried the same way. Built on the request
// thread, which it marks as such for its lifetime: a flush there leaves the
// records it puts back to these retries, where a flush on any other thread
// wakes the request thread for them.
class FlushRetries {
 public:
  FlushRetries() noexcept;
  ~FlushRetries();
  FlushRetries(const FlushRetries&) = delete;
  FlushRetries& operator=(const FlushRetries&) = delete;

  // Runs `flush`, which returns whether records wait for a retry, and returns
  // the wait in milliseconds before the thread flushes again: the next pause
  // while records wait, INFINITE (and the pause starts over) once none do.
  template <typename Flush>
  DWORD Run(Flush&& flush) noexcept {
    bool retry = true;
    try {
      retry = flush();
    } catch (...) {
      // A failed flush must not end the thread, let alone the host; what it
      // did not take is retried.
      LogFailure();
    }
    return After(retry);
  }

 private:
  // REQUIRES: called inside a catch handler.
  static void LogFailure() noexcept;
  DWORD After(bool retry) noexcept;

  TALQ::Tools::Backoff m_pause{std::chrono::milliseconds(50), std::chrono::milliseconds(2000)};
};

// While a burst of requests is under way, the request thread lets the queue
// fill for a moment before it takes it, so that the burst travels in fewer,
// larger batches. A burst is under way when the last take was large, or when
// it held more than one record and the wake comes within that moment of the
// end of the flush before: a stream that flushes of a few records each keep
// up with would otherwise cost its callers a wake-up every few requests. It
// watches only the clock: the callers' cache lines stay theirs. A lone
// request is never kept. One per request thread, on that thread only.
class CBurstLinger {
 public:
  static constexpr size_t kBurstRows = 64;
  static constexpr size_t kStreamRows = 2;
  static constexpr std::chrono::microseconds kLinger{100};

  // Whether a wake after a take of `lastTaken` records, whose flush ended
  // `sinceFlush` ago, lingers.
  static bool IsBurst(size_t lastTaken, std::chrono::steady_clock::duration sinceFlush) {
    return lastTaken >= kBurstRows || (lastTaken >= kStreamRows && sinceFlush < kLinger);
  }
  // Before a take that a wake asked for: lingers when IsBurst says so.
  void BeforeTake(size_t lastTaken) const;
  // After every flush.
  void AfterFlush() { m_flushEnded = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point m_flushEnded{};  // long ago: no stream yet
};

}  // namespace ovlen

#endif  // OVLEN_BATCHER_FLUSH_H_
