// The batcher over ovlen-daemon in a child process that dies, hangs, restarts
// or comes late: the host is told within the bounds, no call outlives its
// deadline, and once a daemon is back every live key receives data again
// without the host doing anything, and no cancelled key does.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BatcherTestSupport.h"
#include "OvlenFunctionBatcher.h"
#include "protocol/DataReply.h"
#include "refdaemon/engine/Control.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "testing/process/DaemonProcess.h"

namespace {

using namespace std::chrono_literals;
using batcher_test::PumpPending;
using batcher_test::PumpUntil;
using batcher_test::Type;
using batcher_test::WaitUntil;
using Batcher = COvlenFunctionBatcher;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kBatcherService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";
constexpr int kHeartbeatMs = 100;  // the daemon's; the client uses 3 misses

// Fetches on every notice and counts entries per key since the last Mark.
class Listener final : public Batcher::IOvlenFunctionBatcherListener {
 public:
  explicit Listener(Batcher* batcher) : m_batcher(batcher) {}
  LONG OnDataReady(TALQ::EFunctionType type) override {
    const auto start = Clock::now();
    LONG count = -1;
    SAFEARRAY* data = nullptr;
    m_batcher->GetAllUpdatedData(type, 0, &count, &data);
    slowestFetch = std::max(slowestFetch, Clock::now() - start);
    if (data == nullptr) return 0;
    batcher_test::CountReplyKeys(data, count, &sinceMark);
    SafeArrayDestroy(data);
    return 0;
  }
  void Mark() { sinceMark.clear(); }
  std::map<uint64_t, uint64_t> sinceMark;
  Clock::duration slowestFetch{};

 private:
  Batcher* const m_batcher;
};

class Lifecycle final : public Batcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  LONG OnDaemonClosed() override {
    ++losses;
    lostAt = Clock::now();
    return 0;
  }
  LONG OnAgentFailed() override { return 0; }
  LONG OnAgentInitialized() override { return ++recoveries, 0; }
  int losses = 0, recoveries = 0;
  Clock::time_point lostAt{};
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ovlen::testing::DaemonProcess::PrepareEnvironment());
    OvlenRpc::LocalTransportOptions options;
    options.callDeadline = 2s;
    options.firstRetry = 20ms;
    options.lastRetry = 300ms;
    m_install.emplace(OvlenRpc::MakeLocalTransportFactory(options));
  }
  void TearDown() override {
    if (batcher) {
      for (LONG id : live) batcher->Cancel(Type(TypeOf(id)), id);
      if (lifecycle) batcher->RemoveNQEventsListener(lifecycle.get());
      batcher.reset();
      EXPECT_TRUE(WaitUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }));
      PumpPending();
    }
    m_daemon.reset();
    m_install.reset();
  }

  std::unique_ptr<ovlen::testing::DaemonProcess> NewDaemon(double rate, int heartbeatMs = kHeartbeatMs) {
    return std::make_unique<ovlen::testing::DaemonProcess>(
        kBatcherService, std::vector<std::string>{"--rate", std::to_string(rate), "--mirq-delay", "20",
                                                  "--heartbeat-ms", std::to_string(heartbeatMs)});
  }
  void StartBatcher(LONG keys, LONG types) {
    m_types = types;
    batcher = Batcher::GetFunctionBatcher();
    lifecycle = std::make_unique<Lifecycle>();
    batcher->AddNQEventsListener(lifecycle.get());
    for (LONG t = 0; t < types; ++t) listeners.push_back(std::make_unique<Listener>(batcher.get()));
    for (LONG id = 0; id < keys; ++id) Subscribe(id);
  }
  LONG TypeOf(LONG id) const { return 1 + id % m_types; }
  void Subscribe(LONG id) {
    batcher->Subscribe(listeners[static_cast<size_t>(TypeOf(id) - 1)].get(), Type(TypeOf(id)), id,
                       CComVariant(static_cast<LONG>(id)));
    live.insert(id);
  }
  void Cancel(LONG id) {
    batcher->Cancel(Type(TypeOf(id)), id);
    live.erase(id);
    cancelled.insert(id);
  }
  void Mark() {
    for (auto& l : listeners) l->Mark();
  }
  uint64_t Key(LONG id) const { return ovlen::ComposeRequestKey(Type(TypeOf(id)), GetCurrentProcessId(), id); }
  // Every live key has had data since the last Mark.
  bool AllLiveHaveData() const {
    for (LONG id : live) {
      const auto& seen = listeners[static_cast<size_t>(TypeOf(id) - 1)]->sinceMark;
      if (seen.count(Key(id)) == 0) return false;
    }
    return true;
  }
  size_t CancelledWithData() const {
    size_t n = 0;
    for (LONG id : cancelled) {
      if (live.count(id) != 0) continue;
      if (listeners[static_cast<size_t>(TypeOf(id) - 1)]->sinceMark.count(Key(id)) != 0) ++n;
    }
    return n;
  }
  Clock::duration SlowestFetch() const {
    Clock::duration slowest{};
    for (const auto& l : listeners) slowest = std::max(slowest, l->slowestFetch);
    return slowest;
  }

  std::optional<OvlenRpc::ScopedTransportFactory> m_install;
  std::unique_ptr<ovlen::testing::DaemonProcess> m_daemon;
  std::shared_ptr<Batcher> batcher;
  std::unique_ptr<Lifecycle> lifecycle;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::set<LONG> live, cancelled;
  LONG m_types = 1;
};

