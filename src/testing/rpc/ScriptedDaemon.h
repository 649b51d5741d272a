// A scripted daemon double for tests and benchmarks: a transport factory that
// records every send, answers synchronous sends from a script, can hold sends
// back, can refuse connections, and delivers callbacks and daemon events to
// its connected clients on whatever thread the test calls it from.
//
//   OvlenRpc::testing::ScopedScriptedDaemon daemon;   // installed process-wide
//   CRPCClientWrapper client(&listener, id, services);
//   daemon->QueueReply(L"Fetch", S_OK, reply);
//   ...
//   EXPECT_TRUE(daemon->WaitForSends(L"Post", 1, 5s));
//
// Thread safety: every member may be called from any thread at once.
#ifndef OVLEN_TESTING_RPC_SCRIPTEDDAEMON_H_
#define OVLEN_TESTING_RPC_SCRIPTEDDAEMON_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/RpcTransport.h"

namespace OvlenRpc::testing {

// Copies of a record are deep (CComVariant); a copy that can't be made
// throws CAtlException.
struct SendRecord {
  std::wstring name;
  CComVariant payload;  // deep copy made when the send came in
  DWORD threadId = 0;    // GetCurrentThreadId() of the sender
  bool sync = false;
  uint64_t sequence = 0;  // order among all sends of all scripted daemons
  int connection = 0;     // Connect's number, from 1
};

// An answer to a synchronous send: its HRESULT and, when `hasValue`, the
// value copied into *reply (otherwise *reply is left alone).
struct ScriptedReply {
  HRESULT result = S_OK;
  bool hasValue = false;
  CComVariant value;
};

class ScriptedDaemon final : public ITransportFactory {
 public:
  // Called for a send of its name, synchronous (reply non-null) or not, on
  // the sender's thread and without the daemon's lock; its result is the
  // send's. It takes precedence over queued and default replies.
  using Handler = std::function<HRESULT(const SendRecord& send, VARIANT* reply)>;

  ScriptedDaemon();
  ~ScriptedDaemon() override;
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  // ITransportFactory. Throws CAtlException when told to fail.
  std::unique_ptr<ITransport> Connect(const wchar_t* serviceId, ITransportEvents* events) override;

  // --- connections
  // The next `count` Connect calls throw CAtlException(hr).
  void FailNextConnects(HRESULT hr = E_FAIL, int count = 1);
  int ConnectAttempts() const;    // every Connect call
  int Connections() const;        // successful ones
  int LiveConnections() const;    // not yet closed
  std::vector<std::wstring> ServiceIds() const;  // of each successful Connect, in order

  // --- answers to synchronous sends, per name; an asynchronous send returns
  // S_OK unless a handler says otherwise. Order: handler, then the queue
  // (each reply used once), then the name's default, then SetDefaultReply's
  // (initially S_OK without a value).
  void QueueReply(const std::wstring& name, HRESULT result);
  void QueueReply(const std::wstring& name, HRESULT result, const VARIANT& value);
  void SetReply(const std::wstring& name, HRESULT result);
  void SetReply(const std::wstring& name, HRESULT result, const VARIANT& value);
  void SetDefaultReply(HRESULT result);
  void SetHandler(const std::wstring& name, Handler handler);  // empty handler removes

  // --- holding sends back. A held send is recorded first, then waits.
  void BlockSends(const std::wstring& name);
  void BlockAllSends();
  // Lets held sends of `name` go and stops holding that name (and, for
  // ReleaseAllSends, every name).
  void ReleaseSends(const std::wstring& name);
  void ReleaseAllSends();
  // Waits until at least `count` sends of `name` (empty: of any name) are held.
  bool WaitUntilBlocked(const std::wstring& name, size_t count, std::chrono::milliseconds timeout) const;

  // --- what was sent
  std::vector<SendRecord> Sends() const;
  std::vector<SendRecord> SendsNamed(const std::wstring& name) const;
  // Waits until at least `count` sends of `name` (empty: of any name) are recorded.
  bool WaitForSends(const std::wstring& name, size_t count, std::chrono::milliseconds timeout) const;
  void Clear();  // forgets the recorded sends

  // --- calls to the client, on the calling thread. `connection` 0 means the
  // latest live connection. Returns the client's result, or kDisconnected
  // when there is no such live connection.
  HRESULT DeliverCallback(const std::wstring& name, const VARIANT& payload, int connection = 0);
  HRESULT DeliverDaemonQuit(int connection = 0);
  HRESULT DeliverAgentFailed(int connection = 0);
  HRESULT DeliverAgentInitialized(int connection = 0);
  // The link came back after a loss (ITransportEvents::OnReconnected).
  HRESULT DeliverReconnected(int connection = 0);
  // DeliverCallback on a fresh thread, joined before it returns.
  HRESULT DeliverCallbackOnNewThread(const std::wstring& name, const VARIANT& payload, int connection = 0);
  // Runs `call` on a fresh thread and joins it.
  static HRESULT RunOnNewThread(const std::function<HRESULT()>& call);

  struct State;

 private:
  std::shared_ptr<State> m_state;  // shared with the transports
};

// A scripted daemon installed as the process-wide transport for the scope.
class ScopedScriptedDaemon {
 public:
  ScopedScriptedDaemon();
  ~ScopedScriptedDaemon();
  ScopedScriptedDaemon(const ScopedScriptedDaemon&) = delete;
  ScopedScriptedDaemon& operator=(const ScopedScriptedDaemon&) = delete;

  ScriptedDaemon& daemon() const { return *m_daemon; }
  ScriptedDaemon* operator->() const { return m_daemon.get(); }
  const std::shared_ptr<ScriptedDaemon>& shared() const { return m_daemon; }

 private:
  std::shared_ptr<ScriptedDaemon> m_daemon;
  std::unique_ptr<ScopedTransportFactory> m_install;
};

}  // namespace OvlenRpc::testing

#endif  // OVLEN_TESTING_RPC_SCRIPTEDDAEMON_H_
