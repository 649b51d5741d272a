// The reference daemon's control requests, sent by an RPC client over the
// embedded transport to an engine of the test's own: each request's reply
// against what the engine says directly, the reply layouts cell by cell, and
// a table of bad payloads that must be refused with nothing changed.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestVariants.h"
#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

namespace {

using namespace std::chrono_literals;
using namespace ovlen::refdaemon::control;
using ovlen::refdaemon::Config;
using ovlen::refdaemon::Counters;
using ovlen::refdaemon::Engine;
using ovlen::refdaemon::KeyState;
using ovlen::refdaemon::MirqStep;

wchar_t kService[] = L"{5D6A0E4B-7C11-4F0B-9E52-3A8D1C2B7E90}";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Counts what the daemon sends a client.
class CountingListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener,
                               public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
  LONG OnDaemonQuit() override { return ++quit, S_OK; }
  LONG OnAgentFailed() override { return ++failed, S_OK; }
  LONG OnAgentInitialized() override { return ++initialized, S_OK; }
  std::atomic<int> quit{0}, failed{0}, initialized{0};
};

// Arrays of VT_VARIANT made from `cells` (taken over): one dimension, or
// the table layout with `columns` columns.
CComVariant MakeArray(std::vector<VARIANT> cells, LONG columns = 0) {
  SAFEARRAYBOUND bounds[2];
  bounds[0].cElements = static_cast<ULONG>(columns == 0 ? cells.size() : static_cast<size_t>(columns));
  bounds[0].lLbound = 0;
  bounds[1].cElements = columns == 0 ? 1 : static_cast<ULONG>(cells.size() / static_cast<size_t>(columns));
  bounds[1].lLbound = 0;
  ovlen::ole::SafeArray array(SafeArrayCreate(VT_VARIANT, columns == 0 ? 1 : 2, bounds));
  EXPECT_TRUE(array);
  if (!cells.empty()) {
    void* raw = nullptr;
    EXPECT_EQ(S_OK, SafeArrayAccessData(array.get(), &raw));
    for (size_t i = 0; i < cells.size(); ++i) static_cast<VARIANT*>(raw)[i] = cells[i];
    SafeArrayUnaccessData(array.get());
  }
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = array.release();
  CComVariant out;
  out.Attach(&value);
  return out;
}

// A config value whose element `index` is `cell` (taken over).
CComVariant ConfigWith(LONG index, VARIANT cell) {
  std::vector<VARIANT> cells = {test_variants::OfType(VT_R8), test_variants::I4(5), test_variants::I4(200),
                                test_variants::Empty()};
  cells[0].dblVal = 10.0;
  cells[static_cast<size_t>(index)] = cell;
  return MakeArray(cells);
}
// A config value whose script is `table`.
CComVariant ConfigWithScript(const CComVariant& table) {
  VARIANT copy;
  VariantInit(&copy);
  EXPECT_EQ(S_OK, VariantCopy(&copy, const_cast<CComVariant*>(&table)));
  return ConfigWith(kConfigMirqScript, copy);
}

VARIANT R8(double v) {
  VARIANT r = test_variants::OfType(VT_R8);
  r.dblVal = v;
  return r;
}

// Reads one cell of a reply array (memory order).
VARTYPE CellType(const VARIANT& array, LONG index) {
  VARIANT* cells = nullptr;
  if (array.vt != (VT_ARRAY | VT_VARIANT) || FAILED(SafeArrayAccessData(array.parray, reinterpret_cast<void**>(&cells)))) {
    return VT_ILLEGAL;
  }
  const VARTYPE vt = cells[index].vt;
  SafeArrayUnaccessData(array.parray);
  return vt;
}

