// The reference daemon's engine, driven directly: batches, notices and
// fetches, rejection of malformed input, the MIRQ answers, pass-through
// names, lifecycle events and each client's own topics.
#include "EngineTestSupport.h"
#include "refdaemon/engine/TopicStore.h"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

TEST_F(EngineTest, NoticesCoalesceUntilTheTypeIsFetched) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(3, {30, 10, 20}));
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(5, {50}));
  EXPECT_EQ(4u, engine.Totals().topicsLive);

  engine.Produce(7);  // 10 20 30 50 10 20 30: two types, one notice each
  ASSERT_TRUE(sink->WaitFor(2));
  // WaitFor returns as soon as two calls are there. The pause gives a surplus notice time to show
  // up before the count is checked.
  std::this_thread::sleep_for(20ms);
  const auto notices = sink->Named(ovlen::protocol::kDataReady);
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ(VT_I4, notices[0].payload.vt);
  EXPECT_NE(GetCurrentThreadId(), notices[0].threadId);  // from the engine's own thread

  CComVariant reply;
  EXPECT_EQ(S_OK, Fetch(3, 0, &reply));
  const auto entries = Entries(reply);
  ASSERT_EQ((std::vector<uint64_t>{10, 20, 30}), KeysOf(entries));  // conflated, ascending
  // Seven updates over four topics reach 10, 20 and 30 twice and 50 once, so the sequence is 2
  // although only one entry per key is delivered.
  EXPECT_EQ(2u, entries[0].sequence);
  EXPECT_EQ(2u, entries[1].sequence);
  EXPECT_EQ(2u, entries[2].sequence);  // updated twice, delivered once with the latest
  EXPECT_GT(entries[0].micros, 0u);
  // The entry carries the key's current value, the one from its latest update.
  EXPECT_EQ(engine.Key(10)->value, entries[0].value);

  // Nothing new: S_FALSE with a 4 x 0 array.
  reply.Clear();
  EXPECT_EQ(S_FALSE, Fetch(3, 0, &reply));
  EXPECT_TRUE(Entries(reply).empty());

  // The fetch cleared type 3's notice; type 5's still waits, so no new one.
  engine.Produce(4);  // 50 10 20 30
  // The round goes on where the first Produce stopped, at 50. Type 5 still has an unfetched
  // notice, so only type 3 can bring the count to three.
  ASSERT_TRUE(sink->WaitFor(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(3u, sink->Named(ovlen::protocol::kDataReady).size());
  EXPECT_EQ(3, sink->Named(ovlen::protocol::kDataReady).back().payload.lVal);

  const auto totals = engine.Totals();
  // 7 + 4 updates. The three notices are one for each type in the first run and one for type 3 in
  // the second.
  EXPECT_EQ(11u, totals.updatesProduced);
  EXPECT_EQ(3u, totals.noticesSent);
  // The fetch that found nothing counts as a fetch too, but adds no delivered entries.
  EXPECT_EQ(2u, totals.fetches);
  EXPECT_EQ(3u, totals.entriesDelivered);
  // Type 3 got 6 of the first 7 updates and 3 of the next 4.
  EXPECT_EQ(9u, engine.TypeTotals(3).updatesProduced);
  EXPECT_EQ(3u, engine.TypeTotals(3).topicsLive);
  // Key 50 got one update in each run.
  EXPECT_EQ(2u, engine.Key(50)->updatesProduced);
}

TEST_F(EngineTest, ALimitedFetchLeavesTheRestPendingWithAFreshNotice) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(2, {1, 2, 3, 4, 5}));
  engine.Produce(5);
  ASSERT_TRUE(sink->WaitFor(1));
  CComVariant reply;
  // With five keys pending, a limit of 2 takes the two lowest and leaves 3, 4 and 5 for the next
  // fetch.
  EXPECT_EQ(S_OK, Fetch(2, 2, &reply));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), KeysOf(Entries(reply)));
  ASSERT_TRUE(sink->WaitFor(2));  // the rest is announced again
  reply.Clear();
  // A limit of -1 takes all that is left, as 0 does in the other tests.
  EXPECT_EQ(S_OK, Fetch(2, -1, &reply));
  EXPECT_EQ((std::vector<uint64_t>{3, 4, 5}), KeysOf(Entries(reply)));
  // Five updates give five deliveries in total across both fetches, so the split neither lost an
  // entry nor repeated one.
  EXPECT_EQ(5u, engine.Key(1)->entriesDelivered + engine.Key(2)->entriesDelivered + engine.Key(3)->entriesDelivered +
                    engine.Key(4)->entriesDelivered + engine.Key(5)->entriesDelivered);
}

