/*
 * Runs a message-driven data engine: clients subscribe to topics, updates are produced for them,
 * and callbacks go out to their sinks. Posted messages are queued for a worker thread, while
 * synchronous calls are served at once on the caller's thread, both through the same dispatcher.
 * One mutex guards the data; a second, taken before it, serialises connecting, disconnecting and
 * the life of the threads. The threads start when a client connects and stop when the last one
 * disconnects, unless that happens on one of them.
 */
#include "refdaemon/Engine.h"

#include <atlbase.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ole/OleOwners.h"
#include "protocol/Messages.h"
#include "refdaemon/Delivery.h"
#include "refdaemon/Faults.h"
#include "refdaemon/Source.h"
#include "refdaemon/TopicStore.h"
#include "refdaemon/Wire.h"

namespace ovlen::refdaemon {

// Kept out of an anonymous namespace: Engine::State holds these types.
namespace engine_impl {

using Clock = std::chrono::steady_clock;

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

// The parts (topic store, source, delivery) under one lock, with the three
// threads that drive them: the worker (async messages, MIRQ timers), the
// source and the delivery.
struct Engine::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // counters, idleness, delivery ends
  std::condition_variable workCv;           // tasks, timers, stop

  // Held while the threads are joined as well. The thread objects below are touched only under it.
  std::mutex lifeMutex;  // serialises starting and stopping the threads
  std::thread worker, source, delivery;
  // True from just before the threads are created until they have been joined; `stopping` is what
  // the loops are given to test.
  bool running = false;
  bool stopping = false;

  // ---- guarded by `mutex`
  Config config;
  // Ids are handed out from 1, so the default 0 in Task and Timer stands for no client.
  ClientId nextClient = 1;
  // The order of these three matters: each is constructed from members declared above it, and
  // destruction runs the other way.
  Delivery deliveries{changed};
  TopicStore store{deliveries};
  Source production{config, store, changed};

  std::deque<Task> tasks;
  // Set while a task has left the queue but is still being served; without it the engine would
  // look idle in that gap.
  bool workerBusy = false;
  // Ordered by due time; answers due at the same moment keep the order they were added in.
  std::multimap<Clock::time_point, Timer> timers;

  // Shared ownership lets a call copy the pointer and run the handler without the lock, even if
  // the handler is replaced or removed meanwhile.
  std::map<std::wstring, std::shared_ptr<const Handler>> handlers;
  std::map<std::wstring, uint64_t> messageCounts;

  // ---- helpers; the caller holds `mutex`

  // Removes the client with everything it has queued. Its topics' counters
  // stay; they are no longer live. Allocates nothing.
  void DropClient(ClientId id) noexcept {
    // The store decides whether a client exists, so a second call for the same id does nothing.
    if (!store.HasClient(id)) return;
    store.RemoveClient(id);
    deliveries.DropClient(id);
    std::erase_if(tasks, [id](const Task& t) { return t.client == id; });
    std::erase_if(timers, [id](const auto& t) { return t.second.client == id; });
    changed.notify_all();
  }

  // MIRQ answers still waiting in `timers` do not count as work here.
  bool IdleLocked() const { return tasks.empty() && !workerBusy && deliveries.Idle() && !store.AnyPending(); }

  // ---- served messages; called without `mutex`
  // An async message, on the worker thread: a failure rejects it with an
  // error line, and the worker goes on.
  void ServeQueued(const Task& task) noexcept {
    try {
      // The null reply tells Serve that nobody waits for an answer; the HRESULT it returns is
      // dropped.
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
  void StartThreads();
  void StopThreads() noexcept;
  void WorkerLoop(std::unique_lock<std::mutex>& lock);
};

// ---------------------------------------------------------------- threads

void Engine::State::StartThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Each connect comes through here, but only the first one after a stop gets past this line.
    if (running) return;
    stopping = false;
    // Set before any thread exists, so that StopThreads does its work, instead of returning early,
    // when creating one of the threads throws.
    running = true;
  }
  // Each loop takes the lock itself: a failure that ends it releases the
  // lock before it is logged.
  try {
    worker = std::thread([this] {
      RunContained(L"Engine::Worker", [this] {
        std::unique_lock<std::mutex> lock(mutex);
        WorkerLoop(lock);
      });
    });
    source = std::thread([this] {
      RunContained(L"Engine::Source", [this] {
        std::unique_lock<std::mutex> lock(mutex);
        production.Run(lock, stopping);
      });
    });
    delivery = std::thread([this] {
      RunContained(L"Engine::Delivery", [this] {
        std::unique_lock<std::mutex> lock(mutex);
        deliveries.Run(lock, stopping);
      });
    });
  } catch (...) {
    // Joins the threads already started; joinable() is false for those that were not.
    StopThreads();
    throw;
  }
}

void Engine::State::StopThreads() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) return;
    stopping = true;
    workCv.notify_all();
    deliveries.Wake();
    production.Wake();
  }
  // `mutex` must be free here, because each loop needs it back before it can see `stopping` and
  // return.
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
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared in the same hold of the lock that empties the queues, so Post can't slip a task in
    // behind them.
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

