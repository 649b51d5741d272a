// The daemon server's limits and statistics: closed connections counted by
// cause, heartbeats from where a connection is served, the write queue bound,
// and a client of another user refused.

#include "DaemonServerTestSupport.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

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
      &ServerStats::closedOther,         &ServerStats::closedYielded};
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
    // The first is past hello before the second comes: at the limit a
    // connection without hello would yield its place instead.
    RawClient first(io, m_service);
    ASSERT_TRUE(first.Send(Hello(m_service)));
    ASSERT_FALSE(first.FirstFrame(10s).empty());
    RawClient second(io, m_service);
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
// At the connection limit the oldest connection that has not said hello
// yields its place to a new one, counted; connections past hello never do,
// and once every place is past hello a newcomer is refused.
TEST_F(DaemonServerTest, AtTheLimitTheOldestConnectionWithoutHelloYieldsToANewOne) {
  using ovlen::refdaemon::control::ServerStats;
  std::unique_ptr<ovlen::server::DaemonServer> server = StartServer(std::nullopt, [](ovlen::server::ServerOptions& o) {
    o.helloDeadlineMs = 0;  // the idle ones stay until they yield
    o.heartbeatMs = 600000;
    o.maxConnections = 3;
  });
  ovlen::ipc::IoContext io;
  auto opened = [&](uint64_t accepted) {
    return WaitFor([&] { return server->Statistics().accepted == accepted; });
  };
  auto greeted = [&](RawClient& client) {
    ovlen::wire::Message answer;
    return client.Send(Hello(m_service)) && client.Response(1, &answer, 10s) && answer.helloResult.has_value();
  };
  RawClient good(io, m_service);
  ASSERT_TRUE(greeted(good));
  // Accepted one after the other, so that their order is known.
  RawClient idleOld(io, m_service);
  ASSERT_TRUE(opened(2));
  RawClient idleNew(io, m_service);
  ASSERT_TRUE(opened(3));

  RawClient first(io, m_service);
  EXPECT_TRUE(greeted(first)) << m_lines.Since(0);
  EXPECT_TRUE(idleOld.ClosedWithin(10s));
  EXPECT_FALSE(idleNew.ClosedWithin(50ms));
  auto second = std::make_unique<RawClient>(io, m_service);
  EXPECT_TRUE(greeted(*second)) << m_lines.Since(0);
  EXPECT_TRUE(idleNew.ClosedWithin(10s));

  // Every place is past hello now.
  RawClient refused(io, m_service);
  ovlen::wire::Message answer;
  ASSERT_TRUE(refused.Send(Hello(m_service)));
  ASSERT_TRUE(refused.Response(1, &answer, 10s));
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(ovlen::wire::kErrorTooManyConnections, answer.error->code);
  EXPECT_TRUE(refused.ClosedWithin(10s));
  EXPECT_TRUE(WaitFor([&] { return server->Statistics().open == 3; }));
  const ServerStats stats = server->Statistics();
  EXPECT_EQ(2u, stats.closedYielded);
  EXPECT_EQ(1u, stats.refusedAtLimit);
  EXPECT_EQ(3u, stats.greeted);
  EXPECT_EQ(0u, stats.closedOther + stats.closedByPeer + stats.closedHelloDeadline);
  EXPECT_NE(std::string::npos, m_lines.Since(0).find("connections without hello yield their places"));
  // A place freed by a connection past hello goes to the next one: each
  // yielded place was counted once.
  second.reset();
  ASSERT_TRUE(WaitFor([&] { return server->Statistics().open == 2; }));
  RawClient third(io, m_service);
  EXPECT_TRUE(greeted(third)) << m_lines.Since(0);
}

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

}  // namespace
