/*
 * Forwards the public client calls to a ClientCore that each wrapper owns from construction to
 * destruction. The wrapper keeps no other state, so results and errors are the core's own, and
 * only the statistics are repacked into a public struct.
 */
#include "rpc/RPCClientWrapper.h"

#include "rpc/impl/ClientCore.h"

CRPCClientWrapper::CRPCClientWrapper(IQXRPCClientWrapperListener* listener, wchar_t* serviceId,
                                     IUnknown* services)
    : m_core(std::make_unique<OvlenRpc::ClientCore>(listener, serviceId, services)) {}

// Defaulted here, where ClientCore is a complete type, as unique_ptr needs to delete it.
CRPCClientWrapper::~CRPCClientWrapper() = default;

void CRPCClientWrapper::SetDaemonEventsListener(IQXRPCClientWrapperDaemonEventsListener* listener) {
  m_core->SetDaemonEventsListener(listener);
}

// The by-value VARIANT is a shallow copy and isn't cleared here: its contents remain the caller's
// to free.
LONG CRPCClientWrapper::SendMessageAsync(wchar_t* name, VARIANT payload) {
  return m_core->SendAsync(name, payload);
}

HRESULT CRPCClientWrapper::SendMessageSync(wchar_t* name, VARIANT payload, VARIANT* reply) {
  return m_core->SendSync(name, payload, reply);
}

size_t CRPCClientWrapper::MaxArrayElementBytes() const { return m_core->MaxArrayElementBytes(); }

HRESULT CRPCClientWrapper::MeasureArrayElement(const VARIANT& element, size_t* bytes) const {
  return m_core->MeasureArrayElement(element, bytes);
}

CRPCClientWrapper::ConnectionStatistics CRPCClientWrapper::GetConnectionStatistics() const {
  // Read once, so that all fields come from the same call.
  const OvlenRpc::TransportFigures figures = m_core->Figures();
  ConnectionStatistics statistics;
  statistics.connected = figures.connected;
  statistics.losses = figures.losses;
  statistics.reconnections = figures.reconnections;
  statistics.callsTimedOut = figures.callsTimedOut;
  statistics.lastFailure = figures.lastFailure;
  statistics.refusals = figures.refusals;
  statistics.rowsRefused = figures.rowsRefused;
  statistics.lastRefusal = figures.lastRefusal;
  return statistics;
}