void Engine::State::WorkerLoop(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (stopping) return;
    const auto now = Clock::now();
    // Due timers go first on every pass, and a pass serves one task at most, so a long queue can't
    // keep MIRQ answers waiting until it is empty.
    while (!timers.empty() && timers.begin()->first <= now) {
      const Timer t = timers.begin()->second;
      // Removed before the push, so an answer that can't be queued is dropped and not tried again
      // on every pass.
      timers.erase(timers.begin());
      if (!store.HasClient(t.client)) continue;
      try {
        deliveries.Push(t.client, Delivery::Kind::Callback, protocol::kMirqStatus, wire::MirqStatusPayload(t.code));
      } catch (...) {
        const HRESULT failure = CurrentFailure();
        lock.unlock();
        LogFailure(L"Engine::Worker", protocol::kMirqStatus, L" dropped: it could not be queued", failure);
        lock.lock();
      }
    }
    if (!tasks.empty()) {
      Task task = std::move(tasks.front());
      tasks.pop_front();
      workerBusy = true;
      // The built-in services take `mutex` themselves and a handler runs without it, so it has to
      // be released before serving.
      lock.unlock();
      ServeQueued(task);
      // Frees the payload and the name while the lock is still released.
      task = Task();
      lock.lock();
      workerBusy = false;
      changed.notify_all();
      continue;
    }
    if (timers.empty()) {
      workCv.wait(lock);
    } else {
      const Clock::time_point next = timers.begin()->first;  // the node may go while we wait
      workCv.wait_until(lock, next);
    }
  }
}

// ---------------------------------------------------------------- messages

HRESULT Engine::State::Serve(ClientId client, const std::wstring& name, const VARIANT& payload, ole::Variant* reply) {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Handlers are looked up before the built-in names, so one set under a built-in name takes
    // over that message.
    if (auto h = handlers.find(name); h != handlers.end()) {
      handler = h->second;
      ++messageCounts[name];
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
  if (name == protocol::kGetData) return ServeGetData(client, payload);
  if (name == protocol::kCancelTopics) return ServeCancelTopics(client, payload);
  if (name == protocol::kGetUpdatedData) return ServeGetUpdatedData(client, payload, reply);
  if (name == protocol::kGetDataByID) return ServeGetDataByID(client, payload, reply);
  if (name == protocol::kGetMirqStatus) return ServeGetMirqStatus(client);
  // Names that nothing serves end here. A synchronous call gets a copy of its own payload when
  // `echo` is on and E_NOTIMPL otherwise; an async message is only counted.
  bool echo = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++messageCounts[name];
    echo = config.echo;
  }
  if (reply == nullptr) return S_OK;
  if (!echo) return E_NOTIMPL;
  *reply = ole::Variant::CopyOf(payload);
  return S_OK;
}

HRESULT Engine::State::ServeGetData(ClientId client, const VARIANT& payload) {
  std::vector<protocol::SubscriptionRow> rows;
  // Read before locking: a malformed batch is refused whole, before the store is touched.
  if (!wire::ReadSubscriptions(payload, &rows)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex);
  if (!store.HasClient(client)) return kUnknownClient;
  // The batch is applied in one hold of the lock, so the source can't produce between two of its
  // rows.
  for (protocol::SubscriptionRow& row : rows) store.Subscribe(client, row.type, row.key, std::move(row.params));
  changed.notify_all();
  return S_OK;
}

HRESULT Engine::State::ServeCancelTopics(ClientId client, const VARIANT& payload) {
  std::vector<protocol::CancellationRow> rows;
  if (!wire::ReadCancellations(payload, &rows)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex);
  if (!store.HasClient(client)) return kUnknownClient;
  // Only the key is used; the row's flag plays no part here.
  for (const protocol::CancellationRow& row : rows) store.Cancel(client, row.key);
  changed.notify_all();
  return S_OK;
}

