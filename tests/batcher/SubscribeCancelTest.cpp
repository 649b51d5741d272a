// Subscribe and Cancel: the registry, the queued batches and the wake-up.
#include "BatcherTestSupport.h"
#include "batcher/RequestKey.h"
#include "batcher/RequestListeners.h"
#include "protocol/Messages.h"

namespace batcher_test {
namespace {

using ::testing::NiceMock;

class SubscribeCancel : public BatcherTest {
 protected:
  void SetUp() override { s_requestListeners.clear(); }
  void TearDown() override {
    BatcherTest::TearDown();
    // The registry outlives a test, but the listeners it points to can be members of this fixture,
    // so entries left behind would dangle in the next test.
    s_requestListeners.clear();
#if defined(OVLEN_HAVE_STANDIN)
    ovlen::standin::SetProcessIdForTesting(0);
#endif
  }

  // Runs `calls` while the request thread is held in a flush, then lets it
  // go and returns what the next flush sent: its "CancelTopics" and
  // "GetData" rows (in send order) and whether `calls` set the wake event.
  struct Flushed {
    std::vector<std::wstring> names;
    std::vector<CancelRow> cancels;
    std::vector<DataRow> rows;
    bool signalled = false;
  };
  Flushed FlushOf(const std::function<void()>& calls) {
    Flushed f;
    // Subscribing key 0 brings the request thread into a GetData send and holds it there. What the
    // calls queue then stays pending until the release and goes out in one flush.
    HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(0), 0ull, Empty()); });
    const size_t before = daemon->Sends().size();
    calls();
    // Read before the marker is subscribed, since that subscription sets the event too. The wait
    // does not block, but when it succeeds it can use up the signal, which the next line therefore
    // restores.
    f.signalled = WaitForSingleObject(COvlenFunctionBatcher::m_hRequestsReady, 0) == WAIT_OBJECT_0;
    if (f.signalled) SetEvent(COvlenFunctionBatcher::m_hRequestsReady);  // give it back
    // A marker subscription closes the flush (GetData goes last), so that
    // "nothing sent" is observable.
    const size_t dataBefore = daemon->SendsNamed(ovlen::protocol::kGetData).size();
    batcher->Subscribe(nullptr, Type(0), kMarker, Empty());
    daemon->ReleaseAllSends();
    // Cancellations are sent ahead of GetData, so once the message with the marker has arrived,
    // the flush's CancelTopics is recorded as well.
    EXPECT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, dataBefore + 1, 5s));
    std::vector<OvlenRpc::testing::SendRecord> sends = daemon->Sends();
    for (size_t i = before; i < sends.size(); ++i) {
      if (sends[i].name == ovlen::protocol::kCancelTopics) {
        f.names.push_back(sends[i].name);
        for (const CancelRow& r : CancelRows(sends[i].payload)) f.cancels.push_back(r);
      } else if (sends[i].name == ovlen::protocol::kGetData) {
        // A GetData with nothing but the marker row is this helper's own doing, so its name is
        // left out. Subscribe then cancel, for example, yields CancelTopics as the one name.
        const size_t had = f.rows.size();
        for (DataRow& r : GetDataRows(sends[i].payload)) {
          if (r.key != kMarker) f.rows.push_back(r);
        }
        if (f.rows.size() > had) f.names.push_back(sends[i].name);
      }
    }
    return f;
  }

  static constexpr RequestKey kMarker = 0xFFFFFFFFFFFFFFF0ull;
  NiceMock<MockListener> listenerA;
  NiceMock<MockListener> listenerB;
};

