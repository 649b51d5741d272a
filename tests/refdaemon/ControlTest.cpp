// The reference daemon's control requests, sent by an RPC client over the
// embedded transport to an engine of the test's own: each request's reply
// against what the engine says directly, the reply layouts cell by cell, and
// a table of bad payloads that must be refused with nothing changed.
#include "ControlTestSupport.h"

namespace {

using namespace control_test;
using namespace std::chrono_literals;

// Runs RPC clients against an engine in the same process, over the embedded transport. The control
// client sends the requests under test; the subscriber holds topics, fetches data and listens for
// daemon events. Tests act through requests and compare the outcome with what m_engine says
// directly. Updates start out stopped, so until a test sets a rate they come only from Produce and
// the counts are exact.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest()
      : m_engine(std::make_shared<Engine>(Stopped())),
        m_use(ovlen::refdaemon::EmbeddedDaemon::MakeFactory(m_engine)) {
    ovlen::refdaemon::InstallControlHandlers(*m_engine, {[this] { ++m_stops; }, nullptr, nullptr});
    m_control = std::make_unique<CRPCClientWrapper>(&m_controlListener, kService, nullptr);
    m_subscriber = std::make_unique<CRPCClientWrapper>(&m_events, kService, nullptr);
    m_subscriber->SetDaemonEventsListener(&m_events);
  }
  // The clients hold pointers to the listeners and use the transport, so they go while both still
  // exist.
  ~ControlTest() override {
    m_subscriber.reset();
    m_control.reset();
  }

  // Rate 0 makes no updates of its own: a Produce of 9 leaves a total of 9.
  static Config Stopped() {
    Config config;
    config.updatesPerSecond = 0;
    return config;
  }

  // A control request; *reply keeps what it held unless the daemon wrote one.
  HRESULT Send(const wchar_t* name, const VARIANT& payload, CComVariant* reply) {
    std::wstring text(name);
    return m_control->SendMessageSync(text.data(), payload, reply);
  }
  HRESULT Send(const wchar_t* name, CComVariant* reply) { return Send(name, test_variants::Empty(), reply); }

  // The subscriber takes `keys` of `type`; returns once they are live.
  void Subscribe(LONG type, const std::vector<uint64_t>& keys) {
    // ASSERT in a helper returns from the helper only, so a test that calls it goes on after a
    // failure here.
    ovlen::protocol::GetDataWriter writer(keys.size());
    const CComVariant params(L"params");
    for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), type, keys[r], params);
    CComVariant batch;
    ASSERT_TRUE(writer.Finish(&batch));
    // The target is the present count plus one for each key: 0 + 3 and then 3 + 1 for a call with
    // three keys and another with one. The keys must therefore be distinct and not yet live, or
    // the count never gets there and the wait ends after 5 seconds.
    const uint64_t live = m_engine->Totals().topicsLive + keys.size();  // before the worker can serve it
    std::wstring name(ovlen::protocol::kGetData);
    ASSERT_EQ(S_OK, m_subscriber->SendMessageAsync(name.data(), batch));
    ASSERT_TRUE(m_engine->WaitFor([live](const Counters& c) { return c.topicsLive == live; }, 5s));
  }
  // The subscriber fetches everything pending of `type`.
  void Fetch(LONG type) {
    const ovlen::protocol::OwnedEnvelope envelope(static_cast<TALQ::EFunctionType>(type), test_variants::I4(0));
    std::wstring name(ovlen::protocol::kGetUpdatedData);
    CComVariant reply;
    ASSERT_TRUE(SUCCEEDED(m_subscriber->SendMessageSync(name.data(), envelope.value(), &reply)));
  }

  // Members are built in this order and destroyed in reverse: the engine stands before the factory
  // made from it, and the factory and the listeners stand before the clients that use them.
  std::shared_ptr<Engine> m_engine;
  OvlenRpc::ScopedTransportFactory m_use;
  std::atomic<int> m_stops{0};
  CountingListener m_controlListener;
  CountingListener m_events;
  std::unique_ptr<CRPCClientWrapper> m_control;
  std::unique_ptr<CRPCClientWrapper> m_subscriber;
};

