// The daemon server over the real local endpoint: hostile frames close only
// the connection that sent them, with a log line, while a well-behaved client
// of the same daemon goes on being served; a client of another user is
// refused; hosts in two processes each see their own figures.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <algorithm>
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

#include <msgpack.hpp>

#include "ipc/LocalChannel.h"
#include "protocol/Batches.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/server/DaemonServer.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Polls `done` until it holds; false after `timeout`.
[[maybe_unused]] bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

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
    m_connection->Start(
        [this](std::string_view body) {
          std::lock_guard<std::mutex> hold(m_lock);
          m_frames.emplace_back(body);
          m_changed.notify_all();
        },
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
  // The first frame body the server sent, empty when none came in time.
  std::string FirstFrame(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, timeout, [&] { return !m_frames.empty() || m_closed; });
    return m_frames.empty() ? std::string() : m_frames.front();
  }

 private:
  std::shared_ptr<ovlen::ipc::Connection> m_connection;
  bool m_ok = false;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_closed = false;
  std::vector<std::string> m_frames;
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

  std::unique_ptr<ovlen::server::DaemonServer> StartServer(
      std::optional<uint32_t> expectedUid = std::nullopt,
      const std::function<void(ovlen::server::ServerOptions&)>& tune = nullptr) {
    ovlen::server::ServerOptions options;
    options.service = m_service;
    options.expectedUid = expectedUid;
    if (tune) tune(options);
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

// A hello map built key by key: values are packed by the caller.
std::string HelloWith(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& pairs, uint32_t count) {
  msgpack::sbuffer body;
  msgpack::packer<msgpack::sbuffer> pk(body);
  pk.pack_array(4);
  pk.pack(0);
  pk.pack(1);
  pk.pack(std::string("hello"));
  pk.pack_array(1);
  pk.pack_map(count);
  pairs(pk);
  return Frame(std::string(body.data(), body.size()));
}

// Version first: a hello of another version gets error 1 whatever else it
// carries; a version-1 hello with a missing or ill-typed key gets error 3; a
// hello naming another service gets error 6. Each refusal closes the
// connection. A service differing only in ASCII case is this daemon's.
TEST_F(DaemonServerTest, AHelloIsJudgedByItsVersionThenItsService) {
  auto server = StartServer();
  const std::string service = Ascii(m_service);
  std::string upper = service;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using Pk = msgpack::packer<msgpack::sbuffer>;
  const auto key = [](Pk& pk, const char* k) { pk.pack(std::string(k)); };
  struct Case {
    const char* what;
    std::string frame;
    int code;  // 0: answered with the hello result
  } cases[] = {
      {"version 2, service and pid of other types",
       HelloWith([&](Pk& pk) { key(pk, "version"), pk.pack(2), key(pk, "service"), pk.pack(7), key(pk, "pid"),
                               pk.pack(std::string("x")); }, 3), 1},
      {"version 2 after an ill-typed service", HelloWith([&](Pk& pk) {
         key(pk, "service"), pk.pack_array(1), pk.pack(1), key(pk, "version"), pk.pack(2); }, 2), 1},
      {"version -1 alone", HelloWith([&](Pk& pk) { key(pk, "version"), pk.pack(-1); }, 1), 1},
      {"version 2^40 alone", HelloWith([&](Pk& pk) { key(pk, "version"), pk.pack(uint64_t{1} << 40); }, 1), 1},
      {"version as a string", HelloWith([&](Pk& pk) {
         key(pk, "version"), pk.pack(std::string("1")), key(pk, "service"), pk.pack(service), key(pk, "pid"),
         pk.pack(1); }, 3), 3},
      {"no version", HelloWith([&](Pk& pk) { key(pk, "service"), pk.pack(service), key(pk, "pid"), pk.pack(1); }, 2),
       3},
      {"version 1, service not a string", HelloWith([&](Pk& pk) {
         key(pk, "version"), pk.pack(1), key(pk, "service"), pk.pack(7), key(pk, "pid"), pk.pack(1); }, 3), 3},
      {"version 1, pid negative", HelloWith([&](Pk& pk) {
         key(pk, "pid"), pk.pack(-1), key(pk, "version"), pk.pack(1), key(pk, "service"), pk.pack(service); }, 3), 3},
      {"version 1, no pid", HelloWith([&](Pk& pk) { key(pk, "version"), pk.pack(1), key(pk, "service"),
                                                    pk.pack(service); }, 2), 3},
      {"another service", HelloWith([&](Pk& pk) {
         key(pk, "version"), pk.pack(1), key(pk, "service"), pk.pack(std::string("another")), key(pk, "pid"),
         pk.pack(1); }, 3), 6},
      {"this service in upper case", HelloWith([&](Pk& pk) {
         key(pk, "version"), pk.pack(1), key(pk, "service"), pk.pack(upper), key(pk, "pid"), pk.pack(1); }, 3), 0},
  };
  ovlen::ipc::IoContext io(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(io, m_service);
    ASSERT_TRUE(client.Send(c.frame));
    const std::string body = client.FirstFrame(5s);
    ovlen::wire::Message answer;
    std::string why;
    ASSERT_TRUE(ovlen::wire::DecodeMessage(body, &answer, &why)) << why;
    EXPECT_EQ(ovlen::wire::Message::Kind::kResponse, answer.kind);
    if (c.code == 0) {
      EXPECT_FALSE(answer.error.has_value());
      EXPECT_TRUE(answer.helloResult.has_value());
      EXPECT_FALSE(client.ClosedWithin(50ms));
    } else {
      ASSERT_TRUE(answer.error.has_value());
      EXPECT_EQ(c.code, answer.error->code);
      EXPECT_TRUE(client.ClosedWithin(5s));
    }
  }
  io.Stop();
}

#if !defined(_WIN32)
// The RPC client that reached the daemon of another service (here: its
// socket renamed to the client's service) hears error 6, records it as its
// last failure, stays unconnected and keeps trying.
TEST_F(DaemonServerTest, AClientThatReachedAnotherServiceIsRefusedAndKeepsTrying) {
  auto server = StartServer();
  const std::wstring other = m_service + L"-other";
  const std::string dir = m_runtimeDir + "/ovlen/";
  ASSERT_EQ(0, std::rename((dir + Ascii(m_service) + ".sock").c_str(), (dir + Ascii(other) + ".sock").c_str()));
  OvlenRpc::LocalTransportOptions fast;
  fast.firstRetry = 10ms;
  fast.lastRetry = 20ms;
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::MakeLocalTransportFactory(fast));
  IgnoringListener listener;
  std::wstring service = other;
  CRPCClientWrapper client(&listener, service.data(), nullptr);
  const auto refusals = [&] {
    const std::string lines = m_lines.Since(0);
    size_t count = 0;
    for (size_t at = lines.find("not this daemon's"); at != std::string::npos;
         at = lines.find("not this daemon's", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(WaitFor([&] { return refusals() >= 3; })) << m_lines.Since(0);
  const auto statistics = client.GetConnectionStatistics();
  EXPECT_FALSE(statistics.connected);
  EXPECT_NE(std::wstring::npos, statistics.lastFailure.find(L"wrong service")) << Ascii(statistics.lastFailure);
}
#endif

// A reply too large for a frame is a successful response carrying
// E_INVALIDARG and no reply; the connection stays.
// The sends of one write reach the engine in their order, with nothing left
// waiting for a later frame: whether frames are handled on the I/O thread
// that read them or on the pool, and with several writes in a row.
TEST_F(DaemonServerTest, SendsOfOneWriteReachTheEngineInOrderAndNoneIsLeftWaiting) {
  struct Case {
    bool inlined;
    unsigned ioThreads;
  };
  for (const Case c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.inlined ? "handled on the I/O thread" : "handled on the pool");
    std::mutex lock;
    std::vector<LONG> seen;
    m_engine->SetHandler(L"Seq", [&](const ovlen::refdaemon::Request& r, VARIANT*) -> HRESULT {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(r.payload.lVal);
      return S_OK;
    });
    auto server = StartServer(std::nullopt, [&](ovlen::server::ServerOptions& o) {
      o.ioThreads = c.ioThreads;
      o.handleOnIoThreads = c.inlined;
    });
    ovlen::ipc::IoContext io;
    RawClient client(io, m_service);
    constexpr LONG kPerWrite = 700, kWrites = 3;
    LONG next = 0;
    for (LONG w = 0; w < kWrites; ++w) {
      std::string bytes = w == 0 ? Hello(m_service) : std::string();
      for (LONG i = 0; i < kPerWrite; ++i) {
        ASSERT_EQ(S_OK, ovlen::wire::AppendSend(L"Seq", CComVariant(next++), &bytes));
      }
      ASSERT_TRUE(client.Send(bytes));
      const size_t expected = static_cast<size_t>(next);
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size() >= expected;
      })) << "write " << w;
    }
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(static_cast<size_t>(next), seen.size());
    for (LONG i = 0; i < next; ++i) ASSERT_EQ(i, seen[static_cast<size_t>(i)]) << "at " << i;
  }
  m_engine->SetHandler(L"Seq", nullptr);
}