struct Bounds {
  UINT dims = 0;
  LONG upper1 = -2;
  LONG upper2 = -2;
};
Bounds BoundsOf(const VARIANT& array) {
  Bounds b;
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return b;
  b.dims = SafeArrayGetDim(array.parray);
  LONG lower = -1;
  SafeArrayGetLBound(array.parray, 1, &lower);
  EXPECT_EQ(0, lower);
  SafeArrayGetUBound(array.parray, 1, &b.upper1);
  if (b.dims == 2) {
    SafeArrayGetLBound(array.parray, 2, &lower);
    EXPECT_EQ(0, lower);
    SafeArrayGetUBound(array.parray, 2, &b.upper2);
  }
  return b;
}

class ControlTest : public ::testing::Test {
 protected:
  ControlTest()
      : m_engine(std::make_shared<Engine>(Stopped())),
        m_use(ovlen::refdaemon::EmbeddedDaemon::MakeFactory(m_engine)) {
    ovlen::refdaemon::InstallControlHandlers(*m_engine, {[this] { ++m_stops; }, nullptr});
    m_control = std::make_unique<CRPCClientWrapper>(&m_controlListener, kService, nullptr);
    m_subscriber = std::make_unique<CRPCClientWrapper>(&m_events, kService, nullptr);
    m_subscriber->SetDaemonEventsListener(&m_events);
  }
  ~ControlTest() override {
    m_subscriber.reset();
    m_control.reset();
  }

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
    ovlen::protocol::GetDataWriter writer(keys.size());
    const CComVariant params(L"params");
    for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), type, keys[r], params);
    CComVariant batch;
    ASSERT_TRUE(writer.Finish(&batch));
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

  std::shared_ptr<Engine> m_engine;
  OvlenRpc::ScopedTransportFactory m_use;
  std::atomic<int> m_stops{0};
  CountingListener m_controlListener;
  CountingListener m_events;
  std::unique_ptr<CRPCClientWrapper> m_control;
  std::unique_ptr<CRPCClientWrapper> m_subscriber;
};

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

  Config wanted;
  wanted.updatesPerSecond = 0.0;
  wanted.tick = 7ms;
  wanted.mirqDelay = 123ms;
  wanted.mirqScript = {MirqStep{ovlen::protocol::kMirqPending, 0ms}, MirqStep{E_FAIL, 30ms}};
  const ovlen::ole::Variant payload = ConfigValue(wanted);
  CComVariant none;
  EXPECT_EQ(S_OK, Send(kConfigure, *payload, &none));
  EXPECT_EQ(VT_EMPTY, none.vt);

  const Config set = m_engine->GetConfig();
  EXPECT_EQ(7ms, set.tick);
  EXPECT_EQ(123ms, set.mirqDelay);
  ASSERT_EQ(2u, set.mirqScript.size());
  EXPECT_EQ(E_FAIL, set.mirqScript[1].code);
  EXPECT_EQ(30ms, set.mirqScript[1].delay);

  reply.Clear();
  ASSERT_EQ(S_OK, Send(kGetConfig, &reply));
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
  EXPECT_EQ(arrays, ovlen::standin::GetLiveObjects().safearrays);

  ovlen::ole::Variant value = ConfigValue(wanted);
  Config read;
  // The outer fields (first access) and the script's table (second).
  for (int after : {0, 1}) {
    SCOPED_TRACE(after);
    ovlen::standin::InjectFailure("SafeArrayAccessData", 1, after);
    EXPECT_FALSE(ReadConfig(*value, &read));
    ovlen::standin::ClearFailures();
  }
  ASSERT_TRUE(ReadConfig(*value, &read));
  ASSERT_EQ(1u, read.mirqScript.size());
  EXPECT_EQ(E_FAIL, read.mirqScript[0].code);
  // Destroyed only when no access is left open (a locked array is kept).
  VARIANT raw = value.Release();
  EXPECT_EQ(S_OK, VariantClear(&raw));
  EXPECT_EQ(arrays, ovlen::standin::GetLiveObjects().safearrays);
}
#endif

