/*
 * Plays the daemon's end of an RPC link inside the test process: Connect hands out transports that
 * share one State with the daemon object. A client's send is recorded, then possibly held, then
 * answered by a handler or a scripted reply, while Deliver goes the other way and calls the
 * client's event sink. One mutex guards the state and one condition variable announces its
 * changes, so each wait rechecks its own condition. Handlers and client events run with the mutex
 * released, and per-connection counters let Close wait for them.
 */
#include "testing/rpc/ScriptedDaemon.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "ole/OleOwners.h"

namespace OvlenRpc::testing {

// ---------------------------------------------------------------- state

namespace {

// VariantCopy takes a non-const source but only reads it, hence the cast. It clears `dest` first,
// so `dest` must already be initialised.
HRESULT CopyInto(VARIANT* dest, const VARIANT& src) { return VariantCopy(dest, const_cast<VARIANT*>(&src)); }

std::atomic<uint64_t> g_sequence{0};

struct Connection {
  int id = 0;
  std::wstring serviceId;
  // Not owned. It is called only while `delivering` is above zero, which keeps Close from
  // returning during a call.
  ITransportEvents* events = nullptr;
  bool closed = false;
  int delivering = 0;  // calls of `events` running
  int sending = 0;     // sends inside the transport
};

}  // namespace

// Shared by the daemon and its transports, so a transport that outlives the daemon object can
// still send and close. The helpers below take no lock themselves; their callers hold `mutex`.
struct ScriptedDaemon::State {
  mutable std::mutex mutex;
  // Waiters with different conditions share this, so notifiers use notify_all: a single wake-up
  // could reach one that has nothing to do.
  mutable std::condition_variable changed;

  int attempts = 0;
  int failCount = 0;
  HRESULT failResult = E_FAIL;
  int nextId = 1;
  std::vector<std::shared_ptr<Connection>> connections;

  std::map<std::wstring, std::deque<ScriptedReply>> queued;
  std::map<std::wstring, ScriptedReply> defaults;
  ScriptedReply fallback;
  // Shared pointers, so a send can finish running its handler after SetHandler has replaced or
  // removed it.
  std::map<std::wstring, std::shared_ptr<const Handler>> handlers;

  bool blockAll = false;
  std::set<std::wstring> blockedNames;
  // One entry per send waiting right now, so two held sends of one name count as two.
  std::multiset<std::wstring> held;

  std::vector<SendRecord> sends;

  bool Blocked(const std::wstring& name) const { return blockAll || blockedNames.count(name) != 0; }

  size_t CountNamed(const std::multiset<std::wstring>& set, const std::wstring& name) const {
    return name.empty() ? set.size() : set.count(name);
  }

  size_t SendCount(const std::wstring& name) const {
    if (name.empty()) return sends.size();
    size_t n = 0;
    for (const auto& s : sends) n += s.name == name ? 1 : 0;
    return n;
  }

  // The live connection numbered `id`, or the latest live one for 0.
  std::shared_ptr<Connection> Find(int id) const {
    // Newest first, so that 0 finds the latest. Closed connections stay in the list and are passed
    // over: with 1 and 2 live and 3 closed, 0 gives 2, and 3 gives null.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      if (!(*it)->closed && (id == 0 || (*it)->id == id)) return *it;
    }
    return nullptr;
  }

  // Takes the front of the name's queue and falls back once it is empty. With A and B queued and D
  // as the name's default, four sends get A, B, D, D. An emptied queue stays in the map, hence the
  // test for empty().
  ScriptedReply NextReply(const std::wstring& name) {
    auto q = queued.find(name);
    if (q != queued.end() && !q->second.empty()) {
      ScriptedReply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto d = defaults.find(name);
    return d != defaults.end() ? d->second : fallback;
  }
};

namespace {

using State = ScriptedDaemon::State;

class ScriptedTransport final : public ITransport {
 public:
  ScriptedTransport(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
      : m_state(std::move(state)), m_connection(std::move(connection)) {}
  ~ScriptedTransport() override { Close(); }
  ScriptedTransport(const ScriptedTransport&) = delete;
  ScriptedTransport& operator=(const ScriptedTransport&) = delete;

  HRESULT SendAsync(const wchar_t* name, const VARIANT& payload) override { return Send(name, payload, nullptr); }

  HRESULT SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) override {
    // Send takes a null reply to mean an asynchronous send, so it is refused here, before anything
    // is recorded.
    if (reply == nullptr) return E_POINTER;
    return Send(name, payload, reply);
  }

