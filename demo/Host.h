// The demo's add-in host on the window thread: it owns the function batcher
// and its listeners, subscribes and cancels, dispatches messages, and feeds
// each fetch into its statistics and the status line's latency. Every member
// is called on the thread that called Open, which becomes the window thread.
#ifndef OVLEN_DEMO_HOST_H_
#define OVLEN_DEMO_HOST_H_

#include <windows.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Clock.h"
#include "HostStatistics.h"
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

// Counts the daemon's and its agent's lifecycle events.
class LifecycleListener final : public COvlenFunctionBatcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  LONG OnDaemonClosed() override {
    ++daemonClosed;
    return 0;
  }
  LONG OnAgentFailed() override {
    ++agentFailed;
    return 0;
  }
  LONG OnAgentInitialized() override {
    ++agentInitialized;
    return 0;
  }
  int daemonClosed = 0;
  int agentFailed = 0;
  int agentInitialized = 0;
};

class Host {
 public:
  // `start`: time zero of the MIRQ history.
  Host(StatusLine& status, Clock::time_point start) : m_status(status), m_start(start) {}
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
  // its clock) and notes the MIRQ status.
  void Pump();
  // Pumps until `done` holds or `timeout` passes.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds timeout);

  LONG OnDataReady(TALQ::EFunctionType type);

  const HostStatistics& Statistics() const { return m_stats; }
  const LifecycleListener& Lifecycle() const { return m_lifecycle; }
  StatusFigures Figures() const {
    return StatusFigures{m_live, m_stats.Updates(), m_stats.Notifications(), m_stats.Mirq()};
  }

 private:
  void NoteMirq();

  StatusLine& m_status;
  const Clock::time_point m_start;
  HostStatistics m_stats;
  long m_live = 0;
  bool m_cancelledHalf = false;
  Clock::time_point m_cancelTime;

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
