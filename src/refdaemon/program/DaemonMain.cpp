// ovlen-daemon: the reference data daemon as a program of its own. It serves
// the reference engine to the clients of one service identifier over the
// local endpoint (a Unix socket or a named pipe; docs/protocol.md) until
// Ctrl-C, SIGTERM, a control request or --duration ends it; then every
// client is told that the daemon quits.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "logging/LogMgr.h"
#include "logging/LogOptions.h"
#include "logging/LogSettings.h"
#include "logging/StreamLines.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/server/DaemonServer.h"
#include "tools/CommandLine.h"
#include "trace/WireTrace.h"
#if defined(OVLEN_HAVE_NATS)
#include "refdaemon/nats/NatsControl.h"
#include "refdaemon/nats/NatsSource.h"
#endif

#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// The batcher's service identifier: what a host's batcher connects to.
constexpr wchar_t kDefaultService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

// ParseOptions fills this in, and main spreads it over the engine's Config, the ServerOptions and,
// for the bus, NatsSettings. The initial values are what the daemon runs with when an option is
// not given.
struct Options {
  std::wstring service = kDefaultService;
  double rate = 1000.0;
  long tickMs = 5;
  long mirqDelayMs = 200;
  std::vector<ovlen::refdaemon::MirqStep> mirqScript;
  double durationS = 0;  // 0: until stopped
  // Seconds counted from the moment the server has started. A negative time means that the event
  // does not happen, which leaves 0 usable for one on the first round of main's loop.
  double agentFailedAtS = -1, agentInitializedAtS = -1, daemonQuitAtS = -1;
  unsigned heartbeatMs = 1000;
  long ioThreads = 2;
  long maxConnections = -1;  // -1: the default, bounded by the descriptor limit
  long handlerThreads = 4;
  long helloDeadlineMs = 5000;
  long writeQueueMiB = 64;
  // The engine's constant is in bytes and this field in MiB; main shifts the value back up by 20
  // bits.
  long clientBudgetMiB = static_cast<long>(ovlen::refdaemon::kDefaultClientBudgetBytes >> 20);
  long queueGraceMs = 5000;
  long statsEveryS = 0;  // 0: only on SIGUSR1
  std::string logFile, logLevel;
  std::string traceFile;
  bool quiet = false;
  bool echo = true;
  // The data source: the simulated one, or NATS (see NatsOptions below).
  bool natsSource = false;
  std::vector<std::string> natsUrls;
  // Kept as text until NatsSettingsOf parses them, which it does after the subject files.
  std::vector<std::string> natsSubjects;  // TYPE=TEMPLATE, in order
  std::vector<std::string> natsSubjectFiles;
  std::string natsUser, natsPasswordFile, natsTokenFile, natsCreds, natsCa, natsCert, natsKey;
  std::string natsKv;  // a key-value bucket whose keys are the subjects
  bool natsTls = false;
  // Lets ParseOptions refuse bus options without --source nats after the whole command line is
  // read, so that --source may also come after them.
  std::string firstNatsOption;  // the first --nats-* option given, if any
};

