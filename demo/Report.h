// The demo host's end-of-run summary: the figures, the checks that failed,
// and their table and JSON forms.
#ifndef OVLEN_DEMO_REPORT_H_
#define OVLEN_DEMO_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ovlen_demo {

struct Summary {
  // The run.
  double duration = 0;  // asked for, seconds
  double elapsed = 0;   // until the loop ended
  bool interrupted = false;
  long types = 0;
  double rate = 0;  // daemon updates per second over all keys

  // Subscriptions.
  long subscribed = 0;
  long cancelledHalfWay = 0;
  long keysWithData = 0;
  long keysWithoutData = 0;

  // What the listeners received and what the daemon produced.
  uint64_t notifications = 0;
  uint64_t fetches = 0;
  uint64_t emptyFetches = 0;
  uint64_t entries = 0;
  uint64_t updates = 0;          // sequence steps over every key
  uint64_t daemonUpdates = 0;    // updates the daemon produced, every key
  uint64_t daemonNotices = 0;    // "DataReady" notices the daemon sent
  uint64_t keptProduced = 0;     // produced for keys kept to the end
  uint64_t lost = 0;             // of those, never received

  // Latency from the daemon's update to the listener's receipt, in ns.
  uint64_t latencySamples = 0;
  uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0;

  // Calls from the second thread.
  uint64_t perIdCalls = 0;
  uint64_t perIdWithData = 0;
  uint64_t echoOk = 0;
  uint64_t notesSent = 0;
  uint64_t notesCounted = 0;  // by the daemon

  // Lifecycle and MIRQ.
  int agentFailed = 0;
  int agentInitialized = 0;
  int daemonClosed = 0;
  std::string mirq;
  double mirqPendingAt = -1;    // seconds from the start, -1: never seen
  double mirqSucceededAt = -1;

  std::vector<std::string> failures;
};

// "850ns", "12.3us", "0.42ms", "1.20s".
std::string FormatNs(uint64_t ns);

void PrintSummary(const Summary& summary, std::FILE* out);

// Writes the JSON form to `path` ("-": standard output). False when the
// file cannot be written (a message is printed).
bool WriteJson(const Summary& summary, const std::string& path);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_REPORT_H_
