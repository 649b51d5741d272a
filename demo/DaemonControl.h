// What the demo's scenario asks of the daemon besides the batcher's own
// traffic: configure and stop its source, reset and read its counters, and
// have it simulate the lifecycle events. Two implementations: the engine in
// this process, called directly, and a daemon reached by an RPC client of
// its own through the daemon's control requests (refdaemon/Control.h), which
// works over any transport (the daemon process, or the embedded engine with
// the control handlers installed).
//
// Over a daemon process the control requests answer for this process (its
// batcher's connection and the control client's together: Control.h), so the
// counters, keys, settings and events are this host's alone and other hosts
// on the same daemon, before or beside it, change none of them. The engine
// in this process has the demo as its only client.
//
// Every call may throw CAtlException: the remote one with the send's
// HRESULT, or E_UNEXPECTED for a reply not of the documented layout.
//
// Thread safety: one thread at a time (the scenario's).
#ifndef OVLEN_DEMO_DAEMONCONTROL_H_
#define OVLEN_DEMO_DAEMONCONTROL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"

namespace ovlen_demo {

class DaemonControl {
 public:
  enum class Event { AgentFailed, AgentInitialized, DaemonQuit };

  virtual ~DaemonControl() = default;

  virtual ovlen::refdaemon::Config GetConfig() = 0;
  virtual void Configure(const ovlen::refdaemon::Config& config) = 0;
  virtual void SetUpdateRate(double updatesPerSecond) = 0;
  virtual void ResetCounters() = 0;
  // Sent to every connection of this host.
  virtual void Simulate(Event event) = 0;
  // Engine::Idle: nothing of this host queued or pending at the daemon.
  virtual bool Idle() = 0;
  // Every key this host had since ResetCounters, ascending.
  virtual ovlen::refdaemon::control::KeyRows Keys() = 0;
  virtual ovlen::refdaemon::Counters Totals() = 0;
  virtual uint64_t MessageCount(const std::wstring& name) = 0;
  // This host's connections, the control's own included if it has one.
  virtual size_t ClientCount() = 0;
};

// Calls `engine` directly; it must outlive the control.
std::unique_ptr<DaemonControl> MakeEngineControl(ovlen::refdaemon::Engine& engine);

// Connects an RPC client to the daemon named `serviceId` through the
// process-wide transport and waits, up to `wait` (or until `interrupted`),
// while its transport has no connection; throws CAtlException with the last
// failure when the daemon does not answer by then, after setting *whyNot (when
// given) to the transport's text for its last failed connection attempt
// (empty if it has none).
std::unique_ptr<DaemonControl> MakeRemoteControl(const std::wstring& serviceId, std::chrono::milliseconds wait,
                                                 const std::atomic<bool>& interrupted,
                                                 std::wstring* whyNot = nullptr);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_DAEMONCONTROL_H_
