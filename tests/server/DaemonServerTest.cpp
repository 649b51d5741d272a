// The daemon server over the real local endpoint: hostile frames close only
// the connection that sent them, with a log line, while a well-behaved client
// of the same daemon goes on being served; a client of another user is
// refused; hosts in two processes each see their own figures.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "protocol/Batches.h"
#include "protocol/Messages.h"
#include "refdaemon/Control.h"
#include "refdaemon/Engine.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "server/DaemonServer.h"
#include "wire/Frame.h"
#include "wire/Messages.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;
#endif

namespace {

using namespace std::chrono_literals;

std::string Frame(const std::string& body) {
  std::string frame;
  ovlen::wire::AppendFrameHeader(static_cast<uint32_t>(body.size()), &frame);
  return frame + body;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Hello(const std::wstring& service) {
  std::string frame;
  EXPECT_EQ(S_OK, ovlen::wire::AppendHello(1, {ovlen::wire::kProtocolVersion, service, 1}, &frame));
  return frame;
}

// The log lines of the server.
struct Lines {
  std::mutex lock;
  std::vector<std::string> lines;
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return lines.size();
  }
  std::string Since(size_t first) {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (size_t i = first; i < lines.size(); ++i) all += lines[i] + "\n";
    return all;
  }
};

// A raw connection that records whether the server closed it.
class RawClient {
 public:
  RawClient(ovlen::ipc::IoContext& io, const std::wstring& service) {
    std::string why;
    m_ok = SUCCEEDED(ovlen::ipc::Connect(io, service, ovlen::ipc::Options{}, &m_connection, &why));
    EXPECT_TRUE(m_ok) << why;
    if (!m_ok) return;
    m_connection->Start([](std::string_view) {},
                        [this](const std::string&) {
                          std::lock_guard<std::mutex> hold(m_lock);
                          m_closed = true;
                          m_changed.notify_all();
                        });
  }
  ~RawClient() {
    if (m_connection) m_connection->Close();
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, 2s, [&] { return m_closed; });
  }
  bool Send(const std::string& bytes) { return m_ok && m_connection->Send(bytes); }
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, timeout, [&] { return m_closed; });
  }

 private:
  std::shared_ptr<ovlen::ipc::Connection> m_connection;
  bool m_ok = false;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_closed = false;
};

class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

class DaemonServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    char dir[] = "/tmp/ovlen-server-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_runtimeDir = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
#endif
    m_service = L"server-test-" + std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
#if !defined(_WIN32)
    std::error_code ignored;
    std::filesystem::remove_all(m_runtimeDir, ignored);
#endif
  }

  std::unique_ptr<ovlen::server::DaemonServer> StartServer(std::optional<uint32_t> expectedUid = std::nullopt) {
    ovlen::server::ServerOptions options;
    options.service = m_service;
    options.expectedUid = expectedUid;
    options.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> hold(m_lines.lock);
      m_lines.lines.emplace_back(line);
    };
    auto server = std::make_unique<ovlen::server::DaemonServer>(m_engine, options);
    std::string why;
    EXPECT_EQ(S_OK, server->Start(&why)) << why;
    return server;
  }

  // A sync echo through a well-behaved client.
  static bool Echoes(CRPCClientWrapper& client) {
    wchar_t name[] = L"Echo";
    CComVariant sent(L"still here");
    VARIANT reply;
    VariantInit(&reply);
    const HRESULT hr = client.SendMessageSync(name, sent, &reply);
    const bool same = hr == S_OK && CComVariant(reply) == sent;
    VariantClear(&reply);
    return same;
  }

  std::shared_ptr<ovlen::refdaemon::Engine> m_engine = std::make_shared<ovlen::refdaemon::Engine>([] {
    ovlen::refdaemon::Config c;
    c.updatesPerSecond = 0;
    return c;
  }());
  std::wstring m_service;
  std::string m_runtimeDir;
  Lines m_lines;
};

