// The delivery: every call the engine makes on a client's sink, queued and
// made one at a time from the delivery thread. It keeps the sinks of the
// connected clients, and is the topic store's NoticeSink ("DataReady").
//
// Thread safety: every member is called with the engine's lock held; Run
// releases it around each sink call. Its wake-up is its own condition
// variable; the end of each call is announced on the engine's `changed`.
#ifndef OVLEN_REFDAEMON_ENGINE_DELIVERY_H_
#define OVLEN_REFDAEMON_ENGINE_DELIVERY_H_

#include <windows.h>
#include <oleauto.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ole/OleOwners.h"
#include "refdaemon/engine/Engine.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "refdaemon/engine/TopicStore.h"

namespace ovlen::refdaemon {

class Delivery final : public NoticeSink {
 public:
  enum class Kind { Callback, DaemonQuit, AgentFailed, AgentInitialized, Refused };

  struct Item {
    ClientId client = 0;
    Kind kind = Kind::Callback;
    std::wstring name;  // of a callback, or of the send refused
    ole::Variant payload;
  };
  using Backlog = std::deque<Item>;

  explicit Delivery(std::condition_variable& changed) : m_changed(changed) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // --- clients
  // Throws std::bad_alloc; nothing is then added.
  void AddClient(ClientId client, std::shared_ptr<IClientSink> sink);
  // Forgets the client's sink and its undelivered calls; allocates nothing.
  // A call in flight goes on: see Delivering.
  void DropClient(ClientId client) noexcept;

  // --- queueing; each throws when the item can't be made, queueing nothing
  void Push(ClientId client, Kind kind, std::wstring name, ole::Variant payload);
  // To every connected client, `payload` deep-copied (none when null).
  void PushToAll(Kind kind, const std::wstring& name, const VARIANT* payload);
  // "DataReady" with the type.
  void Notice(ClientId client, LONG type) override;

  // --- state
  // The client whose sink is being called, 0 when none.
  ClientId Delivering() const { return m_delivering; }
  // True when nothing is queued or being delivered.
  bool Idle() const { return m_backlog.empty() && m_delivering == 0; }
  // True when nothing is queued or being delivered for a client of which
  // `mine(client)` holds.
  template <typename Mine>
  bool IdleFor(Mine mine) const {
    if (m_delivering != 0 && mine(m_delivering)) return false;
    for (const Item& d : m_backlog) {
      if (mine(d.client)) return false;
    }
    return true;
  }

  // --- the delivery thread
  // Delivers until `stopping` is seen, which Wake makes it check. A sink's
  // failure (an exception included) is the client's own; delivery goes on.
  // The engine's lock comes in held, by reference, and is released around
  // calls out: the analysis can't follow a lock handed across functions.
  void Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) OVLEN_NO_THREAD_SAFETY_ANALYSIS;
  void Wake() { m_wake.notify_all(); }
  // Moves the undelivered calls into *spare (so their payloads can be freed
  // outside the lock), or clears them in place when spare is null.
  void TakeBacklog(Backlog* spare) noexcept;

 private:
  std::condition_variable& m_changed;
  std::condition_variable m_wake;
  std::map<ClientId, std::shared_ptr<IClientSink>> m_sinks;
  Backlog m_backlog;
  ClientId m_delivering = 0;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_DELIVERY_H_
