// The reference daemon's control requests: synchronous messages, prefixed
// "OvlenDaemon.", through which a client in another process drives and
// observes the engine as a test or the demo drives it directly (Engine.h).
// InstallControlHandlers sets them as the engine's handlers; the payload and
// reply layouts below are this component's, and so are the functions that
// build and read them, which clients call rather than spelling a layout.
//
// Scope. A request answers for the asking client: the process that sent it,
// with every connection it has to the daemon (Engine.h: a host's batcher and
// its control connection are one client; each connection of the engine's
// own process, the embedded transport's, belongs to the engine's own client,
// whose configuration is the engine's). Other clients' topics, counters,
// settings and events are neither seen nor touched, so any number of hosts
// may share one daemon, one after another or at once. Only Stop acts on the
// whole daemon. A client's counters start at zero with its first connection
// and go with its last (the engine's own client stays); its configuration
// starts as the engine's.
//
// Requests (payload -> result and reply). "none" means VT_EMPTY (VT_NULL is
// taken too); every reply not listed is VT_EMPTY.
//   OvlenDaemon.GetConfig      none -> S_OK, the client's config (below)
//   OvlenDaemon.Configure      a config -> S_OK; the client's source rate,
//                              tick and MIRQ answers
//   OvlenDaemon.SetUpdateRate  VT_R8 updates per second (>= 0) over the
//                              client's topics -> S_OK
//   OvlenDaemon.ResetCounters  none -> S_OK; zeroes the client's counters and
//                              message counts, forgets its keys not live
//   OvlenDaemon.Produce        VT_UI8 count (<= kMaxProduce) -> S_OK; the
//                              updates of the client's topics are made
//                              before the reply
//   OvlenDaemon.Totals         none -> S_OK, the client's counters (below)
//   OvlenDaemon.TypeTotals     VT_I4 function type -> S_OK, the client's
//                              counters of that type
//   OvlenDaemon.Keys           none -> S_OK, a key table (below) of every key
//                              the client has had since its last reset,
//                              ascending; live: one of its connections has
//                              the topic now
//   OvlenDaemon.Key            VT_UI8 key -> S_OK and a key table of one row;
//                              S_FALSE when the client does not know the key
//   OvlenDaemon.Idle           none -> S_OK, VT_BOOL: nothing of the client
//                              queued, in delivery or pending (Engine::Idle)
//   OvlenDaemon.ClientCount    none -> S_OK, VT_UI4 the client's connections
//                              (the asking one included)
//   OvlenDaemon.MessageCount   VT_BSTR name -> S_OK, VT_UI8: messages of that
//                              name the client sent (Engine::MessageCount)
//   OvlenDaemon.Simulate       VT_BSTR "daemon-quit", "agent-failed" or
//                              "agent-initialized" -> S_OK; the event goes to
//                              every connection of the client
//   OvlenDaemon.Stop           none -> S_OK, after ControlHooks::stop was
//                              called; E_NOTIMPL when there is no stop hook.
//                              The whole daemon stops.
//   OvlenDaemon.ServerStats    none -> S_OK, the server's figures (below) of
//                              every connection of the daemon, from
//                              ControlHooks::serverStats; E_NOTIMPL when
//                              there is none (an engine without a server)
// A payload of another type or shape, or out of range, gets E_INVALIDARG and
// changes nothing. The payload may come in the envelope of a batcher's
// pass-through message (protocol/Envelope.h: {VT_I4 type, payload}, the type
// ignored), so that a host asks through its batcher's own connection.
// Sent asynchronously, a control request is ignored (it is counted as a
// message of its name).
//
// Layouts. Every array is VT_ARRAY|VT_VARIANT with lower bounds 0.
//  - config: one dimension of kConfigFields elements: VT_R8 updates per
//    second (>= 0), VT_I4 source tick in ms (>= 1), VT_I4 MIRQ delay in ms
//    (>= 0), and the MIRQ script: VT_EMPTY (none: the default answers), or a
//    table of kMirqColumns columns, VT_ERROR code and VT_I4 delay in ms (>= 0).
//  - counters: one dimension of kCounterFields VT_UI8 elements, the fields of
//    Counters in their order (updatesProduced, noticesSent, fetches,
//    entriesDelivered, topicsLive).
//  - server figures: one dimension of kServerStatsFields VT_UI8 elements,
//    the fields of ServerStats in their order (kServerStats* below).
//  - key table: a table of kKeyColumns columns, one row per key: VT_UI8 key,
//    VT_I4 type, VT_BOOL live, VT_UI8 updatesProduced, VT_UI8
//    entriesDelivered, VT_UI8 sequence, VT_UI8 updateMicros, VT_R8 value (the
//    fields of KeyState).
//  - table: as the data reply (protocol/DataReply.h): two dimensions made
//    with the bounds {{columns, 0}, {rows, 0}}, so dimension 1 holds the
//    columns, dimension 2 runs over the rows and element {c, r} sits at
//    c + columns * r.
//
// Thread safety: the handlers run on the sender's thread, without the
// engine's lock (Engine::Handler); the functions have no state and may be
// called from any thread.
#ifndef OVLEN_REFDAEMON_CONTROL_H_
#define OVLEN_REFDAEMON_CONTROL_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ole/OleOwners.h"
#include "refdaemon/Engine.h"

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
};
inline constexpr LONG kServerStatsFields = 18;

// Builders: throw CAtlException when the array can't be made. A config
// whose durations do not fit the layout's I4 milliseconds is clamped.
ole::Variant ConfigValue(const Config& config);
ole::Variant CountersValue(const Counters& counters);
ole::Variant KeyTable(const KeyRows& rows);
ole::Variant ServerStatsValue(const ServerStats& stats);

// Readers: false when `value` is not of the layout (or out of range); the
// out-value is then unchanged. Throw std::bad_alloc when rows can't be stored.
bool ReadConfig(const VARIANT& value, Config* config);
bool ReadCounters(const VARIANT& value, Counters* counters);
bool ReadKeyTable(const VARIANT& value, KeyRows* rows);
bool ReadServerStats(const VARIANT& value, ServerStats* stats);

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
};

// Sets the handlers of every control request on `engine`, replacing any of
// those names. They keep a reference to `engine`, which owns them.
void InstallControlHandlers(Engine& engine, ControlHooks hooks = {});

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_CONTROL_H_
