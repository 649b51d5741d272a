// The programs refuse input they cannot honour (options, values, the
// environment, a damaged file) with one line naming what was wrong and, for
// a command line, exit status 2, instead of going on with something nobody
// asked for. And ovlen-daemon outlives a standard error whose reader is gone.
// Each case runs a program as a child (bounded in time, ended by its pid),
// its standard output and error in a file of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <windows.h>
#include <oleauto.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "RawPeer.h"
#include "ipc/LocalChannel.h"
#include "wire/RpcMessages.h"

extern char** environ;
#endif

namespace {

#if !defined(_WIN32)
using namespace std::chrono_literals;

// A child started with posix_spawn, standard output and error into
// `outputPath` (or into `stderrFd` when it is not -1). Killed by its pid if
// still running when destroyed.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
        int stderrFd = -1) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stderrFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }
  // Sends `signal` to this child alone; false once it has ended (never a
  // pid of 0 or less, which would reach other processes).
  bool Signal(int signal) { return Running() && ::kill(m_pid, signal) == 0; }
  bool Running() {
    int wstatus = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &wstatus, WNOHANG) == m_pid) {
      m_pid = -1;
      m_wstatus = wstatus;
    }
    return m_pid > 0;
  }
  // The wait status once it ended within `limit`; else it is killed and -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return m_wstatus;
  }

 private:
  pid_t m_pid = -1;
  int m_wstatus = -1;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> said;  // each must be in the output
};

// Runs each case for at most 20 s and checks its exit status and output.
void RunCases(const std::vector<Case>& cases, const std::string& dir) {
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir + "/output-" + std::to_string(++n);
    Child child(c.program, c.args, output);
    ASSERT_TRUE(child.Started()) << c.program;
    const int wstatus = child.Wait(20s);
    const std::string text = ReadText(output);
    ASSERT_TRUE(wstatus != -1 && WIFEXITED(wstatus)) << "ended by a signal or the time limit:\n" << text;
    EXPECT_EQ(c.status, WEXITSTATUS(wstatus)) << text;
    for (const std::string& s : c.said) EXPECT_NE(std::string::npos, text.find(s)) << text;
    // One line: the error, not the usage text or an abort.
    if (c.status == 2) {
      EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
}

// A scratch directory, which is also the children's runtime directory.
class ProgramOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/ovlen-options-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(scratch));
    m_dir = scratch;
    ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  std::string m_dir;
};
#endif

#if defined(_WIN32)
TEST(ProgramOptions, SkippedOnWindows) { GTEST_SKIP() << "the children are started the POSIX way"; }
#else

TEST_F(ProgramOptions, TheDaemonRefusesBadOptions) {
  const std::string plainFile = m_dir + "/plain";
  std::ofstream(plainFile) << "x";
  const std::string daemon = OVLEN_DAEMON_PATH;
  const std::string service = "options-" + std::to_string(::getpid());
  // A daemon that took them would run for its --duration, then exit 0.
  RunCases(
      {
          {"unknown level", daemon, {"-d", "1", "--log-level", "loud"}, 2, {"--log-level"}},
          {"empty level", daemon, {"-d", "1", "--log-level", ""}, 2, {"--log-level"}},
          {"a directory as the log file", daemon, {"-d", "1", "--log-file", m_dir}, 2, {"--log-file", m_dir}},
          {"a log file under a plain file", daemon, {"-d", "1", "--log-file", plainFile + "/log.txt"}, 2,
           {"--log-file", plainFile + "/log.txt", "Not a directory"}},
          {"a log file in directories that do not exist", daemon,
           {"-d", "1", "--log-file", m_dir + "/new/sub/daemon.log"}, 2, {"--log-file", "no directory " + m_dir + "/new/sub"}},
          {"a trace file under a plain file", daemon, {"-d", "1", "--trace", plainFile + "/d.trc"}, 2,
           {"--trace", plainFile + "/d.trc"}},
          {"an empty trace file name", daemon, {"-d", "1", "--trace", ""}, 2, {"--trace"}},
          {"a service identifier with a slash", daemon, {"-d", "1", "--service", "bad/name"}, 2, {"--service"}},
          {"a service identifier of 65 characters", daemon, {"-d", "1", "--service", std::string(65, 's')}, 2,
           {"--service"}},
          {"an option without its value", daemon, {"-d"}, 2, {"-d"}},
          // Good values still start it: any case, and a file in a directory that is there.
          {"good log options", daemon,
           {"--service", service, "-d", "0.2", "-q", "--log-level", "DEBUG", "--log-file", m_dir + "/daemon.log"}, 0,
           {}},
      },
      m_dir);
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::exists(m_dir + "/daemon.log", ignored));
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/new", ignored)) << "a directory was made for the log";
}

