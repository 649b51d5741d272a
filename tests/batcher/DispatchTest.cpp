// Daemon callbacks, the hidden-window channel and the window-thread
// dispatch: data-ready notification, lifecycle listeners and the status.
#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "BatcherTestSupport.h"
#include "batcher/RequestKey.h"
#include "batcher/RequestListeners.h"
#include "protocol/Messages.h"

namespace batcher_test {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using DataExecution::MSGS::DEMessageID;

// Feeds daemon callbacks to a live batcher and checks what its hidden window then does with them
// on the test thread. A delivery, from this thread or another, only posts a record; listeners run,
// the status changes and log lines appear once the test pumps messages, usually through Drain.
// Expectations therefore have to be set before the pump, and the count of outstanding records can
// be checked between delivery and pump. Data listeners sit in the process-wide s_requestListeners,
// which outlives a single test and is emptied on both sides of each one. Lifecycle listeners
// belong to the batcher, so a mock has to stay alive while events may still reach it.
class Dispatch : public BatcherTest {
 protected:
  void SetUp() override {
    // Emptied before the batcher starts, so that no entry left by earlier code in the process can
    // be chosen by a notice of this test.
    s_requestListeners.clear();
    Start();
  }
  void TearDown() override {
    // The batcher goes first: once the base teardown has seen it expire, no dispatch of its own
    // can still be looking through the registry. The registered mocks are locals of the test body
    // and are already destroyed here, so their entries are only erased, not called.
    BatcherTest::TearDown();
    s_requestListeners.clear();
  }
  // Registers `listener` under a key of this process, as Subscribe does,
  // without queueing anything.
  static void Register(LONG type, LONG id, Batcher::IOvlenFunctionBatcherListener* listener) {
    // Assigning replaces an earlier listener of the same type and id. No "GetData" row results, so
    // tests using this see no daemon traffic for the key.
    s_requestListeners[MakeRequestKey(Type(type), id)] = listener;
  }
  // Lets the window thread handle everything posted so far.
  void Drain() {
    // Waits for the record count to reach zero, not for an empty message queue, so records posted
    // while others are being dispatched are handled too. It reads *batcher on each check and so
    // can't be used where a listener releases the batcher. A failed ASSERT leaves only this
    // helper; the test body goes on.
    ASSERT_TRUE(PumpUntil([&] { return Peer::OutstandingRecords(*batcher) == 0; }));
  }
};

// Of ids 9 and 5 the entry under 5 is chosen, although 9 was registered first. Id 1 is smaller
// still but belongs to type 3. The strict mocks turn a call to one of the other three listeners
// into a failure.
TEST_F(Dispatch, DataReadyTellsTheSmallestKeyOfThisProcessAndType) {
  StrictMock<MockListener> a, b, other, wrongType;
  Register(2, 9, &a);
  Register(2, 5, &b);
  Register(3, 1, &wrongType);
  // Another process's key of the same type sorts first but is skipped.
  s_requestListeners[ovlen::ComposeRequestKey(Type(2), GetCurrentProcessId() - 1, 0)] = &other;
  EXPECT_CALL(b, OnDataReady(Type(2))).Times(1);
  // S_OK says the callback was accepted; the listener has not run yet. Delivering on a new thread
  // shows that the call still reaches it through the window thread.
  EXPECT_EQ(S_OK, daemon->DeliverCallbackOnNewThread(ovlen::protocol::kDataReady, I4(2)));
  Drain();
}

// Calls the lookup directly through the peer, without a window message, so that its return value
// can be checked: 0 when nobody is told.
TEST_F(Dispatch, DataReadyWithNoMatchOrANullFirstListenerCallsNothing) {
  StrictMock<MockListener> later;
  EXPECT_EQ(0, Peer::DataReady(*batcher, Type(4)));  // empty registry
  // The null entry has id 1 and sorts before `later` at id 2. It ends the search for type 4
  // instead of being stepped over, which is why the strict mock must stay silent.
  s_requestListeners[MakeRequestKey(Type(4), 1)] = nullptr;  // caller-key entry
  Register(4, 2, &later);
  EXPECT_EQ(0, Peer::DataReady(*batcher, Type(4)));
  // With entries for types 4 and 5 only, a search for type 6 finds no key at or after its start,
  // the case of running off the end of the registry.
  Register(5, 2, &later);
  EXPECT_EQ(0, Peer::DataReady(*batcher, Type(6)));
}

TEST_F(Dispatch, DataReadyOfATypeOutsideTheKeyFieldNeverMatches) {
  // Composed keys keep 4 bits of the type: 16 would look like 0, -1 like 15.
  StrictMock<MockListener> zero, fifteen, caller;
  // Types 0 and 15 are the two values that the out-of-range types below would turn into if only
  // their low 4 bits were compared.
  Register(0, 1, &zero);
  Register(15, 1, &fifteen);
  // A caller key whose upper half is 16's (or -1's) without truncation.
  s_requestListeners[0x0000001000000000ull] = &caller;
  // 16, 0x10000000 and the smallest LONG all have zero low bits and would be taken for type 0; -1
  // has all four set and would be taken for 15.
  for (LONG type : {LONG{16}, LONG{-1}, LONG{0x10000000}, std::numeric_limits<LONG>::min()}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(0, Peer::DataReady(*batcher, Type(type)));
  }
  // Set only after the loop, so that a call to `fifteen` during the loop is unexpected and fails.
  // Type 15 is the largest that fits the field and must still match its own key.
  EXPECT_CALL(fifteen, OnDataReady(Type(15))).Times(1);
  EXPECT_EQ(0, Peer::DataReady(*batcher, Type(15)));
}

TEST_F(Dispatch, ListenerMayCancelAndSubscribeFromInsideOnDataReady) {
  NiceMock<MockListener> first, second;
  batcher->Subscribe(&first, Type(1), LONG{1}, Empty());
  batcher->Subscribe(&second, Type(1), LONG{2}, Empty());
  // Cancel and Subscribe re-enter the batcher while its dispatch is still on the stack; a lock
  // held across the listener call could deadlock here. Afterwards ids 2 and 3 are registered, so
  // the next notice of type 1 goes to `second` at id 2. A second call to `first` would exceed
  // WillOnce and fail.
  EXPECT_CALL(first, OnDataReady(Type(1))).WillOnce(Invoke([&](TALQ::EFunctionType t) {
    batcher->Cancel(t, LONG{1});
    batcher->Subscribe(&first, t, LONG{3}, Empty());
    return 0;
  }));
  EXPECT_CALL(second, OnDataReady(Type(1))).Times(1);
  VARIANT type = I4(1);
  batcher->OnCallbackAsync(nullptr, const_cast<wchar_t*>(ovlen::protocol::kDataReady), type);
  Drain();
  // Sent only after the first Drain: a notice delivered while the first record still waited would
  // be folded into it, and `second` would not be called.
  batcher->OnCallbackAsync(nullptr, const_cast<wchar_t*>(ovlen::protocol::kDataReady), type);
  Drain();
}

TEST_F(Dispatch, TheLastReleaseMayHappenInsideAListenerCall) {
  NiceMock<MockListener> listener;
  batcher->Subscribe(&listener, Type(1), LONG{1}, Empty());
  // Lets the subscription go out first, so that its flush is not still ahead when the listener
  // drops the batcher.
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
  EXPECT_CALL(listener, OnDataReady(Type(1))).WillOnce(Invoke([&](TALQ::EFunctionType) {
    // The window procedure's own reference is now the last (unless the
    // request thread still holds one from its flush).
    batcher.reset();
    return 0;
  }));
  EXPECT_EQ(S_OK, daemon->DeliverCallbackOnNewThread(ovlen::protocol::kDataReady, I4(1)));
  // Drain would dereference the pointer that the listener has just reset, so the pointer itself is
  // the condition.
  ASSERT_TRUE(PumpUntil([&] { return batcher == nullptr; }));
  // WaitUntil dispatches no messages, so the batcher has to expire without further help from the
  // window thread. The connection is checked separately because it may close a little later.
  EXPECT_TRUE(WaitUntil([] { return COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return daemon->LiveConnections() == 0; }));
  PumpPending();
}

// Takes a snapshot of running totals. Exact counts in the tests rely on Start having made a new
// batcher; a test that repeats a step compares two snapshots instead.
OvlenDeliveryStatistics Statistics(const Batcher& b) {
  OvlenDeliveryStatistics stats;
  b.GetDeliveryStatistics(&stats);
  return stats;
}

// Nothing is pumped until all notices are in, so each kind's first notice makes a record and the
// later ones join it. Type 1 gets 5 notices, type 2 gets 3 and the types outside the key field get
// 3 together: 11 notices, 3 records, 4 + 2 + 2 = 8 folded.
TEST_F(Dispatch, NoticesOfATypeWhoseRecordWaitsAreFoldedIntoIt) {
  StrictMock<MockListener> one, two;
  Register(1, 1, &one);
  Register(2, 1, &two);
  // The record keeps the time of the first notice folded into it.
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1)));
  // Separates the first notice from the ones folded into it. If folding renewed the record's time,
  // the delay measured at dispatch could fall below the 30000 microseconds required at the end.
  Sleep(30);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady2, I4(2)));
  // Types no key can carry share one record.
  for (LONG type : {LONG{16}, LONG{-1}, std::numeric_limits<LONG>::max()}) {
    EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(type)));
  }
  EXPECT_EQ(3u, Peer::OutstandingRecords(*batcher));
  EXPECT_CALL(one, OnDataReady(Type(1))).Times(1);
  EXPECT_CALL(two, OnDataReady(Type(2))).Times(1);
  Drain();
  const OvlenDeliveryStatistics stats = Statistics(*batcher);
  EXPECT_EQ(3u, stats.recordsPosted);
  EXPECT_EQ(8u, stats.recordsFolded);
  EXPECT_EQ(3u, stats.recordsDispatched);
  // The record of the unmatched types counts as a sample as well, though it has no listener to
  // call.
  EXPECT_EQ(3u, stats.dataReadySamples);
  EXPECT_EQ(3u, stats.recordsWaitingPeak);
  EXPECT_GE(stats.dataReadyMaxUs, 30000u);
}

