// ovlen-top: the statistics of a running daemon, asked over its control
// requests: one row per client process and the server's totals, printed
// once, as JSON (--json), or refreshed in the terminal (--watch).
#include <windows.h>
#include <oleauto.h>

#include <atlbase.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ipc/LocalChannel.h"
#include "refdaemon/engine/Control.h"
#include "rpc/LocalTransport.h"
#include "tools/CommandLine.h"
#include "top/LiveView.h"

namespace {

constexpr char kDefaultService[] = "{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";  // the batcher's

// The ranges and defaults in this text are written out by hand; they repeat the limits and initial
// values in main and must change with them.
void Usage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-top [--service ID] [--watch | --json] [--interval MS] [--count N]\n"
      "\n"
      "Asks the running daemon of a service (OvlenDaemon.ClientStats and\n"
      "OvlenDaemon.ServerStats) and prints one row per client process (its\n"
      "connections, topics, updates/s, notices/s, bytes in and out, write\n"
      "queue, connection age) and the server's totals. Rates are over the\n"
      "interval between two samples; this program's own connection is left out\n"
      "of the rows.\n"
      "\n"
      "  -s, --service ID   the daemon's service (the batcher's, {4F311F24-...})\n"
      "  --watch            refresh the screen every interval until Ctrl-C\n"
      "  --json             print one JSON object and exit\n"
      "  --interval MS      between samples, 100 to 60000 (1000)\n"
      "  --count N          with --watch: stop after N screens (0: never, the default)\n"
      "\n"
      "Exit status: 0; 1 when no daemon answers or it has no such requests;\n"
      "2 for a usage error.\n",
      out);
}

// The sink that Connect is given. This program only asks and waits for answers, so every event is
// accepted with S_OK and otherwise ignored.
class NoEvents final : public OvlenRpc::ITransportEvents {
 public:
  HRESULT OnCallback(const wchar_t*, const wchar_t*, VARIANT&) override { return S_OK; }
  HRESULT OnDaemonQuit() override { return S_OK; }
  HRESULT OnAgentFailed() override { return S_OK; }
  HRESULT OnAgentInitialized() override { return S_OK; }
  HRESULT OnReconnected() override { return S_OK; }
};

// One sample: both requests; false with *why when either fails.
bool Take(OvlenRpc::ITransport& daemon, ovlen::top::Sample* sample, std::string* why) {
  using namespace ovlen::refdaemon::control;
  // Neither request has an argument, so both send this empty variant.
  CComVariant none;
  CComVariant clients;
  HRESULT hr = daemon.SendSync(kClientStats, none, &clients);
  char code[16];
  // Anything but S_OK counts as no answer, other success codes included, because only S_OK is
  // taken to come with a table to read. The message below then tells a failed call from an answer
  // that could not be used.
  if (hr != S_OK || !ReadClientStats(clients, &sample->clients)) {
    // The cast through ULONG keeps the code at eight hex digits even where long has 64 bits and a
    // negative HRESULT would be sign-extended. E_FAIL prints as 0x80004005.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(hr)));
    *why = hr == OvlenRpc::kNotConnected ? std::string("no daemon answers")
           : FAILED(hr)                  ? "OvlenDaemon.ClientStats failed (" + std::string(code) + ")"
                                         : "OvlenDaemon.ClientStats answered no client table";
    return false;
  }
  CComVariant server;
  // The second request follows the first, so the two halves of a sample are close in time but not
  // from one instant. If this one fails, the sample already holds the new clients; main then exits
  // without using it.
  hr = daemon.SendSync(kServerStats, none, &server);
  if (hr != S_OK || !ReadServerStats(server, &sample->server)) {
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(hr)));
    *why = FAILED(hr) ? "OvlenDaemon.ServerStats failed (" + std::string(code) + ")"
                      : "OvlenDaemon.ServerStats answered no figures";
    return false;
  }
  return true;
}

