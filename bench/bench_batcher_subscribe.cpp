// Subscribe on the window thread with a VT_I4 parameter, at 1e3, 1e5 and 1e6
// live keys, while the request thread drains the queue and sends "GetData"
// to the scripted daemon. Beside each: the bare work of a subscription, one
// insert into a registry-like map plus, under a lock, one insert into a
// queue-like map and one into a map of the copies kept for a restore (a live
// subscription must keep its parameters to send them again to a daemon that
// comes back, as the memory benchmarks' baseline also counts), with a bare
// request thread that is woken, lingers and takes the queue as the batcher's
// does and builds and frees the bare "GetData" array of what it took.
//
//   BM_Subscribe_NewKey/<live>        keys not yet in the registry
//   BM_Subscribe_ExistingKey/<live>   keys already live (re-subscription)
//   ..._FixedPid                      the same with the stand-in's process id
//                                     fixed to the real one, so that
//                                     GetCurrentProcessId costs what it costs
//                                     on Windows instead of a getpid() call
//   ..._Baseline                      the bare work, its own request thread
//   ..._SameThreadBaseline            the bare work, its queue drained on the
//                                     calling thread outside the timing (it
//                                     hands nothing over between threads)
//
// With the calling thread and a request thread on CPUs of their own, every
// record queued travels to the other CPU and its memory comes back: this,
// not the queue's own work, is most of what a Subscribe costs then, for the
// batcher and the bare baseline alike. With both threads on one CPU neither
// pays it. Read these rows per placement.
//
// The live keys are made with Subscribe and kept between runs (the registry
// outlives every batcher); the keys a run adds are taken out again every few
// calls, outside the timing, so the registry stays at its size. The daemon
// forgets what it was sent on the request thread. The counter
// GetData_per_call says how often a call found the queue empty (and so woke
// the request thread), as every take sends one "GetData".
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "batcher/Flush.h"
#include "bench_batcher_support.h"
#include "ovlen_standin.h"

namespace {

using namespace ovlen_bench;

const TALQ::EFunctionType kType = Type(1);
CountingListener g_listener;

// Fixes the stand-in's process id to the real one while it lives (keys stay
// the same), or does nothing.
class FixedProcessId {
 public:
  explicit FixedProcessId(bool fixed) : m_fixed(fixed) {
    if (m_fixed) ovlen::standin::SetProcessIdForTesting(GetCurrentProcessId());
  }
  ~FixedProcessId() {
    if (m_fixed) ovlen::standin::SetProcessIdForTesting(0);
  }
  FixedProcessId(const FixedProcessId&) = delete;
  FixedProcessId& operator=(const FixedProcessId&) = delete;

 private:
  bool m_fixed;
};

// "GetData" messages the daemon received per timed call (the request thread
// may still send the last one; the figure is a rate, not an exact count).
void ReportMessages(benchmark::State& state, const BatcherSession& session, long before) {
  if (state.iterations() == 0) return;
  state.counters["GetData_per_call"] =
      static_cast<double>(session.Messages() - before) / static_cast<double>(state.iterations());
}

// New keys are taken out again after this many calls.
LONG BatchFor(LONG live) { return std::clamp<LONG>(live / 10, 1, 1000); }

// Every call subscribes an identifier not used before in the run (from
// `live` up); every `batch` calls those are cancelled again outside the
// timing, which takes them out of the registry and of the copies kept for a
// restore, as the baseline forgets its own. The timing resumes once the
// daemon has the cancellations, so that the request thread's flush of them
// does not run beside the timed calls (the baseline's forgetting leaves its
// request thread idle too).
void BM_Subscribe_NewKey(benchmark::State& state, bool fixedPid) {
  const LONG live = static_cast<LONG>(state.range(0));
  FixedProcessId pid(fixedPid);
  BatcherSession session(/*forgetSends=*/true);
  if (!EnsureLiveKeys(session, &g_listener, kType, live)) {
    state.SkipWithError("could not make the live keys");
    return;
  }
  const LONG batch = BatchFor(live);
  VARIANT params = I4(7);
  const long messagesBefore = session.Messages();
  LONG first = live;
  LONG next = live;
  const auto cancelNewKeys = [&] {
    const long cancelsBefore = session.CancelMessages();
    const bool any = first != next;
    for (LONG id = first; id < next; ++id) session.batcher->Cancel(kType, id);
    first = next;
    if (any) session.WaitForCancelMessages(cancelsBefore + 1);
  };
  for (auto _ : state) {
    session.batcher->Subscribe(&g_listener, kType, next++, params);
    if (next - first == batch) {
      state.PauseTiming();
      cancelNewKeys();
      state.ResumeTiming();
    }
  }
  cancelNewKeys();
  ReportMessages(state, session, messagesBefore);
}

void BM_Subscribe_ExistingKey(benchmark::State& state, bool fixedPid) {
  const LONG live = static_cast<LONG>(state.range(0));
  FixedProcessId pid(fixedPid);
  BatcherSession session(/*forgetSends=*/true);
  if (!EnsureLiveKeys(session, &g_listener, kType, live)) {
    state.SkipWithError("could not make the live keys");
    return;
  }
  VARIANT params = I4(7);
  const long messagesBefore = session.Messages();
  LONG id = 0;
  for (auto _ : state) {
    session.batcher->Subscribe(&g_listener, kType, id, params);
    if (++id == live) id = 0;
  }
  ReportMessages(state, session, messagesBefore);
}

// --- The bare work ------------------------------------------------------------

// Owns an event handle.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : m_handle(handle) {}
  ~ScopedHandle() {
    if (m_handle != nullptr) CloseHandle(m_handle);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return m_handle; }

