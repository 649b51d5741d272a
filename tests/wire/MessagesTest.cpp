// The RPC messages: each kind round trips and the documented frames are byte
// exact.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>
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

// The frame must be a whole one: BodyOf drops the length prefix and DecodeMessage sees just the
// body. A failed decode is recorded with EXPECT and not ASSERT, so the caller still gets a Message
// back and goes on to report its own mismatches.
Message Decode(const std::string& frame) {
  Message m;
  std::string why;
  EXPECT_TRUE(DecodeMessage(BodyOf(frame), &m, &why)) << why;
  return m;
}

// lVal is the union member that VT_I4 selects, so the tag from Scalar and the field set here have
// to stay in step.
Variant I4(LONG v) {
  Variant r = Scalar(VT_I4);
  r->lVal = v;
  return r;
}

TEST(Messages, EveryKindRoundTrips) {
  // The Append functions add to the end of the string, so one buffer serves the whole test as long
  // as it is cleared before each frame. Without the clear, Decode would be handed two frames run
  // together.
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
  // The largest 32-bit msgid and a daemon text holding a two-byte UTF-8 character check that
  // neither is narrowed or converted on the way.
  ASSERT_EQ(AppendHelloResult(0xFFFFFFFFu, HelloResult{1, "ovlen-daemon 1.0 \xc3\xa9", 500, 3}, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kResponse);
  EXPECT_EQ(m.msgid, 0xFFFFFFFFu);
  ASSERT_TRUE(m.helloResult.has_value());
  // A response holds a result or an error, so both optionals are looked at: the one that was sent
  // must be set and the other must stay empty.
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
  // The method name on the wire starts with a character outside ASCII, so the conversion from
  // UTF-16 to UTF-8 and back is exercised for names as well as for payloads.
  ASSERT_EQ(AppendCall(77, L"\u00dcbersicht", *payload, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kRequest);
  EXPECT_EQ(m.method, Method::kCall);
  EXPECT_EQ(m.msgid, 77u);
  EXPECT_EQ(m.name, L"\u00dcbersicht");

  f.clear();
  const Variant reply = I4(-5);
  // A failing HRESULT is still an ordinary result here: it travels beside the payload and leaves
  // the RPC error slot nil. The decoder tells this response from a hello's by its shape, an array
  // of HRESULT and payload against a map.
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

  // These methods have empty params, so the method name alone carries the event. MethodName is
  // compared too, which ties the enum to the text on the wire.
  for (Method e : {Method::kDaemonQuit, Method::kAgentFailed, Method::kAgentInitialized, Method::kPing}) {
    f.clear();
    ASSERT_EQ(AppendEvent(e, &f), S_OK);
    m = Decode(f);
    EXPECT_EQ(m.kind, Message::Kind::kNotification);
    EXPECT_EQ(m.method, e);
    EXPECT_EQ(m.methodName, MethodName(e));
  }
  // A send needs a name and a payload, which AppendEvent has no way to take, so it refuses the
  // method. The buffer starts non-empty to show that a refusal leaves earlier content as it was.
  std::string unchanged = "x";
  EXPECT_EQ(AppendEvent(Method::kSend, &unchanged), E_INVALIDARG);
  EXPECT_EQ(unchanged, "x");

  // A refusal of part of a send: params as a send's, a method of its own.
  f.clear();
  ASSERT_EQ(AppendRefused(L"Subscribe", *payload, &f), S_OK);
  m = Decode(f);
  EXPECT_EQ(m.kind, Message::Kind::kNotification);
  EXPECT_EQ(m.method, Method::kRefused);
  EXPECT_EQ(m.methodName, "refused");
  EXPECT_EQ(m.name, L"Subscribe");
  EXPECT_EQ(Difference(*m.payload, *payload), "");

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
  // Both frames go in with one Feed, so the reader has to split them by their length prefixes.
  // Each body is decoded before Next is called again, since a string_view owns no bytes of its
  // own.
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
  // Running out of input between frames is reported as needing more, which is how a stream reader
  // tells a quiet connection from a broken frame.
  EXPECT_EQ(reader.Next(&body), FrameReader::Status::kNeedMore);
}

// The examples of docs/protocol.md, byte for byte.
TEST(Messages, DocumentedFramesAreByteExact) {
  std::string f;
  // The first four bytes are the body's length, big-endian and not counting themselves: 0x28 is 40
  // bytes from 94 to the end. The pid 4242 is 0x1092 and takes the 16-bit form cd 10 92, while
  // version 1 fits in a single byte.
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
  // A VT_UI8 of 1 goes out as ext type 4 with eight bytes. A bare 01 would be read back as VT_I4,
  // so the ext is what keeps the type.
  ui8->ullVal = 1;
  ASSERT_EQ(AppendCall(7, L"Echo", *ui8, &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 18 94 00 07 a4 63 61 6c 6c 92 a4 45 63 68 6f d7 04 00 00 00 00 00 00 00 01");
  f.clear();
  Variant one = I4(1), a = Str(L"a");
  const Variant row = Array(VT_VARIANT, {{0, 2}}, List({&one, &a}));
  // E_FAIL is 0x80004005, negative as a signed 32-bit number, hence d2 80 00 40 05. The array is
  // [12, [[0, 2]], [1, "a"]]: the element type VT_VARIANT, one pair of lower bound and count, then
  // the elements.
  ASSERT_EQ(AppendCallResult(7, E_FAIL, *row, &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 14 94 01 07 c0 92 d2 80 00 40 05 93 0c 91 92 00 02 92 01 a1 61");
  f.clear();
  // VT_NULL is an ext of type 1 with no data, c7 00 01, because plain nil (c0) already stands for
  // VT_EMPTY.
  ASSERT_EQ(AppendCallback(L"svc", L"Tick", *Scalar(VT_NULL), &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 18 93 02 a8 63 61 6c 6c 62 61 63 6b 93 a3 73 76 63 a4 54 69 63 6b c7 00 01");
  f.clear();
  ASSERT_EQ(AppendEvent(Method::kPing, &f), S_OK);
  EXPECT_EQ(ToHex(f), "00 00 00 08 93 02 a4 70 69 6e 67 90");
  f.clear();
  // An error response fills the third slot with [code, message] and leaves the result nil, the
  // reverse of the successful replies above.
  ASSERT_EQ(AppendError(2, ErrorInfo{kErrorUnsupportedVersion, "unsupported protocol version"}, &f), S_OK);
  EXPECT_EQ(ToHex(f),
            "00 00 00 23 94 01 02 92 01 bc 75 6e 73 75 70 70 6f 72 74 65 64 20 70 72 6f 74 6f 63 6f 6c 20 76 "
            "65 72 73 69 6f 6e c0");
}

// The conversation of docs/protocol.md section 8, byte for byte, each message
// built as the library and the reference daemon build it.
TEST(Messages, TheDocumentedConversationIsByteExact) {
  using namespace ovlen::protocol;
  // The key packs three numbers into 64 bits: 3 in the top four bits, 4242 (0x1092) from bit 32
  // up, and 7 in the low 32 bits, giving 0x3000109200000007.
  const RequestKey key = ovlen::ComposeRequestKey(static_cast<TALQ::EFunctionType>(3), 4242, 7);
  // The expected frames below spell this key out as literal bytes, so a change in its layout stops
  // the test here and not in a string of hex mismatches.
  ASSERT_EQ(key, 0x3000109200000007ull);
  const auto type3 = static_cast<TALQ::EFunctionType>(3);
  const DataEntry entry{key, 101.5, 1, 1767225600000000ull};
  Variant ui8 = Scalar(VT_UI8);
  ui8->ullVal = key;
  Variant pending = Scalar(VT_ERROR);
  pending->scode = kMirqPending;
  Variant subscriptions, cancellations, reply, empty;
  {
    // The two finished arrays are used after this block ends, so they have to stand alone once
    // their writers are gone. GetData becomes one row of three (the number 3, the key, the topic),
    // and CancelTopics one row of two (the key and a flag).
    GetDataWriter writer(1);
    writer.Put(0, 3, key, *Str(L"bid"));
    ASSERT_TRUE(writer.Finish(subscriptions.get()));
    CancelTopicsWriter cancel(1);
    cancel.Put(0, key, false);
    ASSERT_TRUE(cancel.Finish(cancellations.get()));
  }
  // A data reply has its dimensions the other way round from the subscription: bounds [0, 4] then
  // [0, 1], so the four fields of an entry come first and the entries second. With no entries it
  // is still a two-dimensional array, [0, 4] and [0, 0].
  ASSERT_EQ(S_OK, BuildDataReply({entry}, reply.get()));
  ASSERT_EQ(S_OK, BuildDataReply({}, empty.get()));
  // An envelope is a one-dimensional VT_VARIANT array of two: the function type and its argument.
  // Both are named locals because the lambdas below capture by reference and run in the loop at
  // the end.
  const OwnedEnvelope fetch(type3, *I4(0)), byId(type3, *ui8);
  struct Case {
    const char* what;
    // Building the frame is put off until the loop runs, so that a failure in the append is
    // reported under the case's own trace.
    std::function<HRESULT(std::string*)> append;
    const char* hex;
  };
  // Two of the replies carry S_FALSE and differ in the payload alone: an empty array says nothing
  // is pending, while VT_EMPTY (c0) answers a key that is not there. The msgids 2 to 5 belong to
  // the calls; notifications have none.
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
TEST(Messages, ADataReplyFromEntriesIsTheBytesOfItsVariant) {
  using ovlen::protocol::DataEntry;
  // NaN, infinity, negative zero and a subnormal have bit patterns that arithmetic or a text
  // conversion could alter, and the comparison below is on bytes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 400 entries fill more than one of the writer's chunks.
  std::vector<DataEntry> many;
  // The multiplier repeats the low byte of i across five bytes of the key, and the other fields
  // also change with i, so a swapped field or a skipped entry shows up. The values run from -7 for
  // i = 0 to 192.5 for i = 399.
  for (uint64_t i = 0; i < 400; ++i) many.push_back({i * 0x0101010101ull, i * 0.5 - 7, i + 1, 1700000000000000ull + i});
  struct Case {
    const char* name;
    std::vector<DataEntry> entries;
    // The HRESULT is handed to both writers as it stands; neither is expected to derive it from
    // the number of entries.
    HRESULT hr;
  };
  const Case cases[] = {
      {"no entries", {}, S_FALSE},
      {"one entry", {{42, 1.25, 1, 1234567}}, S_OK},
      {"edge values", {{0, 0.0, 0, 0}, {UINT64_MAX, -0.0, UINT64_MAX, UINT64_MAX}, {7, 2.0, 3, 4}, {8, nan, 1, 1},
                       {9, -inf, 2, 2}, {10, 1e-310, 127, 128}},
       S_OK},
      {"400 entries", many, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant reply;
    ASSERT_EQ(ovlen::protocol::BuildDataReply(c.entries, reply.get()), S_OK);
    std::string expected;
    // The reference bytes take the long way, through a SAFEARRAY and the general encoder.
    // AppendDataReplyResult must give the same ones straight from the entries.
    ASSERT_EQ(AppendCallResult(77, c.hr, *reply, &expected), S_OK);
    DataReplyEntries columns;
    // Indexing an empty vector is undefined, so with no entries the column pointers keep their
    // defaults and a count of 0 has to be enough.
    if (!c.entries.empty()) {
      columns.key = &c.entries[0].key;
      columns.value = &c.entries[0].value;
      columns.sequence = &c.entries[0].sequence;
      columns.micros = &c.entries[0].micros;
    }
    columns.count = c.entries.size();
    // Each column pointer addresses a field of the first entry, and one stride of a whole
    // DataEntry takes it to the same field of the next.
    columns.stride = sizeof(DataEntry);
    // Starting with content shows that the direct writer appends, and leaves alone what the buffer
    // already holds.
    std::string written = "kept";
    ASSERT_EQ(AppendDataReplyResult(77, c.hr, columns, &written), S_OK);
    EXPECT_EQ("kept" + expected, written);
  }
}

TEST(Messages, APayloadHoldsFourteenNestedArrays) {
  for (int arrays : {14, 15}) {
    SCOPED_TRACE(arrays);
    Variant value = I4(1);
    for (int i = 0; i < arrays; ++i) value = Array(VT_VARIANT, {{0, 1}}, List({&value}));
    std::string f;
    // The outcome is kept and judged later, because 14 arrays must be packed and 15 refused.
    const HRESULT packed = AppendCall(1, L"n", *value, &f);
    // [0, 1, "call", ["n", [12, [[0, 1]], [ ... 1 ... ]]]]
    std::string body = Hex("94 00 01 a4 63 61 6c 6c 92 a1 6e");
    // Each level adds seven bytes and nothing has to be closed after it, so the body for 14 arrays
    // is 11 + 14 * 7 + 1 = 110 bytes. Writing it by hand is the way to give the decoder 15 levels,
    // which the encoder will not produce.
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
      // The text is checked so that the body is known to be refused for its depth and not for a
      // slip in the hand-written bytes.
      EXPECT_NE(std::string::npos, why.find("nesting")) << why;
    }
  }
}

TEST(Messages, UnknownMethodsAndOtherVersionsAreWellFormed) {
  struct Case {
    const char* name;
    const char* hex;
    Message::Kind kind;
    // This is the name as sent. The decoder keeps it even when the method comes out as kUnknown,
    // so the receiver can still say what it was asked for.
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
    // A method is recognised by its name together with the kind of message, so "send" and "call"
    // are unknown when they arrive as the wrong kind.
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
  // Though decoding failed, the message id and the badParams mark are filled in, which is what a
  // receiver needs to answer request 9 with an error.
  EXPECT_TRUE(m.badParams);
  EXPECT_EQ(m.msgid, 9u);
}

TEST(Messages, ServiceIdentifiers) {
  EXPECT_TRUE(IsValidService(L"a"));
  EXPECT_TRUE(IsValidService(L"Ovlen.Daemon_1-x"));
  EXPECT_TRUE(IsValidService(L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}"));
  // The length is tried on both sides of each limit: 1 and kMaxServiceChars pass, while 0 and
  // kMaxServiceChars + 1 are refused.
  EXPECT_TRUE(IsValidService(std::wstring(kMaxServiceChars, L'z')));
  EXPECT_FALSE(IsValidService(L""));
  EXPECT_FALSE(IsValidService(std::wstring(kMaxServiceChars + 1, L'z')));
  EXPECT_FALSE(IsValidService(L"../x"));
  EXPECT_FALSE(IsValidService(L"a b"));
  EXPECT_FALSE(IsValidService(L"caf\u00e9"));
}

}  // namespace
