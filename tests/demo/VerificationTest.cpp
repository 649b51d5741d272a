// The demo host's verdict, from made-up summaries and key states: which
// faults of a run it reports, in which words and order, and which figures it
// lets pass.
#include "Verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ovlen_demo {
namespace {

using ::testing::ElementsAreArray;

// A 5 s run in which everything arrived: the figures of a real run.
Summary AllDelivered() {
  // The baseline that each verdict row starts from. It has to pass VerifySummary without a single
  // reason, since a fault left in here would add its own reason to other rows and break their
  // exact match.
  Summary s;
  s.duration = 5;
  s.elapsed = 5.0;
  s.types = 4;
  s.rate = 10000;
  s.subscribed = 1000;
  s.keysWithData = 1000;
  s.notifications = 1173;
  s.fetches = 1173;
  // The figures agree with one another: every entry is an update, and the updates applied equal
  // both the daemon's count and what it produced for kept keys. The total sits near rate times
  // duration, 10000 * 5 = 50000; the surplus of 18 is no fault.
  s.entries = 50018;
  s.updates = 50018;
  s.daemonUpdates = 50018;
  s.daemonNotices = 1173;
  s.keptProduced = 50018;
  s.drained = true;
  s.noTopicsLeft = true;
  s.perIdCalls = 50;
  // One call fewer than perIdCalls on purpose: a per-key fetch may come back without data, and
  // only a run in which none of them had data is reported.
  s.perIdWithData = 49;
  s.echoOk = 50;
  s.notesSent = 50;
  s.notesCounted = 50;
  // Sent and received are set as a pair because the verdict compares the two, here 1 of 1 for each
  // of the three events.
  s.agentFailedSent = s.agentFailed = 1;
  s.agentInitializedSent = s.agentInitialized = 1;
  s.daemonQuitSent = s.daemonClosed = 1;
  s.mirqDelayMs = 500;
  s.mirq = MirqStatus::Succeeded;
  // Success comes 0.5 s after pending, which is the 500 ms of mirqDelayMs and well inside the 5.0
  // s run.
  s.mirqPendingAt = 0.0;
  s.mirqSucceededAt = 0.5;
  return s;
}

// One row: a change to the passing summary and the complete list of reasons it must lead to. An
// empty list means that the verdict must let the change pass.
struct VerdictCase {
  const char* name;
  std::function<void(Summary&)> change;  // applied to AllDelivered()
  std::vector<std::string> reasons;      // expected, in order
};

TEST(DemoVerification, ReportsEachFaultInItsOwnWords) {
  const VerdictCase cases[] = {
      {"all delivered", [](Summary&) {}, {}},
      {"one update lost", [](Summary& s) { s.lost = 1; }, {"1 updates of kept keys never received"}},
      {"a key that never received data",
       [](Summary& s) {
         // Both figures move together so that they still add up to the 1000 subscribed keys.
         s.keysWithData = 999;
         s.keysWithoutData = 1;
       },
       {"1 subscriptions never received data"}},
      {"a fetch with no array", [](Summary& s) { s.failedFetches = 2; }, {"2 fetches returned no array"}},
      {"malformed entries", [](Summary& s) { s.badEntries = 3; }, {"3 malformed entries or replies"}},
      {"an entry for a key never subscribed", [](Summary& s) { s.unknownKeys = 1; },
       {"1 entries for keys never subscribed"}},
      {"an entry that did not advance", [](Summary& s) { s.staleEntries = 1; },
       {"1 entries with a stale sequence number"}},
      {"data after a cancel", [](Summary& s) { s.lateAfterCancel = 4; },
       {"4 entries for cancelled keys more than 1s after the cancel"}},
      {"pending entries after the source stopped", [](Summary& s) { s.drained = false; },
       {"the daemon still had pending entries 10s after its source stopped"}},
      {"a cancel that did not reach the daemon", [](Summary& s) { s.cancelledStillLive = 2; },
       {"a key cancelled half way was still live at the daemon"}},
      {"topics left after the last cancel", [](Summary& s) { s.noTopicsLeft = false; },
       {"the daemon still had live topics 5s after the last cancel"}},
      {"the second thread threw", [](Summary& s) { s.probeThrew = true; },
       {"the any-thread calls threw an exception"}},
      {"events the window's queue refused", [](Summary& s) { s.delivery.recordsDropped = 3; },
       {"3 daemon events dropped on the way to the window thread"}},
      {"a per-key reply for another key", [](Summary& s) { s.perIdBad = 1; },
       {"1 per-key fetches with a wrong reply"}},
      {"per-key fetches never with data", [](Summary& s) { s.perIdWithData = 0; },
       {"no per-key fetch returned data"}},
      {"no per-key fetch made at all",
       [](Summary& s) {
         // With no calls made, zero calls with data is no fault. The earlier row keeps 50 calls
         // and zero with data, and that one is reported.
         s.perIdCalls = 0;
         s.perIdWithData = 0;
       },
       {}},
      {"an echo that did not come back", [](Summary& s) { s.echoBad = 1; },
       {"1 sync pass-through messages not echoed"}},
      {"fewer async messages counted than sent", [](Summary& s) { s.notesCounted = 49; },
       {"the daemon counted 49 of 50 async pass-through messages"}},
      {"more async messages counted than sent", [](Summary& s) { s.notesCounted = 51; },
       {"the daemon counted 51 of 50 async pass-through messages"}},
      {"an agent failure that did not arrive", [](Summary& s) { s.agentFailed = 0; },
       {"agent failures: 0 of 1 reached the listener"}},
      {"an agent start that did not arrive", [](Summary& s) { s.agentInitialized = 0; },
       {"agent initialisations: 0 of 1 reached the listener"}},
      {"a daemon quit that arrived twice", [](Summary& s) { s.daemonClosed = 2; },
       {"daemon quits: 2 of 1 reached the listener"}},
      {"no events simulated, none received",
       [](Summary& s) {
         // 0 of 0 passes, so what counts is agreement with the number sent, not that each event
         // was heard once.
         s.agentFailedSent = s.agentFailed = 0;
         s.agentInitializedSent = s.agentInitialized = 0;
         s.daemonQuitSent = s.daemonClosed = 0;
       },
       {}},
      {"MIRQ still pending when success was due",
       [](Summary& s) {
         // Success was due at about 0.5 s and the run lasted 5.0 s, so pending is a fault here.
         // The -1 goes with a success that never came.
         s.mirq = MirqStatus::Pending;
         s.mirqSucceededAt = -1;
       },
       {"MIRQ status is pending"}},
      {"MIRQ failed", [](Summary& s) { s.mirq = MirqStatus::Failed; }, {"MIRQ status is failed"}},
      {"MIRQ still pending on a run too short for success (1.4 s, 500 ms delay)",
       [](Summary& s) {
         // The 500 ms delay had passed 0.9 s before this run ended, yet pending is still accepted:
         // the verdict allows some slack beyond the delay itself.
         s.elapsed = 1.4;
         s.mirq = MirqStatus::Pending;
         s.mirqSucceededAt = -1;
       },
       {}},
      {"no MIRQ status at all",
       [](Summary& s) {
         // Two separate checks fire here. The missing pending time gives the first reason and the
         // status gives the second; the pending and failed rows keep mirqPendingAt at 0.0 and so
         // get only the status reason.
         s.mirq = MirqStatus::Unknown;
         s.mirqPendingAt = -1;
         s.mirqSucceededAt = -1;
       },
       {"no MIRQ status arrived", "MIRQ status is unknown"}},
      // Restarts of the daemon under the run.
      {"two losses, both recovered, every live key with data from the last daemon",
       [](Summary& s) {
         s.losses = s.recoveries = 2;
         s.liveKeys = s.liveKeysWithDataSinceRecovery = 1000;
         // Without a loss, these 3 unanswered echoes and a count of 20 out of 50 messages would
         // both be reported. After a loss, neither is.
         s.echoUnanswered = 3;  // sent while the daemon was away
         s.notesCounted = 20;   // by the last daemon only
       },
       {}},
      {"a loss never recovered",
       [](Summary& s) {
         // The live-key figures are kept equal so that the unequal losses and recoveries are the
         // only thing to report.
         s.losses = 2;
         s.recoveries = 1;
         s.liveKeys = s.liveKeysWithDataSinceRecovery = 1000;
       },
       {"the daemon was lost 2 times and came back 1 times"}},
      {"a live key without data from the last daemon",
       [](Summary& s) {
         // The reason carries the difference, 1000 - 998 = 2.
         s.losses = s.recoveries = 1;
         s.liveKeys = 1000;
         s.liveKeysWithDataSinceRecovery = 998;
       },
       {"2 live keys received no data after the last recovery"}},
      {"without a loss the same figure is the keys' own check",
       [](Summary& s) {
         s.liveKeys = 1000;
         s.liveKeysWithDataSinceRecovery = 0;
       },
       {}},
      {"echoes unanswered with the daemon up all along", [](Summary& s) { s.echoUnanswered = 3; },
       {"3 sync pass-through messages unanswered"}},
      {"the last daemon counted more async messages than were sent",
       [](Summary& s) {
         // A loss relaxes only the lower side of this check: 20 of 50 passes above, but 51 is more
         // than was ever sent.
         s.losses = s.recoveries = 1;
         s.liveKeys = s.liveKeysWithDataSinceRecovery = 1000;
         s.notesCounted = 51;
       },
       {"the last daemon counted 51 async pass-through messages, more than the 50 sent"}},
      {"a simulated start that went with a killed daemon",
       [](Summary& s) {
         s.losses = s.recoveries = 1;
         s.liveKeys = s.liveKeysWithDataSinceRecovery = 1000;
         // The excused event makes up for the missing one: 0 received + 1 excused = 1 sent.
         s.agentInitialized = 0;
         s.agentInitializedExcused = 1;
       },
       {}},
      {"a simulated quit missing and not excused",
       [](Summary& s) {
         // A loss alone excuses nothing. With no excused quit recorded, 0 received against 1 sent
         // stays a fault.
         s.losses = s.recoveries = 1;
         s.liveKeys = s.liveKeysWithDataSinceRecovery = 1000;
         s.daemonClosed = 0;
       },
       {"daemon quits: 0 of 1 reached the listener"}},
      {"an agent start neither simulated nor a recovery", [](Summary& s) { s.unexplainedInitialized = 1; },
       {"1 agent initialisations neither simulated nor a recovery"}},
      {"no daemon for the final check", [](Summary& s) { s.lossCheckMade = false; },
       {"the loss check could not be made: no daemon answered"}},
      {"several faults, in the fixed order",
       [](Summary& s) {
         // The fields are set in a different order from the reasons expected below, where MIRQ
         // comes last, so the order has to come from VerifySummary.
         s.mirq = MirqStatus::Failed;
         s.notesCounted = 0;
         s.lost = 7;
         s.keysWithData = 998;
         s.keysWithoutData = 2;
       },
       {"2 subscriptions never received data", "7 updates of kept keys never received",
        "the daemon counted 0 of 50 async pass-through messages", "MIRQ status is failed"}},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh summary for each row, so that no change carries over to the next.
    Summary s = AllDelivered();
    c.change(s);
    const Verdict verdict = VerifySummary(s);
    // Matches number, order and full text, so an extra reason fails the row just as a missing one
    // does.
    EXPECT_THAT(verdict.reasons, ElementsAreArray(c.reasons));
    EXPECT_EQ(verdict.Ok(), c.reasons.empty());
  }
}

// A key kept to the end (live at the daemon), and one cancelled half way.
KeyAtEnd Kept(uint64_t produced, uint64_t daemonSequence, uint64_t hostSequence) {
  // The initialiser is positional: not cancelled, live at the daemon, then three counts of the
  // same type. Reordering those counts in KeyAtEnd would still compile and silently change what
  // the rows mean.
  return KeyAtEnd{false, true, produced, daemonSequence, hostSequence};
}
KeyAtEnd Cancelled(bool liveAtDaemon, uint64_t produced, uint64_t daemonSequence, uint64_t hostSequence) {
  return KeyAtEnd{true, liveAtDaemon, produced, daemonSequence, hostSequence};
}

// Loss is the daemon's sequence minus the host's, summed over the kept keys, while the produced
// counts are summed separately. Cancelled keys enter neither sum and are only checked for being
// still live.
TEST(DemoVerification, LossIsHowFarEachKeptKeyLagsTheDaemon) {
  struct TallyCase {
    const char* name;
    std::vector<KeyAtEnd> keys;
    uint64_t keptProduced;
    uint64_t lost;
    long cancelledStillLive;
  };
  // In the row for this run only, Kept(2, 12, 11) gives 12 - 11 = 1 lost, although just 2 were
  // produced since the reset. In the cancelled row, the lag of 6 - 2 = 4 is ignored and
  // keptProduced is 1, from the kept key alone.
  const TallyCase cases[] = {
      {"no keys", {}, 0, 0, 0},
      {"every update applied", {Kept(5, 5, 5), Kept(3, 3, 3)}, 8, 0, 0},
      {"the last update of one key missing", {Kept(5, 5, 5), Kept(3, 3, 2)}, 8, 1, 0},
      {"a kept key never applied", {Kept(4, 4, 0)}, 4, 4, 0},
      // Counted since the counters were reset: the sequence goes on from before.
      {"produced counts this run only", {Kept(2, 12, 11)}, 2, 1, 0},
      {"a cancelled key's lag is not a loss", {Cancelled(false, 6, 6, 2), Kept(1, 1, 1)}, 1, 0, 0},
      {"a cancelled key still live at the daemon", {Cancelled(true, 6, 6, 6), Cancelled(false, 1, 1, 1)}, 0, 0, 1},
  };
  for (const TallyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyTally tally = TallyKeys(c.keys);
    EXPECT_EQ(tally.keptProduced, c.keptProduced);
    EXPECT_EQ(tally.lost, c.lost);
    EXPECT_EQ(tally.cancelledStillLive, c.cancelledStillLive);
  }
}

}  // namespace
}  // namespace ovlen_demo
