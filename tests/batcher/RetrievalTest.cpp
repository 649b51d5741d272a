// The synchronous retrieval of updated data: "GetDataByID" and
// "GetUpdatedData" in their envelopes, what is accepted of a reply, and the
// caller's values left untouched otherwise.
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRequestsSupport.h"

namespace batcher_test {
namespace {

// ------------------------------------------------------------ retrieval

TEST_F(DaemonRequests, GetUpdatedDataPerIdSendsTheWholeIdAndLogsAroundTheSend) {
  // The result code and whether the daemon writes a value vary independently, because the log
  // depends on the code alone and the caller's VARIANT on the write alone. The ids use both halves
  // of their 64 bits, so one cut to 32 bits on its way into the envelope would not match
  // UI8(c.id).
  struct Case {
    HRESULT hr;
    bool writes;
    ULONGLONG id;
    LONG type;
  };
  const Case cases[] = {
      {S_OK, true, kAllBits, 4},
      {S_FALSE, true, kAllBits, 4},
      {E_FAIL, true, kAllBits, 0},
      {S_FALSE, false, 0x80000000FFFFFFFEull, -1},
      {E_FAIL, false, 0x123456789ABCDEF0ull, 15},
  };
  const DWORD caller = GetCurrentThreadId();
  const std::wstring function = L"COvlenFunctionBatcher::GetUpdatedDataPerId";
  const ExpectedLine first = TraceLine(
      1, function, L"GetUpdatedDataPerId SendMessageSync threadID = " + std::to_wstring(caller), caller);
  // Expected for S_FALSE only: the loop below wants this second line even when a value came with
  // S_FALSE, and wants no such line for E_FAIL.
  const ExpectedLine failed = TraceLine(4, function, L"GetUpdatedDataPerId getData failed - 1", caller);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hr) + (c.writes ? " with a value" : " without a value"));
    daemon->Clear();
    log.Clear();
    ReplyProbe probe;
    ProbeReplies(ovlen::protocol::kGetDataByID, probe, c.hr, c.writes);
    // The result starts out holding something, so that a method which cleared or initialised it
    // before the send would be noticed. The bytewise copy is what the probe's view at arrival is
    // compared with.
    VARIANT result = Leftover();
    const VARIANT before = result;
    batcher->GetUpdatedDataPerId(Type(c.type), c.id, result);

    std::vector<SendRecord> sends = daemon->Sends();
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(ovlen::protocol::kGetDataByID, sends[0].name);
    EXPECT_TRUE(sends[0].sync);
    ExpectEnvelope(sends[0].payload, c.type, UI8(c.id));

    // The probe takes these lines while the send is being handled, which proves that the first
    // line is written before the send and not just at some point during the call.
    ExpectLines({first}, probe.linesAtSend);
    if (c.hr == S_FALSE) {
      ExpectLines({first, failed}, log.Lines());
    } else {
      ExpectLines({first}, log.Lines());
    }

    // The same address means that the reply goes straight into the caller's VARIANT, with no
    // temporary in between. That is why even a failing E_FAIL reply that wrote a value shows up in
    // the result.
    EXPECT_EQ(&result, probe.location);
    EXPECT_TRUE(SameBytes(before, probe.atArrival));
    EXPECT_TRUE(SameBytes(probe.written, result));
    // Only a written value is released here. Without a write the result still has the bytes it
    // shares with the copy in before.
    if (c.writes) VariantClear(&result);
  }
}

