// The engine's counters: totals, per function type and per key (the Counters
// and KeyState of Engine.h). The topic store owns one and keeps it current;
// the engine reads it for its observation calls.
//
// A type's node lives as long as the Statistics; a key's until Reset forgets
// it, which it does only for keys that are not live. So a live topic may keep
// pointers to both.
//
// Thread safety: none of its own; the owner serialises every call.
#ifndef OVLEN_REFDAEMON_ENGINE_STATISTICS_H_
#define OVLEN_REFDAEMON_ENGINE_STATISTICS_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "refdaemon/engine/Engine.h"

namespace ovlen::refdaemon {

class Statistics {
 public:
  Counters& Totals() noexcept { return m_totals; }
  const Counters& Totals() const noexcept { return m_totals; }
  // The type's or key's node, made on first use. Throw std::bad_alloc when
  // it can't be made.
  Counters& Type(LONG type) { return m_types[type]; }
  KeyState& Key(uint64_t key) { return m_keys[key]; }
  // Marks a known key as no longer subscribed by any client; allocates nothing.
  void KeyGone(uint64_t key) noexcept;

  // Copies for observers; zeroes when the type or key is unknown.
  Counters TypeTotals(LONG type) const;
  std::optional<KeyState> KeyOf(uint64_t key) const;
  // Every key seen since the last Reset, ascending.
  std::vector<std::pair<uint64_t, KeyState>> Keys() const;

  // Zeroes every count but the live topics, and forgets keys not live.
  void Reset() noexcept;

 private:
  Counters m_totals;
  std::map<LONG, Counters> m_types;
  std::map<uint64_t, KeyState> m_keys;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_STATISTICS_H_
