// The batcher's own daemon requests: the {type, payload} envelope, the
// pass-through messages and the synchronous retrieval of updated data, seen
// through the scripted daemon and the log capture.
#include <limits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BatcherTestSupport.h"
#include "ole/OleOwners.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"

namespace batcher_test {
namespace {

using OvlenRpc::testing::SendRecord;
using ovlen::ole::SafeArray;
using TALQ::Logs::CapturedLine;
using TALQ::Logs::LogApi;

// The vt of a SAFEARRAY of VARIANTs, 0x2000 | 0x0C = 0x200C. Comparisons use the whole value, so
// an array that also carries VT_BYREF does not match.
constexpr VARTYPE kVariantArray = VT_ARRAY | VT_VARIANT;
constexpr ULONGLONG kAllBits = 0xFFFFFFFFFFFFFFFFull;

// ------------------------------------------------------------ OLE helpers

// A BSTR's text, embedded NULs included.
std::wstring Text(BSTR b) { return b == nullptr ? std::wstring() : std::wstring(b, SysStringLen(b)); }

// A two-dimensional VARIANT array (dimension 1: `rows` from `lb1`, dimension
// 2: `columns` from `lb2`) whose cells alternate between numbers and strings,
// all derived from `seed`, so that two grids of one seed are equal.
SAFEARRAY* MakeGrid(ULONG rows, ULONG columns, LONG seed, LONG lb1 = 0, LONG lb2 = 0) {
  // Each bound is the element count followed by the lower bound. MakeGrid(3, 4, 1, 0, 2) therefore
  // has rows 0..2 and columns 2..5.
  SAFEARRAYBOUND bounds[2] = {{rows, lb1}, {columns, lb2}};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (a == nullptr) return nullptr;
  for (LONG r = lb1; r < lb1 + static_cast<LONG>(rows); ++r) {
    for (LONG c = lb2; c < lb2 + static_cast<LONG>(columns); ++c) {
      LONG index[2] = {r, c};
      CComVariant cell;
      // The cell's own indexes choose its kind, so neighbours differ in type. With seed 1, cell
      // (0, 2) is the number 1 * 1000 + 0 * 10 + 2 = 1002 and cell (0, 3) is the string "cell
      // 1:0,3".
      if ((r + c) % 2 == 0) {
        cell = I4(seed * 1000 + r * 10 + c);
      } else {
        // The CComVariant allocates its own BSTR from the characters, which matters because the
        // joined wstring dies at the end of this statement.
        cell = (L"cell " + std::to_wstring(seed) + L":" + std::to_wstring(r) + L"," +
                std::to_wstring(c))
                   .c_str();
      }
      // SafeArrayPutElement stores a copy, string included, so the cell's destructor frees only
      // its own BSTR.
      SafeArrayPutElement(a, index, &cell);
    }
  }
  // The caller owns the array and must destroy it; the tests hand it to a SafeArray owner at once.
  return a;
}

// Builds a one-dimensional VARIANT array from index 0 holding the numbers 1 to n. If creation
// fails, the loop's null check skips the filling and null is returned. The caller owns the result.
SAFEARRAY* MakeVector(ULONG n) {
  SAFEARRAYBOUND bound = {n, 0};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 1, &bound);
  for (LONG i = 0; a != nullptr && i < static_cast<LONG>(n); ++i) {
    VARIANT v = I4(i + 1);
    SafeArrayPutElement(a, &i, &v);
  }
  return a;
}

// Declared ahead because the two comparisons call each other: an array compares its elements as
// VARIANTs, and a VARIANT may hold an array.
void ExpectSameVariant(const VARIANT& expected, const VARIANT& actual);

// Same dimensions, bounds, element type and elements.
void ExpectSameArray(SAFEARRAY* expected, SAFEARRAY* actual) {
  // A failed ASSERT returns from this helper alone. The test that called it is marked as failed
  // but carries on with its next statement.
  ASSERT_NE(nullptr, expected);
  ASSERT_NE(nullptr, actual);
  const UINT dims = SafeArrayGetDim(expected);
  ASSERT_EQ(dims, SafeArrayGetDim(actual));
  // Element passes one index and Cell passes two, so arrays of more dimensions can't be read here.
  ASSERT_GE(2u, dims);
  VARTYPE vt = VT_EMPTY;
  // Only the actual array's type is queried; the arrays these tests pass as expected are all
  // created as VT_VARIANT.
  EXPECT_EQ(S_OK, SafeArrayGetVartype(actual, &vt));
  EXPECT_EQ(VT_VARIANT, vt);
  for (UINT d = 1; d <= dims; ++d) {
    // Fatal, because the loops below take their limits from the expected array and would otherwise
    // index outside the actual one.
    ASSERT_EQ(Bounds(expected, d), Bounds(actual, d)) << "dimension " << d;
  }
  const auto [lo1, hi1] = Bounds(expected, 1);
  // An empty dimension has an upper bound one below its lower bound, so the loops then run zero
  // times and two empty arrays compare equal.
  if (dims == 1) {
    for (LONG i = lo1; i <= hi1; ++i) {
      SCOPED_TRACE(i);
      ExpectSameVariant(Element(expected, i), Element(actual, i));
    }
    return;
  }
  const auto [lo2, hi2] = Bounds(expected, 2);
  for (LONG r = lo1; r <= hi1; ++r) {
    for (LONG c = lo2; c <= hi2; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      ExpectSameVariant(Cell(expected, r, c), Cell(actual, r, c));
    }
  }
}

void ExpectSameVariant(const VARIANT& expected, const VARIANT& actual) {
  // Fatal, since the switch goes by the expected vt and would read the wrong union member of the
  // actual value if the types differed.
  ASSERT_EQ(expected.vt, actual.vt);
  switch (expected.vt) {
    case VT_EMPTY: break;
    case VT_I4: EXPECT_EQ(expected.lVal, actual.lVal); break;
    case VT_UI8: EXPECT_EQ(expected.ullVal, actual.ullVal); break;
    // Comparing by Text covers the full stored length, so a string cut at an embedded NUL is
    // noticed. A null BSTR and a zero-length one count as equal.
    case VT_BSTR: EXPECT_EQ(Text(expected.bstrVal), Text(actual.bstrVal)); break;
    case kVariantArray:
      if (expected.parray == nullptr) {
        EXPECT_EQ(nullptr, actual.parray);
      } else {
        ExpectSameArray(expected.parray, actual.parray);
      }
      break;
    // A type without a case fails instead of passing unchecked, so a test that sends a new type
    // must add its comparison here.
    default: ADD_FAILURE() << "unexpected vt " << expected.vt;
  }
}

#if defined(OVLEN_HAVE_STANDIN)
// Checks an envelope's shape (one dimension, bounds {2, 0}, VARIANT
// elements) and returns copies of its two elements, even when ReadEnvelope
// would refuse them (only the failure-injection tests need that).
std::pair<CComVariant, CComVariant> OpenEnvelope(const VARIANT& envelope) {
  EXPECT_EQ(kVariantArray, envelope.vt);
  // The EXPECT above only records a mismatch, so this check is what keeps a null array from being
  // read. GoogleTest's ASSERT macros can't be used here because the function returns a value.
  if (envelope.vt != kVariantArray || envelope.parray == nullptr) {
    ADD_FAILURE() << "the envelope holds no array";
    return {};
  }
  EXPECT_EQ(1u, SafeArrayGetDim(envelope.parray));
  EXPECT_EQ((std::pair<LONG, LONG>(0, 1)), Bounds(envelope.parray, 1));
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(S_OK, SafeArrayGetVartype(envelope.parray, &vt));
  EXPECT_EQ(VT_VARIANT, vt);
  return {Element(envelope.parray, ovlen::protocol::kEnvelopeType),
          Element(envelope.parray, ovlen::protocol::kEnvelopePayload)};
}
#endif

// Reads the envelope with the protocol's own reader, passing the vt of the expected payload, then
// compares type and payload separately so that a failure shows which half is wrong.
void ExpectEnvelope(const VARIANT& envelope, LONG type, const VARIANT& payload) {
  LONG sentType = 0;
  ovlen::ole::Variant sent;
  ASSERT_TRUE(ovlen::protocol::ReadEnvelope(envelope, payload.vt, &sentType, &sent));
  EXPECT_EQ(type, sentType);
  ExpectSameVariant(payload, *sent);
}

// A VARIANT whose every byte is set, as a caller's leftover value.
VARIANT Leftover() {
  VARIANT v;
  // Filling the whole struct first gives the reserved fields and the unused union bytes a known
  // pattern, so SameBytes notices a write to any of them. VT_I4 owns nothing, so overwriting the
  // value without clearing it leaks nothing.
  std::memset(&v, 0x5A, sizeof v);
  v.vt = VT_I4;
  v.lVal = 0x13572468;
  return v;
}

// Stricter than ExpectSameVariant: reserved fields and unused bytes count too, and for a string or
// array the pointer itself must match, not just equal contents.
bool SameBytes(const VARIANT& a, const VARIANT& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The live BSTRs and SAFEARRAYs at construction, to compare against later.
// Only the stand-in counts them; elsewhere the check does nothing.
class OleBaseline {
 public:
  OleBaseline() {
#if defined(OVLEN_HAVE_STANDIN)
    const ovlen::standin::LiveObjects live = ovlen::standin::GetLiveObjects();
    m_bstrs = live.bstrs;
    m_safearrays = live.safearrays;
#endif
  }
  // Call this only after everything created since construction has been released, including the
  // payloads in the daemon's recorded sends, or the counts come out too high.
  void ExpectBack() const {
#if defined(OVLEN_HAVE_STANDIN)
    const ovlen::standin::LiveObjects live = ovlen::standin::GetLiveObjects();
    EXPECT_EQ(m_bstrs, live.bstrs) << "live BSTRs";
    EXPECT_EQ(m_safearrays, live.safearrays) << "live SAFEARRAYs";
#endif
  }

 private:
  [[maybe_unused]] long m_bstrs = 0;
  [[maybe_unused]] long m_safearrays = 0;
};

// ------------------------------------------------------------ log lines

struct ExpectedLine {
  LogApi api;
  int level;
  int category;
  int subCategory;
  std::wstring source;
  std::wstring function;
  std::wstring message;
  DWORD threadId;
};

ExpectedLine TraceLine(int level, const std::wstring& function, const std::wstring& message,
                       DWORD threadId) {
  // Category 4, subcategory 5 and the source are the same for each line built here; callers vary
  // only level, function, message and thread. A line logged differently has to be spelled out as
  // an ExpectedLine.
  return {LogApi::Log, level, 4, 5, L"", function, message, threadId};
}

void ExpectLines(const std::vector<ExpectedLine>& expected, const std::vector<CapturedLine>& actual) {
  // Fatal, because the loop indexes both vectors by the expected size. Lines are matched by
  // position, so their order is checked as well.
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const ExpectedLine& e = expected[i];
    const CapturedLine& a = actual[i];
    EXPECT_EQ(e.api, a.api);
    EXPECT_EQ(e.level, a.level);
    EXPECT_EQ(e.category, a.category);
    EXPECT_EQ(e.subCategory, a.subCategory);
    EXPECT_EQ(e.source, a.source);
    EXPECT_EQ(e.function, a.function);
    EXPECT_EQ(e.message, a.message);
    EXPECT_EQ(e.threadId, a.threadId);
  }
}

// ------------------------------------------------------------ fixture

enum class Mode { Async, Sync };
const char* ModeName(Mode m) { return m == Mode::Async ? "SendMessageAsync" : "SendMessageSync"; }

// What a synchronous send found on arrival and what the daemon wrote back.
struct ReplyProbe {
  const VARIANT* location = nullptr;  // where the reply was to go
  VARIANT atArrival;                   // its bytes when the send arrived
  VARIANT written;                     // its bytes after the daemon wrote
  // A copy of the log taken while the send is being handled. Comparing it with the log after the
  // call shows which lines came before the send and which came after.
  std::vector<CapturedLine> linesAtSend;
  DWORD senderThread = 0;
  // Tests assert this count before they use the rest. The two VARIANTs above have no initial value
  // and are filled only when a send arrives with somewhere to reply.
  int sends = 0;
};

// A started batcher; the start-up send and log lines are forgotten.
class DaemonRequests : public BatcherTest {
 protected:
  void SetUp() override {
    Start();
    // An ASSERT that fails inside Start returns from Start only, so its outcome has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    daemon->Clear();
    log.Clear();
  }

