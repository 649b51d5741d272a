// The reference data daemon's engine: it keeps each connected client's topics,
// simulates a data source that updates them, and speaks the daemon's message
// catalogue on its own threads. It knows nothing of how messages travel: a
// transport (refdaemon/embedded/EmbeddedDaemon.h in the client's process,
// refdaemon/server/DaemonServer.h for clients in other processes) hands it
// deep copies of what clients send and gives it a sink per client for what it
// sends back.
//
// Messages it understands (the names are protocol/Messages.h's, the layouts
// those of protocol/Batches.h, Envelope.h and DataReply.h):
//  - "GetData" (async): a subscription batch. Adds the topics, or replaces
//    type and parameters of live ones (a replaced topic keeps its value and
//    sequence number).
//    Past the client's budget (SetClientBudget) rows are refused: the
//    topics they would add or grow are not made, the rest of the batch is
//    taken, one error line names the rows refused (count and key range; at
//    most one line a second per client, the rows meanwhile counted into the
//    next), and the connection is told by a refusal (IClientSink::OnRefused)
//    with the refusal payload (catalogue::RefusalPayload).
//  - "CancelTopics" (async): a cancellation batch (its flag is not
//    interpreted). Removes the topics and their pending entries; unknown
//    keys are ignored.
//    A malformed batch (wrong vt, dimension count, bounds or column types) is
//    rejected whole with an error line (category "REFDMN") and changes nothing.
//  - "GetUpdatedData" (sync): envelope {VT_I4 type, VT_I4 `limit`}. Returns
//    the type's entries updated since the last fetch, in ascending key order,
//    at most `limit` of them (limit <= 0: all), as a data reply. Each key
//    appears once, with its latest update (updates of one key between two
//    fetches are conflated; the sequence number tells how many there were,
//    1 for a topic's first update); the time is NowMicros at the update.
//    Result S_OK; S_FALSE with an empty reply (no entries) when nothing is
//    pending (a client then reports a count of 0). A fetch clears the type's
//    outstanding notice; entries left out by `limit` stay pending and get a
//    new notice.
//  - "GetDataByID" (sync): envelope {VT_I4 type, VT_UI8 key}. Returns the
//    key's current entry as a data reply of one entry (sequence 0 and time 0
//    before its first update), or S_FALSE with VT_EMPTY when the client has
//    no such topic. Does not touch pending entries.
//    A malformed envelope gets E_INVALIDARG, VT_EMPTY and an error line.
//  - "GetMirqStatus" (async): answered with "MirqStatus" callbacks (VT_ERROR
//    scode) following the MIRQ script: by default 1 (pending) at once, then 0
//    (succeeded) after Config::mirqDelay.
//  - Any other name: a sync send gets S_OK and a copy of its payload (echo;
//    E_NOTIMPL without Config::echo); an async one is only counted. SetHandler overrides this, and the
//    built-in handling too, per name. SetSharedHandler does the same with a
//    handler that answers with a shared, immutable reply (a table built
//    once): CallShared hands that reply to a transport with no copy, so it
//    is encoded straight from the handler's object; Call copies it.
// Notices: when a type of a client gets new data and no notice of that type
// is outstanding for that client, the engine sends "DataReady" (VT_I4 type)
// and marks it outstanding until the client's next "GetUpdatedData" of the
// type; so notices coalesce.
//
// Connections and clients: each connection (ClientId) has topics, pending
// sets and notices of its own. The connections of one process (ProcessId,
// given to Connect) make one client, which has a configuration of its own
// (its source rate, MIRQ answers), counters of its own and its own counts of
// the other messages: a host's batcher and its control connection see the
// same figures, and another host on the same daemon changes none of them.
// The connections made in the engine's own process (kThisProcess, the
// embedded transport's) are the engine's own client: its configuration is
// the engine's, which a new client starts with, and it stays when its last
// connection goes; any other client goes with its last connection (the
// process may be gone, and its pid reused). The observation and setting calls
// below take a Scope: the whole daemon (the default: every client), or the
// client of one connection.
//
// Parts: the topic logic is a single-threaded store per client (TopicStore.h,
// with its counters in Statistics.h; ClientProcess.h); the source (Source.h:
// the simulated one unless the engine is made with another),
// the delivery of sink calls (Delivery.h) and the reading and building of
// messages (Wire.h) are each their own; this engine wires them under one lock
// with its threads.
//
// Threads: async messages queue to the engine's worker thread (which also
// runs the MIRQ timers; it takes a run of one connection's messages per turn
// of the lock); the source thread produces updates; one delivery
// thread makes every sink call. Sync messages are served on the sender's
// thread and never call a sink there. The threads start with the first
// connection and are joined when the last one goes (and by the destructor).
// No exception leaves these threads: an async message that fails to be
// served (a cell that can't be read, memory) is rejected with an error line
// naming it and changes nothing; any other failure of a thread is logged and
// the thread goes on. A failed update of the source is not made.
//
// Thread safety: every member may be called from any thread, except that
// Disconnect must not be called from inside a sink call or a handler.
#ifndef OVLEN_REFDAEMON_ENGINE_ENGINE_H_
#define OVLEN_REFDAEMON_ENGINE_ENGINE_H_