TEST_F(DaemonServerTest, AReplyOverTheFrameLimitFailsTheCallOnly) {
  m_engine->SetHandler(L"Big", [](const ovlen::refdaemon::Request&, VARIANT* reply) -> HRESULT {
    reply->vt = VT_BSTR;
    reply->bstrVal = SysAllocStringLen(nullptr, ovlen::wire::kMaxFrameBytes + 1);
    if (reply->bstrVal == nullptr) return E_OUTOFMEMORY;
    std::fill(reply->bstrVal, reply->bstrVal + ovlen::wire::kMaxFrameBytes + 1, L'x');
    return S_OK;
  });
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper client(&listener, m_service.data(), nullptr);
  wchar_t name[] = L"Big";
  VARIANT reply;
  VariantInit(&reply);
  EXPECT_EQ(E_INVALIDARG, client.SendMessageSync(name, CComVariant(1), &reply));
  EXPECT_EQ(VT_EMPTY, reply.vt);
  EXPECT_TRUE(Echoes(client));
  EXPECT_TRUE(client.GetConnectionStatistics().connected);
}

// A shared handler's reply is written from its own object on the wire (the
// server keeps no hold of it after the call) and copied by a direct Call; an
// async send reaches it with no reply to fill; SetHandler's empty handler
// removes it.
TEST_F(DaemonServerTest, ASharedReplyIsWrittenWithoutACopyAndCopiedForADirectCall) {
  using SharedReply = ovlen::refdaemon::Engine::SharedReply;
  struct NullSink final : ovlen::refdaemon::IClientSink {
    HRESULT OnCallback(const wchar_t*, VARIANT&) override { return S_OK; }
    HRESULT OnDaemonQuit() override { return S_OK; }
    HRESULT OnAgentFailed() override { return S_OK; }
    HRESULT OnAgentInitialized() override { return S_OK; }
  };
  const SharedReply table = std::make_shared<const ovlen::ole::Variant>(
      ovlen::ole::Variant::CopyOf(CComVariant(L"a table built once")));
  std::atomic<int> asyncCalls{0};
  m_engine->SetSharedHandler(L"Table", [&](const ovlen::refdaemon::Request& r, SharedReply* reply) -> HRESULT {
    if (reply == nullptr) {
      if (!r.sync) ++asyncCalls;
      return S_OK;
    }
    *reply = table;
    return S_OK;
  });
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper client(&listener, m_service.data(), nullptr);
  wchar_t name[] = L"Table";
  for (int call = 0; call < 2; ++call) {
    CComVariant reply;
    ASSERT_EQ(S_OK, client.SendMessageSync(name, CComVariant(call), &reply)) << "call " << call;
    ASSERT_EQ(VT_BSTR, reply.vt);
    EXPECT_STREQ(L"a table built once", reply.bstrVal);
  }
  EXPECT_EQ(1, table.use_count()) << "nothing but the test holds the reply after the calls";
  ASSERT_EQ(S_OK, client.SendMessageAsync(name, CComVariant(7)));
  EXPECT_TRUE(WaitFor([&] { return asyncCalls.load() == 1; }));

  const ovlen::refdaemon::ClientId direct = m_engine->Connect(std::make_shared<NullSink>());
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(S_OK, m_engine->Call(direct, L"Table", CComVariant(1), &copy));
  ovlen::ole::Variant owned = ovlen::ole::Variant::Adopt(copy);
  ASSERT_EQ(VT_BSTR, owned->vt);
  EXPECT_STREQ(L"a table built once", owned->bstrVal);
  EXPECT_NE((**table).bstrVal, owned->bstrVal) << "a direct Call gets its own copy";

  m_engine->SetHandler(L"Table", nullptr);
  VARIANT echo;
  VariantInit(&echo);
  ASSERT_EQ(S_OK, m_engine->Call(direct, L"Table", CComVariant(5), &echo));
  EXPECT_EQ(VT_I4, echo.vt) << "without its handler the name is echoed";
  VariantClear(&echo);
  m_engine->Disconnect(direct);
}

