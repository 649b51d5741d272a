// ovlen-daemon in a child process at its limits: out of file descriptors it
// pauses accepting (little CPU, a bounded number of log lines), keeps
// serving the connections it has, and serves again once descriptors are
// free; past --max-connections a hello is answered "too many connections",
// logged once per episode by the daemon and by the refused client.
// Linux only: the child runs under a lowered RLIMIT_NOFILE.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "testing/logging/LogCapture.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace {

using namespace std::chrono_literals;

// One descriptor, closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  int get() const { return m_fd; }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

// ovlen-daemon (beside this test) with its standard error read into lines
// by a thread of its own, so that a flood never blocks it; started with
// RLIMIT_NOFILE at `maxFiles` when given, killed by its pid at the latest
// when the object goes, and bounded by --duration besides.
class Daemon {
 public:
  Daemon(const std::wstring& service, std::vector<std::string> args, std::optional<rlim_t> maxFiles) {
    const std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ovlen-daemon").string();
    std::vector<std::string> argv = {exe, "--service", std::string(service.begin(), service.end()), "--duration",
                                     "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::dup2(err[1], STDERR_FILENO);
      if (maxFiles) {
        rlimit limit{*maxFiles, *maxFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(err[1]);
    m_err = Fd(err[0]);
    if (pid < 0) return;
    m_pid = pid;
    m_reader = std::thread([this] { Read(); });
  }
  ~Daemon() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) m_reader.join();
  }

  pid_t Pid() const { return m_pid; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
  }
  size_t CountContaining(const std::string& part) {
    const auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  bool WaitForLine(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CountContaining(part) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string All() {
    std::string all;
    const auto lines = Lines();
    // The first lines and the last ones: a flood would be unreadable.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i < 20 || i + 20 >= lines.size()) all += lines[i] + "\n";
    }
    return all + "(" + std::to_string(lines.size()) + " lines)";
  }
  // CPU time (user + system) the child has used.
  std::chrono::milliseconds CpuTime() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::chrono::milliseconds(-1);
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks));
  }

 private:
  void Read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(m_err.get(), chunk, sizeof(chunk));
      if (got <= 0) return;
      buffer.append(chunk, static_cast<size_t>(got));
      std::lock_guard<std::mutex> hold(m_lock);
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        m_lines.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
      }
    }
  }

  pid_t m_pid = 0;
  Fd m_err;
  std::thread m_reader;
  std::mutex m_lock;
  std::vector<std::string> m_lines;  // guarded by m_lock
};

// A connection made with plain system calls, never started on an I/O context.
Fd RawConnect(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return Fd();
  return fd;
}

