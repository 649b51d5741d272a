// The order of one key's requests at the daemon: whichever thread flushes and
// whatever fails to build, the daemon sees every key's subscriptions and
// cancellations in the order the host made them, and ends as the host left it.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BatcherTestSupport.h"
#include "protocol/Messages.h"

namespace batcher_test {
namespace {

using OvlenRpc::testing::SendRecord;

// The daemon's side: applies each "CancelTopics" and "GetData" when its
// handler runs (after any hold, so in the order the daemon processes them),
// keeping every key's history ("S" subscribed, "C" cancelled).
class DaemonModel {
 public:
  explicit DaemonModel(OvlenRpc::testing::ScriptedDaemon& daemon,
                       std::chrono::microseconds delay = std::chrono::microseconds(0))
      : m_daemon(daemon), m_state(std::make_shared<State>()) {
    for (const bool subscribe : {false, true}) {
      m_daemon.SetHandler(subscribe ? ovlen::protocol::kGetData : ovlen::protocol::kCancelTopics,
                          [state = m_state, subscribe, delay](const SendRecord& send, VARIANT*) {
                            if (delay.count() > 0) std::this_thread::sleep_for(delay);
                            state->Apply(send.payload, subscribe);
                            return S_OK;
                          });
    }
  }
  ~DaemonModel() {
    m_daemon.SetHandler(ovlen::protocol::kGetData, {});
    m_daemon.SetHandler(ovlen::protocol::kCancelTopics, {});
  }
  DaemonModel(const DaemonModel&) = delete;
  DaemonModel& operator=(const DaemonModel&) = delete;

  std::string History(RequestKey key) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto it = m_state->history.find(key);
    return it == m_state->history.end() ? std::string() : it->second;
  }
  std::set<RequestKey> Subscribed() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::set<RequestKey> keys;
    for (const auto& [key, history] : m_state->history) {
      if (!history.empty() && history.back() == 'S') keys.insert(key);
    }
    return keys;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<RequestKey, std::string> history;

    // Reads the key column of a batch without test assertions: this runs on
    // the flushing thread.
    void Apply(const VARIANT& batch, bool subscribe) {
      if (batch.vt != (VT_ARRAY | VT_VARIANT) || batch.parray == nullptr) return;
      LONG rows = -1;
      if (FAILED(SafeArrayGetUBound(batch.parray, 1, &rows))) return;
      std::lock_guard<std::mutex> lock(mutex);
      for (LONG row = 0; row <= rows; ++row) {
        LONG index[2] = {row, subscribe ? 1 : 0};
        VARIANT key;
        VariantInit(&key);
        if (SUCCEEDED(SafeArrayGetElement(batch.parray, index, &key)) && key.vt == VT_UI8) {
          history[key.ullVal] += subscribe ? 'S' : 'C';
        }
        VariantClear(&key);
      }
    }
  };

  OvlenRpc::testing::ScriptedDaemon& m_daemon;
  std::shared_ptr<State> m_state;
};

class RequestOrder : public BatcherTest {
 protected:
  // Subscribes `key` and waits until the daemon has it.
  void SubscribedAtTheDaemon(const DaemonModel& model, RequestKey key) {
    batcher->Subscribe(nullptr, Type(1), key, I4(1));
    ASSERT_TRUE(WaitUntil([&] { return model.History(key) == "S"; }));
  }
};

TEST_F(RequestOrder, AReSubscriptionDuringACancelTopicsSendWaitsForItsCancellation) {
  Start();
  DaemonModel model(daemon.daemon());
  constexpr RequestKey K = 0x51;
  SubscribedAtTheDaemon(model, K);
  HoldRequestThreadIn(ovlen::protocol::kCancelTopics, [&] { batcher->Cancel(Type(1), 0x52ull, false); });
  // The flush has drained its cancellations and is sending them.
  batcher->Cancel(Type(1), K, false);
  batcher->Subscribe(nullptr, Type(1), K, I4(2));
  daemon->ReleaseAllSends();
  // Nothing else is asked for: the held-back subscription follows by itself.
  ASSERT_TRUE(WaitUntil([&] { return model.History(K).size() >= 3; }));
  EXPECT_EQ("SCS", model.History(K));
}

