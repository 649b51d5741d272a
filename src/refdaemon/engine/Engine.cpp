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
#include "refdaemon/engine/Faults.h"
#include "refdaemon/engine/Source.h"
#include "refdaemon/engine/TopicStore.h"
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
};

// A "MirqStatus" answer waiting for its time.
struct Timer {
  ClientId client = 0;
  HRESULT code = S_OK;
};

}  // namespace engine_impl

using namespace engine_impl;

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

// The parts (each client's topic store, the source, the delivery) under one
// lock, with the three threads that drive them: the worker (async messages,
// MIRQ timers), the source and the delivery.
struct Engine::State {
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
  Source production OVLEN_GUARDED_BY(mutex){clients, changed};

  std::deque<Task> tasks OVLEN_GUARDED_BY(mutex);
  ClientId serving OVLEN_GUARDED_BY(mutex) = 0;  // the connection whose task the worker serves, 0: none
  std::multimap<Clock::time_point, Timer> timers OVLEN_GUARDED_BY(mutex);

  std::map<std::wstring, std::shared_ptr<const Handler>> handlers OVLEN_GUARDED_BY(mutex);

  explicit State(Config config)
      : own(clients
                .emplace(std::piecewise_construct, std::forward_as_tuple(kThisProcess),
                         std::forward_as_tuple(deliveries, std::move(config)))
                .first->second) {}

  // ---- helpers; the caller holds `mutex`