#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "protocol/Messages.h"

namespace ovlen::refdaemon {

class Source;          // refdaemon/engine/Source.h
struct SourceContext;  // ditto

// What the engine answers for a client that is not (or no longer) connected:
// RPC_E_DISCONNECTED.
inline constexpr HRESULT kUnknownClient = protocol::kUnknownClient;


// What the engine calls on a client. Calls come from the engine's delivery
// thread only, one at a time per engine. `payload` stays the engine's.
class IClientSink {
 public:
  virtual ~IClientSink() = default;
  virtual HRESULT OnCallback(const wchar_t* name, VARIANT& payload) = 0;
  virtual HRESULT OnDaemonQuit() = 0;
  virtual HRESULT OnAgentFailed() = 0;
  virtual HRESULT OnAgentInitialized() = 0;
  // Part of a send of `name` was not taken; a sink that can't tell its
  // client ignores it.
  virtual HRESULT OnRefused(const wchar_t* /*name*/, VARIANT& /*payload*/) { return S_OK; }
};

using ClientId = uint64_t;  // from 1; never reused by an engine

// The process a connection comes from: its connections are one client.
using ProcessId = uint32_t;
// The engine's own process (not a pid any system gives out).
inline constexpr ProcessId kThisProcess = 0xFFFFFFFFu;

// What an observation or a setting is about: the whole daemon, or the client
// (the process) that one connection belongs to. A connection that is gone
// names no client: observations of it are empty, settings change nothing.
class Scope {
 public:
  static constexpr Scope Daemon() { return Scope(0); }
  static constexpr Scope ClientOf(ClientId connection) { return Scope(connection); }
  bool IsDaemon() const { return m_connection == 0; }
  ClientId Connection() const { return m_connection; }