TEST_F(SubscribeCancel, ComposedSubscriptionRegistersQueuesAndWakes) {
  REQUIRE_STANDIN();
#if defined(OVLEN_HAVE_STANDIN)
  ovlen::standin::SetProcessIdForTesting(0x1A2B);
#endif
  Start();
  CComVariant params(L"abc");
  Flushed f = FlushOf([&] { batcher->Subscribe(&listenerA, Type(3), LONG{7}, params); });
  EXPECT_TRUE(f.signalled);
  // The key is composed of the type, the process id and the identifier: 3 leads, 0x1A2B sits in
  // the middle and 7 fills the low half. The count is asserted first because the [] below would
  // insert a missing key.
  ASSERT_EQ(1u, s_requestListeners.count(0x30001A2B00000007ull));
  EXPECT_EQ(&listenerA, s_requestListeners[0x30001A2B00000007ull]);
  ASSERT_EQ(1u, f.rows.size());
  EXPECT_EQ(3, f.rows[0].type);
  EXPECT_EQ(0x30001A2B00000007ull, f.rows[0].key);
  EXPECT_EQ(L"abc", Str(f.rows[0].params.bstrVal));
  // The caller's string is still valid and still the caller's.
  EXPECT_EQ(L"abc", Str(params.bstrVal));

  // Cancel by type and id is the cancel of the composed key, flag false.
  f = FlushOf([&] { batcher->Cancel(Type(3), LONG{7}); });
  EXPECT_EQ(0u, s_requestListeners.count(0x30001A2B00000007ull));
  EXPECT_EQ((std::vector<CancelRow>{{0x30001A2B00000007ull, VARIANT_FALSE}}), f.cancels);
}

TEST_F(SubscribeCancel, NullListenerWithAnIdentifierDoesNothing) {
  Start();
  Flushed f = FlushOf([&] { batcher->Subscribe(nullptr, Type(3), LONG{7}, I4(1)); });
  EXPECT_FALSE(f.signalled);
  // FlushOf itself registers key 0 and the marker with null listeners, so the map need not be
  // empty. What matters is that the composed key is absent.
  EXPECT_TRUE(s_requestListeners.empty() ||
              s_requestListeners.count(MakeRequestKey(Type(3), 7)) == 0);
  EXPECT_TRUE(f.rows.empty());
  EXPECT_TRUE(f.cancels.empty());
}

TEST_F(SubscribeCancel, CallerKeysAreUsedWholeAndNullListenersStored) {
  Start();
  constexpr RequestKey K = 0x1234567890ABCDEFull;
  constexpr RequestKey K2 = 0x0000000000000042ull;
  Flushed f = FlushOf([&] {
    batcher->Subscribe(&listenerA, Type(5), LONG{42}, K, I4(1));  // the id has no effect
    batcher->Subscribe(nullptr, Type(6), K2, I4(2));
  });
  EXPECT_TRUE(f.signalled);
  EXPECT_EQ(&listenerA, s_requestListeners.at(K));
  ASSERT_EQ(1u, s_requestListeners.count(K2));
  EXPECT_EQ(nullptr, s_requestListeners.at(K2));
  EXPECT_EQ(0u, s_requestListeners.count(MakeRequestKey(Type(5), 42)));
  ASSERT_EQ(2u, f.rows.size());
  // Rows do not follow the order of the calls: K was subscribed first, but the smaller K2 precedes
  // it in the batch.
  EXPECT_EQ(K2, f.rows[0].key);
  EXPECT_EQ(6, f.rows[0].type);
  EXPECT_EQ(K, f.rows[1].key);
  EXPECT_EQ(5, f.rows[1].type);
}

TEST_F(SubscribeCancel, CancelUsesTheKeyAloneAndAlwaysQueues) {
  Start();
  constexpr RequestKey K = 0x3000000000000001ull;
  // Flushed on its own, so that the subscription has left the queue and the cancellations below
  // meet no pending request for K.
  Flushed f = FlushOf([&] { batcher->Subscribe(&listenerA, Type(3), K, Empty()); });
  f = FlushOf([&] {
    batcher->Cancel(Type(1), K, false);       // another type: the key decides
    batcher->Cancel(Type(9), 0x99ull, true);  // never subscribed: still sent
  });
  EXPECT_TRUE(f.signalled);
  EXPECT_EQ(0u, s_requestListeners.count(K));
  EXPECT_EQ((std::vector<CancelRow>{{0x99ull, VARIANT_TRUE}, {K, VARIANT_FALSE}}), f.cancels);
  EXPECT_TRUE(f.rows.empty());
}