TEST_F(Dispatch, ANoticeWhileItsListenerRunsGivesALaterCall) {
  // From a callback thread, while the window thread is inside the listener:
  // the listener's fetch may have read before this notice's data came.
  StrictMock<MockListener> listener;
  Register(1, 1, &listener);
  EXPECT_CALL(listener, OnDataReady(Type(1)))
      .WillOnce(Invoke([&](TALQ::EFunctionType) {
        // The record being dispatched no longer counts as waiting, so this notice needs a new one.
        // Folding it into the running record would lose it: the listener may already have fetched
        // its data.
        EXPECT_EQ(S_OK, daemon->DeliverCallbackOnNewThread(ovlen::protocol::kDataReady, I4(1)));
        return 0;
      }))
      .WillOnce(Return(0));
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1)));
  // One Drain covers both calls, since the record posted from inside the first keeps the
  // outstanding count above zero.
  Drain();
  EXPECT_EQ(0u, Statistics(*batcher).recordsFolded);
}

// A lifecycle or status record closes the waiting data-ready record to later notices; otherwise a
// notice that came after the event would be told before it. The nine deliveries become data,
// initialized, data, status, data, closed, closed: 7 records, with 2 notices folded.
TEST_F(Dispatch, NoNoticeIsFoldedIntoARecordBeforeALifecycleOrStatusRecord) {
  StrictMock<MockListener> listener;
  StrictMock<MockEventsListener> events;
  Register(1, 1, &listener);
  batcher->AddNQEventsListener(&events);
  const auto dataReady = [&] { EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1))); };
  dataReady();
  dataReady();  // folded
  EXPECT_EQ(0, daemon->DeliverAgentInitialized());
  dataReady();
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kMirqStatus, Error(S_OK)));
  dataReady();
  dataReady();  // folded
  EXPECT_EQ(0, daemon->DeliverDaemonQuit());
  // The second quit gets a record of its own, as only data-ready notices are folded.
  EXPECT_EQ(0, daemon->DeliverDaemonQuit());
  EXPECT_EQ(7u, Peer::OutstandingRecords(*batcher));
  {
    InSequence order;
    EXPECT_CALL(listener, OnDataReady(Type(1)));
    EXPECT_CALL(events, OnAgentInitialized());
    // Two calls in a row, because the status record between them calls neither mock.
    EXPECT_CALL(listener, OnDataReady(Type(1))).Times(2);
    EXPECT_CALL(events, OnDaemonClosed()).Times(2);
  }
  Drain();
  EXPECT_EQ(2u, Statistics(*batcher).recordsFolded);
  // The batcher lives until TearDown, the mock only to the end of this body.
  batcher->RemoveNQEventsListener(&events);
}