 private:
  explicit constexpr Scope(ClientId connection) : m_connection(connection) {}
  ClientId m_connection;
};

// One step of the MIRQ script: after `delay` (from the previous step, or
// from the request), send "MirqStatus" with `code`.
struct MirqStep {
  HRESULT code;
  std::chrono::milliseconds delay;
};

// A client's configuration (the engine's own is its own client's).
struct Config {
  // Updates per second over the client's live topics (of all its
  // connections), spread round robin in key order; 0 stops them (taking
  // effect before Configure or SetUpdateRate returns).
  double updatesPerSecond = 1000.0;
  // How often, at the longest, the source wakes to produce the client's share.
  std::chrono::milliseconds tick{5};
  // Delay of the "succeeded" answer after the "pending" one, when no script
  // is set.
  std::chrono::milliseconds mirqDelay{200};
  // The answer to every "GetMirqStatus"; empty: {1 at once, 0 after mirqDelay}.
  std::vector<MirqStep> mirqScript;
  // A sync message of a name the engine does not know gets a copy of its
  // payload (S_OK); without echo, E_NOTIMPL and no reply.
  bool echo = true;
};

// Totals of a client, or summed over every client, over its life (or since
// ResetCounters).
struct Counters {
  uint64_t updatesProduced = 0;   // topic updates made by the source
  uint64_t noticesSent = 0;       // "DataReady" callbacks queued for delivery
  uint64_t fetches = 0;           // "GetUpdatedData" requests served
  uint64_t entriesDelivered = 0;  // entries in "GetUpdatedData" replies
  uint64_t topicsLive = 0;        // topics now subscribed
};

// One key's state, over the connections of a client that have it. Over the
// whole daemon a key that several clients have is summed, the rest taken
// from the live one with the latest update.
struct KeyState {
  LONG type = 0;
  bool live = false;              // subscribed by some connection now
  uint64_t updatesProduced = 0;   // since ResetCounters
  uint64_t entriesDelivered = 0;  // in "GetUpdatedData" replies
  uint64_t sequence = 0;          // of the latest update of the live topic
  uint64_t updateMicros = 0;      // production time of that update
  double value = 0.0;             // its value
};

// The rows refused past the clients' budgets, over the engine's life.
struct Refusals {
  uint64_t rows = 0;   // "GetData" rows not taken
  uint64_t sends = 0;  // "GetData" sends with rows not taken
};

// A budget per client that fits a desktop: a million topics with parameters
// of a few hundred bytes, about half a GB each.
inline constexpr uint64_t kDefaultClientBudgetBytes = uint64_t{512} * 1024 * 1024;

// What a handler is given: a deep copy of the message, valid for the call.
struct Request {
  ClientId client;
  std::wstring name;
  const VARIANT& payload;
  bool sync;
};

// An async message handed over whole: the engine takes its name and payload.
// With `interned` (from Engine::Intern) that is its name, and `name` is
// not used: a burst of one name allocates and frees none per message.
struct AsyncMessage {
  std::wstring name;
  ole::Variant payload;
  const std::wstring* interned = nullptr;
};

class Engine {
 public:
  // For a sync message `reply` is non-null and VT_EMPTY: write the answer
  // there (the engine hands it to the client). For an async one it is null.
  // Runs without the engine's lock on the sender's thread (sync) or the
  // worker thread (async); its result is the send's. Exceptions become E_FAIL.
  using Handler = std::function<HRESULT(const Request& request, VARIANT* reply)>;
  // A reply shared by the calls that answer with it: it must not change
  // while the engine or a transport holds it.
  using SharedReply = std::shared_ptr<const ole::Variant>;
  // As Handler, answering a sync message with a shared reply in *reply (left
  // null: VT_EMPTY); `reply` is null for an async message.
  using SharedHandler = std::function<HRESULT(const Request& request, SharedReply* reply)>;

  // Makes the engine's data source; its context stays valid as long as the source.
  using SourceFactory = std::function<std::unique_ptr<Source>(const SourceContext& context)>;

