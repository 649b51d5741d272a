#include "batcher/Flush.h"

#include <atlbase.h>

#include <chrono>
#include <climits>
#include <cwchar>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "OvlenFunctionBatcher.h"
#include "batcher/LoadTime.h"
#include "batcher/LogLines.h"
#include "batcher/RequestThread.h"
#include "batcher/ScopeExit.h"
#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "rpc/LocalTransport.h"
#include "rpc/RpcTransport.h"
#include "tools/ExceptionResult.h"

namespace ovlen {

namespace {

constexpr char kFlushFunction[] = "COvlenFunctionBatcher::SendRequestThread";

// The bytes of one row's fixed cells: their largest values, measured once
// per flush.
size_t MeasureFixed(const IBatchChannel& channel, std::initializer_list<VARIANT> cells) {
  size_t total = 0;
  for (const VARIANT& cell : cells) {
    size_t bytes = 0;
    if (FAILED(channel.MeasureElement(cell, &bytes))) return SIZE_MAX;
    total += bytes;
  }
  return total;
}

VARIANT I4Cell(LONG value) {
  VARIANT cell;
  cell.vt = VT_I4;
  cell.lVal = value;
  return cell;
}

VARIANT UI8Cell(ULONGLONG value) {
  VARIANT cell;
  cell.vt = VT_UI8;
  cell.ullVal = value;
  return cell;
}

VARIANT BoolCell() {
  VARIANT cell;
  cell.vt = VT_BOOL;
  cell.boolVal = VARIANT_TRUE;
  return cell;
}

void LogRefused(const PendingSubscription& record, HRESULT hr) {
  wchar_t text[160];
  swprintf_s(text, 160, L"key 0x%016llX, function type %ld, parameters of vt %u (error 0x%08lX)",
             static_cast<unsigned long long>(record.key), static_cast<long>(record.type),
             static_cast<unsigned>(record.params.vt), static_cast<unsigned long>(hr));
  try {
    const CComVariant detail(text);
    LogLine(LogKind::kError, kFlushFunction,
            L"Subscription refused: no message can carry it (%0); the rest of its batch goes", &detail);
  } catch (...) {
    // A line that can't be made is dropped.
  }
}

// One "GetData" of the records at order[begin, end) into *out.
bool BuildGetData(CPendingSubscriptions& records, const std::vector<uint32_t>& order, size_t begin, size_t end,
                  VARIANT* out) {
  protocol::GetDataWriter batch(end - begin);
  for (size_t i = begin; batch.ok() && i < end; ++i) {
    const PendingSubscription& record = records.at(order[i]);
    batch.Put(static_cast<LONG>(i - begin), static_cast<LONG>(record.type), record.key, record.params);
  }
  return batch.Finish(out);
}

}  // namespace

bool SendCancellations(CPendingRequests& queue, IBatchChannel& channel, FlushTally* tally) {
  CPendingRequests::Cancellations records = queue.TakeCancellations();
  if (records.empty()) return true;
  const size_t limit = channel.MaxElementBytes();
  size_t perBatch = channel.MaxRowsPerBatch();
  if (limit != SIZE_MAX) {
    const size_t row = MeasureFixed(channel, {UI8Cell(ULLONG_MAX), BoolCell()});
    const size_t fit = row == SIZE_MAX || row == 0 ? 1 : (limit / row > 0 ? limit / row : 1);
    if (fit < perBatch) perBatch = fit;
  }
  if (perBatch == 0) perBatch = 1;
  while (!records.empty()) {
    const size_t rows = records.size() < perBatch ? records.size() : perBatch;
    ole::Variant batch;
    {
      protocol::CancelTopicsWriter writer(rows);
      auto it = records.begin();
      for (LONG row = 0; writer.ok() && row < static_cast<LONG>(rows); ++it, ++row) {
        writer.Put(row, it->second.key, it->second.flag);
      }
      if (!writer.Finish(batch.get())) {
        ++tally->failedBuilds;
        LogErrorNoThrow(kFlushFunction, L"CancelTopics batch could not be built; the cancellations stay queued");
        queue.PutBackCancellations(std::move(records));
        tally->putBack = true;
        return false;
      }
    }
    const IBatchChannel::Sent sent = channel.Send(names::CancelTopics.m_str, *batch.get(), rows);
    if (sent == IBatchChannel::Sent::kNotConnected) return true;  // the daemon that had them is gone
    if (sent == IBatchChannel::Sent::kFailed) {
      queue.PutBackCancellations(std::move(records));
      tally->putBack = true;
      return false;
    }
    records.erase(records.begin(), std::next(records.begin(), static_cast<std::ptrdiff_t>(rows)));
  }
  return true;
}

void SendSubscriptions(CPendingRequests& queue, IBatchChannel& channel, FlushTally* tally) {
  CPendingSubscriptions records;
  queue.TakeSubscriptions(records);
  if (records.empty()) return;
  // Positions in key order; each batch is a run of them.
  std::vector<uint32_t> order;
  std::vector<RequestKey> refusedKeys;
  bool ordered = false;
  try {
    order.reserve(records.size());
    ordered = records.ForEachPositionInKeyOrder([&order](size_t pos) { order.push_back(static_cast<uint32_t>(pos)); });
  } catch (const std::bad_alloc&) {
  }
  // Rows before `sent` went out (or were refused); the rest go back on a failure.
  size_t sent = 0;
  const auto putBack = [&] {
    for (size_t i = 0; i < sent; ++i) records.Drop(order[i]);
    queue.PutBackSubscriptions(records);
    tally->putBack = true;
  };
  if (!ordered) {
    ++tally->failedBuilds;
    LogErrorNoThrow(kFlushFunction, L"GetData batch could not be built; the subscriptions stay queued");
    putBack();
    return;
  }
  const size_t limit = channel.MaxElementBytes();
  const size_t maxRows = channel.MaxRowsPerBatch() > 0 ? channel.MaxRowsPerBatch() : 1;
  const size_t fixed = limit == SIZE_MAX ? 0 : MeasureFixed(channel, {I4Cell(INT32_MIN), UI8Cell(ULLONG_MAX)});
  while (sent < order.size()) {
    // The run [sent, end) that fits one message; rows no message can carry
    // are refused where they stand (dropped, and their order entry skipped).
    size_t end = sent;
    if (limit == SIZE_MAX) {
      end = order.size() - sent > maxRows ? sent + maxRows : order.size();
    } else {
      size_t used = 0;
      size_t kept = sent;
      for (; end < order.size() && kept - sent < maxRows; ++end) {
        PendingSubscription& record = records.at(order[end]);
        size_t bytes = 0;
        HRESULT hr = channel.MeasureElement(record.params, &bytes);
        if (SUCCEEDED(hr) && (fixed > limit || bytes > limit - fixed)) hr = E_INVALIDARG;  // larger than a message
        if (FAILED(hr)) {
          LogRefused(record, hr);
          ++tally->refused;
          // Kept so that a restore does not send the key again; should the
          // list not grow, a restore refuses it once more. Nothing the flush
          // has taken may be lost to a failed allocation.
          try {
            refusedKeys.push_back(record.key);
          } catch (const std::bad_alloc&) {
          }
          records.Drop(order[end]);
          continue;
        }
        if (bytes + fixed > limit - used) break;
        used += bytes + fixed;
        order[kept++] = order[end];
      }
      // The refused entries are gone from the order: what follows moves up.
      if (kept != end) {
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(kept), order.begin() + static_cast<std::ptrdiff_t>(end));
        end = kept;
      }
      if (end == sent) continue;  // all refused so far; measure on
    }
    ole::Variant batch;
    if (!BuildGetData(records, order, sent, end, batch.get())) {
      ++tally->failedBuilds;
      LogErrorNoThrow(kFlushFunction, L"GetData batch could not be built; the subscriptions stay queued");
      putBack();
      queue.ForgetRefused(refusedKeys);
      return;
    }
    const IBatchChannel::Sent result = channel.Send(names::GetData.m_str, *batch.get(), end - sent);
    if (result == IBatchChannel::Sent::kNotConnected) break;  // they come back with the restore
    if (result == IBatchChannel::Sent::kFailed) {
      putBack();
      queue.ForgetRefused(refusedKeys);
      return;
    }
    sent = end;
  }
  // The records are freed here; their index serves the next subscriptions.
  queue.RecycleSubscriptions(records);
  queue.ForgetRefused(refusedKeys);
}

