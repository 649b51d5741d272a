// The local transport's connection notices and its construction bound, over
// a daemon double on the socket (or pipe) that makes faults the reference
// daemon does not: connections that drop right after their hello is
// answered, a hello that is never answered, a queue of new connections that
// is full. The transport is used directly, as the RPC client uses it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/LocalChannel.h"
#include "logging/LogObserver.h"
#include "rpc/LocalTransport.h"
#include "rpc/RpcTransport.h"
#include "wire/RpcMessages.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A daemon double on the local endpoint of a service. Each connection
// (numbered from 1 in the order accepted) has its hello answered, answered
// and then the connection closed a few microseconds later, or held until
// AnswerHeld. It counts the sends (notifications) each connection brings.
//
// Threads: its handlers run on its own I/O thread; every member may be called
// from any thread. Stop (and the destructor) ends every connection.
class FakeDaemon {
 public:
  struct Hello {
    enum Kind { kAnswer, kAnswerAndClose, kHold } kind = kAnswer;
    std::chrono::microseconds closeAfter{0};  // kAnswerAndClose: the pause before the close
    std::string daemonName = "fake daemon";   // kAnswer and kAnswerAndClose: the name in the answer
  };
  using Plan = std::function<Hello(int connection)>;  // called on the I/O thread

  FakeDaemon(std::wstring service, Plan plan) : m_service(std::move(service)), m_plan(std::move(plan)) {}
  ~FakeDaemon() { Stop(); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  HRESULT Start(std::string* why) {
    return m_listener.Open(m_io, m_service, {}, [this](std::shared_ptr<ovlen::ipc::Connection> c) { OnAccept(c); },
                           why);
  }
  void Stop() {
    m_listener.Close();
    m_io.Stop();
  }

  // Answers every hello held so far.
  void AnswerHeld() {
    std::vector<std::pair<std::shared_ptr<ovlen::ipc::Connection>, uint32_t>> held;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (auto& peer : m_peers) {
        if (peer.held) held.emplace_back(peer.connection, peer.helloId);
        peer.held = false;
      }
    }
    for (auto& [connection, id] : held) Answer(*connection, id, Hello{}.daemonName);
  }
  void Close(int connection) {
    std::shared_ptr<ovlen::ipc::Connection> peer;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      peer = m_peers.at(static_cast<size_t>(connection - 1)).connection;
    }
    peer->Close();
  }
  int Accepted() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_peers.size());
  }
  int Sends(int connection) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return connection <= static_cast<int>(m_peers.size()) ? m_peers[static_cast<size_t>(connection - 1)].sends : 0;
  }
  bool WaitForSends(int connection, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] {
      return connection <= static_cast<int>(m_peers.size()) &&
             m_peers[static_cast<size_t>(connection - 1)].sends >= count;
    });
  }

 private:
  struct Peer {
    std::shared_ptr<ovlen::ipc::Connection> connection;
    bool held = false;
    uint32_t helloId = 0;
    int sends = 0;
  };

  static void Answer(ovlen::ipc::Connection& connection, uint32_t helloId, const std::string& daemonName) {
    ovlen::wire::HelloResult result;
    result.daemon = daemonName;  // no heartbeats
    std::string frame;
    if (SUCCEEDED(ovlen::wire::AppendHelloResult(helloId, result, &frame))) connection.Send(std::move(frame));
  }

  void OnAccept(const std::shared_ptr<ovlen::ipc::Connection>& connection) {
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_peers.push_back(Peer{connection});
      number = static_cast<int>(m_peers.size());
    }
    m_changed.notify_all();
    ovlen::ipc::Connection* raw = connection.get();
    connection->Start([this, number, raw](std::string_view body) { OnFrame(number, *raw, body); },
                      [](const std::string&) {});
  }

  void OnFrame(int number, ovlen::ipc::Connection& connection, std::string_view body) {
    ovlen::wire::Message message;
    std::string why;
    if (!ovlen::wire::DecodeMessage(body, &message, &why)) return;
    using Kind = ovlen::wire::Message::Kind;
    if (message.kind == Kind::kRequest && message.method == ovlen::wire::Method::kHello) {
      const Hello hello = m_plan(number);
      if (hello.kind == Hello::kHold) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_peers[static_cast<size_t>(number - 1)].held = true;
        m_peers[static_cast<size_t>(number - 1)].helloId = message.msgid;
        return;
      }
      Answer(connection, message.msgid, hello.daemonName);
      if (hello.kind == Hello::kAnswerAndClose) {
        // A spin, not a sleep: the pause is shorter than a timer's slack.
        const auto until = Clock::now() + hello.closeAfter;
        while (Clock::now() < until) {
        }
        connection.CloseAfterWrites();
      }
      return;
    }
    if (message.kind == Kind::kNotification && message.method == ovlen::wire::Method::kSend) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_peers[static_cast<size_t>(number - 1)].sends;
      }
      m_changed.notify_all();
    }
  }

  const std::wstring m_service;
  const Plan m_plan;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Peer> m_peers;  // [connection - 1]
  ovlen::ipc::IoContext m_io{1};
  ovlen::ipc::Listener m_listener;
};

