/*
 * Infers the connection's state from notices and matches them with the simulated events sent. A
 * closing notice is ambiguous: it may answer a simulated quit or report a real loss, so a matched
 * one leaves the state up until a later notice settles it.
 */
#include "Lifecycle.h"

#include <algorithm>

namespace ovlen_demo {

void LifecycleTally::Sent(SimulatedEvent event) {
  Slot& slot = SlotOf(event);
  ++slot.sent;
  slot.lossAfterSend = false;
}

void LifecycleTally::Lost() {
  ++m_losses;
  m_state = Connection::Down;
  m_quitTold = false;
  for (Slot& slot : m_slots) {
    if (slot.received < slot.sent) slot.lossAfterSend = true;
  }
}

void LifecycleTally::Received(Notice notice) {
  switch (notice) {
    case Notice::DaemonClosed:
      if (m_state == Connection::Up && Outstanding(SimulatedEvent::DaemonQuit)) {
        ++SlotOf(SimulatedEvent::DaemonQuit).received;
        m_quitTold = true;
      } else {
        Lost();
      }
      return;
    case Notice::AgentFailed:
      ++SlotOf(SimulatedEvent::AgentFailed).received;
      return;
    case Notice::AgentInitialized:
      // Tested first: while down, this notice means reconnection, even if a simulated one is
      // outstanding.
      if (m_state == Connection::Down) {
        ++m_recoveries;
        m_state = Connection::Up;
      } else if (Outstanding(SimulatedEvent::AgentInitialized)) {
        ++SlotOf(SimulatedEvent::AgentInitialized).received;
      } else if (m_quitTold) {
        // The told quit was real after all. Lost sets the state to Down, so it must run before the
        // recovery sets it Up.
        Lost();
        ++m_recoveries;
        m_state = Connection::Up;
      } else {
        ++m_unexplained;
      }
      return;
  }
}

LifecycleTally::Events LifecycleTally::Of(SimulatedEvent event) const {
  const Slot& slot = m_slots[static_cast<int>(event)];
  Events events;
  events.sent = slot.sent;
  events.received = slot.received;
  // With 3 sent, 1 received and a loss since the last send, 2 are excused. The max matters because
  // agent failures are counted even when none was sent.
  events.excused = slot.lossAfterSend ? std::max(0, slot.sent - slot.received) : 0;
  return events;
}

}  // namespace ovlen_demo
