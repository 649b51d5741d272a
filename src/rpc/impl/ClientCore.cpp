/*
 * Carries sends down to a transport and events back up to two listeners, turning null texts into
 * empty ones and exceptions from either side into HRESULTs. Sends go straight to the transport and
 * take no lock here. Events run inside Gated, which counts each one in through Enter and out
 * through Leave. The destructor closes that gate and waits for the count to reach zero before it
 * closes the transport.
 */
#include "rpc/impl/ClientCore.h"

#include <atlbase.h>

#include <new>
#include <vector>

#include "tools/ExceptionResult.h"

namespace OvlenRpc {

namespace {

const wchar_t* OrEmpty(const wchar_t* s) { return s == nullptr ? L"" : s; }

// A writable copy of a text, for the listener's wchar_t* parameters.
std::vector<wchar_t> Writable(const wchar_t* s) {
  const std::wstring text(OrEmpty(s));
  // The extra element is the terminator: "abc" gives four elements and null gives one, so data()
  // always points at a string.
  return std::vector<wchar_t>(text.c_str(), text.c_str() + text.size() + 1);
}

}  // namespace

ClientCore::ClientCore(Listener* listener, const wchar_t* serviceId, IUnknown* services)
    : m_listener(listener), m_serviceId(OrEmpty(serviceId)) {
  if (auto factory = FindTransportFactory(services)) {
    // Last: from here on the transport may call back.
    m_transport = factory->Connect(m_serviceId.c_str(), this);
  }
}

ClientCore::~ClientCore() {
  {
    TALQ::Tools::UniqueLock lock(m_gateMutex);
    // Set before the wait, so the count can only fall: two running callbacks take it 2, 1, 0,
    // while a third is refused. A listener must not destroy the client from inside a callback, as
    // that callback is one of those waited for.
    m_closed = true;
    m_gateIdle.wait(lock.Native(), [this]() OVLEN_REQUIRES(m_gateMutex) { return m_inFlight == 0; });
  }
  if (m_transport) m_transport->Close();
}

HRESULT ClientCore::SendAsync(const wchar_t* name, const VARIANT& payload) noexcept {
  if (!m_transport) return kNoTransport;
  try {
    return m_transport->SendAsync(OrEmpty(name), payload);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT ClientCore::SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept {
  if (reply == nullptr) return E_POINTER;
  if (!m_transport) return kNoTransport;
  try {
    return m_transport->SendSync(OrEmpty(name), payload, reply);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

bool ClientCore::Enter() {
  TALQ::Tools::LockGuard lock(m_gateMutex);
  if (m_closed) return false;
  ++m_inFlight;
  return true;
}

void ClientCore::Leave() {
  bool idle = false;
  {
    TALQ::Tools::LockGuard lock(m_gateMutex);
    idle = --m_inFlight == 0 && m_closed;
  }
  if (idle) m_gateIdle.notify_all();
}

template <class Call>
HRESULT ClientCore::Gated(Call call) noexcept {
  // The transport's threads must not unwind: any failure, the listener's
  // included, becomes a result.
  try {
    // Before Exit exists: a refused callback was never counted, so it must not reach Leave.
    if (!Enter()) return kDisconnected;
    struct Exit {
      ClientCore* core;
      ~Exit() { core->Leave(); }
    } exit{this};
    return call();
  } catch (...) {
    return TALQ::Tools::CurrentExceptionResult(E_FAIL);
  }
}

HRESULT ClientCore::OnCallback(const wchar_t* first, const wchar_t* name, VARIANT& payload) {
  return Gated([&]() -> HRESULT {
    std::vector<wchar_t> firstText = Writable(first);
    std::vector<wchar_t> nameText = Writable(name);
    // Both texts die when this call returns; a listener that needs them later has to copy them.
    return m_listener->OnCallbackAsync(firstText.data(), nameText.data(), payload);
  });
}

HRESULT ClientCore::OnDaemonQuit() {
  return Gated([this]() -> HRESULT {
    // Loaded once, so the null test and the call use the same pointer even if the setter runs in
    // between.
    auto* l = m_daemonEvents.load(std::memory_order_acquire);
    return l != nullptr ? l->OnDaemonQuit() : S_OK;
  });
}

HRESULT ClientCore::OnAgentFailed() {
  return Gated([this]() -> HRESULT {
    auto* l = m_daemonEvents.load(std::memory_order_acquire);
    return l != nullptr ? l->OnAgentFailed() : S_OK;
  });
}

HRESULT ClientCore::OnAgentInitialized() {
  return Gated([this]() -> HRESULT {
    auto* l = m_daemonEvents.load(std::memory_order_acquire);
    return l != nullptr ? l->OnAgentInitialized() : S_OK;
  });
}

HRESULT ClientCore::OnReconnected() {
  return Gated([this]() -> HRESULT {
    auto* l = m_daemonEvents.load(std::memory_order_acquire);
    return l != nullptr ? l->OnDaemonReconnected() : S_OK;
  });
}

}  // namespace OvlenRpc
