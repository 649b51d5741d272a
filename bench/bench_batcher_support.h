// Shared helpers of the batcher's benchmarks: a message pump for the
// benchmark thread (which acts as the window thread), VARIANT makers, a
// batcher over the scripted daemon that counts the "GetData" rows it
// receives, and the live keys of the process-wide registry.
//
// Google Benchmark runs every benchmark function on the main thread, so the
// main thread is the window thread of every batcher made here.
#ifndef OVLEN_BENCH_BENCH_BATCHER_SUPPORT_H_
#define OVLEN_BENCH_BENCH_BATCHER_SUPPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "OvlenFunctionBatcher.h"
#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "batcher/RequestKey.h"
#include "batcher/RequestListeners.h"
#include "bench_pump.h"
#include "protocol/Messages.h"
#include "testing/rpc/ScriptedDaemon.h"

namespace ovlen_bench {

using Batcher = COvlenFunctionBatcher;
using Listener = COvlenFunctionBatcher::IOvlenFunctionBatcherListener;

inline TALQ::EFunctionType Type(LONG t) { return static_cast<TALQ::EFunctionType>(t); }

inline VARIANT I4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}

// A data-ready listener that only counts its calls.
class CountingListener final : public Listener {
 public:
  LONG OnDataReady(TALQ::EFunctionType /*type*/) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::atomic<long> calls{0};
};

// Rows of a two-dimensional batch array (its first dimension), or 0.
inline long BatchRows(const VARIANT& batch) {
  if (batch.vt != (VT_ARRAY | VT_VARIANT) || batch.parray == nullptr) return 0;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(batch.parray, 1, &lo)) ||
      FAILED(SafeArrayGetUBound(batch.parray, 1, &hi))) {
    return 0;
  }
  return static_cast<long>(hi) - static_cast<long>(lo) + 1;
}