 private:
  HANDLE m_handle;
};


struct BareRequests {
  std::map<RequestKey, Listener*> registry;
  std::mutex lock;
  BareQueue queue;
  std::unordered_map<RequestKey, CComVariant> kept;

  // Returns true when the queue was empty (the bare request thread is then
  // woken, as the batcher's is).
  bool Subscribe(Listener* listener, TALQ::EFunctionType type, RequestKey key, VARIANT& params) {
    registry[key] = listener;
    std::lock_guard<std::mutex> guard(lock);
    const bool wasEmpty = queue.empty();
    QueueBare(queue, type, key, params);
    kept[key] = params;
    return wasEmpty;
  }
  // Takes a key out again (outside the timing), as the batcher's registry is.
  void Forget(RequestKey key) {
    registry.erase(key);
    kept.erase(key);
  }
};

// The bare registry, grown once to each size (as the batcher's registry is).
BareRequests& BareWithLiveKeys(LONG live) {
  static BareRequests bare;
  if (bare.registry.size() != static_cast<size_t>(live)) {
    bare.registry.clear();
    bare.kept.clear();
    VARIANT params = I4(7);
    for (LONG id = 0; id < live; ++id) {
      bare.registry[MakeRequestKey(kType, id)] = &g_listener;
      bare.kept[MakeRequestKey(kType, id)] = params;
    }
  }
  return bare;
}

// What the request thread's drain does to the queue, on the calling thread.
void DrainBare(BareRequests& bare) {
  BareQueue drained;
  std::lock_guard<std::mutex> guard(bare.lock);
  drained.swap(bare.queue);
}

// Takes the bare queue, builds the bare "GetData" array of what it took,
// "sends" it and frees it all, as the request thread's flush does; returns
// the records taken. The send is what the scripted daemon does with one:
// two deep copies of the array, freed on this thread.
size_t FlushBare(BareRequests& bare) {
  BareQueue taken;
  {
    std::lock_guard<std::mutex> guard(bare.lock);
    taken.swap(bare.queue);
  }
  if (taken.empty()) return 0;
  CComVariant batch;
  batch.parray = BuildBareGetData(taken, RowOfQueued);
  if (batch.parray != nullptr) {
    batch.vt = VT_ARRAY | VT_VARIANT;
    const CComVariant received(batch);
    const CComVariant recorded(received);
    benchmark::DoNotOptimize(recorded.parray);
  }
  return taken.size();
}

// The bare request thread, from construction to destruction: it waits for
// the ready event, lingers after a large take exactly as the batcher's
// request thread does, and flushes the bare queue on its own thread, so the
// records and their memory travel between threads as the batcher's do.
class BareRequestThread {
 public:
  explicit BareRequestThread(BareRequests& bare)
      : m_ready(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (m_ready.get() == nullptr || m_stop.get() == nullptr) return;
    m_thread = std::thread([this, &bare] {
      HANDLE events[2] = {m_stop.get(), m_ready.get()};
      ovlen::CBurstLinger linger;
      size_t lastTaken = 0;
      while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        linger.BeforeTake(lastTaken);
        lastTaken = FlushBare(bare);
        linger.AfterFlush();
      }
      FlushBare(bare);
    });
  }
  ~BareRequestThread() {
    if (!m_thread.joinable()) return;
    SetEvent(m_stop.get());
    m_thread.join();
  }
  BareRequestThread(const BareRequestThread&) = delete;
  BareRequestThread& operator=(const BareRequestThread&) = delete;

  bool Started() const { return m_thread.joinable(); }
  void Wake() { SetEvent(m_ready.get()); }

 private:
  ScopedHandle m_ready;
  ScopedHandle m_stop;
  std::thread m_thread;
};

