// The RPC client's inside: it owns the transport, hands sends to it and
// passes the transport's events on to the listeners through a gate that the
// destructor closes, so that no listener runs once the destructor returns.
#ifndef OVLEN_RPC_IMPL_CLIENTCORE_H_
#define OVLEN_RPC_IMPL_CLIENTCORE_H_

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace OvlenRpc {

class ClientCore final : public ITransportEvents {
 public:
  using Listener = CRPCClientWrapper::IQXRPCClientWrapperListener;
  using DaemonEventsListener = CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener;

  // Connects through the factory found in `services`; passes on what the
  // lookup (FindTransportFactory) and the factory's Connect throw.
  ClientCore(Listener* listener, const wchar_t* serviceId, IUnknown* services);
  // Closes the gate, waits for the callbacks in flight, then closes the
  // transport.
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  void SetDaemonEventsListener(DaemonEventsListener* listener) noexcept {
    m_daemonEvents.store(listener, std::memory_order_release);
  }
  HRESULT SendAsync(const wchar_t* name, const VARIANT& payload) noexcept;
  HRESULT SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) noexcept;

  const std::wstring& ServiceId() const { return m_serviceId; }
  // The transport's figures; not connected without a transport.
  TransportFigures Figures() const { return m_transport ? m_transport->Figures() : TransportFigures{}; }

  // What one message may carry (ITransport); without a transport nothing
  // is sent, so nothing is limited.
  size_t MaxArrayElementBytes() const { return m_transport ? m_transport->MaxArrayElementBytes() : SIZE_MAX; }
  HRESULT MeasureArrayElement(const VARIANT& element, size_t* bytes) const {
    if (m_transport) return m_transport->MeasureArrayElement(element, bytes);
    *bytes = 0;
    return S_OK;
  }

  // ITransportEvents
  HRESULT OnCallback(const wchar_t* first, const wchar_t* name, VARIANT& payload) override;
  HRESULT OnDaemonQuit() override;
  HRESULT OnAgentFailed() override;
  HRESULT OnAgentInitialized() override;
  HRESULT OnReconnected() override;

 private:
  // Admits a callback unless the gate is closed; Leave ends it.
  bool Enter() OVLEN_EXCLUDES(m_gateMutex);
  void Leave() OVLEN_EXCLUDES(m_gateMutex);
  // Runs a callback through the gate; nothing it throws leaves.
  template <class Call>
  HRESULT Gated(Call call) noexcept;

  Listener* const m_listener;
  const std::wstring m_serviceId;
  std::atomic<DaemonEventsListener*> m_daemonEvents{nullptr};

  TALQ::Tools::Mutex m_gateMutex;
  std::condition_variable m_gateIdle;
  int m_inFlight OVLEN_GUARDED_BY(m_gateMutex) = 0;
  bool m_closed OVLEN_GUARDED_BY(m_gateMutex) = false;

  std::unique_ptr<ITransport> m_transport;  // null without a transport; set last
};

}  // namespace OvlenRpc

#endif  // OVLEN_RPC_IMPL_CLIENTCORE_H_