HRESULT Engine::State::ServeGetUpdatedData(ClientId client, const VARIANT& payload, ole::Variant* reply) {
  LONG type = 0;
  LONG limit = 0;
  if (!wire::ReadFetch(payload, &type, &limit)) return E_INVALIDARG;
  std::vector<protocol::DataEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!store.HasClient(client)) return kUnknownClient;
    entries = store.Fetch(client, type, limit);
    changed.notify_all();
  }
  // Built from the local copy once the lock is released. With no entries the reply is still set,
  // and S_FALSE tells the caller that nothing was pending.
  if (reply != nullptr) *reply = wire::DataReply(entries);
  return entries.empty() ? S_FALSE : S_OK;
}

HRESULT Engine::State::ServeGetDataByID(ClientId client, const VARIANT& payload, ole::Variant* reply) {
  LONG type = 0;
  uint64_t key = 0;
  if (!wire::ReadKeyRequest(payload, &type, &key)) return E_INVALIDARG;
  std::optional<protocol::DataEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!store.HasClient(client)) return kUnknownClient;
    entry = store.Current(client, key);
  }
  // Without an entry for the key the reply is left as it was.
  if (!entry) return S_FALSE;
  if (reply != nullptr) *reply = wire::DataReply({*entry});
  return S_OK;
}

HRESULT Engine::State::ServeGetMirqStatus(ClientId client) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!store.HasClient(client)) return kUnknownClient;
  std::vector<MirqStep> script = config.mirqScript;
  // The default answers are "pending" at once and "succeeded" after `mirqDelay`.
  if (script.empty()) {
    script = {{protocol::kMirqPending, std::chrono::milliseconds(0)}, {protocol::kMirqSucceeded, config.mirqDelay}};
  }
  auto at = Clock::now();
  for (const MirqStep& step : script) {
    // Delays add up, since each counts from the step before: steps of 100 ms and 250 ms fall due
    // 100 ms and 350 ms from now.
    at += step.delay;
    timers.emplace(at, Timer{client, step.code});
  }
  // The worker may be asleep with no deadline, or with one later than the new timers; waking it
  // makes it work out the next due time again.
  workCv.notify_one();
  return S_OK;
}

// ---------------------------------------------------------------- Engine

Engine::Engine() : Engine(Config{}) {}

Engine::Engine(Config config) : m_state(std::make_shared<State>()) { m_state->config = std::move(config); }

Engine::~Engine() {
  std::lock_guard<std::mutex> life(m_state->lifeMutex);
  {
    // Clients go first, which also drops their queued work. A sink call still in flight ends when
    // StopThreads joins the delivery thread.
    std::unique_lock<std::mutex> lock(m_state->mutex);
    while (m_state->store.ClientCount() != 0) m_state->DropClient(m_state->store.FirstClient());
  }
  m_state->StopThreads();
}

ClientId Engine::Connect(std::shared_ptr<IClientSink> sink) {
  State& s = *m_state;
  std::lock_guard<std::mutex> life(s.lifeMutex);
  ClientId id = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    id = s.nextClient++;
    s.deliveries.AddClient(id, std::move(sink));
    try {
      s.store.AddClient(id);
    } catch (...) {
      // State::DropClient would not do here: it returns early for a client the store does not
      // have, and the sink would stay registered.
      s.deliveries.DropClient(id);
      throw;
    }
  }
  try {
    // Called without `mutex`, which StartThreads locks itself. When the threads already run, this
    // changes nothing.
    s.StartThreads();
  } catch (...) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.DropClient(id);
    throw;
  }
  return id;
}

void Engine::Disconnect(ClientId client) noexcept {
  State& s = *m_state;
  std::lock_guard<std::mutex> life(s.lifeMutex);
  // From inside a sink call or a handler the engine can't wait for itself;
  // its threads then stop with a later Disconnect or the destructor.
  const auto self = std::this_thread::get_id();
  // The ids can be read because `lifeMutex` is held. A joined thread has the default id, which
  // matches no running thread.
  const bool onEngineThread = self == s.worker.get_id() || self == s.source.get_id() || self == s.delivery.get_id();
  bool last = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.store.HasClient(client)) return;
    s.DropClient(client);
    // A call of its sink in flight ends before we return.
    if (!onEngineThread) s.changed.wait(lock, [&] { return s.deliveries.Delivering() != client; });
    // `lifeMutex` is still held, so no client can connect between this count and the stop below.
    last = s.store.ClientCount() == 0;
  }
  if (last && !onEngineThread) s.StopThreads();
}

