// Shared helpers of the daemon wire's benchmarks: a private runtime
// directory, a reference engine served in process by a DaemonServer over the
// real local socket, an RPC client connected to it, per-iteration latency
// percentiles, and the raw Unix-socket baselines (a thread echoing fixed-size
// messages on a socketpair, or decoding and encoding them with the wire's
// codec).
#ifndef OVLEN_BENCH_BENCH_DAEMON_SUPPORT_H_
#define OVLEN_BENCH_BENCH_DAEMON_SUPPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <errno.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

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

// The raw round trip: a socketpair whose far end is a thread that reads
// `request.size()` bytes and answers with `reply`; RoundTrip writes the
// request and reads the whole reply back. Both ends block in read; with a
// `spin`, the client first reads without blocking, yielding between tries,
// for that long (as a caller of the local transport spins).
class RawEcho {
 public:
  RawEcho(std::string request, std::string reply, std::chrono::microseconds spin = {})
      : m_request(std::move(request)), m_reply(std::move(reply)), m_spin(spin) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
      m_fds[0] = m_fds[1] = -1;
      return;
    }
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
    if (!WriteAll(m_fds[0], m_request.data(), m_request.size())) return false;
    size_t got = 0;
    const auto spinEnd = Clock::now() + m_spin;
    while (m_spin.count() > 0 && got < m_in.size() && Clock::now() < spinEnd) {
      const ssize_t n = ::recv(m_fds[0], m_in.data() + got, m_in.size() - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
      } else {
        std::this_thread::yield();
      }
    }
    return ReadAll(m_fds[0], m_in.data() + got, m_in.size() - got);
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
// VARIANT it returns. What the wire costs apart from this project's threads.
class CodecEcho {
 public:
  CodecEcho(std::wstring name, const VARIANT& payload, const VARIANT& reply) : m_name(std::move(name)) {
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
    return WriteAll(m_fds[0], request.data(), request.size()) && ReadFrame(m_fds[0], &body) &&
           ovlen::wire::DecodeMessage(body, answer, &why) && answer->msgid == m_id;
  }

 private:
  static bool ReadFrame(int fd, std::string* body) {
    char header[ovlen::wire::kFrameHeaderBytes];
    if (!ReadAll(fd, header, sizeof header)) return false;
    const uint32_t size = ovlen::wire::ReadFrameHeader(header);
    body->resize(size);
    return ReadAll(fd, body->data(), size);
  }

  const std::wstring m_name;
  VARIANT m_payload;
  VARIANT m_reply;
  uint32_t m_id = 0;
  int m_fds[2] = {-1, -1};
  std::thread m_echo;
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
