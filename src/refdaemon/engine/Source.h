// The engine's data sources. A source runs on the engine's source thread
// with the engine's lock and updates the clients' topic stores; the engine
// tells it of the topics that come and go. Two exist: the simulated source
// below (the default) and the NATS source (refdaemon/nats/NatsSource.h).
//
// SimulatedSource wakes every Config::tick (the shortest of the clients')
// and makes in each client's topic store the updates due at that client's
// Config::updatesPerSecond since its last wake-up (round robin, notices
// included).
//
// Thread safety: every member is called with the engine's lock held: Run
// by the source thread (it may release the lock between chunks so that
// fetches get in), the rest from any thread.
#ifndef OVLEN_REFDAEMON_ENGINE_SOURCE_H_
#define OVLEN_REFDAEMON_ENGINE_SOURCE_H_

#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "refdaemon/engine/ClientProcess.h"
#include "refdaemon/engine/Delivery.h"
#include "refdaemon/engine/Engine.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::refdaemon {

// What a source is given: the engine's clients, read and changed under the
// engine's lock, that lock, the condition told after every change of the
// counters, and the delivery (for events to every client, under the lock).
// They outlive the source; the context itself does not.
struct SourceContext {
  ClientProcesses& clients;
  TALQ::Tools::Mutex& mutex;
  std::condition_variable& changed;
  Delivery& deliveries;
};

class Source {
 public:
  virtual ~Source() = default;

  // Produces until `stopping` is seen. A failed update propagates (its
  // caller logs it and runs the loop again); the updates before it stay.
  // The engine's lock comes in held, by reference, and may be released
  // around calls out: the analysis can't follow a lock handed across
  // functions.
  virtual void Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) OVLEN_NO_THREAD_SAFETY_ANALYSIS = 0;
  // A configuration changed, or `stopping` did.
  virtual void Wake() = 0;

  // A topic of connection `client` of `process` was added, or a live one
  // given a new type or parameters (it is in the client's store already).
  // May throw; the topic stays subscribed.
  virtual void TopicSubscribed(ProcessId /*process*/, ClientId /*client*/, LONG /*type*/, uint64_t /*key*/,
                               const VARIANT& /*params*/) {}
  // The topic was cancelled. Allocates nothing.
  virtual void TopicCancelled(ProcessId /*process*/, ClientId /*client*/, uint64_t /*key*/) noexcept {}
  // The connection went with all its topics. Allocates nothing.
  virtual void ClientGone(ProcessId /*process*/, ClientId /*client*/) noexcept {}
  // The connection asked for the MIRQ status: true when the source answers
  // it ("MirqStatus" callbacks queued on the delivery), false to leave it to
  // the client's configured script. May throw.
  virtual bool AnswerMirq(ClientId /*client*/) { return false; }
};

class SimulatedSource final : public Source {
 public:
  explicit SimulatedSource(const SourceContext& context) : m_clients(context.clients), m_changed(context.changed) {}
  SimulatedSource(const SimulatedSource&) = delete;
  SimulatedSource& operator=(const SimulatedSource&) = delete;

  void Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) override OVLEN_NO_THREAD_SAFETY_ANALYSIS;
  void Wake() override { m_wake.notify_all(); }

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
