// The batcher's lifetime and its request thread.
#include <atomic>
#include <thread>

#include "BatcherTestSupport.h"
#include "protocol/Messages.h"
#include "rpc/LocalTransport.h"

namespace batcher_test {
namespace {

using ::testing::StrictMock;

std::wstring EventName(const wchar_t* prefix) {
  return prefix + std::to_wstring(GetCurrentProcessId());
}
const std::wstring kDisable = EventName(L"OvlenRequestOrderDisable::");
const std::wstring kReady = EventName(L"OvlenRequestsOrderReady::");

HANDLE OpenNamedEvent(const std::wstring& name) {
  return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
}

// True once no object of this name exists any more (its last handle closed).
bool EventGone(const std::wstring& name) {
  HANDLE h = OpenNamedEvent(name);
  if (h == nullptr) return true;
  CloseHandle(h);
  return false;
}

using Lifecycle = BatcherTest;

TEST_F(Lifecycle, OneBatcherWhileAReferenceIsHeld) {
  Start();
  BatcherPtr again = COvlenFunctionBatcher::GetFunctionBatcher();
  EXPECT_EQ(batcher.get(), again.get());
  EXPECT_EQ(batcher.get(), COvlenFunctionBatcher::s_ovlenFunctionBatcher.lock().get());
  EXPECT_EQ(1, daemon->Connections());
  EXPECT_EQ((std::vector<std::wstring>{L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"}),
            daemon->ServiceIds());
  std::vector<OvlenRpc::testing::SendRecord> status = daemon->SendsNamed(ovlen::protocol::kGetMirqStatus);
  ASSERT_EQ(1u, status.size());
  EXPECT_FALSE(status[0].sync);
  EXPECT_EQ(VT_I4, status[0].payload.vt);
  EXPECT_EQ(0, status[0].payload.lVal);
  EXPECT_EQ(COvlenFunctionBatcher::MIRQ_STATUS_UNKNOWN, batcher->GetMirqStatus());
}

TEST_F(Lifecycle, AStatusDispatchedWhileTheConstructorPumpsReachesTheNewBatcher) {
  // A client that pumps the window thread's messages inside the start-up
  // "GetMirqStatus" send, after the daemon has answered it.
  bool pumped = false;
  daemon->SetHandler(ovlen::protocol::kGetMirqStatus, [&](const OvlenRpc::testing::SendRecord&, VARIANT*) {
    const HRESULT hr = daemon->DeliverCallback(ovlen::protocol::kMirqStatus, Error(S_OK));
    PumpPending();
    pumped = true;
    return hr;
  });
  Start();
  EXPECT_TRUE(pumped);
  EXPECT_EQ(COvlenFunctionBatcher::MIRQ_STATUS_SUCCEEDED, batcher->GetMirqStatus());
  EXPECT_EQ(0u, Peer::OutstandingRecords(*batcher));
}

TEST_F(Lifecycle, OnlyGetFunctionBatcherBuildsABatcher) {
  Start();
  EXPECT_THROW(std::make_shared<COvlenFunctionBatcher>(), CAtlException);
  // The live batcher is unharmed: its thread still serves it.
  batcher->Subscribe(nullptr, Type(1), 5ull, Empty());
  EXPECT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
  EXPECT_EQ(1, daemon->Connections());
}

TEST_F(Lifecycle, CallersDuringABuildGetTheBatcherBeingBuilt) {
  // Other threads ask for the batcher while the constructor is still in its
  // start-up "GetMirqStatus" send.
  constexpr int kCallers = 3;
  std::vector<std::thread> callers;
  Batcher* got[kCallers] = {};
  std::atomic<int> asking{0};
  daemon->SetHandler(ovlen::protocol::kGetMirqStatus, [&](const OvlenRpc::testing::SendRecord&, VARIANT*) {
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        asking.fetch_add(1);
        try {
          got[i] = COvlenFunctionBatcher::GetFunctionBatcher().get();
        } catch (...) {
          // got[i] stays null: the check below reports it.
        }
      });
    }
    WaitUntil([&] { return asking.load() == kCallers; });
    Sleep(50);  // let them reach their wait
    return S_OK;
  });
  Start();
  for (std::thread& caller : callers) caller.join();
  for (Batcher* b : got) EXPECT_EQ(batcher.get(), b);
  EXPECT_EQ(1, daemon->Connections());
  EXPECT_EQ(1u, daemon->SendsNamed(ovlen::protocol::kGetMirqStatus).size());
}

TEST_F(Lifecycle, WritesTheStartUpLineBeforeCreatingTheWindow) {
  Start();
  std::vector<TALQ::Logs::CapturedLine> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  const TALQ::Logs::CapturedLine& line = lines[0];
  EXPECT_EQ(TALQ::Logs::LogApi::Log, line.api);
  EXPECT_EQ(1, line.level);
  EXPECT_EQ(4, line.category);
  EXPECT_EQ(5, line.subCategory);
  EXPECT_EQ(L"COvlenFunctionBatcher::COvlenFunctionBatcher", line.function);
  EXPECT_EQ(L"CreateWindowEx threadID = " + std::to_wstring(GetCurrentThreadId()), line.message);
  EXPECT_EQ(GetCurrentThreadId(), line.threadId);
}

TEST_F(Lifecycle, CreatesFreshNamedEventsOfTheRightKinds) {
  Start();
  HANDLE disable = OpenNamedEvent(kDisable);
  HANDLE ready = OpenNamedEvent(kReady);
  ASSERT_NE(nullptr, disable);
  ASSERT_NE(nullptr, ready);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(disable, 0));
  // While the request thread is busy in a flush, the ready event is ours to
  // probe: it resets itself after one wait.
  HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(1), 1ull, Empty()); });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ready, 0));
  SetEvent(ready);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ready, 0));
  daemon->ReleaseAllSends();
  batcher.reset();
  // The disable event is set (by the last release, perhaps on the request
  // thread) and, being manual-reset, stays set.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(disable, 5000));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(disable, 0));
  // A new batcher finds the old objects still open here, and starts with
  // them non-signalled all the same.
  Start();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(disable, 0));
  CloseHandle(disable);
  CloseHandle(ready);
}

