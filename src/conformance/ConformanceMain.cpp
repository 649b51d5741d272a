// ovlen-conformance: checks a daemon (or, with --client, a client) against
// the wire protocol of docs/protocol.md, one rule at a time, one line per
// rule. It can start the peer itself (after "--"), with a private runtime
// directory, and ends it by its pid when done.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kit.h"
#include "ipc/LocalChannel.h"
#include "tools/CommandLine.h"

namespace {

using namespace ovlen::conformance;

// The batcher's service identifier, as ovlen-daemon's default.
constexpr char kDefaultService[] = "{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

void Usage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-conformance [options] [-- COMMAND [ARGS...]]\n"
      "\n"
      "Checks a daemon against the wire protocol (docs/protocol.md), one rule\n"
      "at a time, printing PASS, FAIL or SKIP and what it saw; with --client,\n"
      "plays a daemon and checks a client the same way. Exit status 1 when a\n"
      "rule fails, 2 for a usage or setup problem.\n"
      "\n"
      "  -s, --service ID      the service identifier (said in hello; names the\n"
      "                        endpoint unless --endpoint is given)\n"
      "                        (the batcher's, " "{4F311F24-...})\n"
      "  -e, --endpoint PATH   the daemon's socket (or, with --client, where to\n"
      "                        listen) instead of the service's\n"
      "      --client          check a client: listen and play its daemon\n"
      "      --only R1,R2      run only these rules\n"
      "      --skip R1,R2      run all rules but these\n"
      "      --list            list the rules and exit\n"
      "      --timeout-ms MS   the longest wait for an answer or a close (5000)\n"
      "      --slack-ms MS     tolerance of the timing rules            (300)\n"
      "      --heartbeat-ms MS heartbeat offered to a client            (300)\n"
      "      --hello-deadline-ms MS  the daemon's hello deadline, checked by\n"
      "                        the hello-deadline rule (5000; 0: skip it)\n"
      "      --private-runtime use a fresh XDG_RUNTIME_DIR (removed at the end)\n"
      "  -- COMMAND ARGS...    start the peer (a daemon, or a client) first, with\n"
      "                        the same environment; it is ended (SIGTERM, then\n"
      "                        SIGKILL) by its pid when the rules are done\n",
      out);
}

