// The RPC client's transport seam. CRPCClientWrapper delegates to a
// transport that a factory makes when the client is constructed. Which
// factory, in this order:
//  1. the RPC library's process-wide setting, kept in the module services
//     registry (module/OvlenModule.h) under kTransportFactoryService, where
//     the client looks it up in the services object that it is given;
//  2. when none is stored, the registered transport named by the environment
//     variable OVLEN_RPC_TRANSPORT ("local" or "embedded"), for a host whose
//     code cannot be changed; a name that is not registered fails the
//     construction with E_INVALIDARG;
//  3. else the registered "local" transport: the daemon in another process
//     on this machine (rpc/LocalTransport.h), which the library registers
//     itself.
// "embedded" is registered by whoever links the embedded reference daemon
// (the batcher library does); it is used only when chosen. Nothing falls
// back from one transport to another. When the chosen name has no factory
// (it was unregistered), the client still constructs, its sends fail with
// kNoTransport and no callback ever comes. A setting that cannot be read is
// not "no factory set": the lookup throws and the client does not construct.
//
// Thread safety: every function may be called from any thread.
#ifndef OVLEN_RPC_RPCTRANSPORT_H_
#define OVLEN_RPC_RPCTRANSPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace OvlenRpc {

// What the sends of a client without a transport return:
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
inline constexpr HRESULT kNoTransport = static_cast<HRESULT>(0x80070490L);
// What a callback returns when it arrives after the client began to close:
// RPC_E_DISCONNECTED.
inline constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108L);

// The services registry name of the transport setting.
inline constexpr wchar_t kTransportFactoryService[] = L"OvlenRpc.TransportFactory";

// The names of the registered transports, and the environment variable that
// chooses one when no setting is stored.
inline constexpr wchar_t kLocalTransport[] = L"local";
inline constexpr wchar_t kEmbeddedTransport[] = L"embedded";
inline constexpr char kTransportEnvironmentVariable[] = "OVLEN_RPC_TRANSPORT";

// Implemented by the client; a transport calls it on its own threads. The
// payload stays the transport's: the callee only reads it for the length of
// the call.
class ITransportEvents {
 public:
  virtual HRESULT OnCallback(const wchar_t* first, const wchar_t* name, VARIANT& payload) = 0;
  virtual HRESULT OnDaemonQuit() = 0;
  virtual HRESULT OnAgentFailed() = 0;
  virtual HRESULT OnAgentInitialized() = 0;
  // The connection to the daemon was lost (OnDaemonQuit told it) and is
  // back: a new daemon, or the same one, knows nothing of this client.
  virtual HRESULT OnReconnected() = 0;

 protected:
  ~ITransportEvents() = default;
};

// How a transport's connection has fared.
struct TransportFigures {
  bool connected = false;       // a daemon is connected now
  ULONGLONG losses = 0;         // connections lost
  ULONGLONG reconnections = 0;  // connections made after a time without one
  ULONGLONG callsTimedOut = 0;  // synchronous sends that met their deadline
  // Why the last connection attempt that failed (no daemon, a refused
  // runtime directory, a hello refused or unanswered) failed; kept after a
  // later success, empty while none has failed.
  std::wstring lastFailure;
  // The daemon's refusals of part of a send (docs/protocol.md section 4.9,
  // e.g. subscriptions past the client's budget): notices, the rows they
  // name, and the last one as logged; the connection stays.
  ULONGLONG refusals = 0;
  ULONGLONG rowsRefused = 0;
  std::wstring lastRefusal;
};

// One connection to a daemon. Sends may come from several threads at once.
// Payloads are the caller's: a transport deep-copies (VariantCopy) what it
// keeps beyond the call. Sends do not throw.
class ITransport {
 public:
  virtual ~ITransport() = default;
  virtual HRESULT SendAsync(const wchar_t* name, const VARIANT& payload) = 0;
  // Writes the answer into *reply (VariantCopy; *reply is neither read nor
  // cleared first) and returns the daemon's HRESULT.
  virtual HRESULT SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) = 0;
  // Its figures; by default those of a connection that never drops.
  virtual TransportFigures Figures() const {
    TransportFigures figures;
    figures.connected = true;
    return figures;
  }
  // What one message may carry when its payload is an array of VARIANTs
  // (VT_ARRAY|VT_VARIANT, any shape) and its name has at most 1,000
  // characters: it fits when the sizes MeasureArrayElement gives for its
  // elements add up to at most MaxArrayElementBytes. By default there is no
  // limit (SIZE_MAX) and every value is carried; a caller need not measure
  // then. A transport that wraps another must pass both on: without them
  // the batcher sends batches the inner one refuses as too large.
  virtual size_t MaxArrayElementBytes() const { return SIZE_MAX; }
  // The bytes `element` takes in such a payload, into *bytes; fails with
  // what a send of it would fail with (DISP_E_BADVARTYPE for a value that
  // this transport cannot carry), leaving *bytes alone.
  virtual HRESULT MeasureArrayElement(const VARIANT& /*element*/, size_t* bytes) const {
    *bytes = 0;
    return S_OK;
  }
  // Ends the connection. When Close returns, no call of the events object is
  // running or will be made. Idempotent; the destructor closes too.
  virtual void Close() noexcept = 0;
};

class ITransportFactory {
 public:
  virtual ~ITransportFactory() = default;
  // Connects `events` to the daemon named by `serviceId`. The transport may
  // call `events` from the moment it is made until Close returns. Throws
  // CAtlException when no connection can be made; then `events` is never
  // called.
  virtual std::unique_ptr<ITransport> Connect(const wchar_t* serviceId, ITransportEvents* events) = 0;
};

// Sets (null clears) the process-wide factory in the module's services.
// Throws CAtlException when the setting cannot be stored; it is then as it
// was.
void SetDefaultTransportFactory(std::shared_ptr<ITransportFactory> factory);

// Registers `factory` under `name` (null unregisters), replacing what was
// there. REQUIRES: name != nullptr.
void RegisterTransport(const wchar_t* name, std::shared_ptr<ITransportFactory> factory);
// The factory registered under `name`, or null.
std::shared_ptr<ITransportFactory> FindRegisteredTransport(const wchar_t* name);

// The process-wide factory: FindTransportFactory(nullptr).
std::shared_ptr<ITransportFactory> GetDefaultTransportFactory();

// The factory set in `services` (a services object of the module library;
// null means the module's own); when none is set (the lookup gives
// S_FALSE), the registered one that the environment or the default names
// (null when that name has none). Throws CAtlException with the HRESULT when
// the lookup fails: `services` has no registry, the registry's GetService
// fails (E_OUTOFMEMORY...), or the entry holds no factory; and with
// E_INVALIDARG when the environment names a transport that is not registered.
std::shared_ptr<ITransportFactory> FindTransportFactory(IUnknown* services);

// Installs a factory for its lifetime and then puts back the one it found.
// The constructor throws CAtlException when either fails; the destructor
// cannot report, and leaves the setting as it is when putting back fails.
class ScopedTransportFactory {
 public:
  explicit ScopedTransportFactory(std::shared_ptr<ITransportFactory> factory);
  ~ScopedTransportFactory();
  ScopedTransportFactory(const ScopedTransportFactory&) = delete;
  ScopedTransportFactory& operator=(const ScopedTransportFactory&) = delete;

 private:
  std::shared_ptr<ITransportFactory> m_previous;  // the one set before, or null
};

}  // namespace OvlenRpc

#endif  // OVLEN_RPC_RPCTRANSPORT_H_