TEST_F(RequestOrder, AFlushOnAnotherThreadKeepsEachKeysOrder) {
  Start();
  DaemonModel model(daemon.daemon());
  constexpr RequestKey K = 0x61;
  SubscribedAtTheDaemon(model, K);
  // The request thread is inside the send of K's cancellation ...
  HoldRequestThreadIn(ovlen::protocol::kCancelTopics, [&] { batcher->Cancel(Type(1), K, false); });
  // ... when the host subscribes K again and flushes on a thread of its own.
  batcher->Subscribe(nullptr, Type(1), K, I4(2));
  const size_t dataSends = daemon->SendsNamed(ovlen::protocol::kGetData).size();
  std::thread host([b = batcher] { b->SendRequestThread(); });
  // Give that flush the chance to overtake (it must wait for the other).
  WaitUntil([&] { return daemon->SendsNamed(ovlen::protocol::kGetData).size() > dataSends; }, 200ms);
  daemon->ReleaseAllSends();
  host.join();
  ASSERT_TRUE(WaitUntil([&] { return model.History(K).size() >= 3; }));
  EXPECT_EQ("SCS", model.History(K));
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(RequestOrder, AFailedGetDataBuildKeepsAReSubscription) {
  Start();
  DaemonModel model(daemon.daemon());
  constexpr RequestKey K = 0x71;
  constexpr RequestKey J = 0x72;
  SubscribedAtTheDaemon(model, K);
  HoldRequestThreadIn(ovlen::protocol::kCancelTopics, [&] { batcher->Cancel(Type(1), 0x73ull, false); });
  batcher->Cancel(Type(1), K, false);
  batcher->Subscribe(nullptr, Type(1), K, I4(2));
  batcher->Subscribe(nullptr, Type(1), J, I4(3));
  // This flush's "GetData" batch can't be built.
  ovlen::standin::InjectFailure("SafeArrayCreate");
  daemon->ReleaseAllSends();
  ASSERT_TRUE(WaitUntil([&] { return model.History(J) == "S"; }));
  EXPECT_EQ(0, ovlen::standin::PendingFailures("SafeArrayCreate"));
  ASSERT_TRUE(WaitUntil([&] { return model.History(K).size() >= 3; }, 2s));
  EXPECT_EQ("SCS", model.History(K));
}

TEST_F(RequestOrder, RecordsPutBackByAFlushOnAnotherThreadAreRetried) {
  Start();
  DaemonModel model(daemon.daemon());
  constexpr RequestKey K = 0x81;
  // Queued without a wake, then flushed by the host on its own thread, where
  // the batch can't be built.
  VARIANT params = I4(1);
  Peer::Pending(*batcher).AddSubscription(Type(1), K, &params);
  std::thread host([b = batcher] {
    ovlen::standin::InjectFailure("SafeArrayCreate");
    b->SendRequestThread();
  });
  host.join();
  EXPECT_EQ(0, ovlen::standin::PendingFailures("SafeArrayCreate"));
  // The request thread sends it without waiting for another request.
  ASSERT_TRUE(WaitUntil([&] { return model.History(K) == "S"; }, 2s));
}
#endif

// A "CancelTopics" send refused while connected holds back the rest of the
// request thread's flush: subscriptions of other keys wait for the retry,
// which sends the cancellations first.
TEST_F(RequestOrder, SubscriptionsWaitWhileRefusedCancellationsWaitForTheirRetry) {
  Start();
  std::atomic<int> refusals{1};
  daemon->SetHandler(ovlen::protocol::kCancelTopics,
                     [&refusals](const SendRecord&, VARIANT*) { return refusals.fetch_sub(1) > 0 ? E_FAIL : S_OK; });
  // Queued without a wake, then flushed by the request thread.
  VARIANT params = I4(1);
  Peer::Pending(*batcher).AddCancellation(0x91, false);
  Peer::Pending(*batcher).AddSubscription(Type(1), 0x92, &params);
  SetEvent(Batcher::m_hRequestsReady);
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
  std::vector<std::wstring> names;
  for (const SendRecord& send : daemon->Sends()) {
    if (send.name != ovlen::protocol::kGetMirqStatus) names.push_back(send.name);
  }
  EXPECT_EQ((std::vector<std::wstring>{ovlen::protocol::kCancelTopics, ovlen::protocol::kCancelTopics,
                                       ovlen::protocol::kGetData}),
            names);
  daemon->SetHandler(ovlen::protocol::kCancelTopics, {});
}

#if defined(OVLEN_HAVE_STANDIN)
// When the daemon is back, every live subscription reaches it, even when a
// copy fails during the restore: the request thread goes on with the rest
// without waiting for another reconnection. The reconnection's lines name
// their function as every batcher line does.
TEST_F(RequestOrder, AReconnectionRestoresEveryLiveSubscriptionThroughAFailedCopy) {
  struct Case {
    const char* name;
    bool failCopy;
    TALQ::Logs::LogApi line;
  };
  const Case cases[] = {
      {"copies made", false, TALQ::Logs::LogApi::LogInfo},
      {"the second copy fails", true, TALQ::Logs::LogApi::LogError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    DaemonModel model(daemon.daemon());
    const std::set<RequestKey> keys = {0xA1, 0xA2, 0xA3};
    for (const RequestKey key : keys) batcher->Subscribe(nullptr, Type(1), key, I4(1));
    ASSERT_TRUE(WaitUntil([&] { return model.Subscribed() == keys; }));
    daemon->Clear();
    log.Clear();
    // The restore runs on this thread, and nothing else copies a VARIANT
    // until it wakes the request thread.
    if (c.failCopy) ovlen::standin::InjectFailure("VariantCopy", 1, 1);
    EXPECT_EQ(0, daemon->DeliverReconnected());
    ovlen::standin::ClearFailures();
    ASSERT_TRUE(WaitUntil([&] {
      std::set<RequestKey> restored;
      for (const SendRecord& send : daemon->SendsNamed(ovlen::protocol::kGetData)) {
        for (const DataRow& row : GetDataRows(send.payload)) restored.insert(row.key);
      }
      return restored == keys;
    }, 5s));
    const std::vector<TALQ::Logs::CapturedLine> lines = log.Lines();
    const auto reconnected = std::find_if(lines.begin(), lines.end(), [](const TALQ::Logs::CapturedLine& line) {
      return line.function == L"COvlenFunctionBatcher::OnDaemonReconnected";
    });
    ASSERT_NE(lines.end(), reconnected);
    EXPECT_EQ(c.line, reconnected->api);
    for (const RequestKey key : keys) batcher->Cancel(Type(1), key, false);
    PumpPending();
  }
}
#endif

TEST_F(RequestOrder, AStormOfRequestsEndsAsTheHostLeftIt) {
  Start();
  // A slow daemon, so that requests arrive while each send is in progress,
  // and a host thread that flushes too.
  DaemonModel model(daemon.daemon(), std::chrono::microseconds(30));
  constexpr int kKeys = 64;
  constexpr int kCalls = 30000;
  std::atomic<bool> stop{false};
  std::thread flusher([&stop, b = batcher] {
    while (!stop.load()) {
      b->SendRequestThread();
      std::this_thread::yield();
    }
  });
  std::mt19937 random(12345);
  std::set<RequestKey> expected;
  for (int i = 0; i < kCalls; ++i) {
    const RequestKey key = 0x1000 + random() % kKeys;
    if (random() % 2 == 0) {
      batcher->Subscribe(nullptr, Type(1), key, I4(i));
      expected.insert(key);
    } else {
      batcher->Cancel(Type(1), key, false);
      expected.erase(key);
    }
  }
  stop = true;
  flusher.join();
  EXPECT_TRUE(WaitUntil([&] { return model.Subscribed() == expected; }, 20s));
  const std::set<RequestKey> subscribed = model.Subscribed();
  EXPECT_EQ(expected, subscribed);
}

}  // namespace
}  // namespace batcher_test
