// The local channel between a client and a listener in one process (and,
// for the other-user check, a child process): round trips, closes, hostile
// headers, the private directory and the same-user checks.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "wire/Frame.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/PosixPaths.h"
#endif

namespace ovlen::ipc {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kWait = 20s;

std::string Frame(std::string_view body) {
  std::string out;
  wire::AppendFrameHeader(static_cast<uint32_t>(body.size()), &out);
  out.append(body);
  return out;
}

std::string Header(uint32_t length) {
  std::string out;
  wire::AppendFrameHeader(length, &out);
  return out;
}

// Log lines from any thread; the hook may outlive the sink.
class LogSink {
 public:
  LogHook Hook() {
    return [state = m_state](std::string_view line) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.emplace_back(line);
      state->cv.notify_all();
    };
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] {
      for (const auto& l : m_state->lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::string all;
    for (const auto& l : m_state->lines) all += l + "\n";
    return all;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Starts a connection and records what it delivers. The handlers share
// its state, so they may run after it is gone (an IoContext stopped later).
class Collector {
 public:
  void Start(const std::shared_ptr<Connection>& c) {
    c->Start(
        [state = m_state](std::string_view body) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->frames.emplace_back(body);
          state->cv.notify_all();
        },
        [state = m_state](const std::string& why) {
          std::lock_guard<std::mutex> lock(state->mutex);
          ++state->closes;
          state->why = why;
          state->cv.notify_all();
        });
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] { return m_state->frames.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] { return m_state->closes > 0; });
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->frames;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->closes;
  }
  std::string Why() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->why;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> frames;
    int closes = 0;
    std::string why;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A listener that echoes every frame and keeps what it accepted. Its state
// is shared with the handlers, which may run after it is gone.
class EchoServer {
 public:
  HRESULT Open(IoContext& io, const std::wstring& service, Options options = {}, std::string* why = nullptr) {
    if (!options.log) options.log = log.Hook();
    return listener.Open(
        io, service, options,
        [state = m_state](std::shared_ptr<Connection> c) {
          std::weak_ptr<Connection> weak = c;
          c->Start(
              [weak](std::string_view body) {
                if (auto self = weak.lock()) self->Send(Frame(body));
              },
              [state](const std::string&) {
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->closes;
                state->cv.notify_all();
              });
          std::lock_guard<std::mutex> lock(state->mutex);
          state->accepted.push_back(c);
          state->cv.notify_all();
        },
        why);
  }
  std::shared_ptr<Connection> WaitAccepted(size_t n, std::chrono::milliseconds wait = kWait) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (!m_state->cv.wait_for(lock, wait, [&] { return m_state->accepted.size() >= n; })) return nullptr;
    return m_state->accepted[n - 1];
  }
  bool WaitCloses(int n) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] { return m_state->closes >= n; });
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->closes;
  }

  LogSink log;
  Listener listener;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Connection>> accepted;
    int closes = 0;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Each test gets its own runtime directory (Linux) and service name.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    char templ[] = "/tmp/ovlen-ipc-test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    m_runtime = templ;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    m_oldRuntime = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