// The defaults in parentheses are typed in by hand and do not follow the fields of Options, so a
// default changed there has to be changed in this text as well.
void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-daemon [options]\n"
      "\n"
      "The reference data daemon: serves topics that a simulated source updates\n"
      "to the function batchers (and other clients) of one service on this\n"
      "machine, over a local socket (Linux) or named pipe (Windows) that only\n"
      "this user can reach. Each connection has topics and notices of its own;\n"
      "the connections of one process are one client, with counters, settings\n"
      "and simulated events of its own (the options below are what each client\n"
      "starts with).\n"
      "\n"
      "  -s, --service ID        service identifier, [A-Za-z0-9._{}-]{1,64}\n"
      "                          (the batcher's by default)\n"
      "  -r, --rate R            updates per second over a client's topics (1000)\n"
      "      --tick MS           the source's period                 (5)\n"
      "      --mirq-delay MS     \"succeeded\" this long after \"pending\" (200)\n"
      "      --mirq-script S     the MIRQ answers instead: CODE@MS,... e.g.\n"
      "                          1@0,0@500 (codes as signed decimal or 0x hex)\n"
      "      --agent-failed-at S     tell every client the agent failed at S s\n"
      "      --agent-started-at S    ... that the agent started at S s\n"
      "      --daemon-quit-at S      ... that the daemon quits at S s\n"
      "      --heartbeat-ms MS   heartbeat interval offered to clients   (1000)\n"
      "      --io-threads N      threads serving the connections         (2)\n"
      "      --max-connections N connections served at once; one more gets\n"
      "                          \"too many connections\" in answer to its\n"
      "                          hello (512, or the descriptor limit less 64,\n"
      "                          or half of it, when that is lower; 0: none)\n"
      "      --handler-threads N threads handling calls and sends, one\n"
      "                          client's at a time each                 (4)\n"
      "      --hello-deadline-ms MS  close a connection that has not said a\n"
      "                          valid hello this long after it connected;\n"
      "                          0: never                                (5000)\n"
      "      --write-queue-mib N each connection's write queue bound: past\n"
      "                          it the client is no longer read, and is\n"
      "                          closed after the grace or at twice it   (64)\n"
      "      --queue-grace-ms MS how long a queue may stay past its bound (5000)\n"
      "      --client-budget-mib N  what one client's topics (all its\n"
      "                          connections) may hold; past it GetData rows\n"
      "                          are refused, logged and the client told;\n"
      "                          0: no budget                            (512)\n"
      "      --stats-every S     log the connection statistics every S s\n"
      "                          (0: only on SIGUSR1, which always logs them) (0)\n"
      "      --no-echo           a sync message of an unknown name gets\n"
      "                          E_NOTIMPL instead of a copy of its payload\n"
      "  -d, --duration S        stop after S seconds (0: until stopped) (0)\n"
      "      --log-file PATH     write the log to PATH (refused when it cannot be\n"
      "                          opened for writing)\n"
      "      --log-level L       trace, debug, info, error or off\n"
      "      --trace PATH        record every frame of every connection to PATH\n"
      "                          (\"%p\": the pid; at most 64 MiB), for ovlen-trace\n"
      "      --source S          the data source: sim (simulated, the default)\n"
      "                          or nats (a NATS bus; see below)\n"
      "      --nats-url URL[,URL...]  the NATS server, or the servers of a\n"
      "                          cluster: [nats://|tls://]host[:port]\n"
      "      --nats-subject TYPE=TEMPLATE  the subject of a function type's\n"
      "                          topics, {0} the parameter text; TYPE * for\n"
      "                          the other types (default *={0}); repeatable\n"
      "      --nats-subjects FILE  TYPE=TEMPLATE lines ('#' comments)\n"
      "      --nats-kv BUCKET    subjects are keys of this JetStream key-value\n"
      "                          bucket: each key's latest value is kept\n"
      "      --nats-user USER    the bus user, with --nats-password-file FILE\n"
      "                          (the password is read from FILE)\n"
      "      --nats-token-file FILE  the bus token, read from FILE\n"
      "      --nats-creds FILE   a credentials file (user JWT and seed)\n"
      "      --nats-tls          TLS to the bus (also for tls:// URLs), with\n"
      "                          --nats-ca FILE (trusted authorities, PEM) and\n"
      "                          --nats-cert FILE --nats-key FILE (this client's)\n"
      "  -q, --quiet             no lines on standard error\n"
      "  -h, --help              this text\n"
      "\n"
      "Ctrl-C or SIGTERM stops it in order: every client is told that the daemon\n"
      "quits and is said goodbye. Control and statistics requests are documented\n"
      "in src/refdaemon/engine/Control.h.\n",
      out);
}

using TALQ::Tools::ParseDouble;

// Decimal, or 0x hex for status codes.
bool ParseLong(const char* text, long low, long high, long& out) {
  return TALQ::Tools::ParseLong(text, low, high, out, 0);
}

// Splits at commas and appends one step for each CODE@MS piece. In "1@0,0@500" the first comma is
// at 3, which gives "1@0" and then "0@500"; `at` then becomes 10, past the size of 9, and the loop
// ends. `out` is not cleared, so a second --mirq-script extends the first.
bool ParseScript(const std::string& text, std::vector<ovlen::refdaemon::MirqStep>& out) {
  size_t at = 0;
  // With <= the loop also sees an empty last piece. "1@0," and an empty text are therefore refused
  // for want of an '@', and not taken for a shorter script.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string step = text.substr(at, comma - at);
    const size_t sign = step.find('@');
    if (sign == std::string::npos) return false;
    long code = 0, delay = 0;
    if (!ParseLong(step.substr(0, sign).c_str(), INT32_MIN, UINT32_MAX, code)) return false;
    if (!ParseLong(step.substr(sign + 1).c_str(), 0, 3600000, delay)) return false;
    // Going through uint32_t keeps the low 32 bits, so the signed and unsigned spellings of a code
    // meet: -1 and 4294967295 both become 0xFFFFFFFF.
    out.push_back({static_cast<HRESULT>(static_cast<uint32_t>(code)), std::chrono::milliseconds(delay)});
    at = comma + 1;
  }
  return !out.empty();
}