TEST_F(Lifecycle, ReleaseTearsDownWithoutTellingListenersOrSendingQueuedRequests) {
  Start();
  StrictMock<MockEventsListener> events;  // any call fails the test
  batcher->AddNQEventsListener(&events);
  HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(1), 1ull, Empty()); });
  batcher->Subscribe(nullptr, Type(1), 2ull, Empty());  // queued behind the held flush
  HANDLE disable = OpenNamedEvent(kDisable);
  ASSERT_NE(nullptr, disable);
  daemon->DeliverDaemonQuit();  // posted, never dispatched
  // The flush holds a reference: the last release then runs on the request
  // thread when the flush ends.
  batcher.reset();
  daemon->ReleaseAllSends();
  // No pumping meanwhile: the window thread must not take the batcher back.
  ASSERT_TRUE(WaitUntil([&] { return daemon->LiveConnections() == 0; }));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(disable, 0));
  ASSERT_TRUE(WaitUntil([] { return EventGone(kReady); }));
  EXPECT_EQ(1u, daemon->SendsNamed(ovlen::protocol::kGetData).size());
  CloseHandle(disable);
  PumpPending();
}

TEST_F(Lifecycle, ALaterBatcherWorksWhereverTheLastOneDied) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Start();
    // Die on the request thread: release while it holds the batcher in a flush.
    HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(1), 7ull, Empty()); });
    batcher.reset();
    daemon->ReleaseAllSends();
    // And come back as soon as it is gone (its destructor may still be
    // running on the request thread): the new batcher's events are fresh
    // and its own thread serves it.
    ASSERT_TRUE(WaitUntil([] { return COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired(); }));
    Start();
    HANDLE disable = OpenNamedEvent(kDisable);
    ASSERT_NE(nullptr, disable);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(disable, 0));
    CloseHandle(disable);
    daemon->Clear();
    batcher->Subscribe(nullptr, Type(2), 8ull, Empty());
    ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
    std::vector<DataRow> rows = GetDataRows(daemon->SendsNamed(ovlen::protocol::kGetData)[0].payload);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(8u, rows[0].key);
    batcher.reset();
    daemon->Clear();
  }
}

