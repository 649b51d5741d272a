// The benchmark thread's message pump: Google Benchmark runs every benchmark
// function on the main thread, which is the window thread of the batchers
// the benchmarks make, so it dispatches their messages while it waits.
#ifndef OVLEN_BENCH_BENCH_PUMP_H_
#define OVLEN_BENCH_BENCH_PUMP_H_

#include <windows.h>

#include <chrono>
#include <functional>

namespace ovlen_bench {

// Dispatches whatever is queued for the calling thread now.
inline void PumpPending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Dispatches the calling thread's messages until `done` holds or `timeout`
// passes; returns whether `done` held. Between checks it waits up to 1 ms
// for a message (MsgWaitForMultipleObjects).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    PumpPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
}

}  // namespace ovlen_bench

#endif  // OVLEN_BENCH_BENCH_PUMP_H_