TEST_F(EngineTest, CancelRemovesTopicsAndTheirPendingEntries) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {7, 8}));
  // One update each for 7 and 8, both still pending when 7 is cancelled.
  engine.Produce(2);
  PostAndSettle(ovlen::protocol::kCancelTopics, Cancellations({7, 99}));  // an unknown key is ignored
  EXPECT_EQ(1u, engine.Totals().topicsLive);
  // A cancelled key can still be looked up; it is only no longer live.
  EXPECT_FALSE(engine.Key(7)->live);

  CComVariant reply;
  EXPECT_EQ(S_OK, Fetch(1, 0, &reply));
  EXPECT_EQ((std::vector<uint64_t>{8}), KeysOf(Entries(reply)));

  CComVariant byId;
  // Asking by key answers with the latest state even though the fetch above has already taken the
  // pending entry.
  EXPECT_EQ(S_OK, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, UI8(8)), &byId));
  const auto one = Entries(byId);
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ(8u, one[0].key);
  EXPECT_EQ(1u, one[0].sequence);

  // The 42 is there to be overwritten: VT_EMPTY afterwards shows that the call cleared the reply
  // instead of leaving it as it was.
  CComVariant unknown(42);
  EXPECT_EQ(S_FALSE, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, UI8(7)), &unknown));
  EXPECT_EQ(VT_EMPTY, unknown.vt);

  // A re-subscription starts a fresh series.
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {7}));
  byId.Clear();
  EXPECT_EQ(S_OK, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, UI8(7)), &byId));
  // A topic without updates still answers S_OK with one entry, at sequence 0. The single update
  // made before the cancel is no longer counted.
  EXPECT_EQ(0u, Entries(byId)[0].sequence);
}

TEST_F(EngineTest, AReplacedTopicKeepsItsSeriesAndMovesType) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {7}));
  // Key 7 reaches sequence 3 with its entry pending under type 1. Subscribing it again as type 2
  // moves both the topic and that entry, so type 1 has nothing to fetch.
  engine.Produce(3);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(2, {7}));
  EXPECT_EQ(0u, engine.TypeTotals(1).topicsLive);
  EXPECT_EQ(1u, engine.TypeTotals(2).topicsLive);
  CComVariant reply;
  EXPECT_EQ(S_FALSE, Fetch(1, 0, &reply));
  reply.Clear();
  EXPECT_EQ(S_OK, Fetch(2, 0, &reply));
  const auto entries = Entries(reply);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(3u, entries[0].sequence);
}