#if defined(OVLEN_DEMO_PATH)
TEST_F(ProgramOptions, TheDemoAndTheExampleRefuseBadInput) {
  const std::string demo = OVLEN_DEMO_PATH;
  RunCases(
      {
          {"unknown level", demo, {"--log-level", "loud"}, 2, {"--log-level"}},
          {"a directory as the log file", demo, {"--log-file", m_dir}, 2, {"--log-file", m_dir}},
          {"--json twice", demo, {"--json", m_dir + "/a.json", "--json", m_dir + "/b.json"}, 2, {"--json"}},
          {"an option without its value", demo, {"--ids"}, 2, {"--ids"}},
          // A host's environment names a transport that does not exist.
          {"a bad OVLEN_RPC_TRANSPORT", "/usr/bin/env", {"OVLEN_RPC_TRANSPORT=nowhere", OVLEN_EXAMPLE_PATH}, 2,
           {"OVLEN_RPC_TRANSPORT=nowhere"}},
      },
      m_dir);
}

TEST_F(ProgramOptions, TheDemoScriptsRefuseBadValuesBeforeRunning) {
  const std::string source = OVLEN_SOURCE_DIR;
  const std::string demo = source + "/scripts/demo.sh", runner = source + "/demo/run_over_daemon.sh";
  // Refused before setting up, building or starting anything.
  RunCases(
      {
          {"a negative restart period", "/bin/bash", {demo, "--with-daemon", "--restart-daemon-every", "-1"}, 2,
           {"--restart-daemon-every", "'-1'"}},
          {"a restart period without its value", "/bin/bash", {demo, "--with-daemon", "--restart-daemon-every"}, 2,
           {"--restart-daemon-every needs a value"}},
          {"runs that are no number", "/bin/bash", {demo, "--with-daemon", "--runs", "abc"}, 2, {"--runs", "'abc'"}},
          {"no hosts at once", "/bin/bash", {demo, "--with-daemon", "--at-once", "0"}, 2, {"--at-once", "'0'"}},
          {"a negative restart count", "/bin/bash", {demo, "--with-daemon", "--restarts", "-2"}, 2, {"--restarts"}},
          {"the runner: no time limit", "/bin/bash", {runner, "--limit", "0", "daemon", "demo"}, 2, {"--limit"}},
          {"the runner: good values", "/bin/bash", {runner, "--check", "--restart-every", "0.5", "--runs", "2"}, 0, {}},
      },
      m_dir);
}
#endif

TEST_F(ProgramOptions, TheConformanceKitRefusesASelectionThatChecksNothing) {
  const std::string kit = OVLEN_CONFORMANCE_PATH;
  // No daemon runs: each is refused before the kit connects.
  RunCases(
      {
          {"the same rule in --only and --skip", kit, {"--only", "hello", "--skip", "hello"}, 2,
           {"leave no rule to run"}},
          {"an unknown rule in --skip", kit, {"--skip", "no-such-rule"}, 2, {"no rule no-such-rule"}},
          {"an unknown rule in --only", kit, {"--only", "hello,no-such-rule"}, 2, {"no rule no-such-rule"}},
          {"an empty --only", kit, {"--only", ","}, 2, {"--only"}},
          {"an option without its value", kit, {"--skip"}, 2, {"--skip"}},
      },
      m_dir);
}

TEST_F(ProgramOptions, TheTraceReaderNamesABadOptionAndACutFile) {
  const std::string trace = OVLEN_TRACE_PATH;
  const std::string cut = m_dir + "/cut.trc", empty = m_dir + "/empty.trc", header = m_dir + "/header.trc";
  std::ofstream(cut, std::ios::binary) << "OVLTRC1\n" << std::string(5, '\0');  // 5 of a record's 17 header bytes
  std::ofstream(empty, std::ios::binary) << "OVLTRC1\n";
  std::ofstream(header, std::ios::binary) << "OVLT";
  RunCases(
      {
          {"an unknown option", trace, {"--bogus", empty}, 2, {"unknown option --bogus"}},
          {"two files", trace, {empty, cut}, 2, {"one FILE only"}},
          {"no file", trace, {}, 2, {"no FILE"}},
          {"a file cut in a record", trace, {cut}, 1, {cut, "record 1 (at byte 8): cut short"}},
          {"a file cut in its header", trace, {header}, 1, {header, "cut short in its header"}},
          {"a trace with no records", trace, {empty}, 0, {}},
      },
      m_dir);
}