// A reply is accepted when it is a two-dimensional VARIANT array held by value and the send
// succeeded. The count is then the size of the second dimension: 5 for the 3 x 5 array, 1 for the
// one-entry array. Anything else must leave both out parameters as they were.
TEST_F(DaemonRequests, GetAllUpdatedDataHandsOverOnlyAnAcceptedReply) {
  enum class Reply { Grid3x5, OneEntry, Vector, NullArray, ByRefArray, Number, Nothing };
  struct Shape {
    Reply reply;
    const char* name;
    LONG count;  // when accepted; 0: never accepted
  };
  const Shape shapes[] = {
      {Reply::Grid3x5, "3 x 5 array", 5},
      {Reply::OneEntry, "one-entry array", 1},
      {Reply::Vector, "one-dimensional array", 0},
      {Reply::NullArray, "null array", 0},
      {Reply::ByRefArray, "array by reference", 0},
      {Reply::Number, "VT_I4", 0},
      {Reply::Nothing, "VT_EMPTY", 0},
  };
  const HRESULT results[] = {S_OK, S_FALSE, E_FAIL};
  const LONG values[] = {-1, 0, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()};
  size_t round = 0;
  for (const Shape& shape : shapes) {
    for (HRESULT hr : results) {
      SCOPED_TRACE(std::string(shape.name) + " with " + std::to_string(hr));
      // The 21 rounds (7 shapes by 3 results) cycle through the four values. As 3 and 4 share no
      // factor, each shape starts at a different value from the one before: the first gets -1, 0
      // and the minimum, the second starts with the maximum. The envelope must carry each of them
      // unchanged.
      const LONG value = values[round++ % 4];
      daemon->Clear();
      log.Clear();
      // Taken before the inner block opens, so that the arrays held by source and sentinel are
      // gone again when the counts are compared after it.
      const OleBaseline baseline;
      {
        SafeArray source;
        if (shape.reply == Reply::Grid3x5) source.reset(MakeGrid(3, 5, 7));
        if (shape.reply == Reply::OneEntry) source.reset(MakeGrid(2, 1, 8, 4, 0));
        if (shape.reply == Reply::Vector) source.reset(MakeVector(4));
        if (shape.reply == Reply::ByRefArray) source.reset(MakeGrid(3, 5, 9));
        // A by-reference reply points at this variable, not at an array of its own. The array
        // still belongs to source, so the batcher must neither destroy it nor change the pointer,
        // which is checked at the end of the block.
        SAFEARRAY* byRefTarget = source.get();
        SAFEARRAY* written = nullptr;
        daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [&](const SendRecord&, VARIANT* reply) {
          switch (shape.reply) {
            case Reply::Grid3x5:
            case Reply::OneEntry:
            case Reply::Vector:
              reply->vt = kVariantArray;
              // The reply gets a copy, so source stays available for comparing contents, while
              // written remembers the address of the copy to show that this very array is handed
              // over.
              SafeArrayCopy(source.get(), &reply->parray);
              written = reply->parray;
              break;
            case Reply::NullArray:
              reply->vt = kVariantArray;
              reply->parray = nullptr;
              break;
            case Reply::ByRefArray:
              reply->vt = kVariantArray | VT_BYREF;
              reply->pparray = &byRefTarget;
              break;
            case Reply::Number: *reply = I4(5); break;
            case Reply::Nothing: break;
          }
          return hr;
        });
        // A real array instead of null makes "left alone" distinguishable from "set to null", and
        // shows that an accepted reply replaces the pointer without destroying what it pointed to.
        SafeArray sentinel(MakeVector(1));
        LONG count = -777;
        SAFEARRAY* data = sentinel.get();
        batcher->GetAllUpdatedData(Type(6), value, &count, &data);

        std::vector<SendRecord> sends = daemon->Sends();
        ASSERT_EQ(1u, sends.size());
        EXPECT_EQ(ovlen::protocol::kGetUpdatedData, sends[0].name);
        EXPECT_TRUE(sends[0].sync);
        ExpectEnvelope(sends[0].payload, 6, I4(value));
        EXPECT_EQ(0u, log.Count());

        // S_FALSE counts as success here, since SUCCEEDED holds for it, so an acceptable array
        // that comes with it is still handed over. E_FAIL refuses even a well-formed array.
        const bool accepted = shape.count > 0 && SUCCEEDED(hr);
        if (accepted) {
          EXPECT_EQ(shape.count, count);
          EXPECT_NE(sentinel.get(), data);
          EXPECT_EQ(written, data);  // the reply's own array, handed over
          ExpectSameArray(source.get(), data);
          EXPECT_EQ(1u, SafeArrayGetDim(sentinel.get()));  // overwritten, not destroyed
          // The array handed over is now the caller's to destroy. The check keeps the sentinel
          // from being destroyed twice if the pointer was not replaced, as its holder destroys it
          // too.
          if (data != sentinel.get()) SafeArrayDestroy(data);
        } else {
          EXPECT_EQ(-777, count);
          EXPECT_EQ(sentinel.get(), data);
        }
        EXPECT_EQ(source.get(), byRefTarget);
        // The handler captures locals of this block by reference, so it has to be removed before
        // they go out of scope.
        daemon->SetHandler(ovlen::protocol::kGetUpdatedData, {});
      }
      // The reply the batcher received was cleared, whatever its fate.
      daemon->Clear();
      baseline.ExpectBack();
    }
  }
}