// Each malformed batch is rejected whole: the good rows before the bad one
// are not applied, and an error line says why.
TEST_F(EngineTest, MalformedBatchesChangeNothing) {
  // Key 5 is the state that must survive. The bad cancellations below name it, and the bad
  // subscriptions try to add key 1.
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {5}));
  SAFEARRAYBOUND line{3, 0};
  CComVariant oneDim;
  oneDim.vt = VT_ARRAY | VT_VARIANT;
  oneDim.parray = SafeArrayCreate(VT_VARIANT, 1, &line);
  // In order: a plain number, an array of one dimension, a row with two columns, a string as the
  // type in row 1, and a VT_I4 key in row 1. The cancellations have a column too many, a number as
  // the flag in row 1, and a VT_I4 key. Where row 1 is bad, row 0 is well formed, which shows
  // whether a batch is applied in part.
  struct Case {
    const wchar_t* name;
    CComVariant payload;
  } cases[] = {
      {ovlen::protocol::kGetData, CComVariant(3)},
      {ovlen::protocol::kGetData, oneDim},
      {ovlen::protocol::kGetData, Batch(1, 2, {CComVariant(1), UI8(1)})},
      {ovlen::protocol::kGetData, Batch(2, 3, {CComVariant(1), UI8(1), CComVariant(), CComVariant(L"x"), UI8(2), CComVariant()})},
      {ovlen::protocol::kGetData, Batch(2, 3, {CComVariant(1), UI8(1), CComVariant(), CComVariant(1), CComVariant(2), CComVariant()})},
      {ovlen::protocol::kCancelTopics, Batch(1, 3, {UI8(5), Bool(false), CComVariant()})},
      {ovlen::protocol::kCancelTopics, Batch(2, 2, {UI8(6), Bool(false), UI8(5), CComVariant(1)})},
      {ovlen::protocol::kCancelTopics, Batch(1, 2, {CComVariant(5), Bool(false)})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Clearing the log for each case lets the check below demand exactly one line from this batch
    // alone.
    log.Clear();
    PostAndSettle(cases[i].name, cases[i].payload);
    EXPECT_EQ(1u, engine.Totals().topicsLive);
    EXPECT_TRUE(engine.Key(5)->live);
    // Key 1 must be unknown, not just dead: a cancelled topic would still have a value here.
    EXPECT_FALSE(engine.Key(1).has_value());
    const auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(TALQ::Logs::LogApi::LogError, lines[0].api);
    EXPECT_THAT(lines[0].message, ::testing::HasSubstr(L"rejected"));
  }
  CComVariant reply;
  // A call reports bad input through its result. The first passes a bare number where an envelope
  // is expected, the second an envelope whose key is VT_I4 instead of VT_UI8.
  EXPECT_EQ(E_INVALIDARG, engine.Call(client, ovlen::protocol::kGetUpdatedData, CComVariant(1), &reply));
  EXPECT_EQ(E_INVALIDARG, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, CComVariant(5)), &reply));
}

TEST_F(EngineTest, MirqStatusIsPendingThenSucceeded) {
  PostAndSettle(ovlen::protocol::kGetMirqStatus, CComVariant(0));
  // PostAndSettle only shows that the request was served. The status callbacks can come later, so
  // they need a wait of their own.
  ASSERT_TRUE(sink->WaitFor(2));
  const auto calls = sink->Named(ovlen::protocol::kMirqStatus);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(VT_ERROR, calls[0].payload.vt);
  EXPECT_EQ(S_FALSE, calls[0].payload.scode);
  EXPECT_EQ(S_OK, calls[1].payload.scode);

  // WaitFor counts every recorded call, so the two earlier ones must go before waiting for three
  // new ones.
  sink->Clear();
  // The current settings are read, changed and put back, so the rest of the fixture's
  // configuration stays in force.
  Config c = engine.GetConfig();
  // Each step gives one callback, in script order, so the last of the three carries E_FAIL.
  c.mirqScript = {MirqStep{S_FALSE, 0ms}, MirqStep{S_FALSE, 5ms}, MirqStep{E_FAIL, 5ms}};
  engine.Configure(c);
  PostAndSettle(ovlen::protocol::kGetMirqStatus, CComVariant(0));
  ASSERT_TRUE(sink->WaitFor(3));
  const auto scripted = sink->Named(ovlen::protocol::kMirqStatus);
  ASSERT_EQ(3u, scripted.size());
  EXPECT_EQ(E_FAIL, scripted[2].payload.scode);
}

TEST_F(EngineTest, OtherNamesEchoAreCountedOrGoToTheirHandler) {
  CComVariant reply;
  // No handler is set for this name yet, so the engine answers with a copy of the payload.
  EXPECT_EQ(S_OK, engine.Call(client, L"Ping", CComVariant(L"hello"), &reply));
  EXPECT_EQ(CComVariant(L"hello"), reply);
  PostAndSettle(L"Note", CComVariant(1));
  PostAndSettle(L"Note", CComVariant(2));
  // Posts and calls share one counter per name: two posted notes here, one called ping below.
  EXPECT_EQ(2u, engine.MessageCount(L"Note"));
  EXPECT_EQ(1u, engine.MessageCount(L"Ping"));

  std::atomic<int> asyncSeen{0};
  engine.SetHandler(L"Ping", [&](const ovlen::refdaemon::Request& r, VARIANT* out) -> HRESULT {
    // A posted message has no reply, so the handler gets a null `out` and must test it before
    // writing.
    if (out == nullptr) {
      ++asyncSeen;
      return S_OK;
    }
    EXPECT_EQ(client, r.client);
    out->vt = VT_I4;
    out->lVal = 77;
    // S_FALSE is used because the call must return the handler's own result, not a plain S_OK.
    return S_FALSE;
  });
  reply.Clear();
  EXPECT_EQ(S_FALSE, engine.Call(client, L"Ping", CComVariant(), &reply));
  EXPECT_EQ(77, reply.lVal);
  PostAndSettle(L"Ping", CComVariant());
  EXPECT_EQ(1, asyncSeen.load());

  // Without echo an unknown name is refused, with no reply.
  ovlen::refdaemon::Config quiet = engine.GetConfig();
  // Turning echo off affects only names without a handler; Pong has none.
  quiet.echo = false;
  engine.Configure(quiet);
  reply.Clear();
  EXPECT_EQ(E_NOTIMPL, engine.Call(client, L"Pong", CComVariant(L"x"), &reply));
  EXPECT_EQ(VT_EMPTY, reply.vt);
}

