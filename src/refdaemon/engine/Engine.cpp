// The engine's lifecycle: its clients connecting and going, the threads
// that start with the first client and stop with the last (the worker with
// its queued tasks and MIRQ timers, the source, the delivery), its settings,
// simulated events and the counters it reports. The messages it serves are
// in Requests.cpp; its state is in EngineState.h.
#include "refdaemon/engine/Engine.h"

#include <atlbase.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "ole/OleOwners.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Catalogue.h"
#include "refdaemon/engine/ClientProcess.h"
#include "refdaemon/engine/Delivery.h"
#include "refdaemon/engine/EngineState.h"
#include "refdaemon/engine/Faults.h"
#include "refdaemon/engine/Source.h"
#include "refdaemon/engine/TopicStore.h"

namespace ovlen::refdaemon {

namespace {

void Add(Counters& into, const Counters& more) {
  into.updatesProduced += more.updatesProduced;
  into.noticesSent += more.noticesSent;
  into.fetches += more.fetches;
  into.entriesDelivered += more.entriesDelivered;
  into.topicsLive += more.topicsLive;
}

// A key of two clients, for the whole daemon: counts summed, the rest from
// the live one with the latest update.
void Merge(KeyState& into, const KeyState& more) {
  into.updatesProduced += more.updatesProduced;
  into.entriesDelivered += more.entriesDelivered;
  if ((more.live && !into.live) || (more.live == into.live && more.updateMicros > into.updateMicros)) {
    into.type = more.type;
    into.sequence = more.sequence;
    into.updateMicros = more.updateMicros;
    into.value = more.value;
  }
  into.live = into.live || more.live;
}

}  // namespace

// ---------------------------------------------------------------- threads

void Engine::State::StartThreads() {
  {
    TALQ::Tools::LockGuard lock(mutex);
    if (running) return;
    stopping = false;
    running = true;
  }
  // Each loop takes the lock itself: a failure that ends it releases the
  // lock before it is logged.
  try {
    worker = std::thread([this] {
      t_workerOf = this;
      RunContained(L"Engine::Worker", [this] {
        TALQ::Tools::UniqueLock lock(mutex);
        WorkerLoop(lock);
      });
    });
    source = std::thread([this] {
      RunContained(L"Engine::Source", [this] {
        TALQ::Tools::UniqueLock lock(mutex);
        production->Run(lock, stopping);
      });
    });
    delivery = std::thread([this] {
      RunContained(L"Engine::Delivery", [this] {
        TALQ::Tools::UniqueLock lock(mutex);
        deliveries.Run(lock, stopping);
      });
    });
  } catch (...) {
    StopThreads();
    throw;
  }
}

void Engine::State::StopThreads() noexcept {
  {
    TALQ::Tools::LockGuard lock(mutex);
    if (!running) return;
    stopping = true;
    workCv.notify_all();
    deliveries.Wake();
    production->Wake();
  }
  for (std::thread* t : {&worker, &source, &delivery}) {
    if (t->joinable()) t->join();
  }
  // Dropped after the lock, so that their payloads are freed outside it;
  // in place when there is no memory for the two empty queues.
  std::optional<std::deque<Task>> droppedTasks;
  std::optional<Delivery::Backlog> droppedDeliveries;
  try {
    droppedTasks.emplace();
    droppedDeliveries.emplace();
  } catch (...) {
    droppedTasks.reset();
    droppedDeliveries.reset();
  }
  {
    TALQ::Tools::LockGuard lock(mutex);
    running = false;
    stopping = false;
    if (droppedTasks && droppedDeliveries) {
      droppedTasks->swap(tasks);
      deliveries.TakeBacklog(&*droppedDeliveries);
    } else {
      tasks.clear();
      deliveries.TakeBacklog(nullptr);
    }
    timers.clear();
    changed.notify_all();
  }
}

void Engine::State::WorkerLoop(TALQ::Tools::UniqueLock& lock) {
  std::vector<Task> run;
  run.reserve(kWorkerRun);
  for (;;) {
    if (stopping) return;
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      const Timer t = timers.begin()->second;
      timers.erase(timers.begin());
      if (!Known(t.client)) continue;
      try {
        deliveries.Push(t.client, Delivery::Kind::Callback, protocol::kMirqStatus, catalogue::MirqStatusPayload(t.code));
      } catch (...) {
        const HRESULT failure = CurrentFailure();
        lock.unlock();
        LogFailure(L"Engine::Worker", protocol::kMirqStatus, L" dropped: it could not be queued", failure);
        lock.lock();
      }
    }
    if (!tasks.empty()) {
      // A run of one connection's tasks per turn of the lock; each is still
      // dropped at serving time if its connection went meanwhile.
      serving = tasks.front().client;
      // The leading tasks that are only counted (no handler, no catalogue
      // name) are counted here under the lock already held: every earlier
      // task was served, so the order holds, and a burst costs no lock per
      // message. Counting stops at the first task that must be served.
      ClientProcess* const owner = ClientOf(serving);
      size_t counted = 0;
      std::map<std::wstring, uint64_t>::iterator last;
      bool haveLast = false;
      while (!tasks.empty() && tasks.front().client == serving && run.size() < kWorkerRun) {
        Task& task = tasks.front();
        if (counted == run.size() && owner != nullptr && OnlyCounted(task.Name())) {
          bool ready = haveLast && last->first == task.Name();
          if (!ready) {
            try {
              last = owner->messageCounts.try_emplace(task.Name(), 0).first;
              haveLast = ready = true;
            } catch (...) {
              // No memory for the count's node: served (and rejected) below.
            }
          }
          if (ready) {
            ++last->second;
            ++counted;
          }
        }
        run.push_back(std::move(task));
        tasks.pop_front();
      }
      const uint64_t through = run.back().sequence;
      lock.unlock();
      for (size_t i = counted; i < run.size(); ++i) ServeQueued(run[i]);
      run.clear();  // the counted ones are freed here too, outside the lock
      lock.lock();
      servedThrough = std::max(servedThrough, through);
      serving = 0;
      changed.notify_all();
      continue;
    }
    if (timers.empty()) {
      workCv.wait(lock.Native());
    } else {
      const Clock::time_point next = timers.begin()->first;  // the node may go while we wait
      workCv.wait_until(lock.Native(), next);
    }
  }
}