TEST_F(ControlTest, ObservationsMatchTheEngine) {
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
  ASSERT_TRUE(ReadKeyTable(key, &rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(20u, rows[0].first);
  EXPECT_EQ(2, rows[0].second.type);
  EXPECT_TRUE(rows[0].second.live);
  CComVariant unknown;
  EXPECT_EQ(S_FALSE, Send(kKey, test_variants::UI8(999), &unknown));
  EXPECT_EQ(VT_EMPTY, unknown.vt);

  // Pending entries: not idle until the subscriber has fetched them.
  CComVariant idle;
  ASSERT_EQ(S_OK, Send(kIdle, &idle));
  EXPECT_EQ(VT_BOOL, idle.vt);
  EXPECT_EQ(VARIANT_FALSE, idle.boolVal);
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
  ASSERT_TRUE(Eventually([&] { return m_engine->MessageCount(note) == 3; }));
  CComVariant count;
  const CComVariant name(note.c_str());
  ASSERT_EQ(S_OK, Send(kMessageCount, name, &count));
  EXPECT_EQ(VT_UI8, count.vt);
  EXPECT_EQ(3u, count.ullVal);

  ASSERT_EQ(S_OK, Send(kResetCounters, &none));
  EXPECT_EQ(0u, m_engine->Totals().updatesProduced);
  EXPECT_EQ(4u, m_engine->Totals().topicsLive);
}

TEST_F(ControlTest, RateEventsAndStopReachTheEngine) {
  CComVariant none;
  ASSERT_EQ(S_OK, Send(kSetUpdateRate, R8(250.0), &none));
  EXPECT_EQ(250.0, m_engine->GetConfig().updatesPerSecond);

  for (const wchar_t* event : {kAgentFailed, kAgentInitialized, kDaemonQuit}) {
    const CComVariant payload(event);
    EXPECT_EQ(S_OK, Send(kSimulate, payload, &none)) << event;
  }
  EXPECT_TRUE(Eventually([&] { return m_events.failed == 1 && m_events.initialized == 1 && m_events.quit == 1; }));

  EXPECT_EQ(S_OK, Send(kStop, &none));
  EXPECT_EQ(1, m_stops.load());
  // Without a stop hook the daemon can't stop.
  ovlen::refdaemon::InstallControlHandlers(*m_engine);
  EXPECT_EQ(E_NOTIMPL, Send(kStop, &none));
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
      &ServerStats::closedOther};
  ASSERT_EQ(static_cast<size_t>(ovlen::refdaemon::control::kServerStatsFields), std::size(fields));
  ServerStats sent;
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
  ASSERT_EQ(S_OK, m_control->SendMessageAsync(name.data(), R8(250.0)));
  std::wstring stop(kStop);
  ASSERT_EQ(S_OK, m_control->SendMessageAsync(stop.data(), test_variants::Empty()));
  ASSERT_TRUE(Eventually([&] { return m_engine->MessageCount(stop) == 1 && m_engine->Idle(); }));
  EXPECT_EQ(0.0, m_engine->GetConfig().updatesPerSecond);
  EXPECT_EQ(0, m_stops.load());
}

TEST_F(ControlTest, BadPayloadsAreRefusedAndChangeNothing) {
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
  auto value = [](VARIANT v) {
    return [v] {
      CComVariant out;
      VARIANT copy = v;
      out.Attach(&copy);
      return out;
    };
  };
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
  auto wrapped = [this](const wchar_t* name, const VARIANT& payload, CComVariant* reply) {
    const ovlen::protocol::BorrowedEnvelope envelope(static_cast<TALQ::EFunctionType>(2), payload);
    EXPECT_TRUE(envelope.ok());
    return Send(name, envelope.value(), reply);
  };

  CComVariant bare, inEnvelope;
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
  EXPECT_EQ(E_INVALIDARG, wrapped(kKeys, test_variants::I4(0), &untouched));
  EXPECT_EQ(E_INVALIDARG, wrapped(kKey, test_variants::I4(30), &untouched));
  EXPECT_EQ(VT_I4, untouched.vt);
  EXPECT_EQ(4242, untouched.lVal);
}

// ---------------------------------------------------------------- clients
// Hosts in processes of their own, each with a subscribing connection and a
// control connection, as a host over a daemon process has: the engine is
// driven directly with the processes' ids (the server passes the peer's).

// Counts the calls a connection gets.
class CountingSink final : public ovlen::refdaemon::IClientSink {
 public:
  HRESULT OnCallback(const wchar_t*, VARIANT&) override { return ++callbacks, S_OK; }
  HRESULT OnDaemonQuit() override { return ++quit, S_OK; }
  HRESULT OnAgentFailed() override { return ++failed, S_OK; }
  HRESULT OnAgentInitialized() override { return ++initialized, S_OK; }
  std::atomic<int> callbacks{0}, quit{0}, failed{0}, initialized{0};
};

struct Host {
  ovlen::refdaemon::ProcessId pid = 0;
  std::shared_ptr<CountingSink> subscriberSink = std::make_shared<CountingSink>();
  std::shared_ptr<CountingSink> controlSink = std::make_shared<CountingSink>();
  ovlen::refdaemon::ClientId subscriber = 0;
  ovlen::refdaemon::ClientId control = 0;
};

class ClientsTest : public ::testing::Test {
 protected:
  ClientsTest() : m_engine(Stopped()) { ovlen::refdaemon::InstallControlHandlers(m_engine); }
  ~ClientsTest() override {
    for (Host* h : {&a, &b}) {
      m_engine.Disconnect(h->subscriber);
      m_engine.Disconnect(h->control);
    }
  }

  static Config Stopped() {
    Config config;
    config.updatesPerSecond = 0;
    return config;
  }

  void Connect(Host& host, ovlen::refdaemon::ProcessId pid) {
    host.pid = pid;
    host.subscriber = m_engine.Connect(host.subscriberSink, pid);
    host.control = m_engine.Connect(host.controlSink, pid);
  }
  // `keys` of `type` for the host's subscriber, and `notes` messages "Note";
  // returns once the worker has served them.
  void Feed(const Host& host, LONG type, const std::vector<uint64_t>& keys, int notes) {
    ovlen::protocol::GetDataWriter writer(keys.size());
    const CComVariant params(L"params");
    for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), type, keys[r], params);
    CComVariant batch;
    ASSERT_TRUE(writer.Finish(&batch));
    const uint64_t notesBefore = m_engine.MessageCount(L"Note");
    ASSERT_EQ(S_OK, m_engine.Post(host.subscriber, ovlen::protocol::kGetData, batch));
    for (int i = 0; i < notes; ++i) ASSERT_EQ(S_OK, m_engine.Post(host.subscriber, L"Note", CComVariant(LONG{i})));
    ASSERT_TRUE(Eventually([&] { return m_engine.MessageCount(L"Note") == notesBefore + static_cast<uint64_t>(notes); }));
  }
  // A control request of the host's control connection.
  HRESULT Ask(const Host& host, const wchar_t* name, const VARIANT& payload, CComVariant* reply) {
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = m_engine.Call(host.control, name, payload, &out);
    reply->Clear();
    reply->Attach(&out);
    return hr;
  }
  Counters TotalsOf(const Host& host) {
    CComVariant reply;
    Counters counters;
    EXPECT_EQ(S_OK, Ask(host, kTotals, test_variants::Empty(), &reply));
    EXPECT_TRUE(ReadCounters(reply, &counters));
    return counters;
  }
  KeyRows KeysOf(const Host& host) {
    CComVariant reply;
    KeyRows rows;
    EXPECT_EQ(S_OK, Ask(host, kKeys, test_variants::Empty(), &reply));
    EXPECT_TRUE(ReadKeyTable(reply, &rows));
    return rows;
  }
  uint64_t NotesOf(const Host& host) {
    CComVariant reply;
    EXPECT_EQ(S_OK, Ask(host, kMessageCount, CComVariant(L"Note"), &reply));
    return reply.vt == VT_UI8 ? reply.ullVal : ~0ull;
  }
  ULONG ConnectionsOf(const Host& host) {
    CComVariant reply;
    EXPECT_EQ(S_OK, Ask(host, kClientCount, test_variants::Empty(), &reply));
    return reply.vt == VT_UI4 ? reply.ulVal : ~ULONG{0};
  }
  bool IdleOf(const Host& host) {
    CComVariant reply;
    EXPECT_EQ(S_OK, Ask(host, kIdle, test_variants::Empty(), &reply));
    return reply.vt == VT_BOOL && reply.boolVal != VARIANT_FALSE;
  }
  void FetchAll(const Host& host, LONG type) {
    const ovlen::protocol::OwnedEnvelope envelope(static_cast<TALQ::EFunctionType>(type), test_variants::I4(0));
    CComVariant reply;
    ASSERT_TRUE(SUCCEEDED(m_engine.Call(host.subscriber, ovlen::protocol::kGetUpdatedData, envelope.value(), &reply)));
  }

  Engine m_engine;
  Host a, b;
};

