// The reference daemon's control requests ("OvlenDaemon.*"): synchronous
// messages through which a client in another process drives and observes the
// engine as a test or the demo drives it directly (Engine.h). What each
// request takes and answers, their scope (the asking process) and the
// layouts of config, counters and key table are the protocol's: see
// docs/protocol.md section 11, "The reference daemon's control extension".
//
// Here: the names and layout indices, the builders and readers that clients
// call rather than spelling a layout, and InstallControlHandlers, which sets
// them as the engine's handlers. Scope in engine terms: a request answers
// for Scope::ClientOf(its connection); each connection of the engine's own
// process (the embedded transport's) belongs to the engine's own client,
// whose configuration is the engine's. "Stop" calls ControlHooks::stop;
// "ServerStats" answers from ControlHooks::serverStats (E_NOTIMPL without
// one: an engine with no server), its fields those of ServerStats in order;
// "ClientStats" from ControlHooks::clientStats, a table of ClientStats rows.
//
// Thread safety: the handlers run on the sender's thread, without the
// engine's lock (Engine::Handler); the functions have no state and may be
// called from any thread.
#ifndef OVLEN_REFDAEMON_ENGINE_CONTROL_H_
#define OVLEN_REFDAEMON_ENGINE_CONTROL_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ole/OleOwners.h"
#include "refdaemon/engine/Engine.h"