TEST_F(Lifecycle, DestructionOnAnotherThreadDestroysTheWindowOnItsOwnThread) {
#if defined(OVLEN_HAVE_STANDIN)
  const long windowsBefore = ovlen::standin::GetLiveObjects().windows;
#endif
  Start();
  StrictMock<MockListener> listener;  // never called: the batcher is gone
  batcher->Subscribe(&listener, Type(4), LONG{1}, Empty());
  VARIANT type = I4(4);
  EXPECT_EQ(S_OK, daemon->DeliverCallbackOnNewThread(ovlen::protocol::kDataReady, type));
  std::thread releaser([b = std::move(batcher)]() mutable { b.reset(); });
  releaser.join();
  // The request thread may still hold the batcher from the subscription's
  // flush, and a live batcher would hear the record: nothing is pumped until
  // the last reference is gone.
  ASSERT_TRUE(WaitUntil([] { return COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired(); }));
  // The queued record and the close request reach the window's thread now.
  PumpPending();
#if defined(OVLEN_HAVE_STANDIN)
  EXPECT_TRUE(PumpUntil([&] { return ovlen::standin::GetLiveObjects().windows == windowsBefore; }));
#endif
  BatcherPtr next = COvlenFunctionBatcher::GetFunctionBatcher();
  next->Cancel(Type(4), LONG{1});
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(Lifecycle, FailedWindowCreationStillBuildsTheBatcher) {
  const long windowsBefore = ovlen::standin::GetLiveObjects().windows;
  ovlen::standin::InjectFailure("CreateWindowExW");
  Start();
  EXPECT_EQ(windowsBefore, ovlen::standin::GetLiveObjects().windows);
  // Callbacks are dropped without a trace.
  EXPECT_EQ(S_OK, daemon->DeliverCallback(ovlen::protocol::kDataReady, I4(1)));
  EXPECT_EQ(0, daemon->DeliverDaemonQuit());
  EXPECT_EQ(0, ovlen::standin::GetLiveObjects().messages);
  batcher->Subscribe(nullptr, Type(1), 5ull, Empty());
  EXPECT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
}

TEST_F(Lifecycle, FailedConstructionLeavesNothingAndTheNextCallSucceeds) {
  // Settled: an earlier test's request thread has ended.
  ASSERT_TRUE(PumpUntil([] { return EventGone(kDisable) && EventGone(kReady); }));
  const ovlen::standin::LiveObjects before = ovlen::standin::GetLiveObjects();
  struct Case {
    const char* name;
    std::function<void()> arm;
    HRESULT expected;
  };
  const Case cases[] = {
      {"service identifier", [] { ovlen::standin::InjectFailure("SysAllocString"); },
       E_OUTOFMEMORY},
      {"client connection", [this] { daemon->FailNextConnects(E_FAIL); }, E_FAIL},
      {"event", [] { ovlen::standin::InjectFailure("CreateEventW", 1, 1); }, 0},
      {"request thread", [] { ovlen::standin::InjectFailure("_beginthreadex"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    try {
      COvlenFunctionBatcher::GetFunctionBatcher();
      ADD_FAILURE() << "no exception";
    } catch (const CAtlException& e) {
      if (c.expected != 0) {
        EXPECT_EQ(c.expected, static_cast<HRESULT>(e));
      }
    }
    ovlen::standin::ClearFailures();
    EXPECT_TRUE(COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired());
    EXPECT_EQ(0, daemon->LiveConnections());
    const ovlen::standin::LiveObjects after = ovlen::standin::GetLiveObjects();
    EXPECT_EQ(before.windows, after.windows);
    EXPECT_EQ(before.events, after.events);
    EXPECT_EQ(before.bstrs, after.bstrs);
    PumpPending();
  }
  Start();
  EXPECT_NE(nullptr, batcher.get());
}

TEST_F(Lifecycle, ManyCyclesLeakNoHandlesWindowsOrThreads) {
  auto cycle = [&] {
    BatcherPtr b = COvlenFunctionBatcher::GetFunctionBatcher();
    b->Subscribe(nullptr, Type(1), 3ull, Empty());
    b.reset();
    PumpPending();
  };
  cycle();
  // Settled: the last request thread has ended.
  ASSERT_TRUE(PumpUntil([] { return EventGone(kDisable) && EventGone(kReady); }));
  daemon->Clear();  // the daemon's records hold copies of what was sent
  const ovlen::standin::LiveObjects before = ovlen::standin::GetLiveObjects();
  for (int i = 0; i < 1000; ++i) cycle();
  ASSERT_TRUE(PumpUntil([] { return EventGone(kDisable) && EventGone(kReady); }));
  daemon->Clear();
  const ovlen::standin::LiveObjects after = ovlen::standin::GetLiveObjects();
  EXPECT_EQ(before.events, after.events);
  EXPECT_EQ(before.threads, after.threads);
  EXPECT_EQ(before.windows, after.windows);
  EXPECT_EQ(before.messages, after.messages);
  EXPECT_EQ(before.bstrs, after.bstrs);
  EXPECT_EQ(before.safearrays, after.safearrays);
}
#endif

using RequestThread = BatcherTest;

TEST_F(RequestThread, SendsCancellationsThenSubscriptionsOfOneWake) {
  Start();
  HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(1), 100ull, Empty()); });
  batcher->Subscribe(nullptr, Type(1), 3ull, I4(30));
  batcher->Subscribe(nullptr, Type(1), 1ull, I4(10));
  batcher->Subscribe(nullptr, Type(1), 2ull, I4(20));
  batcher->Cancel(Type(1), 4ull, true);
  daemon->ReleaseAllSends();
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 2, 5s));

  std::vector<OvlenRpc::testing::SendRecord> sends = daemon->Sends();
  ASSERT_EQ(4u, sends.size());  // GetMirqStatus, GetData, CancelTopics, GetData
  EXPECT_EQ(ovlen::protocol::kCancelTopics, sends[2].name);
  EXPECT_EQ(ovlen::protocol::kGetData, sends[3].name);
  EXPECT_LT(sends[2].sequence, sends[3].sequence);
  EXPECT_EQ((std::vector<CancelRow>{{4, VARIANT_TRUE}}), CancelRows(sends[2].payload));
  std::vector<DataRow> rows = GetDataRows(sends[3].payload);
  ASSERT_EQ(3u, rows.size());
  for (LONG i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<RequestKey>(i + 1), rows[i].key);
    EXPECT_EQ(10 * (i + 1), rows[i].params.lVal);
  }
  for (const auto& s : sends) {
    EXPECT_FALSE(s.sync);
    EXPECT_NE(GetCurrentThreadId(), s.name == ovlen::protocol::kGetMirqStatus ? 0 : s.threadId);
  }
}