// ---------------------------------------------------------------- Engine

Engine::Engine() : Engine(Config{}) {}

Engine::Engine(Config config) : Engine(std::move(config), SourceFactory()) {}

Engine::Engine(Config config, const SourceFactory& makeSource)
    : m_state(std::make_shared<State>(std::move(config), makeSource)) {}

Engine::~Engine() {
  TALQ::Tools::LockGuard life(m_state->lifeMutex);
  {
    TALQ::Tools::UniqueLock lock(m_state->mutex);
    while (!m_state->owners.empty()) m_state->DropClient(m_state->owners.begin()->first);
  }
  m_state->StopThreads();
}

ClientId Engine::Connect(std::shared_ptr<IClientSink> sink, ProcessId process) {
  State& s = *m_state;
  TALQ::Tools::LockGuard life(s.lifeMutex);
  ClientId id = 0;
  {
    TALQ::Tools::LockGuard lock(s.mutex);
    id = s.nextClient++;
    s.deliveries.AddClient(id, std::move(sink));
    // A new client starts with the engine's configuration.
    ClientProcesses::iterator client = s.clients.find(process);
    const bool made = client == s.clients.end();
    try {
      if (made) {
        client = s.clients
                     .emplace(std::piecewise_construct, std::forward_as_tuple(process),
                              std::forward_as_tuple(s.deliveries, s.own.config))
                     .first;
        client->second.store.SetBudget(s.clientBudget);
      }
      client->second.store.AddClient(id);
      try {
        s.owners.emplace(id, client);
      } catch (...) {
        client->second.store.RemoveClient(id);
        throw;
      }
    } catch (...) {
      if (made && client != s.clients.end()) s.clients.erase(client);
      s.deliveries.DropClient(id);
      throw;
    }
  }
  try {
    s.StartThreads();
  } catch (...) {
    TALQ::Tools::LockGuard lock(s.mutex);
    s.DropClient(id);
    throw;
  }
  return id;
}

void Engine::Disconnect(ClientId client) noexcept {
  State& s = *m_state;
  TALQ::Tools::LockGuard life(s.lifeMutex);
  // From inside a sink call or a handler the engine can't wait for itself;
  // its threads then stop with a later Disconnect or the destructor.
  const auto self = std::this_thread::get_id();
  const bool onEngineThread = self == s.worker.get_id() || self == s.source.get_id() || self == s.delivery.get_id();
  bool last = false;
  {
    TALQ::Tools::UniqueLock lock(s.mutex);
    if (!s.Known(client)) return;
    s.DropClient(client);
    // A call of its sink in flight ends before we return.
    if (!onEngineThread) {
      s.changed.wait(lock.Native(), [&]() OVLEN_REQUIRES(s.mutex) { return s.deliveries.Delivering() != client; });
    }
    last = s.owners.empty();
  }
  if (last && !onEngineThread) s.StopThreads();
}

void Engine::Configure(const Config& config, Scope scope) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  m_state->ForScope(scope, [&](ClientProcess& client) { client.config = config; });
  m_state->production->Wake();
}

Config Engine::GetConfig(Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  if (!scope.IsDaemon()) {
    if (const ClientProcess* client = m_state->ClientOf(scope.Connection())) return client->config;
  }
  return m_state->own.config;
}

void Engine::SetUpdateRate(double updatesPerSecond, Scope scope) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  m_state->ForScope(scope, [&](ClientProcess& client) { client.config.updatesPerSecond = updatesPerSecond; });
  m_state->production->Wake();
}

void Engine::Produce(uint64_t count, Scope scope) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  const uint64_t now = NowMicros();
  m_state->ForScope(scope, [&](ClientProcess& client) { client.store.Produce(count, now); });
  m_state->changed.notify_all();
}