// Messages that are only counted keep their place among those served: a
// handler sees the counts of exactly the messages queued before its own.
TEST_F(EngineTest, CountedMessagesKeepTheirPlaceAmongServedOnes) {
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // counts of Note and Other at each Probe
  engine.SetHandler(L"Probe", [&](const ovlen::refdaemon::Request&, VARIANT*) -> HRESULT {
    const auto counts = std::make_pair(engine.MessageCount(L"Note"), engine.MessageCount(L"Other"));
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(counts);
    return S_OK;
  });
  std::vector<ovlen::refdaemon::AsyncMessage> run;
  for (const wchar_t* name : {L"Note", L"Note", L"Note", L"Probe", L"Note", L"Other", L"Note", L"Probe"}) {
    // The payloads stay empty because only names and their order matter here.
    run.push_back({name, ovlen::ole::Variant()});
  }
  ASSERT_EQ(S_OK, engine.PostMany(client, run));
  // This Probe follows the whole run, and its marker follows the Probe, so all three handler calls
  // are finished before `seen` is read.
  PostAndSettle(L"Probe", CComVariant());
  std::lock_guard<std::mutex> hold(lock);
  // Three Notes precede the first Probe, giving {3, 0}. Two more Notes and one Other precede the
  // second, giving {5, 1}. The separately posted Probe finds the same counts.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{3, 0}, {5, 1}, {5, 1}};
  EXPECT_EQ(expected, seen);
}

// A send handed over with the engine's copy of its name is served and
// counted under that name; the copies are shared and bounded in number.
TEST_F(EngineTest, InternedNamesServeAndCountAsTheNamesTheyStandFor) {
  const std::wstring* note = engine.Intern(L"Note");
  ASSERT_NE(nullptr, note);
  EXPECT_EQ(L"Note", *note);
  EXPECT_EQ(note, engine.Intern(L"Note"));
  const std::wstring* probe = engine.Intern(L"Probe");
  ASSERT_NE(nullptr, probe);
  EXPECT_NE(note, probe);

  std::atomic<uint64_t> seen{0};
  engine.SetHandler(L"Probe", [&](const ovlen::refdaemon::Request& r, VARIANT*) -> HRESULT {
    seen = r.name == L"Probe" ? engine.MessageCount(L"Note") : 99;
    return S_OK;
  });
  std::vector<ovlen::refdaemon::AsyncMessage> run;
  for (const std::wstring* name : {note, note, probe}) run.push_back({L"", ovlen::ole::Variant(), name});
  run.push_back({L"Note", ovlen::ole::Variant()});  // owned and interned names count alike
  ASSERT_EQ(S_OK, engine.PostMany(client, run));
  PostAndSettle(L"Other", CComVariant());
  EXPECT_EQ(2u, seen.load());
  EXPECT_EQ(3u, engine.MessageCount(L"Note"));
  EXPECT_EQ(0u, engine.MessageCount(L""));

  // Past the bound a new name gets no copy; the ones kept still do.
  for (size_t i = 0; i < ovlen::refdaemon::Engine::kMaxInternedNames; ++i) engine.Intern(std::to_wstring(i));
  EXPECT_EQ(nullptr, engine.Intern(L"Another"));
  EXPECT_EQ(note, engine.Intern(L"Note"));
}

