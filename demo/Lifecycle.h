// Which of the batcher's lifecycle notices were the demo's simulated events
// and which were losses and recoveries of the connection to the daemon.
//
// The batcher tells a lost connection with OnDaemonClosed and its return with
// OnAgentInitialized, the same notices a daemon's simulated "daemon quit" and
// "agent initialized" produce. They are told apart by the demo's own sends
// and the order of the notices (they reach the window thread in order):
//  - OnDaemonClosed while a simulated quit is sent and not yet heard is that
//    quit; otherwise it is a loss, and the connection is down.
//  - OnAgentInitialized while the connection is down is the recovery. (A
//    simulated one from the new daemon may come before the batcher's own news
//    of the reconnection: the two are then counted the other way round, and
//    the totals are the same.)
//  - After a simulated quit the transport tells no loss of that connection,
//    so OnAgentInitialized with no simulated one outstanding is a loss and a
//    recovery at once.
//  - Otherwise OnAgentInitialized is the simulated one if one is outstanding,
//    and unexplained if not.
//  - OnAgentFailed is always the simulated one.
// A simulated event that never arrived is excused when a loss was seen after
// it was sent: the daemon that was to broadcast it died, or the batcher was
// not connected to it.
//
// Window thread only (no state shared with other threads).
#ifndef OVLEN_DEMO_LIFECYCLE_H_
#define OVLEN_DEMO_LIFECYCLE_H_

namespace ovlen_demo {

enum class SimulatedEvent { AgentFailed, AgentInitialized, DaemonQuit };
enum class Notice { DaemonClosed, AgentFailed, AgentInitialized };

class LifecycleTally {
 public:
  struct Events {
    int sent = 0;      // Simulate calls the daemon answered
    int received = 0;  // notices attributed to them
    int excused = 0;   // sent, not received, with a loss seen after the send
  };
  enum class Connection { Up, Down };

  // The daemon answered the Simulate request for `event`.
  void Sent(SimulatedEvent event);
  void Received(Notice notice);

  Connection State() const { return m_state; }
  int Losses() const { return m_losses; }
  int Recoveries() const { return m_recoveries; }
  int Unexplained() const { return m_unexplained; }
  // With excused filled in: call after the last notice.
  Events Of(SimulatedEvent event) const;

 private:
  struct Slot {
    int sent = 0;
    int received = 0;
    bool lossAfterSend = false;  // a loss was seen after the latest send
  };
  Slot& SlotOf(SimulatedEvent event) { return m_slots[static_cast<int>(event)]; }
  bool Outstanding(SimulatedEvent event) { return SlotOf(event).received < SlotOf(event).sent; }
  void Lost();

  Slot m_slots[3];
  Connection m_state = Connection::Up;
  bool m_quitTold = false;  // a simulated quit arrived on the current connection
  int m_losses = 0;
  int m_recoveries = 0;
  int m_unexplained = 0;
};

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_LIFECYCLE_H_