TEST_F(RequestThread, SendsOnlyWhatIsQueued) {
  Start();
  batcher->Cancel(Type(1), 9ull, false);
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kCancelTopics, 1, 5s));
  // A wake with nothing queued sends nothing.
  SetEvent(COvlenFunctionBatcher::m_hRequestsReady);
  batcher->Subscribe(nullptr, Type(1), 8ull, Empty());
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
  batcher.reset();
  ASSERT_TRUE(PumpUntil([] { return EventGone(kReady); }));
  std::vector<OvlenRpc::testing::SendRecord> sends = daemon->Sends();
  ASSERT_EQ(3u, sends.size());
  EXPECT_EQ(ovlen::protocol::kCancelTopics, sends[1].name);
  EXPECT_EQ(ovlen::protocol::kGetData, sends[2].name);
}

TEST_F(RequestThread, DisableWinsOverQueuedRequests) {
  Start();
  HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(1), 1ull, Empty()); });
  batcher->Subscribe(nullptr, Type(1), 2ull, Empty());  // sets the ready event
  SetEvent(COvlenFunctionBatcher::m_hRequestThreadDisable);
  daemon->ReleaseAllSends();
  // The thread ends at its next wait and closes the events.
  ASSERT_TRUE(PumpUntil([] { return EventGone(kDisable) && EventGone(kReady); }));
  EXPECT_EQ(1u, daemon->SendsNamed(ovlen::protocol::kGetData).size());
}

