#include "refdaemon/Engine.h"

#include <atlbase.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "logging/LogMgr.h"

namespace ovlen::refdaemon {

// Kept out of an anonymous namespace: Engine::State holds these types.
namespace engine_impl {

using Clock = std::chrono::steady_clock;

// Owns a VARIANT; copies deep.
class Var {
 public:
  Var() { VariantInit(&m_v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  Var(Var&& other) noexcept : m_v(other.m_v) { VariantInit(&other.m_v); }
  Var& operator=(Var&& other) noexcept {
    if (this != &other) {
      VariantClear(&m_v);
      m_v = other.m_v;
      VariantInit(&other.m_v);
    }
    return *this;
  }
  ~Var() { VariantClear(&m_v); }

  // Throws CAtlException when the copy fails.
  static Var CopyOf(const VARIANT& source) {
    Var v;
    const HRESULT hr = VariantCopy(&v.m_v, const_cast<VARIANT*>(&source));
    if (FAILED(hr)) AtlThrow(hr);
    return v;
  }
  VARIANT& get() { return m_v; }
  const VARIANT& get() const { return m_v; }
  // Gives the value away; this becomes VT_EMPTY.
  VARIANT Release() {
    VARIANT out = m_v;
    VariantInit(&m_v);
    return out;
  }

 private:
  VARIANT m_v;
};

void LogRejection(const wchar_t* function, const std::wstring& text) {
  try {
    TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance().LogError(L"REFDMN", text.c_str(), function);
  } catch (...) {
    // A line that can't be built is dropped: the rejection stands without it.
  }
}

// The error line "<subject><what> (0x8007000E)"; never throws.
void LogFailure(const wchar_t* function, const std::wstring& subject, const wchar_t* what, HRESULT hr) noexcept {
  try {
    wchar_t code[16];
    std::swprintf(code, 16, L" (0x%08lX)", static_cast<unsigned long>(static_cast<ULONG>(hr)));
    LogRejection(function, subject + what + code);
  } catch (...) {
    // As above: the line is dropped.
  }
}

// The HRESULT of the exception being handled. REQUIRES: inside a catch.
HRESULT CurrentFailure() noexcept {
  try {
    throw;
  } catch (const CAtlException& e) {
    return static_cast<HRESULT>(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Runs one of the engine's thread loops. No exception may leave the thread
// (it would end the process): one that reaches the loop's edge is logged and
// the loop starts again, after a pause that keeps a lasting failure from
// spinning.
template <class Loop>
void RunContained(const wchar_t* function, Loop loop) noexcept {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      LogFailure(function, L"", L"thread loop failed; it starts again", CurrentFailure());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The initial value of a key's simulated series.
double InitialValue(uint64_t key) { return 100.0 + static_cast<double>(key % 1000) * 0.25; }

struct Topic {
  LONG type = 0;
  Var params;
  double value = 0.0;
  uint64_t sequence = 0;
  uint64_t micros = 0;
  bool pending = false;              // in its client's pending set
  KeyState* stats = nullptr;         // node of State::keys, stable while live
  Counters* typeStats = nullptr;     // node of State::typeTotals, never erased
};

struct Client {
  std::shared_ptr<IClientSink> sink;
  std::map<uint64_t, Topic> topics;
  std::map<LONG, std::set<uint64_t>> pending;  // per type: keys updated since the last fetch
  std::set<LONG> outstanding;                  // types whose notice awaits a fetch
};

enum class DeliveryKind { Callback, DaemonQuit, AgentFailed, AgentInitialized };

struct Delivery {
  ClientId client = 0;
  DeliveryKind kind = DeliveryKind::Callback;
  std::wstring name;
  Var payload;
};

struct Task {
  ClientId client = 0;
  std::wstring name;
  Var payload;
};

struct Timer {
  ClientId client = 0;
  HRESULT code = S_OK;
};

// One entry of a data reply.
struct Entry {
  uint64_t key = 0;
  double value = 0.0;
  uint64_t sequence = 0;
  uint64_t micros = 0;
};

// A 4 x n reply array; throws CAtlException when it can't be made.
Var BuildEntries(const std::vector<Entry>& entries) {
  SAFEARRAYBOUND bounds[2];
  bounds[0].cElements = static_cast<ULONG>(kColumnCount);
  bounds[0].lLbound = 0;
  bounds[1].cElements = static_cast<ULONG>(entries.size());
  bounds[1].lLbound = 0;
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
  Var out;
  out.get().vt = VT_ARRAY | VT_VARIANT;
  out.get().parray = array;
  if (entries.empty()) return out;
  void* raw = nullptr;
  const HRESULT hr = SafeArrayAccessData(array, &raw);
  if (FAILED(hr)) AtlThrow(hr);
  // The first index varies fastest: element {c, e} sits at c + 4e.
  VARIANT* cells = static_cast<VARIANT*>(raw);
  for (size_t e = 0; e < entries.size(); ++e) {
    VARIANT* row = cells + e * static_cast<size_t>(kColumnCount);
    row[kColumnKey].vt = VT_UI8;
    row[kColumnKey].ullVal = entries[e].key;
    row[kColumnValue].vt = VT_R8;
    row[kColumnValue].dblVal = entries[e].value;
    row[kColumnSequence].vt = VT_UI8;
    row[kColumnSequence].ullVal = entries[e].sequence;
    row[kColumnTime].vt = VT_UI8;
    row[kColumnTime].ullVal = entries[e].micros;
  }
  SafeArrayUnaccessData(array);
  return out;
}

// Checks that `v` is a 2-D VARIANT array with rows from 0 and `columns`
// columns from 0; gives the row count, or a reason.
bool IsBatch(const VARIANT& v, LONG columns, LONG* rows, std::wstring* why) {
  if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr) {
    *why = L"not a VARIANT array (vt " + std::to_wstring(v.vt) + L")";
    return false;
  }
  VARTYPE element = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(v.parray, &element)) || element != VT_VARIANT) {
    *why = L"elements are not VARIANTs";
    return false;
  }
  if (SafeArrayGetDim(v.parray) != 2) {
    *why = L"not two-dimensional";
    return false;
  }
  LONG lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lo1)) || FAILED(SafeArrayGetUBound(v.parray, 1, &hi1)) ||
      FAILED(SafeArrayGetLBound(v.parray, 2, &lo2)) || FAILED(SafeArrayGetUBound(v.parray, 2, &hi2))) {
    *why = L"bounds unreadable";
    return false;
  }
  if (lo1 != 0 || lo2 != 0 || hi2 != columns - 1) {
    *why = L"bounds are not {n,0},{" + std::to_wstring(columns) + L",0}";
    return false;
  }
  *rows = hi1 + 1;
  return true;
}

// Element {row, column} of a batch, copied.
Var CellOf(SAFEARRAY* array, LONG row, LONG column) {
  LONG index[2] = {row, column};
  Var v;
  const HRESULT hr = SafeArrayGetElement(array, index, &v.get());
  if (FAILED(hr)) AtlThrow(hr);
  return v;
}

// Reads the 2-element envelope {VT_I4 type, value of `valueType`}.
bool ReadEnvelope(const VARIANT& v, VARTYPE valueType, LONG* type, Var* value) {
  if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr || SafeArrayGetDim(v.parray) != 1) return false;
  VARTYPE element = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(v.parray, &element)) || element != VT_VARIANT) return false;
  LONG lo = 0, hi = 0;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lo)) || FAILED(SafeArrayGetUBound(v.parray, 1, &hi)) || lo != 0 ||
      hi != 1) {
    return false;
  }
  Var first, second;
  LONG i0 = 0, i1 = 1;
  if (FAILED(SafeArrayGetElement(v.parray, &i0, &first.get())) ||
      FAILED(SafeArrayGetElement(v.parray, &i1, &second.get()))) {
    return false;
  }
  if (first.get().vt != VT_I4 || second.get().vt != valueType) return false;
  *type = first.get().lVal;
  *value = std::move(second);
  return true;
}

}  // namespace engine_impl

