// The reference daemon's engine, driven directly: batches, notices and
// fetches, rejection of malformed input, the MIRQ answers, pass-through
// names, lifecycle events and the disconnect guarantee.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Engine.h"
#include "testing/logging/LogCapture.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

// The failure tests need the stand-in's failure injection; they skip on the
// Windows build.
#if defined(OVLEN_HAVE_STANDIN)
#define REQUIRE_STANDIN() (void)0
#else
#define REQUIRE_STANDIN() GTEST_SKIP() << "needs the stand-in's failure injection"
#endif

namespace {

using namespace std::chrono_literals;
using ovlen::refdaemon::ClientId;
using ovlen::refdaemon::Config;
using ovlen::refdaemon::Engine;
using ovlen::refdaemon::MirqStep;

struct Call {
  std::wstring name;  // "" for a lifecycle event
  std::wstring event;
  CComVariant payload;
  DWORD threadId = 0;
};

// Records what the engine sends; optionally holds each call for a while.
class RecordingSink final : public ovlen::refdaemon::IClientSink {
 public:
  HRESULT OnCallback(const wchar_t* name, VARIANT& payload) override { return Record(name, L"", &payload); }
  HRESULT OnDaemonQuit() override { return Record(L"", L"quit", nullptr); }
  HRESULT OnAgentFailed() override { return Record(L"", L"failed", nullptr); }
  HRESULT OnAgentInitialized() override { return Record(L"", L"initialized", nullptr); }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<Call> Named(const std::wstring& name) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

  std::atomic<int> holdMs{0};
  std::atomic<bool> inside{false};

 private:
  HRESULT Record(const wchar_t* name, const wchar_t* event, VARIANT* payload) {
    inside = true;
    if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs.load()));
    Call c{name, event, payload != nullptr ? CComVariant(*payload) : CComVariant(), GetCurrentThreadId()};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(c);
    }
    m_changed.notify_all();
    inside = false;
    return S_OK;
  }

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

// A 2-D VARIANT batch of rows x columns from cells given row by row.
CComVariant Batch(LONG rows, LONG columns, const std::vector<CComVariant>& cells) {
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(columns), 0}};
  CComVariant v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  for (LONG r = 0; r < rows; ++r) {
    for (LONG c = 0; c < columns; ++c) {
      LONG index[2] = {r, c};
      SafeArrayPutElement(v.parray, index, const_cast<VARIANT*>(static_cast<const VARIANT*>(&cells[r * columns + c])));
    }
  }
  return v;
}

CComVariant UI8(uint64_t v) {
  CComVariant r;
  r.vt = VT_UI8;
  r.ullVal = v;
  return r;
}

CComVariant Bool(bool b) {
  CComVariant r;
  r.vt = VT_BOOL;
  r.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

// The batches and envelopes a client sends, built by the protocol's writers.
CComVariant Subscriptions(LONG type, const std::vector<uint64_t>& keys) {
  ovlen::protocol::GetDataWriter writer(keys.size());
  const CComVariant params(L"params");
  for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), type, keys[r], params);
  CComVariant batch;
  EXPECT_TRUE(writer.Finish(&batch));
  return batch;
}

CComVariant Cancellations(const std::vector<uint64_t>& keys) {
  ovlen::protocol::CancelTopicsWriter writer(keys.size());
  for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), keys[r], false);
  CComVariant batch;
  EXPECT_TRUE(writer.Finish(&batch));
  return batch;
}

CComVariant Envelope(LONG type, const CComVariant& value) {
  const ovlen::protocol::OwnedEnvelope envelope(static_cast<TALQ::EFunctionType>(type), value);
  return CComVariant(envelope.value());
}

struct Entry {
  uint64_t key;
  double value;
  uint64_t sequence;
  uint64_t micros;
};

