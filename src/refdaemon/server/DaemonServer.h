// Serves a reference engine (refdaemon/Engine.h) to clients in other
// processes: it listens on the service's local endpoint (ipc/LocalChannel.h)
// and speaks the wire protocol (docs/protocol.md) with each connection, which
// gets topics and notices of its own. The connections of one process (by the
// peer pid the system reports) are one client of the engine: they share its
// counters, configuration and simulated events, which the control requests
// (refdaemon/Control.h) answer for, so hosts on one daemon don't see each
// other's figures. A message that does not decode closes that connection
// with a log line; the others go on.
//
//   auto engine = std::make_shared<ovlen::refdaemon::Engine>();
//   ovlen::server::DaemonServer server(engine, {.service = L"{...}"});
//   std::string why;
//   if (FAILED(server.Start(&why))) ...;
//   ...
//   server.Stop("shutting down");  // daemon_quit and bye to every client
//
// Limits (docs/protocol.md section 7): a connection must say a valid hello
// within helloDeadlineMs, in a first frame of at most maxHelloFrameBytes; its
// frames waiting for a handler hold reading past kMaxWaitingFrameBytes; its
// write queue is bounded by maxQueuedBytes (ipc::Options). Liveness is judged
// by the bytes that arrive, and a connection whose frames are being handled
// is never silent.
//
// Threads: a connection's I/O, its hello, its heartbeat (pings and the
// silence check) and the deadlines run on the server's I/O threads; its
// other frames are handled one at a time per connection, in the order they
// arrived, on the I/O thread that read them while another I/O thread stays
// free, else on a pool of handlerThreads, so that one client's slow calls
// hold up neither the I/O of the others nor their liveness. Start and Stop
// are for one controlling thread, never an I/O or handler thread (so not
// from an engine handler); Sessions, Statistics and LogStatistics may be
// called from any thread.
#ifndef OVLEN_REFDAEMON_SERVER_DAEMONSERVER_H_
#define OVLEN_REFDAEMON_SERVER_DAEMONSERVER_H_

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"

namespace ovlen::ipc {
class Connection;
}  // namespace ovlen::ipc
namespace ovlen::trace {
class TraceWriter;
}  // namespace ovlen::trace

namespace ovlen::server {

struct ServerOptions {
  std::wstring service;                 // the service identifier to listen for
  std::string daemonName = "ovlen-daemon";
  uint32_t heartbeatMs = 1000;          // offered in the hello answer
  uint32_t heartbeatMisses = 3;
  // Two by default, so that a frame can be handled on the thread that read
  // it while the other serves the other connections (handleOnIoThreads).
  unsigned ioThreads = 2;
  // Threads handling frames after hello: the handlers of up to this many
  // clients run at once (another client's wait for a free thread; its I/O
  // does not). 0: none, the frames are handled on the I/O threads, where one
  // client's slow call holds up the I/O of every client on that thread (for
  // measuring the hand-off; the program never does it).
  unsigned handlerThreads = 4;
  // With more than one I/O thread, a frame is handled on the I/O thread that
  // read it while another I/O thread is left free for the other connections
  // (no hand-off to the pool, so one wake-up per request), where the
  // connection can write while its strand is busy (a Unix socket, not a
  // Windows pipe); false: every frame after hello goes to the pool.
  bool handleOnIoThreads = true;
  // A connection that has not said a valid hello this long after it was
  // accepted is closed (0: no deadline).
  uint32_t helloDeadlineMs = 5000;
  // The largest frame before hello (a hello is small); after it, the wire's
  // kMaxFrameBytes.
  uint32_t maxHelloFrameBytes = 64u * 1024u;
  // Each connection's write queue (ipc::Options::maxQueuedBytes, queueGrace).
  size_t maxQueuedBytes = size_t{64} * 1024 * 1024;
  std::chrono::milliseconds queueGrace{5000};
  std::optional<uint32_t> expectedUid;  // Linux: the clients' uid (default: ours)
  // Connections served at once. At the limit a new connection takes the
  // place of the oldest one that has sent no frame yet (closed, counted as
  // yielded); when there is none it is still accepted, but its hello is
  // answered with error 5 "too many connections" and it is closed, so that
  // the client can log why. Each connection holds one descriptor (a
  // handle on Windows); the default leaves half of a common limit of 1024
  // for the rest of the process and for connections being refused. 0: no
  // limit.
  size_t maxConnections = kDefaultMaxConnections;
  static constexpr size_t kDefaultMaxConnections = 512;
  // Records every frame of every connection (trace/WireTrace.h); null: none.
  std::shared_ptr<trace::TraceWriter> trace;
  // Every log line also goes here (the program prints them); may be empty.
  std::function<void(std::string_view line)> log;
};

// Frames of one connection read and waiting for its handler: past this,
// reading from it holds until they are handled.
inline constexpr size_t kMaxWaitingFrameBytes = size_t{16} * 1024 * 1024;

class DaemonServer {
 public:
  DaemonServer(std::shared_ptr<refdaemon::Engine> engine, ServerOptions options);
  ~DaemonServer();  // Stop("stopped")
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // Opens the endpoint. S_OK, or the failure with *why (ipc's results:
  // kAlreadyRunning, E_ACCESSDENIED, E_INVALIDARG...).
  HRESULT Start(std::string* why);
  // Stops accepting, tells every client "daemon_quit" and "bye", waits up to
  // `grace` for them to hang up, then closes what is left. Idempotent.
  void Stop(std::string_view reason, std::chrono::milliseconds grace = std::chrono::milliseconds(1000));
  // Clients connected now (hello or not; refused ones included until they
  // are closed).
  size_t Sessions() const;
  // Where it listens.
  std::string Endpoint() const;
  // The figures of its connections since Start (refdaemon/Control.h: what
  // "OvlenDaemon.ServerStats" answers); any thread, also after Stop.
  refdaemon::control::ServerStats Statistics() const;
  // One row per client process with a connection past hello, ascending by
  // pid ("OvlenDaemon.ClientStats" without the engine's counters); any
  // thread.
  refdaemon::control::ClientRows ClientStatistics() const;
  // Writes them to the log as one line, "statistics: ...".
  void LogStatistics() const;
  // Serves one connected stream as a client, as the listener does with each
  // peer it accepts (in-process drivers, e.g. the fuzzer, use it without a
  // socket). After Stop the connection is closed at once.
  void Serve(std::shared_ptr<ipc::Connection> connection);

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace ovlen::server

#endif  // OVLEN_REFDAEMON_SERVER_DAEMONSERVER_H_