using namespace engine_impl;

struct Engine::State {
  mutable std::mutex mutex;
  std::condition_variable workCv;     // tasks, timers, stop
  std::condition_variable deliverCv;  // deliveries, stop
  std::condition_variable sourceCv;   // configuration, stop
  mutable std::condition_variable changed;  // counters, idleness, delivery ends

  std::mutex lifeMutex;  // serialises starting and stopping the threads
  std::thread worker, source, delivery;
  bool running = false;
  bool stopping = false;

  Config config;
  ClientId nextClient = 1;
  std::map<ClientId, Client> clients;
  uint64_t liveTopics = 0;

  std::deque<Task> tasks;
  bool workerBusy = false;
  std::multimap<Clock::time_point, Timer> timers;
  std::deque<Delivery> deliveries;
  ClientId delivering = 0;

  std::map<std::wstring, std::shared_ptr<const Handler>> handlers;
  std::map<std::wstring, uint64_t> messageCounts;

  Counters totals;
  std::map<LONG, Counters> typeTotals;
  std::map<uint64_t, KeyState> keys;

  // Round-robin position of the source: the last topic updated. The
  // iterator is kept while no topic is removed, else found again by key.
  ClientId cursorClient = 0;
  uint64_t cursorKey = 0;
  bool cursorValid = false;
  bool cursorIterValid = false;
  Client* cursorClientPtr = nullptr;
  std::map<uint64_t, Topic>::iterator cursorIt;
  uint64_t random = 0x9E3779B97F4A7C15ull;