TEST_F(ClientsTest, EachHostSeesOnlyItsOwnCountsKeysAndMessages) {
  Connect(a, 101);
  Connect(b, 202);
  Feed(a, 1, {1, 2}, 2);
  Feed(b, 2, {3, 4, 5}, 5);
  CComVariant none;
  ASSERT_EQ(S_OK, Ask(a, kProduce, test_variants::UI8(6), &none));  // over a's topics only
  ASSERT_EQ(S_OK, Ask(b, kProduce, test_variants::UI8(3), &none));

  struct Expected {
    const Host* host;
    LONG type;
    std::vector<uint64_t> keys;
    uint64_t produced;
    uint64_t notes;
    uint64_t otherKey;
  };
  for (const Expected& e : {Expected{&a, 1, {1, 2}, 6, 2, 3}, Expected{&b, 2, {3, 4, 5}, 3, 5, 1}}) {
    SCOPED_TRACE(e.host->pid);
    const Counters totals = TotalsOf(*e.host);
    EXPECT_EQ(e.keys.size(), totals.topicsLive);
    EXPECT_EQ(e.produced, totals.updatesProduced);
    CComVariant typeTotals;
    ASSERT_EQ(S_OK, Ask(*e.host, kTypeTotals, test_variants::I4(e.type), &typeTotals));
    Counters ofType;
    ASSERT_TRUE(ReadCounters(typeTotals, &ofType));
    EXPECT_EQ(e.produced, ofType.updatesProduced);
    std::vector<uint64_t> keys;
    uint64_t producedPerKey = 0;
    for (const auto& [key, state] : KeysOf(*e.host)) {
      keys.push_back(key);
      EXPECT_TRUE(state.live) << key;
      producedPerKey += state.updatesProduced;
    }
    EXPECT_EQ(e.keys, keys);
    EXPECT_EQ(e.produced, producedPerKey);
    CComVariant other(LONG{4242});
    EXPECT_EQ(S_FALSE, Ask(*e.host, kKey, test_variants::UI8(e.otherKey), &other));
    EXPECT_EQ(e.notes, NotesOf(*e.host));
    EXPECT_EQ(2u, ConnectionsOf(*e.host));
  }
  // The whole daemon: both hosts.
  EXPECT_EQ(5u, m_engine.Totals().topicsLive);
  EXPECT_EQ(9u, m_engine.Totals().updatesProduced);
  EXPECT_EQ(5u, m_engine.Keys().size());
  EXPECT_EQ(7u, m_engine.MessageCount(L"Note"));
  EXPECT_EQ(4u, m_engine.ClientCount());

  // Idle is each host's: b drains, a still has its entries pending.
  FetchAll(b, 2);
  ASSERT_TRUE(Eventually([&] { return IdleOf(b); }));
  EXPECT_FALSE(IdleOf(a));
  EXPECT_FALSE(m_engine.Idle());

  // A reset is the host's own.
  ASSERT_EQ(S_OK, Ask(a, kResetCounters, test_variants::Empty(), &none));
  EXPECT_EQ(0u, TotalsOf(a).updatesProduced);
  EXPECT_EQ(0u, NotesOf(a));
  EXPECT_EQ(3u, TotalsOf(b).updatesProduced);
  EXPECT_EQ(5u, NotesOf(b));
}

