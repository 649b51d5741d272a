/*
 * Turns batcher callbacks into statistics and status output, all on the window thread. Pump
 * dispatches the messages through which the listeners call back into OnDataReady and OnNotice.
 * OnDataReady fetches and applies entries; OnNotice lets the tally interpret a notice and acts on
 * the counts that changed. Open has to come before subscribing, cancelling or pumping, since these
 * use the batcher unchecked, and none of them may follow Close.
 */
#include "Host.h"

#include <oleauto.h>
#include <atlbase.h>

#include <cwchar>
#include <memory>
#include <string>

#include "UpdatedDataReply.h"
#include "ole/OleOwners.h"

namespace ovlen_demo {

namespace {

MirqStatus FromBatcher(COvlenFunctionBatcher::MIRQ_STATUS status) {
  switch (status) {
    case COvlenFunctionBatcher::MIRQ_STATUS_UNKNOWN: return MirqStatus::Unknown;
    case COvlenFunctionBatcher::MIRQ_STATUS_PENDING: return MirqStatus::Pending;
    case COvlenFunctionBatcher::MIRQ_STATUS_SUCCEEDED: return MirqStatus::Succeeded;
    case COvlenFunctionBatcher::MIRQ_STATUS_FAILED: return MirqStatus::Failed;
  }
  return MirqStatus::Unknown;
}

}  // namespace

LONG TypeListener::OnDataReady(TALQ::EFunctionType type) { return m_host.OnDataReady(type); }

LONG LifecycleListener::OnDaemonClosed() {
  // Counts the raw notice, whatever the tally makes of it: the answer to a simulated quit counts
  // here without being a loss at that point.
  ++daemonClosed;
  m_host.OnNotice(Notice::DaemonClosed);
  return 0;
}
LONG LifecycleListener::OnAgentFailed() {
  ++agentFailed;
  m_host.OnNotice(Notice::AgentFailed);
  return 0;
}
LONG LifecycleListener::OnAgentInitialized() {
  ++agentInitialized;
  m_host.OnNotice(Notice::AgentInitialized);
  return 0;
}

// Compares the tally's counts before and after. One notice can raise both, when an agent's start
// reveals a loss already over, so the two tests are independent and the loss is handled first.
void Host::OnNotice(Notice notice) {
  const int losses = m_tally.Losses();
  const int recoveries = m_tally.Recoveries();
  m_tally.Received(notice);
  const Clock::time_point now = Clock::now();
  if (m_tally.Losses() > losses) {
    m_stats.NoteLoss(now);
    m_status.Event(now, Figures(), "daemon lost (loss " + std::to_string(m_tally.Losses()) + ")");
  }
  if (m_tally.Recoveries() > recoveries) {
    m_lastRecoveryAt = Seconds(now - m_start);
    m_status.Event(now, Figures(), "daemon recovered (recovery " + std::to_string(m_tally.Recoveries()) + ")");
  }
}

Host::~Host() { Close(); }

void Host::Open() {
  m_batcher = COvlenFunctionBatcher::GetFunctionBatcher();
  m_batcher->AddNQEventsListener(&m_lifecycle);
  // Set only once the add has returned, so that Close never removes a listener that was not added.
  m_lifecycleAdded = true;
}

void Host::Close() {
  if (m_batcher == nullptr) return;
  if (m_lifecycleAdded) m_batcher->RemoveNQEventsListener(&m_lifecycle);
  m_lifecycleAdded = false;
  m_batcher.reset();
}

// `types` must be at least 1 when there are ids, because of the modulo. With ids 5 and types 2,
// type 1 gets 1000, 1002 and 1004, and type 2 gets 1001 and 1003.
void Host::SubscribeAll(long ids, long types) {
  const DWORD pid = GetCurrentProcessId();
  std::vector<TALQ::EFunctionType> typeIds;
  for (long t = 1; t <= types; ++t) {
    typeIds.push_back(static_cast<TALQ::EFunctionType>(t));
    m_listeners.push_back(std::make_unique<TypeListener>(*this));
  }
  m_stats.Reserve(static_cast<size_t>(ids));
  for (long i = 0; i < ids; ++i) {
    const size_t t = static_cast<size_t>(i % types);
    Topic topic;
    topic.id = static_cast<LONG>(1000 + i);
    topic.type = typeIds[t];
    // The key the batcher composes; the daemon's entries carry it.
    topic.key = ovlen::ComposeRequestKey(topic.type, pid, topic.id);
    // The parameters travel with the subscription; the batcher copies them.
    wchar_t text[64];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"field=last;id=%ld", static_cast<long>(topic.id));
    CComVariant params(text);
    // Recorded before subscribing, so that an entry finds its key however early it arrives.
    m_stats.AddTopic(topic);
    m_batcher->Subscribe(m_listeners[t].get(), topic.type, topic.id, params);
    ++m_live;
  }
}