  // Marks the connection closed first, so that new sends and deliveries are refused, then waits
  // for those under way. Once it returns, the event sink is no longer called and its owner may
  // destroy it. It must not be called from inside an event or handler of the same connection, as
  // it would wait for its own caller. Calling it again, as the destructor does, only repeats the
  // wait.
  void Close() noexcept override {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_connection->closed = true;
    m_state->changed.notify_all();  // wakes held sends
    m_state->changed.wait(lock, [this] { return m_connection->delivering == 0 && m_connection->sending == 0; });
  }

 private:
  HRESULT Send(const wchar_t* name, const VARIANT& payload, VARIANT* reply) {
    SendRecord record;
    // Built before the lock is taken, so copying a large payload doesn't hold up other threads. If
    // the copy fails, its error is returned and no record is left.
    try {
      record.name = name == nullptr ? L"" : name;
      record.payload = payload;  // a deep copy
    } catch (const CAtlException& e) {
      return static_cast<HRESULT>(e);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    record.threadId = GetCurrentThreadId();
    record.sync = reply != nullptr;
    record.connection = m_connection->id;

    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (m_connection->closed) return kDisconnected;
    ++m_connection->sending;
    // Counts the send out on every later path, including those that have released the lock.
    // Declared after `lock`, it is destroyed before it and can still take the mutex again. Close
    // waits for this decrement and its wake-up.
    struct Leaving {
      State& s;
      Connection& c;
      std::unique_lock<std::mutex>& lock;
      ~Leaving() {
        if (!lock.owns_lock()) lock.lock();
        --c.sending;
        s.changed.notify_all();
      }
    } leaving{s, *m_connection, lock};

    // Numbered and appended under one lock, so the order of the list is also the order of the
    // sequence numbers.
    record.sequence = ++g_sequence;
    s.sends.push_back(record);
    s.changed.notify_all();

    if (s.Blocked(record.name) && !m_connection->closed) {
      // Keeps the position of this send's own entry, since erasing by name would also drop other
      // sends held under it.
      const auto heldAt = s.held.insert(record.name);
      s.changed.notify_all();
      s.changed.wait(lock, [&] { return !s.Blocked(record.name) || m_connection->closed; });
      s.held.erase(heldAt);
    }
    // A send whose connection closes while it is held stays in the record but uses up no queued
    // reply.
    if (m_connection->closed) return kDisconnected;

    std::shared_ptr<const ScriptedDaemon::Handler> handler;
    if (auto h = s.handlers.find(record.name); h != s.handlers.end()) handler = h->second;
    if (handler) {
      // Unlocked, so that the handler may call back into the daemon, for example to queue a reply.
      // `sending` still counts it, so Close waits for it.
      lock.unlock();
      try {
        return (*handler)(record, reply);
      } catch (...) {
        return E_FAIL;
      }
    }
    // Asynchronous sends never take from the queue; replies queued for their name wait for a
    // synchronous send.
    if (reply == nullptr) return S_OK;
    ScriptedReply answer = s.NextReply(record.name);
    lock.unlock();
    if (answer.hasValue) {
      // *reply is overwritten, not read or cleared.
      ovlen::ole::Variant copy;
      // Copied into a local first, so a failed copy leaves *reply as it was. The value is handed
      // over even when `answer.result` is a failure code.
      const HRESULT hr = CopyInto(copy.get(), answer.value);
      if (FAILED(hr)) return hr;
      *reply = copy.Release();
    }
    return answer.result;
  }

  std::shared_ptr<State> m_state;
  std::shared_ptr<Connection> m_connection;
};

ScriptedReply MakeReply(HRESULT result) {
  ScriptedReply r;
  r.result = result;
  return r;
}

// Makes the deep copy of `value`, which can throw; callers therefore do this before they lock and
// change the script.
ScriptedReply MakeReply(HRESULT result, const VARIANT& value) {
  ScriptedReply r;
  r.result = result;
  r.hasValue = true;
  r.value = value;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- ScriptedDaemon

ScriptedDaemon::ScriptedDaemon() : m_state(std::make_shared<State>()) {}

ScriptedDaemon::~ScriptedDaemon() = default;

// Every call counts as an attempt, but only a successful one gets a number. On a new daemon,
// FailNextConnects(hr, 2) and three calls give three attempts and one connection, numbered 1.
std::unique_ptr<ITransport> ScriptedDaemon::Connect(const wchar_t* serviceId, ITransportEvents* events) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->attempts;
    if (m_state->failCount > 0) {
      --m_state->failCount;
      const HRESULT hr = m_state->failResult;
      m_state->changed.notify_all();
      AtlThrow(hr);
    }
  }
  auto connection = std::make_shared<Connection>();
  connection->serviceId = serviceId == nullptr ? L"" : serviceId;
  connection->events = events;
  auto transport = std::make_unique<ScriptedTransport>(m_state, connection);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  connection->id = m_state->nextId++;
  m_state->connections.push_back(connection);
  m_state->changed.notify_all();
  return transport;
}

// Replaces refusals still pending instead of adding to them: a count of 3 followed at once by a
// count of 1 refuses one connect.
void ScriptedDaemon::FailNextConnects(HRESULT hr, int count) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->failResult = hr;
  m_state->failCount = count;
}

int ScriptedDaemon::ConnectAttempts() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->attempts;
}