// A batch the RPC client refuses while a daemon is connected goes back to
// the queue and is retried after a pause, in order with what came since.
TEST_F(RequestThread, ASendRefusedWhileConnectedIsRetried) {
  Start();
  std::atomic<int> calls{0};
  daemon->SetHandler(ovlen::protocol::kGetData, [&calls](const OvlenRpc::testing::SendRecord&, VARIANT*) {
    return calls++ == 0 ? E_FAIL : S_OK;
  });
  batcher->Subscribe(nullptr, Type(1), 1ull, Empty());
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 2, 5s));
  std::vector<DataRow> rows = GetDataRows(daemon->SendsNamed(ovlen::protocol::kGetData)[1].payload);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(1u, rows[0].key);
  OvlenDeliveryStatistics stats;
  batcher->GetDeliveryStatistics(&stats);
  EXPECT_EQ(1u, stats.failedSends);
  EXPECT_GE(stats.retries, 1u);
}

// Without a daemon a batch is not retried: the restore after the
// reconnection sends every live subscription again.
TEST_F(RequestThread, ASendWithoutADaemonWaitsForTheRestore) {
  Start();
  daemon->SetHandler(ovlen::protocol::kGetData,
                     [](const OvlenRpc::testing::SendRecord&, VARIANT*) { return OvlenRpc::kNotConnected; });
  batcher->Subscribe(nullptr, Type(1), 1ull, Empty());
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 1, 5s));
  daemon->SetHandler(ovlen::protocol::kGetData, [](const OvlenRpc::testing::SendRecord&, VARIANT*) { return S_OK; });
  batcher->Subscribe(nullptr, Type(1), 2ull, Empty());
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 2, 5s));
  std::vector<DataRow> rows = GetDataRows(daemon->SendsNamed(ovlen::protocol::kGetData)[1].payload);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(2u, rows[0].key);
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(RequestThread, ABatchThatCannotBeBuiltIsRetriedInOrder) {
  Start();
  constexpr RequestKey K = 0x42;
  HoldRequestThreadIn(ovlen::protocol::kGetData, [&] { batcher->Subscribe(nullptr, Type(1), 1ull, Empty()); });
  batcher->Cancel(Type(1), K, false);
  batcher->Subscribe(nullptr, Type(1), K, I4(2));
  // The next flush can't build its CancelTopics batch; nothing else asks
  // for a flush afterwards.
  ovlen::standin::InjectFailure("SafeArrayCreate", 1);
  daemon->ReleaseAllSends();
  ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetData, 2, 5s));
  std::vector<OvlenRpc::testing::SendRecord> sends = daemon->Sends();
  ASSERT_EQ(4u, sends.size());  // GetMirqStatus, GetData(1), CancelTopics(K), GetData(K)
  EXPECT_EQ(ovlen::protocol::kCancelTopics, sends[2].name);
  EXPECT_EQ((std::vector<CancelRow>{{K, VARIANT_FALSE}}), CancelRows(sends[2].payload));
  std::vector<DataRow> rows = GetDataRows(sends[3].payload);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(K, rows[0].key);
  EXPECT_EQ(2, rows[0].params.lVal);
  bool logged = false;
  for (const auto& line : log.Lines()) {
    logged = logged || (line.api == TALQ::Logs::LogApi::LogError &&
                        line.function == L"COvlenFunctionBatcher::SendRequestThread");
  }
  EXPECT_TRUE(logged);
}

TEST_F(RequestThread, AFailedWaitEndsTheThreadWithAnErrorLine) {
  Start();
  // Close the thread's wake event under it, then wake it through another
  // handle: its next wait fails.
  HANDLE ready = OpenNamedEvent(kReady);
  ASSERT_NE(nullptr, ready);
  ASSERT_TRUE(CloseHandle(COvlenFunctionBatcher::m_hRequestsReady));
  SetEvent(ready);
  EXPECT_TRUE(log.WaitFor(
      [](const std::vector<TALQ::Logs::CapturedLine>& lines) {
        for (const auto& l : lines) {
          if (l.api == TALQ::Logs::LogApi::LogError &&
              l.function == L"COvlenFunctionBatcher::StartRequestThreadFunction") {
            return true;
          }
        }
        return false;
      },
      5s));
  CloseHandle(ready);
  // The batcher can still be released, and a new one built. The ended thread
  // left its other event open: close it here.
  batcher.reset();
  ASSERT_TRUE(WaitUntil([] { return COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired(); }));
  CloseHandle(COvlenFunctionBatcher::m_hRequestThreadDisable);
  Start();
}
#endif

}  // namespace
}  // namespace batcher_test