// Messages handed over together keep their order beside single posts; the
// names and payloads are taken, and a connection that goes while its run is
// being served has the rest of the run dropped.
TEST_F(EngineTest, MessagesPostedTogetherKeepTheirOrderAndGoWithTheirConnection) {
  std::mutex lock;
  std::vector<LONG> seen;
  std::mutex gate;
  // The test holds the gate from the start, so the worker stops inside the Block handler until
  // `closed` is unlocked.
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> blocking{false};
  engine.SetHandler(L"Seq", [&](const ovlen::refdaemon::Request& r, VARIANT*) -> HRESULT {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(r.payload.lVal);
    return S_OK;
  });
  engine.SetHandler(L"Block", [&](const ovlen::refdaemon::Request&, VARIANT*) -> HRESULT {
    // The flag is set before the handler waits on the gate. Set afterwards, it would never be seen
    // while the worker is held.
    blocking = true;
    std::lock_guard<std::mutex> wait(gate);
    return S_OK;
  });
  auto many = [](LONG from, LONG to) {
    std::vector<ovlen::refdaemon::AsyncMessage> messages;
    // The range is half open: many(1, 300) makes 1 to 299, which fits between the single posts of
    // 0 and 300.
    for (LONG i = from; i < to; ++i) messages.push_back({L"Seq", ovlen::ole::Variant::CopyOf(CComVariant(i))});
    return messages;
  };
  ASSERT_EQ(S_OK, engine.Post(client, L"Seq", CComVariant(0L)));
  auto batch = many(1, 300);
  ASSERT_EQ(S_OK, engine.PostMany(client, batch));
  // The messages are taken out of the vector, so it cannot be posted a second time by mistake.
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(S_OK, engine.Post(client, L"Seq", CComVariant(300L)));
  PostAndSettle(L"Note", CComVariant());
  {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<LONG> expected(301);
    for (LONG i = 0; i <= 300; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(expected, seen);
    // Emptied so that anything found later can only come from the second connection.
    seen.clear();
  }

  // A second connection's run: it blocks on its first message and goes meanwhile.
  const ClientId second = engine.Connect(std::make_shared<RecordingSink>());
  std::vector<ovlen::refdaemon::AsyncMessage> run;
  run.push_back({L"Block", ovlen::ole::Variant()});
  // Ten Seq messages are queued behind Block; none of them may reach the handler.
  for (auto& m : many(1000, 1010)) run.push_back(std::move(m));
  ASSERT_EQ(S_OK, engine.PostMany(second, run));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The worker must be inside Block before the disconnect. Otherwise the connection could go
  // before its run has started, which is a different case.
  while (!blocking) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Disconnect has to return while the handler is still held, because the gate opens only on the
  // next line.
  engine.Disconnect(second);
  closed.unlock();
  // Sent by the first client. Once its marker is counted, the worker has passed the point where
  // the dropped messages would have been served.
  PostAndSettle(L"Note", CComVariant());
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(seen.empty()) << seen.size() << " messages of a gone connection were served";
  }
  auto late = many(0, 3);
  // A refused run is emptied as well, so the vector is empty whatever the result.
  EXPECT_EQ(ovlen::refdaemon::kUnknownClient, engine.PostMany(second, late));
  EXPECT_TRUE(late.empty());
}

TEST_F(EngineTest, LifecycleEventsReachEveryClient) {
  auto other = std::make_shared<RecordingSink>();
  const ClientId second = engine.Connect(other);
  engine.SimulateDaemonQuit();
  engine.SimulateAgentFailed();
  engine.SimulateAgentInitialized();
  // Each sink must have all three events in the order they were raised.
  for (auto* s : {sink.get(), other.get()}) {
    ASSERT_TRUE(s->WaitFor(3));
    const auto calls = s->Calls();
    EXPECT_EQ(L"quit", calls[0].event);
    EXPECT_EQ(L"failed", calls[1].event);
    EXPECT_EQ(L"initialized", calls[2].event);
  }
  engine.Disconnect(second);
}

