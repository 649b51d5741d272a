// The rules a daemon is checked against, in the order they run: hello and
// versions, the order of messages, unknown methods, heartbeats, the
// malformed-frame rule, the VARIANT table through an echo, the data service
// (DataServiceRules.cpp) and the orderly goodbye.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "Kit.h"
#include "ole/OleOwners.h"
#include "trace/Describe.h"

namespace ovlen::conformance {

namespace {

using Kind = wire::Message::Kind;
using Method = wire::Method;

// The map comes in already packed and is appended raw behind a one-element array header, giving
// [0, id, "hello", [map]]. It must therefore be exactly one MessagePack value; with more or less
// the frame itself would be malformed and the daemon would answer to that instead of to the hello.
std::string HelloBody(uint32_t id, const std::string& map) {
  return Mp().Array(4).Int(0).Int(id).Str("hello").Array(1).bytes() + map;
}

// The map header announces its number of pairs before they are written, so the 3 or 2 must agree
// with the Str calls below it. Without a version the third argument is ignored.
std::string HelloMap(const Kit& kit, bool withVersion, int64_t version) {
  Mp map;
  map.Map(withVersion ? 3 : 2);
  if (withVersion) map.Str("version").Int(version);
  map.Str("service").Str(kit.Service()).Str("pid").Int(::getpid());
  return map.bytes();
}

// The most containers open at once in a frame, the message's own array
// included (docs/protocol.md section 7).
constexpr int kMaxDepthLevels = 32;

// An unknown notification whose params nest arrays until the frame holds
// `levels` containers one in another.
std::string NestedNotification(int levels) {
  std::string body = Mp().Array(3).Int(2).Str("ovlen.no.such.method").bytes();
  for (int i = 1; i < levels; ++i) body += Mp().Array(1).bytes();
  return body + Mp().Int(1).bytes();
}

// The cast truncates towards zero, so 1999.9 ms counts as 1999.
int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<Millis>(d).count(); }

// A hello that must be refused with `code` and a close.
Outcome Refused(Kit& kit, const std::string& map, int32_t code, const std::string& label) {
  // Works on a bare connection from Connect, since a peer from Greeted would already have said its
  // hello. A refusal ends the connection, so each call needs one of its own.
  std::string why;
  auto peer = kit.Connect(&why);
  if (!peer) return Fail(why);
  const uint32_t id = kit.nextMsgid++;
  peer->SendBody(HelloBody(id, map));
  // An empty string from ExpectError means that the expected error came; otherwise the text tells
  // what was seen and goes straight into the failure.
  const std::string seen = ExpectError(*peer, id, code, kit.settings().timeout);
  if (!seen.empty()) return Fail(label + ": expected error " + std::to_string(code) + ", saw " + seen);
  // Before hello nothing keeps the link alive, so the close is awaited for
  // less than a daemon's likely hello deadline: a close for that reason is
  // not the one asked for.
  std::string others;
  // With a timeout of 5000 ms the wait is 2000 ms, with one of 1000 ms it stays 1000 ms. Frames
  // that came in place of the close are reported from `others`.
  if (!WaitClosed(*peer, std::min(kit.settings().timeout, Millis(2000)), &others)) {
    return Fail(label + ": answered error " + std::to_string(code) + " but did not close" +
                (others.empty() ? "" : " (sent " + others + ")"));
  }
  return Pass(label + ": error " + std::to_string(code) + ", then closed");
}

// --- hello and versions

Outcome HelloOk(Kit& kit) {
  std::string why;
  auto peer = kit.Connect(&why);
  if (!peer) return Fail(why);
  const uint32_t id = kit.nextMsgid++;
  peer->SendBody(HelloBody(id, HelloMap(kit, true, 1)));
  const Seen seen = ReadSkipping(*peer, kit.settings().timeout);
  if (!seen.IsResponse(id) || !seen.message.helloResult) return Fail("saw " + seen.Describe());
  const auto& r = *seen.message.helloResult;
  if (r.version != 1) return Fail("answered version " + std::to_string(r.version));
  // Both numbers feed the time limits of later rules. A zero in either would make the silence
  // bound, heartbeat_ms * heartbeat_misses, zero as well.
  if (r.heartbeatMs == 0 || r.heartbeatMisses == 0) return Fail("saw " + seen.Describe());
  // The two values are kept in the kit, where the heartbeat, malformed-frame and bye rules read
  // them. This is why the order of the rule list matters: hello has to run before those.
  kit.heartbeatMs = r.heartbeatMs;
  kit.heartbeatMisses = r.heartbeatMisses;
  return Pass(seen.Describe());
}

// A newer version and an older one: a daemon speaks version 1 only.
Outcome HelloOtherVersion(Kit& kit) {
  std::string text;
  for (const int64_t version : {2, 0}) {
    const std::string label = "{version: " + std::to_string(version) + ", service, pid}";
    Outcome refused = Refused(kit, HelloMap(kit, true, version), wire::kErrorUnsupportedVersion, label);
    if (refused.status != Outcome::Status::kPass) return refused;
    text += (text.empty() ? "" : "; ") + refused.text;
  }
  return Pass(text);
}

Outcome HelloOtherVersionAnyKeys(Kit& kit) {
  // Service and pid have the wrong types on purpose. A daemon that checked them before the version
  // would answer with the bad-params error and fail this rule: the version has to be judged first,
  // since another version may define the other keys differently.
  const std::string map = Mp().Map(3).Str("version").Int(2).Str("service").Int(7).Str("pid").Str("x").bytes();
  return Refused(kit, map, wire::kErrorUnsupportedVersion, "{version: 2, service: 7, pid: \"x\"}");
}

Outcome HelloBadVersion(Kit& kit) {
  // Two hellos on two connections: one with no version, one with a version of the wrong type. The
  // first outcome that is not a pass is returned as it is, so its label tells which of them went
  // wrong.
  Outcome missing = Refused(kit, HelloMap(kit, false, 0), wire::kErrorBadParams, "no version");
  if (missing.status != Outcome::Status::kPass) return missing;
  // The version is the string "1", which a lenient reader could take for the integer 1. The daemon
  // must refuse it as bad parameters rather than convert it or call it an unsupported version.
  const std::string text = Mp().Map(3).Str("version").Str("1").Str("service").Str(kit.Service())
                               .Str("pid").Int(::getpid()).bytes();
  Outcome asText = Refused(kit, text, wire::kErrorBadParams, "version \"1\"");
  if (asText.status != Outcome::Status::kPass) return asText;
  return Pass(missing.text + "; " + asText.text);
}

// The version is the supported one, so the check gets past it and the service name decides.
Outcome HelloWrongService(Kit& kit) {
  const std::string map = Mp().Map(3).Str("version").Int(1).Str("service").Str("ovlen.conformance.elsewhere")
                              .Str("pid").Int(::getpid()).bytes();
  return Refused(kit, map, 6, "service \"ovlen.conformance.elsewhere\"");
}

Outcome BeforeHello(Kit& kit) {
  // A request and a notification are tried on separate connections, because the first ends with a
  // close. Only the request carries a msgid, so only it can be answered with an error before the
  // close.
  std::string why;
  auto peer = kit.Connect(&why);
  if (!peer) return Fail(why);
  const uint32_t id = kit.nextMsgid++;
  peer->SendBody(Mp().Array(4).Int(0).Int(id).Str("call").Array(2).Str("Echo").Int(1).bytes());
  const std::string seen = ExpectError(*peer, id, wire::kErrorHelloExpected, kit.settings().timeout);
  if (!seen.empty()) return Fail("a call before hello: expected error 4, saw " + seen);
  std::string others;
  if (!WaitClosed(*peer, std::min(kit.settings().timeout, Millis(2000)), &others)) {
    return Fail("a call before hello: error 4 but no close");
  }
  // Assigning a new connection lets go of the first one, which has closed by now.
  peer = kit.Connect(&why);
  if (!peer) return Fail(why);
  peer->SendBody(Mp().Array(3).Int(2).Str("send").Array(2).Str("Note").Int(1).bytes());
  // WaitClosed reports stray frames through this string. Text left from the first wait would be
  // taken for an answer to the send and fail the rule.
  others.clear();
  if (!WaitClosed(*peer, std::min(kit.settings().timeout, Millis(2000)), &others) || !others.empty()) {
    return Fail("a send before hello: expected a close without an answer" +
                (others.empty() ? std::string() : ", saw " + others));
  }
  return Pass("a call: error 4 and a close; a send: a close");
}

// A connection that says nothing is closed at the hello deadline: not
// before it, and not long after (a daemon bounds what idle connections
// hold). A daemon may check the deadline now and then: a quarter of it
// late is allowed.
Outcome HelloDeadline(Kit& kit) {
  const int64_t deadline = kit.settings().helloDeadline.count();
  if (deadline == 0) return Skip("not checked (--hello-deadline-ms 0)");
  std::string why;
  auto peer = kit.Connect(&why);
  if (!peer) return Fail(why);
  const auto start = Clock::now();
  const int64_t bound = deadline + deadline / 4 + kit.settings().slack.count();
  std::string others;
  const bool closed = WaitClosed(*peer, Millis(bound), &others);
  const int64_t after = Ms(Clock::now() - start);
  if (!closed) return Fail("a connection without hello was still open after " + std::to_string(after) + " ms");
  if (!others.empty()) return Fail("a connection without hello was sent " + others);
  if (after < deadline * 9 / 10) {
    return Fail("a connection without hello was closed after " + std::to_string(after) + " ms, under " +
                std::to_string(deadline));
  }
  return Pass("a connection without hello closed after " + std::to_string(after) + " ms (deadline " +
              std::to_string(deadline) + " ms)");
}

Outcome SecondHello(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  const uint32_t id = kit.nextMsgid++;
  peer->SendBody(HelloBody(id, HelloMap(kit, true, 1)));
  const std::string seen = ExpectError(*peer, id, wire::kErrorUnknownMethod, kit.settings().timeout);
  if (!seen.empty()) return Fail("expected error 2, saw " + seen);
  // Silence would not show that the connection is still open, so a request for a method the daemon
  // cannot know is sent. Its own msgid keeps its error 2 apart from the one for the second hello.
  const uint32_t probe = kit.nextMsgid++;
  peer->SendBody(Mp().Array(4).Int(0).Int(probe).Str("ovlen.conformance.probe").Array(0).bytes());
  const std::string after = ExpectError(*peer, probe, wire::kErrorUnknownMethod, kit.settings().timeout);
  if (!after.empty()) return Fail("error 2, but the connection did not stay open: " + after);
  return Pass("error 2; the connection stays open");
}

// --- unknown methods

Outcome UnknownRequest(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  struct Case {
    const char* label;
    std::string params;
    const char* method;
  };
  // The last two names are methods of the protocol, but only as notifications. A daemon that looks
  // up the name without regard to the message kind would accept them here.
  const Case cases[] = {
      {"\"ovlen.no.such.method\" [1, \"x\", [nil]]", Mp().Array(3).Int(1).Str("x").Array(1).Nil().bytes(),
       "ovlen.no.such.method"},
      {"\"ping\" as a request", Mp().Array(0).bytes(), "ping"},
      {"\"send\" as a request", Mp().Array(2).Str("Note").Int(1).bytes(), "send"},
  };
  std::string text;
  // The cases share one connection, so the answer to each later case also shows that the one
  // before did not close it.
  for (const Case& c : cases) {
    const uint32_t id = kit.nextMsgid++;
    // The params are a packed array of their own and become the fourth element of the request.
    peer->SendBody(Mp().Array(4).Int(0).Int(id).Str(c.method).bytes() + c.params);
    const std::string seen = ExpectError(*peer, id, wire::kErrorUnknownMethod, kit.settings().timeout);
    if (!seen.empty()) return Fail(std::string(c.label) + ": expected error 2, saw " + seen);
    text += (text.empty() ? "" : ", ") + std::string(c.label);
  }
  return Pass("error 2 for " + text + "; the connection stays open");
}

Outcome UnknownNotification(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  peer->SendBody(Mp().Array(3).Int(2).Str("ovlen.no.such.method").Array(1).Int(5).bytes());
  peer->SendBody(Mp().Array(3).Int(2).Str("call").Array(2).Str("Echo").Int(1).bytes());
  // As deep as a frame may nest (its params any array).
  peer->SendBody(NestedNotification(kMaxDepthLevels));
  const uint32_t probe = kit.nextMsgid++;
  peer->SendBody(Mp().Array(4).Int(0).Int(probe).Str("ovlen.conformance.probe").Array(0).bytes());
  const Seen seen = ReadSkipping(*peer, kit.settings().timeout);
  if (!seen.IsResponse(probe) || !seen.message.error || seen.message.error->code != wire::kErrorUnknownMethod) {
    return Fail("after three unknown notifications, the last " + std::to_string(kMaxDepthLevels) +
                " containers deep, expected only the probe's error 2, saw " + seen.Describe());
  }
  return Pass("ignored an unknown notification, \"call\" sent as one, and one " + std::to_string(kMaxDepthLevels) +
              " containers deep; the connection stays open");
}

// --- heartbeats

Outcome HeartbeatPing(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  const int64_t hb = kit.heartbeatMs;
  const auto slack = kit.settings().slack.count();
  // The gap is measured from the last frame heard, which at first is the answer to the hello and
  // in the second round the first ping. Two rounds show that the pings repeat.
  auto last = peer->LastHeard();
  for (int i = 0; i < 2; ++i) {
    // The upper limit is one and a half heartbeats plus the slack: with a heartbeat of 1000 ms and
    // a slack of 300 ms the ping must come within 1800 ms.
    const Seen seen = ReadOne(*peer, Millis(hb + hb / 2 + slack));
    const int64_t gap = Ms(Clock::now() - last);
    if (!seen.IsPing()) {
      return Fail("silent peer, ping " + std::to_string(i + 1) + " expected within " +
                  std::to_string(hb + hb / 2 + slack) + " ms; saw " + seen.Describe() + " after " +
                  std::to_string(gap) + " ms");
    }
    // The lower limit is nine tenths of the heartbeat, eased by a third of the slack. With 1000 ms
    // and a slack of 300 ms, a gap of 799 ms gives 899 < 900 and fails, while 800 ms passes.
    if (gap + slack / 3 < hb * 9 / 10) {
      return Fail("a ping " + std::to_string(gap) + " ms after the last frame, under heartbeat_ms " +
                  std::to_string(hb));
    }
    last = peer->LastHeard();
  }
  return Pass("pings every heartbeat_ms (" + std::to_string(hb) + " ms) to a silent peer");
}

Outcome HeartbeatSilence(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  // The daemon's silence bound runs from the last thing this peer sent, not from what it heard, so
  // LastSent is used here where HeartbeatPing uses LastHeard.
  const auto start = peer->LastSent();
  // The first factor is widened before the multiplication, so the product is formed in 64 bits.
  // With 1000 ms and 3 misses the bound is 3000 ms.
  const int64_t bound = int64_t{kit.heartbeatMs} * kit.heartbeatMisses;
  // One more heartbeat is allowed on top of the configured slack, which leaves room for a daemon
  // that looks for silent peers only once per beat. With a slack of 300 ms, the bound of 3000 ms
  // is waited for up to 4300 ms.
  const int64_t slack = kit.settings().slack.count() + kit.heartbeatMs;
  std::string others;
  // WaitClosedPinging would not do here: its pings would end the very silence being tested.
  const bool closed = WaitClosed(*peer, Millis(bound + slack), &others);
  const int64_t after = Ms(Clock::now() - start);
  if (!closed) return Fail("a silent peer was not closed within " + std::to_string(bound + slack) + " ms");
  // A close that comes too early is a failure too: for a bound of 3000 ms, less than 2700 ms.
  if (after < bound * 9 / 10) return Fail("a silent peer was closed after " + std::to_string(after) + " ms, under " + std::to_string(bound));
  return Pass("a silent peer closed after " + std::to_string(after) + " ms (bound " + std::to_string(bound) + ")");
}

Outcome HeartbeatAlive(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  // One and a half times the silence bound, so a daemon that ignored the pings would have closed
  // the peer well before the end: 4500 ms against 3000 ms.
  const int64_t span = int64_t{kit.heartbeatMs} * kit.heartbeatMisses * 3 / 2;
  const auto end = Clock::now() + Millis(span);
  std::string ping;
  wire::AppendEvent(Method::kPing, &ping);
  while (Clock::now() < end) {
    if (!peer->SendBytes(ping)) return Fail("closed a peer that pings every heartbeat_ms / 2");
    // This read is also the pause between two pings. It ends early when a frame arrives, so pings
    // may go out more often than every half heartbeat, but not less often by design of the loop. A
    // timeout is the normal case and simply leads to the next ping.
    const Seen seen = ReadOne(*peer, Millis(kit.heartbeatMs / 2));
    if (seen.read == RawPeer::Read::kClosed) return Fail("closed a peer that pings every heartbeat_ms / 2");
    if (seen.read == RawPeer::Read::kFrame && !seen.IsPing()) return Fail("sent " + seen.Describe());
  }
  return Pass("a peer pinging every heartbeat_ms / 2 stayed connected for " + std::to_string(span) + " ms");
}

// --- the malformed-frame rule

// `arrays` one-element VT_VARIANT arrays nested one in another around the
// VT_I4 1, as hex: each costs two levels of nesting (itself, its elements).
std::string NestedArrays(int arrays) {
  std::string hex = "01";
  for (int i = 0; i < arrays; ++i) hex = "93 0c 91 92 00 01 91 " + hex;
  return hex;
}
// The most arrays a payload may nest (docs/protocol.md section 7).
constexpr int kMaxNestedArrays = 14;

Outcome Malformed(Kit& kit) {
  struct Case {
    const char* label;
    std::string bytes;  // whole frames, headers included
  };
  auto frame = [](const std::string& body) { return FrameHeader(static_cast<uint32_t>(body.size())) + body; };
  const std::string ping = Mp().Array(3).Int(2).Str("ping").Array(0).bytes();
  auto call = [](const std::string& payload) {
    return Mp().Array(4).Int(0).Int(9).Str("call").Array(2).Str("ovlen.conformance.Echo").bytes() + payload;
  };
  const Case cases[] = {
      {"bad MessagePack (c1)", frame(FromHex("c1"))},
      {"trailing bytes after a ping", frame(ping + FromHex("00"))},
      {"a body that ends inside the message", frame(FromHex("94 00 01"))},
      {"a length of 0", FrameHeader(0)},
      {"a length over 16 MiB", FrameHeader(16u * 1024u * 1024u + 1)},
      {"kind 3", frame(Mp().Array(3).Int(3).Str("ping").Array(0).bytes())},
      {"a notification of 2 elements", frame(Mp().Array(2).Int(2).Str("ping").bytes())},
      {"an array announcing 2^32-1 elements", frame(FromHex("dd ff ff ff ff 00"))},
      {"a bin payload", frame(call("c4 01 00"))},
      {"a timestamp ext (-1) payload", frame(call("d6 ff 00 00 00 01"))},
      {"an int beyond int32", frame(call("ce 80 00 00 00"))},
      {"a map payload", frame(call("81 a1 61 01"))},
      {"an array of 9 dimensions", frame(call("93 0c 99 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 91 c0"))},
      {"an element count unlike the bounds", frame(call("93 03 91 92 00 02 91 01"))},
      {"a VT_R8 array holding an int", frame(call("93 05 91 92 00 01 91 01"))},
      {"overlong UTF-8", frame(call("a2 c0 80"))},
      {"ext 7 of odd length", frame(call("d5 07 00 41 00"))},
      {"a VT_DECIMAL of scale 29", frame(call("d8 0f 00 00 1d 00 00 00 00 00 00 00 00 00 00 00 00 01"))},
      {"15 nested VT_VARIANT arrays", frame(call(NestedArrays(kMaxNestedArrays + 1)))},
      {"33 containers deep", frame(NestedNotification(kMaxDepthLevels + 1))},
  };
  std::string failures;
  int passed = 0;
  for (const Case& c : cases) {
    std::string why;
    auto peer = kit.Greeted(&why);
    if (!peer) return Fail(std::string(c.label) + ": " + why);
    peer->SendBytes(c.bytes);
    std::string others;
    if (!WaitClosedPinging(*peer, kit.settings().timeout, Millis(kit.heartbeatMs / 2), &others,
                           wire::kErrorBadParams)) {
      failures += (failures.empty() ? "" : "; ") + std::string(c.label) + ": not closed";
    } else if (!others.empty()) {
      failures += (failures.empty() ? "" : "; ") + std::string(c.label) + ": closed after " + others;
    } else {
      ++passed;
    }
  }
  std::string why;
  if (!kit.Greeted(&why)) return Fail("after the hostile frames no hello is served: " + why);
  if (!failures.empty()) return Fail(failures);
  return Pass(std::to_string(passed) + " hostile frames, each closed its connection; the daemon serves on");
}

// --- the VARIANT table

// The reply bytes of a call response [1, msgid, nil, [0, reply]], or false.
bool ReplyBytes(std::string_view body, std::string* reply) {
  size_t at = 0;
  // Steps over the msgid without reading its value, which IsResponse has already matched. A
  // MessagePack integer may take several widths: an id of 300 is cd 01 2c, so one byte plus two
  // extra are skipped.
  auto skipInt = [&]() {
    if (at >= body.size()) return false;
    const auto b = static_cast<unsigned char>(body[at]);
    size_t extra = 0;
    if (b < 0x80 || b >= 0xe0) extra = 0;
    else if (b == 0xcc || b == 0xd0) extra = 1;
    else if (b == 0xcd || b == 0xd1) extra = 2;
    else if (b == 0xce || b == 0xd2) extra = 4;
    else if (b == 0xcf || b == 0xd3) extra = 8;
    else return false;
    at += 1 + extra;
    // A truncated integer would move the position past the end. Stopping here also keeps the later
    // substr within its range.
    return at <= body.size();
  };
  auto expect = [&](unsigned char b) {
    if (at >= body.size() || static_cast<unsigned char>(body[at]) != b) return false;
    ++at;
    return true;
  };
  // The order is that of the response: array of 4, kind 1, msgid, nil error, array of 2, result 0.
  // A nonzero HRESULT or an error therefore gives false, and all that follows is the reply, so
  // surplus bytes show up in the comparison.
  if (!expect(0x94) || !expect(0x01) || !skipInt() || !expect(0xc0) || !expect(0x92) || !expect(0x00)) return false;
  *reply = std::string(body.substr(at));
  return true;
}

Outcome Variants(Kit& kit) {
  const std::string nested = NestedArrays(kMaxNestedArrays);
  struct Case {
    const char* label;
    const char* sent;
    const char* back;  // null: as sent
  };
  const Case cases[] = {
      {"VT_EMPTY", "c0", nullptr},
      {"VT_NULL", "c7 00 01", nullptr},
      {"VT_BOOL true", "c3", nullptr},
      {"VT_BOOL false", "c2", nullptr},
      {"VT_I4 -1", "ff", nullptr},
      {"VT_I4 300", "cd 01 2c", nullptr},
      {"VT_I4 -2^31", "d2 80 00 00 00", nullptr},
      {"VT_I4 2^31-1", "ce 7f ff ff ff", nullptr},
      {"VT_R8 1.5", "cb 3f f8 00 00 00 00 00 00", nullptr},
      {"VT_R8 2.0", "cb 40 00 00 00 00 00 00 00", nullptr},
      {"VT_R8 -0.0", "cb 80 00 00 00 00 00 00 00", nullptr},
      {"VT_BSTR \"h\\u00e9\"", "a3 68 c3 a9", nullptr},
      {"VT_BSTR \"\"", "a0", nullptr},
      {"VT_BSTR D800 0041", "d6 07 d8 00 00 41", nullptr},
      {"VT_BSTR D800 D83D DE00", "c7 06 07 d8 00 d8 3d de 00", nullptr},
      {"VT_ERROR 0x8002000A", "d6 02 80 02 00 0a", nullptr},
      {"VT_UI4 1", "d6 03 00 00 00 01", nullptr},
      {"VT_UI8 1", "d7 04 00 00 00 00 00 00 00 01", nullptr},
      {"VT_I8 -2", "d7 05 ff ff ff ff ff ff ff fe", nullptr},
      {"VT_DATE 1.0", "d7 06 3f f0 00 00 00 00 00 00", nullptr},
      {"VT_I1 -2", "d4 08 fe", nullptr},
      {"VT_UI1 200", "d4 09 c8", nullptr},
      {"VT_I2 -2", "d5 0a ff fe", nullptr},
      {"VT_UI2 0x1234", "d5 0b 12 34", nullptr},
      {"VT_INT -2", "d6 0c ff ff ff fe", nullptr},
      {"VT_UINT 1", "d6 0d 00 00 00 01", nullptr},
      {"VT_R4 1.5", "d6 10 3f c0 00 00", nullptr},
      {"VT_CY 1.5", "d7 0e 00 00 00 00 00 00 3a 98", nullptr},
      {"VT_DECIMAL -1.23", "d8 0f 00 00 02 80 00 00 00 00 00 00 00 00 00 00 00 7b", nullptr},
      {"VT_I2 array", "93 02 91 92 00 02 92 d5 0a 00 01 d5 0a ff ff", nullptr},
      {"VT_DECIMAL array", "93 0e 91 92 00 01 91 d8 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", nullptr},
      {"2 x 2 VT_VARIANT array", "93 0c 92 92 01 02 92 00 02 94 01 a1 61 c0 c2", nullptr},
      {"VT_I4 array", "93 03 91 92 00 03 93 01 02 03", nullptr},
      {"VT_BSTR array", "93 08 91 92 00 02 92 a1 61 d6 07 d8 00 00 41", nullptr},
      {"VT_R8 array, lbound -1", "93 05 91 92 ff 01 91 cb 3f f8 00 00 00 00 00 00", nullptr},
      {"VT_UI8 array", "93 15 91 92 00 01 91 d7 04 00 00 00 00 00 00 00 01", nullptr},
      {"VT_BOOL array", "93 0b 91 92 00 02 92 c3 c2", nullptr},
      {"empty VT_VARIANT array", "93 0c 91 92 00 00 90", nullptr},
      {"nested VT_VARIANT arrays", "93 0c 91 92 00 01 91 93 0c 91 92 00 01 91 01", nullptr},
      {"14 nested VT_VARIANT arrays (the most)", nested.c_str(), nullptr},
      {"float 32 read as VT_R8", "ca 3f c0 00 00", "cb 3f f8 00 00 00 00 00 00"},
      {"VT_I4 5 as uint16", "cd 00 05", "05"},
      {"VT_UI4 in an ext 8 header", "c7 04 03 00 00 00 01", "d6 03 00 00 00 01"},
  };
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  std::string failures;
  int passed = 0;
  for (const Case& c : cases) {
    const uint32_t id = kit.nextMsgid++;
    const std::string sent = FromHex(c.sent);
    peer->SendBody(Mp().Array(4).Int(0).Int(id).Str("call").Array(2).Str("ovlen.conformance.Echo").bytes() + sent);
    const Seen seen = ReadSkipping(*peer, kit.settings().timeout, true);
    if (!seen.IsResponse(id)) {
      failures += (failures.empty() ? "" : "; ") + std::string(c.label) + ": saw " + seen.Describe();
      if (seen.read != RawPeer::Read::kFrame) break;
      continue;
    }
    if (!seen.message.error && seen.message.hresult != S_OK && passed == 0 && failures.empty()) {
      return Skip("the daemon does not echo (\"ovlen.conformance.Echo\" answered " + seen.Describe() + ")");
    }
    std::string reply;
    const std::string want = c.back == nullptr ? sent : FromHex(c.back);
    if (!ReplyBytes(seen.body, &reply) || reply != want) {
      failures += (failures.empty() ? "" : "; ") + std::string(c.label) + ": sent " + trace::Hex(sent) +
                  ", want " + trace::Hex(want) + ", saw " + seen.Describe() + " (" + trace::Hex(seen.body) + ")";
      continue;
    }
    ++passed;
  }
  if (!failures.empty()) return Fail(failures);
  return Pass(std::to_string(passed) + " values came back in their wire form");
}

// --- the orderly stop

Outcome Bye(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  std::string frame;
  wire::AppendBye("conformance check over", &frame);
  peer->SendBytes(frame);
  std::string others;
  // The peer keeps pinging after its "bye", so that the close cannot be put down to silence.
  if (!WaitClosedPinging(*peer, kit.settings().timeout, Millis(kit.heartbeatMs / 2), &others)) {
    return Fail("\"bye\" sent; the daemon did not close");
  }
  if (!others.empty()) return Fail("\"bye\" answered with " + others);
  return Pass("\"bye\" sent; the daemon closed");
}

// Last: the daemon the kit started is asked to stop (SIGTERM); a connected
// client hears "bye" (after "daemon_quit", when sent) and the close.
Outcome DaemonStop(Kit& kit) {
  std::string why;
  // The connection must stand before the stop is asked for, since only a client already connected
  // can hear the "bye".
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  if (!kit.stopDaemon || !kit.stopDaemon()) return Skip("the kit did not start the daemon (no -- COMMAND)");
  std::string seenText;
  bool bye = false;
  // One deadline covers the whole exchange. Pings skipped below use up the time rather than extend
  // it.
  const auto deadline = Clock::now() + kit.settings().timeout;
  while (Clock::now() < deadline) {
    const Seen seen = ReadOne(*peer, std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (seen.read == RawPeer::Read::kClosed) {
      if (!bye) return Fail("closed without \"bye\"" + (seenText.empty() ? "" : " after " + seenText));
      return Pass(seenText + ", then the close");
    }
    if (seen.read != RawPeer::Read::kFrame) break;
    if (seen.IsPing()) continue;
    const bool quit = seen.decoded && seen.message.method == Method::kDaemonQuit;
    // Assigned anew for each frame, so "bye" has to be the last frame other than a ping before the
    // close. "daemon_quit", "bye", close passes; with the first two swapped the flag is false
    // again at the close.
    bye = seen.decoded && seen.message.method == Method::kBye;
    if (!quit && !bye) return Fail("on stopping, sent " + seen.Describe());
    seenText += (seenText.empty() ? "" : ", ") + std::string(bye ? "bye \"" + seen.message.reason + "\"" : "daemon_quit");
  }
  return Fail("asked to stop; " + (seenText.empty() ? std::string("nothing came") : seenText) + " and no close");
}

}  // namespace

const std::vector<Rule>& DaemonRules() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> all = {
        {"hello", "a valid hello gets the hello result: version 1, daemon, heartbeat_ms, heartbeat_misses", HelloOk},
        {"hello-other-version", "a hello of version 2 or 0 gets error 1, then a close", HelloOtherVersion},
        {"hello-other-version-any-keys", "a hello of version 2 gets error 1 whatever else it carries", HelloOtherVersionAnyKeys},
        {"hello-bad-version", "a hello without an integer version gets error 3, then a close", HelloBadVersion},
        {"hello-wrong-service", "a hello naming another service gets error 6, then a close", HelloWrongService},
        {"before-hello", "a request before hello gets error 4; any message before hello closes", BeforeHello},
        {"hello-deadline", "a connection that says nothing is closed at the hello deadline", HelloDeadline},
        {"second-hello", "a second hello gets error 2; the connection stays", SecondHello},
        {"unknown-request", "a request of an unknown method (or of a notification's) gets error 2", UnknownRequest},
        {"unknown-notification", "a notification of an unknown method is ignored", UnknownNotification},
        {"heartbeat-ping", "the daemon pings a peer that sent nothing for heartbeat_ms", HeartbeatPing},
        {"heartbeat-silence", "the daemon closes a peer silent for heartbeat_ms * heartbeat_misses", HeartbeatSilence},
        {"heartbeat-alive", "the daemon keeps a peer that pings", HeartbeatAlive},
        {"malformed", "each malformed frame (15 nested arrays too) closes its connection, and only that one", Malformed},
        {"variants", "every VARIANT form (14 nested arrays too) comes back as itself through an echo", Variants},
    };
    const std::vector<Rule>& data = DataServiceRules();
    all.insert(all.end(), data.begin(), data.end());
    all.push_back({"bye", "bye closes the connection", Bye});
    all.push_back({"daemon-stop", "a daemon that stops says bye to its clients and closes", DaemonStop});
    return all;
  }();
  return rules;
}

}  // namespace ovlen::conformance
