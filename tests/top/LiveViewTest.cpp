// The live view from made-up samples: rates between two samples, what a
// reset or a new client shows, the viewer's own row left out; the screen's
// rows and the JSON's fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "top/LiveView.h"

namespace {

using ovlen::refdaemon::control::ClientStats;
using ovlen::top::Sample;

// Feeds hand-made counter samples to Compare and checks the resulting view, then its Screen and
// Json renderings. Compare takes the earlier and later sample, the seconds between them and the
// pid to leave out. Client fills a row whose pid and two counters vary while the rest stays fixed,
// so the expected text can be worked out: 2048 bytes show as 2.0 KiB and 125000 ms as 2m05s.
ClientStats Client(uint64_t pid, uint64_t updates, uint64_t notices) {
  ClientStats c;
  c.pid = pid;
  c.connections = 2;
  c.topicsLive = 40;
  c.updatesProduced = updates;
  c.noticesSent = notices;
  c.bytesIn = 2048;
  c.bytesOut = 3 * 1024 * 1024;
  c.connectedMs = 125000;
  return c;
}

TEST(LiveView, RatesComeFromTheCountersBetweenTwoSamples) {
  Sample earlier, later;
  // The two samples list the clients in different orders, so rows have to be matched by pid, not
  // by position.
  earlier.clients = {Client(30, 1000, 100), Client(20, 5000, 50), Client(99, 0, 0)};
  later.clients = {Client(20, 5400, 70),  // 400 updates, 20 notices in 2 s
                   Client(30, 10, 1),     // counters reset since: no rate
                   Client(40, 900, 9),    // new: no rate yet
                   Client(99, 0, 0)};     // the viewer itself
  const ovlen::top::View view = ovlen::top::Compare(earlier, later, 2.0, 99);
  ASSERT_EQ(3u, view.clients.size());
  EXPECT_EQ(20u, view.clients[0].now.pid);  // by pid
  EXPECT_DOUBLE_EQ(200.0, view.clients[0].updatesPerSecond);
  EXPECT_DOUBLE_EQ(10.0, view.clients[0].noticesPerSecond);
  EXPECT_EQ(30u, view.clients[1].now.pid);
  // The counter fell from 1000 to 10; an unsigned difference would wrap to a huge rate, so 0 is
  // expected.
  EXPECT_DOUBLE_EQ(0.0, view.clients[1].updatesPerSecond);
  EXPECT_EQ(40u, view.clients[2].now.pid);
  EXPECT_DOUBLE_EQ(0.0, view.clients[2].updatesPerSecond);
  // The totals are sums over the rows shown: 200 + 0 + 0.
  EXPECT_DOUBLE_EQ(200.0, view.updatesPerSecond);
  EXPECT_DOUBLE_EQ(10.0, view.noticesPerSecond);
}

TEST(LiveView, ScreenAndJsonShowEachClientAndTheServer) {
  Sample earlier, later;
  earlier.clients = {Client(4242, 0, 0)};
  later.clients = {Client(4242, 1500, 300)};
  later.server.open = 3;
  later.server.greeted = 2;
  later.server.accepted = 7;
  // The closed figure adds up the reasons: 3 by the peer and 1 silent give the 4 expected below.
  later.server.closedByPeer = 3;
  later.server.closedSilent = 1;
  // Over 1.5 s, 1500 updates give 1000.0 per second and 300 notices 200.0. Pid 1 is no client
  // here, so no row is dropped.
  const ovlen::top::View view = ovlen::top::Compare(earlier, later, 1.5, 1);
  const std::string screen = ovlen::top::Screen(view, "svc");
  EXPECT_THAT(screen, ::testing::HasSubstr("server: 3 connections open (2 past hello), 7 accepted, 4 closed"));
  EXPECT_THAT(screen, ::testing::ContainsRegex(
                          "\n +4242 +2 +40 +1000.0 +200.0 +2.0 KiB +3.0 MiB +0 B +2m05s\n"));
  // The quote in the service name must come out escaped, or the JSON would end the string early.
  const std::string json = ovlen::top::Json(view, "a\"b", 1.5);
  EXPECT_THAT(json, ::testing::HasSubstr("{\"service\": \"a\\\"b\", "));
  EXPECT_THAT(json, ::testing::HasSubstr("{\"pid\": 4242, \"connections\": 2, \"topics\": 40, \"updates_per_s\": "
                                         "1000.0, \"notices_per_s\": 200.0, "));
  EXPECT_THAT(json, ::testing::HasSubstr("\"server\": {\"open\": 3, \"greeted\": 2, \"accepted\": 7, \"closed\": 4, "));
}

}  // namespace