// The NATS source's options. 1 when `arg` is one and was read, 0 when it is
// not one of them, 2 (the usage status) when its value is bad.
int ParseNatsOption(std::string_view arg, int argc, char** argv, int& i, Options& o) {
  // Noted before the name is looked up. A misspelt --nats- option still ends as an unknown option
  // in ParseOptions, because this function returns 0 for it.
  if (arg.starts_with("--nats-") && o.firstNatsOption.empty()) o.firstNatsOption = arg;
  if (arg == "--nats-tls") {
    o.natsTls = true;
    return 1;
  }
  // The options that store one non-empty string share a path: `file` points at the field to fill,
  // and is null for the options that need handling of their own.
  std::string* const file = arg == "--nats-user"            ? &o.natsUser
                            : arg == "--nats-password-file" ? &o.natsPasswordFile
                            : arg == "--nats-token-file"    ? &o.natsTokenFile
                            : arg == "--nats-creds"         ? &o.natsCreds
                            : arg == "--nats-ca"            ? &o.natsCa
                            : arg == "--nats-cert"          ? &o.natsCert
                            : arg == "--nats-key"           ? &o.natsKey
                            : arg == "--nats-kv"            ? &o.natsKv
                                                            : nullptr;
  const bool known = file != nullptr || arg == "--source" || arg == "--nats-url" || arg == "--nats-subject" ||
                     arg == "--nats-subjects";
  if (!known) return 0;
  // Problems are reported here, not by the caller: ParseOptions returns the 2 as it is, without a
  // second message.
  if (i + 1 >= argc) {
    std::fprintf(stderr, "ovlen-daemon: missing value for %s (see --help)\n", argv[i]);
    return 2;
  }
  // Moves the caller's index on to the value, so that its loop does not read the value as an
  // option. From here on the option's name is argv[i - 1].
  const std::string value = argv[++i];
  if (file != nullptr) {
    if (value.empty()) {
      std::fprintf(stderr, "ovlen-daemon: bad or missing value for %s (see --help)\n", argv[i - 1]);
      return 2;
    }
    *file = value;
  } else if (arg == "--source") {
    if (value != "sim" && value != "nats") {
      std::fprintf(stderr, "ovlen-daemon: bad value for --source: %s (sim or nats)\n", value.c_str());
      return 2;
    }
    // The last --source given decides.
    o.natsSource = value == "nats";
  } else if (arg == "--nats-url") {
    // "a,b" adds two entries, and a repeated --nats-url adds to the same list. Empty pieces are
    // kept at this point; NatsSettingsOf puts each entry to ValidServerUrl.
    for (size_t at = 0; at <= value.size();) {
      const size_t comma = std::min(value.find(',', at), value.size());
      o.natsUrls.push_back(value.substr(at, comma - at));
      at = comma + 1;
    }
  } else if (arg == "--nats-subject") {
    o.natsSubjects.push_back(value);
  } else {
    o.natsSubjectFiles.push_back(value);
  }
  return 1;
}

