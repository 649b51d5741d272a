// Cross-thread latency of the stand-in's message queues and events, each
// beside a bare std::mutex + std::condition_variable ping-pong of the same
// run. Run with --benchmark_repetitions=N and compare the medians; the
// figures are per round trip (two cross-thread hand-offs).
#include <windows.h>
#include <process.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

// --- Baselines -------------------------------------------------------------------

// Two threads hand a token back and forth through one mutex and two
// condition variables.
void BM_Baseline_CondVarPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable to_server;
  std::condition_variable to_client;
  // All three flags are read and written only under mu. The wait predicates test them, so a notify
  // that arrives before the other side sleeps is not lost.
  bool ping = false;
  bool pong = false;
  bool stop = false;
  std::thread server([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      to_server.wait(lock, [&] { return ping || stop; });
      if (stop) return;
      ping = false;
      pong = true;
      to_client.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mu);
    // The lock is held from here until the wait below releases it, so the server cannot answer
    // before this thread is ready to sleep.
    ping = true;
    to_server.notify_one();
    to_client.wait(lock, [&] { return pong; });
    // Left set, pong would satisfy the next iteration's wait at once and no hand-off would be
    // timed.
    pong = false;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  to_server.notify_one();
  server.join();
}
BENCHMARK(BM_Baseline_CondVarPingPong)->UseRealTime();

// An uncontended lock and unlock: the floor for SetEvent with no waiter.
void BM_Baseline_MutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_Baseline_MutexLockUnlock);

// --- Events ------------------------------------------------------------------------

struct EventServer {
  // ping and pong are auto-reset, so each wait consumes one signal; stop is manual-reset and stays
  // set.
  HANDLE ping;
  HANDLE pong;
  HANDLE stop;
  static unsigned __stdcall Run(void* raw) {
    auto* s = static_cast<EventServer*>(raw);
    // stop comes first because the lowest signalled index wins: ping alone gives WAIT_OBJECT_0 + 1
    // and the loop goes on, while stop, or a failed wait, gives another value and ends it.
    const HANDLE handles[] = {s->stop, s->ping};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(s->pong);
    return 0;
  }
};

// SetEvent -> WaitForMultipleObjects on the other thread, and back.
void BM_SetEventWaitForMultipleObjects_PingPong(benchmark::State& state) {
  EventServer server{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
                     CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // The thread works on server in this stack frame, so it must be joined before the function
  // returns.
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &EventServer::Run, &server, 0, nullptr));
  const HANDLE pong[] = {server.pong};
  for (auto _ : state) {
    SetEvent(server.ping);
    WaitForMultipleObjects(1, pong, FALSE, INFINITE);
  }
  // The join comes before the handles are closed, since the thread is still waiting on two of
  // them.
  SetEvent(server.stop);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(server.ping);
  CloseHandle(server.pong);
  CloseHandle(server.stop);
}
BENCHMARK(BM_SetEventWaitForMultipleObjects_PingPong)->UseRealTime();

// SetEvent and ResetEvent on an event that nobody waits on: no system call.
void BM_SetEvent_NoWaiter(benchmark::State& state) {
  // Manual-reset, so the event stays signalled until ResetEvent and both calls change its state in
  // each iteration.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(event);
    ResetEvent(event);
  }
  CloseHandle(event);
}
BENCHMARK(BM_SetEvent_NoWaiter);

// --- Message queues ------------------------------------------------------------------

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPong = WM_USER + 2;

// Stored before the server thread is created; thread creation orders that store before the relaxed
// load in ServerProc.
std::atomic<HWND> g_client_window{nullptr};

LRESULT CALLBACK ServerProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kPing) {
    PostMessageW(g_client_window.load(std::memory_order_relaxed), kPong, wparam, 0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK ClientProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The result comes back through DispatchMessageW, which lets the benchmark consume it: a ping
  // sent with wparam 1 returns as 1.
  if (msg == kPong) return static_cast<LRESULT>(wparam);
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

ATOM RegisterBenchClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc);
}

// The thread creates its own window because posted messages go to the queue of the thread that
// created the window.
struct WindowServer {
  HANDLE ready;
  std::atomic<HWND> window{nullptr};
  static unsigned __stdcall Run(void* raw) {
    auto* s = static_cast<WindowServer*>(raw);
    s->window = CreateWindowExW(0, L"BenchServerClass", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    SetEvent(s->ready);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with 0 ends the loop for
    // both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // A window can be destroyed only by the thread that created it, so this cannot move to the
    // benchmark's cleanup.
    DestroyWindow(s->window);
    return 0;
  }
};

// PostMessageW -> GetMessageW -> DispatchMessageW on the window's thread, whose
// procedure posts the answer back the same way.
void BM_PostGetDispatch_RoundTrip(benchmark::State& state) {
  // The library may call this function several times in one process, and registering a class name
  // twice fails; the static keeps the first result.
  static const bool registered = RegisterBenchClass(L"BenchServerClass", &ServerProc) != 0 &&
                                 RegisterBenchClass(L"BenchClientClass", &ClientProc) != 0;
  if (!registered) {
    state.SkipWithError("RegisterClassExW failed");
    return;
  }
  HWND client = CreateWindowExW(0, L"BenchClientClass", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  g_client_window = client;
  WindowServer server{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  unsigned server_id = 0;
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WindowServer::Run, &server, 0, &server_id));
  // Until ready is set, server.window may still be null. By then the thread also has a message
  // queue, which PostThreadMessageW needs later.
  WaitForSingleObject(server.ready, INFINITE);
  const HWND target = server.window.load();
  WPARAM n = 0;
  MSG msg;
  for (auto _ : state) {
    PostMessageW(target, kPing, ++n, 0);
    GetMessageW(&msg, nullptr, 0, 0);
    benchmark::DoNotOptimize(DispatchMessageW(&msg));
  }
  // WM_QUIT goes to the thread and not to its window, so GetMessageW sees it and ServerProc does
  // not.
  PostThreadMessageW(server_id, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(server.ready);
  DestroyWindow(client);
}
BENCHMARK(BM_PostGetDispatch_RoundTrip)->UseRealTime();

}  // namespace
