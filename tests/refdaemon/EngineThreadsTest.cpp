// The engine's worker and source threads: failures they log and go past, the
// disconnect guarantee, and each source's rate.
#include "EngineTestSupport.h"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

#if defined(OVLEN_HAVE_STANDIN)
// The error lines of the log capture that carry `text`.
size_t ErrorLinesWith(const TALQ::Logs::LogCapture& log, const std::wstring& text) {
  size_t n = 0;
  for (const auto& line : log.Lines()) {
    if (line.api == TALQ::Logs::LogApi::LogError && line.message.find(text) != std::wstring::npos) ++n;
  }
  return n;
}

// Waits until the armed failures of `api` are used up, without allocating.
bool FailuresUsedUp(const char* api) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ovlen::standin::PendingFailures(api) > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
#endif

// A batch whose cell cannot be read is rejected whole with an error line
// that names it; the worker thread goes on and serves the next messages.
TEST_F(EngineTest, AFailedCellReadRejectsTheBatchAndTheWorkerGoesOn) {
  REQUIRE_STANDIN();
#if defined(OVLEN_HAVE_STANDIN)
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {5}));
  struct Case {
    const wchar_t* name;
    CComVariant payload;
  } cases[] = {
      {ovlen::protocol::kGetData, Subscriptions(1, {6, 7})},
      {ovlen::protocol::kCancelTopics, Cancellations({5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    log.Clear();
    ovlen::standin::InjectFailure("SafeArrayGetElement", 1);
    PostAndSettle(c.name, c.payload);
    EXPECT_EQ(0, ovlen::standin::PendingFailures("SafeArrayGetElement"));
    ovlen::standin::ClearFailures();
    EXPECT_EQ(1u, engine.Totals().topicsLive);
    EXPECT_TRUE(engine.Key(5)->live);
    EXPECT_FALSE(engine.Key(6).has_value());
    EXPECT_EQ(1u, ErrorLinesWith(log, std::wstring(c.name) + L" rejected"));
    EXPECT_EQ(1u, ErrorLinesWith(log, L"0x8007000E"));
  }
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {6, 7}));
  EXPECT_EQ(3u, engine.Totals().topicsLive);
  PostAndSettle(ovlen::protocol::kCancelTopics, Cancellations({5}));
  EXPECT_EQ(2u, engine.Totals().topicsLive);
  EXPECT_FALSE(engine.Key(5)->live);
#endif
}

// An allocation that fails on the source thread costs that one update: the
// failure is logged, the source goes on, and every topic is still announced
// and fetched.
TEST_F(EngineTest, AnAllocationFailureOnTheSourceThreadIsLoggedAndTheSourceGoesOn) {
  REQUIRE_STANDIN();
#if defined(OVLEN_HAVE_STANDIN)
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(4, {1, 2, 3}));
  log.Clear();
  // Nothing else runs: the source's first update makes the next allocation.
  ovlen::standin::InjectFailure("operator new", 1);
  engine.SetUpdateRate(1000);
  const bool usedUp = FailuresUsedUp("operator new");
  ovlen::standin::ClearFailures();
  ASSERT_TRUE(usedUp);
  ASSERT_TRUE(sink->WaitFor(1));
  ASSERT_TRUE(engine.WaitFor([](const ovlen::refdaemon::Counters& c) { return c.updatesProduced >= 6; }, 5s));
  engine.SetUpdateRate(0);
  CComVariant reply;
  EXPECT_EQ(S_OK, Fetch(4, 0, &reply));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), KeysOf(Entries(reply)));
  EXPECT_EQ(1u, ErrorLinesWith(log, L"0x8007000E"));
#endif
}

// A status answer that cannot be queued when its time comes is dropped with
// an error line; the worker goes on and answers the next request.
TEST_F(EngineTest, AMirqStatusThatCannotBeQueuedIsLoggedAndTheWorkerGoesOn) {
  REQUIRE_STANDIN();
#if defined(OVLEN_HAVE_STANDIN)
  Config c = engine.GetConfig();
  c.mirqScript = {MirqStep{S_FALSE, 100ms}};
  engine.Configure(c);
  PostAndSettle(ovlen::protocol::kGetMirqStatus, CComVariant(0));
  log.Clear();
  // The worker now only waits for the answer's time.
  ovlen::standin::InjectFailure("operator new", 1);
  const bool usedUp = FailuresUsedUp("operator new");
  ovlen::standin::ClearFailures();
  ASSERT_TRUE(usedUp);
  EXPECT_TRUE(log.WaitForCount(1, 5s));
  EXPECT_EQ(1u, ErrorLinesWith(log, L"MirqStatus dropped"));
  EXPECT_TRUE(sink->Named(ovlen::protocol::kMirqStatus).empty());

  PostAndSettle(ovlen::protocol::kGetMirqStatus, CComVariant(0));
  ASSERT_TRUE(sink->WaitFor(1));
  EXPECT_EQ(S_FALSE, sink->Named(ovlen::protocol::kMirqStatus)[0].payload.scode);
#endif
}