int ScriptedDaemon::Connections() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return static_cast<int>(m_state->connections.size());
}

int ScriptedDaemon::LiveConnections() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  int n = 0;
  for (const auto& c : m_state->connections) n += c->closed ? 0 : 1;
  return n;
}

std::vector<std::wstring> ScriptedDaemon::ServiceIds() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::vector<std::wstring> ids;
  for (const auto& c : m_state->connections) ids.push_back(c->serviceId);
  return ids;
}

void ScriptedDaemon::QueueReply(const std::wstring& name, HRESULT result) {
  auto r = MakeReply(result);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->queued[name].push_back(std::move(r));
}

void ScriptedDaemon::QueueReply(const std::wstring& name, HRESULT result, const VARIANT& value) {
  auto r = MakeReply(result, value);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->queued[name].push_back(std::move(r));
}

void ScriptedDaemon::SetReply(const std::wstring& name, HRESULT result) {
  auto r = MakeReply(result);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->defaults[name] = std::move(r);
}

void ScriptedDaemon::SetReply(const std::wstring& name, HRESULT result, const VARIANT& value) {
  auto r = MakeReply(result, value);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->defaults[name] = std::move(r);
}

void ScriptedDaemon::SetDefaultReply(HRESULT result) {
  auto r = MakeReply(result);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->fallback = std::move(r);
}

void ScriptedDaemon::SetHandler(const std::wstring& name, Handler handler) {
  std::shared_ptr<const Handler> h = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (h) m_state->handlers[name] = std::move(h);
  else m_state->handlers.erase(name);
}

void ScriptedDaemon::BlockSends(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->blockedNames.insert(name);
}

void ScriptedDaemon::BlockAllSends() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->blockAll = true;
}

// Wakes all held sends; those whose name is still blocked go back to waiting.
void ScriptedDaemon::ReleaseSends(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->blockedNames.erase(name);
  m_state->changed.notify_all();
}

void ScriptedDaemon::ReleaseAllSends() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->blockAll = false;
  m_state->blockedNames.clear();
  m_state->changed.notify_all();
}