  void TearDown() override {
    // Handlers set by the test bodies may refer to their local variables, which are gone by now
    // even if a failed ASSERT ended the test early. They are replaced before the batcher is
    // released.
    daemon->SetHandler(ovlen::protocol::kGetDataByID, {});
    daemon->SetHandler(ovlen::protocol::kGetUpdatedData, {});
    BatcherTest::TearDown();
  }

  // Lets one table of cases drive both calls. The result is used only in Sync mode, where it must
  // not be null; Async ignores it.
  void Send(Mode mode, LONG type, wchar_t* name, const VARIANT& payload, VARIANT* result) {
    if (mode == Mode::Async) {
      batcher->SendMessageAsync(Type(type), name, payload);
    } else {
      batcher->SendMessageSync(Type(type), name, payload, *result);
    }
  }

  // Answers sends of `name` with `hr`, writing a fresh BSTR into the reply
  // when `write` holds, and records into `probe` what it found.
  void ProbeReplies(const std::wstring& name, ReplyProbe& probe, HRESULT hr, bool write) {
    // The probe is captured by reference, so it has to outlive each send of this name until
    // another handler takes its place.
    daemon->SetHandler(name, [this, &probe, hr, write](const SendRecord& send, VARIANT* reply) {
      ++probe.sends;
      probe.location = reply;
      probe.senderThread = send.threadId;
      probe.linesAtSend = log.Lines();
      // A send without a reply slot ends here: it is counted and its log lines are kept, but
      // atArrival and written stay unset.
      if (reply == nullptr) return hr;
      probe.atArrival = *reply;
      if (write) {
        reply->vt = VT_BSTR;  // overwritten as the RPC client does: not read or cleared
        // Whoever receives the reply must free this string. The copy in probe.written shares the
        // pointer and serves only for comparing bytes, so it must never be cleared.
        reply->bstrVal = SysAllocString(L"the daemon's answer");
      }
      probe.written = *reply;
      return hr;
    });
  }
};

// ------------------------------------------------------------ pass-through

TEST_F(DaemonRequests, PassThroughWrapsThePayloadWholeAndLeavesItTheCallers) {
  enum class Payload { Empty, String, Grid };
  struct Case {
    Mode mode;
    Payload payload;
    LONG type;
    const wchar_t* name;
  };
  // The types include zero, a negative number and the largest LONG. Two names are the protocol's
  // own, although the payloads are not what the protocol sends under them: the call must pass both
  // on untouched.
  const Case cases[] = {
      {Mode::Async, Payload::Empty, 3, ovlen::protocol::kGetData},
      {Mode::Sync, Payload::Empty, 0, L"caller's own"},
      {Mode::Async, Payload::String, -2, L"Notify Me"},
      {Mode::Sync, Payload::String, 7, L"x"},
      {Mode::Async, Payload::Grid, 0x7FFFFFFF, L"grid"},
      {Mode::Sync, Payload::Grid, 12, ovlen::protocol::kGetUpdatedData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.mode)) + " payload " + std::to_string(static_cast<int>(c.payload)));
    daemon->Clear();
    // The caller's payload, and an equal reference to compare it with later.
    VARIANT payload = Empty();
    // A separately allocated equal value. Comparing the payload with itself later would not show
    // that its contents had been changed.
    VARIANT reference = Empty();
    SafeArray grid, referenceGrid;
    if (c.payload == Payload::String) {
      payload.vt = reference.vt = VT_BSTR;
      // The length is explicit because the text has 6 + 1 + 4 = 11 characters; measuring up to the
      // first NUL would give 6.
      payload.bstrVal = SysAllocStringLen(L"caller\0text", 11);  // embedded NUL kept
      reference.bstrVal = SysAllocStringLen(L"caller\0text", 11);
    } else if (c.payload == Payload::Grid) {
      // The columns start at 2, so an envelope that rebuilt the array from index 0 would fail the
      // bounds comparison.
      grid.reset(MakeGrid(3, 4, 1, 0, 2));
      referenceGrid.reset(MakeGrid(3, 4, 1, 0, 2));
      payload.vt = reference.vt = kVariantArray;
      // The payload only borrows the array, which the SafeArray owner destroys, so the payload
      // must not be cleared as well.
      payload.parray = grid.get();
      reference.parray = referenceGrid.get();
    }
    const VARIANT before = payload;
    // Taken after the payload and its reference exist, so both are included in the count before
    // and after the call.
    const OleBaseline baseline;
    std::wstring name = c.name;
    VARIANT result = Empty();
    Send(c.mode, c.type, name.data(), payload, &result);

