/*
 * Keeps what each client subscribes to and hands out its updates in batches. Subscribe creates a
 * topic and ties it to the pending set of its type. Produce and Update both end in Apply, which
 * puts the topic into that set, with a notice if none is outstanding, and writes the latest value
 * there; Take empties the set and settles the notice. Topics, sets and counters are linked by raw
 * pointers to map nodes, so a removal unlinks a topic before erasing it.
 */
#include "refdaemon/engine/TopicStore.h"

#include <oleauto.h>

#include <algorithm>
#include <utility>

namespace ovlen::refdaemon {

void TopicStore::AddClient(ClientId client) { m_clients.try_emplace(client); }

std::vector<ClientId> TopicStore::Clients() const {
  std::vector<ClientId> ids;
  ids.reserve(m_clients.size());
  for (const auto& [id, client] : m_clients) ids.push_back(id);
  return ids;
}

void TopicStore::RemoveClient(ClientId id) noexcept {
  auto it = m_clients.find(id);
  if (it == m_clients.end()) return;
  auto& topics = it->second.topics;
  while (!topics.empty()) RemoveTopic(it->second, topics.begin()->first);
  m_clients.erase(it);
  // The cursor's client pointer may lead into the erased node; Advance finds its place again by id
  // and key.
  m_cursorIterValid = false;
}

// Queues a "DataReady"; on failure nothing changed. The helpers below that
// may fail (they allocate) also leave everything as it was.
void TopicStore::QueueNotice(ClientId id, LONG type) {
  Counters& typeStats = m_stats.Type(type);
  m_notices.Notice(id, type);
  ++m_stats.Totals().noticesSent;
  ++typeStats.noticesSent;
}

// Sends the type's notice unless one is outstanding.
void TopicStore::NoticeUnlessOutstanding(ClientId id, Client& client, LONG type) {
  // Recorded before it is sent: the insertion may fail for memory and can be undone if the sink
  // throws, while a sent notice can't be taken back.
  const auto [it, inserted] = client.outstanding.insert(type);
  if (!inserted) return;
  try {
    QueueNotice(id, type);
  } catch (...) {
    client.outstanding.erase(it);
    throw;
  }
}

void TopicStore::AddPending(ClientId id, Client& client, LONG type, Pending& queue, uint64_t key, Topic& topic) {
  // The notice is the last step that can fail, so undoing it means popping the two vectors, which
  // stay equally long. The topic's own links change only after that, so on failure they still name
  // its old place.
  queue.entries.push_back(protocol::DataEntry{key, topic.value, topic.sequence, topic.micros});
  try {
    queue.topics.push_back(&topic);
    try {
      NoticeUnlessOutstanding(id, client, type);
    } catch (...) {
      queue.topics.pop_back();
      throw;
    }
  } catch (...) {
    queue.entries.pop_back();
    throw;
  }
  topic.queue = &queue;
  topic.queuedIn = queue.generation;
  topic.slot = queue.entries.size() - 1;
}

// The last entry takes the slot's place.
void TopicStore::RemoveSlot(Pending& queue, size_t slot) noexcept {
  // With A, B, C queued, removing slot 0 leaves C, B and sets C's slot to 0. The removed topic's
  // own fields aren't touched: the caller resets them or has already linked it elsewhere.
  const size_t last = queue.entries.size() - 1;
  if (slot != last) {
    queue.entries[slot] = queue.entries[last];
    queue.topics[slot] = queue.topics[last];
    queue.topics[slot]->slot = slot;
  }
  queue.entries.pop_back();
  queue.topics.pop_back();
}

void TopicStore::ErasePending(Topic& topic) noexcept {
  if (!topic.Queued()) return;
  RemoveSlot(*topic.queue, topic.slot);
  // Generations start at 1 and only grow, so 0 matches none.
  topic.queuedIn = 0;
}

namespace {

// What a value holds beyond its VARIANT. Arrays nest at most as deep as the
// wire allows, so the recursion is shallow.
uint64_t HeldBy(const VARIANT& value) {
  const VARTYPE vt = V_VT(&value);
  if ((vt & VT_BYREF) != 0) return 0;
  if ((vt & VT_ARRAY) != 0) {
    const SAFEARRAY* const array = V_ARRAY(&value);
    if (array == nullptr) return 0;
    // The count multiplies over the dimensions: 2 by 3 gives 6. The elements' own cells are
    // counted as count times cbElements; the loops below add what strings and nested variants hold
    // outside them.
    uint64_t count = array->cDims == 0 ? 0 : 1;
    for (USHORT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
    uint64_t bytes = sizeof(SAFEARRAY) + array->cDims * sizeof(SAFEARRAYBOUND) + count * array->cbElements;
    if (array->pvData == nullptr) return bytes;
    const VARTYPE element = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    if (element == VT_VARIANT) {
      const auto* items = static_cast<const VARIANT*>(array->pvData);
      for (uint64_t i = 0; i < count; ++i) bytes += HeldBy(items[i]);
    } else if (element == VT_BSTR) {
      const auto* items = static_cast<const BSTR*>(array->pvData);
      for (uint64_t i = 0; i < count; ++i) bytes += items[i] != nullptr ? SysStringByteLen(items[i]) + 6u : 0u;
    }
    return bytes;
  }
  // The 6 are a BSTR's 4-byte length prefix and 2-byte terminator: a string of three characters
  // counts 6 + 6 = 12.
  if (vt == VT_BSTR && V_BSTR(&value) != nullptr) return SysStringByteLen(V_BSTR(&value)) + 6u;
  return 0;
}

}  // namespace

uint64_t TopicStore::TopicBytes(const VARIANT& params) { return kTopicOverheadBytes + HeldBy(params); }

bool TopicStore::Subscribe(ClientId id, LONG type, uint64_t key, ole::Variant params) {
  const auto c = m_clients.find(id);
  if (c == m_clients.end()) return true;
  Client& client = c->second;
  const uint64_t bytes = TopicBytes(*params);
  if (m_budgetBytes != 0) {
    const auto live = client.topics.find(key);
    const uint64_t before = live != client.topics.end() ? live->second.bytes : 0;
    // With a budget of 1000 and 900 held, replacing a topic of 256 by one of 300 gives 944 and
    // passes; one of 400 gives 1044 and is refused.
    if (bytes > before && m_heldBytes - before + bytes > m_budgetBytes) return false;
  }
  auto [it, added] = client.topics.try_emplace(key);
  Topic& topic = it->second;
  Counters* typeStats = nullptr;
  KeyState* keyStats = nullptr;
  Pending* queue = nullptr;
  try {
    // Map nodes don't move, so these pointers stay good while other types and keys are added.
    typeStats = &m_stats.Type(type);
    keyStats = &m_stats.Key(key);
    queue = &client.pending[type];
    if (added && client.indexed) client.index.emplace(key, &topic);
    if (!added && topic.type != type && topic.Queued()) {
      // The pending entry moves to the new type's set.
      Pending& from = *topic.queue;
      const size_t slot = topic.slot;
      // Added to the new set first, as this may throw and the topic must then still stand in the
      // old one. It overwrites topic.queue and topic.slot, hence the copies above. The old type's
      // notice stays outstanding until that type's next Take, even if its set is now empty.
      AddPending(id, client, type, *queue, key, topic);
      RemoveSlot(from, slot);
    }
  } catch (...) {
    if (added) {
      client.index.erase(key);
      client.topics.erase(it);
    }
    throw;
  }
  // Nothing below fails.
  if (added) {
    topic.value = InitialValue(key);
    ++m_liveTopics;
    ++m_stats.Totals().topicsLive;
    ++typeStats->topicsLive;
  } else if (topic.type != type) {
    --topic.typeStats->topicsLive;
    ++typeStats->topicsLive;
  }
  // For example, after a full take the old set is at generation 2 and the topic still has queuedIn
  // 1. A fresh set of the new type is at 1 too, so without the reset the topic would look pending
  // there.
  if (!topic.Queued()) topic.queuedIn = 0;  // a stale generation means nothing in another set
  topic.queue = queue;
  m_heldBytes = m_heldBytes - topic.bytes + bytes;
  topic.bytes = bytes;
  topic.type = type;
  topic.params = std::move(params);
  topic.typeStats = typeStats;
  topic.stats = keyStats;
  // Clients with the same key share this node, so it shows whichever subscribed or was updated
  // last.
  KeyState& ks = *keyStats;
  ks.type = type;
  ks.live = true;
  ks.sequence = topic.sequence;
  ks.updateMicros = topic.micros;
  ks.value = topic.value;
  return true;
}

void TopicStore::Cancel(ClientId id, uint64_t key) noexcept {
  const auto c = m_clients.find(id);
  if (c != m_clients.end()) RemoveTopic(c->second, key);
}

// Allocates nothing, as RemoveClient must not fail.
void TopicStore::RemoveTopic(Client& client, uint64_t key) noexcept {
  auto it = client.topics.find(key);
  if (it == client.topics.end()) return;
  // The pending set and the index hold raw pointers to the topic, so both let go of it before the
  // erase.
  ErasePending(it->second);
  Counters* const typeStats = it->second.typeStats;
  m_heldBytes -= it->second.bytes;
  client.index.erase(key);
  client.topics.erase(it);
  // The iterator may be the one just erased. The cursor's client and key stay, so Advance resumes
  // at the next higher key.
  m_cursorIterValid = false;
  --m_liveTopics;
  --m_stats.Totals().topicsLive;
  --typeStats->topicsLive;
  bool elsewhere = false;
  // The topic itself is already gone, so a match is another client's and keeps the key live. The
  // key parameter must be a copy: RemoveClient passes it from the node erased above.
  for (const auto& [id, other] : m_clients) elsewhere = elsewhere || other.topics.count(key) != 0;
  if (!elsewhere) m_stats.KeyGone(key);
}

std::vector<protocol::DataEntry> TopicStore::Take(ClientId id, LONG type, LONG limit) {
  std::vector<protocol::DataEntry> entries;
  const auto it = m_clients.find(id);
  if (it == m_clients.end()) return entries;
  Client& c = it->second;
  // What may fail comes first: a fetch that fails takes nothing.
  Counters& tc = m_stats.Type(type);
  const auto p = c.pending.find(type);
  Pending* const queue = p != c.pending.end() ? &p->second : nullptr;
  const size_t available = queue != nullptr ? queue->entries.size() : 0;
  size_t take = limit <= 0 ? available : std::min(available, static_cast<size_t>(limit));
  take = std::min(take, kMaxFetchEntries);  // a reply must fit one frame
  // A take of some: the slots of the lowest keys.
  std::vector<size_t> chosen;
  if (take < available && take > 0) {
    chosen.resize(available);
    for (size_t i = 0; i < available; ++i) chosen[i] = i;
    const auto& pending = queue->entries;
    // Partitions the slots without sorting them: for pending keys 9, 3, 7, 1 and a take of 2, the
    // first two become slots 1 and 3 in some order.
    std::nth_element(chosen.begin(), chosen.begin() + static_cast<ptrdiff_t>(take) - 1, chosen.end(),
                     [&](size_t a, size_t b) { return pending[a].key < pending[b].key; });
    chosen.resize(take);
    // Reserved now so that the push_back below can't throw once the set is being changed.
    entries.reserve(take);
  }
  // The fetch answers the type's notice; the entries it leaves out get a
  // fresh one.
  if (take < available) {
    QueueNotice(id, type);
    c.outstanding.insert(type);  // normally there already
  } else {
    // Nothing stays pending, so the type's next update has to send a notice again.
    c.outstanding.erase(type);
  }
  // Nothing below fails.
  if (take == available && take > 0) {
    entries.swap(queue->entries);
    for (Topic* topic : queue->topics) ++topic->stats->entriesDelivered;
    queue->topics.clear();
    // One step makes Queued() false for all the topics taken; their stale slot and queuedIn are
    // not read as a place any more.
    ++queue->generation;
  } else if (take > 0) {
    for (size_t slot : chosen) {
      entries.push_back(queue->entries[slot]);
      Topic*& topic = queue->topics[slot];
      ++topic->stats->entriesDelivered;
      // The generation stays, as other topics remain in the set, so each one taken is unmarked by
      // itself. The null pointer marks its slot for the closing up.
      topic->queuedIn = 0;
      topic = nullptr;
    }
    // The rest close up, in their order.
    size_t kept = 0;
    // From keys 9, 3, 7, 1 with 3 and 1 taken, 9 and 7 end in slots 0 and 1. kept never passes
    // slot, so no unread entry is overwritten.
    for (size_t slot = 0; slot < available; ++slot) {
      Topic* const topic = queue->topics[slot];
      if (topic == nullptr) continue;
      queue->entries[kept] = queue->entries[slot];
      queue->topics[kept] = topic;
      topic->slot = kept++;
    }
    queue->entries.resize(kept);
    queue->topics.resize(kept);
  }
  Counters& totals = m_stats.Totals();
  ++totals.fetches;
  totals.entriesDelivered += entries.size();
  ++tc.fetches;
  tc.entriesDelivered += entries.size();
  return entries;
}

void TopicStore::SortEntries(std::vector<protocol::DataEntry>& entries) {
  const auto byKey = [](const protocol::DataEntry& a, const protocol::DataEntry& b) { return a.key < b.key; };
  // The simulated source updates in key order: often nothing to do.
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::sort(entries.begin(), entries.end(), byKey);
}

std::vector<protocol::DataEntry> TopicStore::Fetch(ClientId id, LONG type, LONG limit) {
  std::vector<protocol::DataEntry> entries = Take(id, type, limit);
  SortEntries(entries);
  return entries;
}

std::optional<protocol::DataEntry> TopicStore::Current(ClientId id, uint64_t key) const {
  const auto it = m_clients.find(id);
  if (it == m_clients.end()) return std::nullopt;
  const auto t = it->second.topics.find(key);
  if (t == it->second.topics.end()) return std::nullopt;
  return protocol::DataEntry{key, t->second.value, t->second.sequence, t->second.micros};
}

// The pointer leads into the stored topic: it ends with the topic, and a new Subscribe of the key
// changes what it points to.
const VARIANT* TopicStore::Params(ClientId id, uint64_t key) const {
  const auto it = m_clients.find(id);
  if (it == m_clients.end()) return nullptr;
  const auto t = it->second.topics.find(key);
  return t != it->second.topics.end() ? &t->second.params.value() : nullptr;
}

bool TopicStore::AnyPending() const {
  for (const auto& [id, client] : m_clients) {
    for (const auto& [type, queue] : client.pending) {
      if (!queue.entries.empty()) return true;
    }
  }
  return false;
}

uint64_t TopicStore::NextRandom() {
  // A xorshift step: a nonzero state never becomes zero, where it would stick. The fixed seed
  // gives every store the same sequence.
  m_random ^= m_random << 13;
  m_random ^= m_random >> 7;
  m_random ^= m_random << 17;
  return m_random;
}

// Round robin over clients in id order and their topics in key order.
std::pair<ClientId, TopicStore::Client*> TopicStore::Advance() {
  // Adding topics or clients leaves map iterators valid, so the common case is a single increment,
  // which also meets keys added after the cursor.
  if (m_cursorIterValid) {
    if (++m_cursorIt != m_cursorClientPtr->topics.end()) {
      m_cursorKey = m_cursorIt->first;
      return {m_cursorClient, m_cursorClientPtr};
    }
    m_cursorIterValid = false;
  }
  auto cit = m_clients.lower_bound(m_cursorClient);
  // Needs at least one client, which Produce ensures by checking m_liveTopics. The extra rounds
  // let the search wrap: with one client and the cursor on its last key, the first round finds
  // nothing and the second starts again at its lowest key.
  for (size_t guard = 0; guard <= m_clients.size() + 1; ++guard) {
    if (cit == m_clients.end()) {
      cit = m_clients.begin();
      m_cursorValid = false;
    }
    auto& topics = cit->second.topics;
    auto tit = (m_cursorValid && cit->first == m_cursorClient) ? topics.upper_bound(m_cursorKey) : topics.begin();
    if (tit != topics.end()) {
      m_cursorClient = cit->first;
      m_cursorKey = tit->first;
      m_cursorValid = true;
      m_cursorIterValid = true;
      m_cursorClientPtr = &cit->second;
      m_cursorIt = tit;
      return {cit->first, &cit->second};
    }
    ++cit;
    m_cursorValid = false;
  }
  return {0, nullptr};
}

void TopicStore::Produce(uint64_t count, uint64_t nowMicros) {
  for (uint64_t i = 0; i < count && m_liveTopics > 0; ++i) {
    auto [id, client] = Advance();
    if (client == nullptr) break;
    Topic& topic = m_cursorIt->second;
    // The remainder 0 to 2000 becomes a step from -0.1 to 0.1: 1500 gives 500, so 0.05.
    const double step = static_cast<double>(static_cast<int64_t>(NextRandom() % 2001) - 1000) * 1e-4;
    Apply(id, *client, m_cursorKey, topic, topic.value + step, nowMicros);
  }
}

void TopicStore::Update(ClientId id, uint64_t key, double value, uint64_t micros) {
  const auto c = m_clients.find(id);
  if (c == m_clients.end()) return;
  Client& client = c->second;
  if (!client.indexed) IndexTopics(client);
  const auto t = client.index.find(key);
  if (t != client.index.end()) Apply(id, client, key, *t->second, value, micros);
}

void TopicStore::IndexTopics(Client& client) {
  try {
    client.index.reserve(client.topics.size());
    for (auto& [key, topic] : client.topics) client.index.emplace(key, &topic);
  } catch (...) {
    client.index.clear();
    throw;
  }
  // Set last, so a failed build is tried again by the next Update. From here on Subscribe and
  // RemoveTopic keep the index in step.
  client.indexed = true;
}

void TopicStore::Apply(ClientId id, Client& client, uint64_t key, Topic& topic, double value, uint64_t micros) {
  // First what may fail: then this update is not made at all.
  const bool queued = topic.Queued();
  if (!queued) AddPending(id, client, topic.type, *topic.queue, key, topic);
  ++topic.sequence;
  topic.value = value;
  topic.micros = micros;
  // A topic already pending is overwritten in place: three updates after sequence 4 leave one
  // entry with sequence 7, while updatesProduced grows by 3.
  protocol::DataEntry& entry = topic.queue->entries[topic.slot];
  entry.value = value;
  entry.sequence = topic.sequence;
  entry.micros = micros;
  KeyState& ks = *topic.stats;
  ++ks.updatesProduced;
  ks.sequence = topic.sequence;
  ks.updateMicros = micros;
  ks.value = value;
  ++m_stats.Totals().updatesProduced;
  ++topic.typeStats->updatesProduced;
}

}  // namespace ovlen::refdaemon