// Needs the stand-in's failure injection and queue limit: not built for
// Windows (mingw).
#if defined(OVLEN_HAVE_STANDIN)
TEST_F(Dispatch, ARecordTheFullQueueRefusesIsDroppedAndTheNextNoticePostsAgain) {
  StrictMock<MockListener> listener;
  Register(1, 1, &listener);
  // Starts from an empty queue, so that exactly kLimit posts fill it.
  PumpPending();
  // The host's own posts have filled the window thread's queue.
  constexpr long kLimit = 8;
  ovlen::standin::SetPostedMessageLimitForTesting(kLimit);
  for (long i = 0; i < kLimit; ++i) ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
  // The daemon still gets S_OK when the post is refused; the loss shows only in recordsDropped.
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1)));
  EXPECT_EQ(0u, Peer::OutstandingRecords(*batcher));
  PumpPending();
  // A refused record that was still taken for a waiting one would swallow this second notice, and
  // the listener would never hear of the type again.
  EXPECT_CALL(listener, OnDataReady(Type(1))).Times(1);
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1)));
  Drain();
  ovlen::standin::SetPostedMessageLimitForTesting(0);
  const OvlenDeliveryStatistics stats = Statistics(*batcher);
  EXPECT_EQ(1u, stats.recordsDropped);
  EXPECT_EQ(1u, stats.recordsPosted);
  EXPECT_EQ(0u, stats.recordsFolded);
}

