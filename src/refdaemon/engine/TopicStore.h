// The engine's topic logic, single-threaded: each connected client's topics,
// its pending sets (per function type, the keys updated since the last
// fetch) and its outstanding notices, the round robin of the simulated
// source, and the counters (Statistics.h).
//
// Invariant: a pending topic always has its type's notice outstanding for its
// client. A notice is asked of the NoticeSink when a type of a client gets
// new data and none is outstanding; it stays outstanding until the client's
// next Fetch of the type (notices coalesce). A call that fails (it throws,
// for memory or because the sink refused) leaves the store as it was, so a
// failure never breaks the invariant.
//
// The budget: what the topics of all its clients may hold together, counted
// as TopicBytes per topic. A subscription that would take them past it is
// refused (the store is as it was); 0: no budget.
//
// Unknown clients are ignored by every call (the engine answers for them).
// The engine keeps one store per client process (ClientProcess.h): the
// clients here are that process's connections.
//
// Thread safety: none of its own, no threads; the owner serialises every
// call (the engine holds its lock).
#ifndef OVLEN_REFDAEMON_ENGINE_TOPICSTORE_H_
#define OVLEN_REFDAEMON_ENGINE_TOPICSTORE_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/engine/Statistics.h"

namespace ovlen::refdaemon {

// Where the store sends a "DataReady" of `type` to `client`. Called during
// the store's calls; may throw, and then must have sent nothing.
class NoticeSink {
 public:
  virtual void Notice(ClientId client, LONG type) = 0;

 protected:
  ~NoticeSink() = default;
};

class TopicStore {
 public:
  explicit TopicStore(NoticeSink& notices) : m_notices(notices) {}
  TopicStore(const TopicStore&) = delete;
  TopicStore& operator=(const TopicStore&) = delete;

  // --- clients
  // A client with no topics; a known one stays as it is.
  void AddClient(ClientId client);
  // Drops the client's topics (their counters stay, no longer live) and the
  // client. Allocates nothing.
  void RemoveClient(ClientId client) noexcept;
  bool HasClient(ClientId client) const { return m_clients.count(client) != 0; }
  size_t ClientCount() const { return m_clients.size(); }
  // The lowest client id, 0 when there is none.
  ClientId FirstClient() const { return m_clients.empty() ? 0 : m_clients.begin()->first; }
  // Every client, ascending. Throws std::bad_alloc.
  std::vector<ClientId> Clients() const;

  // --- the budget
  void SetBudget(uint64_t bytes) { m_budgetBytes = bytes; }
  uint64_t Budget() const { return m_budgetBytes; }
  // What the live topics hold, by TopicBytes.
  uint64_t HeldBytes() const { return m_heldBytes; }
  // What one topic with these parameters is counted as holding: the
  // store's own share (its node, its key's counters, a pending entry) and
  // what the parameters hold beyond their VARIANT (a string's bytes, an
  // array's elements and theirs).
  static uint64_t TopicBytes(const VARIANT& params);
  static constexpr uint64_t kTopicOverheadBytes = 256;

  // --- the messages' effects
  // Adds the topic, or gives a live one the new type and parameters (it
  // keeps its value and sequence number, and a pending entry moves to the
  // new type). False, changing nothing, when that would take the topics
  // past the budget (a replacement by parameters that hold no more is
  // always taken).
  bool Subscribe(ClientId client, LONG type, uint64_t key, ole::Variant params);
  // Removes the topic and its pending entry; an unknown key is ignored.
  void Cancel(ClientId client, uint64_t key) noexcept;
  // Takes the type's pending entries with the lowest keys, at most `limit`
  // of them (limit <= 0: all) and never more than kMaxFetchEntries, each
  // with its latest update; counts the fetch. Answers the type's notice; the entries left out stay pending and
  // get a fresh one. The entries come in no particular order: the caller
  // sorts them (SortEntries) once its lock is released. Taking them all is
  // a swap; a take of some of them walks the pending set once.
  std::vector<protocol::DataEntry> Take(ClientId client, LONG type, LONG limit);
  // Take, then SortEntries.
  std::vector<protocol::DataEntry> Fetch(ClientId client, LONG type, LONG limit);
  // Ascending by key (the keys of one take are distinct).
  static void SortEntries(std::vector<protocol::DataEntry>& entries);
  // The most entries one fetch takes, so that its reply fits one frame
  // (16 MiB, 4 KiB of it kept for the envelope) whatever the values: an
  // entry takes kMaxEntryWireBytes there, three VT_UI8 cells as 8-byte
  // ext (10 bytes each) and the value as a float 64 (9).
  static constexpr size_t kMaxEntryWireBytes = 3 * 10 + 9;
  static constexpr size_t kMaxFetchEntries = (16u * 1024u * 1024u - 4096u) / kMaxEntryWireBytes;
  // The topic's current entry (sequence 0 and time 0 before its first
  // update), nullopt when the client has no such topic. Pending sets stay.
  std::optional<protocol::DataEntry> Current(ClientId client, uint64_t key) const;
  // The topic's parameters, null when the client has no such topic.
  const VARIANT* Params(ClientId client, uint64_t key) const;

