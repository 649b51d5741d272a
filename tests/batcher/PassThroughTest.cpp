// The pass-through messages: the {type, payload} envelope they travel in, the
// caller's payload left as it was, and their log lines, seen through the
// scripted daemon and the log capture.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRequestsSupport.h"

namespace batcher_test {
namespace {

// ------------------------------------------------------------ pass-through

TEST_F(DaemonRequests, PassThroughWrapsThePayloadWholeAndLeavesItTheCallers) {
  enum class Payload { Empty, String, Grid };
  struct Case {
    Mode mode;
    Payload payload;
    LONG type;
    const wchar_t* name;
  };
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
    // Every byte of the payload set, padding included: it is compared bytewise.
    VARIANT payload;
    std::memset(&payload, 0, sizeof payload);
    VariantInit(&payload);
    VARIANT reference = Empty();
    SafeArray grid, referenceGrid;
    if (c.payload == Payload::String) {
      payload.vt = reference.vt = VT_BSTR;
      payload.bstrVal = SysAllocStringLen(L"caller\0text", 11);  // embedded NUL kept
      reference.bstrVal = SysAllocStringLen(L"caller\0text", 11);
    } else if (c.payload == Payload::Grid) {
      grid.reset(MakeGrid(3, 4, 1, 0, 2));
      referenceGrid.reset(MakeGrid(3, 4, 1, 0, 2));
      payload.vt = reference.vt = kVariantArray;
      payload.parray = grid.get();
      reference.parray = referenceGrid.get();
    }
    const VARIANT before = payload;
    const OleBaseline baseline;
    std::wstring name = c.name;
    VARIANT result = Empty();
    Send(c.mode, c.type, name.data(), payload, &result);

    std::vector<SendRecord> sends = daemon->Sends();
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(std::wstring(c.name), sends[0].name);
    EXPECT_EQ(c.mode == Mode::Sync, sends[0].sync);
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
    const std::wstring sentName = c.name == nullptr ? L"" : c.name;
    ReplyProbe probe;
    ProbeReplies(sentName, probe, S_OK, false);

    DWORD caller = 0;
    auto call = [&] {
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
    daemon->SetHandler(sentName, {});
  }
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(DaemonRequests, PassThroughWithoutAnEnvelopeNeitherLogsNorSends) {
  const char* failures[] = {"SafeArrayCreate", "SafeArrayAccessData"};
  for (Mode mode : {Mode::Async, Mode::Sync}) {
    for (const char* api : failures) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " with " + api + " failing");
      const OleBaseline baseline;
      CComVariant payload(L"payload");
      std::wstring name = ovlen::protocol::kGetData;
      VARIANT result = Leftover();
      const VARIANT before = result;
      ovlen::standin::InjectFailure(api);
      Send(mode, 3, name.data(), payload, &result);
      EXPECT_EQ(0, ovlen::standin::PendingFailures(api));
      ovlen::standin::ClearFailures();
      EXPECT_TRUE(daemon->Sends().empty());
      EXPECT_EQ(0u, log.Count());
      EXPECT_TRUE(SameBytes(before, result));
      EXPECT_EQ(L"payload", Text(payload.bstrVal));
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
      VariantClear(&result);
    } else {
      EXPECT_TRUE(SameBytes(before, result));
    }
  }
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(DaemonRequests, PassThroughEnvelopeGoesWholeWhenItsDataCanNoLongerBeAccessed) {
  for (Mode mode : {Mode::Async, Mode::Sync}) {
    SCOPED_TRACE(ModeName(mode));
    const OleBaseline baseline;
    CComVariant payload(L"payload");
    std::wstring name = L"Ask";
    // Once the envelope has been sent, its array can't be accessed any more.
    daemon->SetHandler(name, [](const SendRecord&, VARIANT*) {
      ovlen::standin::InjectFailure("SafeArrayAccessData", 1000);
      return S_OK;
    });
    VARIANT result = Empty();
    Send(mode, 3, name.data(), payload, &result);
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
#endif

}  // namespace
}  // namespace batcher_test