TEST_F(DaemonRequests, GetAllUpdatedDataCountsOnlyEntriesFromZeroThatFitALong) {
  // Dimension 1 is empty, so that even 2^31 entries take no memory.
  struct Case {
    const char* name;
    ULONG entries;
    LONG lower;
    LONG count;  // -777: refused
  };
  // The count is the upper bound plus one. 0x7FFFFFFF entries from 0 end at 0x7FFFFFFE and give
  // 0x7FFFFFFF, the largest LONG; one entry more ends at 0x7FFFFFFF, and its count would overflow.
  // A lower bound other than 0 is refused however few entries there are.
  const Case cases[] = {
      {"no entries", 0, 0, 0},
      {"entries from 0 up to INT_MAX - 1", 0x7FFFFFFFu, 0, 0x7FFFFFFF},
      {"entries from 0 up to INT_MAX", 0x80000000u, 0, -777},
      {"entries 5..9", 5, 5, -777},
      {"entries from -5", 3, -5, -777},
      {"entries ending at INT_MAX", 5, std::numeric_limits<LONG>::max() - 4, -777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OleBaseline baseline;
    {
      SAFEARRAYBOUND bounds[2] = {{0, 0}, {c.entries, c.lower}};
      SafeArray source(SafeArrayCreate(VT_VARIANT, 2, bounds));
      ASSERT_NE(nullptr, source.get());
      VARIANT reply = Empty();
      reply.vt = kVariantArray;
      reply.parray = source.get();
      daemon->QueueReply(ovlen::protocol::kGetUpdatedData, S_OK, reply);
      LONG count = -777;
      SAFEARRAY* data = nullptr;
      batcher->GetAllUpdatedData(Type(6), 1, &count, &data);
      EXPECT_EQ(c.count, count);
      // Null stands for refusal only. The array with no entries is accepted with count 0 and is
      // still handed over, so it has to be destroyed like any other.
      EXPECT_EQ(c.count == -777, data == nullptr);
      if (data != nullptr) SafeArrayDestroy(data);
      daemon->Clear();
    }
    baseline.ExpectBack();
  }
}

#if defined(OVLEN_HAVE_STANDIN)
// Unlike the pass-through messages, which are dropped when their envelope can't be made, a
// retrieval is sent anyway. The payload shows how far the envelope got: a null array if creation
// failed, or an array with two empty elements if its data could not be accessed.
TEST_F(DaemonRequests, RetrievalStillSendsWhenTheEnvelopeCannotBeMade) {
  const char* failures[] = {"SafeArrayCreate", "SafeArrayAccessData"};
  for (bool perId : {true, false}) {
    for (const char* api : failures) {
      SCOPED_TRACE(std::string(perId ? "GetUpdatedDataPerId" : "GetAllUpdatedData") + " with " + api +
                   " failing");
      daemon->Clear();
      log.Clear();
      const OleBaseline baseline;
      {
        SafeArray grid(MakeGrid(2, 3, 4));
        VARIANT gridReply = Empty();
        gridReply.vt = kVariantArray;
        gridReply.parray = grid.get();
        if (perId) {
          daemon->QueueReply(ovlen::protocol::kGetDataByID, S_OK, I4(42));
        } else {
          daemon->QueueReply(ovlen::protocol::kGetUpdatedData, S_OK, gridReply);
        }

        VARIANT result = Empty();
        LONG count = -1;
        SAFEARRAY* data = nullptr;
        // Injected only after the grid and the queued reply are ready, so that the failure hits
        // the batcher's envelope and not the test's own arrays.
        ovlen::standin::InjectFailure(api);
        if (perId) {
          batcher->GetUpdatedDataPerId(Type(3), kAllBits, result);
        } else {
          batcher->GetAllUpdatedData(Type(3), -1, &count, &data);
        }
        // Nothing pending means that the call really ran into the failure; otherwise the test
        // could pass without exercising it. What is left is cleared before the envelope is opened
        // and the arrays are compared.
        EXPECT_EQ(0, ovlen::standin::PendingFailures(api));
        ovlen::standin::ClearFailures();

        std::vector<SendRecord> sends = daemon->Sends();
        ASSERT_EQ(1u, sends.size());
        EXPECT_EQ(perId ? ovlen::protocol::kGetDataByID : ovlen::protocol::kGetUpdatedData, sends[0].name);
        const VARIANT& envelope = sends[0].payload;
        if (std::string(api) == "SafeArrayCreate") {
          EXPECT_EQ(kVariantArray, envelope.vt);
          EXPECT_EQ(nullptr, envelope.parray);
        } else {
          auto [first, second] = OpenEnvelope(envelope);
          EXPECT_EQ(VT_EMPTY, first.vt);
          EXPECT_EQ(VT_EMPTY, second.vt);
        }
        // The answer is handled as usual.
        if (perId) {
          EXPECT_EQ(VT_I4, result.vt);
          EXPECT_EQ(42, result.lVal);
          EXPECT_EQ(1u, log.Count());
        } else {
          EXPECT_EQ(3, count);
          ExpectSameArray(grid.get(), data);
          SafeArrayDestroy(data);
          EXPECT_EQ(0u, log.Count());
        }
        // The local records hold the sent payloads as well, so both they and the daemon's go
        // before the counts are compared. The envelope reference above points into this vector and
        // must not be used after this.
        sends.clear();
        daemon->Clear();
      }
      baseline.ExpectBack();  // the null or inaccessible envelope left nothing behind
    }
  }
}
#endif

TEST_F(DaemonRequests, ConcurrentRetrievalsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // Answers each "GetUpdatedData" with a 2 x n array naming the request:
  // row 0 its type, row 1 value * 10 + column, n = value % 4 + 1.
  daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [](const SendRecord& send, VARIANT* reply) -> HRESULT {
    LONG type = 0;
    ovlen::ole::Variant value;
    if (reply == nullptr || !ovlen::protocol::ReadEnvelope(send.payload, VT_I4, &type, &value)) {
      return E_INVALIDARG;
    }
    // For example, thread 1 at call 2 asks with type 2 and value 1002: 1002 % 4 + 1 gives 3
    // columns, with 2, 2, 2 in row 0 and 10020, 10021, 10022 in row 1. The values sent below are
    // never negative, so the remainder is a valid size.
    const ULONG entries = static_cast<ULONG>(value->lVal % 4 + 1);
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {entries, 0}};
    SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (a == nullptr) return E_OUTOFMEMORY;
    for (LONG column = 0; column < static_cast<LONG>(entries); ++column) {
      LONG index[2] = {0, column};
      // SafeArrayPutElement stores a copy, so the same cell can be reused for the second row.
      VARIANT cell = I4(type);
      SafeArrayPutElement(a, index, &cell);
      index[0] = 1;
      cell = I4(value->lVal * 10 + column);
      SafeArrayPutElement(a, index, &cell);
    }
    reply->vt = kVariantArray;
    reply->parray = a;
    return S_OK;
  });
  // Answers each "GetDataByID" with the id's complement.
  daemon->SetHandler(ovlen::protocol::kGetDataByID, [](const SendRecord& send, VARIANT* reply) -> HRESULT {
    LONG type = 0;
    ovlen::ole::Variant id;
    if (reply == nullptr || !ovlen::protocol::ReadEnvelope(send.payload, VT_UI8, &type, &id)) {
      return E_INVALIDARG;
    }
    reply->vt = VT_UI8;
    // The type is mixed in as well, so an answer that belongs to another type is noticed even if
    // the id is right.
    reply->ullVal = ~id->ullVal ^ static_cast<ULONGLONG>(type);
    return S_OK;
  });

  // Each thread alternates between the two requests and notes every wrong answer.
  std::vector<std::vector<std::string>> wrong(kThreads);
  // Both vectors have their full size before any thread starts, and each thread writes only its
  // own element. No lock is needed, and the results are read after the joins.
  std::vector<DWORD> threadIds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      threadIds[static_cast<size_t>(t)] = GetCurrentThreadId();
      std::vector<std::string>& mine = wrong[static_cast<size_t>(t)];
      const LONG type = t + 1;
      for (LONG i = 0; i < kCalls; ++i) {
        const std::string where = "thread " + std::to_string(t) + " call " + std::to_string(i);
        if (i % 2 == 0) {
          // With i below 200, the threads' values lie in separate ranges (0 to 198, 1000 to 1198
          // and so on), so no two requests share a value and a swapped answer can't pass for the
          // right one.
          const LONG value = t * 1000 + i;
          LONG count = -1;
          SAFEARRAY* data = nullptr;
          batcher->GetAllUpdatedData(Type(type), value, &count, &data);
          // Takes ownership at once, so that the array is also released when the check below
          // leaves the round early.
          SafeArray owned(data);
          if (data == nullptr || count != value % 4 + 1) {
            mine.push_back(where + ": count " + std::to_string(count));
            continue;
          }
          for (LONG column = 0; column < count; ++column) {
            LONG index[2] = {0, column};
            CComVariant cellType, cellValue;
            SafeArrayGetElement(data, index, &cellType);
            index[0] = 1;
            SafeArrayGetElement(data, index, &cellValue);
            if (cellType.vt != VT_I4 || cellType.lVal != type || cellValue.vt != VT_I4 ||
                cellValue.lVal != value * 10 + column) {
              mine.push_back(where + ": column " + std::to_string(column));
            }
          }
        } else {
          // The thread number is in the top byte and the call number in the low half, with the
          // bits between set. Thread 1 at call 1 sends 0x01FFFFFF00000001 with type 2 and expects
          // 0xFE000000FFFFFFFC.
          const ULONGLONG id = (static_cast<ULONGLONG>(t) << 56) | 0x00FFFFFF00000000ull |
                               static_cast<ULONGLONG>(i);
          VARIANT result = Empty();
          batcher->GetUpdatedDataPerId(Type(type), id, result);
          if (result.vt != VT_UI8 || result.ullVal != (~id ^ static_cast<ULONGLONG>(type))) {
            mine.push_back(where + ": per-id answer");
          }
          VariantClear(&result);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  // The message is evaluated only when the expectation fails, so reading the first entry is never
  // tried on an empty list.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(wrong[static_cast<size_t>(t)].empty())
        << wrong[static_cast<size_t>(t)].size() << " wrong answers, first: " << wrong[static_cast<size_t>(t)][0];
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kCalls / 2), daemon->SendsNamed(ovlen::protocol::kGetUpdatedData).size());
  EXPECT_EQ(static_cast<size_t>(kThreads * kCalls / 2), daemon->SendsNamed(ovlen::protocol::kGetDataByID).size());
  // Only the per-id requests log, each line naming its own thread.
  std::vector<CapturedLine> lines = log.Lines();
  EXPECT_EQ(static_cast<size_t>(kThreads * kCalls / 2), lines.size());
  std::vector<int> perThread(kThreads, 0);
  for (const CapturedLine& line : lines) {
    for (int t = 0; t < kThreads; ++t) {
      if (line.threadId == threadIds[static_cast<size_t>(t)]) ++perThread[static_cast<size_t>(t)];
    }
    EXPECT_EQ(L"GetUpdatedDataPerId SendMessageSync threadID = " + std::to_wstring(line.threadId),
              line.message);
  }
  // Half of each thread's 200 calls are per-id requests with one line each, which makes 100 lines
  // per thread and 400 in all. The other half adds none.
  EXPECT_EQ(std::vector<int>(kThreads, kCalls / 2), perThread);
}

}  // namespace
}  // namespace batcher_test