TEST_F(Dispatch, FailuresOnTheCallbackPathLoseTheNoticeOrDeliverIt) {
  // Each allocation of a callback thread's post, and the post itself, fails
  // in turn: the notice is dropped (and counted) or delivered once; nothing
  // queued is freed, nothing leaks.
  NiceMock<MockListener> listener;
  Register(1, 1, &listener);
  PumpPending();
  // Queued messages before the first round; each round must come back to this number, or a post
  // has left something behind.
  const long messagesBefore = ovlen::standin::GetLiveObjects().messages;
  struct Point {
    const char* api;
    int after;
  };
  std::vector<Point> points{{"PostMessageW", 0}};
  // Moves the failing allocation one further each time. Once `after` passes the number of
  // allocations the callback makes, nothing fails and the notice is delivered normally, which the
  // checks below accept too.
  for (int after = 0; after < 6; ++after) points.push_back({"operator new", after});
  int calls = 0;
  // Runs on this thread inside Drain, after the callback thread was joined, so a plain int is
  // enough.
  ON_CALL(listener, OnDataReady(Type(1))).WillByDefault(Invoke([&](TALQ::EFunctionType) { return ++calls; }));
  for (const Point& point : points) {
    SCOPED_TRACE(testing::Message() << point.api << " after " << point.after);
    const OvlenDeliveryStatistics before = Statistics(*batcher);
    calls = 0;
    std::thread callback([&] {
      VARIANT type = I4(1);
      ovlen::standin::InjectFailure(point.api, 1, point.after);
      // An exception leaving a thread function ends the process, so it is caught here and reported
      // as a test failure.
      try {
        batcher->OnCallbackAsync(nullptr, const_cast<wchar_t*>(ovlen::protocol::kDataReady), type);
      } catch (...) {
        ADD_FAILURE() << "the callback threw";
      }
      ovlen::standin::ClearFailures();
    });
    callback.join();
    Drain();
    const OvlenDeliveryStatistics after = Statistics(*batcher);
    // Exactly one of the two counters moves by 1 per round. If the record was posted, the listener
    // was called once; if it was dropped, not at all.
    const uint64_t posted = after.recordsPosted - before.recordsPosted;
    EXPECT_EQ(1u, posted + (after.recordsDropped - before.recordsDropped));
    EXPECT_EQ(static_cast<int>(posted), calls);
    EXPECT_EQ(messagesBefore, ovlen::standin::GetLiveObjects().messages);
  }
}
#endif

TEST_F(Dispatch, CallbacksAreValidatedByNameAndExactType) {
  NiceMock<MockListener> listener;
  Register(2, 1, &listener);
  struct Case {
    const wchar_t* name;
    VARTYPE vt;
    LONG value;
    LONG expected;
    bool dataReady;  // posts DE_DATA_READY with `value`
    bool status;     // posts DE_MIRQ_STATUS with `value`
  };
  // Names match in any letter case but only as a whole. A known name with another type, even the
  // same-sized VT_UI4 or a VT_BYREF form, gives E_FAIL; an unknown, empty or null name gives S_OK
  // and posts nothing, whatever its payload.
  const Case cases[] = {
      {L"dataready", VT_I4, 2, S_OK, true, false},
      {L"DATAREADY2", VT_I4, 2, S_OK, true, false},
      {ovlen::protocol::kDataReady, VT_I2, 2, E_FAIL, false, false},
      {ovlen::protocol::kDataReady, VT_ERROR, 2, E_FAIL, false, false},
      {ovlen::protocol::kDataReady, VT_I4 | VT_BYREF, 2, E_FAIL, false, false},
      {ovlen::protocol::kDataReady2, VT_UI4, 2, E_FAIL, false, false},
      {ovlen::protocol::kMirqStatus, VT_I4, 0, E_FAIL, false, false},
      {L"mirqstatus", VT_ERROR, static_cast<LONG>(0x80004005), S_OK, false, true},
      {ovlen::protocol::kMirqStatus, VT_ERROR | VT_BYREF, 0, E_FAIL, false, false},
      {L"DataReadyX", VT_I4, 2, S_OK, false, false},
      {L"DataRead", VT_I4, 2, S_OK, false, false},
      {L"DataReady3", VT_I4, 2, S_OK, false, false},
      {L"", VT_I4, 2, S_OK, false, false},
      {nullptr, VT_I4, 2, S_OK, false, false},
      {ovlen::protocol::kGetData, VT_EMPTY, 0, S_OK, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? L"(null)" : c.name);
    batcher->SetMirqStatus(Batcher::MIRQ_STATUS_UNKNOWN);
    // Backs the VT_BYREF payloads and outlives the call that receives them.
    LONG storage = c.value;
    VARIANT payload;
    VariantInit(&payload);
    payload.vt = c.vt;
    if ((c.vt & VT_BYREF) != 0) {
      payload.plVal = &storage;
    } else {
      payload.lVal = c.value;
    }
    // Times(0) has to be spelled out for the rejected cases: a NiceMock would let an unexpected
    // call pass.
    EXPECT_CALL(listener, OnDataReady(Type(2))).Times(c.dataReady ? 1 : 0);
    EXPECT_EQ(c.expected, batcher->OnCallbackAsync(nullptr, const_cast<wchar_t*>(c.name), payload));
    // Read before Drain, while a posted record is still waiting, so that a record posted without
    // any visible effect would be noticed too.
    EXPECT_EQ(c.dataReady || c.status ? 1u : 0u, Peer::OutstandingRecords(*batcher));
    Drain();
    EXPECT_EQ(c.status ? Batcher::MIRQ_STATUS_FAILED : Batcher::MIRQ_STATUS_UNKNOWN,
              batcher->GetMirqStatus());
    ::testing::Mock::VerifyAndClearExpectations(&listener);
  }
}