// The transport's events, counted. OnReconnected sends "Restore" at once, as
// the batcher sends its subscriptions again there, and then runs `during`.
class Events final : public OvlenRpc::ITransportEvents {
 public:
  HRESULT OnCallback(const wchar_t*, const wchar_t*, VARIANT&) override { return S_OK; }
  HRESULT OnDaemonQuit() override { return ++quits, S_OK; }
  HRESULT OnAgentFailed() override { return S_OK; }
  HRESULT OnAgentInitialized() override { return S_OK; }
  HRESULT OnReconnected() override {
    ++announcements;
    if (OvlenRpc::ITransport* t = transport.load()) {
      VARIANT empty;
      VariantInit(&empty);
      if (t->SendAsync(L"Restore", empty) != S_OK) ++restoresFailed;
    }
    if (during) during();
    return S_OK;
  }

  std::atomic<OvlenRpc::ITransport*> transport{nullptr};
  std::function<void()> during;  // set before the transport is made
  std::atomic<int> quits{0}, announcements{0}, restoresFailed{0};
};

class ConnectionNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    char dir[] = "/tmp/ovlen-notice-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_runtimeDir = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
#endif
    m_service = L"notice-" + std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
#if !defined(_WIN32)
    std::error_code ignored;
    std::filesystem::remove_all(m_runtimeDir, ignored);
#endif
  }

  std::unique_ptr<OvlenRpc::ITransport> Connect(const OvlenRpc::LocalTransportOptions& options, Events& events) {
    auto transport = OvlenRpc::MakeLocalTransportFactory(options)->Connect(m_service.c_str(), &events);
    events.transport = transport.get();
    return transport;
  }

  std::wstring m_service;
  std::string m_runtimeDir;
};

// Connections that drop right after their hello is answered (the close a few
// microseconds behind the answer, so that it lands anywhere in the
// connector's handling of the new link), each followed by one that lasts.
// The transport starts with no daemon, so the first connection is a
// reconnection too. Every lasting connection is announced exactly once: an
// announcement of a connection that is gone never stands in for the next.
TEST_F(ConnectionNoticeTest, EveryLastingConnectionBetweenFlapsIsAnnouncedOnce) {
  constexpr int kLasting = 1000;
  OvlenRpc::LocalTransportOptions options;
  options.firstRetry = 1ms;
  options.lastRetry = 2ms;
  Events events;
  FakeDaemon daemon(m_service, [](int connection) {
    FakeDaemon::Hello hello;
    if (connection % 2 == 0) {
      hello.kind = FakeDaemon::Hello::kAnswerAndClose;
      hello.closeAfter = std::chrono::microseconds((connection / 2) % 8 * 10);
    }
    return hello;
  });
  auto transport = Connect(options, events);
  EXPECT_FALSE(transport->Figures().connected);
  std::string why;
  ASSERT_EQ(S_OK, daemon.Start(&why)) << why;
  for (int i = 1; i <= kLasting; ++i) {
    const int lasting = 2 * i - 1;
    ASSERT_TRUE(daemon.WaitForSends(lasting, 1, 10s))
        << "lasting connection " << i << " of " << kLasting << " was never announced (" << events.announcements
        << " announcements, " << events.restoresFailed << " of them while disconnected)";
    daemon.Close(lasting);
  }
  daemon.Stop();
  transport->Close();
  for (int i = 1; i <= kLasting; ++i) EXPECT_EQ(1, daemon.Sends(2 * i - 1)) << "lasting connection " << i;
  const auto figures = transport->Figures();
  EXPECT_EQ(static_cast<ULONGLONG>(events.announcements.load()), figures.reconnections);
  EXPECT_GE(events.announcements.load(), kLasting);
  EXPECT_LE(events.announcements.load(), daemon.Accepted());
  RecordProperty("announced_while_disconnected", std::to_string(events.restoresFailed.load()));
}