  // ---- helpers; the caller holds `mutex`

  void QueueDelivery(ClientId client, DeliveryKind kind, std::wstring name, Var payload) {
    Delivery d;
    d.client = client;
    d.kind = kind;
    d.name = std::move(name);
    d.payload = std::move(payload);
    deliveries.push_back(std::move(d));
    deliverCv.notify_one();
  }

  // Queues a "DataReady"; on failure nothing changed. The helpers below
  // that may fail (they allocate) also leave everything as it was, so that
  // a failed update or request never breaks "a pending topic always has its
  // type's notice outstanding".
  void QueueNotice(ClientId client, LONG type) {
    Counters& typeStats = typeTotals[type];
    Var payload;
    payload.get().vt = VT_I4;
    payload.get().lVal = type;
    QueueDelivery(client, DeliveryKind::Callback, kDataReady, std::move(payload));
    ++totals.noticesSent;
    ++typeStats.noticesSent;
  }

  // Sends the type's notice unless one is outstanding.
  void NoticeUnlessOutstanding(ClientId id, Client& client, LONG type) {
    const auto [it, inserted] = client.outstanding.insert(type);
    if (!inserted) return;
    try {
      QueueNotice(id, type);
    } catch (...) {
      client.outstanding.erase(it);
      throw;
    }
  }

  // Puts the key into the type's pending set with its notice.
  void AddPending(ClientId id, Client& client, LONG type, uint64_t key) {
    std::set<uint64_t>& updated = client.pending[type];
    const auto [it, inserted] = updated.insert(key);
    try {
      NoticeUnlessOutstanding(id, client, type);
    } catch (...) {
      if (inserted) updated.erase(it);
      throw;
    }
  }

  // Marks the topic pending and sends a notice unless one waits.
  void MarkPending(ClientId id, Client& client, uint64_t key, Topic& topic) {
    if (topic.pending) return;
    AddPending(id, client, topic.type, key);
    topic.pending = true;
  }

  void AddTopic(ClientId id, Client& client, LONG type, uint64_t key, Var params) {
    auto [it, added] = client.topics.try_emplace(key);
    Topic& topic = it->second;
    Counters* typeStats = nullptr;
    KeyState* keyStats = nullptr;
    try {
      typeStats = &typeTotals[type];
      keyStats = &keys[key];
      if (!added && topic.type != type && topic.pending) AddPending(id, client, type, key);
    } catch (...) {
      if (added) client.topics.erase(it);
      throw;
    }
    // Nothing below fails.
    if (added) {
      topic.value = InitialValue(key);
      ++liveTopics;
      ++totals.topicsLive;
      ++typeStats->topicsLive;
    } else if (topic.type != type) {
      --topic.typeStats->topicsLive;
      ++typeStats->topicsLive;
      if (topic.pending) ErasePending(client, topic.type, key);
    }
    topic.type = type;
    topic.params = std::move(params);
    topic.typeStats = typeStats;
    topic.stats = keyStats;
    KeyState& ks = *keyStats;
    ks.type = type;
    ks.live = true;
    ks.sequence = topic.sequence;
    ks.updateMicros = topic.micros;
    ks.value = topic.value;
  }

  void ErasePending(Client& client, LONG type, uint64_t key) noexcept {
    const auto p = client.pending.find(type);
    if (p != client.pending.end()) p->second.erase(key);
  }