TEST_F(Dispatch, StatusFollowsTheDaemonsReportsAndLogsEach) {
  struct Case {
    Batcher::MIRQ_STATUS from;
    LONG code;
    Batcher::MIRQ_STATUS to;
    TALQ::Logs::LogApi api;
    const wchar_t* text;
  };
  using A = TALQ::Logs::LogApi;
  const wchar_t* kOk = L"MIRQ initialization has succeeded";
  const wchar_t* kPending = L"MIRQ initialization is pending";
  const wchar_t* kFailed = L"MIRQ initialization has failed";
  // Code 0 means success, 1 pending and the other codes tried here, negative ones included,
  // failure. A late pending report leaves SUCCEEDED in place, yet its line is still logged.
  const Case cases[] = {
      {Batcher::MIRQ_STATUS_UNKNOWN, 0, Batcher::MIRQ_STATUS_SUCCEEDED, A::LogInfo, kOk},
      {Batcher::MIRQ_STATUS_FAILED, 0, Batcher::MIRQ_STATUS_SUCCEEDED, A::LogInfo, kOk},
      {Batcher::MIRQ_STATUS_UNKNOWN, 1, Batcher::MIRQ_STATUS_PENDING, A::LogInfo, kPending},
      {Batcher::MIRQ_STATUS_FAILED, 1, Batcher::MIRQ_STATUS_PENDING, A::LogInfo, kPending},
      {Batcher::MIRQ_STATUS_SUCCEEDED, 1, Batcher::MIRQ_STATUS_SUCCEEDED, A::LogInfo, kPending},
      {Batcher::MIRQ_STATUS_SUCCEEDED, 2, Batcher::MIRQ_STATUS_FAILED, A::LogError, kFailed},
      {Batcher::MIRQ_STATUS_PENDING, -1, Batcher::MIRQ_STATUS_FAILED, A::LogError, kFailed},
      {Batcher::MIRQ_STATUS_UNKNOWN, static_cast<LONG>(0x80004005), Batcher::MIRQ_STATUS_FAILED,
       A::LogError, kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    batcher->SetMirqStatus(c.from);
    // Cleared after the starting status is set and before the delivery, so that the single line
    // expected below belongs to this report.
    log.Clear();
    VARIANT payload;
    VariantInit(&payload);
    payload.vt = VT_ERROR;
    payload.scode = c.code;
    EXPECT_EQ(S_OK, daemon->DeliverCallbackOnNewThread(ovlen::protocol::kMirqStatus, payload));
    Drain();
    EXPECT_EQ(c.to, batcher->GetMirqStatus());
    std::vector<TALQ::Logs::CapturedLine> lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(c.api, lines[0].api);
    EXPECT_EQ(L"FNBTCHER", lines[0].source);
    EXPECT_EQ(L"COvlenFunctionBatcher::WinProc", lines[0].function);
    EXPECT_EQ(c.text, lines[0].message);
    // The delivery came on another thread; this thread's id shows that the window procedure wrote
    // the line.
    EXPECT_EQ(GetCurrentThreadId(), lines[0].threadId);
  }
}

TEST_F(Dispatch, SetMirqStatusKeepsSuccessOverPending) {
  struct Case {
    Batcher::MIRQ_STATUS from, set, to;
  };
  // Pending after success is the one change refused. Failure and unknown replace success, and a
  // value outside the enumeration, such as 7, is stored as given.
  const Case cases[] = {
      {Batcher::MIRQ_STATUS_SUCCEEDED, Batcher::MIRQ_STATUS_PENDING, Batcher::MIRQ_STATUS_SUCCEEDED},
      {Batcher::MIRQ_STATUS_SUCCEEDED, Batcher::MIRQ_STATUS_FAILED, Batcher::MIRQ_STATUS_FAILED},
      {Batcher::MIRQ_STATUS_SUCCEEDED, Batcher::MIRQ_STATUS_UNKNOWN, Batcher::MIRQ_STATUS_UNKNOWN},
      {Batcher::MIRQ_STATUS_FAILED, Batcher::MIRQ_STATUS_PENDING, Batcher::MIRQ_STATUS_PENDING},
      {Batcher::MIRQ_STATUS_UNKNOWN, static_cast<Batcher::MIRQ_STATUS>(7),
       static_cast<Batcher::MIRQ_STATUS>(7)},
  };
  log.Clear();
  for (const Case& c : cases) {
    batcher->SetMirqStatus(c.from);
    batcher->SetMirqStatus(c.set);
    EXPECT_EQ(c.to, batcher->GetMirqStatus());
  }
  // Setting the status directly writes no line; logging belongs to the handling of a daemon
  // report.
  EXPECT_EQ(0u, log.Count());
}

TEST_F(Dispatch, LifecycleEventsReachEveryListenerOnceInAddressOrder) {
  NiceMock<MockEventsListener> listeners[3];
  std::vector<const void*> calls;
  // Elements of one array have ascending addresses, so the order of calls can be compared with the
  // order of the indexes.
  for (auto& l : listeners) {
    ON_CALL(l, OnDaemonClosed()).WillByDefault(Invoke([&calls, &l] {
      calls.push_back(&l);
      return 0;
    }));
  }
  // Added in reverse, one of them twice; one added and removed again.
  batcher->AddNQEventsListener(&listeners[2]);
  batcher->AddNQEventsListener(&listeners[0]);
  batcher->AddNQEventsListener(&listeners[2]);
  batcher->AddNQEventsListener(&listeners[1]);
  batcher->RemoveNQEventsListener(&listeners[1]);
  batcher->RemoveNQEventsListener(&listeners[1]);  // not there: nothing happens
  batcher->AddNQEventsListener(nullptr);           // ignored
  EXPECT_CALL(listeners[0], OnAgentFailed()).Times(1);
  EXPECT_CALL(listeners[2], OnAgentFailed()).Times(1);
  EXPECT_CALL(listeners[0], OnAgentInitialized()).Times(1);
  EXPECT_CALL(listeners[2], OnAgentInitialized()).Times(1);
  // Explicit because the mock is nice. The listener was removed before any event was delivered.
  EXPECT_CALL(listeners[1], OnAgentFailed()).Times(0);
  EXPECT_EQ(0, daemon->DeliverDaemonQuit());
  EXPECT_EQ(0, daemon->DeliverAgentFailed());
  EXPECT_EQ(0, daemon->DeliverAgentInitialized());
  Drain();
  // Listener 2 was added first and twice, yet it appears once and after listener 0: neither the
  // order nor the number of additions counts.
  EXPECT_EQ((std::vector<const void*>{&listeners[0], &listeners[2]}), calls);
}

// A lost daemon makes the MIRQ status unknown and is told once; when the link
// is back, the live subscriptions and the status request go to the new
// daemon and the listeners hear that the agent is initialized.
TEST_F(Dispatch, WhenTheDaemonIsBackItGetsEveryLiveSubscriptionAndTheStatusRequest) {
  NiceMock<MockListener> data;
  NiceMock<MockEventsListener> events;
  batcher->AddNQEventsListener(&events);
  batcher->Subscribe(&data, Type(3), LONG{1}, CComVariant(L"one"));
  batcher->Subscribe(&data, Type(3), LONG{2}, CComVariant(L"two"));
  batcher->Subscribe(&data, Type(3), LONG{3}, CComVariant(L"three"));
  // Subscribing id 2 again replaces its parameters, and cancelling id 3 below removes it, so ids 1
  // and 2 remain to be sent again.
  batcher->Subscribe(&data, Type(3), LONG{2}, CComVariant(L"two, again"));
  batcher->Cancel(Type(3), LONG{3});
  batcher->SendRequestThread();
  // Gives the lost daemon a status to reset; without it UNKNOWN below would prove little.
  batcher->SetMirqStatus(Batcher::MIRQ_STATUS_SUCCEEDED);

  EXPECT_CALL(events, OnDaemonClosed()).Times(1);
  EXPECT_EQ(0, daemon->DeliverDaemonQuit());
  Drain();
  EXPECT_EQ(Batcher::MIRQ_STATUS_UNKNOWN, batcher->GetMirqStatus());

  // Forgets the sends made so far, among them the start-up status request, so that the counts
  // below cover the reconnection alone.
  daemon->Clear();
  EXPECT_CALL(events, OnAgentInitialized()).Times(1);
  EXPECT_EQ(0, daemon->DeliverReconnected());
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
  Drain();
  EXPECT_EQ(1u, daemon->SendsNamed(ovlen::protocol::kGetMirqStatus).size());
  const auto batches = daemon->SendsNamed(ovlen::protocol::kGetData);
  ASSERT_EQ(1u, batches.size());
  const std::vector<DataRow> rows = GetDataRows(batches[0].payload);
  // One batch carries both live keys in key order, and id 2 travels with its latest parameters.
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(MakeRequestKey(Type(3), 1), rows[0].key);
  EXPECT_EQ(CComVariant(L"one"), CComVariant(rows[0].params));
  EXPECT_EQ(MakeRequestKey(Type(3), 2), rows[1].key);
  EXPECT_EQ(CComVariant(L"two, again"), CComVariant(rows[1].params));
  batcher->RemoveNQEventsListener(&events);
  // `data` is a local mock, so its subscriptions must end before it does.
  batcher->Cancel(Type(3), LONG{1});
  batcher->Cancel(Type(3), LONG{2});
}

TEST_F(Dispatch, ListenersMayChangeTheSetFromInsideANotification) {
  NiceMock<MockEventsListener> l[3];
  NiceMock<MockEventsListener> added;
  batcher->AddNQEventsListener(&l[0]);
  batcher->AddNQEventsListener(&l[1]);
  batcher->AddNQEventsListener(&l[2]);
  // The lowest address removes itself and the highest, and adds another.
  EXPECT_CALL(l[0], OnDaemonClosed()).WillOnce(Invoke([&] {
    batcher->RemoveNQEventsListener(&l[0]);
    batcher->RemoveNQEventsListener(&l[2]);
    batcher->AddNQEventsListener(&added);
    return 0;
  }));
  // The first event reaches l[0] and l[1], the second l[1] and `added`. A removal takes effect at
  // once, even for a listener whose turn has not come, while an addition waits for the next event
  // wherever its address sorts.
  EXPECT_CALL(l[1], OnDaemonClosed()).Times(2);
  EXPECT_CALL(l[2], OnDaemonClosed()).Times(0);
  EXPECT_CALL(added, OnDaemonClosed()).Times(1);  // from the next event on
  batcher->OnDaemonQuit();
  Drain();
  batcher->OnDaemonQuit();
  Drain();
}

TEST_F(Dispatch, AListenerRemovedAndAddedBackDuringANotificationWaitsForTheNextEvent) {
  NiceMock<MockEventsListener> l[2];  // l[0] is told first
  batcher->AddNQEventsListener(&l[0]);
  batcher->AddNQEventsListener(&l[1]);
  // Same address, new registration: l[1] is told from the next event on.
  EXPECT_CALL(l[0], OnAgentFailed()).WillOnce(Invoke([&] {
    // Comparing addresses alone would find l[1] registered and tell it now; the dispatch has to
    // tell a new registration from the one present when the event began.
    batcher->RemoveNQEventsListener(&l[1]);
    batcher->AddNQEventsListener(&l[1]);
    return 0;
  }));
  EXPECT_CALL(l[1], OnAgentFailed()).Times(0);
  batcher->OnAgentFailed();
  Drain();
  ::testing::Mock::VerifyAndClearExpectations(&l[1]);
  EXPECT_CALL(l[0], OnAgentInitialized()).Times(1);
  EXPECT_CALL(l[1], OnAgentInitialized()).Times(1);
  batcher->OnAgentInitialized();
  Drain();
}

// Error lines of the window procedure, in order.
std::vector<std::wstring> WinProcErrors(const TALQ::Logs::LogCapture& log) {
  std::vector<std::wstring> errors;
  for (const TALQ::Logs::CapturedLine& line : log.Lines()) {
    // Keeps only errors, so that the procedure's information lines don't disturb comparisons of
    // the whole list.
    if (line.api == TALQ::Logs::LogApi::LogError &&
        line.function == L"COvlenFunctionBatcher::WinProc") {
      errors.push_back(line.message);
    }
  }
  return errors;
}

TEST_F(Dispatch, WhatAListenerThrowsStaysInTheWindowProcedure) {
  StrictMock<MockListener> data;
  Register(3, 1, &data);
  NiceMock<MockEventsListener> l[3];
  for (auto& listener : l) batcher->AddNQEventsListener(&listener);
  // Each kind of exception becomes an HRESULT in the log: AtlThrow keeps its own code,
  // std::bad_alloc gives 0x8007000E and the thrown int 0x8000FFFF. A data listener's exception
  // ends the handling of its record; lifecycle listeners are guarded one by one.
  EXPECT_CALL(data, OnDataReady(Type(3)))
      .WillOnce(Invoke([](TALQ::EFunctionType) -> LONG { AtlThrow(E_ACCESSDENIED); }))
      .WillOnce(Return(0));
  // Every lifecycle listener is told, whatever an earlier one throws.
  EXPECT_CALL(l[0], OnDaemonClosed()).WillOnce(Invoke([]() -> LONG { throw std::bad_alloc(); }));
  EXPECT_CALL(l[1], OnDaemonClosed()).WillOnce(Invoke([]() -> LONG { throw 7; }));
  EXPECT_CALL(l[2], OnDaemonClosed()).Times(1);
  log.Clear();
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(3)));
  EXPECT_EQ(0, daemon->DeliverDaemonQuit());
  // Exceptions must stop inside the window procedure, since they can't be relied on to pass
  // through the system code that called it.
  EXPECT_NO_THROW(Drain());
  EXPECT_EQ((std::vector<std::wstring>{
                L"Dispatching an event failed - 0x80070005; the window goes on",
                L"A lifecycle listener failed - 0x8007000E; the other listeners are still told",
                L"A lifecycle listener failed - 0x8000FFFF; the other listeners are still told"}),
            WinProcErrors(log));
  // The window goes on dispatching.
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(3)));
  Drain();
}