// 0 to run, -1 for --help, else the exit status.
int ParseOptions(int argc, char** argv, Options& o) {
  // Ends at the first bad option, or at --help, whatever follows it. Values are stored as they are
  // read, so when an option with a single value is repeated the last one counts.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Saved because value() moves `i`, and the message for a bad value has to name the option.
    const char* const option = argv[i];
    // Takes the next argument whatever it looks like, even if it starts with a dash. At the end of
    // the command line it returns false and leaves `v` null, so `v` may be read only after it has
    // succeeded.
    auto value = [&](const char*& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long l = 0;
    bool ok = true;
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return -1;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--no-echo") {
      o.echo = false;
    } else if (arg == "-s" || arg == "--service") {
      ok = value(v);
      // Widens the bytes one by one, which is enough for the ASCII characters an identifier may
      // have; IsValidServiceId then judges the result.
      if (ok) o.service.assign(v, v + std::strlen(v));
      ok = ok && ovlen::ipc::IsValidServiceId(o.service);
    } else if (arg == "-r" || arg == "--rate") {
      ok = value(v) && ParseDouble(v, 0, 1e9, o.rate);
    } else if (arg == "--tick") {
      ok = value(v) && ParseLong(v, 1, 1000, o.tickMs);
    } else if (arg == "--mirq-delay") {
      ok = value(v) && ParseLong(v, 0, 3600000, o.mirqDelayMs);
    } else if (arg == "--mirq-script") {
      ok = value(v) && ParseScript(v, o.mirqScript);
    } else if (arg == "--agent-failed-at") {
      ok = value(v) && ParseDouble(v, 0, 1e6, o.agentFailedAtS);
    } else if (arg == "--agent-started-at") {
      ok = value(v) && ParseDouble(v, 0, 1e6, o.agentInitializedAtS);
    } else if (arg == "--daemon-quit-at") {
      ok = value(v) && ParseDouble(v, 0, 1e6, o.daemonQuitAtS);
    } else if (arg == "--heartbeat-ms") {
      ok = value(v) && ParseLong(v, 10, 600000, l);
      // Also runs after a refused value, but `ok` is then false and the check after the chain
      // returns before heartbeatMs is used.
      o.heartbeatMs = static_cast<unsigned>(l);
    } else if (arg == "--max-connections") {
      ok = value(v) && ParseLong(v, 0, 1000000, o.maxConnections);
    } else if (arg == "--io-threads") {
      ok = value(v) && ParseLong(v, 1, 64, o.ioThreads);
    } else if (arg == "--handler-threads") {
      ok = value(v) && ParseLong(v, 1, 256, o.handlerThreads);
    } else if (arg == "--hello-deadline-ms") {
      ok = value(v) && ParseLong(v, 0, 3600000, o.helloDeadlineMs);
    } else if (arg == "--client-budget-mib") {
      ok = value(v) && ParseLong(v, 0, 1 << 20, o.clientBudgetMiB);
    } else if (arg == "--write-queue-mib") {
      ok = value(v) && ParseLong(v, 1, 4096, o.writeQueueMiB);
    } else if (arg == "--queue-grace-ms") {
      ok = value(v) && ParseLong(v, 0, 3600000, o.queueGraceMs);
    } else if (arg == "--stats-every") {
      ok = value(v) && ParseLong(v, 0, 86400, o.statsEveryS);
    } else if (arg == "-d" || arg == "--duration") {
      ok = value(v) && ParseDouble(v, 0, 1e7, o.durationS);
    } else if (arg == "--log-file") {
      ok = value(v);
      if (ok) o.logFile = v;
    } else if (arg == "--trace") {
      // The order matters: `v` is still null when the value is missing, and && keeps it from being
      // dereferenced.
      ok = value(v) && *v != '\0';
      if (ok) o.traceFile = v;
    } else if (arg == "--log-level") {
      ok = value(v) && TALQ::Logs::IsLogLevel(v);
      if (ok) o.logLevel = v;
    } else if (const int nats = ParseNatsOption(arg, argc, argv, i, o); nats != 0) {
      if (nats != 1) return nats;
    } else {
      std::fprintf(stderr, "ovlen-daemon: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "ovlen-daemon: bad or missing value for %s (see --help)\n", option);
      return 2;
    }
  }
  // A bus option without the bus would be ignored without a word.
  if (!o.natsSource && !o.firstNatsOption.empty()) {
    std::fprintf(stderr, "ovlen-daemon: %s needs --source nats (see --help)\n", o.firstNatsOption.c_str());
    return 2;
  }
  return 0;
}

