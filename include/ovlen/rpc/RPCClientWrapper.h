// The RPC client library: CRPCClientWrapper sends named messages with VARIANT
// payloads to the data daemon and calls its listeners back.
//
// Payloads pass by value as bitwise copies and stay the caller's: the client
// never frees them and deep-copies what it keeps. The transport behind the
// client is chosen when the client is constructed, from the RPC library's own
// process-wide setting (rpc/RpcTransport.h).
//
// When no transport is set and the library has no built-in one, the client
// still constructs: its sends return OvlenRpc::kNoTransport and no callback
// ever comes.
//
// Thread safety: SendMessageAsync and SendMessageSync may be called from
// several threads at once. Callbacks arrive on the library's own threads at
// any time from the constructor until the destructor returns; no callback
// runs after the destructor has returned (the destructor waits for callbacks
// in flight, and refuses later ones). The destructor must not be called from
// inside a callback, and a listener must not call the client from a callback
// that arrives before the constructor has returned.
#ifndef OVLEN_RPC_RPCCLIENTWRAPPER_H_
#define OVLEN_RPC_RPCCLIENTWRAPPER_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <memory>
#include <string>

namespace OvlenRpc {
class ClientCore;
}

class CRPCClientWrapper {
 public:
  // Receives the daemon's messages.
  class IQXRPCClientWrapperListener {
   public:
    // `first` is the sending daemon's service identifier. `payload` stays
    // the library's. Returns S_OK, or an error for a malformed payload.
    virtual LONG OnCallbackAsync(wchar_t* first, wchar_t* message, VARIANT& payload) = 0;

   protected:
    ~IQXRPCClientWrapperListener() = default;
  };

  // Receives the daemon's and its agent's lifecycle events.
  class IQXRPCClientWrapperDaemonEventsListener {
   public:
    virtual LONG OnDaemonQuit() = 0;
    virtual LONG OnAgentFailed() = 0;
    virtual LONG OnAgentInitialized() = 0;
    // The connection was lost (OnDaemonQuit came first) and is back, to a
    // daemon that knows nothing of this client: what it should hold must be
    // sent again. Called on the library's own thread; by default nothing.
    virtual LONG OnDaemonReconnected() { return 0; }

   protected:
    ~IQXRPCClientWrapperDaemonEventsListener() = default;
  };

  // Connects to the daemon named by `serviceId` through the process-wide
  // transport, which is looked up in `services` (null: the module's own
  // services object). Both arguments are only read: the caller frees the
  // identifier and releases the services reference afterwards. Throws
  // CAtlException when the transport setting cannot be read from `services`
  // (then nothing connects: the built-in daemon is used only when no setting
  // is stored) or when the transport cannot connect.
  // REQUIRES: listener != nullptr, serviceId != nullptr.
  CRPCClientWrapper(IQXRPCClientWrapperListener* listener, wchar_t* serviceId, IUnknown* services);
  ~CRPCClientWrapper();
  CRPCClientWrapper(const CRPCClientWrapper&) = delete;
  CRPCClientWrapper& operator=(const CRPCClientWrapper&) = delete;

  // Sets (or, with null, clears) the lifecycle listener.
  void SetDaemonEventsListener(IQXRPCClientWrapperDaemonEventsListener* listener);

  // Queues `payload` (deep-copied) for the daemon under `name`; returns once
  // it is handed to the transport.
  LONG SendMessageAsync(wchar_t* name, VARIANT payload);

  // Sends and waits for the daemon's answer, written into *reply (which the
  // client neither reads nor clears first). Returns the daemon's HRESULT, or
  // the transport's error (then *reply is left as it was).
  HRESULT SendMessageSync(wchar_t* name, VARIANT payload, VARIANT* reply);

  // What one message may carry when its payload is an array of VARIANTs
  // (VT_ARRAY|VT_VARIANT) and its name has at most 1,000 characters: it fits
  // when the sizes MeasureArrayElement gives for its elements add up to at
  // most MaxArrayElementBytes. SIZE_MAX: no limit, and every value is
  // carried. MeasureArrayElement fails with what a send of the element would
  // fail with (DISP_E_BADVARTYPE: a type this transport cannot carry),
  // leaving *bytes alone. Any thread.
  size_t MaxArrayElementBytes() const;
  HRESULT MeasureArrayElement(const VARIANT& element, size_t* bytes) const;

  // How the connection to the daemon has fared (any thread).
  struct ConnectionStatistics {
    bool connected = false;
    ULONGLONG losses = 0;
    ULONGLONG reconnections = 0;
    ULONGLONG callsTimedOut = 0;
    // Why the last connection attempt that failed failed, for example
    // "... has mode 0755, not 0700" for a refused runtime directory, or the
    // daemon's refusal of hello; kept after a later success, empty while
    // none has failed (and for transports that cannot fail to connect).
    std::wstring lastFailure;
    // Parts of sends the daemon did not take, such as subscriptions past
    // this client's budget: its notices, the rows they name, and the last
    // one as logged ("the daemon refused ..."). Nothing else is lost.
    ULONGLONG refusals = 0;
    ULONGLONG rowsRefused = 0;
    std::wstring lastRefusal;
  };
  ConnectionStatistics GetConnectionStatistics() const;

 private:
  std::unique_ptr<OvlenRpc::ClientCore> m_core;
};

#endif  // OVLEN_RPC_RPCCLIENTWRAPPER_H_