// Sends a hello with `msgid` and reads the answer; nullopt when none came
// within `timeout` (or the connection ended first).
std::optional<ovlen::wire::Message> Hello(const Fd& fd, const std::wstring& service, uint32_t msgid,
                                          std::chrono::milliseconds timeout) {
  std::string frame;
  if (FAILED(ovlen::wire::AppendHello(msgid, {ovlen::wire::kProtocolVersion, service, 1}, &frame))) return {};
  if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string in;
  for (;;) {
    if (in.size() >= 4) {
      const uint32_t size = (static_cast<uint32_t>(static_cast<unsigned char>(in[0])) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(in[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(in[2])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(in[3]));
      if (in.size() >= 4 + size) {
        ovlen::wire::Message message;
        std::string why;
        if (!ovlen::wire::DecodeMessage(std::string_view(in).substr(4, size), &message, &why)) return {};
        return message;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    if (got <= 0) return {};
    in.append(chunk, static_cast<size_t>(got));
  }
}

bool Greeted(const std::optional<ovlen::wire::Message>& answer) {
  return answer && !answer->error && answer->helloResult.has_value();
}

// True when the peer closed the connection within `timeout`.
bool ClosedByPeer(const Fd& fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t got = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

class DaemonLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ovlen-limits-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    m_runtimeDir = dir;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    m_service = L"limits-test-" + std::to_wstring(::getpid());
    m_path = ovlen::ipc::EndpointName(m_service);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_runtimeDir, ignored);
  }

  std::unique_ptr<Daemon> StartDaemon(std::vector<std::string> args, std::optional<rlim_t> maxFiles = {}) {
    auto daemon = std::make_unique<Daemon>(m_service, std::move(args), maxFiles);
    EXPECT_GT(daemon->Pid(), 0);
    EXPECT_TRUE(daemon->WaitForLine("listening on", 20s)) << daemon->All();
    return daemon;
  }

  std::wstring m_service;
  std::string m_runtimeDir;
  std::string m_path;
};

// More connections than descriptors: the accept loop pauses instead of
// spinning (a handful of log lines, a small share of a core), a client
// accepted before goes on being served, and once the hostile connections go
// a new client is greeted and the end of the episode is logged with a count.
TEST_F(DaemonLimitsTest, OutOfDescriptorsItPausesAcceptingAndServesAgainAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The ASan/UBSan runtime needs descriptors of its own (a pipe) to check a
  // pointer, so a daemon built with it fails its own checks once they are
  // all taken. The default and tsan builds run this.
  GTEST_SKIP() << "the sanitizer runtime cannot run out of descriptors";
#endif
  // No connection limit, so that the descriptors run out first.
  auto daemon = StartDaemon({"--max-connections", "0", "--heartbeat-ms", "600000"}, rlim_t{48});
  Fd early = RawConnect(m_path);
  ASSERT_TRUE(Greeted(Hello(early, m_service, 1, 10s))) << daemon->All();

  std::vector<Fd> hostile;
  for (int i = 0; i < 80; ++i) {
    hostile.push_back(RawConnect(m_path));
    ASSERT_GE(hostile.back().get(), 0) << i;
  }
  ASSERT_TRUE(daemon->WaitForLine("Too many open files", 10s)) << daemon->All();

  const auto cpuBefore = daemon->CpuTime();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const auto cpu = daemon->CpuTime() - cpuBefore;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallBefore);
  // A spinning accept loop uses a whole core; a paused one next to nothing.
  EXPECT_LT(cpu.count() * 4, wall.count()) << "cpu " << cpu.count() << " ms over " << wall.count() << " ms";
  EXPECT_LE(daemon->CountContaining("accept on"), 2u) << daemon->All();

  // Served meanwhile: a second hello is answered (as an unknown method).
  const auto again = Hello(early, m_service, 2, 10s);
  ASSERT_TRUE(again && again->error) << daemon->All();
  EXPECT_EQ(ovlen::wire::kErrorUnknownMethod, again->error->code);

  hostile.clear();
  Fd late = RawConnect(m_path);
  EXPECT_TRUE(Greeted(Hello(late, m_service, 1, 10s))) << daemon->All();
  EXPECT_TRUE(daemon->WaitForLine("failed attempts over", 10s)) << daemon->All();
  EXPECT_LE(daemon->CountContaining("accept on"), 3u) << daemon->All();
}

// --max-connections 2: the third and fourth hellos are answered "too many
// connections" and closed, the daemon logs the episode once at its start
// and once, with the count, when a connection can be served again; the RPC
// client refused the same way logs the reason.
TEST_F(DaemonLimitsTest, PastTheConnectionLimitTheHelloIsRefusedWithTheReason) {
  auto daemon = StartDaemon({"--max-connections", "2", "--heartbeat-ms", "600000"});
  std::vector<Fd> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(RawConnect(m_path));
    ASSERT_TRUE(Greeted(Hello(served.back(), m_service, 1, 10s))) << daemon->All();
  }
  for (int i = 0; i < 2; ++i) {
    Fd refused = RawConnect(m_path);
    const auto answer = Hello(refused, m_service, 7, 10s);
    ASSERT_TRUE(answer && answer->error) << daemon->All();
    EXPECT_EQ(7u, answer->msgid);
    EXPECT_EQ(ovlen::wire::kErrorTooManyConnections, answer->error->code);
    EXPECT_EQ("too many connections", answer->error->message);
    EXPECT_TRUE(ClosedByPeer(refused, 10s));
  }

  {
    TALQ::Logs::LogCapture capture;
    OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
    IgnoringListener listener;
    std::wstring service = m_service;
    CRPCClientWrapper client(&listener, service.data(), nullptr);
    EXPECT_TRUE(capture.WaitFor(
        [](const std::vector<TALQ::Logs::CapturedLine>& lines) {
          return std::any_of(lines.begin(), lines.end(), [](const TALQ::Logs::CapturedLine& l) {
            return l.message.find(L"refused hello: too many connections") != std::wstring::npos;
          });
        },
        10s));
  }
  EXPECT_EQ(1u, daemon->CountContaining("refusing new connections")) << daemon->All();
  // Two served connections so far, none closed: the refused ones add no lines.
  EXPECT_EQ(0u, daemon->CountContaining("disconnected")) << daemon->All();

  served.pop_back();
  ASSERT_TRUE(daemon->WaitForLine("below the connection limit again after refusing", 10s)) << daemon->All();
  Fd next = RawConnect(m_path);
  EXPECT_TRUE(Greeted(Hello(next, m_service, 1, 10s))) << daemon->All();
}

// The connection statistics reach the log on SIGUSR1 at once, and every
// --stats-every seconds besides, with what was refused and why.
TEST_F(DaemonLimitsTest, StatisticsGoToTheLogOnSigusr1AndEveryFewSeconds) {
  auto daemon = StartDaemon({"--max-connections", "1", "--heartbeat-ms", "600000", "--stats-every", "1"});
  Fd served = RawConnect(m_path);
  ASSERT_TRUE(Greeted(Hello(served, m_service, 1, 10s))) << daemon->All();
  Fd refused = RawConnect(m_path);
  const auto answer = Hello(refused, m_service, 1, 10s);
  ASSERT_TRUE(answer && answer->error) << daemon->All();
  ASSERT_TRUE(ClosedByPeer(refused, 10s));

  ASSERT_EQ(0, ::kill(daemon->Pid(), SIGUSR1));
  EXPECT_TRUE(daemon->WaitForLine("1 connections open (1 past hello), 2 accepted; refused: 1 at the limit", 10s))
      << daemon->All();
  // The periodic ones keep coming.
  const size_t seen = daemon->CountContaining("statistics: ");
  EXPECT_TRUE(WaitUntil([&] { return daemon->CountContaining("statistics: ") >= seen + 2; }, 10s)) << daemon->All();
}

}  // namespace