namespace {

// An event for every connection in the scope.
void Simulate(Engine::State& s, Scope scope, Delivery::Kind kind) {
  TALQ::Tools::LockGuard lock(s.mutex);
  if (scope.IsDaemon()) {
    s.deliveries.PushToAll(kind, L"", nullptr);
    return;
  }
  if (const ClientProcess* client = s.ClientOf(scope.Connection())) {
    for (ClientId id : client->store.Clients()) s.deliveries.Push(id, kind, L"", ole::Variant());
  }
}

}  // namespace

void Engine::SimulateDaemonQuit(Scope scope) { Simulate(*m_state, scope, Delivery::Kind::DaemonQuit); }

void Engine::SimulateAgentFailed(Scope scope) { Simulate(*m_state, scope, Delivery::Kind::AgentFailed); }

void Engine::SimulateAgentInitialized(Scope scope) { Simulate(*m_state, scope, Delivery::Kind::AgentInitialized); }

void Engine::Broadcast(const std::wstring& name, const VARIANT& payload) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  m_state->deliveries.PushToAll(Delivery::Kind::Callback, name, &payload);
}

void Engine::SetClientBudget(uint64_t bytes) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  m_state->clientBudget = bytes;
  for (auto& [process, client] : m_state->clients) client.store.SetBudget(bytes);
}

uint64_t Engine::ClientBudget() const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  return m_state->clientBudget;
}

Refusals Engine::Refused() const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  return m_state->refused;
}

uint64_t Engine::HeldBytes(Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  uint64_t bytes = 0;
  m_state->ForScope(scope, [&](const ClientProcess& client) { bytes += client.store.HeldBytes(); });
  return bytes;
}

Counters Engine::Totals(Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  Counters totals;
  m_state->ForScope(scope, [&](const ClientProcess& client) { Add(totals, client.store.Counts().Totals()); });
  return totals;
}

Counters Engine::TypeTotals(LONG type, Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  Counters totals;
  m_state->ForScope(scope, [&](const ClientProcess& client) { Add(totals, client.store.Counts().TypeTotals(type)); });
  return totals;
}

std::optional<KeyState> Engine::Key(uint64_t key, Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  std::optional<KeyState> state;
  m_state->ForScope(scope, [&](const ClientProcess& client) {
    const std::optional<KeyState> more = client.store.Counts().KeyOf(key);
    if (!more) return;
    if (state) {
      Merge(*state, *more);
    } else {
      state = more;
    }
  });
  return state;
}

std::vector<std::pair<uint64_t, KeyState>> Engine::Keys(Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  std::vector<std::pair<uint64_t, KeyState>> rows;
  size_t clients = 0;
  m_state->ForScope(scope, [&](const ClientProcess& client) {
    if (client.store.Counts().Keys().empty()) return;
    if (++clients == 1) rows = client.store.Counts().Keys();
  });
  if (clients <= 1) return rows;
  // Keys of several clients, merged.
  std::map<uint64_t, KeyState> merged;
  m_state->ForScope(scope, [&](const ClientProcess& client) {
    for (const auto& [key, state] : client.store.Counts().Keys()) {
      const auto [it, added] = merged.try_emplace(key, state);
      if (!added) Merge(it->second, state);
    }
  });
  return {merged.begin(), merged.end()};
}

uint64_t Engine::MessageCount(const std::wstring& name, Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  uint64_t count = 0;
  m_state->ForScope(scope, [&](const ClientProcess& client) {
    const auto it = client.messageCounts.find(name);
    if (it != client.messageCounts.end()) count += it->second;
  });
  return count;
}

size_t Engine::ClientCount(Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  if (scope.IsDaemon()) return m_state->owners.size();
  const ClientProcess* const client = m_state->ClientOf(scope.Connection());
  return client != nullptr ? client->store.ClientCount() : 0;
}

std::vector<std::pair<ProcessId, Counters>> Engine::ProcessTotals() const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  std::vector<std::pair<ProcessId, Counters>> rows;
  rows.reserve(m_state->clients.size());
  for (const auto& [process, client] : m_state->clients) rows.emplace_back(process, client.store.Counts().Totals());
  return rows;
}

bool Engine::Idle(Scope scope) const {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  return m_state->IdleLocked(scope);
}

bool Engine::WaitFor(const std::function<bool(const Counters&)>& predicate, std::chrono::milliseconds timeout) const {
  TALQ::Tools::UniqueLock lock(m_state->mutex);
  return m_state->changed.wait_for(lock.Native(), timeout, [&]() OVLEN_REQUIRES(m_state->mutex) {
    Counters totals;
    for (const auto& [process, client] : m_state->clients) Add(totals, client.store.Counts().Totals());
    return predicate(totals);
  });
}

void Engine::ResetCounters(Scope scope) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  m_state->ForScope(scope, [](ClientProcess& client) {
    client.store.ResetCounters();
    client.messageCounts.clear();
  });
}

uint64_t Engine::NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace ovlen::refdaemon
