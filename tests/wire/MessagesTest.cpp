// The RPC messages: each kind round trips, the documented frames are byte
// exact, and hostile bodies are rejected with a reason and without a large
// allocation.
#include <gtest/gtest.h>

#include <functional>
#include <msgpack.hpp>

#include "CountingAllocator.h"
#include "OvlenTypes.h"
#include "WireTestSupport.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::ole::Variant;
using namespace ovlen::wire;
using namespace wire_test;

Message Decode(const std::string& frame) {
  Message m;
  std::string why;
  EXPECT_TRUE(DecodeMessage(BodyOf(frame), &m, &why)) << why;
  return m;
}

Variant I4(LONG v) {
  Variant r = Scalar(VT_I4);
  r->lVal = v;
  return r;
}

TEST(Messages, EveryKindRoundTrips) {
  std::string f;
  ASSERT_EQ(AppendHello(1, Hello{kProtocolVersion, L"svc.one-2_x", 4242}, &f), S_OK);
  Message m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kRequest);
  EXPECT_EQ(m.method, Method::kHello);
  EXPECT_EQ(m.methodName, "hello");
  EXPECT_EQ(m.msgid, 1u);
  EXPECT_EQ(m.hello.version, kProtocolVersion);
  EXPECT_EQ(m.hello.service, L"svc.one-2_x");
  EXPECT_EQ(m.hello.pid, 4242u);

  f.clear();
  ASSERT_EQ(AppendHelloResult(0xFFFFFFFFu, HelloResult{1, "ovlen-daemon 1.0 \xc3\xa9", 500, 3}, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kResponse);
  EXPECT_EQ(m.msgid, 0xFFFFFFFFu);
  ASSERT_TRUE(m.helloResult.has_value());
  EXPECT_FALSE(m.error.has_value());
  EXPECT_EQ(m.helloResult->daemon, "ovlen-daemon 1.0 \xc3\xa9");
  EXPECT_EQ(m.helloResult->heartbeatMs, 500u);
  EXPECT_EQ(m.helloResult->heartbeatMisses, 3u);

  f.clear();
  ASSERT_EQ(AppendError(3, ErrorInfo{kErrorUnknownMethod, "unknown method"}, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kResponse);
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->code, kErrorUnknownMethod);
  EXPECT_EQ(m.error->message, "unknown method");
  EXPECT_FALSE(m.helloResult.has_value());

  f.clear();
  const Variant payload = Str(L"topic");
  ASSERT_EQ(AppendSend(L"Subscribe", *payload, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kNotification);
  EXPECT_EQ(m.method, Method::kSend);
  EXPECT_EQ(m.name, L"Subscribe");
  EXPECT_EQ(Difference(*m.payload, *payload), "");

  f.clear();
  ASSERT_EQ(AppendCall(77, L"\u00dcbersicht", *payload, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kRequest);
  EXPECT_EQ(m.method, Method::kCall);
  EXPECT_EQ(m.msgid, 77u);
  EXPECT_EQ(m.name, L"\u00dcbersicht");

  f.clear();
  const Variant reply = I4(-5);
  ASSERT_EQ(AppendCallResult(77, DISP_E_TYPEMISMATCH, *reply, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kResponse);
  EXPECT_EQ(m.hresult, DISP_E_TYPEMISMATCH);
  EXPECT_FALSE(m.helloResult.has_value());
  EXPECT_FALSE(m.error.has_value());
  EXPECT_EQ(Difference(*m.payload, *reply), "");

  f.clear();
  ASSERT_EQ(AppendCallback(L"svc", L"Status", *reply, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.method, Method::kCallback);
  EXPECT_EQ(m.first, L"svc");
  EXPECT_EQ(m.name, L"Status");

  for (Method e : {Method::kDaemonQuit, Method::kAgentFailed, Method::kAgentInitialized, Method::kPing}) {
    f.clear();
    ASSERT_EQ(AppendEvent(e, &f), S_OK);
    m = Decode(f);
    EXPECT_EQ(m.kind, Message::Kind::kNotification);
    EXPECT_EQ(m.method, e);
    EXPECT_EQ(m.methodName, MethodName(e));
  }
  std::string unchanged = "x";
  EXPECT_EQ(AppendEvent(Method::kSend, &unchanged), E_INVALIDARG);
  EXPECT_EQ(unchanged, "x");

  f.clear();
  ASSERT_EQ(AppendBye("daemon stopping", &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.method, Method::kBye);
  EXPECT_EQ(m.reason, "daemon stopping");
}

TEST(Messages, FramesAppendOneAfterAnother) {
  std::string stream;
  ASSERT_EQ(AppendEvent(Method::kPing, &stream), S_OK);
  ASSERT_EQ(AppendBye("done", &stream), S_OK);
  FrameReader reader;
  reader.Feed(stream.data(), stream.size());
  std::string_view body;
  Message m;
  std::string why;
  ASSERT_EQ(reader.Next(&body), FrameReader::Status::kFrame);
  ASSERT_TRUE(DecodeMessage(body, &m, &why)) << why;
  EXPECT_EQ(m.method, Method::kPing);
  ASSERT_EQ(reader.Next(&body), FrameReader::Status::kFrame);
  ASSERT_TRUE(DecodeMessage(body, &m, &why)) << why;
  EXPECT_EQ(m.method, Method::kBye);
  EXPECT_EQ(m.reason, "done");
  EXPECT_EQ(reader.Next(&body), FrameReader::Status::kNeedMore);
}

// The examples of docs/protocol.md, byte for byte.
TEST(Messages, DocumentedFramesAreByteExact) {
  std::string f;
  ASSERT_EQ(AppendHello(1, Hello{1, L"demo", 4242}, &f), S_OK);
  EXPECT_EQ(ToHex(f),
            "00 00 00 28 94 00 01 a5 68 65 6c 6c 6f 91 83 a7 76 65 72 73 69 6f 6e 01 a7 73 65 72 76 69 63 65 "
            "a4 64 65 6d 6f a3 70 69 64 cd 10 92");
  f.clear();
  ASSERT_EQ(AppendHelloResult(1, HelloResult{1, "d 1", 1000, 3}, &f), S_OK);
  EXPECT_EQ(ToHex(f),
            "00 00 00 3b 94 01 01 c0 84 a7 76 65 72 73 69 6f 6e 01 a6 64 61 65 6d 6f 6e a3 64 20 31 ac 68 65 "
            "61 72 74 62 65 61 74 5f 6d 73 cd 03 e8 b0 68 65 61 72 74 62 65 61 74 5f 6d 69 73 73 65 73 03");
  f.clear();
  Variant ui8 = Scalar(VT_UI8);
  ui8->ullVal = 1;
  ASSERT_EQ(AppendCall(7, L"Echo", *ui8, &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 18 94 00 07 a4 63 61 6c 6c 92 a4 45 63 68 6f d7 04 00 00 00 00 00 00 00 01");
  f.clear();
  Variant one = I4(1), a = Str(L"a");
  const Variant row = Array(VT_VARIANT, {{0, 2}}, List({&one, &a}));
  ASSERT_EQ(AppendCallResult(7, E_FAIL, *row, &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 14 94 01 07 c0 92 d2 80 00 40 05 93 0c 91 92 00 02 92 01 a1 61");
  f.clear();
  ASSERT_EQ(AppendCallback(L"svc", L"Tick", *Scalar(VT_NULL), &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 18 93 02 a8 63 61 6c 6c 62 61 63 6b 93 a3 73 76 63 a4 54 69 63 6b c7 00 01");
  f.clear();
  ASSERT_EQ(AppendEvent(Method::kPing, &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 08 93 02 a4 70 69 6e 67 90");
  f.clear();
  ASSERT_EQ(AppendError(2, ErrorInfo{kErrorUnsupportedVersion, "unsupported protocol version"}, &f), S_OK);
  EXPECT_EQ(ToHex(f),
            "00 00 00 23 94 01 02 92 01 bc 75 6e 73 75 70 70 6f 72 74 65 64 20 70 72 6f 74 6f 63 6f 6c 20 76 "
            "65 72 73 69 6f 6e c0");
}

// The conversation of docs/protocol.md section 8, byte for byte, each message
// built as the library and the reference daemon build it.
TEST(Messages, TheDocumentedConversationIsByteExact) {
  using namespace ovlen::protocol;
  const RequestKey key = ovlen::ComposeRequestKey(static_cast<TALQ::EFunctionType>(3), 4242, 7);
  ASSERT_EQ(key, 0x3000109200000007ull);
  const auto type3 = static_cast<TALQ::EFunctionType>(3);
  const DataEntry entry{key, 101.5, 1, 1767225600000000ull};
  Variant ui8 = Scalar(VT_UI8);
  ui8->ullVal = key;
  Variant pending = Scalar(VT_ERROR);
  pending->scode = kMirqPending;
  Variant subscriptions, cancellations, reply, empty;
  {
    GetDataWriter writer(1);
    writer.Put(0, 3, key, *Str(L"bid"));
    ASSERT_TRUE(writer.Finish(subscriptions.get()));
    CancelTopicsWriter cancel(1);
    cancel.Put(0, key, false);
    ASSERT_TRUE(cancel.Finish(cancellations.get()));
  }
  ASSERT_EQ(S_OK, BuildDataReply({entry}, reply.get()));
  ASSERT_EQ(S_OK, BuildDataReply({}, empty.get()));
  const OwnedEnvelope fetch(type3, *I4(0)), byId(type3, *ui8);
  struct Case {
    const char* what;
    std::function<HRESULT(std::string*)> append;
    const char* hex;
  };
  const Case cases[] = {
      {"GetData", [&](std::string* f) { return AppendSend(kGetData, *subscriptions, f); },
       "00 00 00 29 93 02 a4 73 65 6e 64 92 a7 47 65 74 44 61 74 61 93 0c 92 92 00 01 92 00 03 93 03 d7 04 30 00 10 "
       "92 00 00 00 07 a3 62 69 64"},
      {"DataReady", [&](std::string* f) { return AppendCallback(L"demo", kDataReady, *I4(3), f); },
       "00 00 00 1c 93 02 a8 63 61 6c 6c 62 61 63 6b 93 a4 64 65 6d 6f a9 44 61 74 61 52 65 61 64 79 03"},
      {"GetUpdatedData", [&](std::string* f) { return AppendCall(2, kGetUpdatedData, fetch.value(), f); },
       "00 00 00 21 94 00 02 a4 63 61 6c 6c 92 ae 47 65 74 55 70 64 61 74 65 64 44 61 74 61 93 0c 91 92 00 02 92 03 "
       "00"},
      {"its data reply", [&](std::string* f) { return AppendCallResult(2, S_OK, *reply, f); },
       "00 00 00 37 94 01 02 c0 92 00 93 0c 92 92 00 04 92 00 01 94 d7 04 30 00 10 92 00 00 00 07 cb 40 59 60 00 00 "
       "00 00 00 d7 04 00 00 00 00 00 00 00 01 d7 04 00 06 47 48 46 20 40 00"},
      {"nothing pending", [&](std::string* f) { return AppendCallResult(3, S_FALSE, *empty, f); },
       "00 00 00 10 94 01 03 c0 92 01 93 0c 92 92 00 04 92 00 00 90"},
      {"GetDataByID", [&](std::string* f) { return AppendCall(4, kGetDataByID, byId.value(), f); },
       "00 00 00 27 94 00 04 a4 63 61 6c 6c 92 ab 47 65 74 44 61 74 61 42 79 49 44 93 0c 91 92 00 02 92 03 d7 04 30 "
       "00 10 92 00 00 00 07"},
      {"GetMirqStatus", [&](std::string* f) { return AppendSend(kGetMirqStatus, *I4(kGetMirqStatusValue), f); },
       "00 00 00 17 93 02 a4 73 65 6e 64 92 ad 47 65 74 4d 69 72 71 53 74 61 74 75 73 00"},
      {"MirqStatus pending", [&](std::string* f) { return AppendCallback(L"demo", kMirqStatus, *pending, f); },
       "00 00 00 22 93 02 a8 63 61 6c 6c 62 61 63 6b 93 a4 64 65 6d 6f aa 4d 69 72 71 53 74 61 74 75 73 d6 02 00 00 "
       "00 01"},
      {"CancelTopics", [&](std::string* f) { return AppendSend(kCancelTopics, *cancellations, f); },
       "00 00 00 2a 93 02 a4 73 65 6e 64 92 ac 43 61 6e 63 65 6c 54 6f 70 69 63 73 93 0c 92 92 00 01 92 00 02 92 d7 "
       "04 30 00 10 92 00 00 00 07 c2"},
      {"a key it does not have", [&](std::string* f) { return AppendCallResult(5, S_FALSE, *Scalar(VT_EMPTY), f); },
       "00 00 00 07 94 01 05 c0 92 01 c0"},
      {"bye", [&](std::string* f) { return AppendBye("client closing", f); },
       "00 00 00 16 93 02 a3 62 79 65 91 ae 63 6c 69 65 6e 74 20 63 6c 6f 73 69 6e 67"},
      {"daemon_quit", [&](std::string* f) { return AppendEvent(Method::kDaemonQuit, f); },
       "00 00 00 0f 93 02 ab 64 61 65 6d 6f 6e 5f 71 75 69 74 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f;
    ASSERT_EQ(S_OK, c.append(&f));
    EXPECT_EQ(ToHex(f), c.hex);
  }
}

// Section 7's nesting limit in arrays: a payload holds at most 14 VT_VARIANT
// arrays nested one in another (each costs two levels), both ways.
TEST(Messages, APayloadHoldsFourteenNestedArrays) {
  for (int arrays : {14, 15}) {
    SCOPED_TRACE(arrays);
    Variant value = I4(1);
    for (int i = 0; i < arrays; ++i) value = Array(VT_VARIANT, {{0, 1}}, List({&value}));
    std::string f;
    const HRESULT packed = AppendCall(1, L"n", *value, &f);
    // [0, 1, "call", ["n", [12, [[0, 1]], [ ... 1 ... ]]]]
    std::string body = Hex("94 00 01 a4 63 61 6c 6c 92 a1 6e");
    for (int i = 0; i < arrays; ++i) body += Hex("93 0c 91 92 00 01 91");
    body += Hex("01");
    Message m;
    std::string why;
    const bool decoded = DecodeMessage(body, &m, &why);
    if (arrays == 14) {
      EXPECT_EQ(S_OK, packed);
      EXPECT_EQ(BodyOf(f), body);
      EXPECT_TRUE(decoded) << why;
    } else {
      EXPECT_EQ(E_INVALIDARG, packed);
      EXPECT_FALSE(decoded);
      EXPECT_NE(std::string::npos, why.find("nesting")) << why;
    }
  }
}

TEST(Messages, UnknownMethodsAndOtherVersionsAreWellFormed) {
  struct Case {
    const char* name;
    const char* hex;
    Message::Kind kind;
    const char* method;
  };
  const Case cases[] = {
      // [0, 5, "stats", [1, {"a": nil}]]: an unknown request, params skipped
      {"unknown_request", "94 00 05 a5 73 74 61 74 73 92 01 81 a1 61 c0", Message::Kind::kRequest, "stats"},
      // [2, "later", []]
      {"unknown_notification", "93 02 a5 6c 61 74 65 72 90", Message::Kind::kNotification, "later"},
      // [0, 1, "send", ["n", nil]]: "send" is a notification, so as a request it is unknown
      {"send_as_request", "94 00 01 a4 73 65 6e 64 92 a1 6e c0", Message::Kind::kRequest, "send"},
      // [2, "call", ["n", nil]]
      {"call_as_notification", "93 02 a4 63 61 6c 6c 92 a1 6e c0", Message::Kind::kNotification, "call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    std::string why;
    ASSERT_TRUE(DecodeMessage(Hex(c.hex), &m, &why)) << why;
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.method, Method::kUnknown);
    EXPECT_EQ(m.methodName, c.method);
  }
  // A hello of version 2 with only a version (and an unknown key) decodes, so
  // that the daemon can answer "unsupported protocol version".
  // [0, 9, "hello", [{"version": 2, "x": [1]}]]
  Message m;
  std::string why;
  ASSERT_TRUE(DecodeMessage(Hex("94 00 09 a5 68 65 6c 6c 6f 91 82 a7 76 65 72 73 69 6f 6e 02 a1 78 91 01"), &m,
                            &why))
      << why;
  EXPECT_EQ(m.method, Method::kHello);
  EXPECT_EQ(m.hello.version, 2u);
  // Version first: [0, 9, "hello", [{"service": 7, "version": 2, "pid": "x"}]] is
  // of version 2 whatever the types of the others.
  ASSERT_TRUE(DecodeMessage(Hex("94 00 09 a5 68 65 6c 6c 6f 91 83 a7 73 65 72 76 69 63 65 07 a7 76 65 72 73 69 6f 6e "
                                "02 a3 70 69 64 a1 78"),
                            &m, &why))
      << why;
  EXPECT_EQ(m.hello.version, 2u);
  // Version 1 needs service and pid: [0, 9, "hello", [{"version": 1}]]
  EXPECT_FALSE(DecodeMessage(Hex("94 00 09 a5 68 65 6c 6c 6f 91 81 a7 76 65 72 73 69 6f 6e 01"), &m, &why));
  EXPECT_TRUE(m.badParams);
  EXPECT_EQ(m.msgid, 9u);
}

TEST(Messages, ServiceIdentifiers) {
  EXPECT_TRUE(IsValidService(L"a"));
  EXPECT_TRUE(IsValidService(L"Ovlen.Daemon_1-x"));
  EXPECT_TRUE(IsValidService(L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"));
  EXPECT_TRUE(IsValidService(std::wstring(kMaxServiceChars, L'z')));
  EXPECT_FALSE(IsValidService(L""));
  EXPECT_FALSE(IsValidService(std::wstring(kMaxServiceChars + 1, L'z')));
  EXPECT_FALSE(IsValidService(L"../x"));
  EXPECT_FALSE(IsValidService(L"a b"));
  EXPECT_FALSE(IsValidService(L"caf\u00e9"));
}

// --- hostile bodies ------------------------------------------------------------

// Decodes `body` expecting a rejection, and checks the heap it took.
::testing::AssertionResult Rejected(const std::string& body, const char* reasonPart, bool* badParams = nullptr) {
  counting_allocator::ResetPeak();
  const long long before = counting_allocator::Live();
  Message m;
  std::string why;
  const bool ok = DecodeMessage(body, &m, &why);
  if (badParams != nullptr) *badParams = m.badParams;
  const long long used = counting_allocator::Peak() - before;
  const long long bound = static_cast<long long>(kDecodeBytesPerByte * body.size() + kDecodeSlackBytes);
  if (used > bound) return ::testing::AssertionFailure() << "allocated " << used << " bytes, bound " << bound;
  if (ok) return ::testing::AssertionFailure() << "accepted";
  if (why.empty()) return ::testing::AssertionFailure() << "no reason";
  if (reasonPart != nullptr && why.find(reasonPart) == std::string::npos) {
    return ::testing::AssertionFailure() << "reason \"" << why << "\" lacks \"" << reasonPart << "\"";
  }
  if (m.payload->vt != VT_EMPTY) return ::testing::AssertionFailure() << "payload left set";
  return ::testing::AssertionSuccess() << why;
}

// [2, "send", ["n", <variant>]]
std::string Send(const std::string& variantHex) { return Hex("93 02 a4 73 65 6e 64 92 a1 6e") + Hex(variantHex); }

TEST(Messages, HostileBodiesAreRejectedWithoutLargeAllocations) {
  const std::string depth(100000, '\x91');
  std::string deepVariant;
  for (int i = 0; i < 100000 / 7; ++i) deepVariant += "93 0c 91 92 00 01 91 ";
  deepVariant += "c0";
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "no bytes"},
      {"never_used_byte", Hex("c1"), "not MessagePack"},
      {"str_4gib_header", Hex("db ff ff ff ff 00 00 00 00 00"), "truncated"},
      {"str_4gib_in_payload", Send("db ff ff ff ff 61"), "truncated"},
      {"bin_4gib_in_payload", Send("c6 ff ff ff ff 61"), "truncated"},
      {"ext_4gib_in_payload", Send("c9 ff ff ff fe 03 61"), "truncated"},
      {"ext_length_wraps", Send("c9 ff ff ff ff 07"), nullptr},
      {"envelope_2p32_header", Hex("dd ff ff ff ff 00 00 00 00 00"), "message array of 4294967295"},
      {"array_2p32_header_in_params", Hex("93 02 a1 78 dd ff ff ff ff 00 00 00 00 00"), "fewer bytes"},
      {"map_2p32_header_in_params", Hex("93 02 a1 78 91 df ff ff ff ff 00 00 00 00 00"), "fewer bytes"},
      {"map_2p32_header_in_hello", Hex("94 00 01 a5 68 65 6c 6c 6f 91 df ff ff ff ff"), "fewer bytes"},
      {"array_2p32_elements", Send("93 0c 91 92 d2 80 00 00 00 ce ff ff ff ff dd ff ff ff ff"), "fewer bytes"},
      {"array_2p32_product", Send("93 0c 92 92 d2 80 00 00 00 ce ff ff ff ff 92 d2 80 00 00 00 ce ff ff ff ff 90"), "dimensions make"},
      {"array_1m_elements_in_few_bytes", Send("93 0c 91 92 00 ce 00 10 00 00 dd 00 10 00 00 c0"), "fewer bytes"},
      {"array_count_just_too_big", Send("93 0c 91 92 00 03 93 01 02"), "fewer bytes"},
      {"depth_100000_envelope", depth + Hex("c0"), "message array of 1"},
      {"depth_100000_params", Hex("93 02 a1 78") + depth + Hex("c0"), "deeper than 32"},
      {"depth_100000_variant", Send(deepVariant), "deeper than 32"},
      {"trailing_byte", Hex("93 02 a4 70 69 6e 67 90 c0"), "trailing bytes"},
      {"truncated", Hex("93 02 a4 70 69 6e 67"), "truncated"},
      {"not_an_array", Hex("82 01 02 03 04"), "a map where"},
      {"envelope_of_2", Hex("92 02 a4"), "message array of 2"},
      {"envelope_of_5", Hex("95 00 01 a1 78 90 c0"), "message array of 5"},
      {"kind_3", Hex("94 03 01 a1 78 90"), "kind 3"},
      {"kind_negative", Hex("94 ff 01 a1 78 90"), "kind -1"},
      {"request_of_3", Hex("93 00 01 a1 78"), "4 elements, not 3"},
      {"notification_of_4", Hex("94 02 a4 70 69 6e 67 90 c0"), "3 elements, not 4"},
      {"msgid_2p32", Hex("94 00 cf 00 00 00 01 00 00 00 00 a4 63 61 6c 6c 92 a1 6e c0"), "msgid"},
      {"msgid_negative", Hex("94 00 ff a4 63 61 6c 6c 92 a1 6e c0"), "msgid"},
      {"unknown_ext", Send("d4 11 00"), "unknown ext type 17"},
      {"timestamp_ext", Send("d6 ff 00 00 00 00"), "unknown ext type -1"},
      {"ext_null_with_a_byte", Send("d4 01 00"), "ext 1 of 1 bytes"},
      {"ext_error_short", Send("d5 02 00 00"), "ext 2 of 2 bytes"},
      {"ext_ui4_long", Send("d7 03 00 00 00 00 00 00 00 01"), "ext 3 of 8 bytes"},
      {"ext_ui8_short", Send("d6 04 00 00 00 01"), "ext 4 of 4 bytes"},
      {"ext_i8_long", Send("d8 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"), "ext 5 of 16 bytes"},
      {"ext_date_short", Send("d6 06 00 00 00 01"), "ext 6 of 4 bytes"},
      {"ext_utf16_odd", Send("c7 03 07 00 41 00"), "odd length"},
      {"ext_i1_long", Send("d5 08 00 01"), "ext 8 of 2 bytes"},
      {"ext_ui1_empty", Send("c7 00 09"), "ext 9 of 0 bytes"},
      {"ext_i2_short", Send("d4 0a 01"), "ext 10 of 1 bytes"},
      {"ext_ui2_long", Send("d6 0b 00 00 00 01"), "ext 11 of 4 bytes"},
      {"ext_int_long", Send("d7 0c 00 00 00 00 00 00 00 01"), "ext 12 of 8 bytes"},
      {"ext_uint_short", Send("d5 0d 00 01"), "ext 13 of 2 bytes"},
      {"ext_cy_short", Send("d6 0e 00 00 00 01"), "ext 14 of 4 bytes"},
      {"ext_decimal_short", Send("d7 0f 00 00 00 00 00 00 00 01"), "ext 15 of 8 bytes"},
      {"ext_decimal_scale_29", Send("d8 0f 00 00 1d 00 00 00 00 00 00 00 00 00 00 00 00 01"), "scale 29"},
      {"ext_decimal_scale_255", Send("d8 0f 00 00 ff 80 00 00 00 00 00 00 00 00 00 00 00 01"), "scale 255"},
      {"ext_decimal_sign_1", Send("d8 0f 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01"), "sign byte 1"},
      {"ext_decimal_sign_81", Send("d8 0f 00 00 00 81 00 00 00 00 00 00 00 00 00 00 00 01"), "sign byte 129"},
      {"ext_decimal_reserved", Send("d8 0f 00 0e 00 00 00 00 00 00 00 00 00 00 00 00 00 01"), "reserved"},
      {"ext_decimal_bad_in_array", Send("93 0e 91 92 00 01 91 d8 0f 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 01"),
       "sign byte 2"},
      {"ext_r4_long", Send("d7 10 3f f8 00 00 00 00 00 00"), "ext 16 of 8 bytes"},
      {"utf8_bad_continuation", Send("a2 c3 28"), "UTF-8"},
      {"utf8_overlong_nul", Send("a2 c0 80"), "UTF-8"},
      {"utf8_overlong_slash", Send("a3 e0 80 af"), "UTF-8"},
      {"utf8_surrogate", Send("a3 ed a0 80"), "UTF-8"},
      {"utf8_over_10ffff", Send("a4 f4 90 80 80"), "UTF-8"},
      {"utf8_truncated", Send("a2 e2 82"), "UTF-8"},
      {"utf8_lone_continuation", Send("a1 80"), "UTF-8"},
      {"utf8_f8", Send("a5 f8 88 80 80 80"), "UTF-8"},
      {"utf8_in_name", Hex("93 02 a4 73 65 6e 64 92 a1 ff c0"), "UTF-8"},
      {"utf8_in_method", Hex("93 02 a1 ff 90"), "UTF-8"},
      {"utf8_in_bye", Hex("93 02 a3 62 79 65 91 a1 fe"), "UTF-8"},
      {"int_2p31", Send("ce 80 00 00 00"), "int32"},
      {"int_minus_2p31_minus_1", Send("d3 ff ff ff ff 7f ff ff ff"), "int32"},
      {"int_uint64_max", Send("cf ff ff ff ff ff ff ff ff"), "int32"},
      {"bin_payload", Send("c4 01 00"), "bin where"},
      {"map_payload", Send("80"), "a map where"},
      {"array_of_2", Send("92 0c 91"), "array variant of 2"},
      {"array_of_4", Send("94 0c 91 92 00 00 90 c0"), "array variant of 4"},
      {"array_0_dims", Send("93 0c 90 90"), "0 dimensions"},
      {"array_9_dims", Send("93 03 99 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 "
                            "92 00 01 91 01"),
       "9 dimensions"},
      {"array_count_mismatch", Send("93 0c 91 92 00 02 91 01"), "1 elements where the dimensions make 2"},
      {"array_count_mismatch_2d", Send("93 03 92 92 00 02 92 00 02 93 01 02 03"), "dimensions make 4"},
      {"array_element_str_in_i4", Send("93 03 91 92 00 01 91 a1 78"), "does not match"},
      {"array_element_float_in_i4", Send("93 03 91 92 00 01 91 cb 3f f8 00 00 00 00 00 00"), "does not match"},
      {"array_element_int_in_r8", Send("93 05 91 92 00 01 91 01"), "does not match"},
      {"array_element_i4_in_ui4", Send("93 13 91 92 00 01 91 01"), "does not match"},
      {"array_element_nil_in_bstr", Send("93 08 91 92 00 01 91 c0"), "nil where"},
      {"array_element_array_in_i4", Send("93 03 91 92 00 01 91 93 03 91 92 00 00 90"), "an array where"},
      {"array_element_null_in_error", Send("93 0a 91 92 00 01 91 c7 00 01"), "does not match"},
      {"array_element_i4_in_i2", Send("93 02 91 92 00 01 91 01"), "does not match"},
      {"array_element_ui2_in_i2", Send("93 02 91 92 00 01 91 d5 0b 00 01"), "does not match"},
      {"array_element_int_in_i4", Send("93 03 91 92 00 01 91 d6 0c 00 00 00 01"), "does not match"},
      {"array_element_float_in_r4", Send("93 04 91 92 00 01 91 cb 3f f8 00 00 00 00 00 00"), "does not match"},
      {"array_element_i8_in_cy", Send("93 06 91 92 00 01 91 d7 05 00 00 00 00 00 00 00 01"), "does not match"},
      {"array_element_type_unknown", Send("93 0d 91 92 00 00 90"), "element type 13"},
      {"array_element_type_dispatch", Send("93 09 91 92 00 00 90"), "element type 9"},
      {"array_element_type_record", Send("93 24 91 92 00 00 90"), "element type 36"},
      {"array_element_type_empty", Send("93 00 91 92 00 00 90"), "element type 0"},
      {"array_element_type_array_flag", Send("93 cd 20 0c 91 92 00 00 90"), "element type"},
      {"array_element_type_str", Send("93 a1 78 91 92 00 00 90"), "a string where"},
      {"array_bound_of_3", Send("93 0c 91 93 00 01 00 91 c0"), "bound of 3"},
      {"array_bound_not_array", Send("93 0c 91 00 90"), "an integer where"},
      {"array_lbound_over_int32", Send("93 0c 91 92 ce 80 00 00 00 00 90"), "lbound"},
      {"array_count_negative", Send("93 0c 91 92 00 ff 90"), "count"},
      {"array_bounds_past_index", Send("93 0c 91 92 ce 7f ff ff ff 02 92 c0 c0"), "past the largest index"},
      {"array_bounds_map", Send("93 0c 80 90"), "a map where"},
      {"hello_key_twice", Hex("94 00 01 a5 68 65 6c 6c 6f 91 83 a7 76 65 72 73 69 6f 6e 01 a7 76 65 72 73 69 6f 6e "
                              "01 a3 70 69 64 01"),
       "twice"},
      {"hello_int_key", Hex("94 00 01 a5 68 65 6c 6c 6f 91 81 01 01"), "an integer where a string map key"},
      {"hello_no_version", Hex("94 00 01 a5 68 65 6c 6c 6f 91 80"), "without a version"},
      {"response_error_and_result", Hex("94 01 01 92 01 a1 78 92 00 c0"), "both"},
      {"response_neither", Hex("94 01 01 c0 c0"), "neither"},
      {"response_error_of_3", Hex("94 01 01 93 01 a1 78 c0 c0"), "error array of 3"},
      {"response_result_int", Hex("94 01 01 c0 01"), "an integer where a result"},
      {"response_hresult_over_int32", Hex("94 01 01 c0 92 ce 80 00 40 05 c0"), "int32"},
      {"call_params_of_1", Hex("94 00 01 a4 63 61 6c 6c 91 a1 6e"), "takes 2 params, not 1"},
      {"callback_params_of_2", Hex("93 02 a8 63 61 6c 6c 62 61 63 6b 92 a1 6e a1 6e"), "takes 3 params"},
      {"ping_with_a_param", Hex("93 02 a4 70 69 6e 67 91 c0"), "takes 0 params"},
      {"params_not_array", Hex("93 02 a4 70 69 6e 67 c0"), "nil where a params array"},
      {"unknown_method_params_not_array", Hex("93 02 a1 78 c0"), "nil where a params array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Rejected(c.body, c.reason)) << c.name;
  }
}

// Depth counts every container of the frame: 32 fit, 33 do not.
TEST(Messages, NestingLimitCountsTheEnvelope) {
  // [2, "send", ["n", v]] with v a chain of VT_VARIANT arrays of one element.
  auto chain = [](int arrays) {
    std::string v = "07";
    for (int i = 0; i < arrays; ++i) v = "93 0c 91 92 00 01 91 " + v;
    return Send(v);
  };
  // Envelope and params take 2; each array 2 (itself, its elements), its bound 3.
  Message m;
  std::string why;
  EXPECT_TRUE(DecodeMessage(chain(14), &m, &why)) << why;  // the last bound pair is the 31st container
  EXPECT_TRUE(Rejected(chain(15), "deeper than 32"));
  // The params of an unknown method may be nested too: [2, "x", [[[...]]]].
  auto skipped = [](int arrays) { return Hex("93 02 a1 78") + std::string(arrays, '\x91') + Hex("c0"); };
  EXPECT_TRUE(DecodeMessage(skipped(31), &m, &why)) << why;  // 32 open containers
  EXPECT_EQ(m.method, Method::kUnknown);
  EXPECT_TRUE(Rejected(skipped(32), "deeper than 32"));
}

// A value of the wrong type, count or range in each position of each
// message is rejected; a fault inside the params says so (badParams).
struct Node {
  enum Kind { kNil, kInt, kStr, kArray, kMap, kRaw } kind = kNil;
  long long i = 0;
  std::string s;  // kStr text, kRaw packed bytes (a variant)
  std::vector<Node> items;  // kMap: key, value, key, value...
  static Node Int(long long v) { Node n; n.kind = kInt; n.i = v; return n; }
  static Node Str(std::string v) { Node n; n.kind = kStr; n.s = std::move(v); return n; }
  static Node Raw(std::string hex) { Node n; n.kind = kRaw; n.s = Hex(hex); return n; }
  static Node Arr(std::vector<Node> v) { Node n; n.kind = kArray; n.items = std::move(v); return n; }
  static Node Map(std::vector<Node> v) { Node n; n.kind = kMap; n.items = std::move(v); return n; }
};

void Pack(const Node& n, msgpack::packer<msgpack::sbuffer>& pk, msgpack::sbuffer& buffer) {
  switch (n.kind) {
    case Node::kNil: pk.pack_nil(); break;
    case Node::kInt: pk.pack_int64(n.i); break;
    case Node::kStr: pk.pack_str(static_cast<uint32_t>(n.s.size())); pk.pack_str_body(n.s.data(), static_cast<uint32_t>(n.s.size())); break;
    case Node::kRaw: buffer.write(n.s.data(), n.s.size()); break;
    case Node::kArray:
      pk.pack_array(static_cast<uint32_t>(n.items.size()));
      for (const Node& c : n.items) Pack(c, pk, buffer);
      break;
    case Node::kMap:
      pk.pack_map(static_cast<uint32_t>(n.items.size() / 2));
      for (const Node& c : n.items) Pack(c, pk, buffer);
      break;
  }
}

std::string Packed(const Node& n) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  Pack(n, pk, buffer);
  return std::string(buffer.data(), buffer.size());
}

// Calls f(mutated tree, path) for every wrong replacement of every node.
void ForEachMutation(Node& root, Node& n, std::vector<size_t>& path,
                     const std::function<void(const std::vector<size_t>&, const char*)>& f) {
  const Node saved = n;
  auto tryWith = [&](Node replacement, const char* what) {
    n = std::move(replacement);
    f(path, what);
    n = saved;
  };
  switch (saved.kind) {
    case Node::kNil: tryWith(Node::Int(7), "nil->int"); break;
    case Node::kInt:
      tryWith(Node::Str("x"), "int->str");
      tryWith(Node::Int(1ll << 32), "int->2^32");
      break;
    case Node::kStr: tryWith(Node::Int(7), "str->int"); break;
    case Node::kRaw: tryWith(Node::Map({}), "variant->map"); break;
    case Node::kArray: {
      tryWith(Node::Map({}), "array->map");
      Node longer = saved;
      longer.items.push_back(Node());
      tryWith(longer, "array+1");
      if (!saved.items.empty()) {
        Node shorter = saved;
        shorter.items.pop_back();
        tryWith(shorter, "array-1");
      }
      break;
    }
    case Node::kMap: tryWith(Node::Arr({}), "map->array"); break;
  }
  for (size_t k = 0; k < n.items.size(); ++k) {
    path.push_back(k);
    ForEachMutation(root, n.items[k], path, f);
    path.pop_back();
  }
}

TEST(Messages, WrongTypesInEveryPositionAreRejected) {
  const Node arrayVariant = Node::Arr({Node::Int(12), Node::Arr({Node::Arr({Node::Int(0), Node::Int(1)})}),
                                      Node::Arr({Node::Raw("d6 03 00 00 00 01")})});
  const Node typedArray = Node::Arr({Node::Int(3), Node::Arr({Node::Arr({Node::Int(-1), Node::Int(2)})}),
                                    Node::Arr({Node::Int(5), Node::Int(6)})});
  struct Shape {
    const char* name;
    Node message;
    size_t paramsIndex;  // where the params sit in the envelope (0: none)
  };
  std::vector<Shape> shapes = {
      {"hello", Node::Arr({Node::Int(0), Node::Int(1), Node::Str("hello"),
                           Node::Arr({Node::Map({Node::Str("version"), Node::Int(1), Node::Str("service"),
                                                 Node::Str("s"), Node::Str("pid"), Node::Int(9)})})}),
       3},
      {"hello_result", Node::Arr({Node::Int(1), Node::Int(1), Node(),
                                  Node::Map({Node::Str("version"), Node::Int(1), Node::Str("daemon"), Node::Str("d"),
                                             Node::Str("heartbeat_ms"), Node::Int(5),
                                             Node::Str("heartbeat_misses"), Node::Int(3)})}),
       0},
      {"error", Node::Arr({Node::Int(1), Node::Int(1), Node::Arr({Node::Int(2), Node::Str("m")}), Node()}), 0},
      {"send", Node::Arr({Node::Int(2), Node::Str("send"), Node::Arr({Node::Str("n"), Node::Raw("c3")})}), 2},
      {"send_array", Node::Arr({Node::Int(2), Node::Str("send"), Node::Arr({Node::Str("n"), arrayVariant})}), 2},
      {"call", Node::Arr({Node::Int(0), Node::Int(4), Node::Str("call"), Node::Arr({Node::Str("n"), typedArray})}),
       3},
      {"call_result", Node::Arr({Node::Int(1), Node::Int(4), Node(), Node::Arr({Node::Int(0), Node::Raw("a1 78")})}),
       0},
      {"callback", Node::Arr({Node::Int(2), Node::Str("callback"),
                              Node::Arr({Node::Str("f"), Node::Str("DataReady"), Node::Raw("c0")})}),
       2},
      {"daemon_quit", Node::Arr({Node::Int(2), Node::Str("daemon_quit"), Node::Arr({})}), 2},
      {"agent_failed", Node::Arr({Node::Int(2), Node::Str("agent_failed"), Node::Arr({})}), 2},
      {"agent_initialized", Node::Arr({Node::Int(2), Node::Str("agent_initialized"), Node::Arr({})}), 2},
      {"ping", Node::Arr({Node::Int(2), Node::Str("ping"), Node::Arr({})}), 2},
      {"bye", Node::Arr({Node::Int(2), Node::Str("bye"), Node::Arr({Node::Str("r")})}), 2},
  };
  int mutations = 0;
  for (Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Message m;
    std::string why;
    ASSERT_TRUE(DecodeMessage(Packed(shape.message), &m, &why)) << why;
    std::vector<size_t> path;
    ForEachMutation(shape.message, shape.message, path, [&](const std::vector<size_t>& at, const char* what) {
      std::string where;
      for (size_t k : at) where += "/" + std::to_string(k);
      SCOPED_TRACE(where + " " + what);
      if (std::string(shape.name) == "hello" && where == "/3/0/1" && std::string(what) == "int->2^32") {
        // Any integer is a version: this hello is well-formed, and answered
        // "unsupported protocol version".
        Message other;
        EXPECT_TRUE(DecodeMessage(Packed(shape.message), &other, &why)) << why;
        EXPECT_NE(other.hello.version, kProtocolVersion);
        return;
      }
      bool badParams = false;
      EXPECT_TRUE(Rejected(Packed(shape.message), nullptr, &badParams));
      const bool inParams = shape.paramsIndex != 0 && !at.empty() && at[0] == shape.paramsIndex;
      EXPECT_EQ(badParams, inParams);
      ++mutations;
    });
  }
  EXPECT_GT(mutations, 100);
}

// The allocation bound holds for the costliest valid bodies too.
TEST(Messages, ValidBodiesStayWithinTheAllocationBound) {
  auto check = [](const std::string& body) {
    counting_allocator::ResetPeak();
    const long long before = counting_allocator::Live();
    Message m;
    std::string why;
    EXPECT_TRUE(DecodeMessage(body, &m, &why)) << why;
    const long long used = counting_allocator::Peak() - before;
    EXPECT_LE(used, static_cast<long long>(kDecodeBytesPerByte * body.size() + kDecodeSlackBytes));
    return used;
  };
  // 60000 empty strings in a VT_VARIANT array: a slot and a BSTR per byte.
  std::string strings = "93 0c 91 92 00 ce 00 00 ea 60 dd 00 00 ea 60";
  std::string body = Send(strings) + std::string(60000, '\xa0');
  check(body);
  // 60000 nils: a slot per byte.
  check(Send(strings) + std::string(60000, '\xc0'));
  // Nested empty arrays, 8 bytes each: a SAFEARRAY per 8 bytes.
  std::string nested = Send("93 0c 91 92 00 ce 00 00 27 10 dd 00 00 27 10");
  for (int i = 0; i < 10000; ++i) nested += Hex("93 0c 91 92 00 00 90");
  check(nested);
  // Long names: a wide character per byte.
  std::string name(1 << 20, 'n');
  check(Hex("93 02 a4 73 65 6e 64 92 db 00 10 00 00") + name + Hex("c0"));
  if (counting_allocator::Covers() == counting_allocator::Scope::kCppOnly) {
    GTEST_LOG_(INFO) << "this build counts C++ allocations only, not BSTRs and SAFEARRAYs";
  }
}

}  // namespace