// Reads a data reply: dimension 1 the 4 columns, dimension 2 the entries.
std::vector<Entry> Entries(const VARIANT& reply) {
  std::vector<Entry> out;
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, reply.vt);
  if (reply.vt != (VT_ARRAY | VT_VARIANT)) return out;
  EXPECT_EQ(2u, SafeArrayGetDim(reply.parray));
  LONG lo = -1, hi = -1, elo = -1, ehi = -2;
  SafeArrayGetLBound(reply.parray, 1, &lo);
  SafeArrayGetUBound(reply.parray, 1, &hi);
  SafeArrayGetLBound(reply.parray, 2, &elo);
  SafeArrayGetUBound(reply.parray, 2, &ehi);
  EXPECT_EQ(0, lo);
  EXPECT_EQ(3, hi);
  EXPECT_EQ(0, elo);
  for (LONG e = 0; e <= ehi; ++e) {
    CComVariant cells[4];
    for (LONG c = 0; c < 4; ++c) {
      LONG index[2] = {c, e};
      EXPECT_EQ(S_OK, SafeArrayGetElement(reply.parray, index, &cells[c]));
    }
    EXPECT_EQ(VT_UI8, cells[0].vt);
    EXPECT_EQ(VT_R8, cells[1].vt);
    EXPECT_EQ(VT_UI8, cells[2].vt);
    EXPECT_EQ(VT_UI8, cells[3].vt);
    out.push_back(Entry{cells[0].ullVal, cells[1].dblVal, cells[2].ullVal, cells[3].ullVal});
  }
  return out;
}

std::vector<uint64_t> KeysOf(const std::vector<Entry>& entries) {
  std::vector<uint64_t> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine(Quiet()) { client = engine.Connect(sink); }

  // No source and no MIRQ delay unless a test asks.
  static Config Quiet() {
    Config c;
    c.updatesPerSecond = 0;
    c.mirqDelay = 20ms;
    return c;
  }

  // Posts, then waits until the worker has served it: the worker serves in
  // order, so a marker counted after it means it is done.
  void PostAndSettle(const wchar_t* name, const VARIANT& payload, ClientId to = 0) {
    ASSERT_EQ(S_OK, engine.Post(to == 0 ? client : to, name, payload));
    ASSERT_EQ(S_OK, engine.Post(to == 0 ? client : to, L"Marker", CComVariant()));
    ++markers;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (engine.MessageCount(L"Marker") < markers) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }

  HRESULT Fetch(LONG type, LONG limit, CComVariant* reply, ClientId from = 0) {
    return engine.Call(from == 0 ? client : from, ovlen::protocol::kGetUpdatedData, Envelope(type, CComVariant(limit)), reply);
  }

  TALQ::Logs::LogCapture log;
  Engine engine;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ClientId client = 0;
  uint64_t markers = 0;
};

TEST_F(EngineTest, NoticesCoalesceUntilTheTypeIsFetched) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(3, {30, 10, 20}));
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(5, {50}));
  EXPECT_EQ(4u, engine.Totals().topicsLive);

  engine.Produce(7);  // 10 20 30 50 10 20 30: two types, one notice each
  ASSERT_TRUE(sink->WaitFor(2));
  std::this_thread::sleep_for(20ms);
  const auto notices = sink->Named(ovlen::protocol::kDataReady);
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ(VT_I4, notices[0].payload.vt);
  EXPECT_NE(GetCurrentThreadId(), notices[0].threadId);  // from the engine's own thread

  CComVariant reply;
  EXPECT_EQ(S_OK, Fetch(3, 0, &reply));
  const auto entries = Entries(reply);
  ASSERT_EQ((std::vector<uint64_t>{10, 20, 30}), KeysOf(entries));  // conflated, ascending
  EXPECT_EQ(2u, entries[0].sequence);
  EXPECT_EQ(2u, entries[1].sequence);
  EXPECT_EQ(2u, entries[2].sequence);  // updated twice, delivered once with the latest
  EXPECT_GT(entries[0].micros, 0u);
  EXPECT_EQ(engine.Key(10)->value, entries[0].value);

  // Nothing new: S_FALSE with a 4 x 0 array.
  reply.Clear();
  EXPECT_EQ(S_FALSE, Fetch(3, 0, &reply));
  EXPECT_TRUE(Entries(reply).empty());

  // The fetch cleared type 3's notice; type 5's still waits, so no new one.
  engine.Produce(4);  // 50 10 20 30
  ASSERT_TRUE(sink->WaitFor(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(3u, sink->Named(ovlen::protocol::kDataReady).size());
  EXPECT_EQ(3, sink->Named(ovlen::protocol::kDataReady).back().payload.lVal);

  const auto totals = engine.Totals();
  EXPECT_EQ(11u, totals.updatesProduced);
  EXPECT_EQ(3u, totals.noticesSent);
  EXPECT_EQ(2u, totals.fetches);
  EXPECT_EQ(3u, totals.entriesDelivered);
  EXPECT_EQ(9u, engine.TypeTotals(3).updatesProduced);
  EXPECT_EQ(3u, engine.TypeTotals(3).topicsLive);
  EXPECT_EQ(2u, engine.Key(50)->updatesProduced);
}

TEST_F(EngineTest, ALimitedFetchLeavesTheRestPendingWithAFreshNotice) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(2, {1, 2, 3, 4, 5}));
  engine.Produce(5);
  ASSERT_TRUE(sink->WaitFor(1));
  CComVariant reply;
  EXPECT_EQ(S_OK, Fetch(2, 2, &reply));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), KeysOf(Entries(reply)));
  ASSERT_TRUE(sink->WaitFor(2));  // the rest is announced again
  reply.Clear();
  EXPECT_EQ(S_OK, Fetch(2, -1, &reply));
  EXPECT_EQ((std::vector<uint64_t>{3, 4, 5}), KeysOf(Entries(reply)));
  EXPECT_EQ(5u, engine.Key(1)->entriesDelivered + engine.Key(2)->entriesDelivered + engine.Key(3)->entriesDelivered +
                    engine.Key(4)->entriesDelivered + engine.Key(5)->entriesDelivered);
}

