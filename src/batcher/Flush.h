// The flush's encoding step: takes the queued records of one kind, encodes
// them as that kind's batch (protocol/Batches.h) and, when the batch can't be
// built, puts them back with an error line, so that nothing is lost.
//
// Thread safety: called by a flush, which holds the queue's flush lock.
#ifndef OVLEN_BATCHER_FLUSH_H_
#define OVLEN_BATCHER_FLUSH_H_

#include <windows.h>
#include <oleauto.h>

#include "OvlenFunctionBatcher/internal/PendingRequests.h"

namespace ovlen {

// Takes the queued subscriptions into a "GetData" batch in *out. Returns the
// number of rows; with nothing to take returns 0 and leaves *out untouched.
// When the batch can't be built the records go back to the queue (which
// marks a retry), an error line is written and -1 is returned with *out
// untouched. Throws std::bad_alloc when the take can't set apart the records
// it must leave queued (CPendingRequests::TakeSubscriptions); nothing is
// taken then.
// REQUIRES: out != nullptr and holds nothing that needs freeing beyond what
// VariantClear frees.
int DrainSubscriptions(CPendingRequests& queue, VARIANT* out);

// The same for the queued cancellations and a "CancelTopics" batch.
int DrainCancellations(CPendingRequests& queue, VARIANT* out);

}  // namespace ovlen

#endif  // OVLEN_BATCHER_FLUSH_H_