  // Allocates nothing, as Disconnect must not fail.
  void RemoveTopic(Client& client, uint64_t key) noexcept {
    auto it = client.topics.find(key);
    if (it == client.topics.end()) return;
    if (it->second.pending) ErasePending(client, it->second.type, key);
    Counters* const typeStats = it->second.typeStats;
    client.topics.erase(it);
    cursorIterValid = false;
    --liveTopics;
    --totals.topicsLive;
    --typeStats->topicsLive;
    bool elsewhere = false;
    for (const auto& [id, other] : clients) elsewhere = elsewhere || other.topics.count(key) != 0;
    if (elsewhere) return;
    const auto k = keys.find(key);
    if (k != keys.end()) k->second.live = false;
  }

  // Removes the client with everything it has queued. Its topics' counters
  // stay; they are no longer live. Allocates nothing.
  void DropClient(ClientId id) noexcept {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    auto& topics = it->second.topics;
    while (!topics.empty()) RemoveTopic(it->second, topics.begin()->first);
    clients.erase(it);
    cursorIterValid = false;
    std::erase_if(tasks, [id](const Task& t) { return t.client == id; });
    std::erase_if(deliveries, [id](const Delivery& d) { return d.client == id; });
    std::erase_if(timers, [id](const auto& t) { return t.second.client == id; });
    changed.notify_all();
  }

  bool IdleLocked() const {
    if (!tasks.empty() || workerBusy || !deliveries.empty() || delivering != 0) return false;
    for (const auto& [id, client] : clients) {
      for (const auto& [type, keysOfType] : client.pending) {
        if (!keysOfType.empty()) return false;
      }
    }
    return true;
  }

  uint64_t NextRandom() {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  }

  // The next live topic after the cursor, round robin over clients in id
  // order and their topics in key order. REQUIRES: liveTopics > 0.
  std::pair<ClientId, Client*> Advance() {
    if (cursorIterValid) {
      if (++cursorIt != cursorClientPtr->topics.end()) {
        cursorKey = cursorIt->first;
        return {cursorClient, cursorClientPtr};
      }
      cursorIterValid = false;
    }
    auto cit = clients.lower_bound(cursorClient);
    for (size_t guard = 0; guard <= clients.size() + 1; ++guard) {
      if (cit == clients.end()) {
        cit = clients.begin();
        cursorValid = false;
      }
      auto& topics = cit->second.topics;
      auto tit = (cursorValid && cit->first == cursorClient) ? topics.upper_bound(cursorKey) : topics.begin();
      if (tit != topics.end()) {
        cursorClient = cit->first;
        cursorKey = tit->first;
        cursorValid = true;
        cursorIterValid = true;
        cursorClientPtr = &cit->second;
        cursorIt = tit;
        return {cit->first, &cit->second};
      }
      ++cit;
      cursorValid = false;
    }
    return {0, nullptr};
  }

  void Produce(uint64_t count) {
    const uint64_t now = NowMicros();
    for (uint64_t i = 0; i < count && liveTopics > 0; ++i) {
      auto [id, client] = Advance();
      if (client == nullptr) break;
      Topic& topic = cursorIt->second;
      // First what may fail: then this update is not made at all.
      MarkPending(id, *client, cursorKey, topic);
      ++topic.sequence;
      topic.value += static_cast<double>(static_cast<int64_t>(NextRandom() % 2001) - 1000) * 1e-4;
      topic.micros = now;
      KeyState& ks = *topic.stats;
      ++ks.updatesProduced;
      ks.sequence = topic.sequence;
      ks.updateMicros = now;
      ks.value = topic.value;
      ++totals.updatesProduced;
      ++topic.typeStats->updatesProduced;
    }
  }

  // ---- served messages; called without `mutex`
  // An async message, on the worker thread: a failure rejects it with an
  // error line, and the worker goes on.
  void ServeQueued(const Task& task) noexcept {
    try {
      Serve(task.client, task.name, task.payload.get(), nullptr);
    } catch (...) {
      LogFailure(L"Engine::Worker", task.name, L" rejected: it could not be served", CurrentFailure());
    }
  }
  HRESULT Serve(ClientId client, const std::wstring& name, const VARIANT& payload, Var* reply);
  HRESULT ServeGetData(ClientId client, const VARIANT& payload);
  HRESULT ServeCancelTopics(ClientId client, const VARIANT& payload);
  HRESULT ServeGetUpdatedData(ClientId client, const VARIANT& payload, Var* reply);
  HRESULT ServeGetDataByID(ClientId client, const VARIANT& payload, Var* reply);
  HRESULT ServeGetMirqStatus(ClientId client);
  // Called with `lifeMutex` held and `mutex` not.
  void StartThreads();
  void StopThreads() noexcept;

