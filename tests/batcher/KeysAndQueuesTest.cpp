// Request keys and the pending queues, without a batcher.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "BatcherTestSupport.h"
#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "batcher/Flush.h"
#include "batcher/RequestKey.h"

namespace batcher_test {
namespace {

struct KeyCase {
  LONG type;
  DWORD pid;
  LONG id;
  RequestKey key;
};

TEST(RequestKey, ComposesTypeProcessAndIdentifier) {
  const KeyCase cases[] = {
      {3, 0x1A2B, 7, 0x30001A2B00000007ull},
      {9, 0x12345678, -2, 0x92345678FFFFFFFEull},  // pid keeps 28 bits; no sign bits
      {19, 0x1A2B, 7, 0x30001A2B00000007ull},      // type keeps 4 bits
      {2, 0x1A2B, -1, 0x20001A2BFFFFFFFFull},
      {15, 0xFFFFFFFF, static_cast<LONG>(0x80000000), 0xFFFFFFFF80000000ull},
      {0, 0, 0, 0ull},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.key, ovlen::ComposeRequestKey(Type(c.type), c.pid, c.id));
    EXPECT_EQ(static_cast<ULONG>(c.type) & 0xF, ovlen::KeyTypeField(c.key));
    EXPECT_EQ(c.pid & 0x0FFFFFFF, ovlen::KeyProcessField(c.key));
  }
}

TEST(RequestKey, MakeRequestKeyUsesTheCurrentProcess) {
  const DWORD pid = GetCurrentProcessId();
  EXPECT_EQ(ovlen::ComposeRequestKey(Type(3), pid, 7), MakeRequestKey(Type(3), 7));
#if defined(OVLEN_HAVE_STANDIN)
  ovlen::standin::SetProcessIdForTesting(0x1A2B);
  EXPECT_EQ(0x30001A2B00000007ull, MakeRequestKey(Type(3), 7));
  EXPECT_EQ(0x30001A2B00000007ull, MakeRequestKey(Type(19), 7));
  ovlen::standin::SetProcessIdForTesting(0);
#endif
}

TEST(RequestKey, OrdersIdentifiersAsUnsignedAndHighTypesLast) {
  const DWORD pid = 0x1A2B;
  std::set<RequestKey> keys = {
      ovlen::ComposeRequestKey(Type(2), pid, -1), ovlen::ComposeRequestKey(Type(2), pid, 5),
      ovlen::ComposeRequestKey(Type(8), pid, 0), ovlen::ComposeRequestKey(Type(7), pid, -1)};
  std::vector<RequestKey> ordered(keys.begin(), keys.end());
  EXPECT_EQ((std::vector<RequestKey>{0x20001A2B00000005ull, 0x20001A2BFFFFFFFFull,
                                     0x70001A2BFFFFFFFFull, 0x80001A2B00000000ull}),
            ordered);
}

// Drains both queues as the request thread does.
struct Flush {
  int cancels = 0;
  int subscriptions = 0;
  std::vector<CancelRow> cancelRows;
  std::vector<DataRow> dataRows;
};

Flush DrainBoth(CPendingRequests& q) {
  Flush f;
  CComVariant batch;
  f.cancels = ovlen::DrainCancellations(q, &batch);
  if (f.cancels > 0) f.cancelRows = CancelRows(batch);
  batch.Clear();
  f.subscriptions = ovlen::DrainSubscriptions(q, &batch);
  if (f.subscriptions > 0) f.dataRows = GetDataRows(batch);
  return f;
}

TEST(PendingRequests, FoldsRequestsOfOneKey) {
  constexpr RequestKey K = 0x30001A2B00000007ull;
  struct Op {
    char kind;  // 'S' subscribe (type, param), 'C' cancel (flag)
    LONG type_or_flag;
    LONG param;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<CancelRow> cancels;
    std::vector<std::pair<LONG, LONG>> subscriptions;  // (type, param)
  };
  const Case cases[] = {
      {"subscribe", {{'S', 3, 10}}, {}, {{3, 10}}},
      {"subscribe twice: the later wins", {{'S', 3, 10}, {'S', 4, 20}}, {}, {{4, 20}}},
      {"subscribe then cancel", {{'S', 3, 10}, {'C', 0, 0}}, {{K, VARIANT_FALSE}}, {}},
      {"cancel then subscribe", {{'C', 1, 0}, {'S', 3, 10}}, {{K, VARIANT_TRUE}}, {{3, 10}}},
      {"cancel twice: the later flag wins", {{'C', 1, 0}, {'C', 0, 0}}, {{K, VARIANT_FALSE}}, {}},
      {"cancel, subscribe, cancel", {{'C', 0, 0}, {'S', 3, 10}, {'C', 1, 0}}, {{K, VARIANT_TRUE}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPendingRequests q;
    for (const Op& op : c.ops) {
      if (op.kind == 'S') {
        VARIANT p = I4(op.param);
        q.AddSubscription(Type(op.type_or_flag), K, &p);
      } else {
        q.AddCancellation(K, op.type_or_flag != 0);
      }
    }
    Flush f = DrainBoth(q);
    EXPECT_EQ(c.cancels, f.cancelRows);
    ASSERT_EQ(c.subscriptions.size(), f.dataRows.size());
    for (size_t i = 0; i < f.dataRows.size(); ++i) {
      EXPECT_EQ(c.subscriptions[i].first, f.dataRows[i].type);
      EXPECT_EQ(K, f.dataRows[i].key);
      EXPECT_EQ(VT_I4, f.dataRows[i].params.vt);
      EXPECT_EQ(c.subscriptions[i].second, f.dataRows[i].params.lVal);
    }
    // Everything went out once.
    Flush again = DrainBoth(q);
    EXPECT_EQ(0, again.cancels);
    EXPECT_EQ(0, again.subscriptions);
  }
}

// After a daemon was lost, RestoreLive queues every key live now with the
// parameters it was last subscribed with; cancelled keys stay away, and a
// key with a subscription queued already is not doubled.
TEST(PendingRequests, RestoreQueuesEveryLiveKeyWithItsLatestParameters) {
  constexpr RequestKey A = 0x3000000100000001ull, B = 0x3000000100000002ull, C = 0x3000000100000003ull;
  struct Case {
    const char* name;
    std::function<void(CPendingRequests&)> before;  // requests made, then flushed
    std::function<void(CPendingRequests&)> after;   // requests made since the flush
    std::vector<std::pair<RequestKey, LONG>> restored;  // (key, param), ascending
    size_t queuedByRestore;
  };
  const auto sub = [](CPendingRequests& q, RequestKey k, LONG param) {
    VARIANT p = I4(param);
    q.AddSubscription(Type(3), k, &p);
  };
  const Case cases[] = {
      {"live keys come back", [&](auto& q) { sub(q, A, 1), sub(q, B, 2); }, [](auto&) {}, {{A, 1}, {B, 2}}, 2},
      {"with their latest parameters", [&](auto& q) { sub(q, A, 1), sub(q, A, 5); }, [](auto&) {}, {{A, 5}}, 1},
      {"a cancelled key does not",
       [&](auto& q) { sub(q, A, 1), sub(q, B, 2), q.AddCancellation(B, false); }, [](auto&) {}, {{A, 1}}, 1},
      {"cancelled since the flush", [&](auto& q) { sub(q, A, 1), sub(q, B, 2); },
       [](auto& q) { q.AddCancellation(A, false); }, {{B, 2}}, 1},
      {"re-subscribed since the flush: queued once, the newer parameters",
       [&](auto& q) { sub(q, A, 1); }, [&](auto& q) { sub(q, A, 7), sub(q, C, 3); }, {{A, 7}, {C, 3}}, 0},
      {"cancelled and subscribed again", [&](auto& q) { sub(q, A, 1), q.AddCancellation(A, false), sub(q, A, 4); },
       [](auto&) {}, {{A, 4}}, 1},
      {"nothing live", [](auto&) {}, [](auto&) {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPendingRequests q;
    c.before(q);
    DrainBoth(q);  // what the lost daemon had
    c.after(q);
    size_t restored = 99;
    q.RestoreLive(&restored);
    EXPECT_EQ(c.queuedByRestore, restored);
    Flush f = DrainBoth(q);
    std::vector<std::pair<RequestKey, LONG>> rows;
    for (const auto& row : f.dataRows) rows.emplace_back(row.key, row.params.lVal);
    EXPECT_EQ(c.restored, rows);
    EXPECT_EQ(c.restored.size(), q.LiveSubscriptions());
  }
}

// A large restore is queued in steps, each waking the request thread, which
// may send one step while the next is queued; requests made between steps
// win over the restore.
TEST(PendingRequests, RestoreQueuesInStepsThatRequestsMadeMeanwhileWin) {
  CPendingRequests q;
  constexpr RequestKey kKeys = 40000;
  for (RequestKey k = 0; k < kKeys; ++k) {
    VARIANT p = I4(1);
    q.AddSubscription(Type(1), k, &p);
  }
  DrainBoth(q);
  std::map<RequestKey, LONG> sent;
  int wakes = 0;
  size_t restored = 0;
  q.RestoreLive(&restored, [&] {
    if (++wakes == 1) {
      // Between steps: a key is cancelled, another subscribed anew.
      q.AddCancellation(kKeys - 1, false);
      VARIANT newer = I4(2);
      q.AddSubscription(Type(1), kKeys - 2, &newer);
    }
    for (const DataRow& row : DrainBoth(q).dataRows) sent[row.key] = row.params.lVal;
  });
  EXPECT_GE(wakes, 2);
  EXPECT_EQ(kKeys - 1, sent.size());
  EXPECT_EQ(0u, sent.count(kKeys - 1));
  EXPECT_EQ(2, sent[kKeys - 2]);
  // Steps follow no key order: the two keys touched between steps were
  // queued by the restore or not, depending on their step.
  EXPECT_GE(restored, kKeys - 2);
  EXPECT_LE(restored, kKeys);
  EXPECT_EQ(0u, q.QueuedSubscriptions());
}

#if defined(OVLEN_HAVE_STANDIN)
// A restore whose copy fails part way (in its second step here) keeps what
// it queued, marks a retry, and goes on from the key it failed at: every
// live key is queued once in all, the later steps included.
TEST(PendingRequests, AFailedRestoreGoesOnFromTheKeyItFailedAt) {
  CPendingRequests q;
  constexpr RequestKey kKeys = 20000;
  constexpr int kCopiedFirst = 17000;
  for (RequestKey k = 0; k < kKeys; ++k) {
    VARIANT p = I4(static_cast<LONG>(k));
    q.AddSubscription(Type(1), k, &p);
  }
  DrainBoth(q);
  int wakes = 0;
  size_t restored = 0;
  ovlen::standin::InjectFailure("VariantCopy", 1, kCopiedFirst);
  EXPECT_THROW(q.RestoreLive(&restored, [&] { ++wakes; }), CAtlException);
  EXPECT_EQ(2, wakes);  // after the first step, and for what the failed one queued
  EXPECT_EQ(static_cast<size_t>(kCopiedFirst), q.QueuedSubscriptions());
  EXPECT_TRUE(q.TakeRetryPending());
  std::map<RequestKey, int> sent;
  for (const DataRow& row : DrainBoth(q).dataRows) ++sent[row.key];
  EXPECT_TRUE(q.ResumeRestore(&restored));
  EXPECT_EQ(kKeys - kCopiedFirst, restored);
  for (const DataRow& row : DrainBoth(q).dataRows) ++sent[row.key];
  EXPECT_EQ(kKeys, sent.size());
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const auto& entry) { return entry.second == 1; }));
  EXPECT_FALSE(q.ResumeRestore(&restored));
  EXPECT_EQ(0u, restored);
}
#endif

TEST(PendingRequests, BatchesHoldRowsInAscendingKeyOrder) {
  CPendingRequests q;
  VARIANT p = I4(1);
  q.AddSubscription(Type(3), 0x30001A2B00000007ull, &p);
  q.AddSubscription(Type(2), 0x20001A2BFFFFFFFFull, &p);
  q.AddSubscription(Type(9), 0x9000000000000001ull, &p);
  q.AddCancellation(0xFFFFFFFFFFFFFFFFull, true);
  q.AddCancellation(5, false);

  CComVariant batch;
  ASSERT_EQ(2, ovlen::DrainCancellations(q, &batch));
  EXPECT_EQ((std::pair<LONG, LONG>(0, 1)), Bounds(batch.parray, 1));
  EXPECT_EQ((std::vector<CancelRow>{{5, VARIANT_FALSE}, {0xFFFFFFFFFFFFFFFFull, VARIANT_TRUE}}),
            CancelRows(batch));
  EXPECT_EQ(-1, Cell(batch.parray, 1, 1).boolVal);  // VARIANT_TRUE is -1 (0xFFFF)
  batch.Clear();

  ASSERT_EQ(3, ovlen::DrainSubscriptions(q, &batch));
  EXPECT_EQ((std::pair<LONG, LONG>(0, 2)), Bounds(batch.parray, 1));
  std::vector<DataRow> rows = GetDataRows(batch);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(0x20001A2BFFFFFFFFull, rows[0].key);
  EXPECT_EQ(2, rows[0].type);
  EXPECT_EQ(0x30001A2B00000007ull, rows[1].key);
  EXPECT_EQ(0x9000000000000001ull, rows[2].key);
  batch.Clear();
  EXPECT_EQ(0, ovlen::DrainSubscriptions(q, &batch));
}

TEST(PendingRequests, EmptyDrainLeavesTheVariantUntouched) {
  CPendingRequests q;
  VARIANT out;
  out.vt = VT_I4;
  out.lVal = 12345;
  out.wReserved1 = 77;
  EXPECT_EQ(0, ovlen::DrainSubscriptions(q, &out));
  EXPECT_EQ(0, ovlen::DrainCancellations(q, &out));
  EXPECT_EQ(VT_I4, out.vt);
  EXPECT_EQ(12345, out.lVal);
  EXPECT_EQ(77, out.wReserved1);
}

TEST(PendingRequests, ParametersAreDeepCopiesOwnedByTheQueueAndTheBatch) {
  CPendingRequests q;
  CComVariant params(L"caller's text");
  q.AddSubscription(Type(1), 42, &params);
  // The caller's string is untouched and still the caller's.
  ASSERT_EQ(VT_BSTR, params.vt);
  EXPECT_EQ(L"caller's text", Str(params.bstrVal));

  CComVariant batch;
  ASSERT_EQ(1, ovlen::DrainSubscriptions(q, &batch));
  std::vector<DataRow> rows = GetDataRows(batch);
  ASSERT_EQ(1u, rows.size());
  ASSERT_EQ(VT_BSTR, rows[0].params.vt);
  EXPECT_EQ(L"caller's text", Str(rows[0].params.bstrVal));
  EXPECT_NE(params.bstrVal, rows[0].params.bstrVal);
  batch.Clear();  // frees only the array's copies
  EXPECT_EQ(L"caller's text", Str(params.bstrVal));
}

#if defined(OVLEN_HAVE_STANDIN)
// A drain frees the parameters of what it sent, however many records the
// queue keeps as room, and the next subscriptions go out with their own
// parameters (never a stale one of the room they land in): what stays is
// the copy each live key keeps for a restore.
TEST(PendingRequests, ADrainFreesWhatItSentAndTheRoomItKeepsHoldsNothing) {
  for (const LONG n : {LONG{10}, static_cast<LONG>(CPendingSubscriptions::kRoomKept) + 904}) {
    SCOPED_TRACE(n);
    const long before = ovlen::standin::GetLiveObjects().bstrs;
    {
      CPendingRequests q;
      for (int round = 0; round < 3; ++round) {
        for (LONG id = 0; id < n; ++id) {
          CComVariant params(round == 1 && id % 2 == 0 ? CComVariant(id) : CComVariant(L"p"));
          q.AddSubscription(Type(1), static_cast<RequestKey>(id), &params);
        }
        CComVariant batch;
        ASSERT_EQ(n, ovlen::DrainSubscriptions(q, &batch));
        const std::vector<DataRow> rows = GetDataRows(batch);
        ASSERT_EQ(static_cast<size_t>(n), rows.size());
        for (LONG id = 0; id < n; ++id) {
          const VARTYPE want = round == 1 && id % 2 == 0 ? VT_I4 : VT_BSTR;
          ASSERT_EQ(want, rows[static_cast<size_t>(id)].params.vt) << "round " << round << ", key " << id;
        }
      }
      EXPECT_EQ(before + n, ovlen::standin::GetLiveObjects().bstrs);
      for (LONG id = 0; id < n; ++id) q.AddCancellation(static_cast<RequestKey>(id), false);
      CComVariant batch;
      ovlen::DrainCancellations(q, &batch);
      EXPECT_EQ(before, ovlen::standin::GetLiveObjects().bstrs);
    }
    EXPECT_EQ(before, ovlen::standin::GetLiveObjects().bstrs);
  }
}
#endif

TEST(PendingRequests, ByReferenceParametersAreCopiedFromWhatTheyReferTo) {
  // The caller's values live on its stack only until Subscribe returns.
  LONG number = 7;
  CComBSTR text(L"by reference");
  CComVariant inner(L"inner");
  struct Case {
    const char* name;
    VARIANT params;
    VARTYPE copied;
  };
  VARIANT byRefNumber = OfType(VT_BYREF | VT_I4);
  byRefNumber.plVal = &number;
  VARIANT byRefText = OfType(VT_BYREF | VT_BSTR);
  byRefText.pbstrVal = &text.m_str;
  VARIANT byRefVariant = OfType(VT_BYREF | VT_VARIANT);
  byRefVariant.pvarVal = &inner;
  const Case cases[] = {
      {"VT_I4 by reference", byRefNumber, VT_I4},
      {"VT_BSTR by reference", byRefText, VT_BSTR},
      {"VT_VARIANT by reference", byRefVariant, VT_BSTR},
  };
  CPendingRequests q;
  for (size_t i = 0; i < 3; ++i) q.AddSubscription(Type(1), i, &cases[i].params);
  // The caller's memory changes before the batch is built.
  number = -1;
  text = L"changed";
  inner = L"changed";

  CComVariant batch;
  ASSERT_EQ(3, ovlen::DrainSubscriptions(q, &batch));
  std::vector<DataRow> rows = GetDataRows(batch);
  ASSERT_EQ(3u, rows.size());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(cases[i].copied, rows[i].params.vt);
  }
  EXPECT_EQ(7, rows[0].params.lVal);
  EXPECT_EQ(L"by reference", Str(rows[1].params.bstrVal));
  EXPECT_EQ(L"inner", Str(rows[2].params.bstrVal));
}

#if defined(OVLEN_HAVE_STANDIN)
TEST(PendingRequests, FailedParameterCopyQueuesNothing) {
  CPendingRequests q;
  CComVariant first(L"first");
  q.AddSubscription(Type(1), 42, &first);
  CComVariant second(L"second");
  ovlen::standin::InjectFailure("VariantCopy");
  try {
    q.AddSubscription(Type(2), 42, &second);
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException& e) {
    EXPECT_EQ(E_OUTOFMEMORY, static_cast<HRESULT>(e));
  }
  ovlen::standin::ClearFailures();
  // The earlier record of the key is kept whole.
  CComVariant batch;
  ASSERT_EQ(1, ovlen::DrainSubscriptions(q, &batch));
  std::vector<DataRow> rows = GetDataRows(batch);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(1, rows[0].type);
  EXPECT_EQ(L"first", Str(rows[0].params.bstrVal));
}

TEST(PendingRequests, BatchThatCannotBeBuiltStaysQueued) {
  TALQ::Logs::LogCapture log;
  CPendingRequests q;
  VARIANT p = I4(1);
  q.AddSubscription(Type(1), 1, &p);
  q.AddSubscription(Type(1), 2, &p);
  q.AddSubscription(Type(1), 3, &p);
  q.AddCancellation(9, true);

  ovlen::standin::InjectFailure("SafeArrayCreate", 2);
  VARIANT out;
  out.vt = VT_I4;
  out.lVal = 5;
  EXPECT_EQ(-1, ovlen::DrainCancellations(q, &out));
  EXPECT_TRUE(q.TakeRetryPending());
  EXPECT_FALSE(q.TakeRetryPending());
  EXPECT_EQ(-1, ovlen::DrainSubscriptions(q, &out));
  EXPECT_EQ(VT_I4, out.vt);  // never a null array
  // The records are back in the queue and fold with later requests.
  VARIANT newer = I4(2);
  q.AddSubscription(Type(7), 2, &newer);
  q.AddCancellation(3, false);
  ASSERT_EQ(2u, log.Count());
  EXPECT_EQ(TALQ::Logs::LogApi::LogError, log.Lines()[0].api);
  EXPECT_EQ(L"FNBTCHER", log.Lines()[0].source);

  Flush f = DrainBoth(q);
  EXPECT_EQ((std::vector<CancelRow>{{3, VARIANT_FALSE}, {9, VARIANT_TRUE}}), f.cancelRows);
  ASSERT_EQ(2u, f.dataRows.size());
  EXPECT_EQ(1u, f.dataRows[0].key);
  EXPECT_EQ(2u, f.dataRows[1].key);
  EXPECT_EQ(7, f.dataRows[1].type);
}
#endif

// A flush takes the cancellations, then the host cancels and subscribes a
// key again: that subscription must wait for the next flush, behind its
// cancellation, while the rest goes out now.
TEST(PendingRequests, ResubscriptionAfterATakenCancellationWaitsForTheNextFlush) {
  CPendingRequests q;
  VARIANT p = I4(1);
  q.AddSubscription(Type(1), 4, &p);
  CComVariant batch;
  EXPECT_EQ(0, ovlen::DrainCancellations(q, &batch));
  q.AddCancellation(2, true);
  q.AddSubscription(Type(2), 2, &p);
  q.AddSubscription(Type(1), 3, &p);

  ASSERT_EQ(2, ovlen::DrainSubscriptions(q, &batch));
  std::vector<DataRow> rows = GetDataRows(batch);
  EXPECT_EQ(3u, rows[0].key);
  EXPECT_EQ(4u, rows[1].key);
  EXPECT_TRUE(q.TakeHeldBack());
  EXPECT_EQ(1u, q.QueuedSubscriptions());

  Flush f = DrainBoth(q);
  EXPECT_EQ((std::vector<CancelRow>{{2, VARIANT_TRUE}}), f.cancelRows);
  ASSERT_EQ(1u, f.dataRows.size());
  EXPECT_EQ(2u, f.dataRows[0].key);
  EXPECT_EQ(2, f.dataRows[0].type);
  EXPECT_FALSE(q.TakeHeldBack());
}

#if defined(OVLEN_HAVE_STANDIN)
// Records a failed flush put back go out in one batch with what was queued
// since, in key order; a newer request of their key wins, and a key
// re-subscribed behind a queued cancellation still waits for it.
TEST(PendingRequests, PutBackRecordsGoOutWithLaterOnesInOneBatch) {
  TALQ::Logs::LogCapture log;
  CPendingRequests q;
  VARIANT p = I4(1);
  for (const RequestKey key : {1u, 2u, 3u}) q.AddSubscription(Type(1), key, &p);
  ovlen::standin::InjectFailure("SafeArrayCreate");
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(-1, ovlen::DrainSubscriptions(q, &out));
  EXPECT_TRUE(q.TakeRetryPending());

  VARIANT newer = I4(9);
  q.AddSubscription(Type(1), 5, &p);
  q.AddSubscription(Type(1), 0, &p);
  q.AddSubscription(Type(4), 2, &newer);  // folds with the put-back record
  q.AddCancellation(3, false);            // drops one
  CComVariant batch;
  ASSERT_EQ(1, ovlen::DrainCancellations(q, &batch));
  q.AddCancellation(6, true);
  q.AddSubscription(Type(1), 6, &p);  // behind its queued cancellation
  EXPECT_EQ(5u, q.QueuedSubscriptions());

  batch.Clear();
  ASSERT_EQ(4, ovlen::DrainSubscriptions(q, &batch));
  std::vector<DataRow> rows = GetDataRows(batch);
  ASSERT_EQ(4u, rows.size());
  const RequestKey keys[] = {0, 1, 2, 5};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(keys[i], rows[i].key);
  EXPECT_EQ(4, rows[2].type);
  EXPECT_EQ(9, rows[2].params.lVal);
  EXPECT_TRUE(q.TakeHeldBack());

  Flush f = DrainBoth(q);
  EXPECT_EQ((std::vector<CancelRow>{{6, VARIANT_TRUE}}), f.cancelRows);
  ASSERT_EQ(1u, f.dataRows.size());
  EXPECT_EQ(6u, f.dataRows[0].key);
  EXPECT_EQ(0u, q.QueuedSubscriptions());
}
#endif

// Flush after flush of different sizes and orders, the queue sends exactly
// what a plain model of it expects: the latest subscription of each key not
// cancelled since, in key order. Sizes go past the index's growth and back,
// so its tables are grown, reused and given up along the way.
TEST(PendingRequests, FlushAfterFlushMatchesAModelOfTheQueue) {
  CPendingRequests q;
  std::mt19937 random(2024);
  const int sizes[] = {3, 1500, 40, 0, 5000, 1, 700, 2, 3000, 10};
  LONG serial = 0;
  for (const int size : sizes) {
    SCOPED_TRACE(size);
    std::map<RequestKey, std::pair<LONG, LONG>> expected;  // key -> (type, param)
    std::set<RequestKey> cancelled;
    const bool ascending = size % 2 == 0;
    for (int i = 0; i < size; ++i) {
      // Keys repeat within a flush and across flushes.
      const RequestKey key = ascending ? static_cast<RequestKey>(i / 2 * 3)
                                       : (static_cast<RequestKey>(random() % 8) << 60) | (random() % 4000);
      if (random() % 5 == 0) {
        q.AddCancellation(key, false);
        expected.erase(key);
        cancelled.insert(key);
      } else {
        const LONG type = static_cast<LONG>(random() % 15);
        VARIANT p = I4(++serial);
        q.AddSubscription(Type(type), key, &p);
        expected[key] = {type, serial};
      }
    }
    Flush f = DrainBoth(q);
    EXPECT_EQ(cancelled.size(), f.cancelRows.size());
    ASSERT_EQ(expected.size(), f.dataRows.size());
    auto want = expected.begin();
    for (const DataRow& row : f.dataRows) {
      EXPECT_EQ(want->first, row.key);
      EXPECT_EQ(want->second.first, row.type);
      EXPECT_EQ(want->second.second, row.params.lVal);
      ++want;
    }
    EXPECT_EQ(0u, q.QueuedSubscriptions());
  }
}

TEST(PendingRequests, ConcurrentAddsAndDrainsSendEveryRecordOnce) {
  CPendingRequests q;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  std::multiset<RequestKey> sent;
  std::thread drainer([&] {
    auto drain = [&] {
      CComVariant batch;
      if (ovlen::DrainSubscriptions(q, &batch) > 0) {
        for (const DataRow& r : GetDataRows(batch)) sent.insert(r.key);
      }
    };
    while (!done.load()) drain();
    drain();
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread; ++i) {
        VARIANT p = I4(i);
        q.AddSubscription(Type(t), (static_cast<RequestKey>(t) << 32) | static_cast<ULONG>(i), &p);
      }
    });
  }
  for (std::thread& a : adders) a.join();
  done = true;
  drainer.join();
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), sent.size());
  EXPECT_EQ(sent.size(), std::set<RequestKey>(sent.begin(), sent.end()).size());
}

}  // namespace
}  // namespace batcher_test