// Without --max-connections: the server's default, but never so many that
// the connections alone would use up the descriptors (ulimit -n) and leave
// none for accepting and refusing one more, the log, or the engine.
size_t DefaultMaxConnections() {
  // An upper bound: the descriptor limit below can lower it but not raise it.
  size_t limit = ovlen::server::ServerOptions::kDefaultMaxConnections;
#if !defined(_WIN32)
  // 64 descriptors kept for the rest, or half of a smaller limit.
  rlimit files{};
  // When the limit cannot be read, or there is none, the server's default stands.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A limit of 256 keeps 64 back and leaves 192 connections; a limit of 100 keeps 50 back and
    // leaves 50. The two rules meet at 128.
    const rlim_t reserve = std::min<rlim_t>(64, files.rlim_cur / 2);
    // At least one connection is left, even with a limit of 0 or 1, where the reserve comes to 0.
    const rlim_t usable = std::max<rlim_t>(1, files.rlim_cur - reserve);
    if (usable < limit) limit = static_cast<size_t>(usable);
  }
#endif
  return limit;
}

#if !defined(_WIN32)
// SIGUSR1 asks for the statistics in the log; the main loop writes them.
volatile std::sig_atomic_t g_statsRequested = 0;
// Only sets a flag, since logging takes locks and memory that the interrupted thread may be in the
// middle of using.
extern "C" void OnStatsSignal(int) { g_statsRequested = 1; }
#endif

// The signals the daemon handles. SIGPIPE is ignored: a standard error or a
// log pipe whose reader went away must not end the daemon under its clients
// (those writes fail with EPIPE and are then given up; StreamLines.h).
void InstallSignalHandlers() {
  TALQ::Tools::InstallStopHandler();
#if !defined(_WIN32)
  // Without a handler, SIGUSR1 would end the process.
  std::signal(SIGUSR1, OnStatsSignal);
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// glibc raises its mmap threshold to the size of each large block freed (a
// frame, a write queue: up to 32 MiB) and its trim threshold to twice that,
// so that after a client's large frames or a burst of closed connections
// the freed memory stays resident in the arenas. Fixed thresholds keep
// blocks from 512 KiB up out of the arenas and let the arenas shrink past
// 4 MiB of free space at their top; the server trims the rest after a
// burst of closes (server/DaemonServer.cpp). One arena: malloc_trim gives
// back the free pages inside every arena but shrinks the top only of the
// main one, and the threads' own arenas keep the top they grew to (tens of
// MB each after a client of a million topics goes). The threads' caches
// take most small blocks without the arena's lock.
void BoundRetainedMemory() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
}

// True once per SIGUSR1 since the last call.
bool StatsRequested() {
#if !defined(_WIN32)
  // Signals that arrive between two calls merge into one request.
  if (g_statsRequested == 0) return false;
  // Cleared before the caller writes the statistics, so a signal that arrives during the writing
  // is kept for the next round.
  g_statsRequested = 0;
  return true;
#else
  // There is no SIGUSR1 on Windows; main's loop then logs statistics at the --stats-every times
  // alone.
  return false;
#endif
}

