// Hosts in two processes on one daemon server each see their own figures.

#include "DaemonServerTestSupport.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

#if !defined(_WIN32)
// ---------------------------------------------------------------- hosts
// A host as the demo is one over a daemon process: a subscribing connection
// and a control connection, both of this process, and what its control
// requests say about it. Hosts in two processes share one server below.

namespace control = ovlen::refdaemon::control;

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
