// The local channel between a client and a listener in one process, on
// every platform: round trips, closes, hostile headers, names; and the
// named pipe's own checks on Windows.
#include "IpcTestSupport.h"

#ifdef _WIN32
#include "ipc/windows/PipeTesting.h"
#endif

namespace ovlen::ipc {
namespace {

using namespace ipc_test;

TEST(IpcNames, ServiceIdentifiers) {
  struct Case {
    std::wstring id;
    bool valid;
  };
  const Case cases[] = {
      {L"daemon", true},       {L"A-z_0.9", true},   {std::wstring(64, L'x'), true}, {L"..", true},
      {L"", false},            {std::wstring(65, L'x'), false}, {L"a/b", false},        {L"a\\b", false},
      {L"a b", false},         {L"a:b", false},      {L"caf\u00e9", false},           {std::wstring(L"a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidServiceId(c.id), c.valid) << std::string(c.id.begin(), c.id.end());
    if (c.valid) continue;
    IoContext io;
    std::shared_ptr<Connection> conn;
    std::string why;
    EXPECT_EQ(Connect(io, c.id, {}, &conn, &why), E_INVALIDARG);
    EXPECT_NE(why.find("invalid service identifier"), std::string::npos) << why;
    Listener listener;
    EXPECT_EQ(listener.Open(io, c.id, {}, [](std::shared_ptr<Connection>) {}, &why), E_INVALIDARG);
    EXPECT_TRUE(EndpointName(c.id).empty());
  }
  EXPECT_EQ(kNoServer, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(IpcTest, Echo_SmallAndLargeFramesAndSeveralPerSend) {
  IoContext io(2);
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  auto client = MustConnect(io);
  ASSERT_TRUE(client);
  Collector got;
  got.Start(client);

  std::vector<std::string> bodies = {"a", std::string(1000, 'b'), std::string(64 * 1024 + 3, 'c')};
  std::string large(4u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  bodies.push_back(large);
  for (const auto& b : bodies) ASSERT_TRUE(client->Send(Frame(b)));
  // Several frames in one Send come back as separate frames.
  ASSERT_TRUE(client->Send(Frame("x") + Frame("yy") + Frame("zzz")));
  bodies.insert(bodies.end(), {"x", "yy", "zzz"});

  ASSERT_TRUE(got.WaitFrames(bodies.size()));
  EXPECT_EQ(got.Frames(), bodies);
  EXPECT_NE(client->PeerPid(), 0u);
  EXPECT_EQ(server.WaitAccepted(1)->PeerPid(), static_cast<uint32_t>(::GetCurrentProcessId()));
}

TEST_F(IpcTest, Echo_FrameSplitAcrossWrites) {
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  auto client = MustConnect(io);
  Collector got;
  got.Start(client);
  const std::string bytes = Frame("split body") + Frame("second");
  // Pieces of one and a half frames, with pauses so that each arrives alone.
  size_t at = 0;
  for (size_t cut : {1u, 3u, 6u, 13u}) {
    ASSERT_TRUE(client->Send(bytes.substr(at, cut - at)));
    at = cut;
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(got.Frames().empty());
  }
  ASSERT_TRUE(client->Send(bytes.substr(13)));
  ASSERT_TRUE(got.WaitFrames(2));
  EXPECT_EQ(got.Frames(), (std::vector<std::string>{"split body", "second"}));
}

// Plain sends, batched ones (queued behind each other in a burst), both
// mixed on each thread, and batched ones from one buffer per thread that is
// overwritten at once (mixed with plain sends): every thread's frames arrive
// whole and in its order.
TEST_F(IpcTest, Send_FromSeveralThreadsKeepsEachThreadsOrder) {
  enum class Mode { kSend, kBatched, kMixed, kFromBuffer };
  for (Mode mode : {Mode::kSend, Mode::kBatched, Mode::kMixed, Mode::kFromBuffer}) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
    IoContext io(3);
    EchoServer server;
    ASSERT_EQ(server.Open(io, m_service), S_OK);
    auto client = MustConnect(io);
    Collector got;
    got.Start(client);
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string buffer;
        for (int i = 0; i < kPerThread; ++i) {
          std::string frame = Frame(std::to_string(t) + ":" + std::to_string(i) + std::string(i % 97, '.'));
          const bool batched = mode == Mode::kBatched || (mode != Mode::kSend && i % 3 != 0);
          if (mode == Mode::kFromBuffer && batched) {
            buffer = std::move(frame);
            EXPECT_TRUE(client->SendBatchedFrom(buffer));
            buffer.assign(buffer.size(), '#');  // the connection must have its own copy by now
          } else {
            EXPECT_TRUE(batched ? client->SendBatched(std::move(frame)) : client->Send(std::move(frame)));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(got.WaitFrames(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& f : got.Frames()) {
      const int t = std::stoi(f.substr(0, f.find(':')));
      const int i = std::stoi(f.substr(f.find(':') + 1));
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
    }
  }
}

TEST_F(IpcTest, Close_FromEitherSideRunsEachCloseHandlerOnce) {
  IoContext io(2);
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "server closes");
    const int closesBefore = server.Closes();
    auto client = MustConnect(io);
    Collector got;
    got.Start(client);
    ASSERT_TRUE(client->Send(Frame("ping")));
    ASSERT_TRUE(got.WaitFrames(1));
    auto accepted = server.WaitAccepted(clientCloses ? 1 : 2);
    ASSERT_TRUE(accepted);
    auto& closer = clientCloses ? client : accepted;
    auto& other = clientCloses ? accepted : client;
    closer->Close();
    closer->Close();
    EXPECT_FALSE(closer->Send(Frame("late")));
    ASSERT_TRUE(got.WaitClosed());
    ASSERT_TRUE(server.WaitCloses(closesBefore + 1));
    // The other side learns of it too and refuses sends from then on.
    for (int i = 0; i < 200 && other->Send(Frame("x")); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(other->Send(Frame("late")));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.Closes(), 1);
    EXPECT_EQ(server.Closes(), closesBefore + 1);
    if (!clientCloses) {
      EXPECT_EQ(got.Why(), "closed by the peer");
    }
  }
}

TEST_F(IpcTest, Close_AfterWritesDeliversWhatWasQueued) {
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  auto client = MustConnect(io);
  Collector got;
  got.Start(client);
  auto accepted = server.WaitAccepted(1);
  // The server queues a goodbye and closes in order; the client gets both.
  ASSERT_TRUE(accepted->Send(Frame(std::string(1 << 20, 'g')) + Frame("bye")));
  accepted->CloseAfterWrites();
  EXPECT_FALSE(accepted->Send(Frame("late")));
  ASSERT_TRUE(got.WaitClosed());
  ASSERT_EQ(got.Frames().size(), 2u);
  EXPECT_EQ(got.Frames()[1], "bye");
}

TEST_F(IpcTest, Close_StartedAfterCloseStillRunsTheCloseHandler) {
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  auto client = MustConnect(io);
  client->Close();
  Collector got;
  got.Start(client);
  ASSERT_TRUE(got.WaitClosed());
  EXPECT_EQ(got.Why(), "closed locally");
}

TEST_F(IpcTest, BadLengthClosesOnlyThatConnection) {
  IoContext io(2);
  EchoServer server;
  Options options;
  options.maxFrameBytes = 1024;
  ASSERT_EQ(server.Open(io, m_service, options), S_OK);
  auto good = MustConnect(io);
  Collector goodGot;
  goodGot.Start(good);
  const uint32_t badLengths[] = {0, 1025, 0xffffffffu};
  for (uint32_t bad : badLengths) {
    SCOPED_TRACE(bad);
    auto hostile = MustConnect(io);
    Collector hostileGot;
    hostileGot.Start(hostile);
    ASSERT_TRUE(hostile->Send(Frame("fine") + Header(bad) + std::string(64, 'z')));
    ASSERT_TRUE(hostileGot.WaitClosed());
    EXPECT_TRUE(server.log.WaitFor("frame header announces " + std::to_string(bad) + " bytes")) << server.log.All();
    // The other connection still works.
    const size_t before = goodGot.Frames().size();
    ASSERT_TRUE(good->Send(Frame("still here")));
    ASSERT_TRUE(goodGot.WaitFrames(before + 1));
  }
  EXPECT_EQ(goodGot.Closes(), 0);
  // A frame of exactly the maximum passes.
  ASSERT_TRUE(good->Send(Frame(std::string(1024, 'm'))));
  ASSERT_TRUE(goodGot.WaitFrames(4));
}

// A peer that never reads: past the write-queue bound the connection stops
// reading and closes with a log line, after the grace period or at once at
// twice the bound; Send refuses from then on.
TEST_F(IpcTest, AWriteQueuePastItsBoundClosesTheConnection) {
  IoContext io(2);
  // The server keeps what it accepts and never reads from it.
  std::mutex lock;
  std::vector<std::shared_ptr<Connection>> kept;
  Listener listener;
  std::string why;
  ASSERT_EQ(listener.Open(
                io, m_service, Options{},
                [&](std::shared_ptr<Connection> c) {
                  std::lock_guard<std::mutex> hold(lock);
                  kept.push_back(std::move(c));
                },
                &why),
            S_OK)
      << why;
  struct Case {
    const char* what;
    size_t frameBytes;  // sent until the connection refuses
    const char* line;
  } cases[] = {
      {"past the bound for the grace period", 16 * 1024, "stayed over the bound of 262144 bytes for 200 ms"},
      {"at twice the bound", 1024 * 1024, "its write queue reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogSink log;
    Options options;
    options.maxQueuedBytes = 256 * 1024;
    options.queueGrace = 200ms;
    options.log = log.Hook();
    auto client = MustConnect(io, options);
    Collector got;
    got.Start(client);
    const std::string frame = Frame(std::string(c.frameBytes, 'q'));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Small frames stop once past the bound (the grace then runs out);
    // big ones go on to twice the bound.
    while (client->Send(frame) && std::chrono::steady_clock::now() < deadline) {
      if (c.frameBytes < options.maxQueuedBytes && client->Figures().queuedBytes > options.maxQueuedBytes) break;
    }
    ASSERT_TRUE(got.WaitClosed());
    EXPECT_TRUE(log.WaitFor(c.line)) << log.All();
    EXPECT_FALSE(client->Send(Frame("late")));
    EXPECT_LE(client->Figures().queueHighWater, 2 * options.maxQueuedBytes + frame.size());
  }
  listener.Close();
  io.Stop();
}

TEST_F(IpcTest, ConnectWithNobodyListening) {
  IoContext io;
  std::shared_ptr<Connection> c;
  std::string why;
  EXPECT_EQ(Connect(io, m_service, {}, &c, &why), kNoServer) << why;
  EXPECT_FALSE(c);
  {
    EchoServer server;
    ASSERT_EQ(server.Open(io, m_service), S_OK);
  }
  // After the server closed, the name is free again.
  EXPECT_EQ(Connect(io, m_service, {}, &c, &why), kNoServer) << why;
  EchoServer again;
  EXPECT_EQ(again.Open(io, m_service), S_OK);
}

TEST_F(IpcTest, SecondServerOnTheSameNameFails) {
  IoContext io;
  EchoServer first;
  ASSERT_EQ(first.Open(io, m_service), S_OK);
  EchoServer second;
  std::string why;
  EXPECT_EQ(second.Open(io, m_service, {}, &why), kAlreadyRunning);
  EXPECT_FALSE(why.empty());
  // The first one is unharmed.
  auto client = MustConnect(io);
  Collector got;
  got.Start(client);
  ASSERT_TRUE(client->Send(Frame("hi")));
  ASSERT_TRUE(got.WaitFrames(1));
}

TEST_F(IpcTest, StopClosesEverythingAndRunsCloseHandlers) {
  Collector got;
  std::shared_ptr<Connection> client;
  EchoServer server;
  {
    IoContext io(2);
    ASSERT_EQ(server.Open(io, m_service), S_OK);
    client = MustConnect(io);
    got.Start(client);
    ASSERT_TRUE(server.WaitAccepted(1));
    auto notStarted = MustConnect(io);
    ASSERT_TRUE(server.WaitAccepted(2));
    io.Stop();
    EXPECT_EQ(got.Closes(), 1);
    EXPECT_EQ(server.Closes(), 2);
    // Started after the stop: closed at once, and nothing is left behind
    // (the leak checker sees a connection kept alive by a lost post).
    Collector late;
    late.Start(notStarted);
    EXPECT_EQ(late.Closes(), 1);
    EXPECT_EQ(late.Why(), "closed locally");
    EXPECT_FALSE(client->Send(Frame("late")));
    std::shared_ptr<Connection> c;
    std::string why;
    EXPECT_EQ(Connect(io, m_service, {}, &c, &why), kNoServer);
  }
}

#ifdef _WIN32

TEST_F(IpcTest, PipeIsNamedAfterTheUsersSid) {
  const std::string name = EndpointName(m_service);
  const std::string prefix = "\\\\.\\pipe\\ovlen-S-1-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - m_service.size() - 1), "-" + std::string(m_service.begin(), m_service.end()));
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  EXPECT_EQ(server.listener.Endpoint(), name);
}

TEST_F(IpcTest, PeerOfAnotherUserIsRefusedOnBothEnds) {
  IoContext io;
  const std::wstring other = L"S-1-5-18";  // LocalSystem, which the test does not run as
  {
    EchoServer server;
    Options options;
    options.expectedSid = other;
    ASSERT_EQ(server.Open(io, m_service, options), S_OK);
    auto client = MustConnect(io);
    Collector got;
    got.Start(client);
    client->Send(Frame("hello?"));
    ASSERT_TRUE(got.WaitClosed());
    EXPECT_TRUE(got.Frames().empty());
    EXPECT_TRUE(server.log.WaitFor("refused a client")) << server.log.All();
    EXPECT_TRUE(server.log.WaitFor("expected S-1-5-18")) << server.log.All();
    EXPECT_FALSE(server.WaitAccepted(1, 200ms));
  }
  {
    EchoServer server;
    ASSERT_EQ(server.Open(io, m_service), S_OK);
    LogSink clientLog;
    Options options;
    options.expectedSid = other;
    options.log = clientLog.Hook();
    std::shared_ptr<Connection> c;
    std::string why;
    EXPECT_EQ(Connect(io, m_service, options, &c, &why), E_ACCESSDENIED);
    EXPECT_FALSE(c);
    EXPECT_NE(why.find("refused the server"), std::string::npos) << why;
    EXPECT_TRUE(clientLog.WaitFor("expected S-1-5-18")) << clientLog.All();
    options.expectedSid = L"not a sid";
    EXPECT_EQ(Connect(io, m_service, options, &c, &why), E_INVALIDARG);
  }
}

// The listener cannot make its next instance for a while: a client finds
// the pipe busy and is told so (not "no server"), the listener tries again
// with a pause, logging the episode once, and serves the next client once
// instances can be made again.
TEST_F(IpcTest, PipeInstanceFailuresAreRetriedAndABusyPipeIsReportedAsBusy) {
  struct Reset {
    ~Reset() { FailNextPipeInstancesForTesting(0); }
  } reset;
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  FailNextPipeInstancesForTesting(1000000);
  auto first = MustConnect(io);  // the instance made when it opened
  ASSERT_TRUE(first);
  ASSERT_TRUE(server.WaitAccepted(1));
  ASSERT_TRUE(server.log.WaitFor("no new clients until it works")) << server.log.All();

  std::shared_ptr<Connection> refused;
  std::string why;
  EXPECT_EQ(Connect(io, m_service, {}, &refused, &why), HRESULT_FROM_WIN32(ERROR_PIPE_BUSY));
  EXPECT_NE(why.find("stayed busy"), std::string::npos) << why;

  FailNextPipeInstancesForTesting(0);
  auto second = MustConnect(io);
  ASSERT_TRUE(second);
  Collector got;
  got.Start(second);
  ASSERT_TRUE(second->Send(Frame("still listening")));
  ASSERT_TRUE(got.WaitFrames(1));
  EXPECT_TRUE(server.log.WaitFor("again after")) << server.log.All();
  const std::string all = server.log.All();
  size_t failures = 0;
  for (size_t at = 0; (at = all.find("no new clients", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(failures, 1u) << all;
}

#endif  // _WIN32

}  // namespace
}  // namespace ovlen::ipc