TEST_F(EngineTest, CancelRemovesTopicsAndTheirPendingEntries) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {7, 8}));
  engine.Produce(2);
  PostAndSettle(ovlen::protocol::kCancelTopics, Cancellations({7, 99}));  // an unknown key is ignored
  EXPECT_EQ(1u, engine.Totals().topicsLive);
  EXPECT_FALSE(engine.Key(7)->live);

  CComVariant reply;
  EXPECT_EQ(S_OK, Fetch(1, 0, &reply));
  EXPECT_EQ((std::vector<uint64_t>{8}), KeysOf(Entries(reply)));

  CComVariant byId;
  EXPECT_EQ(S_OK, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, UI8(8)), &byId));
  const auto one = Entries(byId);
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ(8u, one[0].key);
  EXPECT_EQ(1u, one[0].sequence);

  CComVariant unknown(42);
  EXPECT_EQ(S_FALSE, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, UI8(7)), &unknown));
  EXPECT_EQ(VT_EMPTY, unknown.vt);

  // A re-subscription starts a fresh series.
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {7}));
  byId.Clear();
  EXPECT_EQ(S_OK, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, UI8(7)), &byId));
  EXPECT_EQ(0u, Entries(byId)[0].sequence);
}

TEST_F(EngineTest, AReplacedTopicKeepsItsSeriesAndMovesType) {
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {7}));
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
  PostAndSettle(ovlen::protocol::kGetData, Subscriptions(1, {5}));
  SAFEARRAYBOUND line{3, 0};
  CComVariant oneDim;
  oneDim.vt = VT_ARRAY | VT_VARIANT;
  oneDim.parray = SafeArrayCreate(VT_VARIANT, 1, &line);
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
    log.Clear();
    PostAndSettle(cases[i].name, cases[i].payload);
    EXPECT_EQ(1u, engine.Totals().topicsLive);
    EXPECT_TRUE(engine.Key(5)->live);
    EXPECT_FALSE(engine.Key(1).has_value());
    const auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(TALQ::Logs::LogApi::LogError, lines[0].api);
    EXPECT_THAT(lines[0].message, ::testing::HasSubstr(L"rejected"));
  }
  CComVariant reply;
  EXPECT_EQ(E_INVALIDARG, engine.Call(client, ovlen::protocol::kGetUpdatedData, CComVariant(1), &reply));
  EXPECT_EQ(E_INVALIDARG, engine.Call(client, ovlen::protocol::kGetDataByID, Envelope(1, CComVariant(5)), &reply));
}

TEST_F(EngineTest, MirqStatusIsPendingThenSucceeded) {
  PostAndSettle(ovlen::protocol::kGetMirqStatus, CComVariant(0));
  ASSERT_TRUE(sink->WaitFor(2));
  const auto calls = sink->Named(ovlen::protocol::kMirqStatus);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(VT_ERROR, calls[0].payload.vt);
  EXPECT_EQ(S_FALSE, calls[0].payload.scode);
  EXPECT_EQ(S_OK, calls[1].payload.scode);

  sink->Clear();
  Config c = engine.GetConfig();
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
  EXPECT_EQ(S_OK, engine.Call(client, L"Ping", CComVariant(L"hello"), &reply));
  EXPECT_EQ(CComVariant(L"hello"), reply);
  PostAndSettle(L"Note", CComVariant(1));
  PostAndSettle(L"Note", CComVariant(2));
  EXPECT_EQ(2u, engine.MessageCount(L"Note"));
  EXPECT_EQ(1u, engine.MessageCount(L"Ping"));

  std::atomic<int> asyncSeen{0};
  engine.SetHandler(L"Ping", [&](const ovlen::refdaemon::Request& r, VARIANT* out) -> HRESULT {
    if (out == nullptr) {
      ++asyncSeen;
      return S_OK;
    }
    EXPECT_EQ(client, r.client);
    out->vt = VT_I4;
    out->lVal = 77;
    return S_FALSE;
  });
  reply.Clear();
  EXPECT_EQ(S_FALSE, engine.Call(client, L"Ping", CComVariant(), &reply));
  EXPECT_EQ(77, reply.lVal);
  PostAndSettle(L"Ping", CComVariant());
  EXPECT_EQ(1, asyncSeen.load());

  // Without echo an unknown name is refused, with no reply.
  ovlen::refdaemon::Config quiet = engine.GetConfig();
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
    run.push_back({name, ovlen::ole::Variant()});
  }
  ASSERT_EQ(S_OK, engine.PostMany(client, run));
  PostAndSettle(L"Probe", CComVariant());
  std::lock_guard<std::mutex> hold(lock);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{3, 0}, {5, 1}, {5, 1}};
  EXPECT_EQ(expected, seen);
}

