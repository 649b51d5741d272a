// Latency from a "DataReady" callback on a foreign thread to OnDataReady on
// the window thread, beside the bare stand-in PostMessageW -> GetMessageW ->
// DispatchMessageW latency to a plain message-only window, same thread setup.
//
// A foreign thread sends one event at a time: it stamps the time, calls
// OnCallbackAsync (or PostMessageW) and waits until the window thread has
// recorded the receipt, so the figures are latencies, not throughput. The
// benchmark thread is the window thread and runs a GetMessageW loop.
// Percentiles over kEvents events are counters, in nanoseconds.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_batcher_support.h"
#include "protocol/Messages.h"

namespace {

using namespace ovlen_bench;
using Clock = std::chrono::steady_clock;

const TALQ::EFunctionType kType = Type(2);
constexpr int kWarmup = 1000;
constexpr int kEvents = 100000;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The receipts of one run: written on the window thread, waited for on the
// foreign thread.
class Receipts {
 public:
  Receipts() { m_latencies.reserve(kWarmup + kEvents); }

  void Stamp() { m_sent.store(Now(), std::memory_order_release); }
  void Receive() {
    const int64_t now = Now();
    m_latencies.push_back(now - m_sent.load(std::memory_order_acquire));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_received;
    }
    m_changed.notify_one();
  }
  // Waits until `count` events have been received; false after a timeout.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_received >= count; });
  }
  int Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  // Percentile p (0..1) of the measured events, warm-up left out.
  double Percentile(double p) {
    std::vector<int64_t> sorted(m_latencies.begin() + std::min<size_t>(kWarmup, m_latencies.size()),
                                m_latencies.end());
    if (sorted.empty()) return 0;
    const size_t rank = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.end());
    return static_cast<double>(sorted[rank]);
  }

 private:
  std::atomic<int64_t> m_sent{0};
  std::vector<int64_t> m_latencies;  // window thread only
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_received = 0;
};

// Runs `send` kWarmup + kEvents times on a foreign thread, one event at a
// time, while this thread dispatches its messages; then reports percentiles.
// Returns false when an event was lost.
bool Measure(benchmark::State& state, Receipts& receipts, const std::function<void()>& send) {
  const DWORD windowThread = GetCurrentThreadId();
  bool lost = false;
  std::thread foreign([&] {
    for (int i = 1; i <= kWarmup + kEvents; ++i) {
      receipts.Stamp();
      send();
      if (!receipts.WaitFor(i)) {
        lost = true;
        break;
      }
    }
    // Ends the window thread's loop, also when an event was lost.
    PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  foreign.join();
  if (lost || receipts.Received() != kWarmup + kEvents) return false;
  state.counters["p50_ns"] = receipts.Percentile(0.50);
  state.counters["p99_ns"] = receipts.Percentile(0.99);
  state.counters["p99.9_ns"] = receipts.Percentile(0.999);
  return true;
}

class ReceivingListener final : public Listener {
 public:
  explicit ReceivingListener(Receipts& receipts) : m_receipts(receipts) {}
  LONG OnDataReady(TALQ::EFunctionType /*type*/) override {
    m_receipts.Receive();
    return 0;
  }

 private:
  Receipts& m_receipts;
};

void BM_DataReadyLatency(benchmark::State& state) {
  BatcherSession session;
  for (auto _ : state) {
    Receipts receipts;
    ReceivingListener listener(receipts);
    // The listener's key is the only one of its type, so the dispatch finds it
    // at once.
    s_requestListeners.clear();
    session.batcher->Subscribe(&listener, kType, LONG{0}, I4(7));
    std::wstring name = ovlen::protocol::kDataReady;
    VARIANT payload = I4(kType);
    Batcher* batcher = session.batcher.get();
    const bool ok = Measure(state, receipts, [&] { batcher->OnCallbackAsync(nullptr, name.data(), payload); });
    session.batcher->Cancel(kType, LONG{0});
    if (!ok) {
      state.SkipWithError("a DataReady event did not arrive");
      break;
    }
  }
}

// A plain message-only window whose procedure records the receipts.
Receipts* g_plainReceipts = nullptr;

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP && g_plainReceipts != nullptr) {
    g_plainReceipts->Receive();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class PlainWindow {
 public:
  PlainWindow() {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(WNDCLASSEXW);
    windowClass.lpfnWndProc = &PlainWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    m_registered = RegisterClassExW(&windowClass) != 0;
    m_window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  }
  ~PlainWindow() {
    if (m_window != nullptr) DestroyWindow(m_window);
    if (m_registered) UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
  }
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;

  HWND get() const { return m_window; }

 private:
  static constexpr wchar_t kClassName[] = L"OvlenBenchPlainWindow";
  bool m_registered = false;
  HWND m_window = nullptr;
};

void BM_DataReadyLatency_Baseline(benchmark::State& state) {
  PlainWindow window;
  if (window.get() == nullptr) {
    state.SkipWithError("CreateWindowExW failed");
    return;
  }
  for (auto _ : state) {
    Receipts receipts;
    g_plainReceipts = &receipts;
    const HWND target = window.get();
    const bool ok = Measure(state, receipts, [target] { PostMessageW(target, WM_APP, 0, 0); });
    g_plainReceipts = nullptr;
    if (!ok) {
      state.SkipWithError("a posted message did not arrive");
      break;
    }
  }
}

// A data-ready notice handled on the window thread (posted and dispatched on
// this thread) with 1e5 keys of type 1 and one key of type 2: a notice of
// type 2 (its key far into the registry) against one of type 1 (whose key is
// the registry's first).
class CountingListener final : public Listener {
 public:
  LONG OnDataReady(TALQ::EFunctionType /*type*/) override {
    ++calls;
    return 0;
  }
  int64_t calls = 0;
};

void DataReadyLookup(benchmark::State& state, TALQ::EFunctionType noticeType) {
  BatcherSession session;
  CountingListener listener;
  s_requestListeners.clear();
  constexpr LONG kLowerTypeKeys = 100000;
  for (LONG id = 0; id < kLowerTypeKeys; ++id) s_requestListeners[MakeRequestKey(Type(1), id)] = &listener;
  s_requestListeners[MakeRequestKey(Type(2), 0)] = &listener;
  Batcher& batcher = *session.batcher;
  std::wstring name = ovlen::protocol::kDataReady;
  VARIANT payload = I4(noticeType);
  for (auto _ : state) {
    const int64_t before = listener.calls;
    batcher.OnCallbackAsync(nullptr, name.data(), payload);
    MSG msg;
    while (listener.calls == before && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  if (listener.calls != static_cast<int64_t>(state.iterations())) state.SkipWithError("a notice found no listener");
  s_requestListeners.clear();
}

void BM_DataReadyLookup_HigherType(benchmark::State& state) { DataReadyLookup(state, Type(2)); }
void BM_DataReadyLookup_FirstKeysType(benchmark::State& state) { DataReadyLookup(state, Type(1)); }

BENCHMARK(BM_DataReadyLookup_HigherType);
BENCHMARK(BM_DataReadyLookup_FirstKeysType);
BENCHMARK(BM_DataReadyLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataReadyLatency_Baseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
