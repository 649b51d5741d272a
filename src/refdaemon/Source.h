// The simulated data source: at Config::updatesPerSecond over all live
// topics, it wakes every Config::tick and makes the updates due since its
// last wake-up in the topic store (round robin, notices included).
//
// Thread safety: Run is the source thread's loop and Wake may be called from
// any thread, both with the engine's lock held; Run releases it between
// chunks so that fetches get in. RateBudget is a plain value.
#ifndef OVLEN_REFDAEMON_SOURCE_H_
#define OVLEN_REFDAEMON_SOURCE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "refdaemon/Engine.h"
#include "refdaemon/TopicStore.h"

namespace ovlen::refdaemon {

// The updates due at a rate: what accrues over time, in whole updates, the
// fraction carried to the next call.
class RateBudget {
 public:
  // Adds `seconds` at `perSecond` and takes the whole updates due. What is
  // due is capped at a quarter second's worth (at least 1), so that a stall
  // doesn't turn into one huge burst.
  uint64_t Take(double perSecond, double seconds);
  // Drops what accrued (the source is stopped or has nothing to update).
  void Clear() { m_budget = 0.0; }

 private:
  double m_budget = 0.0;
};

class Source {
 public:
  // `config` and `store` are the engine's, read and changed under its lock;
  // `changed` is told after every chunk of updates.
  Source(const Config& config, TopicStore& store, std::condition_variable& changed)
      : m_config(config), m_store(store), m_changed(changed) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Produces until `stopping` is seen. A failed update propagates (its
  // caller logs it and runs the loop again); the updates before it stay.
  void Run(std::unique_lock<std::mutex>& lock, const bool& stopping);
  // The configuration changed, or `stopping` did.
  void Wake() { m_wake.notify_all(); }

  // Updates made in one go under the lock.
  static constexpr uint64_t kChunk = 2048;

 private:
  const Config& m_config;
  TopicStore& m_store;
  std::condition_variable& m_changed;
  std::condition_variable m_wake;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_SOURCE_H_
