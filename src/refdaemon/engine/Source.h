// The simulated data source: it wakes every Config::tick (the shortest of
// the clients') and makes in each client's topic store the updates due at
// that client's Config::updatesPerSecond since its last wake-up (round robin,
// notices included).
//
// Thread safety: Run is the source thread's loop and Wake may be called from
// any thread, both with the engine's lock held; Run releases it between
// chunks so that fetches get in.
#ifndef OVLEN_REFDAEMON_ENGINE_SOURCE_H_
#define OVLEN_REFDAEMON_ENGINE_SOURCE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "refdaemon/engine/ClientProcess.h"
#include "refdaemon/engine/Engine.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::refdaemon {

class Source {
 public:
  // `clients` are the engine's, read and changed under its lock; `changed`
  // is told after every chunk of updates.
  Source(ClientProcesses& clients, std::condition_variable& changed) : m_clients(clients), m_changed(changed) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Produces until `stopping` is seen. A failed update propagates (its
  // caller logs it and runs the loop again); the updates before it stay.
  // The engine's lock comes in held, by reference, and is released around
  // calls out: the analysis can't follow a lock handed across functions.
  void Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) OVLEN_NO_THREAD_SAFETY_ANALYSIS;
  // A configuration changed, or `stopping` did.
  void Wake() { m_wake.notify_all(); }

  // Updates made in one go under the lock.
  static constexpr uint64_t kChunk = 2048;

 private:
  // The shortest tick of the clients, at least 1 ms.
  std::chrono::milliseconds Tick() const;

  ClientProcesses& m_clients;
  std::condition_variable& m_changed;
  std::condition_variable m_wake;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_SOURCE_H_