namespace ovlen::refdaemon {

namespace control {

inline constexpr wchar_t kGetConfig[] = L"OvlenDaemon.GetConfig";
inline constexpr wchar_t kConfigure[] = L"OvlenDaemon.Configure";
inline constexpr wchar_t kSetUpdateRate[] = L"OvlenDaemon.SetUpdateRate";
inline constexpr wchar_t kResetCounters[] = L"OvlenDaemon.ResetCounters";
inline constexpr wchar_t kProduce[] = L"OvlenDaemon.Produce";
inline constexpr wchar_t kTotals[] = L"OvlenDaemon.Totals";
inline constexpr wchar_t kTypeTotals[] = L"OvlenDaemon.TypeTotals";
inline constexpr wchar_t kKeys[] = L"OvlenDaemon.Keys";
inline constexpr wchar_t kKey[] = L"OvlenDaemon.Key";
inline constexpr wchar_t kIdle[] = L"OvlenDaemon.Idle";
inline constexpr wchar_t kClientCount[] = L"OvlenDaemon.ClientCount";
inline constexpr wchar_t kMessageCount[] = L"OvlenDaemon.MessageCount";
inline constexpr wchar_t kSimulate[] = L"OvlenDaemon.Simulate";
inline constexpr wchar_t kStop[] = L"OvlenDaemon.Stop";
inline constexpr wchar_t kServerStats[] = L"OvlenDaemon.ServerStats";
inline constexpr wchar_t kClientStats[] = L"OvlenDaemon.ClientStats";

// The events of "OvlenDaemon.Simulate".
inline constexpr wchar_t kDaemonQuit[] = L"daemon-quit";
inline constexpr wchar_t kAgentFailed[] = L"agent-failed";
inline constexpr wchar_t kAgentInitialized[] = L"agent-initialized";

// The most updates one "OvlenDaemon.Produce" makes: they are made on the
// sender's thread under the engine's lock.
inline constexpr uint64_t kMaxProduce = 10000000;

// Config elements.
inline constexpr LONG kConfigRate = 0;
inline constexpr LONG kConfigTickMs = 1;
inline constexpr LONG kConfigMirqDelayMs = 2;
inline constexpr LONG kConfigMirqScript = 3;
inline constexpr LONG kConfigFields = 4;
// MIRQ script columns.
inline constexpr LONG kMirqCode = 0;
inline constexpr LONG kMirqDelayMs = 1;
inline constexpr LONG kMirqColumns = 2;

inline constexpr LONG kCounterFields = 5;

// Key table columns.
inline constexpr LONG kKeyColumnKey = 0;
inline constexpr LONG kKeyColumnType = 1;
inline constexpr LONG kKeyColumnLive = 2;
inline constexpr LONG kKeyColumnProduced = 3;
inline constexpr LONG kKeyColumnDelivered = 4;
inline constexpr LONG kKeyColumnSequence = 5;
inline constexpr LONG kKeyColumnMicros = 6;
inline constexpr LONG kKeyColumnValue = 7;
inline constexpr LONG kKeyColumns = 8;

using KeyRows = std::vector<std::pair<uint64_t, KeyState>>;

// What the server hosting the engine counts of its connections, since it
// started unless said otherwise ("now": at the time of asking). Closed
// connections are counted once, by the first reason that closed them.
struct ServerStats {
  uint64_t open = 0;             // now: connections, hello or not
  uint64_t greeted = 0;          // now: of those, the ones past hello
  uint64_t accepted = 0;         // connections accepted
  uint64_t refusedAtLimit = 0;   // hello answered "too many connections"
  uint64_t refusedPeer = 0;      // peers of another user, never accepted
  uint64_t acceptFailures = 0;   // accepts that failed (e.g. out of descriptors)
  uint64_t bytesIn = 0;          // read from clients
  uint64_t bytesOut = 0;         // taken by the system for clients
  uint64_t queuedBytes = 0;      // now: in the write queues together
  uint64_t queueDepthMax = 0;    // now: the longest write queue
  uint64_t queueHighWater = 0;   // the longest any write queue has been
  uint64_t closedHelloDeadline = 0;  // no valid hello in time
  uint64_t closedHelloRefused = 0;   // a first message that was no acceptable hello
  uint64_t closedQueueBound = 0;     // a write queue past its bound
  uint64_t closedSilent = 0;         // nothing arrived for the heartbeat misses
  uint64_t closedMalformed = 0;      // a frame or message that did not decode
  uint64_t closedByPeer = 0;         // the client hung up or said bye
  uint64_t closedOther = 0;          // the daemon stopping, I/O failures
  uint64_t closedYielded = 0;        // no hello yet: its place went to a new connection at the limit
};
inline constexpr LONG kServerStatsFields = 19;

// One client process of the server ("OvlenDaemon.ClientStats"): the
// server's figures of its connections open now, and the engine's counters
// of the process (since its first connection or ResetCounters).
struct ClientStats {
  uint64_t pid = 0;
  uint64_t connections = 0;      // now: open and past hello
  uint64_t topicsLive = 0;       // now
  uint64_t updatesProduced = 0;  // the engine's counters
  uint64_t noticesSent = 0;
  uint64_t bytesIn = 0;          // of the connections open now
  uint64_t bytesOut = 0;
  uint64_t queuedBytes = 0;      // now: in their write queues
  uint64_t connectedMs = 0;      // now: since its oldest open connection was accepted
};
inline constexpr LONG kClientStatsColumns = 9;
using ClientRows = std::vector<ClientStats>;

// Builders: throw CAtlException when the array can't be made. A config
// whose durations do not fit the layout's I4 milliseconds is clamped.
ole::Variant ConfigValue(const Config& config);
ole::Variant CountersValue(const Counters& counters);
ole::Variant KeyTable(const KeyRows& rows);
ole::Variant ServerStatsValue(const ServerStats& stats);
ole::Variant ClientStatsTable(const ClientRows& rows);

// Readers: false when `value` is not of the layout (or out of range); the
// out-value is then unchanged. Throw std::bad_alloc when rows can't be stored.
bool ReadConfig(const VARIANT& value, Config* config);
bool ReadCounters(const VARIANT& value, Counters* counters);
bool ReadKeyTable(const VARIANT& value, KeyRows* rows);
bool ReadServerStats(const VARIANT& value, ServerStats* stats);
bool ReadClientStats(const VARIANT& value, ClientRows* rows);

}  // namespace control

// What the program hosting the engine lets a client do to it.
struct ControlHooks {
  // Begins the host's orderly shutdown and returns; called on the sender's
  // thread before the reply goes out, so it must not wait for that client.
  // Empty: "OvlenDaemon.Stop" answers E_NOTIMPL.
  std::function<void()> stop;
  // The figures of the server's connections, on the sender's thread.
  // Empty: "OvlenDaemon.ServerStats" answers E_NOTIMPL.
  std::function<control::ServerStats()> serverStats;
  // The server's figures of each client process with a connection past
  // hello (pid, connections, bytes, queue, age; the counters are filled in
  // from the engine), on the sender's thread. Empty:
  // "OvlenDaemon.ClientStats" answers E_NOTIMPL.
  std::function<control::ClientRows()> clientStats;
};

// Sets the handlers of every control request on `engine`, replacing any of
// those names. They keep a reference to `engine`, which owns them.
void InstallControlHandlers(Engine& engine, ControlHooks hooks = {});

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_CONTROL_H_
