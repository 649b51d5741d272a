// Shared helpers of the daemon-request tests (pass-through and retrieval):
// OLE values built and compared, expected log lines, and a fixture with a
// started batcher.
#ifndef OVLEN_TESTS_BATCHER_DAEMONREQUESTSSUPPORT_H_
#define OVLEN_TESTS_BATCHER_DAEMONREQUESTSSUPPORT_H_

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BatcherTestSupport.h"
#include "ole/OleOwners.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"

namespace batcher_test {

using OvlenRpc::testing::SendRecord;
using ovlen::ole::SafeArray;
using TALQ::Logs::CapturedLine;
using TALQ::Logs::LogApi;

constexpr VARTYPE kVariantArray = VT_ARRAY | VT_VARIANT;
constexpr ULONGLONG kAllBits = 0xFFFFFFFFFFFFFFFFull;

// ------------------------------------------------------------ OLE helpers

// A BSTR's text, embedded NULs included.
inline std::wstring Text(BSTR b) { return b == nullptr ? std::wstring() : std::wstring(b, SysStringLen(b)); }

// A two-dimensional VARIANT array (dimension 1: `rows` from `lb1`, dimension
// 2: `columns` from `lb2`) whose cells alternate between numbers and strings,
// all derived from `seed`, so that two grids of one seed are equal.
inline SAFEARRAY* MakeGrid(ULONG rows, ULONG columns, LONG seed, LONG lb1 = 0, LONG lb2 = 0) {
  SAFEARRAYBOUND bounds[2] = {{rows, lb1}, {columns, lb2}};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (a == nullptr) return nullptr;
  for (LONG r = lb1; r < lb1 + static_cast<LONG>(rows); ++r) {
    for (LONG c = lb2; c < lb2 + static_cast<LONG>(columns); ++c) {
      LONG index[2] = {r, c};
      CComVariant cell;
      if ((r + c) % 2 == 0) {
        cell = I4(seed * 1000 + r * 10 + c);
      } else {
        cell = (L"cell " + std::to_wstring(seed) + L":" + std::to_wstring(r) + L"," +
                std::to_wstring(c))
                   .c_str();
      }
      SafeArrayPutElement(a, index, &cell);
    }
  }
  return a;
}

inline SAFEARRAY* MakeVector(ULONG n) {
  SAFEARRAYBOUND bound = {n, 0};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 1, &bound);
  for (LONG i = 0; a != nullptr && i < static_cast<LONG>(n); ++i) {
    VARIANT v = I4(i + 1);
    SafeArrayPutElement(a, &i, &v);
  }
  return a;
}

inline void ExpectSameVariant(const VARIANT& expected, const VARIANT& actual);

// Same dimensions, bounds, element type and elements.
inline void ExpectSameArray(SAFEARRAY* expected, SAFEARRAY* actual) {
  ASSERT_NE(nullptr, expected);
  ASSERT_NE(nullptr, actual);
  const UINT dims = SafeArrayGetDim(expected);
  ASSERT_EQ(dims, SafeArrayGetDim(actual));
  ASSERT_GE(2u, dims);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(S_OK, SafeArrayGetVartype(actual, &vt));
  EXPECT_EQ(VT_VARIANT, vt);
  for (UINT d = 1; d <= dims; ++d) {
    ASSERT_EQ(Bounds(expected, d), Bounds(actual, d)) << "dimension " << d;
  }
  const auto [lo1, hi1] = Bounds(expected, 1);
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

inline void ExpectSameVariant(const VARIANT& expected, const VARIANT& actual) {
  ASSERT_EQ(expected.vt, actual.vt);
  switch (expected.vt) {
    case VT_EMPTY: break;
    case VT_I4: EXPECT_EQ(expected.lVal, actual.lVal); break;
    case VT_UI8: EXPECT_EQ(expected.ullVal, actual.ullVal); break;
    case VT_BSTR: EXPECT_EQ(Text(expected.bstrVal), Text(actual.bstrVal)); break;
    case kVariantArray:
      if (expected.parray == nullptr) {
        EXPECT_EQ(nullptr, actual.parray);
      } else {
        ExpectSameArray(expected.parray, actual.parray);
      }
      break;
    default: ADD_FAILURE() << "unexpected vt " << expected.vt;
  }
}

#if defined(OVLEN_HAVE_STANDIN)
// Checks an envelope's shape (one dimension, bounds {2, 0}, VARIANT
// elements) and returns copies of its two elements, even when ReadEnvelope
// would refuse them (only the failure-injection tests need that).
inline std::pair<CComVariant, CComVariant> OpenEnvelope(const VARIANT& envelope) {
  EXPECT_EQ(kVariantArray, envelope.vt);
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

inline void ExpectEnvelope(const VARIANT& envelope, LONG type, const VARIANT& payload) {
  LONG sentType = 0;
  ovlen::ole::Variant sent;
  ASSERT_TRUE(ovlen::protocol::ReadEnvelope(envelope, payload.vt, &sentType, &sent));
  EXPECT_EQ(type, sentType);
  ExpectSameVariant(payload, *sent);
}

// A VARIANT whose every byte is set, as a caller's leftover value.
inline VARIANT Leftover() {
  VARIANT v;
  std::memset(&v, 0x5A, sizeof v);
  v.vt = VT_I4;
  v.lVal = 0x13572468;
  return v;
}

inline bool SameBytes(const VARIANT& a, const VARIANT& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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

inline ExpectedLine TraceLine(int level, const std::wstring& function, const std::wstring& message,
                       DWORD threadId) {
  return {LogApi::Log, level, 4, 5, L"", function, message, threadId};
}

inline void ExpectLines(const std::vector<ExpectedLine>& expected, const std::vector<CapturedLine>& actual) {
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
inline const char* ModeName(Mode m) { return m == Mode::Async ? "SendMessageAsync" : "SendMessageSync"; }

// What a synchronous send found on arrival and what the daemon wrote back.
struct ReplyProbe {
  const VARIANT* location = nullptr;  // where the reply was to go
  VARIANT atArrival;                   // its bytes when the send arrived
  VARIANT written;                     // its bytes after the daemon wrote
  std::vector<CapturedLine> linesAtSend;
  DWORD senderThread = 0;
  int sends = 0;
};

// A started batcher; the start-up send and log lines are forgotten.
class DaemonRequests : public BatcherTest {
 protected:
  void SetUp() override {
    Start();
    if (HasFatalFailure()) return;
    daemon->Clear();
    log.Clear();
  }

  void TearDown() override {
    daemon->SetHandler(ovlen::protocol::kGetDataByID, {});
    daemon->SetHandler(ovlen::protocol::kGetUpdatedData, {});
    BatcherTest::TearDown();
  }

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
    daemon->SetHandler(name, [this, &probe, hr, write](const SendRecord& send, VARIANT* reply) {
      ++probe.sends;
      probe.location = reply;
      probe.senderThread = send.threadId;
      probe.linesAtSend = log.Lines();
      if (reply == nullptr) return hr;
      probe.atArrival = *reply;
      if (write) {
        reply->vt = VT_BSTR;  // overwritten as the RPC client does: not read or cleared
        reply->bstrVal = SysAllocString(L"the daemon's answer");
      }
      probe.written = *reply;
      return hr;
    });
  }
};

}  // namespace batcher_test

#endif  // OVLEN_TESTS_BATCHER_DAEMONREQUESTSSUPPORT_H_