// Splits at commas and drops empty names: "a,,b" gives a and b, and an empty text gives an empty
// set. Taking the end of the text as a last comma lets the final name go through the same path.
std::set<std::string> Split(const std::string& text) {
  std::set<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.insert(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The peer the kit started, ended by its pid.
class Child {
 public:
  // Covers the early returns in main; after an explicit Stop it finds no pid and does nothing.
  ~Child() { Stop(); }
  // Needs a null-terminated argv, as execvp does. True means only that the fork worked: if the
  // command cannot be run, the child exits with 127, which Running notices later. The child leaves
  // by _exit, so it does not flush stdio buffers copied from the kit.
  bool Start(char** argv) {
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // the kit's own setting is not the peer's
      ::execvp(argv[0], argv);
      std::fprintf(stderr, "ovlen-conformance: cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
    return true;
  }
  // Asks it to stop; Stop reaps it.
  bool Signal() { return m_pid > 0 && ::kill(m_pid, SIGTERM) == 0; }
  // A child that has exited is reaped here and its pid forgotten, so that a later Signal or Stop
  // cannot hit an unrelated process given the same number.
  bool Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return false;
    }
    return true;
  }
  // Returns once the child is reaped, so nothing of it still runs when the runtime directory is
  // removed.
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // 100 polls 20 ms apart give the peer about 2 seconds to end by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(Millis(20));
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  // -1 means no child. It must never reach kill, where it would address all processes the user may
  // signal, hence the checks for a positive pid.
  pid_t m_pid = -1;
};

// A runtime directory of our own, removed at the end.
class PrivateRuntime {
 public:
  ~PrivateRuntime() {
    if (!m_dir.empty()) {
      // The error code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  bool Make() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/ovlen-conformance-XXXXXX";
    if (::mkdtemp(name) == nullptr) return false;
    // Stored before setenv, so the directory is removed even if setting the variable fails.
    m_dir = name;
    return ::setenv("XDG_RUNTIME_DIR", name, 1) == 0;
  }

 private:
  std::string m_dir;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string service = kDefaultService;
  std::string only, skip;
  bool client = false, list = false, privateRuntime = false;
  char** command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto millis = [&](long low, long high, long* out) {
      std::string text;
      return value(&text) && TALQ::Tools::ParseLong(text.c_str(), low, high, *out);
    };
    long number = 0;
    bool ok = true;
    if (arg == "--") {
      if (i + 1 < argc) command = argv + i + 1;
      break;
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "-s" || arg == "--service") {
      ok = value(&service);
    } else if (arg == "-e" || arg == "--endpoint") {
      ok = value(&settings.endpoint);
    } else if (arg == "--client") {
      client = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--private-runtime") {
      privateRuntime = true;
    } else if (arg == "--only") {
      ok = value(&only) && !Split(only).empty();
    } else if (arg == "--skip") {
      ok = value(&skip) && !Split(skip).empty();
    } else if (arg == "--timeout-ms") {
      ok = millis(10, 600000, &number);
      settings.timeout = Millis(number);
    } else if (arg == "--slack-ms") {
      ok = millis(0, 60000, &number);
      settings.slack = Millis(number);
    } else if (arg == "--hello-deadline-ms") {
      ok = millis(0, 600000, &number);
      settings.helloDeadline = Millis(number);
    } else if (arg == "--heartbeat-ms") {
      ok = millis(20, 600000, &number);
      settings.clientHeartbeatMs = static_cast<uint32_t>(number);
    } else {
      std::fprintf(stderr, "ovlen-conformance: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "ovlen-conformance: bad or missing value for %s\n", arg.c_str());
      return 2;
    }
  }
  const std::vector<Rule>& rules = client ? ClientRules() : DaemonRules();
  if (list) {
    for (const Rule& rule : rules) std::printf("%-30s %s\n", rule.name, rule.what);
    return 0;
  }
  const std::set<std::string> onlySet = Split(only), skipSet = Split(skip);
  for (const std::set<std::string>* names : {&onlySet, &skipSet}) {
    for (const auto& name : *names) {
      bool known = false;
      for (const Rule& rule : rules) known = known || name == rule.name;
      if (!known) {
        std::fprintf(stderr, "ovlen-conformance: no rule %s (see --list)\n", name.c_str());
        return 2;
      }
    }
  }
  // A selection that leaves nothing to check would pass without a word.
  size_t selected = 0;
  for (const Rule& rule : rules) {
    if ((onlySet.empty() || onlySet.count(rule.name) != 0) && skipSet.count(rule.name) == 0) ++selected;
  }
  if (selected == 0) {
    std::fprintf(stderr, "ovlen-conformance: --only and --skip leave no rule to run\n");
    return 2;
  }
  settings.service.assign(service.begin(), service.end());
  if (!ovlen::ipc::IsValidServiceId(settings.service)) {
    std::fprintf(stderr, "ovlen-conformance: bad service identifier %s\n", service.c_str());
    return 2;
  }
  PrivateRuntime runtime;
  if (privateRuntime && !runtime.Make()) {
    std::fprintf(stderr, "ovlen-conformance: cannot make a runtime directory\n");
    return 2;
  }
  if (settings.endpoint.empty()) settings.endpoint = ovlen::ipc::EndpointName(settings.service);
  if (settings.endpoint.empty()) {
    std::fprintf(stderr, "ovlen-conformance: no endpoint for service %s\n", service.c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Kit kit(settings);
  Child peer;
  if (command != nullptr && !client) kit.stopDaemon = [&peer] { return peer.Signal(); };
  if (client) {
    std::string why;
    if (!kit.listener.Open(settings.endpoint, &why)) {
      std::fprintf(stderr, "ovlen-conformance: %s\n", why.c_str());
      return 2;
    }
  }
  if (command != nullptr && !peer.Start(command)) {
    std::fprintf(stderr, "ovlen-conformance: cannot start %s\n", command[0]);
    return 2;
  }
  if (!client) {
    // Waits for the daemon to listen.
    std::string why;
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
      listening = RawPeer::Connect(settings.endpoint, &why) != nullptr;
      if (!listening) {
        if (command != nullptr && !peer.Running()) break;
        std::this_thread::sleep_for(Millis(50));
      }
    }
    if (!listening) {
      std::fprintf(stderr, "ovlen-conformance: no daemon listens: %s\n", why.c_str());
      return 2;
    }
  }
  std::printf("ovlen-conformance: %s at %s (service %s)\n", client ? "a client connecting" : "the daemon",
              settings.endpoint.c_str(), service.c_str());
  int passed = 0, failed = 0, skipped = 0;
  for (const Rule& rule : rules) {
    if (!onlySet.empty() && onlySet.count(rule.name) == 0) continue;
    if (skipSet.count(rule.name) != 0) {
      std::printf("SKIP %s: skipped by --skip\n", rule.name);
      ++skipped;
      continue;
    }
    const Outcome outcome = rule.check(kit);
    const char* status = outcome.status == Outcome::Status::kPass   ? "PASS"
                         : outcome.status == Outcome::Status::kFail ? "FAIL"
                                                                    : "SKIP";
    (outcome.status == Outcome::Status::kPass ? passed : outcome.status == Outcome::Status::kFail ? failed : skipped)++;
    std::printf("%s %s: %s\n", status, rule.name, outcome.text.c_str());
    std::fflush(stdout);
  }
  kit.client.reset();
  peer.Stop();
  std::printf("ovlen-conformance: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed > 0 ? 1 : 0;
}
