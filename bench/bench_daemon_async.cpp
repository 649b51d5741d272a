// Asynchronous send throughput over the local socket: bursts of kBurst
// SendMessageAsync calls with a small payload, each burst timed until the
// engine has counted all of its messages (msgs_per_s; send_ns is the
// caller's own cost per send). Beside it, the raw socket write throughput
// of the same frames: one write per frame into a socketpair whose reader
// thread counts the bytes, each burst timed until the reader has them all;
// and (RawCoalesced) the same bytes written as one buffer per burst, the
// bound for a writer that coalesces queued frames as the transport does.
// The _Levers rows set the server's I/O threads, where it handles frames
// and whether the client coalesces, one by one. _ZeroMQ: the same count of
// messages of the frame's size through a ZeroMQ PUSH socket to a PULL
// socket over ipc:// (its reader thread counts them), each burst timed
// until the reader has them all; a build without libzmq skips it and says
// so.
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#if defined(OVLEN_BENCH_HAVE_ZMQ)
#include <zmq.h>
#endif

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

// The figures of a throughput run: messages per second over the bursts'
// whole time, the sender's own time per message.
void ReportThroughput(benchmark::State& state, uint64_t sent, double seconds, double sendSeconds) {
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["msgs_per_s"] = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  state.counters["send_ns"] = sent > 0 ? sendSeconds * 1e9 / static_cast<double>(sent) : 0;
}

// Times each iteration's burst: sendBurst() sends kBurst messages (false:
// one failed), arrived(n) tells whether the receiver has the first n.
template <class SendBurst, class Arrived>
void TimeBursts(benchmark::State& state, SendBurst sendBurst, Arrived arrived, const char* failure) {
  uint64_t sent = 0;
  double seconds = 0, sendSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = sendBurst();
    const auto sentAll = Clock::now();
    sent += kBurst;
    if (!ok || !WaitFor([&] { return arrived(sent); })) {
      state.SkipWithError(failure);
      break;
    }
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    seconds += std::chrono::duration<double>(end - start).count();
    sendSeconds += std::chrono::duration<double>(sentAll - start).count();
  }
  ReportThroughput(state, sent, seconds, sendSeconds);
}

void AsyncThroughput(benchmark::State& state, unsigned ioThreads, bool handleOnIoThreads,
                     OvlenRpc::LocalTransportOptions options) {
  PlaceClient();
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
  TimeBursts(
      state,
      [&] {
        for (int i = 0; i < kBurst; ++i) {
          if (local.client->SendMessageAsync(kCountedName, payload) != S_OK) return false;
        }
        return true;
      },
      [&](uint64_t sent) { return daemon.engine->MessageCount(kCountedName) >= sent; },
      "an async send failed, or the engine did not count every message");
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
  PlaceClient();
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
  std::optional<ServerPlacement> placed(std::in_place);
  std::thread reader([&] {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
  });
  placed.reset();
  TimeBursts(
      state,
      [&] {
        if (coalesced) return WriteAll(fds[0], burst.data(), burst.size());
        for (int i = 0; i < kBurst; ++i) {
          if (!WriteAll(fds[0], frame.data(), frame.size())) return false;
        }
        return true;
      },
      [&](uint64_t sent) { return received.load(std::memory_order_acquire) >= sent * frame.size(); },
      "the raw writes did not arrive");
  ::shutdown(fds[0], SHUT_RDWR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_DaemonAsyncThroughput_Baseline(benchmark::State& state) { RawThroughput(state, false); }
void BM_DaemonAsyncThroughput_RawCoalesced(benchmark::State& state) { RawThroughput(state, true); }

#if defined(OVLEN_BENCH_HAVE_ZMQ)
// A ZeroMQ context and socket, closed in reverse.
struct ZmqEnd {
  explicit ZmqEnd(int type) : context(zmq_ctx_new()) {
    if (context != nullptr) socket = zmq_socket(context, type);
  }
  ~ZmqEnd() {
    if (socket != nullptr) zmq_close(socket);
    if (context != nullptr) zmq_ctx_term(context);
  }
  ZmqEnd(const ZmqEnd&) = delete;
  ZmqEnd& operator=(const ZmqEnd&) = delete;
  void* context = nullptr;
  void* socket = nullptr;
};

void BM_DaemonAsyncThroughput_ZeroMQ(benchmark::State& state) {
  PlaceClient();
  std::string frame;
  if (FAILED(ovlen::wire::AppendSend(kCountedName, SmallPayload(), &frame))) {
    state.SkipWithError("the frame could not be made");
    return;
  }
  PrivateRuntimeDir runtime;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime.ok() || dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string endpoint = std::string("ipc://") + dir + "/zmq-pull";
  // The pulling side (its context's I/O thread and the reader) where the
  // daemon would run.
  std::optional<ServerPlacement> placed(std::in_place);
  ZmqEnd pull(ZMQ_PULL);
  const int hwm = 4 * kBurst;
  const int never = 0;
  if (pull.socket == nullptr || zmq_setsockopt(pull.socket, ZMQ_RCVHWM, &hwm, sizeof hwm) != 0 ||
      zmq_bind(pull.socket, endpoint.c_str()) != 0) {
    state.SkipWithError("the ZeroMQ PULL socket could not bind");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string buffer(frame.size() + 64, '\0');
    const int timeoutMs = 50;
    zmq_setsockopt(pull.socket, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    while (!stop.load(std::memory_order_relaxed)) {
      if (zmq_recv(pull.socket, buffer.data(), buffer.size(), 0) >= 0) {
        received.fetch_add(1, std::memory_order_release);
      }
    }
  });
  placed.reset();
  ZmqEnd push(ZMQ_PUSH);
  if (push.socket == nullptr || zmq_setsockopt(push.socket, ZMQ_SNDHWM, &hwm, sizeof hwm) != 0 ||
      zmq_setsockopt(push.socket, ZMQ_LINGER, &never, sizeof never) != 0 ||
      zmq_connect(push.socket, endpoint.c_str()) != 0) {
    state.SkipWithError("the ZeroMQ PUSH socket could not connect");
  } else {
    TimeBursts(
        state,
        [&] {
          for (int i = 0; i < kBurst; ++i) {
            if (zmq_send(push.socket, frame.data(), frame.size(), 0) < 0) return false;
          }
          return true;
        },
        [&](uint64_t sent) { return received.load(std::memory_order_acquire) >= sent; },
        "the ZeroMQ messages did not arrive");
  }
  stop.store(true);
  reader.join();
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
#else
void BM_DaemonAsyncThroughput_ZeroMQ(benchmark::State& state) {
  state.SkipWithError("built without ZeroMQ (install libzmq3-dev: scripts/setup.sh)");
}
#endif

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
BENCHMARK(BM_DaemonAsyncThroughput_ZeroMQ)->MinTime(0.5)->UseManualTime();

}  // namespace
