// The local transport when its daemon goes away, hangs, comes late or
// answers slowly: an RPC client over a fault-injecting proxy in front of a
// daemon server in this process. Each fault ends in a told loss, no call
// beyond its deadline, and a working link again.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "refdaemon/engine/Engine.h"
#include "refdaemon/server/DaemonServer.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "testing/proxy/FaultProxy.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovlen::testing::FaultProxy;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Listener final : public CRPCClientWrapper::IQXRPCClientWrapperListener,
                       public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return ++callbacks, S_OK; }
  LONG OnDaemonQuit() override {
    lostAt.store(Clock::now().time_since_epoch().count());
    return ++quits, 0;
  }
  LONG OnAgentFailed() override { return 0; }
  LONG OnAgentInitialized() override { return 0; }
  LONG OnDaemonReconnected() override {
    // The loss is always told first.
    if (reconnects.load() >= quits.load() && !startedLate) ++outOfOrder;
    return ++reconnects, 0;
  }
  std::atomic<int> callbacks{0}, quits{0}, reconnects{0}, outOfOrder{0};
  std::atomic<Clock::rep> lostAt{0};
  bool startedLate = false;
};

class LivenessTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBeatMs = 100;
  static constexpr uint32_t kMisses = 3;

  void SetUp() override {
#if !defined(_WIN32)
    char dir[] = "/tmp/ovlen-liveness-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_runtimeDir = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
#endif
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    m_service = L"liveness-" + pid;
    m_daemonService = L"liveness-daemon-" + pid;
    OvlenRpc::LocalTransportOptions options;
    options.callDeadline = 1500ms;
    options.firstRetry = 20ms;
    options.lastRetry = 200ms;
    m_install.emplace(OvlenRpc::MakeLocalTransportFactory(options));
  }
  void TearDown() override {
    m_install.reset();
#if !defined(_WIN32)
    std::error_code ignored;
    std::filesystem::remove_all(m_runtimeDir, ignored);
#endif
  }

  void StartDaemon() {
    ovlen::server::ServerOptions options;
    options.service = m_daemonService;
    options.heartbeatMs = kBeatMs;
    options.heartbeatMisses = kMisses;
    m_server = std::make_unique<ovlen::server::DaemonServer>(m_engine, options);
    std::string why;
    ASSERT_EQ(S_OK, m_server->Start(&why)) << why;
  }
  void StartProxy() {
    m_proxy = std::make_unique<FaultProxy>(m_service, m_daemonService);
    std::string why;
    ASSERT_EQ(S_OK, m_proxy->Start(&why)) << why;
  }
  std::unique_ptr<CRPCClientWrapper> Client(Listener& listener) {
    auto client = std::make_unique<CRPCClientWrapper>(&listener, m_service.data(), nullptr);
    client->SetDaemonEventsListener(&listener);
    return client;
  }

  // A sync echo: its result, and whether the reply was the text sent.
  static HRESULT Echo(CRPCClientWrapper& client, const wchar_t* text, bool* same = nullptr) {
    wchar_t name[] = L"Echo";
    CComVariant sent(text);
    VARIANT reply;
    VariantInit(&reply);
    reply.vt = VT_I4;
    reply.lVal = -7;  // untouched unless an answer comes
    const HRESULT hr = client.SendMessageSync(name, sent, &reply);
    if (same != nullptr) *same = CComVariant(reply) == sent;
    if (FAILED(hr)) {
      EXPECT_EQ(VT_I4, reply.vt) << "a failed call wrote its out-value";
    }
    VariantClear(&reply);
    return hr;
  }

  std::shared_ptr<ovlen::refdaemon::Engine> m_engine = std::make_shared<ovlen::refdaemon::Engine>([] {
    ovlen::refdaemon::Config c;
    c.updatesPerSecond = 0;
    return c;
  }());
  std::wstring m_service, m_daemonService;
  std::string m_runtimeDir;
  std::optional<OvlenRpc::ScopedTransportFactory> m_install;
  std::unique_ptr<ovlen::server::DaemonServer> m_server;
  std::unique_ptr<FaultProxy> m_proxy;
};

TEST_F(LivenessTest, ADroppedConnectionIsToldOnceAndComesBack) {
  StartDaemon();
  StartProxy();
  Listener listener;
  auto client = Client(listener);
  ASSERT_EQ(S_OK, Echo(*client, L"before"));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    m_proxy->DropAll();
    ASSERT_TRUE(WaitUntil([&] { return listener.reconnects.load() == round; }));
    EXPECT_EQ(round, listener.quits.load());
    bool same = false;
    EXPECT_EQ(S_OK, Echo(*client, L"after", &same));
    EXPECT_TRUE(same);
  }
  EXPECT_EQ(0, listener.outOfOrder.load());
  const auto figures = client->GetConnectionStatistics();
  EXPECT_TRUE(figures.connected);
  EXPECT_EQ(3u, figures.losses);
  EXPECT_EQ(3u, figures.reconnections);
  client.reset();
}

