// The messages the engine serves: the data service's own (GetData,
// CancelTopics, GetUpdatedData, GetDataByID, GetMirqStatus), the handlers
// set for other names and the count of the rest, and the ways in: Post and
// PostMany queue an async message for the worker, Call and CallShared serve
// one on the caller's thread.
#include "refdaemon/engine/EngineState.h"

#include <atlbase.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ole/OleOwners.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Catalogue.h"
#include "refdaemon/engine/ClientProcess.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/engine/Faults.h"
#include "refdaemon/engine/TopicStore.h"

namespace ovlen::refdaemon {

// Looks for the server of a message in a fixed order: a handler set for the name, then the
// built-in messages, then the count and echo for other names. So a handler set for GetData
// replaces the built-in one. A null reply marks a queued message. A handler runs with this lock
// released.
HRESULT Engine::State::Serve(ClientId client, const std::wstring& name, const VARIANT& payload, ole::Variant* reply,
                             SharedReply* shared) {
  // A shared_ptr of its own keeps the handler alive through the call, even if SetHandler replaces
  // or erases it meanwhile.
  std::shared_ptr<const NamedHandler> handler;
  {
    TALQ::Tools::LockGuard lock(mutex);
    // A queued message of a connection that went meanwhile is dropped.
    if (reply == nullptr && !Known(client)) return kUnknownClient;
    if (auto h = handlers.find(name); h != handlers.end()) {
      handler = h->second;
      if (ClientProcess* owner = ClientOf(client)) ++owner->messageCounts[name];
    }
  }
  if (handler && handler->shared) {
    SharedReply answer;
    HRESULT hr = E_FAIL;
    try {
      const Request request{client, name, payload, reply != nullptr};
      hr = handler->shared(request, reply != nullptr ? &answer : nullptr);
    } catch (...) {
      return E_FAIL;
    }
    // With shared given, the answer goes there uncopied and reply stays as it came. Without it,
    // reply gets a copy, as the answer itself is const and may have other owners.
    if (reply != nullptr && answer) {
      if (shared != nullptr) {
        *shared = std::move(answer);
      } else {
        *reply = ole::Variant::CopyOf(**answer);
      }
    }
    return hr;
  }
  if (handler) {
    try {
      const Request request{client, name, payload, reply != nullptr};
      return handler->plain(request, reply != nullptr ? reply->get() : nullptr);
    } catch (...) {
      return E_FAIL;
    }
  }
  // Views: the lengths are compared first, so that other names cost little.
  const std::wstring_view is(name);
  // The built-in messages don't add to messageCounts: a name is counted when a handler or the
  // fallback below serves it.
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
  // An async message of an unknown name succeeds once counted; E_NOTIMPL with echo off is only for
  // a caller that waits for an answer.
  if (reply == nullptr) return S_OK;
  if (!echo) return E_NOTIMPL;
  *reply = ole::Variant::CopyOf(payload);
  return S_OK;
}

namespace {

std::wstring Hex(uint64_t value) {
  wchar_t text[24];
  std::swprintf(text, sizeof(text) / sizeof(text[0]), L"0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::wstring Mib(uint64_t bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  return bytes >= kMiB ? std::to_wstring(bytes / kMiB) + L" MiB" : std::to_wstring(bytes) + L" bytes";
}

}  // namespace

HRESULT Engine::State::ServeGetData(ClientId client, const VARIANT& payload) {
  std::vector<protocol::SubscriptionRow> rows;
  if (!catalogue::ReadSubscriptions(payload, &rows)) return E_INVALIDARG;
  std::wstring line;
  {
    TALQ::Tools::LockGuard lock(mutex);
    ClientProcess* const owner = ClientOf(client);
    if (owner == nullptr) return kUnknownClient;
    const ProcessId process = ProcessOf(client);
    uint64_t refusedRows = 0, lowKey = UINT64_MAX, highKey = 0;
    for (protocol::SubscriptionRow& row : rows) {
      if (owner->store.Subscribe(client, row.type, row.key, std::move(row.params))) {
        if (const VARIANT* params = owner->store.Params(client, row.key)) {
          production->TopicSubscribed(process, client, row.type, row.key, *params);
        }
        continue;
      }
      ++refusedRows;
      lowKey = std::min<uint64_t>(lowKey, row.key);
      highKey = std::max<uint64_t>(highKey, row.key);
    }
    changed.notify_all();
    if (refusedRows == 0) return S_OK;
    refused.rows += refusedRows;
    ++refused.sends;
    const std::wstring why = L"over the client's budget of " + Mib(owner->store.Budget());
    try {
      deliveries.Push(client, Delivery::Kind::Refused, protocol::kGetData,
                      catalogue::RefusalPayload(refusedRows, lowKey, highKey, why));
    } catch (...) {
      // The rows stay refused and logged; only the notice is lost.
    }
    // One line a second at most per client: a client that sends past its
    // budget doesn't flood the log; the rows meanwhile go into the next.
    ClientProcess::UnloggedRefusals& unlogged = owner->refusals;
    unlogged.rows += refusedRows;
    ++unlogged.sends;
    unlogged.lowKey = std::min(unlogged.lowKey, lowKey);
    unlogged.highKey = std::max(unlogged.highKey, highKey);
    const auto now = std::chrono::steady_clock::now();
    if (now - unlogged.lastLine < std::chrono::seconds(1)) return S_OK;
    try {
      line = L"GetData rows refused, " + why + L" (" + std::to_wstring(owner->store.LiveTopics()) +
             L" topics holding " + Mib(owner->store.HeldBytes()) + L"): " + std::to_wstring(unlogged.rows) +
             L" rows in " + std::to_wstring(unlogged.sends) + L" sends, keys " + Hex(unlogged.lowKey) + L" to " +
             Hex(unlogged.highKey);
    } catch (...) {
      return S_OK;  // counted; logged with the next
    }
    unlogged = ClientProcess::UnloggedRefusals{};
    unlogged.lastLine = now;
  }
  LogRejection(L"Engine::GetData", line);
  return S_OK;
}

HRESULT Engine::State::ServeCancelTopics(ClientId client, const VARIANT& payload) {
  std::vector<protocol::CancellationRow> rows;
  if (!catalogue::ReadCancellations(payload, &rows)) return E_INVALIDARG;
  TALQ::Tools::LockGuard lock(mutex);
  ClientProcess* const owner = ClientOf(client);
  if (owner == nullptr) return kUnknownClient;
  const ProcessId process = ProcessOf(client);
  for (const protocol::CancellationRow& row : rows) {
    owner->store.Cancel(client, row.key);
    production->TopicCancelled(process, client, row.key);
  }
  changed.notify_all();
  return S_OK;
}

namespace {

// The entries a "GetUpdatedData" of `payload` takes, in reply order.
HRESULT TakeUpdated(Engine::State& s, ClientId client, const VARIANT& payload,
                    std::vector<protocol::DataEntry>* entries) {
  LONG type = 0;
  LONG limit = 0;
  if (!catalogue::ReadFetch(payload, &type, &limit)) return E_INVALIDARG;
  {
    TALQ::Tools::LockGuard lock(s.mutex);
    ClientProcess* const owner = s.ClientOf(client);
    if (owner == nullptr) return kUnknownClient;
    *entries = owner->store.Take(client, type, limit);
    s.changed.notify_all();
  }
  // Ordered without the lock.
  TopicStore::SortEntries(*entries);
  return entries->empty() ? S_FALSE : S_OK;
}

}  // namespace

HRESULT Engine::State::ServeGetUpdatedData(ClientId client, const VARIANT& payload, ole::Variant* reply) {
  std::vector<protocol::DataEntry> entries;
  const HRESULT hr = TakeUpdated(*this, client, payload, &entries);
  if (FAILED(hr)) return hr;
  if (reply != nullptr) *reply = catalogue::DataReply(entries);
  return hr;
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
  if (production->AnswerMirq(client)) return S_OK;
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

HRESULT Engine::Post(ClientId client, const wchar_t* name, const VARIANT& payload, uint64_t* queued) noexcept {
  State& s = *m_state;
  try {
    Task task;
    task.client = client;
    task.name = name == nullptr ? L"" : name;
    task.payload = ole::Variant::CopyOf(payload);
    TALQ::Tools::LockGuard lock(s.mutex);
    if (!s.Known(client) || !s.running) return kUnknownClient;
    const uint64_t sequence = s.queuedThrough + 1;
    task.sequence = sequence;
    s.tasks.push_back(std::move(task));
    s.queuedThrough = sequence;
    if (queued != nullptr) *queued = sequence;
    s.workCv.notify_one();
    return S_OK;
  } catch (...) {
    return CurrentFailure();
  }
}

HRESULT Engine::PostMany(ClientId client, std::vector<AsyncMessage>& messages, uint64_t* last) noexcept {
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
          s.tasks.push_back(
              Task{client, std::move(message.name), std::move(message.payload), s.queuedThrough + 1, message.interned});
          ++s.queuedThrough;
          ++queued;
        }
      } catch (...) {
        result = CurrentFailure();  // the ones queued before stay queued
      }
    }
    if (last != nullptr && queued > 0) *last = s.queuedThrough;
  }
  if (queued > 0) s.workCv.notify_one();
  // Freed outside the lock: what was not queued, and the moved-from shells.
  messages.clear();
  return result;
}