// As over a connection, a call of a client is answered after every send it
// made before: the engine serves sends on its worker, calls at once.
TEST_F(ControlTest, ACallIsAnsweredAfterTheSendsBeforeIt) {
  // A call that overtook a send would be a matter of timing, so one pass proves little. Each trial
  // takes a key and a message name of its own, so nothing left by an earlier one can make it
  // succeed.
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const uint64_t key = 1000 + static_cast<uint64_t>(trial);
    ovlen::protocol::GetDataWriter writer(1);
    writer.Put(0, 1, key, CComVariant(L"params"));
    CComVariant batch;
    ASSERT_TRUE(writer.Finish(&batch));
    std::wstring getData(ovlen::protocol::kGetData);
    ASSERT_EQ(S_OK, m_subscriber->SendMessageAsync(getData.data(), batch));
    CComVariant keyValue;
    keyValue.vt = VT_UI8;
    keyValue.ullVal = key;
    const ovlen::protocol::OwnedEnvelope byId(static_cast<TALQ::EFunctionType>(1), keyValue);
    std::wstring getById(ovlen::protocol::kGetDataByID);
    CComVariant topic;
    // Nothing waits between the send and this call, both on the same client; S_OK needs the topic
    // to exist already.
    EXPECT_EQ(S_OK, m_subscriber->SendMessageSync(getById.data(), byId.value(), &topic)) << "no topic yet";

    std::wstring note = L"Note" + std::to_wstring(trial);
    constexpr uint64_t kNotes = 50;
    // The notes and the question go through the same client, since the order holds per client. A
    // count of 49 would mean that the reply overtook the last note.
    for (uint64_t i = 0; i < kNotes; ++i) ASSERT_EQ(S_OK, m_control->SendMessageAsync(note.data(), CComVariant(1)));
    CComVariant count;
    ASSERT_EQ(S_OK, Send(kMessageCount, CComVariant(note.c_str()), &count));
    ASSERT_EQ(VT_UI8, count.vt);
    EXPECT_EQ(kNotes, count.ullVal);
  }
}

TEST_F(ControlTest, ConfigRoundTripsThroughTheEngine) {
  CComVariant reply;
  ASSERT_EQ(S_OK, Send(kGetConfig, &reply));
  // The default config: 4 elements, no script.
  const Bounds b = BoundsOf(reply);
  EXPECT_EQ(1u, b.dims);
  EXPECT_EQ(kConfigFields - 1, b.upper1);
  EXPECT_EQ(VT_R8, CellType(reply, kConfigRate));
  EXPECT_EQ(VT_I4, CellType(reply, kConfigTickMs));
  EXPECT_EQ(VT_I4, CellType(reply, kConfigMirqDelayMs));
  EXPECT_EQ(VT_EMPTY, CellType(reply, kConfigMirqScript));

  // Tick, delay and the steps' delays all differ, so values stored in each other's place would
  // show.
  Config wanted;
  wanted.updatesPerSecond = 0.0;
  wanted.tick = 7ms;
  wanted.mirqDelay = 123ms;
  wanted.mirqScript = {MirqStep{ovlen::protocol::kMirqPending, 0ms}, MirqStep{E_FAIL, 30ms}};
  const ovlen::ole::Variant payload = ConfigValue(wanted);
  CComVariant none;
  EXPECT_EQ(S_OK, Send(kConfigure, *payload, &none));
  // Configure answers with a code alone and writes no reply.
  EXPECT_EQ(VT_EMPTY, none.vt);

  const Config set = m_engine->GetConfig();
  EXPECT_EQ(7ms, set.tick);
  EXPECT_EQ(123ms, set.mirqDelay);
  ASSERT_EQ(2u, set.mirqScript.size());
  EXPECT_EQ(E_FAIL, set.mirqScript[1].code);
  EXPECT_EQ(30ms, set.mirqScript[1].delay);

  // Send leaves a reply alone unless the daemon writes one, so an old value could pass for the new
  // answer if it stayed.
  reply.Clear();
  ASSERT_EQ(S_OK, Send(kGetConfig, &reply));
  // The script is an array inside a cell of the reply, so the outer array is opened to look at it.
  // The bounds are taken out by value and the access is closed before they are returned; an array
  // left accessed stays locked and can't be freed.
  const Bounds script = [&] {
    VARIANT* cells = nullptr;
    SafeArrayAccessData(reply.parray, reinterpret_cast<void**>(&cells));
    const Bounds inner = BoundsOf(cells[kConfigMirqScript]);
    SafeArrayUnaccessData(reply.parray);
    return inner;
  }();
  EXPECT_EQ(2u, script.dims);
  EXPECT_EQ(kMirqColumns - 1, script.upper1);
  EXPECT_EQ(1, script.upper2);
  Config read;
  ASSERT_TRUE(ReadConfig(reply, &read));
  EXPECT_EQ(0.0, read.updatesPerSecond);
  EXPECT_EQ(7ms, read.tick);
  EXPECT_EQ(123ms, read.mirqDelay);
  ASSERT_EQ(2u, read.mirqScript.size());
  EXPECT_EQ(ovlen::protocol::kMirqPending, read.mirqScript[0].code);
  EXPECT_EQ(E_FAIL, read.mirqScript[1].code);
  EXPECT_EQ(30ms, read.mirqScript[1].delay);

  // An empty script table means no script, as VT_EMPTY does.
  EXPECT_EQ(S_OK, Send(kConfigure, ConfigWithScript(MakeArray({}, kMirqColumns)), &none));
  EXPECT_TRUE(m_engine->GetConfig().mirqScript.empty());
}