// `ovlen-daemon 2>&1 | head -1`: standard error is a pipe whose reader
// leaves after the first line. The daemon goes on serving (a client's hello
// and calls answered while it logs another connection's malformed frame),
// is not ended by SIGPIPE either, and stops in order on SIGTERM.
TEST_F(ProgramOptions, TheDaemonOutlivesAStandardErrorNobodyReads) {
  const std::string service = "pipe-" + std::to_string(::getpid());
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  Child daemon(OVLEN_DAEMON_PATH, {"--service", service, "-d", "60"}, m_dir + "/daemon-out", ends[1]);
  ::close(ends[1]);
  ASSERT_TRUE(daemon.Started());
  // Its first line ("listening on ..."), then the reader goes.
  char first = 0;
  while (::read(ends[0], &first, 1) == 1 && first != '\n') {
  }
  ::close(ends[0]);

  const std::string endpoint = ovlen::ipc::EndpointName(std::wstring(service.begin(), service.end()));
  std::string why;
  std::unique_ptr<ovlen::conformance::RawPeer> client = ovlen::conformance::RawPeer::Connect(endpoint, &why);
  ASSERT_NE(nullptr, client) << why;
  uint32_t msgid = 1;
  // One request, its answer: true when answered S_OK (a hello result, or a call's echo).
  auto ask = [&](bool hello) {
    std::string frame;
    VARIANT payload;
    VariantInit(&payload);
    payload.vt = VT_I4;
    payload.lVal = 7;
    const HRESULT made = hello ? ovlen::wire::AppendHello(++msgid, {1, std::wstring(service.begin(), service.end()),
                                                                   static_cast<uint32_t>(::getpid())},
                                                          &frame)
                               : ovlen::wire::AppendCall(++msgid, L"Echo", payload, &frame);
    if (FAILED(made) || !client->SendBytes(frame)) return false;
    std::string body;
    if (client->ReadFrame(10000ms, &body) != ovlen::conformance::RawPeer::Read::kFrame) return false;
    ovlen::wire::Message answer;
    if (!ovlen::wire::DecodeMessage(body, &answer, &why)) return false;
    return answer.kind == ovlen::wire::Message::Kind::kResponse && answer.msgid == msgid && !answer.error &&
           answer.hresult == S_OK;
  };
  ASSERT_TRUE(ask(true)) << "hello";
  EXPECT_TRUE(ask(false)) << "a call";
  {
    // A frame that does not decode: the daemon logs the close, on the dead pipe.
    std::unique_ptr<ovlen::conformance::RawPeer> bad = ovlen::conformance::RawPeer::Connect(endpoint, &why);
    ASSERT_NE(nullptr, bad) << why;
    bad->SendBody("\xc1");
    std::string body;
    EXPECT_EQ(ovlen::conformance::RawPeer::Read::kClosed, bad->ReadFrame(10000ms, &body));
  }
  EXPECT_TRUE(ask(false)) << "a call after the daemon wrote to the dead pipe";
  EXPECT_TRUE(daemon.Signal(SIGPIPE)) << "the daemon has ended";
  EXPECT_TRUE(ask(false)) << "a call after SIGPIPE";
  ASSERT_TRUE(daemon.Signal(SIGTERM)) << "the daemon has ended";
  const int wstatus = daemon.Wait(20s);
  ASSERT_NE(-1, wstatus) << "still running 20 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  if (WIFEXITED(wstatus)) {
    EXPECT_EQ(0, WEXITSTATUS(wstatus));
  }
  // Told that the daemon quits, and goodbye: the orderly stop.
  std::string body;
  bool bye = false;
  while (!bye && client->ReadFrame(2000ms, &body) == ovlen::conformance::RawPeer::Read::kFrame) {
    ovlen::wire::Message message;
    bye = ovlen::wire::DecodeMessage(body, &message, &why) && message.method == ovlen::wire::Method::kBye;
  }
  EXPECT_TRUE(bye) << "no bye before the close";
}
#endif

}  // namespace
