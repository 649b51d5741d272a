// How long a lone request waits: one Subscribe on an idle batcher until the
// daemon has its "GetData" row, beside the bare wake of a thread waiting on
// an auto-reset event (SetEvent until that thread runs). A lone request must
// go out within one wake of the request thread.
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_batcher_support.h"

namespace {

using namespace ovlen_bench;
using Clock = std::chrono::steady_clock;

// Waits (spinning, then yielding) until `done` holds; false after 10 s.
template <class F>
bool SpinUntil(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_LoneSubscribeLatency(benchmark::State& state) {
  BatcherSession session;
  const TALQ::EFunctionType type = Type(3);
  LONG id = 0;
  for (auto _ : state) {
    const long rows = session.Rows();
    const auto start = Clock::now();
    session.batcher->Subscribe(nullptr, type, static_cast<unsigned __int64>(++id), I4(1));
    if (!SpinUntil([&] { return session.Rows() > rows; })) {
      state.SkipWithError("the subscription did not reach the daemon");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Untimed: the key goes again, and the request thread is idle once more.
    state.PauseTiming();
    session.batcher->Cancel(type, static_cast<unsigned __int64>(id), false);
    const size_t cancels = static_cast<size_t>(id);
    session.daemon->WaitForSends(ovlen::protocol::kCancelTopics, cancels, std::chrono::seconds(10));
    state.ResumeTiming();
  }
}

void BM_LoneSubscribeLatency_Baseline(benchmark::State& state) {
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<long> woken{0};
  std::thread waiter([&] {
    HANDLE events[2] = {stop, ready};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      woken.fetch_add(1, std::memory_order_release);
    }
  });
  for (auto _ : state) {
    const long before = woken.load(std::memory_order_acquire);
    const auto start = Clock::now();
    SetEvent(ready);
    if (!SpinUntil([&] { return woken.load(std::memory_order_acquire) > before; })) {
      state.SkipWithError("the waiting thread did not wake");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetEvent(stop);
  waiter.join();
  CloseHandle(ready);
  CloseHandle(stop);
}

BENCHMARK(BM_LoneSubscribeLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoneSubscribeLatency_Baseline)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