TEST_F(SubscribeCancel, RequestsOfOneKeyBeforeAFlushFold) {
  Start();
  constexpr RequestKey K = 0x2000000000000005ull;
  struct Case {
    const char* name;
    std::function<void()> calls;
    bool registered;
    COvlenFunctionBatcher::IOvlenFunctionBatcherListener* listener;
    std::vector<std::wstring> sent;  // the flush's messages, marker excluded
    LONG type;                       // of the GetData row, when one is sent
  };
  // A pending subscription is replaced by a later one or removed by a cancellation, while a
  // pending cancellation stays and goes out ahead of a new subscription. The second case still
  // sends its cancellation, although the subscription it undoes was not sent.
  const Case cases[] = {
      {"subscribe, subscribe",
       [&] {
         batcher->Subscribe(&listenerA, Type(2), K, I4(1));
         batcher->Subscribe(&listenerB, Type(4), K, I4(2));
       },
       true, &listenerB, {ovlen::protocol::kGetData}, 4},
      {"subscribe, cancel",
       [&] {
         batcher->Subscribe(&listenerA, Type(2), K, I4(1));
         batcher->Cancel(Type(2), K, false);
       },
       false, nullptr, {ovlen::protocol::kCancelTopics}, 0},
      {"cancel, subscribe",
       [&] {
         batcher->Cancel(Type(2), K, false);
         batcher->Subscribe(&listenerA, Type(2), K, I4(1));
       },
       true, &listenerA, {ovlen::protocol::kCancelTopics, ovlen::protocol::kGetData}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves K registered for listenerB. Starting each case from an empty registry
    // makes its checks rest on its own calls.
    s_requestListeners.clear();
    Flushed f = FlushOf(c.calls);
    EXPECT_EQ(c.registered, s_requestListeners.count(K) == 1);
    if (c.registered) {
      EXPECT_EQ(c.listener, s_requestListeners.at(K));
    }
    EXPECT_EQ(c.sent, f.names);
    if (c.type != 0) {
      ASSERT_EQ(1u, f.rows.size());
      EXPECT_EQ(c.type, f.rows[0].type);
    } else {
      EXPECT_TRUE(f.rows.empty());
    }
  }
}

TEST_F(SubscribeCancel, AnAlreadyFlushedSubscriptionIsSentAgain) {
  Start();
  Flushed f = FlushOf([&] { batcher->Subscribe(&listenerA, Type(1), 77ull, I4(1)); });
  ASSERT_EQ(1u, f.rows.size());
  // Same key, type and listener, but the first request has already been sent. The repeat is not
  // dropped as a duplicate, and its row carries the new parameter 2.
  f = FlushOf([&] { batcher->Subscribe(&listenerA, Type(1), 77ull, I4(2)); });
  ASSERT_EQ(1u, f.rows.size());
  EXPECT_EQ(2, f.rows[0].params.lVal);
  EXPECT_EQ(1u, s_requestListeners.count(77ull));
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(SubscribeCancel, ParametersThatCannotBeCopiedRaiseAndDoNotWake) {
  Start();
  HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(0), 0ull, Empty()); });
  CComVariant params(L"x");
  // Armed after the held subscription, which passes parameters of its own and could use up the
  // failure instead.
  ovlen::standin::InjectFailure("VariantCopy");
  // The listener is registered before the parameters are copied, so the exception comes too late
  // to prevent the entry.
  EXPECT_THROW(batcher->Subscribe(&listenerA, Type(1), 5ull, params), CAtlException);
  ovlen::standin::ClearFailures();
  // The registry entry stays; nothing is queued and nothing signalled.
  EXPECT_EQ(&listenerA, s_requestListeners.at(5ull));
  // The request thread is still held in its send and cannot have consumed the event, so a timeout
  // means that it was not set.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(COvlenFunctionBatcher::m_hRequestsReady, 0));
  EXPECT_EQ(L"x", Str(params.bstrVal));
  daemon->ReleaseAllSends();
}
#endif

}  // namespace
}  // namespace batcher_test