#if defined(OVLEN_HAVE_STANDIN)
// When an array's cells can't be accessed, a config can't be made (the error
// is thrown, the array is freed) or read (refused); either way no array is
// left accessed, and the same value reads again once access works.
TEST_F(ControlTest, ConfigsWhoseCellsCannotBeAccessedFailAndLeaveNoArrayLocked) {
  Config wanted;
  wanted.mirqScript = {MirqStep{E_FAIL, 30ms}};
  // A baseline and not 0, since arrays may be alive before the test makes its own.
  const long arrays = ovlen::standin::GetLiveObjects().safearrays;
  // The script's table is made first; its access fails.
  ovlen::standin::InjectFailure("SafeArrayAccessData");
  try {
    (void)ConfigValue(wanted);
    ADD_FAILURE() << "ConfigValue did not throw";
  } catch (const CAtlException& e) {
    EXPECT_EQ(E_UNEXPECTED, static_cast<HRESULT>(e));
  }
  ovlen::standin::ClearFailures();
  // The table made for the script was freed while the exception was on its way out.
  EXPECT_EQ(arrays, ovlen::standin::GetLiveObjects().safearrays);

  ovlen::ole::Variant value = ConfigValue(wanted);
  Config read;
  // The outer fields (first access) and the script's table (second).
  for (int after : {0, 1}) {
    SCOPED_TRACE(after);
    // The last argument is how many accesses succeed first. With 0 the outer array can't be
    // opened; with 1 it is already open when the script's table fails, so the reader must close it
    // again on that path.
    ovlen::standin::InjectFailure("SafeArrayAccessData", 1, after);
    EXPECT_FALSE(ReadConfig(*value, &read));
    ovlen::standin::ClearFailures();
  }
  ASSERT_TRUE(ReadConfig(*value, &read));
  ASSERT_EQ(1u, read.mirqScript.size());
  EXPECT_EQ(E_FAIL, read.mirqScript[0].code);
  // Destroyed only when no access is left open (a locked array is kept).
  VARIANT raw = value.Release();
  // The wrapper gave the value up so that the result of the clear can be seen: VariantClear
  // returns an error for a locked array.
  EXPECT_EQ(S_OK, VariantClear(&raw));
  EXPECT_EQ(arrays, ovlen::standin::GetLiveObjects().safearrays);
}
#endif