TEST_F(ClientsTest, SettingsAndSimulatedEventsAreEachHostsOwn) {
  Connect(a, 101);
  Connect(b, 202);
  CComVariant none;
  ASSERT_EQ(S_OK, Ask(a, kSetUpdateRate, R8(123.0), &none));
  Config withScript = Stopped();
  withScript.mirqDelay = 77ms;
  ASSERT_EQ(S_OK, Ask(b, kConfigure, ConfigValue(withScript).value(), &none));
  auto configOf = [this](const Host& host) {
    CComVariant reply;
    Config config;
    EXPECT_EQ(S_OK, Ask(host, kGetConfig, test_variants::Empty(), &reply));
    EXPECT_TRUE(ReadConfig(reply, &config));
    return config;
  };
  EXPECT_EQ(123.0, configOf(a).updatesPerSecond);
  EXPECT_EQ(Config{}.mirqDelay, configOf(a).mirqDelay);
  EXPECT_EQ(0.0, configOf(b).updatesPerSecond);
  EXPECT_EQ(77ms, configOf(b).mirqDelay);
  EXPECT_EQ(0.0, m_engine.GetConfig().updatesPerSecond);  // the engine's own stays

  // a's event reaches both its connections and neither of b's. Delivery is
  // in order, so once b's own later event has arrived, a's would have too.
  ASSERT_EQ(S_OK, Ask(a, kSimulate, CComVariant(kAgentFailed), &none));
  ASSERT_EQ(S_OK, Ask(b, kSimulate, CComVariant(kAgentInitialized), &none));
  ASSERT_TRUE(Eventually([&] {
    return a.subscriberSink->failed == 1 && a.controlSink->failed == 1 && b.subscriberSink->initialized == 1 &&
           b.controlSink->initialized == 1;
  }));
  EXPECT_EQ(0, b.subscriberSink->failed + b.controlSink->failed);
  EXPECT_EQ(0, a.subscriberSink->initialized + a.controlSink->initialized);

  // The whole daemon's setting overrides each host's.
  m_engine.SetUpdateRate(5.0);
  EXPECT_EQ(5.0, configOf(a).updatesPerSecond);
  EXPECT_EQ(5.0, configOf(b).updatesPerSecond);
}

