// How the demo tells the batcher's lifecycle notices apart: its own
// simulated events, losses of the connection and recoveries, over made-up
// sequences of sends and notices in the orders the batcher can deliver them.
#include "Lifecycle.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace ovlen_demo {
namespace {

using Step = std::variant<SimulatedEvent, Notice>;  // a send, or a notice received
constexpr SimulatedEvent kSendFailed = SimulatedEvent::AgentFailed;
constexpr SimulatedEvent kSendInit = SimulatedEvent::AgentInitialized;
constexpr SimulatedEvent kSendQuit = SimulatedEvent::DaemonQuit;
constexpr Notice kClosed = Notice::DaemonClosed;
constexpr Notice kFailed = Notice::AgentFailed;
constexpr Notice kInit = Notice::AgentInitialized;

struct Expected {
  int losses, recoveries, unexplained;
  LifecycleTally::Connection state;
  // {sent, received, excused} of agent failed, agent initialized, daemon quit
  int events[3][3];
};

TEST(DemoLifecycle, TellsSimulatedEventsFromLossesAndRecoveries) {
  using C = LifecycleTally::Connection;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
  };
  const Case cases[] = {
      {"the plain run: each simulated event heard once",
       {kSendFailed, kFailed, kSendInit, kInit, kSendQuit, kClosed},
       {0, 0, 0, C::Up, {{1, 1, 0}, {1, 1, 0}, {1, 1, 0}}}},
      {"two kills, each told and recovered, between the simulated events",
       {kClosed, kInit, kSendFailed, kFailed, kClosed, kInit, kSendInit, kInit, kSendQuit, kClosed},
       {2, 2, 0, C::Up, {{1, 1, 0}, {1, 1, 0}, {1, 1, 0}}}},
      {"a loss not yet recovered",
       {kSendFailed, kFailed, kClosed},
       {1, 0, 0, C::Down, {{1, 1, 0}, {0, 0, 0}, {0, 0, 0}}}},
      {"a simulated start the killed daemon never broadcast: excused",
       {kSendInit, kClosed, kInit},
       {1, 1, 0, C::Up, {{0, 0, 0}, {1, 0, 1}, {0, 0, 0}}}},
      {"the new daemon's simulated start overtakes the news of the reconnection",
       {kClosed, kSendInit, kInit, kInit},
       {1, 1, 0, C::Up, {{0, 0, 0}, {1, 1, 0}, {0, 0, 0}}}},
      // Whether the daemon died just after broadcasting the quit (its loss is
      // then not told) or just before (the loss is taken for the quit), the
      // batcher sends one OnDaemonClosed and, once back, OnAgentInitialized.
      {"a kill around the simulated quit: the loss shows only as the recovery",
       {kSendQuit, kClosed, kInit},
       {1, 1, 0, C::Up, {{0, 0, 0}, {0, 0, 0}, {1, 1, 0}}}},
      {"a loss while the simulated quit is outstanding, then the quit from the new daemon",
       {kClosed, kSendQuit, kInit, kClosed},
       {1, 1, 0, C::Up, {{0, 0, 0}, {0, 0, 0}, {1, 1, 0}}}},
      {"a simulated event missing with no loss after its send: not excused",
       {kClosed, kInit, kSendFailed},
       {1, 1, 0, C::Up, {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}}}},
      {"an agent start neither simulated nor a recovery",
       {kInit},
       {0, 0, 1, C::Up, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}},
      {"an event heard twice",
       {kSendFailed, kFailed, kFailed},
       {0, 0, 0, C::Up, {{1, 2, 0}, {0, 0, 0}, {0, 0, 0}}}},
  };
  const SimulatedEvent kinds[] = {kSendFailed, kSendInit, kSendQuit};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleTally tally;
    for (const Step& step : c.steps) {
      if (const auto* sent = std::get_if<SimulatedEvent>(&step)) {
        tally.Sent(*sent);
      } else {
        tally.Received(std::get<Notice>(step));
      }
    }
    EXPECT_EQ(c.expected.losses, tally.Losses());
    EXPECT_EQ(c.expected.recoveries, tally.Recoveries());
    EXPECT_EQ(c.expected.unexplained, tally.Unexplained());
    EXPECT_EQ(c.expected.state, tally.State());
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const LifecycleTally::Events events = tally.Of(kinds[k]);
      EXPECT_EQ(c.expected.events[k][0], events.sent);
      EXPECT_EQ(c.expected.events[k][1], events.received);
      EXPECT_EQ(c.expected.events[k][2], events.excused);
    }
  }
}

}  // namespace
}  // namespace ovlen_demo