TEST_F(DaemonServerTest, AHostileFrameClosesOnlyItsConnectionWithALogLine) {
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper good(&listener, m_service.data(), nullptr);
  ASSERT_TRUE(Echoes(good));

  const std::string deep = std::string(100000, '\x91') + '\xc0';
  struct Case {
    const char* what;
    bool helloFirst;
    std::string bytes;
  } cases[] = {
      {"length 0", true, Bytes({0, 0, 0, 0})},
      {"length over the maximum", true, Bytes({0x01, 0x00, 0x00, 0x01})},
      {"4 GiB string header", true, Frame(Bytes({0xdb, 0xff, 0xff, 0xff, 0xff}))},
      {"2^32-1 element array header", true, Frame(Bytes({0xdd, 0xff, 0xff, 0xff, 0xff}))},
      {"depth 100,000", true, Frame(deep)},
      {"trailing bytes", true, Frame(Bytes({0x93, 0x02, 0xa4, 'p', 'i', 'n', 'g', 0x90, 0xc0}))},
      {"unknown ext in a payload", true,
       Frame(Bytes({0x94, 0x00, 0x05, 0xa4, 'c', 'a', 'l', 'l', 0x92, 0xa4, 'E', 'c', 'h', 'o', 0xd4, 0x63, 0x00}))},
      {"msgid of the wrong type", true, Frame(Bytes({0x94, 0x00, 0xa1, 'x', 0xa4, 'c', 'a', 'l', 'l', 0x90}))},
      {"kind out of range", true, Frame(Bytes({0x93, 0x07, 0xa4, 'p', 'i', 'n', 'g', 0x90}))},
      {"send params of the wrong shape", true,
       Frame(Bytes({0x93, 0x02, 0xa4, 's', 'e', 'n', 'd', 0x91, 0x05}))},
      {"not an array", true, Frame(Bytes({0xc0}))},
      {"a call before hello", false,
       Frame(Bytes({0x94, 0x00, 0x05, 0xa4, 'c', 'a', 'l', 'l', 0x92, 0xa4, 'E', 'c', 'h', 'o', 0xc0}))},
      {"hello of the wrong shape", false, Frame(Bytes({0x94, 0x00, 0x01, 0xa5, 'h', 'e', 'l', 'l', 'o', 0x91, 0x05}))},
  };
  ovlen::ipc::IoContext io(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t linesBefore = m_lines.Count();
    {
      RawClient hostile(io, m_service);
      if (c.helloFirst) {
        ASSERT_TRUE(hostile.Send(Hello(m_service)));
      }
      ASSERT_TRUE(hostile.Send(c.bytes));
      EXPECT_TRUE(hostile.ClosedWithin(5s));
    }
    const std::string lines = m_lines.Since(linesBefore);
    EXPECT_NE(std::string::npos, lines.find("clos")) << lines;
    EXPECT_TRUE(Echoes(good));
  }
  io.Stop();
}

TEST_F(DaemonServerTest, AnOrderlyStopTellsEveryClientThatTheDaemonQuits) {
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  struct Events final : CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
    std::atomic<int> quits{0};
    LONG OnDaemonQuit() override { return ++quits, 0; }
    LONG OnAgentFailed() override { return 0; }
    LONG OnAgentInitialized() override { return 0; }
  } events[2];
  IgnoringListener listener;
  CRPCClientWrapper first(&listener, m_service.data(), nullptr), second(&listener, m_service.data(), nullptr);
  first.SetDaemonEventsListener(&events[0]);
  second.SetDaemonEventsListener(&events[1]);
  ASSERT_TRUE(Echoes(first));
  ASSERT_TRUE(Echoes(second));
  server->Stop("test over");
  EXPECT_EQ(0u, server->Sessions());
  // Told once each: the goodbye that follows is the same loss.
  EXPECT_EQ(1, events[0].quits.load());
  EXPECT_EQ(1, events[1].quits.load());
  wchar_t name[] = L"Echo";
  VARIANT reply;
  VariantInit(&reply);
  EXPECT_EQ(OvlenRpc::kNotConnected, first.SendMessageSync(name, CComVariant(1), &reply));
  first.SetDaemonEventsListener(nullptr);
  second.SetDaemonEventsListener(nullptr);
}

#if !defined(_WIN32)
// The uid a client must run as is injected, so that this user is "another"
// one: its connection is refused with a log line and never reaches the engine.
TEST_F(DaemonServerTest, AClientOfAnotherUserIsRefusedAndLogged) {
  auto server = StartServer(static_cast<uint32_t>(geteuid()) + 1);
  ovlen::ipc::IoContext io(1);
  {
    RawClient stranger(io, m_service);
    stranger.Send(Hello(m_service));
    EXPECT_TRUE(stranger.ClosedWithin(5s));
  }
  EXPECT_NE(std::string::npos, m_lines.Since(0).find("uid")) << m_lines.Since(0);
  EXPECT_EQ(0u, m_engine->ClientCount());
  io.Stop();
}
#endif