// Sleeps `ms` in short steps; false when a stop was asked.
bool Pause(long ms) {
  // A steady clock, so that setting the system time neither stretches nor cuts the wait. The wait
  // can overrun by about one step, which does no harm because main measures the real time between
  // samples.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (TALQ::Tools::StopRequested().load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looks once more, since a stop may have come during the last sleep.
  return !TALQ::Tools::StopRequested().load();
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = kDefaultService;
  bool watch = false, json = false;
  long intervalMs = 1000, count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "--watch") {
      watch = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "-s" || arg == "--service") {
      if (!hasValue) {
        std::fputs("ovlen-top: missing value for --service\n", stderr);
        return 2;
      }
      service = argv[++i];
    } else if (arg == "--interval") {
      // hasValue is tested first, so argv[++i] is not read past the last argument. The increment
      // also consumes the value, which keeps the loop from taking it for an option.
      if (!hasValue || !TALQ::Tools::ParseLong(argv[++i], 100, 60000, intervalMs)) {
        std::fputs("ovlen-top: bad or missing value for --interval (100 to 60000 ms)\n", stderr);
        return 2;
      }
    } else if (arg == "--count") {
      if (!hasValue || !TALQ::Tools::ParseLong(argv[++i], 0, 1000000000, count)) {
        std::fputs("ovlen-top: bad or missing value for --count (0 to 1000000000)\n", stderr);
        return 2;
      }
    } else {
      std::fprintf(stderr, "ovlen-top: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (watch && json) {
    std::fputs("ovlen-top: --watch and --json exclude each other\n", stderr);
    return 2;
  }
  // Widens char by char, which is right for ASCII only; the identifiers described in the message
  // below are all ASCII.
  const std::wstring wideService(service.begin(), service.end());
  if (!ovlen::ipc::IsValidServiceId(wideService)) {
    std::fprintf(stderr, "ovlen-top: not a service identifier: %s ([A-Za-z0-9._{}-]{1,64})\n", service.c_str());
    return 2;
  }
  // From here on Ctrl-C only sets a flag, which is looked at in Pause. One that comes during the
  // connect or a request therefore takes effect when that call has returned.
  TALQ::Tools::InstallStopHandler();

  OvlenRpc::LocalTransportOptions options;
  options.connectWait = std::chrono::milliseconds(2000);
  options.callDeadline = std::chrono::milliseconds(5000);
  // Declared before the transport that is given its address, so it is destroyed after it.
  NoEvents events;
  std::unique_ptr<OvlenRpc::ITransport> daemon;
  try {
    daemon = OvlenRpc::MakeLocalTransportFactory(options)->Connect(wideService.c_str(), &events);
  } catch (const CAtlException& failure) {
    std::fprintf(stderr, "ovlen-top: cannot connect to service %s (0x%08lX)\n", service.c_str(),
                 static_cast<unsigned long>(static_cast<ULONG>(static_cast<HRESULT>(failure))));
    return 1;
  }
  // The daemon's rows are matched by pid, so this is what hides the program's own connection.
  const uint64_t self = GetCurrentProcessId();
  std::string why;
  ovlen::top::Sample earlier;
  if (!Take(*daemon, &earlier, &why)) {
    std::fprintf(stderr, "ovlen-top: service %s: %s\n", service.c_str(), why.c_str());
    return 1;
  }
  // Taken after the answers, as laterAt is, so that the two times stand at the same point of their
  // samples.
  auto earlierAt = std::chrono::steady_clock::now();
  // Without --watch the first complete pass returns from inside the loop, so --count has no effect
  // there. A count of 0 leaves only a stop or a failed sample to end a watch.
  for (long screens = 0; count == 0 || screens < count || !watch; ++screens) {
    // A stop is a normal end: it leads to Close and status 0, even when nothing has been printed
    // yet.
    if (!Pause(intervalMs)) break;
    ovlen::top::Sample later;
    if (!Take(*daemon, &later, &why)) {
      std::fprintf(stderr, "ovlen-top: service %s: %s\n", service.c_str(), why.c_str());
      return 1;
    }
    const auto laterAt = std::chrono::steady_clock::now();
    // Measured rather than taken from intervalMs, because the requests and the sleep's overrun add
    // to it: 1000 ms of pause and 30 ms of requests make 1.03. Since Pause has run its full time,
    // it cannot be 0.
    const double seconds = std::chrono::duration<double>(laterAt - earlierAt).count();
    const ovlen::top::View view = ovlen::top::Compare(earlier, later, seconds, self);
    if (json) {
      std::fputs(ovlen::top::Json(view, service, seconds).c_str(), stdout);
      return 0;
    }
    if (!watch) {
      std::fputs(ovlen::top::Screen(view, service).c_str(), stdout);
      return 0;
    }
    // Home, the screen with each line's rest cleared, then clear what an
    // earlier, longer screen left below it.
    std::string screen = "\x1b[H";
    for (const char c : ovlen::top::Screen(view, service)) screen += c == '\n' ? std::string("\x1b[K\n") : std::string(1, c);
    std::fputs((screen + "\x1b[J").c_str(), stdout);
    // Without the flush, part of a screen could stay in the buffer through the next pause.
    std::fflush(stdout);
    // The sample and its time move on together, so each screen shows the rates of the last
    // interval and not an average since the start.
    earlier = std::move(later);
    earlierAt = laterAt;
  }
  daemon->Close();
  return 0;
}
