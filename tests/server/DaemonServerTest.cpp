// The daemon server over the real local endpoint: hostile frames close only
// the connection that sent them, with a log line, while a well-behaved client
// of the same daemon goes on being served; a client of another user is
// refused.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/LocalChannel.h"
#include "refdaemon/Engine.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "server/DaemonServer.h"
#include "wire/Frame.h"
#include "wire/Messages.h"

#if !defined(_WIN32)
#include <unistd.h>

#include <filesystem>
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

}  // namespace