// Needs the stand-in's failure injection: not built for Windows (mingw).
#if defined(OVLEN_HAVE_STANDIN)
TEST_F(Dispatch, AllocationFailuresWhileDispatchingStayInTheWindowProcedure) {
  // The status is stored before its line, which can't be made: the failure
  // is logged instead.
  log.Clear();
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kMirqStatus, Error(S_OK)));
  // Armed after the delivery, so that the failure strikes while the record is dispatched and not
  // while it is posted.
  ovlen::standin::InjectFailure("SysAllocStringLen");
  EXPECT_NO_THROW(Drain());
  ovlen::standin::ClearFailures();
  EXPECT_EQ(Batcher::MIRQ_STATUS_SUCCEEDED, batcher->GetMirqStatus());
  EXPECT_EQ((std::vector<std::wstring>{
                L"Dispatching an event failed - 0x8007000E; the window goes on"}),
            WinProcErrors(log));

  // A lifecycle fan-out needs no memory of its own. (Mocks allocate when
  // called: these listeners only count.)
  struct Counting final : Batcher::IOvlenFunctionBatcherNQEventsListener {
    virtual ~Counting() = default;
    LONG OnDaemonClosed() override { return 0; }
    LONG OnAgentFailed() override { return 0; }
    LONG OnAgentInitialized() override { return ++calls; }
    LONG calls = 0;
  };
  Counting l[2];
  batcher->AddNQEventsListener(&l[0]);
  batcher->AddNQEventsListener(&l[1]);
  EXPECT_EQ(0, daemon->DeliverAgentInitialized());
  // Also armed after the delivery, because posting the record may allocate.
  ovlen::standin::InjectFailure("operator new");
  // PumpPending is a bare message loop. Drain builds a std::function and a gtest assertion, which
  // might allocate and use up the injected failure.
  EXPECT_NO_THROW(PumpPending());
  // The failure is still unused, which proves that the fan-out made no call to operator new. It is
  // cleared before the remaining checks.
  EXPECT_EQ(1, ovlen::standin::PendingFailures("operator new"));
  ovlen::standin::ClearFailures();
  EXPECT_EQ(1, l[0].calls);
  EXPECT_EQ(1, l[1].calls);
  EXPECT_EQ(0u, Peer::OutstandingRecords(*batcher));
}
#endif

