// The conformance kit's rules and the helpers they share. A rule checks one
// requirement of docs/protocol.md against a peer and says pass, fail (with
// what it saw) or skip (the peer offers nothing to check it with). Daemon
// rules (DaemonRules.cpp) connect to a daemon; client rules (ClientRules.cpp)
// play a daemon for a client that connects to the kit.
//
// Thread safety: a Kit and its rules run on one thread.
#ifndef OVLEN_CONFORMANCE_KIT_H_
#define OVLEN_CONFORMANCE_KIT_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RawPeer.h"
#include "wire/RpcMessages.h"

namespace ovlen::conformance {

struct Settings {
  std::string endpoint;       // the socket path
  std::wstring service;       // said in hello; named in callbacks
  Millis timeout{5000};       // the longest wait for an answer or a close
  Millis slack{300};          // tolerance of the timing rules
  // The daemon's hello deadline (docs/protocol.md 7.1's default); 0: not
  // checked.
  Millis helloDeadline{5000};
  uint32_t clientHeartbeatMs = 300;  // offered to a client (client mode)
  uint32_t clientMisses = 3;
};

struct Outcome {
  enum class Status { kPass, kFail, kSkip } status = Status::kPass;
  std::string text;
};
inline Outcome Pass(std::string text) { return {Outcome::Status::kPass, std::move(text)}; }
inline Outcome Fail(std::string text) { return {Outcome::Status::kFail, std::move(text)}; }
inline Outcome Skip(std::string text) { return {Outcome::Status::kSkip, std::move(text)}; }

class Kit;
struct Rule {
  const char* name;
  const char* what;  // the requirement, one line
  Outcome (*check)(Kit& kit);
};

const std::vector<Rule>& DaemonRules();
// The data service's share of DaemonRules, in its place among them.
const std::vector<Rule>& DataServiceRules();
const std::vector<Rule>& ClientRules();

// A MessagePack writer for hand-made (and hostile) frames.
class Mp {
 public:
  Mp& Array(uint32_t n);
  Mp& Map(uint32_t n);
  Mp& Str(std::string_view s);
  Mp& Int(int64_t v);
  Mp& Nil();
  Mp& Bool(bool v);
  // Bytes written as hex pairs ("c7 00 01"); spaces ignored.
  Mp& Hex(std::string_view hex);
  const std::string& bytes() const { return m_out; }

 private:
  std::string m_out;
};
std::string FromHex(std::string_view hex);

// What the rules share: the settings, the peer's heartbeat as its hello
// answer (daemon mode) or the kit's offer (client mode) gave it, and client
// mode's listener and current connection.
class Kit {
 public:
  explicit Kit(Settings settings) : m_settings(std::move(settings)) {}
  const Settings& settings() const { return m_settings; }
  std::string Service() const;  // UTF-8

  // --- daemon mode
  std::unique_ptr<RawPeer> Connect(std::string* why);
  // Connects and says a valid hello; null with *why when that fails.
  std::unique_ptr<RawPeer> Greeted(std::string* why);
  uint32_t heartbeatMs = 0, heartbeatMisses = 0;  // 0: not learned yet
  uint32_t nextMsgid = 100;
  // Asks the daemon the kit started to stop (SIGTERM); false when the kit
  // started none.
  std::function<bool()> stopDaemon;

  // --- client mode
  RawListener listener;
  std::unique_ptr<RawPeer> client;
  // The current client connection, greeted (accepting a new one and
  // answering its hello when there is none); null with *why.
  RawPeer* GreetedClient(std::string* why);
  // Accepts a connection and reads its first frame, answered when it is a
  // hello; *hello gets that frame's message.
  bool AcceptClient(wire::Message* hello, std::string* why);

 private:
  Settings m_settings;
};

// One frame read and decoded. kind: what happened.
struct Seen {
  RawPeer::Read read = RawPeer::Read::kTimeout;
  std::string body;
  wire::Message message;
  bool decoded = false;
  std::string why;  // when not decoded
  bool IsPing() const;
  bool IsResponse(uint32_t msgid) const;
  std::string Describe() const;
};
Seen ReadOne(RawPeer& peer, Millis timeout);

// The next frame that is not a ping (nor, with skipCallbacks, a callback)
// within `timeout`.
Seen ReadSkipping(RawPeer& peer, Millis timeout, bool skipCallbacks = false);

// Waits up to `timeout` for the peer to close, reading what comes first.
// True when it closed; *others describes frames other than pings (and, with
// `allowError3`, an error 3 response), which a close must not be preceded by.
bool WaitClosed(RawPeer& peer, Millis timeout, std::string* others, int allowErrorCode = -1);
// The same, pinging every `interval` meanwhile, so that a close for silence
// is not taken for the close being waited for.
bool WaitClosedPinging(RawPeer& peer, Millis timeout, Millis interval, std::string* others, int allowErrorCode = -1);

// A response to `msgid` that is the error `code`: "" when it is, else what
// was seen.
std::string ExpectError(RawPeer& peer, uint32_t msgid, int32_t code, Millis timeout);

}  // namespace ovlen::conformance

#endif  // OVLEN_CONFORMANCE_KIT_H_
