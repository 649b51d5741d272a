/*
 * Turns the time measured between wake-ups into a whole number of updates and has the store make
 * them in chunks. Whatever the lock guards may change while it is released, so the loops test it
 * again.
 */
#include "refdaemon/Source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace ovlen::refdaemon {

uint64_t RateBudget::Take(double perSecond, double seconds) {
  m_budget += perSecond * seconds;
  // At 1000 per second the cap is 250. At 2 per second it is 1, because a cap of 0.5 would never
  // let a whole update come due.
  const double cap = std::max(1.0, perSecond * 0.25);
  if (m_budget > cap) m_budget = cap;
  const double whole = std::floor(m_budget);
  m_budget -= whole;
  return static_cast<uint64_t>(whole);
}

void Source::Run(std::unique_lock<std::mutex>& lock, const bool& stopping) {
  using Clock = std::chrono::steady_clock;
  RateBudget budget;
  auto last = Clock::now();
  while (!stopping) {
    m_wake.wait_for(lock, std::max(m_config.tick, std::chrono::milliseconds(1)));
    if (stopping) break;
    // Only measured time counts, so an early wake-up just yields fewer updates.
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    if (m_config.updatesPerSecond <= 0.0 || m_store.LiveTopics() == 0) {
      budget.Clear();
      continue;
    }
    // In chunks, letting fetches in between; a rate set to 0 meanwhile
    // stops the rest.
    uint64_t left = budget.Take(m_config.updatesPerSecond, seconds);
    while (left > 0 && !stopping && m_config.updatesPerSecond > 0.0) {
      const uint64_t chunk = std::min(left, kChunk);
      m_store.Produce(chunk, Engine::NowMicros());
      left -= chunk;
      m_changed.notify_all();
      if (left > 0) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
  }
}

}  // namespace ovlen::refdaemon