  bool Known(ClientId id) const OVLEN_REQUIRES(mutex) { return owners.count(id) != 0; }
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
      Serve(task.client, task.name, *task.payload, nullptr);
    } catch (...) {
      LogFailure(L"Engine::Worker", task.name, L" rejected: it could not be served", CurrentFailure());
    }
  }
  HRESULT Serve(ClientId client, const std::wstring& name, const VARIANT& payload, ole::Variant* reply);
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
      RunContained(L"Engine::Worker", [this] {
        TALQ::Tools::UniqueLock lock(mutex);
        WorkerLoop(lock);
      });
    });
    source = std::thread([this] {
      RunContained(L"Engine::Source", [this] {
        TALQ::Tools::UniqueLock lock(mutex);
        production.Run(lock, stopping);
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
    production.Wake();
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
      while (!tasks.empty() && tasks.front().client == serving && run.size() < kWorkerRun) {
        run.push_back(std::move(tasks.front()));
        tasks.pop_front();
      }
      lock.unlock();
      for (const Task& task : run) ServeQueued(task);
      run.clear();
      lock.lock();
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

// ---------------------------------------------------------------- messages

HRESULT Engine::State::Serve(ClientId client, const std::wstring& name, const VARIANT& payload, ole::Variant* reply) {
  std::shared_ptr<const Handler> handler;
  {
    TALQ::Tools::LockGuard lock(mutex);
    // A queued message of a connection that went meanwhile is dropped.
    if (reply == nullptr && !Known(client)) return kUnknownClient;
    if (auto h = handlers.find(name); h != handlers.end()) {
      handler = h->second;
      if (ClientProcess* owner = ClientOf(client)) ++owner->messageCounts[name];
    }
  }
  if (handler) {
    try {
      const Request request{client, name, payload, reply != nullptr};
      return (*handler)(request, reply != nullptr ? reply->get() : nullptr);
    } catch (...) {
      return E_FAIL;
    }
  }
  // Views: the lengths are compared first, so that other names cost little.
  const std::wstring_view is(name);
  if (is == protocol::kGetData) return ServeGetData(client, payload);
  if (is == protocol::kCancelTopics) return ServeCancelTopics(client, payload);
  if (is == protocol::kGetUpdatedData) return ServeGetUpdatedData(client, payload, reply);
  if (is == protocol::kGetDataByID) return ServeGetDataByID(client, payload, reply);
  if (is == protocol::kGetMirqStatus) return ServeGetMirqStatus(client);
  bool echo = true;
  {
    TALQ::Tools::LockGuard lock(mutex);
    ClientProcess* const owner = ClientOf(client);
    if (owner == nullptr) return kUnknownClient;
    ++owner->messageCounts[name];
    echo = owner->config.echo;
  }
  if (reply == nullptr) return S_OK;
  if (!echo) return E_NOTIMPL;
  *reply = ole::Variant::CopyOf(payload);
  return S_OK;
}

HRESULT Engine::State::ServeGetData(ClientId client, const VARIANT& payload) {
  std::vector<protocol::SubscriptionRow> rows;
  if (!catalogue::ReadSubscriptions(payload, &rows)) return E_INVALIDARG;
  TALQ::Tools::LockGuard lock(mutex);
  ClientProcess* const owner = ClientOf(client);
  if (owner == nullptr) return kUnknownClient;
  for (protocol::SubscriptionRow& row : rows) owner->store.Subscribe(client, row.type, row.key, std::move(row.params));
  changed.notify_all();
  return S_OK;
}

HRESULT Engine::State::ServeCancelTopics(ClientId client, const VARIANT& payload) {
  std::vector<protocol::CancellationRow> rows;
  if (!catalogue::ReadCancellations(payload, &rows)) return E_INVALIDARG;
  TALQ::Tools::LockGuard lock(mutex);
  ClientProcess* const owner = ClientOf(client);
  if (owner == nullptr) return kUnknownClient;
  for (const protocol::CancellationRow& row : rows) owner->store.Cancel(client, row.key);
  changed.notify_all();
  return S_OK;
}

HRESULT Engine::State::ServeGetUpdatedData(ClientId client, const VARIANT& payload, ole::Variant* reply) {
  LONG type = 0;
  LONG limit = 0;
  if (!catalogue::ReadFetch(payload, &type, &limit)) return E_INVALIDARG;
  std::vector<protocol::DataEntry> entries;
  {
    TALQ::Tools::LockGuard lock(mutex);
    ClientProcess* const owner = ClientOf(client);
    if (owner == nullptr) return kUnknownClient;
    entries = owner->store.Fetch(client, type, limit);
    changed.notify_all();
  }
  if (reply != nullptr) *reply = catalogue::DataReply(entries);
  return entries.empty() ? S_FALSE : S_OK;
}

HRESULT Engine::State::ServeGetDataByID(ClientId client, const VARIANT& payload, ole::Variant* reply) {
  LONG type = 0;
  uint64_t key = 0;
  if (!catalogue::ReadKeyRequest(payload, &type, &key)) return E_INVALIDARG;
  std::optional<protocol::DataEntry> entry;
  {
    TALQ::Tools::LockGuard lock(mutex);
    const ClientProcess* const owner = ClientOf(client);
    if (owner == nullptr) return kUnknownClient;
    entry = owner->store.Current(client, key);
  }
  if (!entry) return S_FALSE;
  if (reply != nullptr) *reply = catalogue::DataReply({*entry});
  return S_OK;
}

HRESULT Engine::State::ServeGetMirqStatus(ClientId client) {
  TALQ::Tools::LockGuard lock(mutex);
  const ClientProcess* const owner = ClientOf(client);
  if (owner == nullptr) return kUnknownClient;
  std::vector<MirqStep> script = owner->config.mirqScript;
  if (script.empty()) {
    script = {{protocol::kMirqPending, std::chrono::milliseconds(0)},
              {protocol::kMirqSucceeded, owner->config.mirqDelay}};
  }
  auto at = Clock::now();
  for (const MirqStep& step : script) {
    at += step.delay;
    timers.emplace(at, Timer{client, step.code});
  }
  workCv.notify_one();
  return S_OK;
}

// ---------------------------------------------------------------- Engine

Engine::Engine() : Engine(Config{}) {}

Engine::Engine(Config config) : m_state(std::make_shared<State>(std::move(config))) {}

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

HRESULT Engine::Post(ClientId client, const wchar_t* name, const VARIANT& payload) noexcept {
  State& s = *m_state;
  try {
    Task task;
    task.client = client;
    task.name = name == nullptr ? L"" : name;
    task.payload = ole::Variant::CopyOf(payload);
    TALQ::Tools::LockGuard lock(s.mutex);
    if (!s.Known(client) || !s.running) return kUnknownClient;
    s.tasks.push_back(std::move(task));
    s.workCv.notify_one();
    return S_OK;
  } catch (...) {
    return CurrentFailure();
  }
}

HRESULT Engine::PostMany(ClientId client, std::vector<AsyncMessage>& messages) noexcept {
  State& s = *m_state;
  HRESULT result = S_OK;
  size_t queued = 0;
  {
    TALQ::Tools::LockGuard lock(s.mutex);
    if (!s.Known(client) || !s.running) {
      result = kUnknownClient;
    } else {
      try {
        for (AsyncMessage& message : messages) {
          s.tasks.push_back(Task{client, std::move(message.name), std::move(message.payload)});
          ++queued;
        }
      } catch (...) {
        result = CurrentFailure();  // the ones queued before stay queued
      }
    }
  }
  if (queued > 0) s.workCv.notify_one();
  // Freed outside the lock: what was not queued, and the moved-from shells.
  messages.clear();
  return result;
}

HRESULT Engine::Call(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept {
  if (reply == nullptr) return E_POINTER;
  VariantInit(reply);
  {
    TALQ::Tools::LockGuard lock(m_state->mutex);
    if (!m_state->Known(client)) return kUnknownClient;
  }
  try {
    ole::Variant answer;
    const HRESULT hr = m_state->Serve(client, name == nullptr ? L"" : name, payload, &answer);
    *reply = answer.Release();
    return hr;
  } catch (...) {
    return CurrentFailure();
  }
}

void Engine::Configure(const Config& config, Scope scope) {
  TALQ::Tools::LockGuard lock(m_state->mutex);
  m_state->ForScope(scope, [&](ClientProcess& client) { client.config = config; });
  m_state->production.Wake();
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
  m_state->production.Wake();
}

void Engine::SetHandler(const std::wstring& name, Handler handler) {
  std::shared_ptr<const Handler> h = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  TALQ::Tools::LockGuard lock(m_state->mutex);
  if (h) {
    m_state->handlers[name] = std::move(h);
  } else {
    m_state->handlers.erase(name);
  }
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