  // ---- threads

  void SourceLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    double budget = 0.0;
    auto last = Clock::now();
    while (!stopping) {
      sourceCv.wait_for(lock, std::max(config.tick, std::chrono::milliseconds(1)));
      if (stopping) break;
      const auto now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - last).count();
      last = now;
      if (config.updatesPerSecond <= 0.0 || liveTopics == 0) {
        budget = 0.0;
        continue;
      }
      budget += config.updatesPerSecond * seconds;
      // Bounded so that a stall doesn't turn into one huge burst under the lock.
      const double cap = std::max(1.0, config.updatesPerSecond * 0.25);
      if (budget > cap) budget = cap;
      const double whole = std::floor(budget);
      budget -= whole;
      // In chunks, letting fetches in between; a rate set to 0 meanwhile
      // stops the rest.
      auto left = static_cast<uint64_t>(whole);
      while (left > 0 && !stopping && config.updatesPerSecond > 0.0) {
        const uint64_t chunk = std::min<uint64_t>(left, 2048);
        Produce(chunk);
        left -= chunk;
        changed.notify_all();
        if (left > 0) {
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
        }
      }
    }
  }

  void DeliveryLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      deliverCv.wait(lock, [this] { return stopping || !deliveries.empty(); });
      if (stopping) return;
      Delivery d = std::move(deliveries.front());
      deliveries.pop_front();
      auto it = clients.find(d.client);
      if (it == clients.end()) continue;
      std::shared_ptr<IClientSink> sink = it->second.sink;
      delivering = d.client;
      lock.unlock();
      try {
        switch (d.kind) {
          case DeliveryKind::Callback:
            sink->OnCallback(d.name.c_str(), d.payload.get());
            break;
          case DeliveryKind::DaemonQuit:
            sink->OnDaemonQuit();
            break;
          case DeliveryKind::AgentFailed:
            sink->OnAgentFailed();
            break;
          case DeliveryKind::AgentInitialized:
            sink->OnAgentInitialized();
            break;
        }
      } catch (...) {
        // A client's failure is its own; the daemon goes on.
      }
      d = Delivery();
      sink.reset();
      lock.lock();
      delivering = 0;
      changed.notify_all();
    }
  }

  void WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopping) return;
      const auto now = Clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        const Timer t = timers.begin()->second;
        timers.erase(timers.begin());
        if (clients.count(t.client) == 0) continue;
        Var code;
        code.get().vt = VT_ERROR;
        code.get().scode = t.code;
        try {
          QueueDelivery(t.client, DeliveryKind::Callback, kMirqStatus, std::move(code));
        } catch (...) {
          const HRESULT failure = CurrentFailure();
          lock.unlock();
          LogFailure(L"Engine::Worker", kMirqStatus, L" dropped: it could not be queued", failure);
          lock.lock();
        }
      }
      if (!tasks.empty()) {
        Task task = std::move(tasks.front());
        tasks.pop_front();
        workerBusy = true;
        lock.unlock();
        ServeQueued(task);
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
};

// ---------------------------------------------------------------- Engine

Engine::Engine() : Engine(Config{}) {}

Engine::Engine(Config config) : m_state(std::make_shared<State>()) { m_state->config = std::move(config); }

Engine::~Engine() {
  std::lock_guard<std::mutex> life(m_state->lifeMutex);
  {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    while (!m_state->clients.empty()) m_state->DropClient(m_state->clients.begin()->first);
  }
  m_state->StopThreads();
}

void Engine::State::StartThreads() {
  State& s = *this;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running) return;
    s.stopping = false;
    s.running = true;
  }
  try {
    s.worker = std::thread([this] { RunContained(L"Engine::Worker", [this] { WorkerLoop(); }); });
    s.source = std::thread([this] { RunContained(L"Engine::Source", [this] { SourceLoop(); }); });
    s.delivery = std::thread([this] { RunContained(L"Engine::Delivery", [this] { DeliveryLoop(); }); });
  } catch (...) {
    StopThreads();
    throw;
  }
}