// Disconnect, which cannot fail, needs no memory: with every allocation
// failing meanwhile, the last client goes and the threads stop; the next
// client starts them again.
TEST_F(EngineTest, DisconnectNeedsNoMemory) {
  REQUIRE_STANDIN();
#if defined(OVLEN_HAVE_STANDIN)
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {1, 2, 3}));
  ovlen::standin::InjectFailure("operator new", 1000);
  engine.Disconnect(client);
  ovlen::standin::ClearFailures();
  EXPECT_EQ(0u, engine.ClientCount());
  EXPECT_EQ(0u, engine.Totals().topicsLive);
  EXPECT_FALSE(engine.Key(1)->live);
  client = engine.Connect(sink);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {4}));
  EXPECT_EQ(1u, engine.Totals().topicsLive);
#endif
}

// Disconnect waits for a sink call in flight and lets no later one start.
TEST_F(EngineTest, NoSinkCallRunsAfterDisconnectReturns) {
  auto slow = std::make_shared<RecordingSink>();
  slow->holdMs = 30;
  const ClientId second = engine.Connect(slow);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {1}), second);
  for (int i = 0; i < 5; ++i) engine.Broadcast(L"Tick", CComVariant(i));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!slow->inside && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  engine.Disconnect(second);
  EXPECT_FALSE(slow->inside);
  const size_t seen = slow->Calls().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen, slow->Calls().size());
  EXPECT_LT(seen, 5u);
  EXPECT_EQ(ovlen::refdaemon::kUnknownClient, engine.Post(second, L"Tick", CComVariant()));
}

// The source spreads its rate over the live topics; rate 0 stops it at once.
TEST_F(EngineTest, TheSourceRunsAtItsRateAndStops) {
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; k <= 50; ++k) keys.push_back(k);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(4, keys));
  engine.SetUpdateRate(20000);
  ASSERT_TRUE(engine.WaitFor([](const ovlen::refdaemon::Counters& c) { return c.updatesProduced >= 500; }, 10s));
  engine.SetUpdateRate(0);
  const auto stopped = engine.Totals().updatesProduced;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stopped, engine.Totals().updatesProduced);
  // Round robin: every key got its share, within one round.
  uint64_t least = UINT64_MAX, most = 0;
  for (uint64_t k : keys) {
    least = std::min(least, engine.Key(k)->updatesProduced);
    most = std::max(most, engine.Key(k)->updatesProduced);
  }
  EXPECT_LE(most - least, 1u);
}

// Each client's source runs at its own rate: a host that stops its source
// (as the demo does before its final check) leaves another's running, and
// the whole daemon's rate stops every one.
TEST_F(EngineTest, EachClientsSourceRunsAtItsOwnRate) {
  using ovlen::refdaemon::Counters;
  using ovlen::refdaemon::Scope;
  auto otherSink = std::make_shared<RecordingSink>();
  const ClientId other = engine.Connect(otherSink, 4242);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {1, 2}));
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {3, 4}), other);
  auto producedFor = [&](ClientId c) { return engine.Totals(Scope::ClientOf(c)).updatesProduced; };

  engine.SetUpdateRate(2000, Scope::ClientOf(other));
  ASSERT_TRUE(engine.WaitFor([](const Counters& c) { return c.updatesProduced >= 50; }, 10s));
  engine.SetUpdateRate(0, Scope::ClientOf(other));
  const uint64_t otherStopped = producedFor(other);
  EXPECT_EQ(0u, producedFor(client));
  EXPECT_EQ(0u, engine.Key(1)->updatesProduced);

  engine.SetUpdateRate(2000, Scope::ClientOf(client));
  ASSERT_TRUE(engine.WaitFor([&](const Counters& c) { return c.updatesProduced >= otherStopped + 50; }, 10s));
  engine.SetUpdateRate(0);
  const uint64_t stopped = engine.Totals().updatesProduced;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stopped, engine.Totals().updatesProduced);
  EXPECT_EQ(otherStopped, producedFor(other));
  EXPECT_EQ(stopped - otherStopped, producedFor(client));
  engine.Disconnect(other);
}

}  // namespace
