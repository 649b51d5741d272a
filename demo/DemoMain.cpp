// ovlen-demo: an add-in host over the embedded reference daemon, or with
// --daemon over the reference daemon in its own process.
//
// The main thread is the window thread: it creates the function batcher,
// registers a lifecycle listener, subscribes --ids keys spread over --types
// function types, and runs a message loop. Each type's listener fetches the
// type's updated entries when told that data is ready and applies them. A
// second thread exercises the calls allowed on any thread (per-key fetches
// and pass-through messages). At the end the source is stopped, the last
// entries are drained, the host's totals are checked against the daemon's,
// and a summary is printed. Exit status: 0 when every check held, 1 when one
// failed, 130 after Ctrl-C, 2 on a usage error.
//
// The parts: Scenario (what the host does when), DaemonControl (what it
// asks of the daemon directly: the engine, or its control requests), Host (the batcher and its
// listeners on the window thread), HostStatistics (what the host has seen),
// StatusLine, AnyThreadProbe (the second thread), Verification (the checks,
// from the summary alone) and Report (the summary's table and JSON).
#include <windows.h>
#include <atlbase.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "DaemonControl.h"
#include "Options.h"
#include "Scenario.h"
#include "logging/LogOptions.h"
#include "logging/LogSettings.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "rpc/LocalTransport.h"
#include "rpc/RpcTransport.h"
#include "tools/CommandLine.h"

namespace {

// `text` as UTF-8, for standard error.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int wide = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovlen_demo;
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  // With the JSON on standard output, the human-readable lines go to stderr.
  std::FILE* out = options.json && options.jsonPath == "-" ? stderr : stdout;
  std::string logProblem;
  if (!TALQ::Logs::ConfigureLogOptions(options.logFile, options.logLevel, &logProblem)) {
    std::fprintf(stderr, "ovlen-demo: bad value for --log-file: %s\n", logProblem.c_str());
    return 2;
  }
  TALQ::Tools::InstallStopHandler();
  int status = 1;
  std::wstring whyNoDaemon;  // the transport's last connection failure, when none answered
  try {
    if (options.daemon) {
      // The daemon process, chosen explicitly (whatever the environment says);
      // the batcher and the control client both reach it.
      std::shared_ptr<OvlenRpc::ITransportFactory> local = OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport);
      if (!local) {
        std::fprintf(stderr, "ovlen-demo: this build has no transport to a daemon process\n");
      } else {
        OvlenRpc::SetDefaultTransportFactory(std::move(local));
        std::unique_ptr<DaemonControl> daemon =
            MakeRemoteControl(options.serviceId, std::chrono::seconds(10), TALQ::Tools::StopRequested(), &whyNoDaemon);
        status = RunScenario(options, *daemon, out, TALQ::Tools::StopRequested());
      }
    } else {
      // The demo's default daemon is the embedded one, chosen explicitly.
      OvlenRpc::SetDefaultTransportFactory(ovlen::refdaemon::EmbeddedDaemon::Factory());
      std::unique_ptr<DaemonControl> daemon = MakeEngineControl(ovlen::refdaemon::EmbeddedDaemon::Instance());
      status = RunScenario(options, *daemon, out, TALQ::Tools::StopRequested());
    }
  } catch (const CAtlException& e) {
    const HRESULT hr = e;
    if (options.daemon && hr == OvlenRpc::kNotConnected) {
      std::fprintf(stderr, "ovlen-demo: no daemon answered within 10 s (is ovlen-daemon running as this user?)\n");
      if (!whyNoDaemon.empty()) {
        std::fprintf(stderr, "ovlen-demo: the last attempt: %s\n", Utf8(whyNoDaemon).c_str());
      }
    }
    // Through ULONG: a 64-bit long would sign-extend a failure code.
    std::fprintf(stderr, "ovlen-demo: failed with HRESULT 0x%08lx\n",
                 static_cast<unsigned long>(static_cast<ULONG>(hr)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovlen-demo: failed: %s\n", e.what());
  }
  TALQ::Logs::FlushLogs();
  return status;
}
