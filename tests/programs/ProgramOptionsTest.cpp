// The programs refuse log options they cannot honour, naming the option and
// exiting with status 2, instead of starting with a log that goes nowhere.
// Each case runs the program as a child (bounded in time, ended by its pid),
// its standard output and error in a file of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;
#endif

namespace {

#if !defined(_WIN32)
struct Outcome {
  int status = -1;  // the exit status; -1 when it had to be killed
  std::string output;
};

// Runs `program` with `args`, for at most 20 s.
Outcome RunChild(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    outcome.output = "cannot start " + program;
    return outcome;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int wstatus = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (wstatus != -1 && WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  std::ifstream in(outputPath);
  std::stringstream text;
  text << in.rdbuf();
  outcome.output = text.str();
  return outcome;
}
#endif

TEST(ProgramOptions, LogOptionsThatCannotBeHonouredAreRefused) {
#if defined(_WIN32)
  GTEST_SKIP() << "the children are started the POSIX way";
#else
  char scratch[] = "/tmp/ovlen-options-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(scratch));
  const std::string dir = scratch;
  // Each child has a runtime directory of its own, here.
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string plainFile = dir + "/plain";
  std::ofstream(plainFile) << "x";
  const std::string daemon = OVLEN_DAEMON_PATH;
  const std::string service = "options-" + std::to_string(::getpid());

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;  // each must be in the output
  };
  std::vector<Case> cases = {
      // A daemon that took them would run for its --duration, then exit 0.
      {"daemon: unknown level", daemon, {"-d", "1", "--log-level", "loud"}, 2, {"--log-level"}},
      {"daemon: empty level", daemon, {"-d", "1", "--log-level", ""}, 2, {"--log-level"}},
      {"daemon: a directory as the log file", daemon, {"-d", "1", "--log-file", dir}, 2, {"--log-file", dir}},
      {"daemon: a log file under a plain file", daemon, {"-d", "1", "--log-file", plainFile + "/log.txt"}, 2,
       {"--log-file", plainFile + "/log.txt", "Not a directory"}},
      {"daemon: a trace file under a plain file", daemon, {"-d", "1", "--trace", plainFile + "/d.trc"}, 2,
       {"--trace", plainFile + "/d.trc"}},
      {"daemon: an empty trace file name", daemon, {"-d", "1", "--trace", ""}, 2, {"--trace"}},
      // Good values still start it: any case, and a file in a new directory.
      {"daemon: good log options", daemon,
       {"--service", service, "-d", "0.2", "-q", "--log-level", "DEBUG", "--log-file", dir + "/new/daemon.log"}, 0, {}},
  };
#if defined(OVLEN_DEMO_PATH)
  const std::string demo = OVLEN_DEMO_PATH;
  cases.push_back({"demo: unknown level", demo, {"--log-level", "loud"}, 2, {"--log-level"}});
  cases.push_back({"demo: a directory as the log file", demo, {"--log-file", dir}, 2, {"--log-file", dir}});
#endif
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunChild(c.program, c.args, dir + "/output-" + std::to_string(++n));
    EXPECT_EQ(c.status, outcome.status) << outcome.output;
    for (const std::string& s : c.said) EXPECT_NE(std::string::npos, outcome.output.find(s)) << outcome.output;
  }
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::exists(dir + "/new/daemon.log", ignored));
  std::filesystem::remove_all(dir, ignored);
#endif
}

}  // namespace