// The scripted daemon installed process-wide and a batcher whose window
// thread is the calling thread. The daemon counts the "GetData" messages and
// rows it receives, and the "CancelTopics" messages. The destructor releases
// the batcher and waits until it is gone, so that the next session builds a
// fresh one over its own daemon.
// With `forgetSends` the daemon forgets the sends recorded so far at each
// "GetData", on the sending thread (the request thread, as a real client
// frees what it sent on its own threads), so that the window thread frees
// none of the daemon's copies; WaitForSends then sees none.
class BatcherSession {
 public:
  explicit BatcherSession(bool forgetSends = false) {
    std::shared_ptr<Counts> counts = m_counts;
    OvlenRpc::testing::ScriptedDaemon* scripted = forgetSends ? daemon.operator->() : nullptr;
    daemon->SetHandler(ovlen::protocol::kGetData, [counts, scripted](const OvlenRpc::testing::SendRecord& send, VARIANT*) {
      counts->rows.fetch_add(BatchRows(send.payload), std::memory_order_relaxed);
      counts->messages.fetch_add(1, std::memory_order_release);
      if (scripted != nullptr) scripted->Clear();
      return S_OK;
    });
    daemon->SetHandler(ovlen::protocol::kCancelTopics, [counts](const OvlenRpc::testing::SendRecord&, VARIANT*) {
      counts->cancelMessages.fetch_add(1, std::memory_order_release);
      return S_OK;
    });
    batcher = Batcher::GetFunctionBatcher();
  }
  ~BatcherSession() {
    batcher.reset();
    // The request thread may hold the batcher a moment longer, and a release
    // there asks this thread to destroy the window.
    PumpUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); });
    PumpPending();
  }
  BatcherSession(const BatcherSession&) = delete;
  BatcherSession& operator=(const BatcherSession&) = delete;

  long Rows() const { return m_counts->rows.load(std::memory_order_acquire); }
  long Messages() const { return m_counts->messages.load(std::memory_order_acquire); }
  // "CancelTopics" messages the daemon received.
  long CancelMessages() const { return m_counts->cancelMessages.load(std::memory_order_acquire); }
  // Waits until the daemon has received `rows` rows in all.
  bool WaitForRows(long rows, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return WaitFor([&] { return Rows() >= rows; }, timeout);
  }
  // Waits until the daemon has received `messages` "CancelTopics" in all.
  bool WaitForCancelMessages(long messages, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return WaitFor([&] { return CancelMessages() >= messages; }, timeout);
  }

  // Declared first: built before the batcher connects, gone after it.
  OvlenRpc::testing::ScopedScriptedDaemon daemon;
  std::shared_ptr<Batcher> batcher;

 private:
  template <class Done>
  static bool WaitFor(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  struct Counts {
    std::atomic<long> rows{0};
    std::atomic<long> messages{0};
    std::atomic<long> cancelMessages{0};
  };
  std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

// Makes the registry hold exactly the keys of `type` with identifiers 0 to
// n - 1, each subscribed through `session` with `listener`, reusing what an
// earlier call left (the registry outlives every batcher), and subscribes
// them all on the session's batcher, which is new and so keeps no copy of
// any yet: its restore set then holds them, as a batcher's does for every
// live key. Window thread only. Returns after the daemon has received every
// subscription made here, so the request thread is idle when the caller
// starts timing.
inline bool EnsureLiveKeys(BatcherSession& session, Listener* listener, TALQ::EFunctionType type,
                           LONG n) {
  const auto base = [type](LONG id) { return MakeRequestKey(type, id); };
  bool reusable = s_requestListeners.size() <= static_cast<size_t>(n);
  if (reusable && !s_requestListeners.empty()) {
    const LONG have = static_cast<LONG>(s_requestListeners.size());
    reusable = s_requestListeners.begin()->first == base(0) &&
               std::prev(s_requestListeners.end())->first == base(have - 1);
  }
  if (!reusable) s_requestListeners.clear();
  const long before = session.Rows();
  VARIANT params = I4(7);
  for (LONG id = 0; id < n; ++id) session.batcher->Subscribe(listener, type, id, params);
  const bool ok = session.WaitForRows(before + n);
  session.daemon->Clear();  // the recorded copies of the batches
  return ok && s_requestListeners.size() == static_cast<size_t>(n);
}

// --- The bare work that baselines measure ------------------------------------

// A queued record of the bare baselines: the same record the batcher queues.
using QueuedRecord = PendingSubscription;
using BareQueue = std::map<uint64_t, QueuedRecord>;

// The bare queue insert: one map node, the parameters deep-copied.
inline void QueueBare(BareQueue& queue, TALQ::EFunctionType type, RequestKey key, VARIANT& params) {
  QueuedRecord& record = queue.try_emplace(key).first->second;
  record.type = type;
  record.key = key;
  VariantCopy(&record.params, &params);
}

// One row of a bare "GetData" build.
struct BareRow {
  LONG type;
  RequestKey key;
  VARIANT* params;
};

// Builds the n x 3 "GetData" array the bare way: SafeArrayCreate, then
// SafeArrayPutElement of type, key and parameters for each element of
// `rows` (turned into a BareRow by `rowOf`). Null when a step fails.
template <class Rows, class RowOf>
SAFEARRAY* BuildBareGetData(Rows& rows, RowOf rowOf) {
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(std::size(rows)), 0}, {3, 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) return nullptr;
  LONG r = 0;
  for (auto& element : rows) {
    const BareRow row = rowOf(element);
    VARIANT type;
    type.vt = VT_I4;
    type.lVal = row.type;
    VARIANT key;
    key.vt = VT_UI8;
    key.ullVal = row.key;
    LONG index[2] = {r, 0};
    bool ok = SUCCEEDED(SafeArrayPutElement(array, index, &type));
    index[1] = 1;
    ok = ok && SUCCEEDED(SafeArrayPutElement(array, index, &key));
    index[1] = 2;
    ok = ok && SUCCEEDED(SafeArrayPutElement(array, index, row.params));
    if (!ok) {
      SafeArrayDestroy(array);
      return nullptr;
    }
    ++r;
  }
  return array;
}

// BareRow of a (key, record) element of a BareQueue.
inline BareRow RowOfQueued(BareQueue::value_type& element) {
  return BareRow{static_cast<LONG>(element.second.type), element.first, &element.second.params};
}

}  // namespace ovlen_bench

#endif  // OVLEN_BENCH_BENCH_BATCHER_SUPPORT_H_
