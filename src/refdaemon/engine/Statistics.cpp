/*
 * Keeps counts in maps whose nodes stay in place, so that references handed out hold across later
 * insertions, and answers observers with copies, without making a node for an unknown type or key.
 */
#include "refdaemon/engine/Statistics.h"

namespace ovlen::refdaemon {

void Statistics::KeyGone(uint64_t key) noexcept {
  const auto it = m_keys.find(key);
  if (it != m_keys.end()) it->second.live = false;
}

Counters Statistics::TypeTotals(LONG type) const {
  const auto it = m_types.find(type);
  return it != m_types.end() ? it->second : Counters{};
}

std::optional<KeyState> Statistics::KeyOf(uint64_t key) const {
  const auto it = m_keys.find(key);
  if (it == m_keys.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<uint64_t, KeyState>> Statistics::Keys() const { return {m_keys.begin(), m_keys.end()}; }

void Statistics::Reset() noexcept {
  const uint64_t live = m_totals.topicsLive;
  m_totals = Counters{};
  m_totals.topicsLive = live;
  for (auto& [type, c] : m_types) {
    const uint64_t typeLive = c.topicsLive;
    c = Counters{};
    c.topicsLive = typeLive;
  }
  // Keys not live go first. The rest are zeroed in place, as live topics point at these nodes, and
  // keep their sequence, value and time, which describe the topic and aren't counts.
  std::erase_if(m_keys, [](const auto& k) { return !k.second.live; });
  for (auto& [key, ks] : m_keys) {
    ks.updatesProduced = 0;
    ks.entriesDelivered = 0;
  }
}

}  // namespace ovlen::refdaemon