TEST_F(EngineTest, ClientsHaveTheirOwnTopics) {
  auto other = std::make_shared<RecordingSink>();
  const ClientId second = engine.Connect(other);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {1}));
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {2}), second);
  // Produce works across clients: two updates give key 1 of the first and key 2 of the second one
  // each.
  engine.Produce(2);
  CComVariant mine, theirs;
  EXPECT_EQ(S_OK, Fetch(1, 0, &mine));
  EXPECT_EQ(S_OK, Fetch(1, 0, &theirs, second));
  EXPECT_EQ((std::vector<uint64_t>{1}), KeysOf(Entries(mine)));
  EXPECT_EQ((std::vector<uint64_t>{2}), KeysOf(Entries(theirs)));
  engine.Disconnect(second);
  // The disconnect took the second client's topic with it and left the first client's alone.
  EXPECT_EQ(1u, engine.Totals().topicsLive);
  CComVariant gone(5);
  EXPECT_EQ(ovlen::refdaemon::kUnknownClient, Fetch(1, 0, &gone, second));
  // The 5 put in beforehand is gone, so the reply is cleared even for an unknown client.
  EXPECT_EQ(VT_EMPTY, gone.vt);
}

// A client's budget covers the topics of all its connections: rows past
// it are refused while the rest of the send is taken; the connection is
// told (rows, key range, why), the refusal logged once a second at most
// and counted; another process has a budget of its own.
TEST_F(EngineTest, RowsPastTheClientsBudgetAreRefusedToldLoggedAndCounted) {
  const uint64_t topic = ovlen::refdaemon::TopicStore::TopicBytes(CComVariant(L"params"));
  engine.SetClientBudget(3 * topic);
  auto other = std::make_shared<RecordingSink>();
  const ClientId second = engine.Connect(other);  // the same process: the same budget
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {1, 2}));
  log.Clear();
  const auto firstRefusal = std::chrono::steady_clock::now();
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {3, 4, 5}), second);
  EXPECT_EQ(3u, engine.Totals().topicsLive);
  EXPECT_FALSE(engine.Key(4).has_value());
  EXPECT_EQ(3 * topic, engine.HeldBytes());
  ASSERT_TRUE(other->WaitFor(1));
  const std::vector<Call> told = other->Calls();
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(L"refused", told[0].event);
  EXPECT_EQ(std::wstring(ovlen::protocol::kGetData), told[0].name);
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, told[0].payload.vt);
  const auto* cells = static_cast<const VARIANT*>(told[0].payload.parray->pvData);
  EXPECT_EQ(4u, told[0].payload.parray->rgsabound[0].cElements);
  EXPECT_EQ(2u, cells[0].ullVal);
  EXPECT_EQ(4u, cells[1].ullVal);
  EXPECT_EQ(5u, cells[2].ullVal);
  ASSERT_EQ(VT_BSTR, cells[3].vt);
  EXPECT_EQ(L"over the client's budget of " + std::to_wstring(3 * topic) + L" bytes", std::wstring(cells[3].bstrVal));
  EXPECT_TRUE(sink->Named(ovlen::protocol::kGetData).empty());  // told to the connection that sent them
  {
    const auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(TALQ::Logs::LogApi::LogError, lines[0].api);
    EXPECT_THAT(lines[0].message, ::testing::HasSubstr(L"GetData rows refused, over the client's budget of"));
    EXPECT_THAT(lines[0].message, ::testing::HasSubstr(L"2 rows in 1 sends, keys 0x0000000000000004 to 0x0000000000000005"));
  }
  // Within the second: told and counted, not logged again.
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {9}));
  if (std::chrono::steady_clock::now() - firstRefusal < 900ms) {
    EXPECT_EQ(1u, log.Count());
  }
  EXPECT_EQ(3u, engine.Refused().rows);
  EXPECT_EQ(2u, engine.Refused().sends);
  ASSERT_TRUE(sink->WaitFor(1));
  EXPECT_EQ(L"refused", sink->Calls().back().event);

  // A cancel makes room; another process has its own budget.
  PostAndSettle(ovlen::protocol::kCancelTopics, Cancellations({1}));
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {4}), second);
  EXPECT_TRUE(engine.Key(4)->live);
  const ClientId elsewhere = engine.Connect(std::make_shared<RecordingSink>(), 42);
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {6, 7, 8}), elsewhere);
  EXPECT_EQ(3u, engine.Totals(ovlen::refdaemon::Scope::ClientOf(elsewhere)).topicsLive);
  EXPECT_EQ(3u, engine.Refused().rows);
  engine.Disconnect(elsewhere);
  engine.Disconnect(second);
}

}  // namespace