  Engine();
  explicit Engine(Config config);
  // With the source `makeSource` makes instead of the simulated one (empty:
  // the simulated one).
  Engine(Config config, const SourceFactory& makeSource);
  // Disconnects every client and joins the threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- connections (used by transports)
  // The sink is called from the engine's delivery thread until Disconnect
  // returns. Starts the threads if they are not running. The connection
  // belongs to the client of `process`, made with the engine's configuration
  // if it has no connection yet.
  ClientId Connect(std::shared_ptr<IClientSink> sink, ProcessId process = kThisProcess);
  // Drops the client's topics, queued messages and undelivered callbacks;
  // when it returns, no call of its sink is running or will be made. The
  // last client's Disconnect joins the threads. Idempotent.
  void Disconnect(ClientId client) noexcept;
  // An async message, deep-copied and queued for the worker thread. *queued
  // (when given and it was queued) gets its place, for WaitServed.
  HRESULT Post(ClientId client, const wchar_t* name, const VARIANT& payload, uint64_t* queued = nullptr) noexcept;
  // Async messages of one connection, moved (not copied) onto the worker's
  // queue in their order under one lock with one wake of the worker, as Post
  // would queue them one by one. `messages` is left empty, whatever the
  // result. *last (when given and one was queued) gets the place of the last
  // one, for WaitServed.
  HRESULT PostMany(ClientId client, std::vector<AsyncMessage>& messages, uint64_t* last = nullptr) noexcept;
  // The engine's copy of `name`, kept as long as the engine; null when
  // kMaxInternedNames are kept already or there is no memory for it. Any
  // thread; its own lock.
  const std::wstring* Intern(std::wstring_view name) noexcept;
  static constexpr size_t kMaxInternedNames = 1024;
  // Returns once every async message up to place `sequence` (PostMany's
  // *last) was served, or the connection went, or the threads stopped: a
  // transport that answers a sync message only after the async ones before
  // it (in their order) waits here first. On the worker thread (a handler's
  // own call) it returns at once.
  void WaitServed(ClientId client, uint64_t sequence) const noexcept;
  // A sync message, served on this thread. *reply is overwritten (not
  // cleared first) with the answer, VT_EMPTY when there is none; returns the
  // daemon's HRESULT (kUnknownClient for an unknown client).
  HRESULT Call(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept;
  // As Call, for a transport that writes a reply it does not own: when a
  // shared handler answers, *shared gets its reply (no copy) and *reply
  // stays VT_EMPTY; otherwise *shared is null and *reply is Call's.
  HRESULT CallShared(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply,
                     SharedReply* shared) noexcept;
  // As Call of "GetUpdatedData", for a transport that writes the data reply
  // itself: *entries gets the reply's entries in reply order (the VARIANT
  // Call would make is their protocol::BuildDataReply) and *hr the HRESULT.
  // Returns false, serving nothing, when a handler answers that name: the
  // transport then calls CallShared.
  bool CallFetch(ClientId client, const VARIANT& payload, std::vector<protocol::DataEntry>* entries,
                 HRESULT* hr) noexcept;

  // --- configuration
  // The whole daemon's: the engine's own and every client's (what a client
  // set for itself is overridden). A client's: its own only.
  void Configure(const Config& config, Scope scope = Scope::Daemon());
  // The engine's own (the whole daemon's), or the client's.
  Config GetConfig(Scope scope = Scope::Daemon()) const;
  void SetUpdateRate(double updatesPerSecond, Scope scope = Scope::Daemon());
  // What the topics of each client (of all its connections) may hold, in
  // bytes as TopicStore::TopicBytes counts them; 0 (the engine's default):
  // no budget. For every client, those connected and those to come; what
  // they hold now stays.
  void SetClientBudget(uint64_t bytes);
  uint64_t ClientBudget() const;
  // Empty handler removes (either kind: a name has one handler at most).
  void SetHandler(const std::wstring& name, Handler handler);
  void SetSharedHandler(const std::wstring& name, SharedHandler handler);
  // Makes `count` updates at once, on this thread, as the source would
  // (round robin, notices included), for each client in the scope; for tests
  // that want exact numbers.
  void Produce(uint64_t count, Scope scope = Scope::Daemon());

  // --- simulated events, delivered to every connection in the scope
  void SimulateDaemonQuit(Scope scope = Scope::Daemon());
  void SimulateAgentFailed(Scope scope = Scope::Daemon());
  void SimulateAgentInitialized(Scope scope = Scope::Daemon());
  // Sends a callback of any name to every connected client.
  void Broadcast(const std::wstring& name, const VARIANT& payload);

  // --- observation, of the clients in the scope
  Counters Totals(Scope scope = Scope::Daemon()) const;
  Counters TypeTotals(LONG type, Scope scope = Scope::Daemon()) const;
  std::optional<KeyState> Key(uint64_t key, Scope scope = Scope::Daemon()) const;
  // Every key seen since ResetCounters, ascending.
  std::vector<std::pair<uint64_t, KeyState>> Keys(Scope scope = Scope::Daemon()) const;
  // Messages of a name that are not in the catalogue (or have a handler).
  uint64_t MessageCount(const std::wstring& name, Scope scope = Scope::Daemon()) const;
  // Connections.
  size_t ClientCount(Scope scope = Scope::Daemon()) const;
  // Every client process with its counters (as Totals of it), ascending by process.
  std::vector<std::pair<ProcessId, Counters>> ProcessTotals() const;
  // Rows refused past the budgets, of every client.
  Refusals Refused() const;
  // What the scope's topics hold, as counted against the budget.
  uint64_t HeldBytes(Scope scope = Scope::Daemon()) const;
  // True when nothing of the scope's connections is queued or running on
  // the worker and delivery threads and none of them has pending entries:
  // with the source stopped and the connections fetching on every notice,
  // everything produced for them was delivered.
  bool Idle(Scope scope = Scope::Daemon()) const;
  // Waits until `predicate` holds over the whole daemon's counters; false on
  // timeout.
  bool WaitFor(const std::function<bool(const Counters&)>& predicate, std::chrono::milliseconds timeout) const;
  // Zeroes the counters and the message counts, and forgets keys that are
  // not live.
  void ResetCounters(Scope scope = Scope::Daemon());

  // The clock of the time column.
  static uint64_t NowMicros();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_ENGINE_H_