#if !defined(_WIN32)
// ---------------------------------------------------------------- hosts
// A host as the demo is one over a daemon process: a subscribing connection
// and a control connection, both of this process, and what its control
// requests say about it. Hosts in two processes share one server below.

namespace control = ovlen::refdaemon::control;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HostClient {
 public:
  struct Events final : CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
    std::atomic<int> failed{0}, initialized{0};
    LONG OnDaemonQuit() override { return 0; }
    LONG OnAgentFailed() override { return ++failed, 0; }
    LONG OnAgentInitialized() override { return ++initialized, 0; }
  };

  explicit HostClient(std::wstring service)
      : m_service(std::move(service)),
        m_subscriber(&m_listener, m_service.data(), nullptr),
        m_control(&m_listener, m_service.data(), nullptr) {
    m_subscriber.SetDaemonEventsListener(&events);
  }
  ~HostClient() { m_subscriber.SetDaemonEventsListener(nullptr); }

  // `keys` of `type`, then `notes` messages "Note", from the subscriber.
  bool Feed(LONG type, const std::vector<uint64_t>& keys, int notes) {
    ovlen::protocol::GetDataWriter writer(keys.size());
    const CComVariant params(L"params");
    for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), type, keys[r], params);
    CComVariant batch;
    if (!writer.Finish(&batch)) return false;
    std::wstring getData(ovlen::protocol::kGetData), note(L"Note");
    bool sent = m_subscriber.SendMessageAsync(getData.data(), batch) == S_OK;
    for (int i = 0; i < notes; ++i) sent = sent && m_subscriber.SendMessageAsync(note.data(), CComVariant(i)) == S_OK;
    return sent;
  }
  HRESULT Ask(const wchar_t* name, const VARIANT& payload, CComVariant* reply) {
    std::wstring text(name);
    reply->Clear();
    return m_control.SendMessageSync(text.data(), payload, reply);
  }
  // What the control requests say of this host, in one line.
  std::string View() {
    CComVariant reply;
    std::string view = "keys=";
    control::KeyRows rows;
    if (Ask(control::kKeys, CComVariant(), &reply) != S_OK || !control::ReadKeyTable(reply, &rows)) return "no keys";
    for (size_t i = 0; i < rows.size(); ++i) {
      view += (i ? "," : "") + std::to_string(rows[i].first) + (rows[i].second.live ? "" : "(gone)");
    }
    ovlen::refdaemon::Counters totals;
    if (Ask(control::kTotals, CComVariant(), &reply) != S_OK || !control::ReadCounters(reply, &totals)) return "no totals";
    view += " live=" + std::to_string(totals.topicsLive) + " produced=" + std::to_string(totals.updatesProduced);
    if (Ask(control::kMessageCount, CComVariant(L"Note"), &reply) != S_OK || reply.vt != VT_UI8) return "no count";
    view += " notes=" + std::to_string(reply.ullVal);
    if (Ask(control::kClientCount, CComVariant(), &reply) != S_OK || reply.vt != VT_UI4) return "no clients";
    return view + " connections=" + std::to_string(reply.ulVal);
  }
  // Waits until the engine has served what Feed sent (`live` topics and
  // `notes` notes at least, whoever they are counted for).
  bool Served(uint64_t live, uint64_t notes) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      CComVariant reply;
      ovlen::refdaemon::Counters totals;
      const bool read = Ask(control::kTotals, CComVariant(), &reply) == S_OK && control::ReadCounters(reply, &totals);
      const bool counted = read && Ask(control::kMessageCount, CComVariant(L"Note"), &reply) == S_OK &&
                           reply.vt == VT_UI8 && reply.ullVal >= notes;
      if (read && totals.topicsLive >= live && counted) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool Simulate(const wchar_t* event) {
    CComVariant none;
    return Ask(control::kSimulate, CComVariant(event), &none) == S_OK;
  }
  bool Produce(uint64_t count) {
    VARIANT n;
    VariantInit(&n);
    n.vt = VT_UI8;
    n.ullVal = count;
    CComVariant none;
    return Ask(control::kProduce, n, &none) == S_OK;
  }

  Events events;

 private:
  std::wstring m_service;
  IgnoringListener m_listener;
  CRPCClientWrapper m_subscriber;
  CRPCClientWrapper m_control;
};