// The library's client says goodbye when it closes: the daemon hears "bye",
// not a lost connection.
TEST_F(DaemonServerTest, TheClientSaysGoodbyeWhenItCloses) {
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  {
    CRPCClientWrapper client(&listener, m_service.data(), nullptr);
    ASSERT_TRUE(Echoes(client));
  }
  EXPECT_TRUE(WaitFor([&] { return m_lines.Since(0).find("said goodbye: client closing") != std::string::npos; }))
      << m_lines.Since(0);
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
  // Told once each: the goodbye that follows is the same loss. The daemon
  // may close its end before a client has read what came before.
  EXPECT_TRUE(WaitFor([&] { return events[0].quits.load() > 0 && events[1].quits.load() > 0; }));
  EXPECT_EQ(1, events[0].quits.load());
  EXPECT_EQ(1, events[1].quits.load());
  wchar_t name[] = L"Echo";
  VARIANT reply;
  VariantInit(&reply);
  EXPECT_EQ(OvlenRpc::kNotConnected, first.SendMessageSync(name, CComVariant(1), &reply));
  first.SetDaemonEventsListener(nullptr);
  second.SetDaemonEventsListener(nullptr);
}

// A peer has a few hundred milliseconds here to say a valid hello, in a first
// frame of at most 4 KiB: one that stays silent, sends half a frame, or
// announces a bigger first frame is closed with a log line saying why, while
// a good client goes on.
TEST_F(DaemonServerTest, AConnectionWithoutAValidHelloIsClosedAtItsDeadline) {
  auto server = StartServer(std::nullopt, [](ovlen::server::ServerOptions& o) {
    o.helloDeadlineMs = 300;
    o.maxHelloFrameBytes = 4096;
  });
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper good(&listener, m_service.data(), nullptr);
  ASSERT_TRUE(Echoes(good));
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"silent", "", "no valid hello within 300 ms"},
      {"half a hello", Hello(m_service).substr(0, 7), "no valid hello within 300 ms"},
      // Refused on its header: the 1 MiB body is never waited for.
      {"a first frame over the limit", Bytes({0x00, 0x10, 0x00, 0x00}) + std::string(100, '\x90'),
       "announces 1048576 bytes (allowed 1 to 4096)"},
  };
  ovlen::ipc::IoContext io(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t linesBefore = m_lines.Count();
    {
      RawClient hostile(io, m_service);
      if (!c.bytes.empty()) {
        ASSERT_TRUE(hostile.Send(c.bytes));
      }
      EXPECT_TRUE(hostile.ClosedWithin(10s));
    }
    const std::string lines = m_lines.Since(linesBefore);
    EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
    EXPECT_TRUE(Echoes(good));
  }
  io.Stop();
}

