// The control requests per host: each host's counts, keys, messages, settings
// and simulated events are its own, and it is forgotten with its last connection.
#include "ControlTestSupport.h"

namespace {

using namespace control_test;
using namespace std::chrono_literals;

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