#if defined(OVLEN_HAVE_NATS)
// The NATS source's settings from the options; false with a one-line
// reason when one is bad.
bool NatsSettingsOf(const Options& o, ovlen::refdaemon::nats::NatsSettings* settings, std::string* why) {
  // Checks run in a fixed order and the first problem is the one reported. `settings` may be
  // partly filled when this returns false, and main then exits without using it.
  if (o.natsUrls.empty()) {
    *why = "--source nats needs --nats-url";
    return false;
  }
  for (const std::string& url : o.natsUrls) {
    std::string problem;
    if (!ovlen::refdaemon::nats::ValidServerUrl(url, &problem)) {
      *why = "bad value for --nats-url: " + url + ": " + problem;
      return false;
    }
  }
  settings->urls = o.natsUrls;
  // An empty name means that no bucket is used, so it is not checked. ValidBucketName puts its
  // reason in *why, and the next line builds the longer message from it before overwriting it.
  if (!o.natsKv.empty() && !ovlen::refdaemon::nats::ValidBucketName(o.natsKv, why)) {
    *why = "bad value for --nats-kv: " + o.natsKv + ": " + *why;
    return false;
  }
  settings->kvBucket = o.natsKv;
  // Secrets come from files, so that they never show in a process list;
  // a refusal names the option and the file, never what it holds.
  auto secret = [why](const char* option, const std::string& path, std::string* out) {
    // An option that was not given is no error, and leaves *out as it was.
    if (path.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    // Reads the file whole, then drops line ends from the back, because text files usually finish
    // with one: "pw\r\n" gives "pw". Spaces are kept, as they may be part of the secret.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A file that could not be opened has its fail bit set and no end-of-file bit, so it ends up
    // in the same refusal as an empty one.
    if (!in.good() && !in.eof()) text.clear();
    if (text.empty()) {
      *why = std::string("bad value for ") + option + ": " + path + " cannot be read or is empty";
      return false;
    }
    *out = std::move(text);
    return true;
  };
  // Comparing the two empty() results is true when exactly one of the pair was given; both or
  // neither passes.
  if (o.natsUser.empty() != o.natsPasswordFile.empty()) {
    *why = "--nats-user and --nats-password-file go together";
    return false;
  }
  if (o.natsCert.empty() != o.natsKey.empty()) {
    *why = "--nats-cert and --nats-key go together";
    return false;
  }
  settings->user = o.natsUser;
  // || stops at the first failure, so the reason in *why is that of the file that failed first.
  if (!secret("--nats-password-file", o.natsPasswordFile, &settings->password) ||
      !secret("--nats-token-file", o.natsTokenFile, &settings->token)) {
    return false;
  }
  // Unlike the password and the token, the credentials and the TLS files are handed on as paths
  // and are not opened here.
  settings->credentialsFile = o.natsCreds;
  settings->tls = o.natsTls;
  settings->caFile = o.natsCa;
  settings->certFile = o.natsCert;
  settings->keyFile = o.natsKey;
  // Files go in before the --nats-subject entries, whatever their order on the command line. Since
  // a later Add replaces an earlier one for the same type, "5=a.{0}" on the command line overrides
  // a file's line for type 5.
  for (const std::string& file : o.natsSubjectFiles) {
    std::string problem;
    if (!settings->templates.AddFile(file, &problem)) {
      *why = "bad value for --nats-subjects: " + problem;
      return false;
    }
  }
  for (const std::string& entry : o.natsSubjects) {
    std::string problem;
    if (!settings->templates.Add(entry, &problem)) {
      *why = "bad value for --nats-subject: " + entry + ": " + problem;
      return false;
    }
  }
  return true;
}

// The source's figures as one log line.
std::string NatsStatisticsLine(const ovlen::refdaemon::nats::NatsStatistics& s) {
  char line[320];
  // snprintf cuts the line at the buffer's size if the figures are very long. The casts match %llu
  // whatever integer type the counters have.
  std::snprintf(line, sizeof(line),
                "nats: %s, messages in %llu (%llu bytes), bad payloads %llu, subjects subscribed %llu, "
                "topics refused %llu, subscriptions failed %llu, reconnections %llu, watcher resumes %llu",
                s.connected ? "connected" : "not connected", static_cast<unsigned long long>(s.messagesIn),
                static_cast<unsigned long long>(s.bytesIn), static_cast<unsigned long long>(s.badPayloads),
                static_cast<unsigned long long>(s.subjectsSubscribed),
                static_cast<unsigned long long>(s.refusedTopics),
                static_cast<unsigned long long>(s.subscribeFailures),
                static_cast<unsigned long long>(s.reconnections),
                static_cast<unsigned long long>(s.watcherResumes));
  return line;
}
#endif

}  // namespace