TEST_F(ControlTest, ObservationsMatchTheEngine) {
  // The keys go in unsorted, so the ascending key table checked below can't be just the order of
  // arrival.
  Subscribe(2, {30, 10, 20});
  Subscribe(3, {40});
  CComVariant none;
  ASSERT_EQ(S_OK, Send(kProduce, test_variants::UI8(9), &none));  // made before the reply
  EXPECT_EQ(9u, m_engine->Totals().updatesProduced);

  CComVariant totals;
  ASSERT_EQ(S_OK, Send(kTotals, &totals));
  EXPECT_EQ(1u, BoundsOf(totals).dims);
  EXPECT_EQ(kCounterFields - 1, BoundsOf(totals).upper1);
  for (LONG i = 0; i < kCounterFields; ++i) EXPECT_EQ(VT_UI8, CellType(totals, i)) << i;
  Counters read;
  ASSERT_TRUE(ReadCounters(totals, &read));
  const Counters direct = m_engine->Totals();
  EXPECT_EQ(direct.updatesProduced, read.updatesProduced);
  EXPECT_EQ(direct.noticesSent, read.noticesSent);
  EXPECT_EQ(4u, read.topicsLive);

  CComVariant typeTotals;
  ASSERT_EQ(S_OK, Send(kTypeTotals, test_variants::I4(3), &typeTotals));
  ASSERT_TRUE(ReadCounters(typeTotals, &read));
  // One of the four live keys is of type 3, so its share of the 9 updates lies strictly between 0
  // and 9. The two bounds rule out a reply of zeros and a reply with the totals of all types.
  EXPECT_EQ(m_engine->TypeTotals(3).updatesProduced, read.updatesProduced);
  EXPECT_GT(read.updatesProduced, 0u);
  EXPECT_LT(read.updatesProduced, 9u);

  // The key table: 8 columns in dimension 1, one row per key in dimension 2.
  CComVariant keys;
  ASSERT_EQ(S_OK, Send(kKeys, &keys));
  const Bounds b = BoundsOf(keys);
  EXPECT_EQ(2u, b.dims);
  EXPECT_EQ(kKeyColumns - 1, b.upper1);
  EXPECT_EQ(3, b.upper2);
  const VARTYPE columns[kKeyColumns] = {VT_UI8, VT_I4, VT_BOOL, VT_UI8, VT_UI8, VT_UI8, VT_UI8, VT_R8};
  // A SAFEARRAY is stored with its first dimension varying fastest, so column c of row r is cell c
  // + 8 * r. Row 3, the last of the four, takes cells 24 to 31.
  for (LONG c = 0; c < kKeyColumns; ++c) EXPECT_EQ(columns[c], CellType(keys, c + kKeyColumns * 3)) << c;
  KeyRows rows;
  ASSERT_TRUE(ReadKeyTable(keys, &rows));
  const KeyRows expected = m_engine->Keys();
  ASSERT_EQ(expected.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(expected[r].first, rows[r].first);
    EXPECT_EQ(expected[r].second.type, rows[r].second.type);
    EXPECT_EQ(expected[r].second.live, rows[r].second.live);
    EXPECT_EQ(expected[r].second.updatesProduced, rows[r].second.updatesProduced);
    EXPECT_EQ(expected[r].second.sequence, rows[r].second.sequence);
    EXPECT_EQ(expected[r].second.updateMicros, rows[r].second.updateMicros);
    EXPECT_EQ(expected[r].second.value, rows[r].second.value);
  }
  EXPECT_EQ((std::vector<uint64_t>{rows[0].first, rows[1].first, rows[2].first, rows[3].first}),
            (std::vector<uint64_t>{10, 20, 30, 40}));

  CComVariant key;
  ASSERT_EQ(S_OK, Send(kKey, test_variants::UI8(20), &key));
  // One key comes back as a table with one row, read by the same function, which replaces the four
  // rows from before.
  ASSERT_TRUE(ReadKeyTable(key, &rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(20u, rows[0].first);
  EXPECT_EQ(2, rows[0].second.type);
  EXPECT_TRUE(rows[0].second.live);
  CComVariant unknown;
  // An unknown key is no error: S_FALSE is a success code, and the reply is not written.
  EXPECT_EQ(S_FALSE, Send(kKey, test_variants::UI8(999), &unknown));
  EXPECT_EQ(VT_EMPTY, unknown.vt);

  // Pending entries: not idle until the subscriber has fetched them.
  CComVariant idle;
  ASSERT_EQ(S_OK, Send(kIdle, &idle));
  EXPECT_EQ(VT_BOOL, idle.vt);
  EXPECT_EQ(VARIANT_FALSE, idle.boolVal);
  // Types 2 and 3 both have entries waiting, and a fetch names one type, so it takes two.
  Fetch(2);
  Fetch(3);
  // The notices may still be on their way to the subscriber.
  ASSERT_TRUE(Eventually([&] { return m_engine->Idle(); }));
  idle.Clear();
  ASSERT_EQ(S_OK, Send(kIdle, &idle));
  EXPECT_EQ(VARIANT_TRUE, idle.boolVal);

  CComVariant clients;
  ASSERT_EQ(S_OK, Send(kClientCount, &clients));
  EXPECT_EQ(VT_UI4, clients.vt);
  EXPECT_EQ(2u, clients.ulVal);

  std::wstring note(L"Demo.Note");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, m_subscriber->SendMessageAsync(note.data(), test_variants::I4(i)));
  // These notes go through the other client, so the control client's question is not ordered after
  // them and the count has to be waited for first.
  ASSERT_TRUE(Eventually([&] { return m_engine->MessageCount(note) == 3; }));
  CComVariant count;
  const CComVariant name(note.c_str());
  ASSERT_EQ(S_OK, Send(kMessageCount, name, &count));
  EXPECT_EQ(VT_UI8, count.vt);
  EXPECT_EQ(3u, count.ullVal);

  ASSERT_EQ(S_OK, Send(kResetCounters, &none));
  EXPECT_EQ(0u, m_engine->Totals().updatesProduced);
  // The reset clears the counts and leaves the 4 topics live.
  EXPECT_EQ(4u, m_engine->Totals().topicsLive);
}

TEST_F(ControlTest, RateEventsAndStopReachTheEngine) {
  CComVariant none;
  ASSERT_EQ(S_OK, Send(kSetUpdateRate, R8(250.0), &none));
  // These clients share the engine's own settings, so the rate shows in GetConfig. A host with a
  // process id of its own, as in ControlClientsTest, has its rate kept apart.
  EXPECT_EQ(250.0, m_engine->GetConfig().updatesPerSecond);

  for (const wchar_t* event : {kAgentFailed, kAgentInitialized, kDaemonQuit}) {
    const CComVariant payload(event);
    EXPECT_EQ(S_OK, Send(kSimulate, payload, &none)) << event;
  }
  EXPECT_TRUE(Eventually([&] { return m_events.failed == 1 && m_events.initialized == 1 && m_events.quit == 1; }));

  // The simulated quit was only an event to the listeners: the engine still answers. The hook has
  // run by the time the reply is back, so its count is checked without a wait.
  EXPECT_EQ(S_OK, Send(kStop, &none));
  EXPECT_EQ(1, m_stops.load());
  // Without a stop hook the daemon can't stop.
  ovlen::refdaemon::InstallControlHandlers(*m_engine);
  EXPECT_EQ(E_NOTIMPL, Send(kStop, &none));
  // Installing the handlers again replaced the earlier hook, so the count stays at 1.
  EXPECT_EQ(1, m_stops.load());
}

// Every field crosses in its own slot: distinct values catch a swapped or
// dropped one.
TEST_F(ControlTest, ServerStatsCarryEveryFieldOfTheHook) {
  using ovlen::refdaemon::control::ServerStats;
  constexpr uint64_t ServerStats::*fields[] = {
      &ServerStats::open, &ServerStats::greeted, &ServerStats::accepted, &ServerStats::refusedAtLimit,
      &ServerStats::refusedPeer, &ServerStats::acceptFailures, &ServerStats::bytesIn, &ServerStats::bytesOut,
      &ServerStats::queuedBytes, &ServerStats::queueDepthMax, &ServerStats::queueHighWater,
      &ServerStats::closedHelloDeadline, &ServerStats::closedHelloRefused, &ServerStats::closedQueueBound,
      &ServerStats::closedSilent, &ServerStats::closedMalformed, &ServerStats::closedByPeer,
      &ServerStats::closedOther, &ServerStats::closedYielded};
  // Ties this list to the length of the reply's layout, so a field counted there can't be left out
  // here.
  ASSERT_EQ(static_cast<size_t>(ovlen::refdaemon::control::kServerStatsFields), std::size(fields));
  ServerStats sent;
  // Each value is distinct and needs more than 32 bits: field 3 carries 1099511627779, and would
  // come back as 3 if cut to 32 bits.
  for (size_t i = 0; i < std::size(fields); ++i) sent.*fields[i] = (uint64_t{1} << 40) + i;
  ovlen::refdaemon::ControlHooks hooks;
  hooks.serverStats = [sent] { return sent; };
  ovlen::refdaemon::InstallControlHandlers(*m_engine, hooks);

  CComVariant reply;
  ASSERT_EQ(S_OK, Send(kServerStats, &reply));
  ServerStats read;
  ASSERT_TRUE(ovlen::refdaemon::control::ReadServerStats(reply, &read));
  for (size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(sent.*fields[i], read.*fields[i]) << "field " << i;
  EXPECT_FALSE(ovlen::refdaemon::control::ReadServerStats(CComVariant(1), &read));
  EXPECT_EQ(E_INVALIDARG, Send(kServerStats, R8(1.0), &reply));

  // An engine without a server has no figures to give.
  ovlen::refdaemon::InstallControlHandlers(*m_engine);
  EXPECT_EQ(E_NOTIMPL, Send(kServerStats, &reply));
}

TEST_F(ControlTest, AsyncControlRequestsAreIgnored) {
  std::wstring name(kSetUpdateRate);
  // A control request takes effect only when sent as a call. S_OK here says no more than that the
  // message was sent.
  ASSERT_EQ(S_OK, m_control->SendMessageAsync(name.data(), R8(250.0)));
  std::wstring stop(kStop);
  ASSERT_EQ(S_OK, m_control->SendMessageAsync(stop.data(), test_variants::Empty()));
  // Stop was sent last, and one client's sends are served in order, so once it is counted the rate
  // request has been passed over too.
  ASSERT_TRUE(Eventually([&] { return m_engine->MessageCount(stop) == 1 && m_engine->Idle(); }));
  EXPECT_EQ(0.0, m_engine->GetConfig().updatesPerSecond);
  EXPECT_EQ(0, m_stops.load());
}

TEST_F(ControlTest, BadPayloadsAreRefusedAndChangeNothing) {
  // Live topics and a produced count that isn't 0 give a wrongly accepted request something to
  // change: a reset, for one, would take the 4 updates back to 0.
  Subscribe(1, {5, 6});
  m_engine->Produce(4);
  const Config before = m_engine->GetConfig();
  const uint64_t producedBefore = m_engine->Totals().updatesProduced;

  struct Case {
    const char* what;
    const wchar_t* name;
    std::function<CComVariant()> payload;
  };
  using namespace test_variants;
  // Attach takes the contents over and empties its source, so it gets a copy and the captured
  // value stays fit for another call. That suits plain numbers and flags only; with a string, two
  // VARIANTs would own the same memory.
  auto value = [](VARIANT v) {
    return [v] {
      CComVariant out;
      VARIANT copy = v;
      out.Attach(&copy);
      return out;
    };
  };
  // Some values sit right beside the valid range, as tick 0 and kMaxProduce + 1 do. NaN needs a
  // case of its own because it compares false with every number, so a check for a rate below 0
  // would not catch it.
  const Case cases[] = {
      {"GetConfig with a payload", kGetConfig, value(I4(1))},
      {"Configure with a number", kConfigure, value(R8(10.0))},
      {"Configure with 3 fields", kConfigure,
       [] { return MakeArray({R8(10.0), I4(5), I4(200)}); }},
      {"Configure as a table", kConfigure,
       [] { return MakeArray({R8(10.0), I4(5), I4(200), Empty()}, kConfigFields); }},
      {"Configure, rate as I4", kConfigure, [] { return ConfigWith(kConfigRate, I4(10)); }},
      {"Configure, negative rate", kConfigure, [] { return ConfigWith(kConfigRate, R8(-1.0)); }},
      {"Configure, NaN rate", kConfigure,
       [] { return ConfigWith(kConfigRate, R8(std::numeric_limits<double>::quiet_NaN())); }},
      {"Configure, infinite rate", kConfigure,
       [] { return ConfigWith(kConfigRate, R8(std::numeric_limits<double>::infinity())); }},
      {"Configure, tick 0", kConfigure, [] { return ConfigWith(kConfigTickMs, I4(0)); }},
      {"Configure, tick as UI8", kConfigure, [] { return ConfigWith(kConfigTickMs, UI8(5)); }},
      {"Configure, negative MIRQ delay", kConfigure, [] { return ConfigWith(kConfigMirqDelayMs, I4(-1)); }},
      {"Configure, script as I4", kConfigure, [] { return ConfigWith(kConfigMirqScript, I4(0)); }},
      {"Configure, script of 3 columns", kConfigure,
       [] { return ConfigWithScript(MakeArray({Error(S_OK), I4(0), I4(0)}, 3)); }},
      {"Configure, script code as I4", kConfigure,
       [] { return ConfigWithScript(MakeArray({I4(0), I4(0)}, kMirqColumns)); }},
      {"Configure, negative script delay", kConfigure,
       [] { return ConfigWithScript(MakeArray({Error(S_OK), I4(-5)}, kMirqColumns)); }},
      {"SetUpdateRate as I4", kSetUpdateRate, value(I4(5))},
      {"SetUpdateRate negative", kSetUpdateRate, value(R8(-0.5))},
      {"SetUpdateRate infinite", kSetUpdateRate, value(R8(std::numeric_limits<double>::infinity()))},
      {"ResetCounters with a payload", kResetCounters, value(Bool(true))},
      {"Produce as I4", kProduce, value(I4(3))},
      {"Produce over the maximum", kProduce, value(UI8(kMaxProduce + 1))},
      {"Totals with a payload", kTotals, value(I4(0))},
      {"TypeTotals as UI8", kTypeTotals, value(UI8(1))},
      {"Keys with a payload", kKeys, value(I4(0))},
      {"Key as I4", kKey, value(I4(5))},
      {"Idle with a payload", kIdle, value(I4(0))},
      {"ClientCount with a payload", kClientCount, value(I4(0))},
      {"MessageCount as I4", kMessageCount, value(I4(0))},
      {"Simulate an unknown event", kSimulate, [] { return CComVariant(L"explode"); }},
      {"Simulate, event with a prefix match", kSimulate, [] { return CComVariant(L"daemon-quit-now"); }},
      {"Simulate as I4", kSimulate, value(I4(0))},
      {"Stop with a payload", kStop, value(I4(0))},
  };
  for (const Case& c : cases) {
    CComVariant reply(LONG{4242});  // must stay as it was
    EXPECT_EQ(E_INVALIDARG, Send(c.name, c.payload(), &reply)) << c.what;
    EXPECT_EQ(VT_I4, reply.vt) << c.what;
    EXPECT_EQ(4242, reply.lVal) << c.what;
  }

  const Config after = m_engine->GetConfig();
  EXPECT_EQ(before.updatesPerSecond, after.updatesPerSecond);
  EXPECT_EQ(before.tick, after.tick);
  EXPECT_EQ(before.mirqDelay, after.mirqDelay);
  EXPECT_TRUE(after.mirqScript.empty());
  EXPECT_EQ(producedBefore, m_engine->Totals().updatesProduced);
  // The refused Stop, the last case in the table, must not have reached the hook.
  EXPECT_EQ(0, m_stops.load());
  std::this_thread::sleep_for(20ms);  // a wrongly simulated event would have arrived by now
  EXPECT_EQ(0, m_events.quit + m_events.failed + m_events.initialized);
}

// The batcher's pass-through sends wrap the payload in its envelope: so
// wrapped, a control request is answered as the bare one, and a wrapped
// payload of the wrong type is refused as a bare one is.
TEST_F(ControlTest, RequestsInAPassThroughEnvelopeAreAnsweredAsBareOnes) {
  Subscribe(2, {30, 10});
  CComVariant none;
  ASSERT_EQ(S_OK, Send(kProduce, test_variants::UI8(3), &none));
  // A borrowed envelope needs the payload to outlive it, which a synchronous call grants: the
  // reply is back before either goes. EXPECT is used because ASSERT can't return from a lambda
  // that yields a value.
  auto wrapped = [this](const wchar_t* name, const VARIANT& payload, CComVariant* reply) {
    const ovlen::protocol::BorrowedEnvelope envelope(static_cast<TALQ::EFunctionType>(2), payload);
    EXPECT_TRUE(envelope.ok());
    return Send(name, envelope.value(), reply);
  };

  CComVariant bare, inEnvelope;
  // The bare reply is the yardstick. No updates run by themselves here, so two requests one after
  // the other see the same rows and sequences.
  ASSERT_EQ(S_OK, Send(kKeys, &bare));
  ASSERT_EQ(S_OK, wrapped(kKeys, test_variants::Empty(), &inEnvelope));
  KeyRows fromBare, fromEnvelope;
  ASSERT_TRUE(ReadKeyTable(bare, &fromBare));
  ASSERT_TRUE(ReadKeyTable(inEnvelope, &fromEnvelope));
  ASSERT_EQ(2u, fromEnvelope.size());
  for (size_t r = 0; r < fromBare.size(); ++r) {
    EXPECT_EQ(fromBare[r].first, fromEnvelope[r].first);
    EXPECT_TRUE(fromEnvelope[r].second.live);
    EXPECT_EQ(fromBare[r].second.sequence, fromEnvelope[r].second.sequence);
  }

  CComVariant totals;
  ASSERT_EQ(S_OK, wrapped(kTotals, test_variants::Empty(), &totals));
  Counters read;
  ASSERT_TRUE(ReadCounters(totals, &read));
  EXPECT_EQ(3u, read.updatesProduced);
  EXPECT_EQ(2u, read.topicsLive);
  CComVariant key;
  ASSERT_EQ(S_OK, wrapped(kKey, test_variants::UI8(30), &key));
  ASSERT_TRUE(ReadKeyTable(key, &fromEnvelope));
  ASSERT_EQ(1u, fromEnvelope.size());
  EXPECT_EQ(30u, fromEnvelope[0].first);
  ASSERT_EQ(S_OK, wrapped(kSetUpdateRate, R8(40.0), &none));
  EXPECT_EQ(40.0, m_engine->GetConfig().updatesPerSecond);

  CComVariant untouched(LONG{4242});
  // Taking the payload out of its envelope doesn't relax the checks: Keys still accepts none, and
  // a key must still be VT_UI8, even though 30 is a live key.
  EXPECT_EQ(E_INVALIDARG, wrapped(kKeys, test_variants::I4(0), &untouched));
  EXPECT_EQ(E_INVALIDARG, wrapped(kKey, test_variants::I4(30), &untouched));
  EXPECT_EQ(VT_I4, untouched.vt);
  EXPECT_EQ(4242, untouched.lVal);
}

}  // namespace