// Each fault, then a daemon again: the loss is told within its bound, once,
// the MIRQ status is asked afresh, and every live key receives data again.
TEST_F(RecoveryTest, EachFaultEndsWithEveryLiveKeyReceivingDataAgain) {
  enum class Fault { kKillDuringBurst, kKillWhileServing, kHang, kOrderlyRestart };
  struct Case {
    const char* what;
    Fault fault;
    std::chrono::milliseconds toldWithin;
  };
  const Case cases[] = {
      {"killed during a burst of subscriptions", Fault::kKillDuringBurst, 1000ms},
      {"killed while serving fetches and callbacks", Fault::kKillWhileServing, 1000ms},
      {"hung (SIGSTOP) then continued", Fault::kHang, std::chrono::milliseconds(kHeartbeatMs * 3 + kHeartbeatMs / 2 + 300)},
      {"stopped in order and started again", Fault::kOrderlyRestart, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(_WIN32)
    if (c.fault == Fault::kHang) continue;  // no SIGSTOP
#endif
    m_daemon = NewDaemon(20000);
    ASSERT_TRUE(m_daemon->Start()) << m_daemon->Error();
    StartBatcher(c.fault == Fault::kKillDuringBurst ? 0 : 2000, 4);
    if (c.fault == Fault::kKillDuringBurst) {
      for (LONG id = 0; id < 2000; ++id) {
        Subscribe(id);
        if (id == 1000) m_daemon->Kill();
      }
    } else {
      ASSERT_TRUE(PumpUntil([&] { return AllLiveHaveData(); }, 20s));
    }
    for (LONG id = 0; id < 2000; id += 7) Cancel(id);
    const auto faulted = Clock::now();
    switch (c.fault) {
      case Fault::kKillDuringBurst:
        break;
      case Fault::kKillWhileServing:
        m_daemon->Kill();
        break;
      case Fault::kHang:
        ASSERT_TRUE(m_daemon->Suspend());
        break;
      case Fault::kOrderlyRestart:
        ASSERT_TRUE(m_daemon->Stop());
        break;
    }
    ASSERT_TRUE(PumpUntil([&] { return lifecycle->losses >= 1; }, 10s));
    if (c.fault != Fault::kKillDuringBurst) {
      EXPECT_LE(lifecycle->lostAt - faulted, c.toldWithin);
      const auto toldMs = std::chrono::duration_cast<std::chrono::milliseconds>(lifecycle->lostAt - faulted);
      RecordProperty(std::string("told_ms: ") + c.what, std::to_string(toldMs.count()));
    }
    EXPECT_EQ(Batcher::MIRQ_STATUS_UNKNOWN, batcher->GetMirqStatus());
    if (c.fault == Fault::kHang) {
      ASSERT_TRUE(m_daemon->Resume());
      // The hung daemon lost this client when it went on: the batcher
      // reconnects to it, not to a new one.
    } else {
      m_daemon = NewDaemon(20000);
      ASSERT_TRUE(m_daemon->Start()) << m_daemon->Error();
    }
    Mark();
    ASSERT_TRUE(PumpUntil([&] { return lifecycle->recoveries >= 1; }, 10s));
    ASSERT_TRUE(PumpUntil([&] { return AllLiveHaveData(); }, 30s));
    EXPECT_TRUE(PumpUntil([&] { return batcher->GetMirqStatus() == Batcher::MIRQ_STATUS_SUCCEEDED; }, 5s));
    EXPECT_EQ(1, lifecycle->losses);
    EXPECT_EQ(1, lifecycle->recoveries);
    EXPECT_EQ(0u, CancelledWithData());
    EXPECT_LT(SlowestFetch(), 2500ms);  // no call beyond its deadline
    TearDown();
    listeners.clear();
    live.clear();
    cancelled.clear();
    lifecycle.reset();
    SetUp();
  }
}

// A host that starts before its daemon: the batcher is made, its requests
// wait, and when the daemon comes every subscription reaches it.
TEST_F(RecoveryTest, ADaemonStartedAfterTheHostGetsEverySubscription) {
  m_daemon = NewDaemon(20000);
  StartBatcher(500, 3);
  PumpUntil([] { return false; }, 200ms);  // requests are made and their sends fail
  EXPECT_EQ(Batcher::MIRQ_STATUS_UNKNOWN, batcher->GetMirqStatus());
  ASSERT_TRUE(m_daemon->Start()) << m_daemon->Error();
  ASSERT_TRUE(PumpUntil([&] { return lifecycle->recoveries == 1; }, 10s));
  ASSERT_TRUE(PumpUntil([&] { return AllLiveHaveData(); }, 20s));
  EXPECT_TRUE(PumpUntil([&] { return batcher->GetMirqStatus() == Batcher::MIRQ_STATUS_SUCCEEDED; }, 5s));
  EXPECT_EQ(0, lifecycle->losses);
}

// The daemon's topics, asked by a control client of the test's own.
class TopicCount {
 public:
  TopicCount() {
    std::wstring id = kBatcherService;
    m_client = std::make_unique<CRPCClientWrapper>(&m_listener, id.data(), nullptr);
  }
  // Topics live at the daemon, or -1 while it can't be asked.
  int64_t Live() {
    std::wstring name = ovlen::refdaemon::control::kTotals;
    CComVariant reply;
    ovlen::refdaemon::Counters counters;
    if (FAILED(m_client->SendMessageSync(name.data(), CComVariant(), &reply)) ||
        !ovlen::refdaemon::control::ReadCounters(reply, &counters)) {
      return -1;
    }
    return static_cast<int64_t>(counters.topicsLive);
  }

 private:
  class Ignoring final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
   public:
    LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
  } m_listener;
  std::unique_ptr<CRPCClientWrapper> m_client;
};