// A connection that drops while it is being announced: the next one is
// announced again.
TEST_F(ConnectionNoticeTest, AConnectionLostDuringItsAnnouncementLeavesOneForTheNext) {
  OvlenRpc::LocalTransportOptions options;
  options.firstRetry = 5ms;
  options.lastRetry = 20ms;
  Events events;
  FakeDaemon daemon(m_service, [](int) { return FakeDaemon::Hello{}; });
  events.during = [&] {
    if (events.announcements.load() != 1) return;
    EXPECT_TRUE(daemon.WaitForSends(1, 1, 10s));  // its restore, before the drop cuts it
    daemon.Close(1);
    EXPECT_TRUE(WaitUntil([&] { return !events.transport.load()->Figures().connected; }));
  };
  auto transport = Connect(options, events);
  std::string why;
  ASSERT_EQ(S_OK, daemon.Start(&why)) << why;
  ASSERT_TRUE(daemon.WaitForSends(2, 1, 10s)) << events.announcements << " announcements";
  const auto figures = transport->Figures();
  EXPECT_EQ(2, events.announcements.load());
  EXPECT_EQ(2u, figures.reconnections);
  EXPECT_EQ(1u, figures.losses);
  EXPECT_TRUE(figures.connected);
  EXPECT_EQ(1, daemon.Sends(1));
}

// A daemon that takes the connection but never answers hello (it hangs, as
// one stopped with SIGSTOP does: the kernel still accepts for it). Connect
// returns within its bound, not the call deadline; sends fail until the
// answer comes, and then the link is up and announced once.
TEST_F(ConnectionNoticeTest, ConnectReturnsWithinItsBoundWhileHelloIsUnanswered) {
  const OvlenRpc::LocalTransportOptions options;  // the defaults: a 10 s call deadline
  ASSERT_LT(options.connectWait, 3500ms);         // under the heartbeats' bound
  Events events;
  FakeDaemon daemon(m_service, [](int) { return FakeDaemon::Hello{FakeDaemon::Hello::kHold}; });
  std::string why;
  ASSERT_EQ(S_OK, daemon.Start(&why)) << why;
  const auto start = Clock::now();
  auto transport = Connect(options, events);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, options.connectWait);
  EXPECT_LT(took, options.connectWait + 1s);
  EXPECT_TRUE(WaitUntil([&] { return daemon.Accepted() == 1; }));
  EXPECT_FALSE(transport->Figures().connected);
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_EQ(OvlenRpc::kNotConnected, transport->SendAsync(L"Early", empty));

  daemon.AnswerHeld();
  ASSERT_TRUE(WaitUntil([&] { return events.announcements.load() == 1; }));
  ASSERT_TRUE(daemon.WaitForSends(1, 1, 10s));
  EXPECT_EQ(S_OK, transport->SendAsync(L"Late", empty));
  EXPECT_TRUE(daemon.WaitForSends(1, 2, 10s));
  const auto figures = transport->Figures();
  EXPECT_TRUE(figures.connected);
  EXPECT_EQ(1u, figures.reconnections);
  EXPECT_EQ(0, events.restoresFailed.load());
  EXPECT_EQ(0, events.quits.load());
}