// Runs in stages: options, then the source and the engine, then the server, then a polling loop
// until something asks it to end. Exit status 2 stands for a bad option or a source that cannot
// start, 1 for a server that cannot listen, and 0 for --help or an ordered stop. The locals' order
// matters, because they are destroyed in reverse and several lambdas hold references to them.
int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  // --help comes back as -1 and must leave with status 0; other nonzero results are already the
  // exit status.
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  // In place before the engine and the server are built, so that a SIGUSR1 during a slow start is
  // noted and answered later by the loop.
  InstallSignalHandlers();
  // Has to come before threads are started: glibc gives threads arenas as they first allocate, and
  // the limit does not remove arenas that already exist.
  BoundRetainedMemory();
  std::string logProblem;
  if (!TALQ::Logs::ConfigureLogOptions(options.logFile, options.logLevel, &logProblem)) {
    std::fprintf(stderr, "ovlen-daemon: bad value for --log-file: %s\n", logProblem.c_str());
    return 2;
  }

  ovlen::refdaemon::Config config;
  config.updatesPerSecond = options.rate;
  config.tick = std::chrono::milliseconds(options.tickMs);
  config.mirqDelay = std::chrono::milliseconds(options.mirqDelayMs);
  config.mirqScript = options.mirqScript;
  config.echo = options.echo;
  // The data source: the simulated one unless --source nats.
  ovlen::refdaemon::Engine::SourceFactory makeSource;
  // Both functions stay empty for the simulated source, and are tested before they are called.
  std::function<std::string()> sourceStatistics;
  std::function<void(ovlen::refdaemon::Engine&)> installSourceControl;
  if (options.natsSource) {
#if defined(OVLEN_HAVE_NATS)
    // Shared because std::function needs a callable that can be copied. The factory moves the
    // settings out, secrets included, so it is good for one call.
    auto settings = std::make_shared<ovlen::refdaemon::nats::NatsSettings>();
    std::string why;
    if (!NatsSettingsOf(options, settings.get(), &why)) {
      std::fprintf(stderr, "ovlen-daemon: %s\n", why.c_str());
      return 2;
    }
    // A cell for the source's address, empty until the factory runs. The engine's side gets the
    // ownership through the returned unique_ptr; the pointer here is only borrowed, so it may be
    // used only while the engine keeps the source.
    auto made = std::make_shared<ovlen::refdaemon::nats::NatsSource*>(nullptr);
    makeSource = [settings, made](const ovlen::refdaemon::SourceContext& context) {
      auto source = std::make_unique<ovlen::refdaemon::nats::NatsSource>(context, std::move(*settings));
      *made = source.get();
      return std::unique_ptr<ovlen::refdaemon::Source>(std::move(source));
    };
    // Reads the cell at the time of the call, not now, when no source has been made yet. Without a
    // source it gives an empty string.
    sourceStatistics = [made] { return *made != nullptr ? NatsStatisticsLine((*made)->Statistics()) : std::string(); };
    // Put off until main has an engine to install it on. The inner lambda copies `made`, so the
    // cell outlives this block.
    installSourceControl = [made](ovlen::refdaemon::Engine& engine) {
      ovlen::refdaemon::nats::InstallSourceStats(engine, [made] { return (*made)->Statistics(); });
    };
#else
    std::fprintf(stderr, "ovlen-daemon: bad value for --source: nats (this build has no NATS client)\n");
    return 2;
#endif
  }
  std::shared_ptr<ovlen::refdaemon::Engine> engine;
  try {
    // Building the bus source may throw, for which the catch below turns the exception's text into
    // one line and a status. With the simulated source makeSource is passed empty.
    engine = std::make_shared<ovlen::refdaemon::Engine>(config, makeSource);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovlen-daemon: the data source cannot start: %s\n", e.what());
    return 2;
  }
  // Widened before the shift: the largest budget accepted, 1048576 MiB, is 2^40 bytes and would
  // not fit in 32 bits. 0 stays 0, which means no budget.
  engine->SetClientBudget(static_cast<uint64_t>(options.clientBudgetMiB) << 20);

  // Declared before the server because the log function refers to it; the server, destroyed first,
  // can then still write its last lines.
  TALQ::Logs::StreamLines standardError(stderr);
  ovlen::server::ServerOptions serverOptions;
  if (!options.traceFile.empty()) {
    std::string traceProblem;
    serverOptions.trace =
        ovlen::trace::TraceWriter::Open(options.traceFile, ovlen::trace::kDefaultMaxTraceBytes, &traceProblem);
    // A trace that was asked for but cannot be opened stops the start, so that nobody waits for a
    // recording that is not being made.
    if (!serverOptions.trace) {
      std::fprintf(stderr, "ovlen-daemon: bad value for --trace: %s\n", traceProblem.c_str());
      return 2;
    }
  }
  serverOptions.service = options.service;
  serverOptions.heartbeatMs = options.heartbeatMs;
  serverOptions.ioThreads = static_cast<unsigned>(options.ioThreads);
  // Only the -1 of an option not given brings in the default; a 0 from the command line is handed
  // on as 0.
  serverOptions.maxConnections =
      options.maxConnections >= 0 ? static_cast<size_t>(options.maxConnections) : DefaultMaxConnections();
  serverOptions.handlerThreads = static_cast<unsigned>(options.handlerThreads);
  serverOptions.helloDeadlineMs = static_cast<uint32_t>(options.helloDeadlineMs);
  // The cast comes first so that the product is computed in size_t; the default of 64 gives
  // 67108864 bytes.
  serverOptions.maxQueuedBytes = static_cast<size_t>(options.writeQueueMiB) * 1024 * 1024;
  serverOptions.queueGrace = std::chrono::milliseconds(options.queueGraceMs);
  if (!options.quiet) {
    // With --quiet this function stays empty, which is why the loop tests it before logging the
    // source's figures.
    serverOptions.log = [&standardError](std::string_view line) { standardError.Write("ovlen-daemon: ", line); };
  }
  // Atomic because the hook that sets it may run on another thread than the loop that reads it.
  std::atomic<bool> stopRequested{false};
  ovlen::server::DaemonServer server(engine, serverOptions);
  ovlen::refdaemon::ControlHooks hooks;
  // The stop hook just raises the flag. The loop sees it on its next round and calls Stop from the
  // main thread, outside the control request that asked for it.
  hooks.stop = [&stopRequested] { stopRequested.store(true); };
  hooks.serverStats = [&server] { return server.Statistics(); };
  hooks.clientStats = [&server] { return server.ClientStatistics(); };
  // Handlers are installed before Start, so that the first client to connect already finds them.
  ovlen::refdaemon::InstallControlHandlers(*engine, hooks);
  if (installSourceControl) installSourceControl(*engine);

  std::string why;
  // On failure `why` holds the text and the HRESULT the code. Logs are flushed before leaving,
  // since the normal end of main is not reached.
  const HRESULT started = server.Start(&why);
  if (FAILED(started)) {
    std::fprintf(stderr, "ovlen-daemon: cannot listen (0x%08lX): %s\n",
                 static_cast<unsigned long>(static_cast<ULONG>(started)), why.c_str());
    TALQ::Logs::FlushLogs();
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  // Taken after Start has succeeded, so --duration and the simulated events count from when the
  // daemon listens, not from process start. The steady clock keeps them apart from changes to the
  // system time.
  const auto begin = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
  // Each marks a simulated event as done, because its time stays in the past on all later rounds
  // and it would otherwise fire every 20 ms.
  bool agentFailed = false, agentInitialized = false, daemonQuit = false;
  // The first periodic statistics come after one whole interval, not at the start.
  double statsDueS = static_cast<double>(options.statsEveryS);
  std::string reason = "stopped";
  for (;;) {
    // Reasons to end are tested before the events, and the first that holds gives the text passed
    // to Stop: a signal goes before a control request, and that before the duration.
    if (TALQ::Tools::StopRequested().load()) {
      reason = "stopped by signal";
      break;
    }
    if (stopRequested.load()) {
      reason = "stopped by request";
      break;
    }
    // One reading serves the whole round. With --duration 5 and --agent-failed-at 5, the round
    // that first sees 5 seconds ends the loop and the event is not sent.
    const double now = seconds();
    if (options.durationS > 0 && now >= options.durationS) {
      reason = "duration over";
      break;
    }
    if (!agentFailed && options.agentFailedAtS >= 0 && now >= options.agentFailedAtS) {
      agentFailed = true;
      engine->SimulateAgentFailed();
    }
    if (!agentInitialized && options.agentInitializedAtS >= 0 && now >= options.agentInitializedAtS) {
      agentInitialized = true;
      engine->SimulateAgentInitialized();
    }
    // Calls the engine's simulation and nothing more; the loop goes on, so the process keeps
    // running until one of the reasons above ends it.
    if (!daemonQuit && options.daemonQuitAtS >= 0 && now >= options.daemonQuitAtS) {
      daemonQuit = true;
      engine->SimulateDaemonQuit();
    }
    // Called on every round, even when the periodic statistics are due too, so that both together
    // give one set of lines.
    bool logStats = StatsRequested();
    if (options.statsEveryS > 0 && now >= statsDueS) {
      logStats = true;
      // Counted from now and not from the time it was due. Statistics written at 10.015 s with an
      // interval of 10 come next at 20.015 s, and a long stall is followed by one set, not by a
      // burst to catch up.
      statsDueS = now + static_cast<double>(options.statsEveryS);
    }
    if (logStats) {
      server.LogStatistics();
      if (sourceStatistics && serverOptions.log) serverOptions.log(sourceStatistics());
    }
    // Sets how soon the loop notices a flag or a due time, about 20 ms, and keeps it from using a
    // whole processor while idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stop comes before the flush, so that what it logs on the way out is written as well.
  server.Stop(reason);
  TALQ::Logs::FlushLogs();
  return 0;
}