// Each hostile connection is counted once, by what closed it, and nothing
// else moves: the figures the control request gives are the server's own.
TEST_F(DaemonServerTest, StatisticsCountEachClosedConnectionByWhatClosedIt) {
  using ovlen::refdaemon::control::ServerStats;
  std::unique_ptr<ovlen::server::DaemonServer> server = StartServer(std::nullopt, [](ovlen::server::ServerOptions& o) {
    o.helloDeadlineMs = 300;
    o.maxHelloFrameBytes = 4096;
    o.heartbeatMs = 100;  // silent after 300 ms
    o.maxConnections = 2;  // the good client and one hostile one
  });
  ovlen::refdaemon::ControlHooks hooks;
  hooks.serverStats = [&server] { return server->Statistics(); };
  ovlen::refdaemon::InstallControlHandlers(*m_engine, hooks);
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper good(&listener, m_service.data(), nullptr);
  ASSERT_TRUE(Echoes(good));

  std::string bye;
  ASSERT_EQ(S_OK, ovlen::wire::AppendBye("done", &bye));
  const std::string call =
      Frame(Bytes({0x94, 0x00, 0x05, 0xa4, 'c', 'a', 'l', 'l', 0x92, 0xa4, 'E', 'c', 'h', 'o', 0xc0}));
  struct Case {
    const char* what;
    std::string bytes;  // sent at once; empty: nothing
    bool hangUp;        // then closes its end
    uint64_t ServerStats::*counted;
  } cases[] = {
      {"silent before hello", "", false, &ServerStats::closedHelloDeadline},
      {"a call before hello", call, false, &ServerStats::closedHelloRefused},
      {"a first frame over the limit", Bytes({0x00, 0x10, 0x00, 0x00}), false, &ServerStats::closedMalformed},
      {"not a message after hello", Hello(m_service) + Frame(Bytes({0xc0})), false, &ServerStats::closedMalformed},
      {"silent after hello", Hello(m_service), false, &ServerStats::closedSilent},
      {"goodbye", Hello(m_service) + bye, false, &ServerStats::closedByPeer},
      {"hangs up", Hello(m_service), true, &ServerStats::closedByPeer},
  };
  constexpr uint64_t ServerStats::*closed[] = {
      &ServerStats::closedHelloDeadline, &ServerStats::closedHelloRefused, &ServerStats::closedQueueBound,
      &ServerStats::closedSilent,        &ServerStats::closedMalformed,    &ServerStats::closedByPeer,
      &ServerStats::closedOther};
  ovlen::ipc::IoContext io(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerStats before = server->Statistics();
    {
      RawClient hostile(io, m_service);
      if (!c.bytes.empty()) {
        ASSERT_TRUE(hostile.Send(c.bytes));
      }
      if (!c.hangUp) {
        EXPECT_TRUE(hostile.ClosedWithin(10s));
      }
    }
    // Accepted (the server may see a hung-up peer after it hung up) and gone.
    ASSERT_TRUE(WaitFor([&] {
      const ServerStats now = server->Statistics();
      return now.accepted == before.accepted + 1 && now.open == 1;
    }));
    const ServerStats after = server->Statistics();
    for (const auto field : closed) EXPECT_EQ(before.*field + (field == c.counted ? 1 : 0), after.*field);
    // A hello dropped with the client's queue on its close is never read.
    if (!c.hangUp) {
      EXPECT_GT(after.bytesIn, before.bytesIn);
    }
  }

  // Past the limit: refused, not closed for a reason of its own.
  {
    const ServerStats before = server->Statistics();
    RawClient first(io, m_service), second(io, m_service);
    ASSERT_TRUE(first.Send(Hello(m_service)));
    ASSERT_TRUE(second.Send(Hello(m_service)));
    ASSERT_TRUE(WaitFor([&] { return server->Statistics().refusedAtLimit == before.refusedAtLimit + 1; }));
    const ServerStats after = server->Statistics();
    for (const auto field : closed) EXPECT_EQ(before.*field, after.*field);
    EXPECT_EQ(before.accepted + 2, after.accepted);
  }
  io.Stop();

  // The control request answers with the same figures.
  ASSERT_TRUE(WaitFor([&] { return server->Statistics().open == 1; }));
  std::wstring name(ovlen::refdaemon::control::kServerStats);
  CComVariant reply;
  ASSERT_EQ(S_OK, good.SendMessageSync(name.data(), CComVariant(), &reply));
  ServerStats asked;
  ASSERT_TRUE(ovlen::refdaemon::control::ReadServerStats(reply, &asked));
  const ServerStats now = server->Statistics();
  EXPECT_EQ(1u, asked.open);
  EXPECT_EQ(1u, asked.greeted);
  EXPECT_EQ(now.accepted, asked.accepted);
  EXPECT_EQ(3u, asked.closedByPeer);  // goodbye, hung up, and the one admitted at the limit
  EXPECT_EQ(0u, asked.closedOther);
  EXPECT_GT(asked.bytesOut, 0u);
}