// A daemon that hangs with its connection open is noticed by the heartbeats
// within `misses` intervals (plus half a tick); a call in flight ends then,
// before its deadline, without an out-value.
TEST_F(LivenessTest, AHungDaemonIsNoticedWithinTheHeartbeatBound) {
  StartDaemon();
  StartProxy();
  Listener listener;
  auto client = Client(listener);
  ASSERT_EQ(S_OK, Echo(*client, L"before"));
  const auto stalled = Clock::now();
  m_proxy->Stall(true);
  const HRESULT inFlight = Echo(*client, L"stuck");
  const auto callEnded = Clock::now();
  EXPECT_EQ(OvlenRpc::kNotConnected, inFlight);
  ASSERT_TRUE(WaitUntil([&] { return listener.quits.load() == 1; }));
  const auto told = Clock::time_point(Clock::duration(listener.lostAt.load()));
  const auto bound = std::chrono::milliseconds(kBeatMs * kMisses + kBeatMs / 2 + 100);
  EXPECT_LE(told - stalled, bound);
  EXPECT_LT(callEnded - stalled, 1500ms);
  RecordProperty("hang_detected_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(told - stalled).count()));
  m_proxy->Stall(false);
  ASSERT_TRUE(WaitUntil([&] { return listener.reconnects.load() == 1; }));
  EXPECT_EQ(S_OK, Echo(*client, L"after"));
  client.reset();
}

// Async sends keep the link alive while they flow, and once they stop the
// client pings again in time: the daemon, which drops a connection silent
// for `misses` intervals, keeps this one through a quiet time of three
// such bounds.
TEST_F(LivenessTest, AsyncSendsThenQuietKeepTheConnection) {
  StartDaemon();
  StartProxy();
  Listener listener;
  auto client = Client(listener);
  ASSERT_EQ(S_OK, Echo(*client, L"before"));
  wchar_t name[] = L"Counted";
  const CComVariant payload(7);
  const auto flowEnd = Clock::now() + std::chrono::milliseconds(2 * kBeatMs * kMisses);
  while (Clock::now() < flowEnd) {
    ASSERT_EQ(S_OK, client->SendMessageAsync(name, payload));
    std::this_thread::sleep_for(std::chrono::milliseconds(kBeatMs / 5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBeatMs * kMisses));
  EXPECT_EQ(0, listener.quits.load());
  EXPECT_EQ(0u, client->GetConnectionStatistics().losses);
  EXPECT_EQ(S_OK, Echo(*client, L"after"));
  client.reset();
}

TEST_F(LivenessTest, FramesCutOrJoinedAnyWayStillMakeTheSameMessages) {
  StartDaemon();
  StartProxy();
  Listener listener;
  auto client = Client(listener);
  const struct {
    const char* what;
    FaultProxy::Mode mode;
  } cases[] = {
      {"byte by byte", FaultProxy::Mode::kByteByByte},
      {"split", FaultProxy::Mode::kSplit},
      {"merged", FaultProxy::Mode::kMerge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_proxy->SetMode(FaultProxy::kToDaemon, c.mode);
    m_proxy->SetMode(FaultProxy::kToClient, c.mode);
    const int before = listener.callbacks.load();
    VARIANT payload;
    VariantInit(&payload);
    m_engine->Broadcast(L"Tick", payload);
    m_engine->Broadcast(L"Tick", payload);
    for (const wchar_t* text : {L"one", L"two \u00e9\u4e2d", L""}) {
      bool same = false;
      EXPECT_EQ(S_OK, Echo(*client, text, &same));
      EXPECT_TRUE(same);
    }
    EXPECT_TRUE(WaitUntil([&] { return listener.callbacks.load() == before + 2; }));
  }
  EXPECT_EQ(0, listener.quits.load());
  client.reset();
}

// Replies held back past the call's deadline: the call fails with its
// documented result and an untouched out-value, the late reply is dropped,
// and the next call gets its own answer.
// (The delay stays under the heartbeats' bound, so the link itself holds.)
TEST_F(LivenessTest, ACallPastItsDeadlineFailsAndItsLateReplyIsDropped) {
  OvlenRpc::LocalTransportOptions options;
  options.callDeadline = 80ms;
  m_install.reset();
  m_install.emplace(OvlenRpc::MakeLocalTransportFactory(options));
  StartDaemon();
  StartProxy();
  Listener listener;
  auto client = Client(listener);
  ASSERT_EQ(S_OK, Echo(*client, L"warm"));
  m_proxy->SetDelay(FaultProxy::kToClient, 180ms);
  const auto start = Clock::now();
  EXPECT_EQ(OvlenRpc::kCallTimedOut, Echo(*client, L"late"));
  EXPECT_LT(Clock::now() - start, 170ms);
  m_proxy->SetDelay(FaultProxy::kToClient, 0ms);
  // The held reply arrives now and must not answer the next call.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(0, listener.quits.load());
  bool same = false;
  EXPECT_EQ(S_OK, Echo(*client, L"fresh", &same));
  EXPECT_TRUE(same);
  EXPECT_EQ(1u, client->GetConnectionStatistics().callsTimedOut);
  client.reset();
}

// A synchronous send from inside a callback could only be answered through
// the thread that waits for it: it fails at once instead of at its deadline.
TEST_F(LivenessTest, ASyncSendFromInsideACallbackFailsAtOnce) {
  StartDaemon();
  StartProxy();
  struct Caller final : CRPCClientWrapper::IQXRPCClientWrapperListener {
    LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override {
      wchar_t name[] = L"Echo";
      VARIANT reply;
      VariantInit(&reply);
      const auto start = Clock::now();
      result.store(client->SendMessageSync(name, CComVariant(1), &reply));
      took.store(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      VariantClear(&reply);
      return S_OK;
    }
    CRPCClientWrapper* client = nullptr;
    std::atomic<HRESULT> result{S_OK};
    std::atomic<int64_t> took{-1};
  } caller;
  std::wstring service = m_service;
  CRPCClientWrapper client(&caller, service.data(), nullptr);
  caller.client = &client;
  ASSERT_EQ(S_OK, Echo(client, L"ready"));
  VARIANT payload;
  VariantInit(&payload);
  m_engine->Broadcast(L"Tick", payload);
  ASSERT_TRUE(WaitUntil([&] { return caller.took.load() >= 0; }));
  EXPECT_EQ(OvlenRpc::kCallFromCallback, caller.result.load());
  EXPECT_LT(caller.took.load(), 100);
  EXPECT_EQ(S_OK, Echo(client, L"after"));
}

// A host that starts before its daemon: sends fail at once with the
// documented result, and the link comes up by itself once the daemon runs.
TEST_F(LivenessTest, ADaemonThatStartsLateIsConnectedInTheBackground) {
  Listener listener;
  listener.startedLate = true;
  StartProxy();  // nothing behind it yet: each attempt is dropped
  auto client = Client(listener);
  wchar_t name[] = L"Note";
  const auto start = Clock::now();
  EXPECT_EQ(OvlenRpc::kNotConnected, client->SendMessageAsync(name, CComVariant(1)));
  EXPECT_EQ(OvlenRpc::kNotConnected, Echo(*client, L"early"));
  EXPECT_LT(Clock::now() - start, 100ms);
  StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return listener.reconnects.load() == 1; }));
  EXPECT_EQ(0, listener.quits.load());
  EXPECT_EQ(S_OK, Echo(*client, L"late"));
  client.reset();
}

}  // namespace