HRESULT Engine::Post(ClientId client, const wchar_t* name, const VARIANT& payload) noexcept {
  State& s = *m_state;
  try {
    // Declared before the lock and filled outside it: copying the payload holds up no other
    // thread, and a refused task is freed after the unlock.
    Task task;
    task.client = client;
    task.name = name == nullptr ? L"" : name;
    task.payload = ole::Variant::CopyOf(payload);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked in the same hold of the lock as the push, so a client being dropped either has this
    // task erased with its others or is already gone here.
    if (!s.store.HasClient(client) || !s.running) return kUnknownClient;
    s.tasks.push_back(std::move(task));
    s.workCv.notify_one();
    return S_OK;
  } catch (...) {
    return CurrentFailure();
  }
}

HRESULT Engine::Call(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept {
  if (reply == nullptr) return E_POINTER;
  VariantInit(reply);
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Only an early refusal: the lock is released again before serving, so the built-in services
    // check the client once more.
    if (!m_state->store.HasClient(client)) return kUnknownClient;
  }
  try {
    ole::Variant answer;
    // The answer is handed over whatever HRESULT comes back; only an exception leaves *reply at
    // VT_EMPTY.
    const HRESULT hr = m_state->Serve(client, name == nullptr ? L"" : name, payload, &answer);
    *reply = answer.Release();
    return hr;
  } catch (...) {
    return CurrentFailure();
  }
}

void Engine::Configure(const Config& config) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // MIRQ answers already in `timers` keep the codes and due times they were given.
  m_state->config = config;
  m_state->production.Wake();
}

Config Engine::GetConfig() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->config;
}

void Engine::SetUpdateRate(double updatesPerSecond) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->config.updatesPerSecond = updatesPerSecond;
  m_state->production.Wake();
}

void Engine::SetHandler(const std::wstring& name, Handler handler) {
  // An empty function becomes a null pointer, which removes the name below. The allocation is done
  // before the lock is taken.
  std::shared_ptr<const Handler> h = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (h) {
    m_state->handlers[name] = std::move(h);
  } else {
    m_state->handlers.erase(name);
  }
}

void Engine::Produce(uint64_t count) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Runs on the caller's thread with the lock held throughout, so a large count holds up the other
  // threads. One timestamp is passed for the whole count.
  m_state->store.Produce(count, NowMicros());
  m_state->changed.notify_all();
}

void Engine::SimulateDaemonQuit() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Only the event is sent: clients, topics and threads stay as they are.
  m_state->deliveries.PushToAll(Delivery::Kind::DaemonQuit, L"", nullptr);
}

void Engine::SimulateAgentFailed() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->deliveries.PushToAll(Delivery::Kind::AgentFailed, L"", nullptr);
}

void Engine::SimulateAgentInitialized() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->deliveries.PushToAll(Delivery::Kind::AgentInitialized, L"", nullptr);
}

void Engine::Broadcast(const std::wstring& name, const VARIANT& payload) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->deliveries.PushToAll(Delivery::Kind::Callback, name, &payload);
}

Counters Engine::Totals() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->store.Counts().Totals();
}

Counters Engine::TypeTotals(LONG type) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->store.Counts().TypeTotals(type);
}

std::optional<KeyState> Engine::Key(uint64_t key) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->store.Counts().KeyOf(key);
}

std::vector<std::pair<uint64_t, KeyState>> Engine::Keys() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->store.Counts().Keys();
}

uint64_t Engine::MessageCount(const std::wstring& name) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Looked up with find, because operator[] would add an entry for every name asked about.
  auto it = m_state->messageCounts.find(name);
  return it != m_state->messageCounts.end() ? it->second : 0;
}

size_t Engine::ClientCount() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->store.ClientCount();
}

bool Engine::Idle() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->IdleLocked();
}

bool Engine::WaitFor(const std::function<bool(const Counters&)>& predicate, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  // The predicate runs with `mutex` held, first at once and then after each wake-up, so it must
  // not call the engine's own locking methods. On timeout the result is whatever the predicate
  // gives at that moment.
  return m_state->changed.wait_for(lock, timeout, [&] { return predicate(m_state->store.Counts().Totals()); });
}

void Engine::ResetCounters() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->store.ResetCounters();
}

uint64_t Engine::NowMicros() {
  // Entry times count from the Unix epoch, hence the system clock; the timers use the steady
  // clock, which clock adjustments do not move. One and a half seconds after the epoch gives
  // 1500000.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace ovlen::refdaemon