// One client's slow call holds up neither another client's calls nor the
// liveness of either: with heartbeats of 200 ms (silent after 600 ms), a call
// of 2 s is answered, an idle client keeps being served meanwhile, and
// nobody is dropped as silent.
// With one I/O thread the slow call runs on the pool; with two it runs on the
// I/O thread that read it while the other serves the idle client.
TEST_F(DaemonServerTest, OneClientsSlowCallDropsNoClientAsSilent) {
  m_engine->SetHandler(L"Slow", [](const ovlen::refdaemon::Request&, VARIANT*) {
    std::this_thread::sleep_for(2s);
    return S_OK;
  });
  for (unsigned ioThreads : {1u, 2u}) {
    SCOPED_TRACE("I/O threads: " + std::to_string(ioThreads));
    auto server = StartServer(std::nullopt, [&](ovlen::server::ServerOptions& o) {
      o.heartbeatMs = 200;
      o.heartbeatMisses = 3;
      o.ioThreads = ioThreads;
    });
    OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
    IgnoringListener listener;
    CRPCClientWrapper idle(&listener, m_service.data(), nullptr), slow(&listener, m_service.data(), nullptr);
    ASSERT_TRUE(Echoes(idle));
    ASSERT_TRUE(Echoes(slow));
    const size_t linesBefore = m_lines.Count();
    std::atomic<bool> done{false};
    HRESULT slowResult = E_FAIL;
    std::thread caller([&] {
      wchar_t name[] = L"Slow";
      VARIANT reply;
      VariantInit(&reply);
      slowResult = slow.SendMessageSync(name, CComVariant(), &reply);
      VariantClear(&reply);
      done.store(true);
    });
    int echoedMeanwhile = 0;
    while (!done.load()) {
      if (Echoes(idle)) ++echoedMeanwhile;
      std::this_thread::sleep_for(100ms);
    }
    caller.join();
    EXPECT_EQ(S_OK, slowResult);
    EXPECT_GT(echoedMeanwhile, 0);
    EXPECT_TRUE(Echoes(idle));
    EXPECT_TRUE(Echoes(slow));
    const std::string lines = m_lines.Since(linesBefore);
    EXPECT_EQ(std::string::npos, lines.find("silent")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("disconnected")) << lines;
    EXPECT_EQ(2u, server->Sessions());
  }
}

