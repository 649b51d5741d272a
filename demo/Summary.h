// The demo host's end-of-run summary: plain figures, no handles, so that the
// verification and the report can be checked with made-up values.
#ifndef OVLEN_DEMO_SUMMARY_H_
#define OVLEN_DEMO_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ovlen_demo {

// The batcher's MIRQ status as the host last saw it.
enum class MirqStatus { Unknown, Pending, Succeeded, Failed };

inline const char* MirqName(MirqStatus status) {
  switch (status) {
    case MirqStatus::Unknown: return "unknown";
    case MirqStatus::Pending: return "pending";
    case MirqStatus::Succeeded: return "succeeded";
    case MirqStatus::Failed: return "failed";
  }
  return "?";
}

// The batcher's delivery statistics at the end (OvlenDeliveryStatistics).
struct DeliveryFigures {
  bool known = false;
  uint64_t flushes = 0, rowsLastBatch = 0, failedSends = 0, failedBuilds = 0, retries = 0;
  double rowsPerBatchMean = 0;
  uint64_t recordsPosted = 0, recordsDispatched = 0, recordsDropped = 0;
  uint64_t recordsFolded = 0, recordsWaitingPeak = 0;
  uint64_t dataReadySamples = 0;
  double dataReadyP50Us = 0, dataReadyP99Us = 0;
  uint64_t dataReadyMaxUs = 0;
  uint64_t connectionLosses = 0, reconnections = 0, syncCallsTimedOut = 0;
};

struct Summary {
  // The run.
  double duration = 0;  // asked for, seconds
  double elapsed = 0;   // until the loop ended
  bool interrupted = false;
  long stallWindowMs = 0;  // --stall-window
  long windowStalls = 0;   // how often the window thread stopped pumping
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
  uint64_t daemonUpdates = 0;    // updates the daemon produced, every key of this host
  uint64_t daemonNotices = 0;    // "DataReady" notices the daemon sent this host
  uint64_t keptProduced = 0;     // produced for keys kept to the end
  uint64_t lost = 0;             // of those, never received

  // What the listeners refused.
  uint64_t failedFetches = 0;    // fetches that returned no array, the daemon up
  uint64_t failedFetchesInOutage = 0;  // ... as the daemon died or while it was away
  uint64_t badEntries = 0;       // malformed entries, or replies of the wrong shape
  uint64_t unknownKeys = 0;      // entries for keys never subscribed
  uint64_t staleEntries = 0;     // entries whose sequence number did not advance
  uint64_t lateAfterCancel = 0;  // entries for cancelled keys after the grace period

  // The daemon at the end.
  bool drained = false;             // no pending entries once the source stopped
  long cancelledStillLive = 0;      // keys cancelled half way but live at the daemon
  bool noTopicsLeft = false;        // no live topic after the last cancel

  // Latency from the daemon's update to the listener's receipt, in ns.
  uint64_t latencySamples = 0;
  uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0;

  // Calls from the second thread.
  uint64_t perIdCalls = 0;
  uint64_t perIdWithData = 0;
  uint64_t perIdBad = 0;  // replies of the wrong shape or for another key
  uint64_t echoOk = 0;
  uint64_t echoBad = 0;
  uint64_t echoUnanswered = 0;  // no reply at all (no daemon to answer)
  uint64_t notesSent = 0;
  uint64_t notesCounted = 0;  // by the daemon (the last one, after a loss)
  bool probeThrew = false;

  // Lifecycle events: simulated by the daemon, and received by the listener
  // (as Lifecycle.h tells them from losses and recoveries). Excused: sent
  // but never received, with a loss of the connection after the send.
  int agentFailedSent = 0;
  int agentInitializedSent = 0;
  int daemonQuitSent = 0;
  int agentFailed = 0;
  int agentInitialized = 0;
  int daemonClosed = 0;
  int agentFailedExcused = 0;
  int agentInitializedExcused = 0;
  int daemonQuitExcused = 0;

  // The connection to the daemon: losses the batcher told (not the simulated
  // quit) and recoveries; the loss check covers the last daemon only.
  int losses = 0;
  int recoveries = 0;
  int unexplainedInitialized = 0;  // agent initialisations neither simulated nor a recovery
  double lastRecoveryAt = -1;      // seconds from the start, -1: none
  long liveKeys = 0;               // subscribed until the final check
  long liveKeysWithDataSinceRecovery = 0;  // of those, with data from the last daemon
  uint64_t updatesFromKilled = 0;  // received from daemons that were lost later
  uint64_t killedProducedRead = 0;  // their production, as their counters last read showed
  bool lossCheckMade = true;       // the last daemon's keys and totals could be read
  std::vector<std::string> notes;  // control calls skipped or repeated, and why

  // MIRQ.
  long mirqDelayMs = 0;  // when the daemon was told to report success
  DeliveryFigures delivery;
  MirqStatus mirq = MirqStatus::Unknown;  // before the final daemon quit, if one was simulated
  // After the final daemon quit: a quitting daemon's status is unknown again.
  bool mirqAfterQuitSeen = false;
  MirqStatus mirqAfterQuit = MirqStatus::Unknown;
  double mirqPendingAt = -1;    // seconds from the start, -1: never seen
  double mirqSucceededAt = -1;
};

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_SUMMARY_H_