// A host's figures and settings go with its last connection (its pid may be
// reused); the engine's own client keeps them.
TEST_F(ClientsTest, AHostIsForgottenWithItsLastConnection) {
  Connect(a, 101);
  Feed(a, 1, {1, 2}, 3);
  CComVariant none;
  ASSERT_EQ(S_OK, Ask(a, kSetUpdateRate, R8(50.0), &none));
  m_engine.Disconnect(a.subscriber);
  EXPECT_EQ(3u, NotesOf(a));  // its control connection still holds it
  EXPECT_EQ(0u, TotalsOf(a).topicsLive);
  m_engine.Disconnect(a.control);
  EXPECT_EQ(0u, m_engine.MessageCount(L"Note"));
  EXPECT_TRUE(m_engine.Keys().empty());

  Connect(a, 101);
  EXPECT_EQ(0u, NotesOf(a));
  EXPECT_TRUE(KeysOf(a).empty());
  CComVariant reply;
  Config config;
  ASSERT_EQ(S_OK, Ask(a, kGetConfig, test_variants::Empty(), &reply));
  ASSERT_TRUE(ReadConfig(reply, &config));
  EXPECT_EQ(0.0, config.updatesPerSecond);  // the engine's again

  // The engine's own client: its keys and counts outlive its connections.
  Connect(b, ovlen::refdaemon::kThisProcess);
  Feed(b, 1, {9}, 1);
  m_engine.Disconnect(b.subscriber);
  m_engine.Disconnect(b.control);
  EXPECT_EQ(1u, m_engine.MessageCount(L"Note"));
  ASSERT_TRUE(m_engine.Key(9).has_value());
  EXPECT_FALSE(m_engine.Key(9)->live);
}

}  // namespace