// A connection whose I/O strand is wedged: what is dispatched to it waits
// until the test runs it; sent frames are recorded.
class WedgedConnection final : public ovlen::ipc::Connection {
 public:
  void Start(FrameHandler onFrame, CloseHandler onClose) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_onFrame = std::move(onFrame);
    m_onClose = std::move(onClose);
  }
  bool Send(std::string frames) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_closed) return false;
    m_sent.push_back(std::move(frames));
    return true;
  }
  void Close() override {
    CloseHandler onClose;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_closed = true;
      onClose = std::move(m_onClose);
      m_onClose = nullptr;
      m_onFrame = nullptr;
    }
    if (onClose) onClose("closed");
  }
  void CloseAfterWrites() override { Close(); }
  uint32_t PeerPid() const override { return 4242; }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_wedged.push_back(std::move(fn));
  }

  void Deliver(const std::string& frame) {
    FrameHandler onFrame;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      onFrame = m_onFrame;
    }
    onFrame(std::string_view(frame).substr(ovlen::wire::kFrameHeaderBytes));
  }
  // The strand comes free: what waited runs.
  void Unwedge() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      waiting.swap(m_wedged);
    }
    for (auto& fn : waiting) fn();
  }
  // Frames sent, and pings among them.
  std::pair<size_t, size_t> Sent() {
    std::lock_guard<std::mutex> hold(m_lock);
    size_t frames = 0, pings = 0;
    for (const std::string& bytes : m_sent) {
      ovlen::wire::FrameReader reader;
      reader.Feed(bytes.data(), bytes.size());
      std::string_view body;
      while (reader.Next(&body) == ovlen::wire::FrameReader::Status::kFrame) {
        ++frames;
        ovlen::wire::Message message;
        std::string why;
        if (ovlen::wire::DecodeMessage(body, &message, &why) && message.method == ovlen::wire::Method::kPing) ++pings;
      }
    }
    return {frames, pings};
  }

 private:
  std::mutex m_lock;
  FrameHandler m_onFrame;
  CloseHandler m_onClose;
  bool m_closed = false;
  std::vector<std::string> m_sent;
  std::vector<std::function<void()>> m_wedged;
};

