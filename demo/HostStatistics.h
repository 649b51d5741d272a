// What the demo host's window thread has seen: each subscribed key's state
// and the totals over all of them. Window thread only.
#ifndef OVLEN_DEMO_HOSTSTATISTICS_H_
#define OVLEN_DEMO_HOSTSTATISTICS_H_

#include <windows.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "LatencyHistogram.h"
#include "OvlenFunctionBatcher.h"
#include "OvlenTypes.h"
#include "Summary.h"
#include "UpdatedDataReply.h"

namespace ovlen_demo {

// One subscribed key.
struct Topic {
  LONG id = 0;
  TALQ::EFunctionType type{};
  RequestKey key = 0;
  bool cancelled = false;
  uint64_t lastSequence = 0;  // latest sequence number applied from the current daemon
  uint64_t updates = 0;       // updates received (sequence steps), every daemon
  uint64_t updatesSinceLoss = 0;  // ... from the daemon after the last loss
  uint64_t entries = 0;       // entries applied
  double value = 0.0;
};

class HostStatistics {
 public:
  void Reserve(size_t topics);
  void AddTopic(const Topic& topic);
  const std::vector<Topic>& Topics() const { return m_topics; }
  void MarkCancelled(size_t topic) { m_topics[topic].cancelled = true; }

  void CountNotification() { ++m_notifications; }
  // A fetch made at `at` that returned an array of `count` entries, or none;
  // `daemonAway`: the connection is known to be lost.
  void CountFetch(bool gotArray, LONG count, Clock::time_point at, bool daemonAway);
  // The connection to the daemon was lost (told at `at`): the next entries
  // come from another daemon, whose sequence numbers start again; fetches
  // that failed just before were failing with it.
  void NoteLoss(Clock::time_point at);
  uint64_t UpdatesFromLostDaemons() const { return m_updatesAtLastLoss; }
  // Keys not cancelled, and those of them with data since the last loss.
  void CountLive(long* live, long* withDataSinceLoss) const;
  void CountBadEntries(uint64_t n) { m_badEntries += n; }
  // Applies an entry received at `nowMicros` (the daemon's clock), unless it
  // is for an unknown key or does not advance its key's sequence number.
  // Returns the entry's latency in ns when applied. `pastCancelGrace`: keys
  // cancelled half way should have stopped receiving by now.
  std::optional<uint64_t> Apply(const Entry& entry, uint64_t nowMicros, bool pastCancelGrace);

  // Notes a change of the MIRQ status, `at` seconds from the start.
  void NoteMirq(MirqStatus status, double at);
  MirqStatus Mirq() const { return m_mirq; }

  uint64_t Updates() const { return m_updates; }
  uint64_t Notifications() const { return m_notifications; }

  // Copies the totals, the latency figures and the MIRQ history.
  void Fill(Summary& summary) const;

 private:
  std::vector<Topic> m_topics;
  std::unordered_map<RequestKey, size_t> m_index;

  uint64_t m_notifications = 0;
  uint64_t m_fetches = 0;
  uint64_t m_emptyFetches = 0;
  uint64_t m_failedFetchesInOutage = 0;
  std::deque<Clock::time_point> m_failedFetches;  // not (yet) explained by a loss
  uint64_t m_updatesAtLastLoss = 0;
  uint64_t m_entries = 0;
  uint64_t m_updates = 0;
  uint64_t m_badEntries = 0;
  uint64_t m_unknownKeys = 0;
  uint64_t m_staleEntries = 0;
  uint64_t m_lateAfterCancel = 0;
  LatencyHistogram m_latency;

  // MIRQ status and when each state was first seen.
  MirqStatus m_mirq = MirqStatus::Unknown;
  double m_mirqPendingAt = -1;
  double m_mirqSucceededAt = -1;
};

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_HOSTSTATISTICS_H_