// Counts only sends waiting at this moment, not those already let go. Returns false on timeout; a
// `count` of 0 is met at once.
bool ScriptedDaemon::WaitUntilBlocked(const std::wstring& name, size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->CountNamed(m_state->held, name) >= count; });
}

std::vector<SendRecord> ScriptedDaemon::Sends() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->sends;
}

std::vector<SendRecord> ScriptedDaemon::SendsNamed(const std::wstring& name) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::vector<SendRecord> named;
  for (const auto& s : m_state->sends) {
    if (s.name == name) named.push_back(s);
  }
  return named;
}

// Held sends count too, because recording comes before holding. Sends forgotten by Clear don't.
bool ScriptedDaemon::WaitForSends(const std::wstring& name, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->SendCount(name) >= count; });
}

void ScriptedDaemon::Clear() {
  // Declared before the lock, so the old records and their payloads are freed after the mutex is
  // released.
  std::vector<SendRecord> old;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  old.swap(m_state->sends);
}

namespace {

// Raises the count under the same lock that found the connection live, so Close can't finish in
// between. The lock is then dropped, which lets the client send from inside the event. Exceptions
// become E_FAIL, so the count comes down again whatever the client does.
template <class Call>
HRESULT Deliver(State& s, int connection, Call call) {
  std::shared_ptr<Connection> target;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    target = s.Find(connection);
    if (!target) return kDisconnected;
    ++target->delivering;
  }
  HRESULT hr = E_FAIL;
  try {
    hr = call(*target);
  } catch (...) {
    hr = E_FAIL;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  --target->delivering;
  s.changed.notify_all();
  return hr;
}

}  // namespace

HRESULT ScriptedDaemon::DeliverCallback(const std::wstring& name, const VARIANT& payload, int connection) {
  ovlen::ole::Variant copy;  // the library's payload, cleared after the call
  // Copied before the connection is looked up, so a failed copy reports its own error even when no
  // connection is live.
  const HRESULT hr = CopyInto(copy.get(), payload);
  if (FAILED(hr)) return hr;
  return Deliver(*m_state, connection, [&](Connection& c) {
    return c.events->OnCallback(c.serviceId.c_str(), name.c_str(), *copy);
  });
}

HRESULT ScriptedDaemon::DeliverDaemonQuit(int connection) {
  return Deliver(*m_state, connection, [](Connection& c) { return c.events->OnDaemonQuit(); });
}

HRESULT ScriptedDaemon::DeliverAgentFailed(int connection) {
  return Deliver(*m_state, connection, [](Connection& c) { return c.events->OnAgentFailed(); });
}

HRESULT ScriptedDaemon::DeliverAgentInitialized(int connection) {
  return Deliver(*m_state, connection, [](Connection& c) { return c.events->OnAgentInitialized(); });
}

HRESULT ScriptedDaemon::DeliverReconnected(int connection) {
  return Deliver(*m_state, connection, [](Connection& c) { return c.events->OnReconnected(); });
}

HRESULT ScriptedDaemon::DeliverCallbackOnNewThread(const std::wstring& name, const VARIANT& payload, int connection) {
  return RunOnNewThread([&] { return DeliverCallback(name, payload, connection); });
}

HRESULT ScriptedDaemon::RunOnNewThread(const std::function<HRESULT()>& call) {
  HRESULT hr = E_FAIL;
  // An exception leaving a thread's function would end the process, so it becomes E_FAIL. The
  // captured references stay valid because the thread is joined before this returns.
  std::thread thread([&] {
    try {
      hr = call();
    } catch (...) {
      hr = E_FAIL;
    }
  });
  thread.join();
  return hr;
}

// ---------------------------------------------------------------- ScopedScriptedDaemon

ScopedScriptedDaemon::ScopedScriptedDaemon()
    : m_daemon(std::make_shared<ScriptedDaemon>()), m_install(std::make_unique<ScopedTransportFactory>(m_daemon)) {}

ScopedScriptedDaemon::~ScopedScriptedDaemon() { m_install.reset(); }

}  // namespace OvlenRpc::testing