    std::vector<SendRecord> sends = daemon->Sends();
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(std::wstring(c.name), sends[0].name);
    EXPECT_EQ(c.mode == Mode::Sync, sends[0].sync);
    // The send happens on the caller's own thread in both modes; it is not handed to the batcher's
    // request thread.
    EXPECT_EQ(GetCurrentThreadId(), sends[0].threadId);
    ExpectEnvelope(sends[0].payload, c.type, reference);
    EXPECT_EQ(VT_EMPTY, result.vt);  // no reply scripted

    // The caller's value is the same object, unchanged and alive.
    EXPECT_TRUE(SameBytes(before, payload));
    ExpectSameVariant(reference, payload);
    // Only the envelope's own array is gone: with the daemon's records
    // dropped, the live counts are what they were before the call.
    sends.clear();
    daemon->Clear();
    baseline.ExpectBack();
    // Only the strings need freeing by hand; the grids go with their SafeArray owners at the end
    // of the iteration.
    if (c.payload == Payload::String) {
      SysFreeString(payload.bstrVal);
      SysFreeString(reference.bstrVal);
    }
  }
}

TEST_F(DaemonRequests, PassThroughLogsOnTheCallersThreadBeforeSending) {
  struct Case {
    Mode mode;
    bool onOtherThread;
    LONG type;
    const wchar_t* name;  // null: no name
  };
  const Case cases[] = {
      {Mode::Async, false, 3, ovlen::protocol::kGetData},
      {Mode::Async, true, -7, L"Caller Message"},
      {Mode::Async, false, 1, nullptr},
      {Mode::Sync, false, 3, L"Ask"},
      {Mode::Sync, true, 9, L"Ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.mode)) + (c.onOtherThread ? " on another thread" : " on the window thread") +
                 " type " + std::to_string(c.type));
    daemon->Clear();
    log.Clear();
    // One value serves as the handler's name, as the text handed to the call and as the tail of
    // the expected log line. For the case without a name the call itself still gets a null
    // pointer.
    const std::wstring sentName = c.name == nullptr ? L"" : c.name;
    ReplyProbe probe;
    ProbeReplies(sentName, probe, S_OK, false);

    DWORD caller = 0;
    auto call = [&] {
      // Recorded inside the lambda because it may run on either thread. The join below finishes
      // before the value is read.
      caller = GetCurrentThreadId();
      std::wstring name = sentName;
      VARIANT result = Empty();
      Send(c.mode, c.type, c.name == nullptr ? nullptr : name.data(), I4(5), &result);
    };
    if (c.onOtherThread) {
      std::thread(call).join();
      EXPECT_NE(GetCurrentThreadId(), caller);
    } else {
      call();
    }

    const std::wstring tid = std::to_wstring(caller);
    // The two calls log through different functions with different levels and categories. For
    // thread 42 the second case expects " SendMessageAsync threadID = 42 for function -7 with
    // a_message Caller Message".
    ExpectedLine line =
        c.mode == Mode::Async
            ? ExpectedLine{LogApi::LogDebug, 2, 0, 0, L"FNBTCHER",
                           L"COvlenFunctionBatcher::SendMessageAsync",
                           L" SendMessageAsync threadID = " + tid + L" for function " +
                               std::to_wstring(c.type) + L" with a_message " + sentName,
                           caller}
            : TraceLine(1, L"COvlenFunctionBatcher::SendMessageSync",
                        L" SendMessageSync threadID = " + tid, caller);
    ASSERT_EQ(1, probe.sends);
    EXPECT_EQ(caller, probe.senderThread);
    // Written before the send, and nothing after it.
    ExpectLines({line}, probe.linesAtSend);
    ExpectLines({line}, log.Lines());
    // The handler refers to this iteration's probe, so it is removed before the probe goes out of
    // scope.
    daemon->SetHandler(sentName, {});
  }
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(DaemonRequests, PassThroughWithoutAnEnvelopeNeitherLogsNorSends) {
  // The first failure leaves no array at all; the second leaves one that was created but can't be
  // filled.
  const char* failures[] = {"SafeArrayCreate", "SafeArrayAccessData"};
  for (Mode mode : {Mode::Async, Mode::Sync}) {
    for (const char* api : failures) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " with " + api + " failing");
      const OleBaseline baseline;
      CComVariant payload(L"payload");
      std::wstring name = ovlen::protocol::kGetData;
      VARIANT result = Leftover();
      const VARIANT before = result;
      // Injected only now, after the payload and the name are built, so that the failure hits the
      // call under test.
      ovlen::standin::InjectFailure(api);
      Send(mode, 3, name.data(), payload, &result);
      // Zero pending failures shows that the call really reached the failing function, and did not
      // skip the send for some other reason.
      EXPECT_EQ(0, ovlen::standin::PendingFailures(api));
      ovlen::standin::ClearFailures();
      EXPECT_TRUE(daemon->Sends().empty());
      EXPECT_EQ(0u, log.Count());
      EXPECT_TRUE(SameBytes(before, result));
      EXPECT_EQ(L"payload", Text(payload.bstrVal));
      // The payload was created after the baseline, so its string must be freed before the counts
      // are compared.
      payload.Clear();
      baseline.ExpectBack();  // the array that could not be accessed is gone too
    }
  }
}
#endif