void Engine::State::StopThreads() noexcept {
  State& s = *this;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running) return;
    s.stopping = true;
    s.workCv.notify_all();
    s.deliverCv.notify_all();
    s.sourceCv.notify_all();
  }
  for (std::thread* t : {&s.worker, &s.source, &s.delivery}) {
    if (t->joinable()) t->join();
  }
  // Dropped after the lock, so that their payloads are freed outside it;
  // in place when there is no memory for the two empty queues.
  std::optional<std::deque<Task>> droppedTasks;
  std::optional<std::deque<Delivery>> droppedDeliveries;
  try {
    droppedTasks.emplace();
    droppedDeliveries.emplace();
  } catch (...) {
    droppedTasks.reset();
    droppedDeliveries.reset();
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running = false;
    s.stopping = false;
    if (droppedTasks && droppedDeliveries) {
      droppedTasks->swap(s.tasks);
      droppedDeliveries->swap(s.deliveries);
    } else {
      s.tasks.clear();
      s.deliveries.clear();
    }
    s.timers.clear();
    s.changed.notify_all();
  }
}

ClientId Engine::Connect(std::shared_ptr<IClientSink> sink) {
  State& s = *m_state;
  std::lock_guard<std::mutex> life(s.lifeMutex);
  ClientId id = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    id = s.nextClient++;
    s.clients[id].sink = std::move(sink);
  }
  try {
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
  const bool onEngineThread = self == s.worker.get_id() || self == s.source.get_id() || self == s.delivery.get_id();
  bool last = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.clients.count(client) == 0) return;
    s.DropClient(client);
    // A call of its sink in flight ends before we return.
    if (!onEngineThread) s.changed.wait(lock, [&] { return s.delivering != client; });
    last = s.clients.empty();
  }
  if (last && !onEngineThread) s.StopThreads();
}

