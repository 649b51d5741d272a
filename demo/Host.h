// The demo's add-in host on the window thread: it owns the function batcher
// and its listeners, subscribes and cancels, dispatches messages, and feeds
// each fetch into its statistics and the status line's latency. Every member
// is called on the thread that called Open, which becomes the window thread.
#ifndef OVLEN_DEMO_HOST_H_
#define OVLEN_DEMO_HOST_H_

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Clock.h"
#include "HostStatistics.h"
#include "Lifecycle.h"
#include "OvlenFunctionBatcher.h"
#include "StatusLine.h"

namespace ovlen_demo {

class Host;

// The data-ready listener of one function type; all keys of the type share it.
class TypeListener final : public COvlenFunctionBatcher::IOvlenFunctionBatcherListener {
 public:
  explicit TypeListener(Host& host) : m_host(host) {}
  LONG OnDataReady(TALQ::EFunctionType type) override;

 private:
  Host& m_host;
};

// Hands the daemon's and its agent's lifecycle notices to the host, and
// counts them as they came.
class LifecycleListener final : public COvlenFunctionBatcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  explicit LifecycleListener(Host& host) : m_host(host) {}
  LONG OnDaemonClosed() override;
  LONG OnAgentFailed() override;
  LONG OnAgentInitialized() override;
  int daemonClosed = 0;
  int agentFailed = 0;
  int agentInitialized = 0;

 private:
  Host& m_host;
};

class Host {
 public:
  // `start`: time zero of the MIRQ history.
  Host(StatusLine& status, Clock::time_point start) : m_status(status), m_start(start), m_lifecycle(*this) {}
  // Closes, if Close was not called.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Obtains the batcher (this thread becomes the window thread) and adds the
  // lifecycle listener.
  void Open();
  // Removes the lifecycle listener and releases the last reference: the
  // batcher is torn down here, on the window thread.
  void Close();
  COvlenFunctionBatcher& Batcher() { return *m_batcher; }

  // Subscribes `ids` keys (ids from 1000) spread round robin over the
  // function types 1..types.
  void SubscribeAll(long ids, long types);
  // Every other key from the first: the keys kept to the end.
  std::vector<Topic> KeptTopics() const;
  // Cancels every other key from the second.
  void CancelHalf();
  // Cancels every key still subscribed.
  void CancelAll();
  long Live() const { return m_live; }
  bool CancelledHalf() const { return m_cancelledHalf; }

  // Dispatches queued messages (a bounded number, so that the caller keeps
  // its clock), notes the MIRQ status, then calls the after-pump hook
  // (not from inside itself: a hook that pumps does not call it again).
  void Pump();
  void SetAfterPump(std::function<void()> hook) { m_afterPump = std::move(hook); }
  // Pumps until `done` holds or `timeout` passes.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds timeout);

  LONG OnDataReady(TALQ::EFunctionType type);
  // A lifecycle notice: told apart, noted in the statistics and shown.
  void OnNotice(Notice notice);
  // The daemon answered a Simulate request.
  void NoteSimulated(SimulatedEvent event) { m_tally.Sent(event); }
  const LifecycleTally& Tally() const { return m_tally; }
  // When the last recovery was seen, seconds from the start (-1: none).
  double LastRecoveryAt() const { return m_lastRecoveryAt; }

  const HostStatistics& Statistics() const { return m_stats; }
  const LifecycleListener& Lifecycle() const { return m_lifecycle; }
  StatusFigures Figures() const {
    return StatusFigures{m_live, m_stats.Updates(), m_stats.Notifications(), m_stats.Mirq(),
                         m_tally.State() == LifecycleTally::Connection::Down, m_tally.Losses(),
                         m_tally.Recoveries()};
  }

 private:
  void NoteMirq();

  StatusLine& m_status;
  const Clock::time_point m_start;
  HostStatistics m_stats;
  long m_live = 0;
  bool m_cancelledHalf = false;
  Clock::time_point m_cancelTime;

  LifecycleTally m_tally;
  double m_lastRecoveryAt = -1;
  std::function<void()> m_afterPump;
  bool m_inAfterPump = false;

  std::vector<std::unique_ptr<TypeListener>> m_listeners;
  LifecycleListener m_lifecycle;
  // After the listeners: on every path the batcher goes before they do.
  std::shared_ptr<COvlenFunctionBatcher> m_batcher;
  bool m_lifecycleAdded = false;
};

template <typename Done>
bool Host::PumpUntil(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Pump();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_HOST_H_