std::vector<Topic> Host::KeptTopics() const {
  std::vector<Topic> kept;
  const std::vector<Topic>& topics = m_stats.Topics();
  for (size_t i = 0; i < topics.size(); i += 2) kept.push_back(topics[i]);
  return kept;
}

// Takes the odd positions, the complement of KeptTopics: of five topics, 1 and 3 go. Meant to run
// once and before CancelAll, as it does not look at the cancelled flag and would lower m_live
// again.
void Host::CancelHalf() {
  const std::vector<Topic>& topics = m_stats.Topics();
  for (size_t i = 1; i < topics.size(); i += 2) {
    m_batcher->Cancel(topics[i].type, topics[i].id);
    m_stats.MarkCancelled(i);
    --m_live;
  }
  m_cancelledHalf = true;
  m_cancelTime = Clock::now();
}

void Host::CancelAll() {
  const std::vector<Topic>& topics = m_stats.Topics();
  for (size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].cancelled) continue;
    m_batcher->Cancel(topics[i].type, topics[i].id);
    m_stats.MarkCancelled(i);
    --m_live;
  }
}

// The status is polled once per Pump, so one that comes and goes between two polls leaves no
// trace.
void Host::NoteMirq() {
  const MirqStatus status = FromBatcher(m_batcher->GetMirqStatus());
  if (status == m_stats.Mirq()) return;
  m_stats.NoteMirq(status, Seconds(Clock::now() - m_start));
}

void Host::Pump() {
  MSG msg;
  for (int i = 0; i < 512 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  NoteMirq();
  if (m_afterPump && !m_inAfterPump) {
    m_inAfterPump = true;
    try {
      m_afterPump();
    } catch (...) {
      // Cleared on a throw too; otherwise the hook would never run again.
      m_inAfterPump = false;
      throw;
    }
    m_inAfterPump = false;
  }
}

LONG Host::OnDataReady(TALQ::EFunctionType type) {
  m_stats.CountNotification();
  // Stays -1 if the fetch leaves it untouched, which keeps that case apart from a genuine count of
  // 0.
  LONG count = -1;
  SAFEARRAY* handedOver = nullptr;
  m_batcher->GetAllUpdatedData(type, 0, &count, &handedOver);
  const ovlen::ole::SafeArray data(handedOver);  // ours to destroy
  m_stats.CountFetch(data.get() != nullptr, count, Clock::now(), m_tally.State() == LifecycleTally::Connection::Down);
  if (data.get() == nullptr) return 0;
  // Read once after the fetch: all entries of the array share one arrival time.
  const uint64_t now = NowMicros();
  // Entries already under way when CancelHalf ran are tolerated for a second: cancelled at 5.0 s,
  // one at 5.4 s is not late, one at 6.2 s is.
  const bool pastCancelGrace = m_cancelledHalf && Clock::now() > m_cancelTime + std::chrono::seconds(1);
  const uint64_t malformed = ReadEntries(data.get(), count, [&](const Entry& entry) {
    if (const auto latencyNs = m_stats.Apply(entry, now, pastCancelGrace)) m_status.RecordLatency(*latencyNs);
  });
  m_stats.CountBadEntries(malformed);
  return 0;
}

}  // namespace ovlen_demo