TEST_F(DaemonRequests, SendMessageSyncLeavesTheResultAsTheDaemonWroteIt) {
  struct Case {
    HRESULT hr;
    bool writes;
  };
  // The failing result with a value shows that the reply is kept even when the send fails, and the
  // cases without a value show that nothing is reset.
  const Case cases[] = {{S_OK, true}, {S_OK, false}, {S_FALSE, true}, {E_FAIL, true}, {E_FAIL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hr) + (c.writes ? " with a value" : " without a value"));
    ReplyProbe probe;
    ProbeReplies(L"Ask", probe, c.hr, c.writes);
    std::wstring name = L"Ask";
    VARIANT result = Leftover();
    const VARIANT before = result;
    batcher->SendMessageSync(Type(2), name.data(), I4(1), result);
    ASSERT_EQ(1, probe.sends);
    // The daemon wrote straight into the caller's VARIANT and found it as
    // the caller left it; afterwards it holds exactly what the daemon wrote.
    EXPECT_EQ(&result, probe.location);
    EXPECT_TRUE(SameBytes(before, probe.atArrival));
    EXPECT_TRUE(SameBytes(probe.written, result));
    if (c.writes) {
      EXPECT_EQ(L"the daemon's answer", Text(result.bstrVal));
      // The string now belongs to the caller, so the test has to free it.
      VariantClear(&result);
    } else {
      EXPECT_TRUE(SameBytes(before, result));
    }
  }
}