  // --- the source
  // Makes `count` updates at `nowMicros`, round robin over the clients in id
  // order and their topics in key order, with their notices. An update that
  // fails is not made (the ones before it stay).
  void Produce(uint64_t count, uint64_t nowMicros);
  // Gives the client's topic `value` at `micros` as one update (a source
  // that has the values itself); an unknown client or key is ignored. An
  // update that fails is not made.
  void Update(ClientId client, uint64_t key, double value, uint64_t micros);
  uint64_t LiveTopics() const { return m_liveTopics; }
  // True when some client has a pending entry.
  bool AnyPending() const;

  // --- counters
  const Statistics& Counts() const { return m_stats; }
  void ResetCounters() noexcept { m_stats.Reset(); }

  // The first value of a key's simulated series.
  static double InitialValue(uint64_t key) { return 100.0 + static_cast<double>(key % 1000) * 0.25; }

 private:
  struct Topic;
  // A client's topics of one type updated since its last fetch of the type,
  // unordered: entries[i] is the latest update of topics[i], whose `slot`
  // is i. A topic is in it while its `queuedIn` is the set's generation, so
  // that a take of the whole set is a swap and a new generation.
  struct Pending {
    std::vector<protocol::DataEntry> entries;
    std::vector<Topic*> topics;
    uint64_t generation = 1;
  };
  struct Topic {
    LONG type = 0;
    ole::Variant params;
    double value = 0.0;
    uint64_t sequence = 0;
    uint64_t micros = 0;
    Pending* queue = nullptr;       // its client's set of its type
    uint64_t queuedIn = 0;          // the queue's generation while in it
    size_t slot = 0;                // its place there
    uint64_t bytes = 0;             // its TopicBytes, in m_heldBytes
    KeyState* stats = nullptr;      // node of m_stats, stable while live
    Counters* typeStats = nullptr;  // node of m_stats, never erased
    bool Queued() const { return queue != nullptr && queuedIn == queue->generation; }
  };
  using Topics = std::map<uint64_t, Topic>;

  struct Client {
    Topics topics;
    // The topics by hash, for Update; made by its first call (the simulated
    // source never needs it).
    std::unordered_map<uint64_t, Topic*> index;
    bool indexed = false;
    std::map<LONG, Pending> pending;  // per type, never erased while the client lives
    std::set<LONG> outstanding;       // types whose notice awaits a fetch
  };

  void QueueNotice(ClientId id, LONG type);
  void NoticeUnlessOutstanding(ClientId id, Client& client, LONG type);
  // Puts the topic into `queue` (of `type`) with the type's notice unless
  // one is outstanding; on failure nothing changed.
  void AddPending(ClientId id, Client& client, LONG type, Pending& queue, uint64_t key, Topic& topic);
  static void RemoveSlot(Pending& queue, size_t slot) noexcept;
  static void ErasePending(Topic& topic) noexcept;
  // One update of the topic, pending with its notice; on failure none.
  void Apply(ClientId id, Client& client, uint64_t key, Topic& topic, double value, uint64_t micros);
  void RemoveTopic(Client& client, uint64_t key) noexcept;
  // Makes the client's index; on failure it has none.
  static void IndexTopics(Client& client);
  // The next live topic after the cursor; null client when there is none.
  std::pair<ClientId, Client*> Advance();
  uint64_t NextRandom();

  NoticeSink& m_notices;
  std::map<ClientId, Client> m_clients;
  uint64_t m_liveTopics = 0;
  uint64_t m_heldBytes = 0;
  uint64_t m_budgetBytes = 0;
  Statistics m_stats;

  // Round-robin position of the source: the last topic updated. The
  // iterator is kept while no topic is removed, else found again by key.
  ClientId m_cursorClient = 0;
  uint64_t m_cursorKey = 0;
  bool m_cursorValid = false;
  bool m_cursorIterValid = false;
  Client* m_cursorClientPtr = nullptr;
  Topics::iterator m_cursorIt;
  uint64_t m_random = 0x9E3779B97F4A7C15ull;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_TOPICSTORE_H_