// A burst larger than one message, made before the daemon came, with a value
// the wire cannot carry among it: the burst travels in several batches, the
// value is refused alone, and the daemon gets every other key.
TEST_F(RecoveryTest, ABurstOverTheFrameLimitAndAnUncarriedValueLoseNoOtherKey) {
#if defined(OVLEN_SANITIZER_thread) || defined(OVLEN_SANITIZER_address) || defined(_WIN32)
  constexpr LONG kKeys = 40000;
  const std::wstring text(500, L'p');  // 20 MB in all
#else
  constexpr LONG kKeys = 300000;
  const std::wstring text(51, L'p');   // 20 MB in all
#endif
  // The daemon judges a client's liveness by the frames it has handled, so
  // beats short enough to outlast its decoding of 20 MB would drop us.
  m_daemon = NewDaemon(0, 5000);
  StartBatcher(0, 1);
  const CComVariant params(text.c_str());
  for (LONG id = 0; id < kKeys; ++id) {
    batcher->Subscribe(listeners[0].get(), Type(1), id, params);
    live.insert(id);
  }
  VARIANT uncarried;
  uncarried.vt = VT_DISPATCH;
  uncarried.pdispVal = nullptr;
  batcher->Subscribe(listeners[0].get(), Type(1), kKeys, uncarried);
  ASSERT_TRUE(m_daemon->Start()) << m_daemon->Error();
  ASSERT_TRUE(PumpUntil([&] { return lifecycle->recoveries == 1; }, 10s));
  TopicCount topics;
  int64_t seen = -1;
  EXPECT_TRUE(PumpUntil([&] { return (seen = topics.Live()) == kKeys; }, 60s)) << seen << " topics";
  OvlenDeliveryStatistics stats;
  // The refused key is forgotten by the flush that refuses it, which may
  // still be under way (a restore may have queued it again meanwhile).
  EXPECT_TRUE(PumpUntil([&] {
    batcher->GetDeliveryStatistics(&stats);
    return stats.subscriptionsLive == static_cast<ULONGLONG>(kKeys) && stats.subscriptionsQueued == 0;
  }, 30s));
  // Refused once, or twice when the restore queued it again while the first
  // flush was still refusing it.
  EXPECT_GE(stats.subscriptionsRefused, 1u);
  EXPECT_LE(stats.subscriptionsRefused, 2u);
  EXPECT_EQ(static_cast<ULONGLONG>(kKeys), stats.subscriptionsLive);
  EXPECT_LT(stats.rowsLastBatch, static_cast<ULONGLONG>(kKeys));
  EXPECT_EQ(0u, stats.subscriptionsQueued);
}

