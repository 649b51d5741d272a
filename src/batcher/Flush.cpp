#include "batcher/Flush.h"

#include <utility>

#include "batcher/LogLines.h"
#include "protocol/Batches.h"

namespace ovlen {

namespace {
constexpr char kFlushFunction[] = "COvlenFunctionBatcher::SendRequestThread";
}  // namespace

int DrainSubscriptions(CPendingRequests& queue, VARIANT* out) {
  CPendingRequests::Subscriptions records;
  queue.TakeSubscriptions(records);
  if (records.empty()) return 0;
  protocol::GetDataWriter batch(records.size());
  LONG row = 0;
  const bool ordered = records.ForEachInKeyOrder([&batch, &row](const PendingSubscription& record) {
    if (!batch.ok()) return;
    batch.Put(row, static_cast<LONG>(record.type), record.key, record.params);
    ++row;
  });
  if (!ordered || !batch.Finish(out)) {
    queue.PutBackSubscriptions(records);
    LogErrorNoThrow(kFlushFunction, L"GetData batch could not be built; the subscriptions stay queued");
    return -1;
  }
  // The records are freed here; their index serves the next subscriptions.
  queue.RecycleSubscriptions(records);
  return static_cast<int>(row);
}

int DrainCancellations(CPendingRequests& queue, VARIANT* out) {
  CPendingRequests::Cancellations records = queue.TakeCancellations();
  if (records.empty()) return 0;
  protocol::CancelTopicsWriter batch(records.size());
  LONG row = 0;
  for (auto it = records.begin(); batch.ok() && it != records.end(); ++it, ++row) {
    batch.Put(row, it->second.key, it->second.flag);
  }
  if (!batch.Finish(out)) {
    queue.PutBackCancellations(std::move(records));
    LogErrorNoThrow(kFlushFunction, L"CancelTopics batch could not be built; the cancellations stay queued");
    return -1;
  }
  return static_cast<int>(row);
}

}  // namespace ovlen
