// Shared helpers of the batcher's tests: a message pump for the test thread
// (which acts as the window thread), VARIANT and SAFEARRAY readers, and a
// fixture that installs the scripted daemon and a log capture.
#ifndef OVLEN_TESTS_BATCHER_BATCHERTESTSUPPORT_H_
#define OVLEN_TESTS_BATCHER_BATCHERTESTSUPPORT_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OvlenFunctionBatcher.h"
#include "TestVariants.h"
#include "testing/logging/LogCapture.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Messages.h"
#include "testing/rpc/ScriptedDaemon.h"

// Reaches what tests need of the batcher's private parts.
class COvlenFunctionBatcherTestPeer {
 public:
  static HWND Window(COvlenFunctionBatcher& b) {
    TALQ::Tools::LockGuard lock(b.m_recordsLock);
    return b.m_hWnd;
  }
  static size_t OutstandingRecords(COvlenFunctionBatcher& b) {
    TALQ::Tools::LockGuard lock(b.m_recordsLock);
    return b.m_outstandingRecords.size();
  }
  static LONG DataReady(COvlenFunctionBatcher& b, TALQ::EFunctionType type) {
    return b.BatcherOnDataReady(type);
  }
  // The queues themselves: requests put here wake nobody.
  static CPendingRequests& Pending(COvlenFunctionBatcher& b) { return b.m_pendingRequests; }
};

namespace batcher_test {

using namespace std::chrono_literals;
using Peer = ::COvlenFunctionBatcherTestPeer;
using namespace test_variants;
using Batcher = COvlenFunctionBatcher;
using BatcherPtr = std::shared_ptr<COvlenFunctionBatcher>;

inline TALQ::EFunctionType Type(LONG t) { return static_cast<TALQ::EFunctionType>(t); }

// Dispatches the calling thread's messages until `done` holds or `timeout`
// passes; returns whether `done` held.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    MSG msg;
    // Bounded, so that a flood of posts can't keep the check from running.
    for (int i = 0; i < 256 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

// Waits, without dispatching messages, until `done` holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(1);
  }
  return true;
}

// Dispatches whatever is queued for the calling thread now.
inline void PumpPending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}



// Bounds of dimension `dim` (numbered from 1 as SafeArrayGetUBound does).
inline std::pair<LONG, LONG> Bounds(SAFEARRAY* a, UINT dim) {
  LONG lo = -99, hi = -99;
  SafeArrayGetLBound(a, dim, &lo);
  SafeArrayGetUBound(a, dim, &hi);
  return {lo, hi};
}

// Element (row, column) of a two-dimensional VARIANT array, copied.
inline CComVariant Cell(SAFEARRAY* a, LONG row, LONG column) {
  LONG index[2] = {row, column};
  CComVariant v;
  EXPECT_EQ(S_OK, SafeArrayGetElement(a, index, &v));
  return v;
}

// Element i of a one-dimensional VARIANT array, copied.
inline CComVariant Element(SAFEARRAY* a, LONG i) {
  CComVariant v;
  EXPECT_EQ(S_OK, SafeArrayGetElement(a, &i, &v));
  return v;
}

// Counts each VT_UI8 key of the first `count` entries of a data reply
// (columns x entries) into `seen`.
template <typename Map>
void CountReplyKeys(SAFEARRAY* data, LONG count, Map* seen) {
  for (LONG e = 0; e < count; ++e) {
    CComVariant key;
    LONG at[2] = {ovlen::protocol::kReplyKey, e};
    if (SafeArrayGetElement(data, at, &key) == S_OK && key.vt == VT_UI8) ++(*seen)[key.ullVal];
  }
}

// One row of a "GetData" batch.
struct DataRow {
  LONG type;
  RequestKey key;
  CComVariant params;
};

// The rows of a batch, read (and their shape checked) by the protocol's
// readers.
inline std::vector<DataRow> GetDataRows(const VARIANT& batch) {
  std::vector<ovlen::protocol::SubscriptionRow> read;
  std::wstring why;
  EXPECT_TRUE(ovlen::protocol::ReadGetData(batch, &read, &why)) << std::string(why.begin(), why.end());
  std::vector<DataRow> rows;
  for (const auto& r : read) rows.push_back(DataRow{r.type, r.key, CComVariant(r.params.value())});
  return rows;
}

// One row of a "CancelTopics" batch.
using CancelRow = ovlen::protocol::CancellationRow;

inline std::vector<CancelRow> CancelRows(const VARIANT& batch) {
  std::vector<CancelRow> rows;
  std::wstring why;
  EXPECT_TRUE(ovlen::protocol::ReadCancelTopics(batch, &rows, &why)) << std::string(why.begin(), why.end());
  return rows;
}

inline std::wstring Str(BSTR b) { return b == nullptr ? std::wstring() : std::wstring(b); }

class MockListener : public COvlenFunctionBatcher::IOvlenFunctionBatcherListener {
 public:
  virtual ~MockListener() = default;
  MOCK_METHOD(LONG, OnDataReady, (TALQ::EFunctionType type), (override));
};

class MockEventsListener : public COvlenFunctionBatcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  virtual ~MockEventsListener() = default;
  MOCK_METHOD(LONG, OnDaemonClosed, (), (override));
  MOCK_METHOD(LONG, OnAgentFailed, (), (override));
  MOCK_METHOD(LONG, OnAgentInitialized, (), (override));
};

// Skips the test on builds without the stand-in's test hooks.
#if defined(OVLEN_HAVE_STANDIN)
#define REQUIRE_STANDIN() (void)0
#else
#define REQUIRE_STANDIN() GTEST_SKIP() << "needs the stand-in's test hooks"
#endif

// The scripted daemon as the process-wide transport, a log capture, and
// (through Start) the batcher, with the test thread as its window thread.
// Teardown releases the batcher and waits until its request thread is gone.
class BatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    batcher.reset();
    // The request thread may still hold the batcher for a moment: the next
    // test must get a batcher of its own.
    EXPECT_TRUE(WaitUntil([] { return COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired(); }));
    PumpPending();
#if defined(OVLEN_HAVE_STANDIN)
    ovlen::standin::ClearFailures();
#endif
  }

  // Builds a new batcher and waits for its start-up "GetMirqStatus". An
  // earlier one may still be held for a moment by its request thread: it
  // must be gone first, or GetFunctionBatcher would hand it back.
  void Start() {
    batcher.reset();
    ASSERT_TRUE(WaitUntil([] { return COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired(); }));
    batcher = COvlenFunctionBatcher::GetFunctionBatcher();
    ASSERT_TRUE(batcher);
    ASSERT_TRUE(daemon->WaitForSends(ovlen::protocol::kGetMirqStatus, 1, 5s));
  }

  // Holds the request thread inside a send of `name` after `trigger` ran,
  // so that what is queued meanwhile travels in the next flush.
  void HoldRequestThreadIn(const std::wstring& name, const std::function<void()>& trigger) {
    daemon->BlockSends(name);
    trigger();
    ASSERT_TRUE(daemon->WaitUntilBlocked(name, 1, 5s));
  }

  OvlenRpc::testing::ScopedScriptedDaemon daemon;
  TALQ::Logs::LogCapture log;
  BatcherPtr batcher;
};

}  // namespace batcher_test

#endif  // OVLEN_TESTS_BATCHER_BATCHERTESTSUPPORT_H_
