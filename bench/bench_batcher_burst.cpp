// A burst of 1e5 Subscribe calls on the window thread while the request
// thread flushes to the scripted daemon: the time until the daemon holds all
// 1e5 rows, and how many rows each "GetData" message carried.
//
// Beside it, the bare work of getting 1e5 rows into one batch: 1e5 inserts
// into a registry-like map and a locked queue-like map, then one n x 3
// SAFEARRAY built from the queue.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <map>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench_batcher_support.h"

namespace {

using namespace ovlen_bench;

const TALQ::EFunctionType kType = Type(3);
constexpr LONG kBurst = 100000;
CountingListener g_listener;

void BM_SubscribeBurst(benchmark::State& state) {
  BatcherSession session;
  VARIANT params = I4(7);
  double rows = 0;
  double messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s_requestListeners.clear();  // every key of the burst is new
    session.daemon->Clear();
    const long rowsBefore = session.Rows();
    const long messagesBefore = session.Messages();
    state.ResumeTiming();
    for (LONG id = 0; id < kBurst; ++id) session.batcher->Subscribe(&g_listener, kType, id, params);
    if (!session.WaitForRows(rowsBefore + kBurst)) {
      state.SkipWithError("the daemon did not receive every row");
      break;
    }
    rows += static_cast<double>(session.Rows() - rowsBefore);
    messages += static_cast<double>(session.Messages() - messagesBefore);
  }
  s_requestListeners.clear();
  state.counters["rows_per_GetData"] = messages > 0 ? rows / messages : 0;
  state.counters["GetData_per_burst"] =
      benchmark::Counter(messages, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_SubscribeBurst_Baseline(benchmark::State& state) {
  const DWORD pid = GetCurrentProcessId();
  VARIANT params = I4(7);
  std::map<RequestKey, Listener*> registry;
  for (auto _ : state) {
    state.PauseTiming();
    registry.clear();  // as the batcher's registry is cleared between bursts
    state.ResumeTiming();
    std::mutex lock;
    BareQueue queue;
    for (LONG id = 0; id < kBurst; ++id) {
      const RequestKey key = ovlen::ComposeRequestKey(kType, pid, id);
      registry[key] = &g_listener;
      std::lock_guard<std::mutex> guard(lock);
      QueueBare(queue, kType, key, params);
    }
    BareQueue drained;
    {
      std::lock_guard<std::mutex> guard(lock);
      drained.swap(queue);
    }
    SAFEARRAY* array = BuildBareGetData(drained, RowOfQueued);
    if (array == nullptr) {
      state.SkipWithError("the batch array could not be built");
      break;
    }
    benchmark::DoNotOptimize(array);
    SafeArrayDestroy(array);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

BENCHMARK(BM_SubscribeBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_SubscribeBurst_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);

}  // namespace