// ------------------------------------------------------------ retrieval

TEST_F(DaemonRequests, GetUpdatedDataPerIdSendsTheWholeIdAndLogsAroundTheSend) {
  struct Case {
    HRESULT hr;
    bool writes;
    ULONGLONG id;
    LONG type;
  };
  // Besides the id with all bits set, two ids have unequal halves. Cutting 0x80000000FFFFFFFE to
  // 32 bits and extending the sign would give 0xFFFFFFFFFFFFFFFE, a change that the all-ones id
  // can't reveal.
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
  // S_FALSE is 1, the number at the end of this message.
  const ExpectedLine failed = TraceLine(4, function, L"GetUpdatedDataPerId getData failed - 1", caller);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hr) + (c.writes ? " with a value" : " without a value"));
    daemon->Clear();
    log.Clear();
    ReplyProbe probe;
    ProbeReplies(ovlen::protocol::kGetDataByID, probe, c.hr, c.writes);
    VARIANT result = Leftover();
    const VARIANT before = result;
    batcher->GetUpdatedDataPerId(Type(c.type), c.id, result);

    std::vector<SendRecord> sends = daemon->Sends();
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(ovlen::protocol::kGetDataByID, sends[0].name);
    EXPECT_TRUE(sends[0].sync);
    ExpectEnvelope(sends[0].payload, c.type, UI8(c.id));

    ExpectLines({first}, probe.linesAtSend);
    // The second line is expected for S_FALSE alone, even if a value was written. E_FAIL leaves
    // just the line from before the send.
    if (c.hr == S_FALSE) {
      ExpectLines({first, failed}, log.Lines());
    } else {
      ExpectLines({first}, log.Lines());
    }

    EXPECT_EQ(&result, probe.location);
    EXPECT_TRUE(SameBytes(before, probe.atArrival));
    EXPECT_TRUE(SameBytes(probe.written, result));
    if (c.writes) VariantClear(&result);
  }
}

