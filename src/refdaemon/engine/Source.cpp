/*
 * Turns each client's configured update rate into simulated updates of its topic store. The loop
 * sleeps until the shortest tick or a wake-up, converts the time passed into whole updates through
 * the client's RateBudget, and makes them in chunks, with the engine's lock released in between.
 */
#include "refdaemon/engine/Source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace ovlen::refdaemon {

uint64_t RateBudget::Take(double perSecond, double seconds) {
  m_budget += perSecond * seconds;
  // At most a quarter second's worth is kept, but at least one update, or slow rates would never
  // reach one. At 10 a second, 0.05 s gives 0.5 and returns 0; the next 0.05 s makes 1.0 and
  // returns 1.
  const double cap = std::max(1.0, perSecond * 0.25);
  if (m_budget > cap) m_budget = cap;
  const double whole = std::floor(m_budget);
  m_budget -= whole;
  return static_cast<uint64_t>(whole);
}

std::chrono::milliseconds SimulatedSource::Tick() const {
  std::chrono::milliseconds tick = std::chrono::milliseconds::max();
  for (const auto& [process, client] : m_clients) tick = std::min(tick, client.config.tick);
  return std::max(tick, std::chrono::milliseconds(1));
}

void SimulatedSource::Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  while (!stopping) {
    m_wake.wait_for(lock.Native(), Tick());
    if (stopping) break;
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    for (auto it = m_clients.begin(); it != m_clients.end() && !stopping;) {
      const ProcessId process = it->first;
      ClientProcess& client = it->second;
      uint64_t left = 0;
      if (client.config.updatesPerSecond <= 0.0 || client.store.LiveTopics() == 0) {
        client.budget.Clear();
      } else {
        left = client.budget.Take(client.config.updatesPerSecond, seconds);
      }
      // In chunks, letting fetches in between; a client that goes or sets
      // its rate to 0 meanwhile gets no more.
      while (left > 0) {
        const uint64_t chunk = std::min(left, kChunk);
        it->second.store.Produce(chunk, Engine::NowMicros());
        left -= chunk;
        m_changed.notify_all();
        if (left == 0) break;
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        it = m_clients.find(process);  // the client may have gone meanwhile
        if (stopping || it == m_clients.end() || it->second.config.updatesPerSecond <= 0.0) break;
      }
      // Looked up by id, so the round goes on whether or not this client is still there.
      it = m_clients.upper_bound(process);
    }
  }
}

}  // namespace ovlen::refdaemon
