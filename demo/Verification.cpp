/*
 * Turns the figures of a finished run into pass or fail, with a sentence for each check that did
 * not hold. The work comes in two stages: the final check first reduces the per-key records to
 * totals with TallyKeys, and VerifySummary later judges the filled summary that holds those
 * totals. Both work only on the values passed in and call neither host nor daemon, so the summary
 * must be complete before it is judged. Several checks loosen or change once the connection was
 * lost, because a restarted daemon begins its counts again.
 */
#include "Verification.h"

#include <string>
#include <utility>

namespace ovlen_demo {

// A key cancelled half way adds nothing to the produced or lost totals, since its later updates
// are not expected to arrive; it is only checked for still being live.
KeyTally TallyKeys(const std::vector<KeyAtEnd>& keys) {
  KeyTally tally;
  for (const KeyAtEnd& key : keys) {
    if (key.cancelledHalfWay) {
      if (key.liveAtDaemon) ++tally.cancelledStillLive;
      continue;
    }
    tally.keptProduced += key.daemonProduced;
    // With the daemon at sequence 120 and the host at 117, 3 updates are lost. The comparison
    // keeps a host that is level or ahead from changing the sum.
    if (key.daemonSequence > key.hostSequence) tally.lost += key.daemonSequence - key.hostSequence;
  }
  return tally;
}

Verdict VerifySummary(const Summary& s) {
  Verdict verdict;
  // Adds a reason and lets the checks go on, so one run can report several failures, in the order
  // of the checks.
  auto fail = [&verdict](std::string what) { verdict.reasons.push_back(std::move(what)); };
  auto count = [](uint64_t n, const char* what) { return std::to_string(n) + " " + what; };
  auto ofReached = [](const char* what, int received, int sent) {
    return std::string(what) + ": " + std::to_string(received) + " of " + std::to_string(sent) +
           " reached the listener";
  };
  if (s.keysWithoutData > 0) fail(std::to_string(s.keysWithoutData) + " subscriptions never received data");
  if (s.failedFetches > 0) fail(count(s.failedFetches, "fetches returned no array"));
  if (s.badEntries > 0) fail(count(s.badEntries, "malformed entries or replies"));
  if (s.unknownKeys > 0) fail(count(s.unknownKeys, "entries for keys never subscribed"));
  if (s.staleEntries > 0) fail(count(s.staleEntries, "entries with a stale sequence number"));
  if (s.lateAfterCancel > 0) fail(count(s.lateAfterCancel, "entries for cancelled keys more than 1s after the cancel"));
  if (s.losses > 0 && s.liveKeysWithDataSinceRecovery < s.liveKeys) {
    fail(std::to_string(s.liveKeys - s.liveKeysWithDataSinceRecovery) +
         " live keys received no data after the last recovery");
  }
  if (!s.drained) fail("the daemon still had pending entries 10s after its source stopped");
  if (!s.lossCheckMade) fail("the loss check could not be made: no daemon answered");
  if (s.lost > 0) fail(count(s.lost, "updates of kept keys never received"));
  if (s.cancelledStillLive > 0) fail("a key cancelled half way was still live at the daemon");
  if (!s.noTopicsLeft) fail("the daemon still had live topics 5s after the last cancel");
  if (s.probeThrew) fail("the any-thread calls threw an exception");
  if (s.delivery.recordsDropped > 0) {
    fail(count(s.delivery.recordsDropped, "daemon events dropped on the way to the window thread"));
  }
  if (s.perIdBad > 0) fail(count(s.perIdBad, "per-key fetches with a wrong reply"));
  // Zero replies with data count as a failure only if a call was made at all.
  if (s.perIdCalls > 0 && s.perIdWithData == 0) fail("no per-key fetch returned data");
  if (s.echoBad > 0) fail(count(s.echoBad, "sync pass-through messages not echoed"));
  // With the daemon away nothing answers; a daemon up all along answers all.
  if (s.losses == 0 && s.echoUnanswered > 0) fail(count(s.echoUnanswered, "sync pass-through messages unanswered"));
  if (s.losses == 0 && s.notesCounted != s.notesSent) {
    fail("the daemon counted " + std::to_string(s.notesCounted) + " of " + std::to_string(s.notesSent) +
         " async pass-through messages");
  }
  // A restarted daemon counts from zero, and what was sent to a dead one is gone.
  if (s.losses > 0 && s.notesCounted > s.notesSent) {
    fail("the last daemon counted " + std::to_string(s.notesCounted) + " async pass-through messages, more than the " +
         std::to_string(s.notesSent) + " sent");
  }
  // With 1 sent, 0 received and 1 excused the check holds; with 0 excused it fails as "0 of 1".
  // Receiving more than was sent fails whatever was excused.
  auto events = [&](const char* what, int received, int sent, int excused) {
    if (received > sent || received + excused < sent) fail(ofReached(what, received, sent));
  };
  events("agent failures", s.agentFailed, s.agentFailedSent, s.agentFailedExcused);
  events("agent initialisations", s.agentInitialized, s.agentInitializedSent, s.agentInitializedExcused);
  events("daemon quits", s.daemonClosed, s.daemonQuitSent, s.daemonQuitExcused);
  if (s.losses != s.recoveries) {
    fail("the daemon was lost " + std::to_string(s.losses) + " times and came back " + std::to_string(s.recoveries) +
         " times");
  }
  if (s.unexplainedInitialized > 0) {
    fail(std::to_string(s.unexplainedInitialized) + " agent initialisations neither simulated nor a recovery");
  }
  // The daemon reports success mirqDelayMs after the request; a second more
  // is left for it to arrive.
  const bool mirqDue = s.elapsed * 1000.0 > static_cast<double>(s.mirqDelayMs) + 1000.0;
  if (s.mirqPendingAt < 0 && s.mirqSucceededAt < 0) fail("no MIRQ status arrived");
  // With a delay of 2000 ms, a run of 3.0 s is not yet due and one of 3.5 s is, so short runs are
  // not failed for a status still pending.
  if (mirqDue && s.mirq != MirqStatus::Succeeded) fail(std::string("MIRQ status is ") + MirqName(s.mirq));
  if (s.mirqAfterQuitSeen && s.mirqAfterQuit != MirqStatus::Unknown) {
    fail(std::string("MIRQ status after the daemon quit is ") + MirqName(s.mirqAfterQuit) + ", not unknown");
  }
  return verdict;
}

}  // namespace ovlen_demo
