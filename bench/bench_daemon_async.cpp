// Asynchronous send throughput over the local socket: bursts of kBurst
// SendMessageAsync calls with a small payload, each burst timed until the
// engine has counted all of its messages (msgs_per_s; send_ns is the
// caller's own cost per send). Beside it, the raw socket write throughput
// of the same frames: one write per frame into a socketpair whose reader
// thread counts the bytes, each burst timed until the reader has them all;
// and (RawCoalesced) the same bytes written as one buffer per burst, the
// bound for a writer that coalesces queued frames as the transport does.
// The _Levers rows set the server's I/O threads, where it handles frames
// and whether the client coalesces, one by one.
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_daemon_support.h"
#include "wire/RpcMessages.h"

namespace {

using namespace ovlen_bench;

wchar_t kCountedName[] = L"BenchCounted";
constexpr int kBurst = 10000;

VARIANT SmallPayload() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 42;
  return v;
}

// Waits until `done` holds, sleeping briefly between looks; false after 30 s.
template <class F>
bool WaitFor(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

void AsyncThroughput(benchmark::State& state, unsigned ioThreads, bool handleOnIoThreads,
                     OvlenRpc::LocalTransportOptions options) {
  InProcessDaemon daemon(UniqueService(L"async"), ioThreads, handleOnIoThreads);
  if (!daemon.ok()) {
    state.SkipWithError(("the daemon did not start: " + daemon.why).c_str());
    return;
  }
  LocalClient local(daemon.service, options);
  if (!local.WaitConnected()) {
    state.SkipWithError("the client did not connect");
    return;
  }
  const VARIANT payload = SmallPayload();
  uint64_t sent = 0;
  double seconds = 0, sendSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      if (local.client->SendMessageAsync(kCountedName, payload) != S_OK) {
        state.SkipWithError("an async send failed");
        return;
      }
    }
    const auto sentAll = Clock::now();
    sent += kBurst;
    if (!WaitFor([&] { return daemon.engine->MessageCount(kCountedName) >= sent; })) {
      state.SkipWithError("the engine did not count every message");
      return;
    }
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    seconds += std::chrono::duration<double>(end - start).count();
    sendSeconds += std::chrono::duration<double>(sentAll - start).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["msgs_per_s"] = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  state.counters["send_ns"] = sent > 0 ? sendSeconds * 1e9 / static_cast<double>(sent) : 0;
}

void BM_DaemonAsyncThroughput(benchmark::State& state) { AsyncThroughput(state, 2, true, {}); }

// Each lever by its arguments: server I/O threads, frames handled on the
// I/O thread that read them (1) or on the pool (0), async sends coalesced.
void BM_DaemonAsyncThroughput_Levers(benchmark::State& state) {
  OvlenRpc::LocalTransportOptions options;
  options.coalesceAsync = state.range(2) != 0;
  AsyncThroughput(state, static_cast<unsigned>(state.range(0)), state.range(1) != 0, options);
}

// Raw writes of the burst's frames: one write per frame, or one per burst.
void RawThroughput(benchmark::State& state, bool coalesced) {
  std::string frame;
  if (FAILED(ovlen::wire::AppendSend(kCountedName, SmallPayload(), &frame))) {
    state.SkipWithError("the frame could not be made");
    return;
  }
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += frame;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
  });
  uint64_t sent = 0;
  double seconds = 0, sendSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = true;
    if (coalesced) {
      ok = WriteAll(fds[0], burst.data(), burst.size());
    } else {
      for (int i = 0; i < kBurst && ok; ++i) ok = WriteAll(fds[0], frame.data(), frame.size());
    }
    const auto sentAll = Clock::now();
    sent += kBurst;
    const uint64_t bytes = sent * frame.size();
    if (!ok || !WaitFor([&] { return received.load(std::memory_order_acquire) >= bytes; })) {
      state.SkipWithError("the raw writes did not arrive");
      break;
    }
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    seconds += std::chrono::duration<double>(end - start).count();
    sendSeconds += std::chrono::duration<double>(sentAll - start).count();
  }
  ::shutdown(fds[0], SHUT_RDWR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["msgs_per_s"] = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  state.counters["send_ns"] = sent > 0 ? sendSeconds * 1e9 / static_cast<double>(sent) : 0;
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_DaemonAsyncThroughput_Baseline(benchmark::State& state) { RawThroughput(state, false); }
void BM_DaemonAsyncThroughput_RawCoalesced(benchmark::State& state) { RawThroughput(state, true); }

BENCHMARK(BM_DaemonAsyncThroughput)->MinTime(0.5)->UseManualTime();
BENCHMARK(BM_DaemonAsyncThroughput_Levers)
    ->ArgNames({"io", "inline", "coalesce"})
    ->Args({1, 0, 0})
    ->Args({2, 1, 0})
    ->Args({1, 0, 1})
    ->Args({2, 1, 1})
    ->MinTime(0.5)
    ->UseManualTime();
BENCHMARK(BM_DaemonAsyncThroughput_Baseline)->MinTime(0.5)->UseManualTime();
BENCHMARK(BM_DaemonAsyncThroughput_RawCoalesced)->MinTime(0.5)->UseManualTime();

}  // namespace
