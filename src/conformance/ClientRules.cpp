// The rules a client is checked against, the kit playing its daemon: its
// hello, its pings, what it does with the daemon's pings, unknown callbacks,
// notifications and requests, a silent daemon, bye, a malformed frame, and
// that it connects again after each close. They run in this order, on the
// connections the client makes.
#include <cstdio>

#include "Kit.h"
#include "trace/Describe.h"

namespace ovlen::conformance {

namespace {

using Kind = wire::Message::Kind;
using Method = wire::Method;

// Plays the daemon towards a real client and judges what the client sends, when it sends it and
// when it closes. Each rule takes a connection from the shared Kit, drives it through a RawPeer
// and returns an Outcome with the reason for a failure. Rules that end a connection reset
// kit.client, and several then accept a new one to prove that the client came back. Time limits
// derive from the heartbeat settings, widened by a slack.
int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<Millis>(d).count(); }

Outcome ClientHello(Kit& kit) {
  // Drops the connection held so far, so the hello judged below opens a new one.
  kit.client.reset();
  wire::Message hello;
  std::string why;
  if (!kit.AcceptClient(&hello, &why)) return Fail(why);
  if (hello.hello.version != 1) return Fail("hello of version " + std::to_string(hello.hello.version));
  if (hello.hello.service != kit.settings().service) {
    std::string named;
    // The report is narrow text, so characters outside ASCII are shown as question marks.
    for (wchar_t c : hello.hello.service) named.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return Fail("hello names another service: \"" + named + "\"");
  }
  if (hello.hello.pid == 0) return Fail("hello with pid 0");
  return Pass("hello {version 1, service " + kit.Service() + ", pid " + std::to_string(hello.hello.pid) + "}");
}

// Idle: a ping within heartbeat_ms (and a half, the client's tick) of its
// last frame, and not before heartbeat_ms.
Outcome ClientPing(Kit& kit) {
  std::string why;
  RawPeer* peer = kit.GreetedClient(&why);
  if (!peer) return Fail(why);
  const int64_t hb = kit.settings().clientHeartbeatMs;
  const int64_t slack = kit.settings().slack.count();
  // Two rounds: the second checks that the client keeps pinging, not just once after the greeting.
  for (int i = 0; i < 2; ++i) {
    const auto last = peer->LastHeard();
    // With a heartbeat of 300 ms and a slack of 300 ms, this waits up to 300 + 150 + 300 = 750 ms.
    Seen seen = ReadOne(*peer, Millis(hb + hb / 2 + slack));
    // What a host sends by itself is not an idle link: wait on after it.
    while (seen.read == RawPeer::Read::kFrame && !seen.IsPing() && seen.decoded &&
           seen.message.kind != Kind::kResponse) {
      // A call gets a failure result at once, so the client is not left waiting for an answer
      // while its idle time is measured.
      if (seen.message.kind == Kind::kRequest && seen.message.method == Method::kCall) {
        std::string answer;
        VARIANT empty;
        VariantInit(&empty);
        wire::AppendCallResult(seen.message.msgid, E_NOTIMPL, empty, &answer);
        peer->SendBytes(answer);
      }
      seen = ReadOne(*peer, Millis(hb + hb / 2 + slack));
    }
    const int64_t gap = Ms(Clock::now() - last);
    if (!seen.IsPing()) return Fail("expected a ping within " + std::to_string(hb + hb / 2 + slack) + " ms; saw " + seen.Describe());
    // The lower bound is loosened by a tenth of the heartbeat and a third of the slack: at 300 ms
    // each, a gap fails when gap + 100 < 270, that is, under 170 ms.
    if (gap + slack / 3 < hb * 9 / 10) return Fail("a ping " + std::to_string(gap) + " ms after its last frame, under heartbeat_ms");
  }
  return Pass("pings when idle for heartbeat_ms (" + std::to_string(hb) + " ms)");
}

// Our pings, an unknown callback and notification are taken silently; an
// unknown request gets error 2; the link stays.
Outcome ClientHandles(Kit& kit) {
  std::string why;
  RawPeer* peer = kit.GreetedClient(&why);
  if (!peer) return Fail(why);
  std::string frames, ping;
  wire::AppendEvent(Method::kPing, &ping);
  VARIANT one;
  one.vt = VT_I4;
  one.lVal = 1;
  wire::AppendCallback(kit.settings().service.c_str(), L"ovlen.conformance.NoSuchCallback", one, &frames);
  // Both frames go out in one send, so the client may receive them together and has to split them
  // itself.
  peer->SendBytes(ping + frames);
  // Built by hand as MessagePack-RPC: a leading 2 with three elements is a notification, which has
  // no id and gets no answer. The next one, a leading 0 with four elements, is a request whose id
  // 77 identifies the response looked for below.
  peer->SendBody(Mp().Array(3).Int(2).Str("ovlen.no.such.method").Array(1).Int(1).bytes());
  peer->SendBody(Mp().Array(4).Int(0).Int(77).Str("ovlen.no.such.method").Array(0).bytes());
  bool answered = false;
  const int64_t hb = kit.settings().clientHeartbeatMs;
  // Half as long again as the time after which a client drops a silent daemon: 300 ms with 3
  // misses gives 1350 ms against 900.
  const auto end = Clock::now() + Millis(hb * kit.settings().clientMisses * 3 / 2);
  while (Clock::now() < end) {
    // A ping each turn, with reads of at most half a heartbeat, keeps silence from being the
    // reason for a close.
    peer->SendBytes(ping);
    const Seen seen = ReadOne(*peer, Millis(hb / 2));
    if (seen.read == RawPeer::Read::kClosed) {
      kit.client.reset();
      return Fail("the client closed after our ping, an unknown callback, notification and request");
    }
    if (seen.read != RawPeer::Read::kFrame || seen.IsPing()) continue;
    if (seen.IsResponse(77)) {
      if (!seen.message.error || seen.message.error->code != wire::kErrorUnknownMethod) {
        return Fail("an unknown request answered " + seen.Describe());
      }
      // The loop runs on to its end after the answer, because the link must also stay open.
      answered = true;
    }
  }
  if (!answered) return Fail("an unknown request was not answered with error 2");
  return Pass("took pings, an unknown callback and notification; an unknown request got error 2; stayed");
}

// Sends nothing after the greeting and times the close from the kit's last frame. With a heartbeat
// of 300 ms and 3 misses the bound is 900 ms: the rule waits up to 900 + 600 = 1500 ms for the
// close, and fails one that comes before 810 ms.
Outcome ClientSilence(Kit& kit) {
  std::string why;
  RawPeer* peer = kit.GreetedClient(&why);
  if (!peer) return Fail(why);
  const auto start = peer->LastSent();
  // Widened before multiplying, so the product is computed in 64 bits.
  const int64_t bound = int64_t{kit.settings().clientHeartbeatMs} * kit.settings().clientMisses;
  const int64_t slack = kit.settings().slack.count() + kit.settings().clientHeartbeatMs;
  std::string others;
  const bool closed = WaitClosed(*peer, Millis(bound + slack), &others);
  const int64_t after = Ms(Clock::now() - start);
  kit.client.reset();
  if (!closed) return Fail("a silent daemon was not dropped within " + std::to_string(bound + slack) + " ms");
  if (after < bound * 9 / 10) return Fail("a silent daemon was dropped after " + std::to_string(after) + " ms");
  return Pass("dropped a silent daemon after " + std::to_string(after) + " ms (bound " + std::to_string(bound) + ")");
}

// The kit itself closes here, and the time reported runs from that close to the client's next
// hello.
Outcome ClientReconnects(Kit& kit) {
  kit.client.reset();
  const auto start = Clock::now();
  wire::Message hello;
  std::string why;
  if (!kit.AcceptClient(&hello, &why)) return Fail("after a close: " + why);
  return Pass("connected again with a hello after " + std::to_string(Ms(Clock::now() - start)) + " ms");
}

// Passes only if the client closes after the bye and then connects again with a hello. The kit
// goes on pinging while it waits, so a close cannot be put down to a silent daemon.
Outcome ClientBye(Kit& kit) {
  std::string why;
  RawPeer* peer = kit.GreetedClient(&why);
  if (!peer) return Fail(why);
  std::string bye;
  wire::AppendBye("conformance: goodbye", &bye);
  peer->SendBytes(bye);
  std::string others;
  const bool closed =
      WaitClosedPinging(*peer, kit.settings().timeout, Millis(kit.settings().clientHeartbeatMs / 2), &others);
  kit.client.reset();
  if (!closed) return Fail("\"bye\" sent; the client did not close");
  wire::Message hello;
  if (!kit.AcceptClient(&hello, &why)) return Fail("closed after \"bye\", then " + why);
  return Pass("closed after \"bye\" and connected again");
}

Outcome ClientMalformed(Kit& kit) {
  std::string why;
  RawPeer* peer = kit.GreetedClient(&why);
  if (!peer) return Fail(why);
  // A complete ping notification followed by one extra zero byte: the message decodes by itself,
  // and only the leftover byte makes the frame malformed.
  peer->SendBody(Mp().Array(3).Int(2).Str("ping").Array(0).Hex("00").bytes());
  std::string others;
  const bool closed =
      WaitClosedPinging(*peer, kit.settings().timeout, Millis(kit.settings().clientHeartbeatMs / 2), &others);
  kit.client.reset();
  if (!closed) return Fail("a frame with trailing bytes did not close the connection");
  wire::Message hello;
  if (!kit.AcceptClient(&hello, &why)) return Fail("closed after a malformed frame, then " + why);
  return Pass("closed after a frame with trailing bytes and connected again");
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Its order is the order of the run, and its names are what --only, --skip and --list use.
const std::vector<Rule>& ClientRules() {
  static const std::vector<Rule> rules = {
      {"client-hello", "the client's first message is hello: version 1, its service, its pid", ClientHello},
      {"client-ping", "the client pings when it sent nothing for heartbeat_ms", ClientPing},
      {"client-handles", "pings, unknown callbacks and notifications are taken; an unknown request gets error 2", ClientHandles},
      {"client-silence", "the client drops a daemon silent for heartbeat_ms * heartbeat_misses", ClientSilence},
      {"client-reconnects", "after a close the client connects again with a hello", ClientReconnects},
      {"client-bye", "bye closes the client's connection; it connects again", ClientBye},
      {"client-malformed", "a malformed frame closes the client's connection; it connects again", ClientMalformed},
  };
  return rules;
}

}  // namespace ovlen::conformance
