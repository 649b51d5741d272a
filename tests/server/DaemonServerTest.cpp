// The daemon server over the real local endpoint: hostile frames close only
// the connection that sent them, with a log line, while a well-behaved client
// of the same daemon goes on being served; hellos, replies and goodbyes.

#include "DaemonServerTestSupport.h"

#include "protocol/Envelope.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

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

// A call is answered after the sends written before it were served, also
// when they came in the same write as the call and were gathered: the
// engine serves sends on its worker thread, calls on the handling thread.
TEST_F(DaemonServerTest, ACallSeesEverySendWrittenBeforeItInTheSameWrite) {
  ovlen::refdaemon::InstallControlHandlers(*m_engine);
  struct Case {
    bool inlined;
    unsigned ioThreads;
  };
  for (const Case c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.inlined ? "handled on the I/O thread" : "handled on the pool");
    auto server = StartServer(std::nullopt, [&](ovlen::server::ServerOptions& o) {
      o.ioThreads = c.ioThreads;
      o.handleOnIoThreads = c.inlined;
    });
    ovlen::ipc::IoContext io;
    for (int trial = 0; trial < 10; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const ULONGLONG key = 1000 + static_cast<ULONGLONG>(trial);
      ovlen::protocol::GetDataWriter subscription(1);
      subscription.Put(0, 1, key, CComVariant(L"params"));
      CComVariant batch;
      ASSERT_TRUE(subscription.Finish(&batch));
      CComVariant keyValue;
      keyValue.vt = VT_UI8;
      keyValue.ullVal = key;
      const ovlen::protocol::OwnedEnvelope byId(static_cast<TALQ::EFunctionType>(1), keyValue);
      const std::wstring note = L"Note" + std::to_wstring(trial);
      constexpr uint64_t kNotes = 50;

      std::string bytes = Hello(m_service);
      ASSERT_EQ(S_OK, ovlen::wire::AppendSend(ovlen::protocol::kGetData, batch, &bytes));
      ASSERT_EQ(S_OK, ovlen::wire::AppendCall(2, ovlen::protocol::kGetDataByID, byId.value(), &bytes));
      for (uint64_t i = 0; i < kNotes; ++i) ASSERT_EQ(S_OK, ovlen::wire::AppendSend(note.c_str(), CComVariant(1), &bytes));
      ASSERT_EQ(S_OK, ovlen::wire::AppendCall(3, ovlen::refdaemon::control::kMessageCount, CComVariant(note.c_str()),
                                              &bytes));
      RawClient client(io, m_service);
      ASSERT_TRUE(client.Send(bytes));
      ovlen::wire::Message topic, count;
      ASSERT_TRUE(client.Response(2, &topic, 10s));
      EXPECT_EQ(S_OK, topic.hresult) << "GetDataByID found no topic";
      ASSERT_TRUE(client.Response(3, &count, 10s));
      ASSERT_EQ(S_OK, count.hresult);
      ASSERT_EQ(VT_UI8, count.payload->vt);
      EXPECT_EQ(kNotes, count.payload->ullVal);
    }
  }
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

// "GetUpdatedData" is written from the engine's entries unless a handler
// answers that name; a payload it can't read fails with VT_EMPTY either way.
TEST_F(DaemonServerTest, AFetchIsTheHandlersWhileOneIsSet) {
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper client(&listener, m_service.data(), nullptr);
  std::wstring fetch = ovlen::protocol::kGetUpdatedData;
  wchar_t* const name = fetch.data();
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "with a handler" : "without");
    if (handled) {
      m_engine->SetHandler(name, [](const ovlen::refdaemon::Request&, VARIANT* reply) -> HRESULT {
        reply->vt = VT_I4;
        reply->lVal = 5;
        return S_OK;
      });
    } else {
      m_engine->SetHandler(name, nullptr);
    }
    VARIANT reply;
    VariantInit(&reply);
    EXPECT_EQ(handled ? S_OK : E_INVALIDARG, client.SendMessageSync(name, CComVariant(1), &reply));
    EXPECT_EQ(handled ? VT_I4 : VT_EMPTY, reply.vt);
    VariantClear(&reply);
  }
  EXPECT_TRUE(Echoes(client));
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
  // The server lets go of the reply once its write has completed, which may
  // be just after the client has read it.
  EXPECT_TRUE(WaitFor([&] { return table.use_count() == 1; }))
      << "nothing but the test holds the reply after the calls: " << table.use_count();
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

}  // namespace
