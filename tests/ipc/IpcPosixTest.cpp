// The Unix socket's own checks: SIGPIPE, the private directory and its
// fallback, stale sockets, a server that accepts nothing, and peers of
// another uid (injected, and a child process of another user).
#include "IpcTestSupport.h"

#include <signal.h>

namespace ovlen::ipc {
namespace {

using namespace ipc_test;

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

// A lone frame sent the batched way is not held back for a burst: the
// socket has taken it when SendBatched returns.
TEST_F(IpcTest, ALoneBatchedFrameIsWrittenAtOnce) {
  IoContext io;
  EchoServer server;
  ASSERT_EQ(server.Open(io, m_service), S_OK);
  auto client = MustConnect(io);
  const std::string frame = Frame("lone");
  ASSERT_TRUE(client->SendBatched(frame));
  EXPECT_EQ(client->Figures().bytesOut, frame.size());
  EXPECT_EQ(client->Figures().queuedBytes, 0u);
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
// Its one line of result is flushed at once: the parent reads nothing else.
TEST(IpcChild, ConnectAsAnotherUser) {
  const char* mode = std::getenv("OVLEN_IPC_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by OtherUserCannotConnect";
  const char* service = std::getenv("OVLEN_IPC_CHILD_SERVICE");
  ASSERT_NE(service, nullptr);
  // The server may have dropped us before we write: a write must fail with
  // EPIPE, not end the process before it has told its result.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string s = service;
  if (std::string(mode) == "api") {
    IoContext io;
    std::shared_ptr<Connection> c;
    std::string why;
    const HRESULT hr = Connect(io, std::wstring(s.begin(), s.end()), {}, &c, &why);
    std::printf("child-result api hr=%08x %s\n", static_cast<unsigned>(hr), why.c_str());
    std::fflush(stdout);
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
    const ssize_t wrote = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    const int writeError = wrote < 0 ? errno : 0;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    std::printf("child-result raw read=%zd (write %s)\n", n, wrote < 0 ? std::strerror(writeError) : "ok");
  }
  std::fflush(stdout);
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

}  // namespace
}  // namespace ovlen::ipc