// This test binary run again as a child, with its standard input and output
// on pipes; killed by its pid, at the latest when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& filter, const std::string& environment) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (n <= 0 || ::pipe(in) != 0 || ::pipe(out) != 0) return;
    self[n] = '\0';
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(environment);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filterArg = "--gtest_filter=" + filter;
    char* argv[] = {self, filterArg.data(), nullptr};
    if (posix_spawn(&m_pid, self, &actions, nullptr, argv, envp.data()) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~ChildProcess() {
    CloseInput();
    if (m_pid > 0 && Wait(0ms) < 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // The first line of its output that starts with `prefix`, without the
  // newline; empty when none came within `timeout`.
  std::string LineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t end; (end = m_buffer.find('\n')) != std::string::npos;) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = ::read(m_out, chunk, sizeof(chunk));
      if (got <= 0) return "";
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }
  // End of its input: the child's cue to finish.
  void CloseInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }
  // Its exit status, -1 while it runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    if (m_status >= 0 || m_pid <= 0) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t m_pid = 0;
  int m_in = -1;
  int m_out = -1;
  int m_status = -1;
  std::string m_buffer;
};

// The child side of HostsInTwoProcessesSeeOnlyTheirOwn: a host of its own
// on the parent's server, which prints what the daemon says of it and stays
// connected until its input ends.
TEST(DaemonServerChild, AHostOfItsOwn) {
  const char* service = std::getenv("OVLEN_SERVER_CHILD_SERVICE");
  if (service == nullptr) GTEST_SKIP() << "run by DaemonServerTest.HostsInTwoProcessesSeeOnlyTheirOwn";
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  HostClient host(std::wstring(service, service + std::strlen(service)));
  ASSERT_TRUE(host.Feed(2, {20, 21, 22}, 5));
  ASSERT_TRUE(host.Served(3, 5));
  ASSERT_TRUE(host.Produce(4));
  ASSERT_TRUE(host.Simulate(control::kAgentFailed));
  std::printf("child-view %s\n", host.View().c_str());
  std::fflush(stdout);
  pollfd p{STDIN_FILENO, POLLIN, 0};
  char c;
  while (::poll(&p, 1, 30000) > 0 && ::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// Two hosts in processes of their own on one daemon, at once: each one's
// control requests answer for its own keys, counts, messages and
// connections, and its simulated events reach it alone.
TEST_F(DaemonServerTest, HostsInTwoProcessesSeeOnlyTheirOwn) {
  ovlen::refdaemon::InstallControlHandlers(*m_engine);
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  HostClient host(m_service);
  ASSERT_TRUE(host.Feed(1, {10, 11}, 2));
  ASSERT_TRUE(host.Served(2, 2));
  ASSERT_TRUE(host.Produce(3));
  const std::string ours = "keys=10,11 live=2 produced=3 notes=2 connections=2";
  EXPECT_EQ(ours, host.View());

  ChildProcess child("DaemonServerChild.AHostOfItsOwn",
                     "OVLEN_SERVER_CHILD_SERVICE=" + std::string(m_service.begin(), m_service.end()));
  ASSERT_TRUE(child.Started());
  EXPECT_EQ("child-view keys=20,21,22 live=3 produced=4 notes=5 connections=2",
            child.LineStartingWith("child-view ", 30s));
  // With the child still connected: ours is as it was, the daemon has both.
  EXPECT_EQ(ours, host.View());
  EXPECT_EQ(5u, m_engine->Totals().topicsLive);
  EXPECT_EQ(4u, m_engine->ClientCount());
  // The child's event came before ours in the one delivery order: had it
  // reached us, it would have arrived by now.
  ASSERT_TRUE(host.Simulate(control::kAgentInitialized));
  ASSERT_TRUE(WaitFor([&] { return host.events.initialized == 1; }));
  EXPECT_EQ(0, host.events.failed.load());

  child.CloseInput();
  EXPECT_EQ(0, child.Wait(30s));
  ASSERT_TRUE(WaitFor([&] { return m_engine->ClientCount() == 2; }));
  EXPECT_EQ(ours, host.View());
}
#endif

}  // namespace
