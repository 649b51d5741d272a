// The engine's state, private to this folder: the parts under one lock
// (each client's topic store, the source, the delivery), the queued tasks,
// the timers and the handlers, with the helpers that expect the lock held.
// Engine.cpp holds the engine's lifecycle, its worker and its public
// queries; Requests.cpp the messages it serves.
#ifndef OVLEN_REFDAEMON_ENGINE_ENGINESTATE_H_
#define OVLEN_REFDAEMON_ENGINE_ENGINESTATE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "ole/OleOwners.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/ClientProcess.h"
#include "refdaemon/engine/Delivery.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/engine/Faults.h"
#include "refdaemon/engine/Source.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::refdaemon {

// Kept out of an anonymous namespace: Engine::State holds these types.
namespace engine_impl {

using Clock = std::chrono::steady_clock;

// The most tasks the worker takes out of the queue per turn of the lock.
constexpr size_t kWorkerRun = 64;

// An async message waiting for the worker.
struct Task {
  ClientId client = 0;
  std::wstring name;
  ole::Variant payload;
  uint64_t sequence = 0;                 // its place among every task queued (from 1)
  const std::wstring* interned = nullptr;  // the name instead of `name` (Engine::Intern)
  const std::wstring& Name() const { return interned != nullptr ? *interned : name; }
};

// A name's handler: one of the two kinds.
struct NamedHandler {
  Engine::Handler plain;
  Engine::SharedHandler shared;
};

// A "MirqStatus" answer waiting for its time.
struct Timer {
  ClientId client = 0;
  HRESULT code = S_OK;
};

}  // namespace engine_impl

using engine_impl::Clock;
using engine_impl::kWorkerRun;
using engine_impl::NamedHandler;
using engine_impl::Task;
using engine_impl::Timer;

// The parts (each client's topic store, the source, the delivery) under one
// lock, with the three threads that drive them: the worker (async messages,
// MIRQ timers), the source and the delivery.
struct Engine::State {
  // The engine whose worker runs on this thread, if any (WaitServed can't
  // wait for the worker from the worker).
  static inline thread_local const State* t_workerOf = nullptr;

  mutable TALQ::Tools::Mutex mutex;
  mutable std::condition_variable changed;  // counters, idleness, delivery ends
  std::condition_variable workCv;           // tasks, timers, stop

  TALQ::Tools::Mutex lifeMutex;  // serialises starting and stopping the threads
  std::thread worker, source, delivery;
  bool running OVLEN_GUARDED_BY(mutex) = false;
  bool stopping OVLEN_GUARDED_BY(mutex) = false;

  // ---- guarded by `mutex`
  ClientId nextClient OVLEN_GUARDED_BY(mutex) = 1;
  Delivery deliveries OVLEN_GUARDED_BY(mutex){changed};
  // The engine's own client is always there: its config is the engine's.
  ClientProcesses clients OVLEN_GUARDED_BY(mutex);
  ClientProcess& own OVLEN_GUARDED_BY(mutex);
  std::map<ClientId, ClientProcesses::iterator> owners OVLEN_GUARDED_BY(mutex);  // every connection's client
  // Made after `clients`, which it refers to; never null.
  const std::unique_ptr<Source> production OVLEN_GUARDED_BY(mutex);

  std::deque<Task> tasks OVLEN_GUARDED_BY(mutex);
  // Engine::Intern's names: nodes never move, and none is erased.
  TALQ::Tools::Mutex namesMutex;  // alone, never with another
  std::set<std::wstring, std::less<>> names OVLEN_GUARDED_BY(namesMutex);
  // Tasks leave the queue in the order they were queued: every task up to
  // `servedThrough` was served (or dropped), for WaitServed.
  uint64_t queuedThrough OVLEN_GUARDED_BY(mutex) = 0;
  uint64_t servedThrough OVLEN_GUARDED_BY(mutex) = 0;
  ClientId serving OVLEN_GUARDED_BY(mutex) = 0;  // the connection whose task the worker serves, 0: none
  std::multimap<Clock::time_point, Timer> timers OVLEN_GUARDED_BY(mutex);

  std::map<std::wstring, std::shared_ptr<const NamedHandler>> handlers OVLEN_GUARDED_BY(mutex);

  uint64_t clientBudget OVLEN_GUARDED_BY(mutex) = 0;  // each client's store's, 0: none
  Refusals refused OVLEN_GUARDED_BY(mutex);

  State(Config config, const SourceFactory& makeSource)
      : own(clients
                .emplace(std::piecewise_construct, std::forward_as_tuple(kThisProcess),
                         std::forward_as_tuple(deliveries, std::move(config)))
                .first->second),
        production(MakeSource(makeSource, SourceContext{clients, mutex, changed, deliveries})) {}

  static std::unique_ptr<Source> MakeSource(const SourceFactory& makeSource, const SourceContext& context) {
    std::unique_ptr<Source> made = makeSource ? makeSource(context) : nullptr;
    return made ? std::move(made) : std::make_unique<SimulatedSource>(context);
  }

  // ---- helpers; the caller holds `mutex`