TEST_F(DaemonRequests, GetAllUpdatedDataCopiesOnlyAnAcceptedReply) {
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
  // S_FALSE counts as success under SUCCEEDED, so a good array that comes with it is accepted;
  // E_FAIL refuses the same array.
  const HRESULT results[] = {S_OK, S_FALSE, E_FAIL};
  const LONG values[] = {-1, 0, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()};
  size_t round = 0;
  for (const Shape& shape : shapes) {
    for (HRESULT hr : results) {
      SCOPED_TRACE(std::string(shape.name) + " with " + std::to_string(hr));
      // The counter runs on across shapes. With three results per shape and four values, the first
      // shape uses -1, 0 and the minimum, and the second starts at the maximum.
      const LONG value = values[round++ % 4];
      daemon->Clear();
      log.Clear();
      const OleBaseline baseline;
      {
        SafeArray source;
        if (shape.reply == Reply::Grid3x5) source.reset(MakeGrid(3, 5, 7));
        // Two rows starting at 4 and one column starting at 0. Entries are counted along dimension
        // 2, so the expected count is 1 and the rows' lower bound does not matter.
        if (shape.reply == Reply::OneEntry) source.reset(MakeGrid(2, 1, 8, 4, 0));
        if (shape.reply == Reply::Vector) source.reset(MakeVector(4));
        if (shape.reply == Reply::ByRefArray) source.reset(MakeGrid(3, 5, 9));
        // The by-reference reply points at this variable, so it has to live until the call
        // returns.
        SAFEARRAY* byRefTarget = source.get();
        SAFEARRAY* written = nullptr;
        daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [&](const SendRecord&, VARIANT* reply) {
          switch (shape.reply) {
            case Reply::Grid3x5:
            case Reply::OneEntry:
            case Reply::Vector:
              reply->vt = kVariantArray;
              // The reply gets an array of its own, which the batcher may destroy, while source
              // stays intact for the comparison afterwards.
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
        // The output pointer starts at a real array, so a refused reply can be seen to leave it
        // alone, and an accepted one to replace it without destroying the old array.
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

        // Both conditions are needed: a 3 x 5 array that arrives with E_FAIL leaves the caller's
        // values as they were.
        const bool accepted = shape.count > 0 && SUCCEEDED(hr);
        if (accepted) {
          EXPECT_EQ(shape.count, count);
          EXPECT_NE(sentinel.get(), data);
          EXPECT_NE(written, data);  // a copy, not the reply itself
          ExpectSameArray(source.get(), data);
          EXPECT_EQ(1u, SafeArrayGetDim(sentinel.get()));  // overwritten, not destroyed
          // An accepted copy belongs to the caller. The check avoids destroying the sentinel twice
          // if the expectation above has failed.
          if (data != sentinel.get()) SafeArrayDestroy(data);
        } else {
          EXPECT_EQ(-777, count);
          EXPECT_EQ(sentinel.get(), data);
        }
        EXPECT_EQ(source.get(), byRefTarget);
        // The handler refers to variables of this block, so it is removed before they are
        // destroyed.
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
  // The limit is the count, not the upper bound. 0x7FFFFFFF entries from 0 end at 0x7FFFFFFE and
  // still fit a LONG; one more entry ends at 0x7FFFFFFF, but the count of 2^31 does not fit. An
  // array that starts anywhere but 0 is refused whatever its size.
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
      // An array without entries is still accepted, so it gives count 0 together with a non-null
      // array. Only a refusal leaves the pointer null.
      EXPECT_EQ(c.count == -777, data == nullptr);
      if (data != nullptr) SafeArrayDestroy(data);
      daemon->Clear();
    }
    baseline.ExpectBack();
  }
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(DaemonRequests, GetAllUpdatedDataKeepsTheCallersValuesWhenTheCopyFails) {
  const OleBaseline baseline;
  {
    SafeArray source(MakeGrid(3, 5, 1));
    daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [&](const SendRecord&, VARIANT* reply) {
      reply->vt = kVariantArray;
      SafeArrayCopy(source.get(), &reply->parray);
      // This has to follow the handler's own SafeArrayCopy, which would otherwise use up the
      // failure.
      ovlen::standin::InjectFailure("SafeArrayCopy");  // the batcher's copy is next
      return S_OK;
    });
    LONG count = -777;
    SAFEARRAY* data = nullptr;
    batcher->GetAllUpdatedData(Type(6), 1, &count, &data);
    EXPECT_EQ(0, ovlen::standin::PendingFailures("SafeArrayCopy"));
    EXPECT_EQ(-777, count);
    EXPECT_EQ(nullptr, data);
    daemon->SetHandler(ovlen::protocol::kGetUpdatedData, {});
  }
  daemon->Clear();
  baseline.ExpectBack();
}

TEST_F(DaemonRequests, PassThroughEnvelopeGoesWholeWhenItsDataCanNoLongerBeAccessed) {
  for (Mode mode : {Mode::Async, Mode::Sync}) {
    SCOPED_TRACE(ModeName(mode));
    const OleBaseline baseline;
    CComVariant payload(L"payload");
    std::wstring name = L"Ask";
    // Once the envelope has been sent, its array can't be accessed any more.
    daemon->SetHandler(name, [](const SendRecord&, VARIANT*) {
      // A count of 1000 instead of one makes repeated attempts fail too, for the rest of the call.
      ovlen::standin::InjectFailure("SafeArrayAccessData", 1000);
      return S_OK;
    });
    VARIANT result = Empty();
    Send(mode, 3, name.data(), payload, &result);
    // Failures still pending would also hit the test's own array calls, so they are cleared
    // straight after the send.
    ovlen::standin::ClearFailures();
    daemon->SetHandler(name, {});
    ASSERT_EQ(1u, daemon->Sends().size());
    daemon->Clear();
    // The caller's payload is intact, and the envelope's array is gone.
    EXPECT_EQ(L"payload", Text(payload.bstrVal));
    payload.Clear();
    baseline.ExpectBack();
  }
}

TEST_F(DaemonRequests, RetrievalStillSendsWhenTheEnvelopeCannotBeMade) {
  const char* failures[] = {"SafeArrayCreate", "SafeArrayAccessData"};
  // Unlike the pass-through calls, which drop a message whose envelope can't be made, both
  // retrieval calls still send and wait for an answer.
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
        // Injected after the grid is made and the reply queued, because building the grid calls
        // SafeArrayCreate itself.
        ovlen::standin::InjectFailure(api);
        if (perId) {
          batcher->GetUpdatedDataPerId(Type(3), kAllBits, result);
        } else {
          batcher->GetAllUpdatedData(Type(3), -1, &count, &data);
        }
        EXPECT_EQ(0, ovlen::standin::PendingFailures(api));
        ovlen::standin::ClearFailures();

        std::vector<SendRecord> sends = daemon->Sends();
        ASSERT_EQ(1u, sends.size());
        EXPECT_EQ(perId ? ovlen::protocol::kGetDataByID : ovlen::protocol::kGetUpdatedData, sends[0].name);
        const VARIANT& envelope = sends[0].payload;
        // Without an array the envelope goes out as an array VARIANT with a null pointer. If only
        // the access failed, the two-element array exists but its elements are still VT_EMPTY.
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
          // The grid has 2 rows and 3 columns, and the count is the number of columns.
          EXPECT_EQ(3, count);
          ExpectSameArray(grid.get(), data);
          SafeArrayDestroy(data);
          EXPECT_EQ(0u, log.Count());
        }
        // The envelope above is a reference into this vector, so the vector is cleared only after
        // the last use of it.
        sends.clear();
        daemon->Clear();
      }
      baseline.ExpectBack();  // the null or inaccessible envelope left nothing behind
    }
  }
}
#endif