HRESULT Engine::Post(ClientId client, const wchar_t* name, const VARIANT& payload) noexcept {
  State& s = *m_state;
  try {
    Task task;
    task.client = client;
    task.name = name == nullptr ? L"" : name;
    task.payload = Var::CopyOf(payload);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.clients.count(client) == 0 || !s.running) return kUnknownClient;
    s.tasks.push_back(std::move(task));
    s.workCv.notify_one();
    return S_OK;
  } catch (const CAtlException& e) {
    return static_cast<HRESULT>(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT Engine::Call(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept {
  if (reply == nullptr) return E_POINTER;
  VariantInit(reply);
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->clients.count(client) == 0) return kUnknownClient;
  }
  try {
    Var answer;
    const HRESULT hr = m_state->Serve(client, name == nullptr ? L"" : name, payload, &answer);
    *reply = answer.Release();
    return hr;
  } catch (const CAtlException& e) {
    return static_cast<HRESULT>(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT Engine::State::Serve(ClientId client, const std::wstring& name, const VARIANT& payload, Var* reply) {
  State& s = *this;
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto h = s.handlers.find(name); h != s.handlers.end()) {
      handler = h->second;
      ++s.messageCounts[name];
    }
  }
  if (handler) {
    try {
      const Request request{client, name, payload, reply != nullptr};
      return (*handler)(request, reply != nullptr ? &reply->get() : nullptr);
    } catch (...) {
      return E_FAIL;
    }
  }
  if (name == kGetData) return ServeGetData(client, payload);
  if (name == kCancelTopics) return ServeCancelTopics(client, payload);
  if (name == kGetUpdatedData) return ServeGetUpdatedData(client, payload, reply);
  if (name == kGetDataByID) return ServeGetDataByID(client, payload, reply);
  if (name == kGetMirqStatus) return ServeGetMirqStatus(client);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.messageCounts[name];
  }
  if (reply != nullptr) *reply = Var::CopyOf(payload);
  return S_OK;
}

HRESULT Engine::State::ServeGetData(ClientId client, const VARIANT& payload) {
  struct Row {
    LONG type;
    uint64_t key;
    Var params;
  };
  std::vector<Row> rows;
  LONG n = 0;
  std::wstring why;
  if (IsBatch(payload, 3, &n, &why)) {
    for (LONG r = 0; r < n && why.empty(); ++r) {
      Var type = CellOf(payload.parray, r, 0);
      Var key = CellOf(payload.parray, r, 1);
      if (type.get().vt != VT_I4) {
        why = L"row " + std::to_wstring(r) + L": type is not VT_I4";
      } else if (key.get().vt != VT_UI8) {
        why = L"row " + std::to_wstring(r) + L": key is not VT_UI8";
      } else {
        rows.push_back(Row{type.get().lVal, key.get().ullVal, CellOf(payload.parray, r, 2)});
      }
    }
  }
  if (!why.empty()) {
    LogRejection(L"Engine::GetData", L"GetData batch rejected: " + why);
    return E_INVALIDARG;
  }
  State& s = *this;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.clients.find(client);
  if (it == s.clients.end()) return kUnknownClient;
  for (Row& row : rows) s.AddTopic(client, it->second, row.type, row.key, std::move(row.params));
  s.changed.notify_all();
  return S_OK;
}

HRESULT Engine::State::ServeCancelTopics(ClientId client, const VARIANT& payload) {
  std::vector<uint64_t> cancelled;
  LONG n = 0;
  std::wstring why;
  if (IsBatch(payload, 2, &n, &why)) {
    for (LONG r = 0; r < n && why.empty(); ++r) {
      Var key = CellOf(payload.parray, r, 0);
      Var flag = CellOf(payload.parray, r, 1);
      if (key.get().vt != VT_UI8) {
        why = L"row " + std::to_wstring(r) + L": key is not VT_UI8";
      } else if (flag.get().vt != VT_BOOL) {
        why = L"row " + std::to_wstring(r) + L": flag is not VT_BOOL";
      } else {
        cancelled.push_back(key.get().ullVal);
      }
    }
  }
  if (!why.empty()) {
    LogRejection(L"Engine::CancelTopics", L"CancelTopics batch rejected: " + why);
    return E_INVALIDARG;
  }
  State& s = *this;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.clients.find(client);
  if (it == s.clients.end()) return kUnknownClient;
  for (uint64_t key : cancelled) s.RemoveTopic(it->second, key);
  s.changed.notify_all();
  return S_OK;
}

HRESULT Engine::State::ServeGetUpdatedData(ClientId client, const VARIANT& payload, Var* reply) {
  LONG type = 0;
  Var limitValue;
  if (!ReadEnvelope(payload, VT_I4, &type, &limitValue)) {
    LogRejection(L"Engine::GetUpdatedData", L"GetUpdatedData rejected: not a {VT_I4, VT_I4} envelope");
    return E_INVALIDARG;
  }
  const LONG limit = limitValue.get().lVal;
  std::vector<Entry> entries;
  State& s = *this;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.clients.find(client);
    if (it == s.clients.end()) return kUnknownClient;
    Client& c = it->second;
    // What may fail comes first: a fetch that fails takes nothing.
    Counters& tc = s.typeTotals[type];
    const auto p = c.pending.find(type);
    const size_t available = p != c.pending.end() ? p->second.size() : 0;
    const size_t take = limit <= 0 ? available : std::min(available, static_cast<size_t>(limit));
    entries.reserve(take);
    // The fetch answers the type's notice; the entries it leaves out get a
    // fresh one.
    if (take < available) {
      s.QueueNotice(client, type);
      c.outstanding.insert(type);  // normally there already
    } else {
      c.outstanding.erase(type);
    }
    if (take > 0) {
      auto& updated = p->second;
      auto k = updated.begin();
      for (size_t i = 0; i < take; ++i, k = updated.erase(k)) {
        Topic& topic = c.topics.at(*k);
        topic.pending = false;
        entries.push_back(Entry{*k, topic.value, topic.sequence, topic.micros});
        ++topic.stats->entriesDelivered;
      }
    }
    ++s.totals.fetches;
    s.totals.entriesDelivered += entries.size();
    ++tc.fetches;
    tc.entriesDelivered += entries.size();
    s.changed.notify_all();
  }
  if (reply != nullptr) *reply = BuildEntries(entries);
  return entries.empty() ? S_FALSE : S_OK;
}