// The daemon pings from where a connection is served: while that is
// wedged, no ping goes out (so a client can tell), and one goes out once it
// runs again.
TEST_F(DaemonServerTest, PingsGoOutWhereTheConnectionIsServed) {
  auto server = StartServer(std::nullopt, [](ovlen::server::ServerOptions& o) {
    o.heartbeatMs = 20;
    o.heartbeatMisses = 1000;
  });
  auto connection = std::make_shared<WedgedConnection>();
  server->Serve(connection);
  connection->Deliver(Hello(m_service));
  ASSERT_EQ(1u, connection->Sent().first);  // the hello answer
  std::this_thread::sleep_for(300ms);       // 15 intervals
  EXPECT_EQ(0u, connection->Sent().second);
  connection->Unwedge();
  EXPECT_EQ(1u, connection->Sent().second);
  server->Stop("test over");
}

#if !defined(_WIN32)
// A client that sends calls and never reads their answers: once its write
// queue passes the bound (256 KiB here) the daemon stops reading from it and
// closes it with a log line, after the grace period or, with the answers to
// calls read already, at twice the bound; a good client goes on.
TEST_F(DaemonServerTest, AClientThatNeverReadsIsClosedPastTheQueueBound) {
  auto server = StartServer(std::nullopt, [](ovlen::server::ServerOptions& o) {
    o.maxQueuedBytes = 256 * 1024;
    o.queueGrace = 300ms;
    o.heartbeatMs = 0;  // the queue bound alone decides
  });
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper good(&listener, m_service.data(), nullptr);
  ASSERT_TRUE(Echoes(good));

  const std::string path = server->Endpoint();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  std::string calls = Hello(m_service);
  const CComVariant big(std::wstring(64 * 1024, L'x').c_str());
  for (uint32_t id = 2; id < 66; ++id) ASSERT_EQ(S_OK, ovlen::wire::AppendCall(id, L"Echo", big, &calls));
  // As much as the daemon takes; it stops reading once its queue is full.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (size_t sent = 0; sent < calls.size() && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::send(fd, calls.data() + sent, calls.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // closed
    if (n > 0) sent += static_cast<size_t>(n);
    if (m_lines.Since(0).find(": its write queue ") != std::string::npos) break;
  }
  ASSERT_TRUE(WaitFor([&] { return m_lines.Since(0).find(": its write queue ") != std::string::npos; }))
      << m_lines.Since(0);
  ASSERT_TRUE(WaitFor([&] { return server->Sessions() == 1; }));
  EXPECT_TRUE(Echoes(good));
  const ovlen::refdaemon::control::ServerStats stats = server->Statistics();
  EXPECT_EQ(1u, stats.closedQueueBound);
  EXPECT_GT(stats.queueHighWater, 256u * 1024u);
  // The hostile end sees the close once it reads what was written.
  ASSERT_TRUE(WaitFor([&] {
    char chunk[65536];
    return ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT) == 0;
  }));
}
#endif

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