  bool Known(ClientId id) const OVLEN_REQUIRES(mutex) { return owners.count(id) != 0; }
  // An async message of this name is only counted: no handler, not in the
  // catalogue.
  bool OnlyCounted(const std::wstring& name) const OVLEN_REQUIRES(mutex) {
    const std::wstring_view is(name);
    return is != protocol::kGetData && is != protocol::kCancelTopics && is != protocol::kGetUpdatedData &&
           is != protocol::kGetDataByID && is != protocol::kGetMirqStatus &&
           (handlers.empty() || handlers.find(name) == handlers.end());
  }
  // The process of a connection; kThisProcess when it is not connected.
  ProcessId ProcessOf(ClientId id) const OVLEN_REQUIRES(mutex) {
    const auto it = owners.find(id);
    return it != owners.end() ? it->second->first : kThisProcess;
  }
  // The client of a connection; null when it is not connected.
  ClientProcess* ClientOf(ClientId id) const OVLEN_REQUIRES(mutex) {
    const auto it = owners.find(id);
    return it != owners.end() ? &it->second->second : nullptr;
  }
  // Calls f(client) for each client in the scope.
  template <typename F>
  void ForScope(Scope scope, F f) const OVLEN_REQUIRES(mutex) {
    if (scope.IsDaemon()) {
      for (const auto& [process, client] : clients) f(client);
    } else if (const ClientProcess* client = ClientOf(scope.Connection())) {
      f(*client);
    }
  }
  template <typename F>
  void ForScope(Scope scope, F f) OVLEN_REQUIRES(mutex) {
    if (scope.IsDaemon()) {
      for (auto& [process, client] : clients) f(client);
    } else if (ClientProcess* client = ClientOf(scope.Connection())) {
      f(*client);
    }
  }

  // Removes the connection with everything it has queued. Its topics'
  // counters stay with its client, no longer live; a client other than the
  // engine's own goes with its last connection. Allocates nothing.
  void DropClient(ClientId id) noexcept OVLEN_REQUIRES(mutex) {
    const auto owner = owners.find(id);
    if (owner == owners.end()) return;
    const ClientProcesses::iterator client = owner->second;
    client->second.store.RemoveClient(id);
    production->ClientGone(client->first, id);
    owners.erase(owner);
    deliveries.DropClient(id);
    std::erase_if(tasks, [id](const Task& t) { return t.client == id; });
    std::erase_if(timers, [id](const auto& t) { return t.second.client == id; });
    if (client->first != kThisProcess && client->second.store.ClientCount() == 0) clients.erase(client);
    changed.notify_all();
  }

  bool IdleLocked(Scope scope) const OVLEN_REQUIRES(mutex) {
    if (scope.IsDaemon()) {
      bool pending = false;
      for (const auto& [process, client] : clients) pending = pending || client.store.AnyPending();
      return tasks.empty() && serving == 0 && deliveries.Idle() && !pending;
    }
    const ClientProcess* const client = ClientOf(scope.Connection());
    if (client == nullptr) return true;
    // Called only within this function, with `mutex` held, also from Delivery::IdleFor.
    auto mine = [&](ClientId id) OVLEN_NO_THREAD_SAFETY_ANALYSIS { return ClientOf(id) == client; };
    return !(serving != 0 && mine(serving)) && std::none_of(tasks.begin(), tasks.end(), [&](const Task& t) {
      return mine(t.client);
    }) && deliveries.IdleFor(mine) && !client->store.AnyPending();
  }

  // ---- served messages; called without `mutex`
  // An async message, on the worker thread: a failure rejects it with an
  // error line, and the worker goes on.
  void ServeQueued(const Task& task) noexcept {
    try {
      Serve(task.client, task.Name(), *task.payload, nullptr);
    } catch (...) {
      LogFailure(L"Engine::Worker", task.Name(), L" rejected: it could not be served", CurrentFailure());
    }
  }
  // A shared handler's reply goes to *shared when it is given, else is copied to *reply.
  HRESULT Serve(ClientId client, const std::wstring& name, const VARIANT& payload, ole::Variant* reply,
                SharedReply* shared = nullptr);
  HRESULT ServeGetData(ClientId client, const VARIANT& payload);
  HRESULT ServeCancelTopics(ClientId client, const VARIANT& payload);
  HRESULT ServeGetUpdatedData(ClientId client, const VARIANT& payload, ole::Variant* reply);
  HRESULT ServeGetDataByID(ClientId client, const VARIANT& payload, ole::Variant* reply);
  HRESULT ServeGetMirqStatus(ClientId client);

  // ---- threads
  // Called with `lifeMutex` held and `mutex` not.
  void StartThreads() OVLEN_REQUIRES(lifeMutex) OVLEN_EXCLUDES(mutex);
  void StopThreads() noexcept OVLEN_REQUIRES(lifeMutex) OVLEN_EXCLUDES(mutex);
  // `lock` holds `mutex` and is released around each task; the analysis
  // can't follow a lock handed across functions.
  void WorkerLoop(TALQ::Tools::UniqueLock& lock) OVLEN_REQUIRES(mutex) OVLEN_NO_THREAD_SAFETY_ANALYSIS;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_ENGINESTATE_H_