// Messages handed over together keep their order beside single posts; the
// names and payloads are taken, and a connection that goes while its run is
// being served has the rest of the run dropped.
TEST_F(EngineTest, MessagesPostedTogetherKeepTheirOrderAndGoWithTheirConnection) {
  std::mutex lock;
  std::vector<LONG> seen;
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> blocking{false};
  engine.SetHandler(L"Seq", [&](const ovlen::refdaemon::Request& r, VARIANT*) -> HRESULT {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(r.payload.lVal);
    return S_OK;
  });
  engine.SetHandler(L"Block", [&](const ovlen::refdaemon::Request&, VARIANT*) -> HRESULT {
    blocking = true;
    std::lock_guard<std::mutex> wait(gate);
    return S_OK;
  });
  auto many = [](LONG from, LONG to) {
    std::vector<ovlen::refdaemon::AsyncMessage> messages;
    for (LONG i = from; i < to; ++i) messages.push_back({L"Seq", ovlen::ole::Variant::CopyOf(CComVariant(i))});
    return messages;
  };
  ASSERT_EQ(S_OK, engine.Post(client, L"Seq", CComVariant(0L)));
  auto batch = many(1, 300);
  ASSERT_EQ(S_OK, engine.PostMany(client, batch));
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(S_OK, engine.Post(client, L"Seq", CComVariant(300L)));
  PostAndSettle(L"Note", CComVariant());
  {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<LONG> expected(301);
    for (LONG i = 0; i <= 300; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(expected, seen);
    seen.clear();
  }

  // A second connection's run: it blocks on its first message and goes meanwhile.
  const ClientId second = engine.Connect(std::make_shared<RecordingSink>());
  std::vector<ovlen::refdaemon::AsyncMessage> run;
  run.push_back({L"Block", ovlen::ole::Variant()});
  for (auto& m : many(1000, 1010)) run.push_back(std::move(m));
  ASSERT_EQ(S_OK, engine.PostMany(second, run));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!blocking) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  engine.Disconnect(second);
  closed.unlock();
  PostAndSettle(L"Note", CComVariant());
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(seen.empty()) << seen.size() << " messages of a gone connection were served";
  }
  auto late = many(0, 3);
  EXPECT_EQ(ovlen::refdaemon::kUnknownClient, engine.PostMany(second, late));
  EXPECT_TRUE(late.empty());
}

TEST_F(EngineTest, LifecycleEventsReachEveryClient) {
  auto other = std::make_shared<RecordingSink>();
  const ClientId second = engine.Connect(other);
  engine.SimulateDaemonQuit();
  engine.SimulateAgentFailed();
  engine.SimulateAgentInitialized();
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
  engine.Produce(2);
  CComVariant mine, theirs;
  EXPECT_EQ(S_OK, Fetch(1, 0, &mine));
  EXPECT_EQ(S_OK, Fetch(1, 0, &theirs, second));
  EXPECT_EQ((std::vector<uint64_t>{1}), KeysOf(Entries(mine)));
  EXPECT_EQ((std::vector<uint64_t>{2}), KeysOf(Entries(theirs)));
  engine.Disconnect(second);
  EXPECT_EQ(1u, engine.Totals().topicsLive);
  CComVariant gone(5);
  EXPECT_EQ(ovlen::refdaemon::kUnknownClient, Fetch(1, 0, &gone, second));
  EXPECT_EQ(VT_EMPTY, gone.vt);
}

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