// Reads type and value (or id) from a retrieval envelope; false if malformed.
bool ReadRequest(const VARIANT& envelope, LONG* type, VARIANT* second) {
  // Reports failure by its return value, so the handlers can answer a malformed request with an
  // error code. The second value's type is left to the caller to check, and its VARIANT must be
  // initialised beforehand because SafeArrayGetElement copies into it.
  if (envelope.vt != kVariantArray || envelope.parray == nullptr) return false;
  VARIANT first;
  VariantInit(&first);
  LONG index = 0;
  if (FAILED(SafeArrayGetElement(envelope.parray, &index, &first)) || first.vt != VT_I4) return false;
  *type = first.lVal;
  index = 1;
  return SUCCEEDED(SafeArrayGetElement(envelope.parray, &index, second));
}

TEST_F(DaemonRequests, ConcurrentRetrievalsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // Answers each "GetUpdatedData" with a 2 x n array naming the request:
  // row 0 its type, row 1 value * 10 + column, n = value % 4 + 1.
  daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [](const SendRecord& send, VARIANT* reply) -> HRESULT {
    LONG type = 0;
    VARIANT value;
    VariantInit(&value);
    if (reply == nullptr || !ReadRequest(send.payload, &type, &value) || value.vt != VT_I4) {
      return E_INVALIDARG;
    }
    // The values sent are never negative, so this gives 1 to 4 entries. Value 2006 leaves 2, so
    // its answer has 3 columns, with 20060, 20061 and 20062 in row 1.
    const ULONG entries = static_cast<ULONG>(value.lVal % 4 + 1);
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {entries, 0}};
    SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (a == nullptr) return E_OUTOFMEMORY;
    for (LONG column = 0; column < static_cast<LONG>(entries); ++column) {
      LONG index[2] = {0, column};
      VARIANT cell = I4(type);
      SafeArrayPutElement(a, index, &cell);
      index[0] = 1;
      cell = I4(value.lVal * 10 + column);
      SafeArrayPutElement(a, index, &cell);
    }
    reply->vt = kVariantArray;
    // The reply takes over the array, so the handler must not destroy it.
    reply->parray = a;
    return S_OK;
  });
  // Answers each "GetDataByID" with the id's complement.
  daemon->SetHandler(ovlen::protocol::kGetDataByID, [](const SendRecord& send, VARIANT* reply) -> HRESULT {
    LONG type = 0;
    VARIANT id;
    VariantInit(&id);
    if (reply == nullptr || !ReadRequest(send.payload, &type, &id) || id.vt != VT_UI8) {
      return E_INVALIDARG;
    }
    reply->vt = VT_UI8;
    // The type is mixed in so that an answer meant for another type is noticed. Type 1 with id
    // 0x00FFFFFF00000001 gives 0xFF000000FFFFFFFF.
    reply->ullVal = ~id.ullVal ^ static_cast<ULONGLONG>(type);
    return S_OK;
  });

  // Each thread alternates between the two requests and notes every wrong answer.
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<DWORD> threadIds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while earlier
    // threads are running.
    threads.emplace_back([&, t] {
      threadIds[static_cast<size_t>(t)] = GetCurrentThreadId();
      std::vector<std::string>& mine = wrong[static_cast<size_t>(t)];
      const LONG type = t + 1;
      for (LONG i = 0; i < kCalls; ++i) {
        const std::string where = "thread " + std::to_string(t) + " call " + std::to_string(i);
        if (i % 2 == 0) {
          // With fewer than 1000 calls per thread no two requests share a value, so an answer that
          // went to the wrong call shows up in its cells.
          const LONG value = t * 1000 + i;
          LONG count = -1;
          SAFEARRAY* data = nullptr;
          batcher->GetAllUpdatedData(Type(type), value, &count, &data);
          // Takes ownership at once, so the array is also freed on the path that continues early.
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
          // The thread number fills the top byte and the call number the low half: thread 2, call
          // 5 asks for 0x02FFFFFF00000005. Losing either half of the id would therefore give a
          // wrong answer.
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

  for (int t = 0; t < kThreads; ++t) {
    // GoogleTest evaluates the streamed message only on failure, so the first element is never
    // read from an empty list.
    EXPECT_TRUE(wrong[static_cast<size_t>(t)].empty())
        << wrong[static_cast<size_t>(t)].size() << " wrong answers, first: " << wrong[static_cast<size_t>(t)][0];
  }
  // Half of each thread's calls go to each request: 4 * 200 / 2 = 400.
  EXPECT_EQ(static_cast<size_t>(kThreads * kCalls / 2), daemon->SendsNamed(ovlen::protocol::kGetUpdatedData).size());
  EXPECT_EQ(static_cast<size_t>(kThreads * kCalls / 2), daemon->SendsNamed(ovlen::protocol::kGetDataByID).size());
  // Only the per-id requests log, each line naming its own thread.
  std::vector<CapturedLine> lines = log.Lines();
  EXPECT_EQ(static_cast<size_t>(kThreads * kCalls / 2), lines.size());
  std::vector<int> perThread(kThreads, 0);
  for (const CapturedLine& line : lines) {
    for (int t = 0; t < kThreads; ++t) {
      // A line from a thread that isn't one of the four is counted nowhere, which leaves some
      // thread's total short below.
      if (line.threadId == threadIds[static_cast<size_t>(t)]) ++perThread[static_cast<size_t>(t)];
    }
    EXPECT_EQ(L"GetUpdatedDataPerId SendMessageSync threadID = " + std::to_wstring(line.threadId),
              line.message);
  }
  // Each thread must account for exactly 100 lines; the total of 400 alone would not show a line
  // logged under another thread's id.
  EXPECT_EQ(std::vector<int>(kThreads, kCalls / 2), perThread);
}

}  // namespace
}  // namespace batcher_test