#endif
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t-") + info->name() + "-" + std::to_string(static_cast<unsigned>(::GetCurrentProcessId()));
    for (char& ch : name)
      if (!IsValidServiceId(std::wstring(1, static_cast<wchar_t>(ch)))) ch = '_';
    if (name.size() > 64) name.resize(64);
    m_service.assign(name.begin(), name.end());
  }
  void TearDown() override {
#ifndef _WIN32
    if (m_oldRuntime) {
      ::setenv("XDG_RUNTIME_DIR", m_oldRuntime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::string cmd = "rm -rf '" + m_runtime + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
  }

  std::shared_ptr<Connection> MustConnect(IoContext& io, Options options = {}) {
    std::shared_ptr<Connection> c;
    std::string why;
    const HRESULT hr = Connect(io, m_service, options, &c, &why);
    EXPECT_EQ(hr, S_OK) << why;
    return c;
  }

  std::wstring m_service;
#ifndef _WIN32
  std::string m_runtime;
  std::optional<std::string> m_oldRuntime;
#endif
};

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

TEST_F(IpcTest, Send_FromSeveralThreadsKeepsEachThreadsOrder) {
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
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(client->Send(Frame(std::to_string(t) + ":" + std::to_string(i) + std::string(i % 97, '.'))));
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

#endif  // _WIN32

#ifndef _WIN32

TEST_F(IpcTest, WritesToAPeerThatLeftDoNotRaiseSigpipe) {
  IoContext io;
  Listener listener;
  ASSERT_EQ(listener.Open(io, m_service, {}, [](std::shared_ptr<Connection> c) { c->Close(); }, nullptr), S_OK);
  auto client = MustConnect(io);
  // Not started: nothing reads, so only a failing write can notice the end.
  const std::string chunk = Frame(std::string(256 * 1024, 'p'));
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = !client->Send(chunk);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(refused);
  Collector got;
  got.Start(client);
  ASSERT_TRUE(got.WaitClosed());  // and the process is still alive
  EXPECT_EQ(got.Why().rfind("write failed", 0), 0u) << got.Why();
}

TEST_F(IpcTest, SocketIsPrivateAndLivesInTheRuntimeDirectory) {
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  const std::string path = EndpointName(m_service);
  EXPECT_EQ(path, m_runtime + "/ovlen/" + std::string(m_service.begin(), m_service.end()) + ".sock");
  EXPECT_EQ(server.listener.Endpoint(), path);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((m_runtime + "/ovlen").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  server.listener.Close();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(IpcPaths, FallbackDirectoryWithoutARuntimeDirectory) {
  struct Case {
    const char* runtime;  // nullptr: unset
    const char* tmpdir;
    std::string want;
  };
  const std::string uid = std::to_string(::geteuid());
  const Case cases[] = {
      {nullptr, nullptr, "/tmp/ovlen-" + uid},
      {"relative/dir", nullptr, "/tmp/ovlen-" + uid},
      {"/nonexistent/runtime", "/var/tmp", "/var/tmp/ovlen-" + uid},
      {nullptr, "relative", "/tmp/ovlen-" + uid},
      {"/tmp", nullptr, "/tmp/ovlen"},
  };
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedRuntime = oldRuntime ? oldRuntime : "", savedTmp = oldTmp ? oldTmp : "";
  for (const auto& c : cases) {
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.tmpdir ? ::setenv("TMPDIR", c.tmpdir, 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(ServiceDirectory(), c.want) << (c.runtime ? c.runtime : "-") << " " << (c.tmpdir ? c.tmpdir : "-");
  }
  oldRuntime ? ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  oldTmp ? ::setenv("TMPDIR", savedTmp.c_str(), 1) : ::unsetenv("TMPDIR");
}

TEST_F(IpcTest, DirectoryChecksRefuseAnUnsafeDirectory) {
  const std::string dir = m_runtime + "/ovlen";
  const std::string elsewhere = m_runtime + "/elsewhere";
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be set up here (skipped)
    const char* problem;
  };
  const Case cases[] = {
      {"symlink",
       [&] { return ::mkdir(elsewhere.c_str(), 0700) == 0 && ::symlink(elsewhere.c_str(), dir.c_str()) == 0; },
       "is a symbolic link"},
      {"wrong mode", [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0755) == 0; },
       "has mode 0755, not 0700"},
      {"group bit", [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0710) == 0; },
       "has mode 0710, not 0700"},
      {"not a directory",
       [&] {
         FILE* f = std::fopen(dir.c_str(), "w");
         return f != nullptr && std::fclose(f) == 0;
       },
       "is not a directory"},
      {"wrong owner",
       [&] { return ::geteuid() == 0 && ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), 65534, 65534) == 0; },
       "is owned by uid 65534"},
  };
  IoContext io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + dir + "' '" + elsewhere + "'").c_str());
    if (!c.make()) {
      std::printf("[  NOTE    ] %s: cannot be set up here, not checked\n", c.name);
      continue;
    }
    std::string why;
    Listener listener;
    EXPECT_EQ(listener.Open(io, m_service, {}, [](std::shared_ptr<Connection>) {}, &why), E_ACCESSDENIED);
    EXPECT_NE(why.find(dir), std::string::npos) << why;
    EXPECT_NE(why.find(c.problem), std::string::npos) << why;
    std::shared_ptr<Connection> conn;
    why.clear();
    EXPECT_EQ(Connect(io, m_service, {}, &conn, &why), E_ACCESSDENIED);
    EXPECT_NE(why.find(c.problem), std::string::npos) << why;
  }
}