namespace {

// Takes the one batch of an unlimited flush.
class CIntoVariant final : public IBatchChannel {
 public:
  explicit CIntoVariant(VARIANT* out) : m_out(out) {}
  size_t MaxElementBytes() const override { return SIZE_MAX; }
  size_t MaxRowsPerBatch() const override { return SIZE_MAX; }
  HRESULT MeasureElement(const VARIANT& /*cell*/, size_t* bytes) const override {
    *bytes = 0;
    return S_OK;
  }
  Sent Send(const wchar_t* /*name*/, VARIANT& batch, size_t rows) override {
    VariantClear(m_out);
    *m_out = batch;
    VariantInit(&batch);
    m_rows = static_cast<int>(rows);
    return Sent::kTaken;
  }
  int Rows() const { return m_rows; }

 private:
  VARIANT* m_out;
  int m_rows = 0;
};

}  // namespace

int DrainSubscriptions(CPendingRequests& queue, VARIANT* out) {
  CIntoVariant channel(out);
  FlushTally tally;
  SendSubscriptions(queue, channel, &tally);
  return tally.failedBuilds > 0 ? -1 : channel.Rows();
}

int DrainCancellations(CPendingRequests& queue, VARIANT* out) {
  CIntoVariant channel(out);
  FlushTally tally;
  SendCancellations(queue, channel, &tally);
  return tally.failedBuilds > 0 ? -1 : channel.Rows();
}