// With no daemon at all the batcher works as a batcher: nothing hangs,
// nothing is told, and it is released cleanly.
TEST_F(RecoveryTest, WithoutADaemonNothingHangsAndTheBatcherIsReleased) {
  const auto start = Clock::now();
  StartBatcher(200, 2);
  wchar_t name[] = L"Echo";
  VARIANT result;
  VariantInit(&result);
  batcher->SendMessageSync(Type(1), name, CComVariant(1), result);
  EXPECT_EQ(VT_EMPTY, result.vt);
  LONG count = -5;
  SAFEARRAY* data = nullptr;
  batcher->GetAllUpdatedData(Type(1), 0, &count, &data);
  EXPECT_EQ(-5, count);
  EXPECT_EQ(nullptr, data);
  PumpUntil([] { return false; }, 200ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(0, lifecycle->losses);
  EXPECT_EQ(0, lifecycle->recoveries);
  // Its batches were refused, and it says it has no daemon.
  ASSERT_TRUE(PumpUntil([&] {
    OvlenDeliveryStatistics stats;
    batcher->GetDeliveryStatistics(&stats);
    return stats.failedSends >= 1;
  }));
  OvlenDeliveryStatistics stats;
  batcher->GetDeliveryStatistics(&stats);
  EXPECT_FALSE(stats.connected);
  EXPECT_EQ(200u, stats.subscriptionsLive);
}

// Sizes of the soak: the full one in the default build.
struct SoakSize {
  LONG keys;
  int restarts;
  std::chrono::milliseconds span;
};
SoakSize SoakSizeFor() {
#if defined(OVLEN_SANITIZER_thread) || defined(OVLEN_SANITIZER_address)
  SoakSize size{2000, 4, 12000ms};
#elif defined(_WIN32)
  SoakSize size{2000, 3, 10000ms};
#else
  SoakSize size{10000, 10, 60000ms};
#endif
  if (const char* n = std::getenv("OVLEN_RECOVERY_SOAK_RESTARTS")) size.restarts = std::atoi(n);
  if (const char* ms = std::getenv("OVLEN_RECOVERY_SOAK_MS")) size.span = std::chrono::milliseconds(std::atoi(ms));
  return size;
}

// Killed and restarted at random moments while the host subscribes and
// cancels: the host counts one loss and one recovery per restart, every key
// live at the end receives data after the last restart, and no cancelled key
// does.
TEST_F(RecoveryTest, ASoakOfRestartsLosesNoLiveKey) {
  const SoakSize size = SoakSizeFor();
  m_daemon = NewDaemon(50000);
  ASSERT_TRUE(m_daemon->Start()) << m_daemon->Error();
  StartBatcher(size.keys, 8);
  ASSERT_TRUE(PumpUntil([&] { return AllLiveHaveData(); }, 60s));
  std::mt19937 random(12345);
  const auto gap = size.span / size.restarts;
  LONG next = size.keys;
  for (int r = 1; r <= size.restarts; ++r) {
    SCOPED_TRACE(r);
    const auto at = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                                       gap.count() / 2, gap.count() * 3 / 2)(random));
    PumpUntil([&] { return Clock::now() >= at; }, 2 * gap);
    // Requests around the crash: some cancelled, some new.
    for (int i = 0; i < 20; ++i) {
      const LONG id = std::uniform_int_distribution<LONG>(0, next - 1)(random);
      if (live.count(id) != 0) Cancel(id);
    }
    m_daemon->Kill();
    for (int i = 0; i < 20; ++i) Subscribe(next++);
    ASSERT_TRUE(PumpUntil([&] { return lifecycle->losses == r; }, 10s));
    m_daemon = NewDaemon(50000);
    ASSERT_TRUE(m_daemon->Start()) << m_daemon->Error();
    Mark();
    ASSERT_TRUE(PumpUntil([&] { return lifecycle->recoveries == r; }, 10s));
  }
  ASSERT_TRUE(PumpUntil([&] { return AllLiveHaveData(); }, 60s));
  EXPECT_EQ(size.restarts, lifecycle->losses);
  EXPECT_EQ(size.restarts, lifecycle->recoveries);
  EXPECT_EQ(0u, CancelledWithData());
  OvlenDeliveryStatistics stats;
  batcher->GetDeliveryStatistics(&stats);
  EXPECT_EQ(static_cast<ULONGLONG>(size.restarts), stats.connectionLosses);
  EXPECT_EQ(static_cast<ULONGLONG>(size.restarts), stats.reconnections);
  EXPECT_EQ(live.size(), stats.subscriptionsLive);
  EXPECT_TRUE(stats.connected);
  RecordProperty("live_keys", std::to_string(live.size()));
  RecordProperty("cancelled_keys", std::to_string(cancelled.size()));
}

}  // namespace