// With `ownThread` the bare request thread flushes the bare queue; without,
// the calling thread drains it every few calls, outside the timing, and so
// hands nothing to another thread: it pays none of the moving of records
// and memory between threads that the batcher and the bare request thread
// pay (the earlier baseline, kept as the ..._SameThreadBaseline rows).
void BM_Subscribe_NewKey_Baseline(benchmark::State& state, bool ownThread) {
  const LONG live = static_cast<LONG>(state.range(0));
  BareRequests& bare = BareWithLiveKeys(live);
  std::optional<BareRequestThread> flusher;
  if (ownThread && !flusher.emplace(bare).Started()) {
    state.SkipWithError("CreateEventW failed");
    return;
  }
  const DWORD pid = GetCurrentProcessId();
  const LONG batch = BatchFor(live);
  VARIANT params = I4(7);
  LONG first = live;
  LONG next = live;
  const auto forgetNewKeys = [&] {
    for (LONG id = first; id < next; ++id) bare.Forget(MakeRequestKey(kType, id));
    if (!flusher) DrainBare(bare);
    first = next;
  };
  for (auto _ : state) {
    if (bare.Subscribe(&g_listener, kType, ovlen::ComposeRequestKey(kType, pid, next++), params) && flusher) {
      flusher->Wake();
    }
    if (next - first == batch) {
      state.PauseTiming();
      forgetNewKeys();
      state.ResumeTiming();
    }
  }
  forgetNewKeys();
}

void BM_Subscribe_ExistingKey_Baseline(benchmark::State& state, bool ownThread) {
  const LONG live = static_cast<LONG>(state.range(0));
  BareRequests& bare = BareWithLiveKeys(live);
  std::optional<BareRequestThread> flusher;
  if (ownThread && !flusher.emplace(bare).Started()) {
    state.SkipWithError("CreateEventW failed");
    return;
  }
  const DWORD pid = GetCurrentProcessId();
  const LONG batch = BatchFor(live);
  VARIANT params = I4(7);
  LONG id = 0;
  LONG i = 0;
  for (auto _ : state) {
    if (bare.Subscribe(&g_listener, kType, ovlen::ComposeRequestKey(kType, pid, id), params) && flusher) {
      flusher->Wake();
    }
    if (++id == live) id = 0;
    if (!flusher && ++i == batch) {
      state.PauseTiming();
      DrainBare(bare);
      i = 0;
      state.ResumeTiming();
    }
  }
  if (!flusher) DrainBare(bare);
}

// --- What a Subscribe pays beyond the bare work ---------------------------------
// Not paired with a baseline: they show where the difference goes.

// The stand-in's GetCurrentProcessId, which MakeRequestKey calls each time.
void BM_SubscribePart_GetCurrentProcessId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetCurrentProcessId());
}
BENCHMARK(BM_SubscribePart_GetCurrentProcessId)->MinTime(0.1);

// SetEvent of an auto-reset event that another thread waits on in a loop, as
// the request thread waits on the batcher's ready event.
void BM_SubscribePart_SetEventWithWaiter(benchmark::State& state) {
  ScopedHandle ready(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (ready.get() == nullptr || stop.get() == nullptr) {
    state.SkipWithError("CreateEventW failed");
    return;
  }
  std::thread waiter([&] {
    HANDLE events[2] = {stop.get(), ready.get()};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    }
  });
  for (auto _ : state) SetEvent(ready.get());
  SetEvent(stop.get());
  waiter.join();
}
BENCHMARK(BM_SubscribePart_SetEventWithWaiter)->MinTime(0.1);

// Sizes in ascending order, each size's benchmarks together, so the live
// keys are only ever added to.
const bool kRegistered = [] {
  for (const LONG live : {1000, 100000, 1000000}) {
    const auto add = [live](const char* name, auto&&... function) {
      benchmark::RegisterBenchmark(name, function...)->Arg(live)->MinTime(0.1);
    };
    add("BM_Subscribe_NewKey", BM_Subscribe_NewKey, false);
    add("BM_Subscribe_NewKey_FixedPid", BM_Subscribe_NewKey, true);
    add("BM_Subscribe_NewKey_Baseline", BM_Subscribe_NewKey_Baseline, true);
    add("BM_Subscribe_NewKey_SameThreadBaseline", BM_Subscribe_NewKey_Baseline, false);
    add("BM_Subscribe_ExistingKey", BM_Subscribe_ExistingKey, false);
    add("BM_Subscribe_ExistingKey_FixedPid", BM_Subscribe_ExistingKey, true);
    add("BM_Subscribe_ExistingKey_Baseline", BM_Subscribe_ExistingKey_Baseline, true);
    add("BM_Subscribe_ExistingKey_SameThreadBaseline", BM_Subscribe_ExistingKey_Baseline, false);
  }
  return true;
}();

}  // namespace