// A runtime directory that the client's checks refuse: the client cannot say
// so on its sends (they fail as "not connected"), so the reason is kept for
// the host in the connection statistics; a later success keeps the last one.
TEST_F(LivenessTest, TheReasonARuntimeDirectoryIsRefusedReachesTheHost) {
#if defined(_WIN32)
  GTEST_SKIP() << "the runtime directory is a Unix matter";
#else
  const std::string dir = m_runtimeDir + "/ovlen";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  Listener listener;
  auto client = Client(listener);
  EXPECT_EQ(OvlenRpc::kNotConnected, Echo(*client, L"refused"));
  ASSERT_TRUE(WaitUntil([&] { return !client->GetConnectionStatistics().lastFailure.empty(); }));
  const std::wstring why = client->GetConnectionStatistics().lastFailure;
  EXPECT_NE(std::wstring::npos, why.find(L"has mode 0755, not 0700")) << why;
  EXPECT_NE(std::wstring::npos, why.find(std::wstring(dir.begin(), dir.end()))) << why;
  EXPECT_FALSE(client->GetConnectionStatistics().connected);

  ASSERT_EQ(0, ::chmod(dir.c_str(), 0700));
  StartDaemon();
  StartProxy();
  ASSERT_TRUE(WaitUntil([&] { return client->GetConnectionStatistics().connected; }));
  EXPECT_EQ(S_OK, Echo(*client, L"after"));
  // Kept: this one, or a "no server" from before the daemon listened.
  EXPECT_FALSE(client->GetConnectionStatistics().lastFailure.empty());
  client.reset();
#endif
}
