/*
 * Keeps per-key progress and overall totals from what each fetch delivered. The index maps a key
 * to its position in m_topics, which stays valid because topics are only appended. Apply measures
 * progress as differences of sequence numbers, and NoteLoss resets that baseline for the next
 * daemon. Fill copies the result out for the summary.
 */
#include "HostStatistics.h"

namespace ovlen_demo {

void HostStatistics::Reserve(size_t topics) {
  m_topics.reserve(topics);
  m_index.reserve(topics);
}

void HostStatistics::AddTopic(const Topic& topic) {
  // Must precede the push_back: the size is then the new topic's position. For a duplicate key the
  // first topic keeps the index entry.
  m_index.emplace(topic.key, m_topics.size());
  m_topics.push_back(topic);
}

void HostStatistics::CountFetch(bool gotArray, LONG count, Clock::time_point at, bool daemonAway) {
  if (!gotArray) {
    if (daemonAway) {
      ++m_failedFetchesInOutage;
    } else {
      // The news of a loss may still be on its way, so the time is kept for NoteLoss to judge.
      m_failedFetches.push_back(at);
    }
    return;
  }
  ++m_fetches;
  if (count == 0) ++m_emptyFetches;
}

std::optional<uint64_t> HostStatistics::Apply(const Entry& entry, uint64_t nowMicros, bool pastCancelGrace) {
  const auto found = m_index.find(entry.key);
  if (found == m_index.end()) {
    ++m_unknownKeys;
    return std::nullopt;
  }
  Topic& topic = m_topics[found->second];
  if (entry.sequence <= topic.lastSequence) {
    ++m_staleEntries;
    return std::nullopt;
  }
  if (topic.cancelled && pastCancelGrace) ++m_lateAfterCancel;
  // Updates of a key between two fetches are conflated into one entry; the
  // sequence number says how many there were.
  const uint64_t steps = entry.sequence - topic.lastSequence;
  topic.lastSequence = entry.sequence;
  topic.updates += steps;
  topic.updatesSinceLoss += steps;
  ++topic.entries;
  topic.value = entry.value;
  m_updates += steps;
  ++m_entries;
  // A timestamp ahead of our clock gives 0 rather than a wrapped unsigned difference.
  const uint64_t latencyNs = nowMicros > entry.timeMicros ? (nowMicros - entry.timeMicros) * 1000 : 0;
  m_latency.Record(latencyNs);
  return latencyNs;
}

void HostStatistics::NoteLoss(Clock::time_point at) {
  // A fetch fails at once when the connection breaks and the news follows
  // straight after; a second is ample.
  while (!m_failedFetches.empty() && m_failedFetches.back() >= at - std::chrono::seconds(1)) {
    m_failedFetches.pop_back();
    ++m_failedFetchesInOutage;
  }
  for (Topic& topic : m_topics) {
    // Without this, the next daemon's low sequence numbers would be dropped as stale.
    topic.lastSequence = 0;
    topic.updatesSinceLoss = 0;
  }
  m_updatesAtLastLoss = m_updates;
}

void HostStatistics::CountLive(long* live, long* withDataSinceLoss) const {
  *live = 0;
  *withDataSinceLoss = 0;
  for (const Topic& topic : m_topics) {
    if (topic.cancelled) continue;
    ++*live;
    if (topic.updatesSinceLoss > 0) ++*withDataSinceLoss;
  }
}

void HostStatistics::NoteMirq(MirqStatus status, double at) {
  m_mirq = status;
  // Negative means not seen yet, so only the first time is kept.
  if (status == MirqStatus::Pending && m_mirqPendingAt < 0) m_mirqPendingAt = at;
  if (status == MirqStatus::Succeeded && m_mirqSucceededAt < 0) m_mirqSucceededAt = at;
}

void HostStatistics::Fill(Summary& s) const {
  // Adds to the summary's counts while the rest is assigned, so `s` should start out zeroed.
  for (const Topic& topic : m_topics) ++(topic.updates > 0 ? s.keysWithData : s.keysWithoutData);
  s.notifications = m_notifications;
  s.fetches = m_fetches;
  s.emptyFetches = m_emptyFetches;
  s.entries = m_entries;
  s.updates = m_updates;
  s.failedFetches = m_failedFetches.size();
  s.failedFetchesInOutage = m_failedFetchesInOutage;
  s.updatesFromKilled = m_updatesAtLastLoss;
  s.badEntries = m_badEntries;
  s.unknownKeys = m_unknownKeys;
  s.staleEntries = m_staleEntries;
  s.lateAfterCancel = m_lateAfterCancel;
  s.latencySamples = m_latency.Count();
  s.p50 = m_latency.Quantile(0.50);
  s.p90 = m_latency.Quantile(0.90);
  s.p99 = m_latency.Quantile(0.99);
  s.max = m_latency.Max();
  s.mirq = m_mirq;
  s.mirqPendingAt = m_mirqPendingAt;
  s.mirqSucceededAt = m_mirqSucceededAt;
}

}  // namespace ovlen_demo