const std::wstring* Engine::Intern(std::wstring_view name) noexcept {
  State& s = *m_state;
  TALQ::Tools::LockGuard lock(s.namesMutex);
  if (const auto it = s.names.find(name); it != s.names.end()) return &*it;
  if (s.names.size() >= kMaxInternedNames) return nullptr;
  try {
    return &*s.names.emplace(name).first;
  } catch (...) {
    return nullptr;
  }
}

void Engine::WaitServed(ClientId client, uint64_t sequence) const noexcept {
  State& s = *m_state;
  if (State::t_workerOf == &s) return;  // a handler's own call: what came before it is being served
  TALQ::Tools::UniqueLock lock(s.mutex);
  s.changed.wait(lock.Native(), [&]() OVLEN_REQUIRES(s.mutex) {
    return s.servedThrough >= sequence || !s.Known(client) || !s.running || s.stopping;
  });
}

HRESULT Engine::Call(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept {
  return CallShared(client, name, payload, reply, nullptr);
}

HRESULT Engine::CallShared(ClientId client, const wchar_t* name, const VARIANT& payload, VARIANT* reply,
                           SharedReply* shared) noexcept {
  if (reply == nullptr) return E_POINTER;
  // VariantInit frees nothing, so reply must come in without content that needs clearing. An
  // unknown client or an exception then leaves it a valid empty VARIANT.
  VariantInit(reply);
  if (shared != nullptr) shared->reset();
  {
    // Serve makes this check only for queued messages; without it here, a handler would run for a
    // client that isn't connected.
    TALQ::Tools::LockGuard lock(m_state->mutex);
    if (!m_state->Known(client)) return kUnknownClient;
  }
  try {
    // Filled first and handed over at the end: Release passes ownership to the caller, even when
    // hr is a failure, and an exception frees it here.
    ole::Variant answer;
    const HRESULT hr = m_state->Serve(client, name == nullptr ? L"" : name, payload, &answer, shared);
    *reply = answer.Release();
    return hr;
  } catch (...) {
    return CurrentFailure();
  }
}

bool Engine::CallFetch(ClientId client, const VARIANT& payload, std::vector<protocol::DataEntry>* entries,
                       HRESULT* hr) noexcept {
  {
    TALQ::Tools::LockGuard lock(m_state->mutex);
    if (!m_state->handlers.empty() && m_state->handlers.count(protocol::kGetUpdatedData) != 0) return false;
  }
  try {
    *hr = TakeUpdated(*m_state, client, payload, entries);
  } catch (...) {
    *hr = CurrentFailure();
  }
  return true;
}

namespace {

// An empty handler takes the entry away, which gives the name back to the built-in messages or the
// echo.
void PutHandler(Engine::State& s, const std::wstring& name, std::shared_ptr<const NamedHandler> h) {
  TALQ::Tools::LockGuard lock(s.mutex);
  if (h) {
    s.handlers[name] = std::move(h);
  } else {
    s.handlers.erase(name);
  }
}

}  // namespace

void Engine::SetHandler(const std::wstring& name, Handler handler) {
  PutHandler(*m_state, name, handler ? std::make_shared<const NamedHandler>(NamedHandler{std::move(handler), {}}) : nullptr);
}

// A name has one entry, so this also displaces a plain handler set before, and SetHandler does the
// reverse.
void Engine::SetSharedHandler(const std::wstring& name, SharedHandler handler) {
  PutHandler(*m_state, name, handler ? std::make_shared<const NamedHandler>(NamedHandler{{}, std::move(handler)}) : nullptr);
}

}  // namespace ovlen::refdaemon
