// The demo host's command line.
#ifndef OVLEN_DEMO_OPTIONS_H_
#define OVLEN_DEMO_OPTIONS_H_

#include <string>

namespace ovlen_demo {

// The batcher's service identifier. The batcher does not let a host choose
// it, so the demo's control client names the same daemon by the same value.
inline constexpr wchar_t kBatcherServiceId[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

struct Options {
  long ids = 1000;           // subscriptions, spread over the types
  long types = 4;            // function types 1..types
  double rate = 10.0;        // updates per second of each subscribed key
  double duration = 5.0;     // seconds
  long mirqDelayMs = 500;    // the daemon reports MIRQ succeeded after this
  bool cancelHalf = false;   // cancel every other key half way through
  bool events = true;        // simulate agent failure / initialisation and daemon quit
  bool quiet = false;        // no status line
  std::string logFile;       // the logging libraries' file (empty: environment)
  std::string logLevel;      // trace, debug, info, error, off (empty: environment)
  bool json = false;         // write a JSON summary
  std::string jsonPath;      // where ("-": standard output)
  bool daemon = false;       // over the daemon process (the local transport), not the embedded engine
  long stallWindowMs = 0;    // the window thread stops pumping for this long every second (0: never)
  std::string valuesFile;    // where to write each key's last fetched value at the end (empty: nowhere)
  // The daemon's service identifier for the control client: the batcher's
  // own, which a host cannot change (so there is no option for it).
  std::wstring serviceId = kBatcherServiceId;
};

// Parses argv into `options`. Returns 0 to run, -1 after printing --help
// (exit 0), or 2 after printing an error.
int ParseOptions(int argc, char** argv, Options& options);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_OPTIONS_H_
