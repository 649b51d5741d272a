// Shared helpers of the NATS benchmarks: a nats-server of the benchmark's
// own (a temporary directory, a free loopback port, ended by its pid and
// with the benchmark), a libnats connection, the daemon's figures over a
// control connection, and the daemon's resident memory.
//
// Thread safety: each object has one owner thread; NatsConnection's
// connection may be used from any thread (libnats allows it).
#ifndef OVLEN_BENCH_BENCH_NATS_SUPPORT_H_
#define OVLEN_BENCH_BENCH_NATS_SUPPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ole/OleOwners.h"
#include "refdaemon/engine/Control.h"
#include "rpc/RPCClientWrapper.h"

namespace ovlen_bench {

using NatsClock = std::chrono::steady_clock;

// The batcher's service identifier, which the child daemons serve.
inline constexpr wchar_t kNatsBatcherService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

// A nats-server child: its own mkdtemp directory and loopback port, killed
// by its pid when the object goes (and by the kernel if this process dies).
// Its subject-match cache is off: with 1e5 subjects in use it only misses,
// and each miss writes it under the server's lock (measured here: one
// publisher to 1e5 subjects 0.88 M messages/s with it, 1.9 M/s without).
class NatsServer {
 public:
  NatsServer() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ovlen-bench-nats-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      m_error = "mkdtemp failed";
      return;
    }
    m_dir = templ;
    for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) Launch();
  }
  ~NatsServer() {
    Stop();
    if (!m_dir.empty()) {
      ::nftw(
          m_dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 8,
          FTW_DEPTH | FTW_PHYS);
    }
  }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  bool ok() const { return m_pid > 0; }
  const std::string& Error() const { return m_error; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }

 private:
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  static bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void Launch() {
    m_port = FreePort();
    if (m_port <= 0) {
      m_error = "no free loopback port";
      return;
    }
    const std::string port = std::to_string(m_port);
    const std::string log = m_dir + "/server.log";
    const std::string config = m_dir + "/server.conf";
    {
      std::ofstream out(config);
      out << "disable_sublist_cache: true\n";
      if (!out) {
        m_error = "cannot write " + config;
        return;
      }
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      m_error = "fork failed";
      return;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execl(OVLEN_BENCH_NATS_SERVER, OVLEN_BENCH_NATS_SERVER, "-c", config.c_str(), "-a", "127.0.0.1", "-p", port.c_str(), "-l",
              log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    m_pid = pid;
    const auto deadline = NatsClock::now() + std::chrono::seconds(10);
    while (!Accepts(m_port)) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid || NatsClock::now() >= deadline) {
        m_pid = 0;
        m_error = "nats-server did not listen on port " + port + " (see " + log + ")";
        Stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = 0;
  }

  std::string m_dir;
  std::string m_error;
  int m_port = 0;
  pid_t m_pid = 0;
};

// A libnats connection of its own options; `globalDelivery` shares the
// library's delivery threads among its subscriptions (as the daemon does);
// `sendAsap` writes each publish at once instead of through the flusher.
class NatsConnection {
 public:
  NatsConnection(const std::string& url, bool globalDelivery, bool sendAsap = false) {
    natsStatus s = natsOptions_Create(&m_options);
    if (s == NATS_OK) s = natsOptions_SetURL(m_options, url.c_str());
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(m_options, globalDelivery);
    if (s == NATS_OK) s = natsOptions_SetSendAsap(m_options, sendAsap);
    if (s == NATS_OK) s = natsConnection_Connect(&connection, m_options);
    m_status = s;
  }
  ~NatsConnection() {
    if (connection != nullptr) natsConnection_Destroy(connection);
    natsOptions_Destroy(m_options);
  }
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  bool ok() const { return m_status == NATS_OK; }
  std::string Error() const { return std::string("libnats: ") + natsStatus_GetText(m_status); }

  natsConnection* connection = nullptr;

 private:
  natsOptions* m_options = nullptr;
  natsStatus m_status = NATS_ERR;
};

// The listener of a control connection: its broadcasts are not needed.
class NatsIgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

// A control connection to the child daemon: its totals and the NATS
// source's figures ("OvlenDaemon.SourceStats": connected, messages in, bytes
// in, bad payloads, subjects subscribed, ...).
class DaemonFigures {
 public:
  DaemonFigures() {
    std::wstring id = kNatsBatcherService;
    m_client = std::make_unique<CRPCClientWrapper>(&m_listener, id.data(), nullptr);
  }

  std::optional<uint64_t> TopicsLive() {
    ovlen::ole::Variant reply;
    if (!Ask(ovlen::refdaemon::control::kTotals, &reply)) return std::nullopt;
    ovlen::refdaemon::Counters counters;
    if (!ovlen::refdaemon::control::ReadCounters(*reply.get(), &counters)) return std::nullopt;
    return counters.topicsLive;
  }

  // The source's figures in their order, or nothing.
  std::optional<std::vector<uint64_t>> SourceStats() {
    ovlen::ole::Variant reply;
    if (!Ask(L"OvlenDaemon.SourceStats", &reply)) return std::nullopt;
    const VARIANT& v = *reply.get();
    if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr) return std::nullopt;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    std::vector<uint64_t> out;
    for (LONG i = lower; i <= upper; ++i) {
      ovlen::ole::Variant cell;
      if (FAILED(SafeArrayGetElement(v.parray, &i, cell.get())) || cell.get()->vt != VT_UI8) return std::nullopt;
      out.push_back(cell.get()->ullVal);
    }
    return out;
  }

  std::optional<uint64_t> MessagesIn() { return Field(1); }
  std::optional<uint64_t> SubjectsSubscribed() { return Field(4); }

 private:
  std::optional<uint64_t> Field(size_t at) {
    const auto stats = SourceStats();
    if (!stats || stats->size() <= at) return std::nullopt;
    return (*stats)[at];
  }

  bool Ask(const wchar_t* name, ovlen::ole::Variant* reply) {
    VARIANT none;
    VariantInit(&none);
    return SUCCEEDED(m_client->SendMessageSync(const_cast<wchar_t*>(name), none, reply->get()));
  }

  NatsIgnoringListener m_listener;
  std::unique_ptr<CRPCClientWrapper> m_client;  // declared last: gone first
};

// A process's resident memory in bytes (VmRSS), or 0.
inline double ResidentBytes(unsigned long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

// The calling thread's CPU time.
inline double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace ovlen_bench

#endif  // OVLEN_BENCH_BENCH_NATS_SUPPORT_H_
