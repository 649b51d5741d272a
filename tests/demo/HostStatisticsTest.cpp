// What the host's statistics make of a loss of the daemon: the next daemon's
// sequence numbers start again, and a fetch that failed as the connection
// broke is the daemon's going, not a fault of the run.
#include "HostStatistics.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ovlen_demo {
namespace {

using namespace std::chrono_literals;

Entry At(RequestKey key, uint64_t sequence) {
  Entry e;
  e.key = key;
  e.sequence = sequence;
  return e;
}

HostStatistics TwoKeys() {
  HostStatistics stats;
  Topic a;
  a.key = 11;
  Topic b;
  b.key = 12;
  stats.AddTopic(a);
  stats.AddTopic(b);
  return stats;
}

TEST(DemoHostStatistics, ANewDaemonsSequenceNumbersCountAfterALoss) {
  HostStatistics stats = TwoKeys();
  ASSERT_TRUE(stats.Apply(At(11, 40), 0, false));
  ASSERT_TRUE(stats.Apply(At(12, 7), 0, false));
  stats.NoteLoss(Clock::now());
  // The restarted daemon counts from 1 again; key 12 has had nothing from it.
  EXPECT_TRUE(stats.Apply(At(11, 3), 0, false));
  EXPECT_FALSE(stats.Apply(At(11, 3), 0, false));  // stale within one daemon
  long live = 0, withData = 0;
  stats.CountLive(&live, &withData);
  EXPECT_EQ(2, live);
  EXPECT_EQ(1, withData);
  EXPECT_EQ(47u, stats.UpdatesFromLostDaemons());
  Summary s;
  stats.Fill(s);
  EXPECT_EQ(50u, s.updates);
  EXPECT_EQ(1u, s.staleEntries);
  EXPECT_EQ(2, s.keysWithData);
  EXPECT_EQ(3u, stats.Topics()[0].lastSequence);
}

TEST(DemoHostStatistics, FetchesFailedJustBeforeALossOrDuringItAreExcused) {
  HostStatistics stats = TwoKeys();
  const Clock::time_point t0 = Clock::now();
  stats.CountFetch(false, 0, t0, false);               // long before the loss: a fault
  stats.CountFetch(false, 0, t0 + 5s, false);          // as the connection broke
  stats.NoteLoss(t0 + 5s + 10ms);
  stats.CountFetch(false, 0, t0 + 5s + 20ms, true);    // while the daemon was away
  stats.CountFetch(false, 0, t0 + 9s, false);          // daemon up, no loss follows
  stats.CountFetch(true, 3, t0 + 9s, false);
  Summary s;
  stats.Fill(s);
  EXPECT_EQ(2u, s.failedFetches);
  EXPECT_EQ(2u, s.failedFetchesInOutage);
  EXPECT_EQ(1u, s.fetches);
}

}  // namespace
}  // namespace ovlen_demo