TEST_F(Dispatch, OnlyRecordsThisBatcherPostedAreTaken) {
  const HWND window = Peer::Window(*batcher);
  ASSERT_NE(nullptr, window);
  const UINT message = Batcher::s_deWindowMessage.load();
  // RegisterWindowMessageW returns identifiers from 0xC000 to 0xFFFF, or 0 on failure.
  ASSERT_GE(message, 0xC000u);
  // The identifier is the one of this process's name, in any letter case.
  wchar_t name[64];
  swprintf_s(name, 64, L"de_wm_user_de (%i)", static_cast<int>(GetCurrentProcessId()));
  EXPECT_EQ(message, RegisterWindowMessageW(name));

  // A record of an unknown kind is deleted without a handler being called.
  StrictMock<MockEventsListener> events;
  batcher->AddNQEventsListener(&events);
  batcher->PostMessageToHiddenWindow(static_cast<DEMessageID>(7), 0);
  Drain();
  // Junk from anybody is never taken as a record.
  DataExecution::MSGS::DEMessage fake{DataExecution::MSGS::DE_DAEMON_CLOSED, 0, 0};
  ASSERT_TRUE(PostMessageW(window, message, reinterpret_cast<WPARAM>(&fake), 0));
  ASSERT_TRUE(PostMessageW(window, message, static_cast<WPARAM>(0xDEADBEEF), 0));
  ASSERT_TRUE(PostMessageW(window, message, 0, 0));
  // Nobody closes the live batcher's window.
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  PumpPending();
  EXPECT_TRUE(IsWindow(window));
  // Other messages reach the default procedure untouched.
  EXPECT_EQ(0, SendMessageW(window, WM_USER + 5, reinterpret_cast<WPARAM>(&fake), 0));
  PumpPending();
  // The intact field shows that no message carrying the pointer changed the object.
  EXPECT_EQ(DataExecution::MSGS::DE_DAEMON_CLOSED, fake.m_id);
}