namespace {

// Set on the request thread, which retries put-back records itself.
thread_local bool t_onRequestThread = false;

// The flush's batches through the batcher's RPC client, counted as they go.
class CClientChannel final : public IBatchChannel {
 public:
  CClientChannel(CRPCClientWrapper& client, CDeliveryCounters& counters)
      : m_client(client), m_counters(counters), m_limit(client.MaxArrayElementBytes()) {}

  size_t MaxElementBytes() const override { return m_limit; }
  // A restore of a million keys goes in about sixty messages.
  size_t MaxRowsPerBatch() const override { return 16384; }
  HRESULT MeasureElement(const VARIANT& cell, size_t* bytes) const override {
    return m_client.MeasureArrayElement(cell, bytes);
  }
  Sent Send(const wchar_t* name, VARIANT& batch, size_t rows) override {
    if (std::wcscmp(name, names::GetData.m_str) == 0) {
      m_counters.NoteBatch(static_cast<uint64_t>(rows));
    } else {
      CDeliveryCounters::Bump(m_counters.flushes);
    }
    const HRESULT hr = m_client.SendMessageAsync(const_cast<wchar_t*>(name), batch);
    if (SUCCEEDED(hr)) return Sent::kTaken;
    CDeliveryCounters::Bump(m_counters.failedSends);
    // Without a daemon the batch waits for the restore; any other failure is
    // retried after a pause.
    return hr == OvlenRpc::kNotConnected || hr == OvlenRpc::kDisconnected || hr == OvlenRpc::kNoTransport
               ? Sent::kNotConnected
               : Sent::kFailed;
  }

 private:
  CRPCClientWrapper& m_client;
  CDeliveryCounters& m_counters;
  const size_t m_limit;
};

}  // namespace

FlushRetries::FlushRetries() noexcept { t_onRequestThread = true; }

FlushRetries::~FlushRetries() { t_onRequestThread = false; }

void FlushRetries::LogFailure() noexcept {
  VARIANT detail;
  VariantInit(&detail);
  detail.vt = VT_ERROR;
  detail.scode = TALQ::Tools::CurrentExceptionResult(E_UNEXPECTED);
  LogErrorNoThrow(kRequestThreadFunction, L"Request flush failed - %0; the request thread goes on", &detail);
}

DWORD FlushRetries::After(bool retry) noexcept {
  if (retry) return static_cast<DWORD>(m_pause.Next().count());
  m_pause.Reset();
  return INFINITE;
}

void CBurstLinger::BeforeTake(size_t lastTaken) const {
  const auto now = std::chrono::steady_clock::now();
  if (!IsBurst(lastTaken, now - m_flushEnded)) return;
  const auto until = now + kLinger;
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace ovlen

void COvlenFunctionBatcher::SendRequestThread() {
  ovlen::FlushTally tally;
  // Subscriptions kept behind their key's cancellation go in the next flush,
  // at once. Records put back by a failed build or send are retried by the
  // request thread after a pause; a flush on any other thread wakes it for
  // them.
  ovlen::ScopeExit flushAgain([this, &tally] {
    CDeliveryCounters::Bump(m_counters.failedBuilds, tally.failedBuilds);
    CDeliveryCounters::Bump(m_counters.subscriptionsRefused, tally.refused);
    if (m_pendingRequests.TakeHeldBack() || (tally.putBack && !ovlen::t_onRequestThread)) {
      SetEvent(m_hRequestsReady);
    }
  });
  TALQ::Tools::LockGuard oneFlush(m_pendingRequests.FlushLock());
  // A restore that failed part way goes on where it stopped, and its records
  // go in this flush; failing again, it is retried after a pause.
  size_t restored = 0;
  bool resumed = false;
  try {
    resumed = m_pendingRequests.ResumeRestore(&restored);
  } catch (...) {
    tally.putBack = true;
    ovlen::LogErrorNoThrow(ovlen::kFlushFunction, L"Restoring the subscriptions failed again; retried after a pause");
  }
  if (resumed) {
    const CComVariant count(static_cast<ULONG>(restored));
    ovlen::LogLine(ovlen::LogKind::kInfo, ovlen::kFlushFunction, L"The restore goes on; subscriptions sent again: %0",
                   &count);
  }
  ovlen::CClientChannel channel(*m_pRPCClient, m_counters);
  // Cancellations that wait for a retry hold the subscriptions back too: a
  // new subscription of a key must never overtake its cancellation.
  if (!ovlen::SendCancellations(m_pendingRequests, channel, &tally)) return;
  ovlen::SendSubscriptions(m_pendingRequests, channel, &tally);
}