TEST_F(IpcTest, StaleSocketIsReplacedLiveOneIsNot) {
  // A socket file whose server is gone.
  ASSERT_EQ(::mkdir((m_runtime + "/ovlen").c_str(), 0700), 0);
  const std::string path = EndpointName(m_service);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  IoContext io;
  EchoServer server;
  std::string why;
  ASSERT_EQ(server.Open(io, m_service, {}, &why), S_OK) << why;
  EXPECT_TRUE(server.log.WaitFor("removed the stale socket " + path));
  auto client = MustConnect(io);
  Collector got;
  got.Start(client);
  ASSERT_TRUE(client->Send(Frame("after rebinding")));
  ASSERT_TRUE(got.WaitFrames(1));

  // Something that is not a socket is left alone.
  server.listener.Close();
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EchoServer blocked;
  EXPECT_EQ(blocked.Open(io, m_service, {}, &why), E_ACCESSDENIED);
  EXPECT_NE(why.find("is not a socket"), std::string::npos) << why;
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

TEST_F(IpcTest, ConnectGivesUpOnAServerThatAcceptsNothing) {
  // A server stuck before accept: its queue fills and connect would wait.
  ASSERT_EQ(::mkdir((m_runtime + "/ovlen").c_str(), 0700), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", EndpointName(m_service).c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  IoContext io;
  std::vector<std::shared_ptr<Connection>> queued;
  HRESULT hr = S_OK;
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && SUCCEEDED(hr); ++i) {
    std::shared_ptr<Connection> c;
    hr = Connect(io, m_service, {}, &c, &why);
    if (c) queued.push_back(c);
  }
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_NE(why.find("accepts no connections"), std::string::npos) << why;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // A second server is still refused: the first one is alive, only busy.
  EchoServer second;
  EXPECT_EQ(second.Open(io, m_service), kAlreadyRunning);
  ::close(fd);
}

TEST_F(IpcTest, PeerOfAnotherUidIsRefusedOnBothEnds) {
  IoContext io;
  const uint32_t other = static_cast<uint32_t>(::geteuid()) + 4242;
  {
    // The server expects another uid: it drops us and says so.
    EchoServer server;
    Options options;
    options.expectedUid = other;
    ASSERT_EQ(server.Open(io, m_service, options), S_OK);
    auto client = MustConnect(io);
    Collector got;
    got.Start(client);
    client->Send(Frame("hello?"));
    ASSERT_TRUE(got.WaitClosed());
    EXPECT_TRUE(got.Frames().empty());
    EXPECT_TRUE(server.log.WaitFor("refused a client")) << server.log.All();
    EXPECT_TRUE(server.log.WaitFor("runs as uid " + std::to_string(::geteuid()))) << server.log.All();
    EXPECT_TRUE(server.log.WaitFor("expected uid " + std::to_string(other))) << server.log.All();
    EXPECT_FALSE(server.WaitAccepted(1, 200ms));
  }
  {
    // The client expects another uid: it refuses the server.
    EchoServer server;
    ASSERT_EQ(server.Open(io, m_service), S_OK);
    LogSink clientLog;
    Options options;
    options.expectedUid = other;
    options.log = clientLog.Hook();
    std::shared_ptr<Connection> c;
    std::string why;
    EXPECT_EQ(Connect(io, m_service, options, &c, &why), E_ACCESSDENIED);
    EXPECT_FALSE(c);
    EXPECT_NE(why.find("refused the server"), std::string::npos) << why;
    EXPECT_TRUE(clientLog.WaitFor("expected uid " + std::to_string(other)));
  }
}

// The child side of OtherUserCannotConnect, run in a process of another user.
TEST(IpcChild, ConnectAsAnotherUser) {
  const char* mode = std::getenv("OVLEN_IPC_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by OtherUserCannotConnect";
  const char* service = std::getenv("OVLEN_IPC_CHILD_SERVICE");
  ASSERT_NE(service, nullptr);
  const std::string s = service;
  if (std::string(mode) == "api") {
    IoContext io;
    std::shared_ptr<Connection> c;
    std::string why;
    const HRESULT hr = Connect(io, std::wstring(s.begin(), s.end()), {}, &c, &why);
    std::printf("child-result api hr=%08x %s\n", static_cast<unsigned>(hr), why.c_str());
    return;
  }
  // Raw: reach the socket past our own checks and see what the server does.
  const std::string path = EndpointName(std::wstring(s.begin(), s.end()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::printf("child-result raw connect-failed %s\n", std::strerror(errno));
  } else {
    const std::string hello = Frame("hello");
    (void)!::write(fd, hello.data(), hello.size());
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    std::printf("child-result raw read=%zd\n", n);
  }
  ::close(fd);
}

TEST_F(IpcTest, OtherUserCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  const std::string service(m_service.begin(), m_service.end());
  auto runChild = [&](const char* mode) {
    const std::string cmd = "OVLEN_IPC_CHILD=" + std::string(mode) + " OVLEN_IPC_CHILD_SERVICE=" + service +
                            " XDG_RUNTIME_DIR=" + m_runtime +
                            " setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
                            " --gtest_filter=IpcChild.ConnectAsAnotherUser 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof(line), p)) out += line;
    ::pclose(p);
    return out;
  };

  // Through the library: the directory is not the child's.
  std::string out = runChild("api");
  if (out.find("child-result") == std::string::npos) GTEST_SKIP() << "the child did not run: " << out;
  EXPECT_NE(out.find("child-result api hr=80070005"), std::string::npos) << out;
  // Directly: the file permissions stop it.
  out = runChild("raw");
  EXPECT_NE(out.find("child-result raw connect-failed"), std::string::npos) << out;
  // Permissions opened up by hand: the server's peer check still drops it.
  ASSERT_EQ(::chmod(m_runtime.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((m_runtime + "/ovlen").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(EndpointName(m_service).c_str(), 0666), 0);
  out = runChild("raw");
  // End of file or a reset (it wrote a frame nobody read): dropped either way.
  EXPECT_TRUE(out.find("child-result raw read=0") != std::string::npos ||
              out.find("child-result raw read=-1") != std::string::npos)
      << out;
  EXPECT_TRUE(server.log.WaitFor("refused a client")) << server.log.All();
  EXPECT_TRUE(server.log.WaitFor("runs as uid 65534")) << server.log.All();
  EXPECT_FALSE(server.WaitAccepted(1, 200ms));
}

#endif  // !_WIN32

}  // namespace
}  // namespace ovlen::ipc