// A daemon whose queue of new connections is full makes the socket's
// connect itself wait (for seconds). Connect still returns within its bound,
// and the attempts go on: once a daemon answers, the link comes up.
// Unix only: the queue and its limit are the socket's.
TEST_F(ConnectionNoticeTest, ConnectReturnsWithinItsBoundWhileTheDaemonsQueueIsFull) {
#if defined(_WIN32)
  GTEST_SKIP() << "a full queue of new connections is a Unix socket matter";
#else
  OvlenRpc::LocalTransportOptions options;
  options.firstRetry = 5ms;
  options.lastRetry = 20ms;
  const std::string path = ovlen::ipc::EndpointName(m_service);
  const std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700)) << std::strerror(errno);
  // A server that listens with no room in its queue and accepts nothing.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  ASSERT_EQ(0, ::bind(server, raw, sizeof(address))) << std::strerror(errno);
  ASSERT_EQ(0, ::listen(server, 0));
  std::vector<int> queued;
  for (;;) {  // fill the queue: until a connect that may not wait is refused
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    queued.push_back(fd);
    if (::connect(fd, raw, sizeof(address)) != 0) {
      ASSERT_EQ(EAGAIN, errno) << std::strerror(errno);
      break;
    }
    ASSERT_LT(queued.size(), 64u);
  }

  Events events;
  const auto start = Clock::now();
  auto transport = Connect(options, events);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, options.connectWait + 1s);
  EXPECT_FALSE(transport->Figures().connected);

  // The stuck server goes and a daemon that answers takes its place.
  ::close(server);
  ::unlink(path.c_str());
  for (int fd : queued) ::close(fd);
  FakeDaemon daemon(m_service, [](int) { return FakeDaemon::Hello{}; });
  std::string why;
  ASSERT_EQ(S_OK, daemon.Start(&why)) << why;
  ASSERT_TRUE(WaitUntil([&] { return events.announcements.load() == 1; }));
  EXPECT_TRUE(transport->Figures().connected);
  EXPECT_EQ(1u, transport->Figures().reconnections);
#endif
}

// The daemon's name (for the log) is bounded: an 8 MiB one in a hello
// answer is cut to 256 bytes, where a UTF-8 character starts, with a log line
// that says so; the connection is made as with any name.
TEST_F(ConnectionNoticeTest, AnOverlongDaemonNameIsCutWithALogLine) {
  struct Lines final : TALQ::Logs::ILogObserver {
    void OnLine(const TALQ::Logs::CapturedLine& line) override {
      std::lock_guard<std::mutex> lock(m_lock);
      if (line.source == L"RPCLOC") m_lines.push_back(line.message);
    }
    std::vector<std::wstring> Taken() {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_lines;
    }
    std::mutex m_lock;
    std::vector<std::wstring> m_lines;
  } lines;
  TALQ::Logs::AddLogObserver(&lines);
  Events events;
  FakeDaemon daemon(m_service, [](int) {
    FakeDaemon::Hello hello;
    hello.daemonName = std::string(255, 'd') + "\xc3\xa9" + std::string(8 * 1024 * 1024 - 257, 'e');
    return hello;
  });
  std::string why;
  ASSERT_EQ(S_OK, daemon.Start(&why)) << why;
  auto transport = Connect(OvlenRpc::LocalTransportOptions{}, events);
  EXPECT_TRUE(WaitUntil([&] { return transport->Figures().connected; }));
  transport->Close();
  TALQ::Logs::RemoveLogObserver(&lines);
  int cutLines = 0;
  for (const std::wstring& line : lines.Taken()) {
    if (line.find(L"8388608 bytes, more than 256; kept cut to its first 255") != std::wstring::npos) ++cutLines;
    if (line.find(L"connected to the daemon of") != std::wstring::npos) {
      EXPECT_LT(line.size(), 400u) << "the whole name was logged";
    }
  }
  EXPECT_EQ(1, cutLines);
}

}  // namespace
