/*
 * Encodes hand-made MessagePack bytes, opens greeted connections in either role, and reads frames
 * while filtering out pings. Greeted dials the configured endpoint and says hello, whereas
 * GreetedClient plays the daemon and answers the hello of a client that connects. Both leave a
 * connection ready for a rule's own frames. The readers are layered: ReadOne decodes one frame
 * into a Seen, and the waiting helpers loop over it against one fixed deadline, so pings cannot
 * prolong a wait.
 */
#include "Kit.h"

#include <unistd.h>

#include "trace/Describe.h"

namespace ovlen::conformance {

namespace {

// Writes the low bytes of v, most significant first, as MessagePack expects: 0x0102 with bytes = 4
// gives 00 00 01 02.
void PutBig(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Characters that are not hex digits are skipped without ending a pair, so "c 7" still gives
    // the byte c7. A digit left without a partner at the end is dropped.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes only the prefix, so the caller must append exactly n elements to get a valid array, or
// another number to get a malformed one. Array(3) gives 93; Array(16) gives dd 00 00 00 10.
Mp& Mp::Array(uint32_t n) {
  if (n < 16) {
    m_out.push_back(static_cast<char>(0x90 | n));
  } else {
    m_out.push_back(static_cast<char>(0xdd));
    PutBig(&m_out, n, 4);
  }
  return *this;
}
// As with Array, only the prefix is written: Map(2) gives 82 and needs two key and value pairs
// after it.
Mp& Mp::Map(uint32_t n) {
  if (n < 16) {
    m_out.push_back(static_cast<char>(0x80 | n));
  } else {
    m_out.push_back(static_cast<char>(0xdf));
    PutBig(&m_out, n, 4);
  }
  return *this;
}
Mp& Mp::Str(std::string_view s) {
  // The short form keeps the length in the low five bits, so 31 is its largest: 5 bytes give the
  // prefix a5, 32 give db 00 00 00 20.
  if (s.size() < 32) {
    m_out.push_back(static_cast<char>(0xa0 | s.size()));
  } else {
    m_out.push_back(static_cast<char>(0xdb));
    PutBig(&m_out, s.size(), 4);
  }
  m_out.append(s);
  return *this;
}
Mp& Mp::Int(int64_t v) {
  if (v >= 0 && v < 128) {
    m_out.push_back(static_cast<char>(v));
  } else if (v < 0 && v >= -32) {
    // The two's complement byte of -32 to -1 is already the one-byte encoding: -5 becomes fb and
    // -32 becomes e0.
    m_out.push_back(static_cast<char>(v));
  } else if (v >= 0) {
    // No middle widths are used: 200 takes the full nine bytes, cf followed by eight bytes ending
    // in c8.
    m_out.push_back(static_cast<char>(0xcf));
    PutBig(&m_out, static_cast<uint64_t>(v), 8);
  } else {
    m_out.push_back(static_cast<char>(0xd3));
    PutBig(&m_out, static_cast<uint64_t>(v), 8);
  }
  return *this;
}
Mp& Mp::Nil() {
  m_out.push_back(static_cast<char>(0xc0));
  return *this;
}
Mp& Mp::Bool(bool v) {
  m_out.push_back(static_cast<char>(v ? 0xc3 : 0xc2));
  return *this;
}
Mp& Mp::Hex(std::string_view hex) {
  m_out += FromHex(hex);
  return *this;
}

std::string Kit::Service() const {
  std::string out;
  for (wchar_t c : m_settings.service) out.push_back(static_cast<char>(c));
  return out;
}

std::unique_ptr<RawPeer> Kit::Connect(std::string* why) { return RawPeer::Connect(m_settings.endpoint, why); }

std::unique_ptr<RawPeer> Kit::Greeted(std::string* why) {
  auto peer = Connect(why);
  if (!peer) return nullptr;
  std::string frame;
  const uint32_t id = nextMsgid++;
  wire::AppendHello(id, {wire::kProtocolVersion, m_settings.service, static_cast<uint32_t>(::getpid())}, &frame);
  if (!peer->SendBytes(frame)) {
    *why = "the hello could not be sent";
    return nullptr;
  }
  const Seen seen = ReadSkipping(*peer, m_settings.timeout);
  // A response with this id that carries no hello result, such as an error, also counts as
  // failure.
  if (!seen.IsResponse(id) || !seen.message.helloResult) {
    *why = "hello not answered with a hello result: saw " + seen.Describe();
    return nullptr;
  }
  // Only the first greeting that reports a nonzero heartbeat sets these values; later connections
  // leave them unchanged.
  if (heartbeatMs == 0) {
    heartbeatMs = seen.message.helloResult->heartbeatMs;
    heartbeatMisses = seen.message.helloResult->heartbeatMisses;
  }
  return peer;
}

bool Kit::AcceptClient(wire::Message* hello, std::string* why) {
  client = listener.Accept(Millis(10000));
  if (!client) {
    *why = "no client connected within 10000 ms";
    return false;
  }
  Seen seen = ReadOne(*client, m_settings.timeout);
  if (!seen.decoded || seen.message.kind != wire::Message::Kind::kRequest ||
      seen.message.method != wire::Method::kHello) {
    *why = "the client's first frame is not a hello request: " + seen.Describe();
    // Dropping the connection keeps GreetedClient from returning one whose hello was never
    // answered.
    client.reset();
    return false;
  }
  *hello = std::move(seen.message);
  std::string frame;
  wire::HelloResult result;
  result.daemon = "ovlen-conformance";
  result.heartbeatMs = m_settings.clientHeartbeatMs;
  result.heartbeatMisses = m_settings.clientMisses;
  wire::AppendHelloResult(hello->msgid, result, &frame);
  client->SendBytes(frame);
  return true;
}

// The kit keeps ownership of the returned peer. While client is set it is reused, so a rule that
// needs a fresh connection must reset it first.
RawPeer* Kit::GreetedClient(std::string* why) {
  if (client) return client.get();
  wire::Message hello;
  return AcceptClient(&hello, why) ? client.get() : nullptr;
}

bool Seen::IsPing() const {
  return decoded && message.kind == wire::Message::Kind::kNotification && message.method == wire::Method::kPing;
}

bool Seen::IsResponse(uint32_t msgid) const {
  return decoded && message.kind == wire::Message::Kind::kResponse && message.msgid == msgid;
}

std::string Seen::Describe() const {
  switch (read) {
    case RawPeer::Read::kClosed: return "the connection closed";
    case RawPeer::Read::kTimeout: return "nothing (timed out)";
    case RawPeer::Read::kBadLength: return "a frame header of a bad length";
    case RawPeer::Read::kFrame: break;
  }
  // Works from the raw body, not the message, so a frame that failed to decode can be described
  // too.
  return trace::DescribeBody(body);
}

Seen ReadOne(RawPeer& peer, Millis timeout) {
  Seen seen;
  seen.read = peer.ReadFrame(timeout, &seen.body);
  // decoded stays false for a close, a timeout or a bad length, which is why IsPing and IsResponse
  // can be asked of any Seen.
  if (seen.read == RawPeer::Read::kFrame) seen.decoded = wire::DecodeMessage(seen.body, &seen.message, &seen.why);
  return seen;
}

Seen ReadSkipping(RawPeer& peer, Millis timeout, bool skipCallbacks) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each pass gets only what remains: with 5000 ms, a ping after 2000 ms leaves 3000 for the
    // next frame.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    Seen seen = ReadOne(peer, left < Millis(0) ? Millis(0) : left);
    // A peer that never stops sending is cut off at the deadline too.
    if (seen.read == RawPeer::Read::kFrame && Clock::now() > deadline) return seen;
    if (seen.IsPing()) continue;
    if (skipCallbacks && seen.decoded && seen.message.method == wire::Method::kCallback &&
        seen.message.kind == wire::Message::Kind::kNotification) {
      continue;
    }
    return seen;
  }
}

bool WaitClosed(RawPeer& peer, Millis timeout, std::string* others, int allowErrorCode) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    Seen seen = ReadOne(peer, left < Millis(0) ? Millis(0) : left);
    if (seen.read == RawPeer::Read::kClosed) return true;
    // A timeout or a bad length ends the wait as not closed, and so does a frame that arrives past
    // the deadline, which is not added to others.
    if (seen.read != RawPeer::Read::kFrame || Clock::now() > deadline) return false;
    if (seen.IsPing()) continue;
    // The default of -1 turns this exception off. Otherwise error responses with the given code
    // are passed over without being reported.
    if (allowErrorCode >= 0 && seen.decoded && seen.message.error && seen.message.error->code == allowErrorCode) {
      continue;
    }
    if (others != nullptr) *others += (others->empty() ? "" : "; ") + seen.Describe();
  }
}

bool WaitClosedPinging(RawPeer& peer, Millis timeout, Millis interval, std::string* others, int allowErrorCode) {
  const auto deadline = Clock::now() + timeout;
  std::string ping;
  wire::AppendEvent(wire::Method::kPing, &ping);
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // Waits in slices no longer than the interval, with a ping after each: 1000 ms at an interval
    // of 300 gives 300, 300, 300 and about 100. The slices append to the same others string.
    if (WaitClosed(peer, std::min(left, interval), others, allowErrorCode)) return true;
    if (!peer.SendBytes(ping)) {
      // The peer is gone; what it sent before is still read.
      WaitClosed(peer, Millis(0), others, allowErrorCode);
      return true;
    }
  }
  return false;
}

std::string ExpectError(RawPeer& peer, uint32_t msgid, int32_t code, Millis timeout) {
  const Seen seen = ReadSkipping(peer, timeout);
  // The first frame that is not a ping decides: the right id with another code, or the right code
  // under another id, is returned as a description.
  if (seen.IsResponse(msgid) && seen.message.error && seen.message.error->code == code) return "";
  return seen.Describe();
}

}  // namespace ovlen::conformance