HRESULT Engine::State::ServeGetDataByID(ClientId client, const VARIANT& payload, Var* reply) {
  LONG type = 0;
  Var keyValue;
  if (!ReadEnvelope(payload, VT_UI8, &type, &keyValue)) {
    LogRejection(L"Engine::GetDataByID", L"GetDataByID rejected: not a {VT_I4, VT_UI8} envelope");
    return E_INVALIDARG;
  }
  const uint64_t key = keyValue.get().ullVal;
  std::vector<Entry> entries;
  {
    State& s = *this;
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.clients.find(client);
    if (it == s.clients.end()) return kUnknownClient;
    auto t = it->second.topics.find(key);
    if (t == it->second.topics.end()) return S_FALSE;
    entries.push_back(Entry{key, t->second.value, t->second.sequence, t->second.micros});
  }
  if (reply != nullptr) *reply = BuildEntries(entries);
  return S_OK;
}

HRESULT Engine::State::ServeGetMirqStatus(ClientId client) {
  State& s = *this;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.clients.count(client) == 0) return kUnknownClient;
  std::vector<MirqStep> script = s.config.mirqScript;
  if (script.empty()) script = {{S_FALSE, std::chrono::milliseconds(0)}, {S_OK, s.config.mirqDelay}};
  auto at = Clock::now();
  for (const MirqStep& step : script) {
    at += step.delay;
    s.timers.emplace(at, Timer{client, step.code});
  }
  s.workCv.notify_one();
  return S_OK;
}

void Engine::Configure(const Config& config) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->config = config;
  m_state->sourceCv.notify_all();
}

Config Engine::GetConfig() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->config;
}

void Engine::SetUpdateRate(double updatesPerSecond) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->config.updatesPerSecond = updatesPerSecond;
  m_state->sourceCv.notify_all();
}

void Engine::SetHandler(const std::wstring& name, Handler handler) {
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
  m_state->Produce(count);
  m_state->changed.notify_all();
}

namespace {

void QueueToAll(Engine::State& s, DeliveryKind kind, const std::wstring& name, const VARIANT* payload) {
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [id, client] : s.clients) {
    s.QueueDelivery(id, kind, name, payload != nullptr ? Var::CopyOf(*payload) : Var());
  }
}

}  // namespace

void Engine::SimulateDaemonQuit() { QueueToAll(*m_state, DeliveryKind::DaemonQuit, L"", nullptr); }
void Engine::SimulateAgentFailed() { QueueToAll(*m_state, DeliveryKind::AgentFailed, L"", nullptr); }
void Engine::SimulateAgentInitialized() { QueueToAll(*m_state, DeliveryKind::AgentInitialized, L"", nullptr); }
void Engine::Broadcast(const std::wstring& name, const VARIANT& payload) {
  QueueToAll(*m_state, DeliveryKind::Callback, name, &payload);
}

Counters Engine::Totals() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->totals;
}

Counters Engine::TypeTotals(LONG type) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  auto it = m_state->typeTotals.find(type);
  return it != m_state->typeTotals.end() ? it->second : Counters{};
}

std::optional<KeyState> Engine::Key(uint64_t key) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  auto it = m_state->keys.find(key);
  if (it == m_state->keys.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<uint64_t, KeyState>> Engine::Keys() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return {m_state->keys.begin(), m_state->keys.end()};
}

uint64_t Engine::MessageCount(const std::wstring& name) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  auto it = m_state->messageCounts.find(name);
  return it != m_state->messageCounts.end() ? it->second : 0;
}

size_t Engine::ClientCount() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->clients.size();
}

bool Engine::Idle() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->IdleLocked();
}

bool Engine::WaitFor(const std::function<bool(const Counters&)>& predicate, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return predicate(m_state->totals); });
}

void Engine::ResetCounters() {
  State& s = *m_state;
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint64_t live = s.totals.topicsLive;
  s.totals = Counters{};
  s.totals.topicsLive = live;
  for (auto& [type, c] : s.typeTotals) {
    const uint64_t typeLive = c.topicsLive;
    c = Counters{};
    c.topicsLive = typeLive;
  }
  std::erase_if(s.keys, [](const auto& k) { return !k.second.live; });
  for (auto& [key, ks] : s.keys) {
    ks.updatesProduced = 0;
    ks.entriesDelivered = 0;
  }
}

uint64_t Engine::NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace ovlen::refdaemon
