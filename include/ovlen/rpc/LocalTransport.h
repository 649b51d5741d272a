// The transport to a data daemon in another process on this machine: a
// Unix-domain socket on Linux, a named pipe on Windows, named after the
// service identifier (and, on Windows, the user), speaking the wire protocol
// of docs/protocol.md. Only a daemon of the same user is accepted.
//
// Connect never fails for want of a daemon: a host may start before its
// daemon. Until a connection exists, sends fail with kNotConnected (an async
// send too: the caller learns at once) and attempts go on in the background,
// with a growing pause between them. A service identifier that can't name an
// endpoint (see docs/protocol.md) fails Connect with E_INVALIDARG. Why the
// last attempt failed (a refused runtime directory, a refused hello...) is in
// the figures' lastFailure (CRPCClientWrapper's ConnectionStatistics).
//
// Connect waits at most connectWait for the first connection and its hello
// answer, so that a daemon that hangs (its socket still accepting) does not
// hold up the constructing thread; the attempt then goes on in the
// background.
//
// A connection that comes up after Connect returned, or after a loss, is
// told once with OnReconnected, given only while that connection is still
// up; one that drops before or during its notice leaves a notice for the
// next connection.
//
// Thread safety: a transport's sends may be called from several threads at
// once; its events are called from its I/O thread, OnReconnected from its
// connector thread.
#ifndef OVLEN_RPC_LOCALTRANSPORT_H_
#define OVLEN_RPC_LOCALTRANSPORT_H_

#include <windows.h>

#include <chrono>
#include <memory>

#include "rpc/RpcTransport.h"

namespace OvlenRpc {

// What a send returns while no daemon is connected:
// HRESULT_FROM_WIN32(ERROR_NOT_CONNECTED).
inline constexpr HRESULT kNotConnected = static_cast<HRESULT>(0x800708CAL);
// What a synchronous send made from inside one of this transport's own
// callbacks returns at once (its reply could only come through the thread
// that is waiting): RPC_E_CANTCALLOUT_ININPUTSYNCCALL.
inline constexpr HRESULT kCallFromCallback = static_cast<HRESULT>(0x8001010DL);
// What a synchronous send returns when its deadline passes first:
// HRESULT_FROM_WIN32(ERROR_TIMEOUT). Its late reply is dropped.
inline constexpr HRESULT kCallTimedOut = static_cast<HRESULT>(0x800705B4L);

// The environment variable that sets callDeadline (milliseconds, 1 to
// 3600000) for a host whose code cannot be changed; read at each Connect.
inline constexpr char kCallTimeoutEnvironmentVariable[] = "OVLEN_RPC_CALL_TIMEOUT_MS";

struct LocalTransportOptions {
  // How long a synchronous send waits for its reply (see above).
  std::chrono::milliseconds callDeadline{10000};
  // Pauses between connection attempts: from the first, doubling to the
  // last, each with up to a quarter of random jitter.
  std::chrono::milliseconds firstRetry{50};
  std::chrono::milliseconds lastRetry{2000};
  // How long Connect waits for the first connection to be ready: the
  // socket's connect and the daemon's hello answer. A bound of its own, well
  // under callDeadline and the heartbeats' bound.
  std::chrono::milliseconds connectWait{500};
  // The most a synchronous send spins (yielding) on its reply before it
  // sleeps: a reply that comes within it costs no wake-up of the caller.
  // 0: none. Each call spins only while that is likely to win (learnSpin).
  std::chrono::microseconds spinBeforeWait{50};
  // true: the spin is learned from the connection's recent reply times: a
  // few times a low percentile of them, none while replies come later than
  // spinBeforeWait, a pause after spins that ended before their reply, and
  // none while the process may run on one CPU only. false: every call spins
  // the whole spinBeforeWait.
  bool learnSpin = true;
  // Async sends that follow each other closely are queued behind the first
  // and go out together in one write (ipc Connection::SendBatched); a lone
  // one is still written at once. false: each is written at once.
  bool coalesceAsync = true;
};

// The factory registered as kLocalTransport.
std::shared_ptr<ITransportFactory> MakeLocalTransportFactory(LocalTransportOptions options = {});

}  // namespace OvlenRpc

#endif  // OVLEN_RPC_LOCALTRANSPORT_H_