// Has no totals to compare, since how many records run before the release depends on timing. It
// passes when releasing the batcher under load neither crashes nor hangs.
TEST_F(Dispatch, CallbacksFromManyThreadsWhileTheBatcherIsReleased) {
  NiceMock<MockListener> listener;
  NiceMock<MockEventsListener> events;
  batcher->Subscribe(&listener, Type(1), LONG{1}, Empty());
  batcher->AddNQEventsListener(&events);
  constexpr int kPerThread = 3000;
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. They call
    // through `daemon` and never touch `batcher`, so resetting that pointer doesn't race with
    // them.
    threads.emplace_back([&, t] {
      VARIANT type = I4(1);
      for (int i = 0; i < kPerThread; ++i) {
        switch (t) {
          case 0: daemon->DeliverCallback(ovlen::protocol::kDataReady, type); break;
          case 1: daemon->DeliverDaemonQuit(); break;
          case 2: daemon->DeliverAgentInitialized(); break;
          default: daemon->DeliverCallback(ovlen::protocol::kDataReady2, type); break;
        }
        delivered.fetch_add(1);
      }
    });
  }
  // One thread can add at most 3000, so a count above that means at least two threads have
  // delivered, with up to 8999 of the 12000 deliveries still to come.
  ASSERT_TRUE(PumpUntil([&] { return delivered.load() > kPerThread; }));
  // Released mid-stream on the window thread: records still queued are
  // freed, later callbacks are dropped.
  batcher.reset();
  // Joined before the mocks and the counter that the threads use go out of scope; the last pump
  // then handles messages posted around the release.
  for (std::thread& th : threads) th.join();
  PumpPending();
}

}  // namespace
}  // namespace batcher_test
