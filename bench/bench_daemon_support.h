// Shared helpers of the daemon wire's benchmarks: a private runtime
// directory, a reference engine served in process by a DaemonServer over the
// real local socket, an RPC client connected to it, per-iteration latency
// percentiles, and the raw Unix-socket baselines (a thread echoing fixed-size
// messages on a socketpair, or decoding and encoding them with the wire's
// codec). A raw client waits for its reply the way the library's caller
// does: it busy-polls (non-blocking reads, yielding) for the given spin,
// then blocks.
//
// Placement: with OVLEN_BENCH_CLIENT_CPUS and OVLEN_BENCH_SERVER_CPUS set
// (lists as taskset takes them, e.g. "2" and "3"), the threads of each
// benchmark's server side (the daemon, the echo threads) run on the server's
// CPUs and the benchmark's own thread with the client's threads on the
// client's; scripts/bench.sh sets them for its "a CPU each" runs.
#ifndef OVLEN_BENCH_BENCH_DAEMON_SUPPORT_H_
#define OVLEN_BENCH_BENCH_DAEMON_SUPPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <errno.h>
#include <ftw.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/LocalChannel.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/server/DaemonServer.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace ovlen_bench {

using Clock = std::chrono::steady_clock;

// Points XDG_RUNTIME_DIR at a fresh mkdtemp directory for its lifetime, so
// the sockets of a run never meet another run's; removes it afterwards.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ovlen-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return;
    m_path = templ;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
    ::setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
  }
  ~PrivateRuntimeDir() {
    if (m_path.empty()) return;
    if (m_old) {
      ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ::nftw(
        m_path.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;
  bool ok() const { return !m_path.empty(); }

 private:
  std::string m_path;
  std::optional<std::string> m_old;
};

// A CPU list as taskset -c takes it ("2", "2,3", "4-7"); empty when unset or
// malformed.
inline std::optional<cpu_set_t> CpusFromEnvironment(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0 || first >= CPU_SETSIZE) return std::nullopt;
    long last = first;
    if (*end == '-') {
      p = end + 1;
      last = std::strtol(p, &end, 10);
      if (end == p || last < first || last >= CPU_SETSIZE) return std::nullopt;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    if (*end != ',' && *end != '\0') return std::nullopt;
    p = *end == ',' ? end + 1 : end;
  }
  return set;
}

// Puts the calling thread on the client's CPUs (when set): threads it starts
// afterwards inherit them.
inline void PlaceClient() {
  static const std::optional<cpu_set_t> cpus = CpusFromEnvironment("OVLEN_BENCH_CLIENT_CPUS");
  if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
}

// For its lifetime, puts the calling thread on the server's CPUs (when set),
// so that the threads it starts meanwhile run there; then back.
class ServerPlacement {
 public:
  ServerPlacement() {
    static const std::optional<cpu_set_t> cpus = CpusFromEnvironment("OVLEN_BENCH_SERVER_CPUS");
    if (!cpus || ::sched_getaffinity(0, sizeof m_old, &m_old) != 0) return;
    m_moved = ::sched_setaffinity(0, sizeof *cpus, &*cpus) == 0;
  }
  ~ServerPlacement() {
    if (m_moved) ::sched_setaffinity(0, sizeof m_old, &m_old);
  }
  ServerPlacement(const ServerPlacement&) = delete;
  ServerPlacement& operator=(const ServerPlacement&) = delete;

 private:
  cpu_set_t m_old{};
  bool m_moved = false;
};

// The CPU time (user + system) of the whole process, or of the calling
// thread, so far.
inline double CpuSeconds(int who) {
  struct rusage usage;
  if (::getrusage(who, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Reports, per iteration, the CPU the process (cpu_ns) and the benchmark's
// thread (thread_cpu_ns) used from its construction to Report.
class CpuPerCall {
 public:
  CpuPerCall() : m_process(CpuSeconds(RUSAGE_SELF)), m_thread(CpuSeconds(RUSAGE_THREAD)) {}
  void Report(benchmark::State& state) const {
    const double calls = std::max<double>(1, static_cast<double>(state.iterations()));
    state.counters["cpu_ns"] = (CpuSeconds(RUSAGE_SELF) - m_process) * 1e9 / calls;
    state.counters["thread_cpu_ns"] = (CpuSeconds(RUSAGE_THREAD) - m_thread) * 1e9 / calls;
  }

 private:
  const double m_process;
  const double m_thread;
};

// A service identifier no other run or benchmark uses.
inline std::wstring UniqueService(const wchar_t* what) {
  static std::atomic<int> counter{0};
  return std::wstring(L"bench-") + what + L"-" + std::to_wstring(::getpid()) + L"-" +
         std::to_wstring(counter.fetch_add(1));
}

// Per-iteration latencies; reported as the p50_ns and p99_ns counters.
class LatencySamples {
 public:
  LatencySamples() { m_ns.reserve(1 << 20); }
  void Add(Clock::duration d) {
    m_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  double Percentile(double p) {
    if (m_ns.empty()) return 0;
    const size_t at = std::min(m_ns.size() - 1, static_cast<size_t>(p * static_cast<double>(m_ns.size())));
    std::nth_element(m_ns.begin(), m_ns.begin() + static_cast<std::ptrdiff_t>(at), m_ns.end());
    return static_cast<double>(m_ns[at]);
  }
  void Report(benchmark::State& state) {
    state.counters["p50_ns"] = Percentile(0.50);
    state.counters["p99_ns"] = Percentile(0.99);
  }

 private:
  std::vector<int64_t> m_ns;
};

// Times roundTrip() (true: it worked) once per iteration: p50_ns, p99_ns
// and the CPU per call (CpuPerCall). `failure` is the error of a false.
template <class RoundTrip>
void TimeRoundTrips(benchmark::State& state, RoundTrip roundTrip, const char* failure) {
  LatencySamples samples;
  const CpuPerCall cpu;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = roundTrip();
    samples.Add(Clock::now() - start);
    if (!ok) {
      state.SkipWithError(failure);
      break;
    }
  }
  samples.Report(state);
  cpu.Report(state);
}

inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ReadAll that first busy-polls for up to `spin`: non-blocking reads,
// yielding between empty ones, as the library's caller spins; then blocks.
inline bool PollThenRead(int fd, char* data, size_t size, std::chrono::microseconds spin) {
  if (spin.count() > 0) {
    const auto end = Clock::now() + spin;
    while (size > 0) {
      const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (Clock::now() >= end) break;
      std::this_thread::yield();
    }
  }
  return ReadAll(fd, data, size);
}

// Reads one length-prefixed frame's body, polling first for `spin`.
inline bool ReadFrame(int fd, std::string* body, std::chrono::microseconds spin = {}) {
  char header[ovlen::wire::kFrameHeaderBytes];
  if (!PollThenRead(fd, header, sizeof header, spin)) return false;
  const uint32_t size = ovlen::wire::ReadFrameHeader(header);
  body->resize(size);
  return ReadAll(fd, body->data(), size);
}

// The raw round trip: a socketpair whose far end is a thread that reads
// `request.size()` bytes and answers with `reply`; RoundTrip writes the
// request and reads the whole reply back, polling for `spin` first (0: it
// blocks at once). The echo thread blocks in read.
class RawEcho {
 public:
  RawEcho(std::string request, std::string reply, std::chrono::microseconds spin = {})
      : m_request(std::move(request)), m_reply(std::move(reply)), m_spin(spin) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
      m_fds[0] = m_fds[1] = -1;
      return;
    }
    ServerPlacement placed;
    m_echo = std::thread([this] {
      std::string in(m_request.size(), '\0');
      while (ReadAll(m_fds[1], in.data(), in.size())) {
        if (!WriteAll(m_fds[1], m_reply.data(), m_reply.size())) break;
      }
    });
    m_in.resize(m_reply.size());
  }
  ~RawEcho() {
    if (m_fds[0] >= 0) ::shutdown(m_fds[0], SHUT_RDWR);
    if (m_echo.joinable()) m_echo.join();
    for (int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  bool ok() const { return m_fds[0] >= 0; }
  bool RoundTrip() {
    return WriteAll(m_fds[0], m_request.data(), m_request.size()) &&
           PollThenRead(m_fds[0], m_in.data(), m_in.size(), m_spin);
  }

 private:
  const std::string m_request;
  const std::string m_reply;
  const std::chrono::microseconds m_spin;
  std::string m_in;
  int m_fds[2] = {-1, -1};
  std::thread m_echo;
};

// The raw round trip with the same codec: a socketpair whose far end is a
// thread that reads a length-prefixed frame, decodes the call and answers
// with `reply` encoded afresh; RoundTrip encodes the call of `name` with
// `payload`, writes it, reads the answer's frame and decodes it into the
// VARIANT it returns (polling for `spin` first, as RawEcho). What the wire
// costs apart from this project's threads.
class CodecEcho {
 public:
  CodecEcho(std::wstring name, const VARIANT& payload, const VARIANT& reply, std::chrono::microseconds spin = {})
      : m_name(std::move(name)), m_spin(spin) {
    VariantInit(&m_payload);
    VariantInit(&m_reply);
    // VariantCopy only reads its source.
    if (FAILED(VariantCopy(&m_payload, const_cast<VARIANT*>(&payload))) ||
        FAILED(VariantCopy(&m_reply, const_cast<VARIANT*>(&reply)))) {
      return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
      m_fds[0] = m_fds[1] = -1;
      return;
    }
    ServerPlacement placed;
    m_echo = std::thread([this] {
      std::string body;
      while (ReadFrame(m_fds[1], &body)) {
        ovlen::wire::Message call;
        std::string why, answer;
        if (!ovlen::wire::DecodeMessage(body, &call, &why)) break;
        if (FAILED(ovlen::wire::AppendCallResult(call.msgid, S_OK, m_reply, &answer))) break;
        if (!WriteAll(m_fds[1], answer.data(), answer.size())) break;
      }
    });
  }
  ~CodecEcho() {
    if (m_fds[0] >= 0) ::shutdown(m_fds[0], SHUT_RDWR);
    if (m_echo.joinable()) m_echo.join();
    for (int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
    VariantClear(&m_payload);
    VariantClear(&m_reply);
  }
  CodecEcho(const CodecEcho&) = delete;
  CodecEcho& operator=(const CodecEcho&) = delete;

  bool ok() const { return m_fds[0] >= 0; }
  // The decoded reply, or VT_EMPTY with false.
  bool RoundTrip(ovlen::wire::Message* answer) {
    std::string request, body, why;
    if (FAILED(ovlen::wire::AppendCall(++m_id, m_name.c_str(), m_payload, &request))) return false;
    return WriteAll(m_fds[0], request.data(), request.size()) && ReadFrame(m_fds[0], &body, m_spin) &&
           ovlen::wire::DecodeMessage(body, answer, &why) && answer->msgid == m_id;
  }

 private:
  const std::wstring m_name;
  const std::chrono::microseconds m_spin;
  VARIANT m_payload;
  VARIANT m_reply;
  uint32_t m_id = 0;
  int m_fds[2] = {-1, -1};
  std::thread m_echo;
};

// A daemon of the benchmark's own that answers late: it speaks hello,
// call and result over the library's local channel (pings and sends are
// taken and ignored; it asks for no heartbeats) and answers each call
// `delay` after it read it, with the call's own payload. It sleeps until
// then (timer slack 1 ns), so that it costs the process little CPU while it
// waits. One I/O thread: the calls of all its connections queue there.
class DelayedDaemon {
 public:
  DelayedDaemon(std::wstring serviceId, std::chrono::microseconds delay)
      : service(std::move(serviceId)), m_delay(delay) {
    if (!m_runtime.ok()) {
      why = "mkdtemp failed";
      return;
    }
    ServerPlacement placed;
    m_io.emplace(1);
    m_open = m_listener.Open(
        *m_io, service, {},
        [this](std::shared_ptr<ovlen::ipc::Connection> connection) {
          ovlen::ipc::Connection* raw = connection.get();
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.push_back(connection);
          }
          connection->Start([this, raw](std::string_view body) { OnFrame(raw, body); },
                            [](const std::string&) {});
        },
        &why);
  }
  ~DelayedDaemon() {
    m_listener.Close();
    if (m_io) m_io->Stop();
  }
  DelayedDaemon(const DelayedDaemon&) = delete;
  DelayedDaemon& operator=(const DelayedDaemon&) = delete;

  bool ok() const { return SUCCEEDED(m_open); }

  const std::wstring service;
  std::string why;  // when !ok()

 private:
  // On the I/O thread.
  void OnFrame(ovlen::ipc::Connection* connection, std::string_view body) {
    if (!m_slackSet) {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      m_slackSet = true;
    }
    const auto arrived = Clock::now();
    ovlen::wire::Message message;
    std::string ignored, answer;
    if (!ovlen::wire::DecodeMessage(body, &message, &ignored)) {
      connection->Close();
      return;
    }
    if (message.kind != ovlen::wire::Message::Kind::kRequest) return;
    if (message.method == ovlen::wire::Method::kHello) {
      ovlen::wire::HelloResult result;
      result.daemon = "bench delayed daemon";
      if (SUCCEEDED(ovlen::wire::AppendHelloResult(message.msgid, result, &answer))) {
        connection->Send(std::move(answer));
      }
      return;
    }
    if (message.method != ovlen::wire::Method::kCall) return;
    if (m_delay.count() > 0) {
      const auto until = std::chrono::duration_cast<std::chrono::nanoseconds>(
          (arrived + m_delay).time_since_epoch());
      struct timespec at;
      at.tv_sec = static_cast<time_t>(until.count() / 1000000000);
      at.tv_nsec = static_cast<long>(until.count() % 1000000000);
      // steady_clock is CLOCK_MONOTONIC here.
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    if (SUCCEEDED(ovlen::wire::AppendCallResult(message.msgid, S_OK, message.payload.value(), &answer))) {
      connection->Send(std::move(answer));
    }
  }

  PrivateRuntimeDir m_runtime;  // outlives the listener, whose socket is in it
  const std::chrono::microseconds m_delay;
  std::optional<ovlen::ipc::IoContext> m_io;
  ovlen::ipc::Listener m_listener;
  HRESULT m_open = E_FAIL;
  bool m_slackSet = false;  // I/O thread only
  std::mutex m_mutex;
  std::vector<std::shared_ptr<ovlen::ipc::Connection>> m_connections;  // under m_mutex
};

// A raw client of a DelayedDaemon (or any server of the protocol): a plain
// Unix socket to the service's endpoint, its hello answered, then
// RoundTrip writes a ready-made call frame and reads the answer's frame,
// polling for `spin` first as the library's caller does.
class RawDaemonClient {
 public:
  RawDaemonClient(const std::wstring& service, std::string request, std::chrono::microseconds spin)
      : m_request(std::move(request)), m_spin(spin) {
    const std::string path = ovlen::ipc::EndpointName(service);
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    std::string hello, body;
    const ovlen::wire::Hello greeting{ovlen::wire::kProtocolVersion, service, static_cast<uint32_t>(::getpid())};
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        FAILED(ovlen::wire::AppendHello(1, greeting, &hello)) || !WriteAll(m_fd, hello.data(), hello.size()) ||
        !ReadFrame(m_fd, &body)) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~RawDaemonClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawDaemonClient(const RawDaemonClient&) = delete;
  RawDaemonClient& operator=(const RawDaemonClient&) = delete;

  bool ok() const { return m_fd >= 0; }
  bool RoundTrip() {
    return WriteAll(m_fd, m_request.data(), m_request.size()) && ReadFrame(m_fd, &m_body, m_spin);
  }

 private:
  const std::string m_request;
  const std::chrono::microseconds m_spin;
  std::string m_body;
  int m_fd = -1;
};

// A listener that ignores the daemon's callbacks.
class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

// A reference engine (source stopped) served in process by a DaemonServer
// on its own I/O threads, in a private runtime directory.
class InProcessDaemon {
 public:
  explicit InProcessDaemon(std::wstring serviceId, unsigned ioThreads = 2, bool handleOnIoThreads = true)
      : service(std::move(serviceId)) {
    ServerPlacement placed;  // the engine's and the server's threads
    ovlen::refdaemon::Config config;
    config.updatesPerSecond = 0;
    engine = std::make_shared<ovlen::refdaemon::Engine>(config);
    if (!m_runtime.ok()) {
      why = "mkdtemp failed";
      return;
    }
    ovlen::server::ServerOptions options;
    options.service = service;
    options.ioThreads = ioThreads;
    options.handleOnIoThreads = handleOnIoThreads;
    m_server.emplace(engine, std::move(options));
    m_started = m_server->Start(&why);
  }
  ~InProcessDaemon() {
    if (m_server) m_server->Stop("benchmark done");
  }
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  bool ok() const { return SUCCEEDED(m_started); }

  const std::wstring service;
  std::shared_ptr<ovlen::refdaemon::Engine> engine;
  std::string why;  // when !ok()

 private:
  PrivateRuntimeDir m_runtime;  // outlives the server, whose socket is in it
  std::optional<ovlen::server::DaemonServer> m_server;
  HRESULT m_started = E_FAIL;
};

// An RPC client of `daemon`'s service over the local transport (installed
// process-wide for its lifetime).
class LocalClient {
 public:
  explicit LocalClient(const std::wstring& service, OvlenRpc::LocalTransportOptions options = {})
      : m_install(OvlenRpc::MakeLocalTransportFactory(options)) {
    std::wstring id = service;
    client = std::make_unique<CRPCClientWrapper>(&m_listener, id.data(), nullptr);
  }

  // Waits until a synchronous send gets through (the first connection
  // attempt is made in the constructor; this covers a slow hello).
  bool WaitConnected() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    wchar_t name[] = L"BenchConnected";
    for (;;) {
      VARIANT empty;
      VariantInit(&empty);
      VARIANT reply;
      VariantInit(&reply);
      const HRESULT hr = client->SendMessageSync(name, empty, &reply);
      VariantClear(&reply);
      if (SUCCEEDED(hr)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  OvlenRpc::ScopedTransportFactory m_install;
  IgnoringListener m_listener;

 public:
  std::unique_ptr<CRPCClientWrapper> client;  // declared last: gone first
};

// A BSTR of `chars` ASCII characters (as many UTF-8 bytes on the wire).
inline VARIANT AsciiBstr(size_t chars) {
  std::wstring text(chars, L'x');
  for (size_t i = 0; i < chars; ++i) text[i] = static_cast<wchar_t>(L'a' + i % 26);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

}  // namespace ovlen_bench

#endif  // OVLEN_BENCH_BENCH_DAEMON_SUPPORT_H_
