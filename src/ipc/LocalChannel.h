// Framed byte streams between processes of one user on one machine: a
// Unix-domain stream socket on Linux, an overlapped named pipe on Windows.
// Frames are a 4-byte big-endian length and a body (wire/Frame.h); what the
// bodies hold is the caller's business.
//
// Naming: a service identifier is [A-Za-z0-9._{}-]{1,64}; anything else is
// refused with E_INVALIDARG. EndpointName gives where a service lives:
//   Linux:   $XDG_RUNTIME_DIR/ovlen/<service>.sock, or, without a usable
//            XDG_RUNTIME_DIR, <TMPDIR or /tmp>/ovlen-<uid>/<service>.sock.
//            The directory is created 0700 when missing and checked by both
//            ends (a real directory, ours, mode 0700); the socket is 0600.
//   Windows: \\.\pipe\ovlen-<user SID>-<service>, owner-only DACL, local
//            clients only.
// Security: both ends check that the peer runs as the expected user (Linux:
// SO_PEERCRED uid; Windows: the peer process's token user) and drop it,
// with a log line, when it does not.
//
// Threads: an IoContext runs the I/O of its connections and listeners on its
// own threads. Handlers of one connection never run concurrently with each
// other. Every function here may be called from any thread; Connect and
// Listener::Open block only for local system calls (and, when the server's
// queue of new connections is full, a few seconds at most).
//
// Lifetime: IoContext::Stop (and its destructor) closes every connection and
// listener made on it, runs their close handlers, and joins its threads; the
// objects themselves may outlive it (closed).
//
// No Asio in this header: it is included beside <windows.h>.
#ifndef OVLEN_IPC_LOCALCHANNEL_H_
#define OVLEN_IPC_LOCALCHANNEL_H_

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/Frame.h"

namespace ovlen::ipc {

// Nothing listens for the service: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
inline constexpr HRESULT kNoServer = static_cast<HRESULT>(0x80070002L);
// Another server already listens for the service (or, on Windows, someone
// else owns its pipe name): HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS).
inline constexpr HRESULT kAlreadyRunning = static_cast<HRESULT>(0x800700B7L);
// Other results: E_INVALIDARG (bad service identifier), E_ACCESSDENIED (the
// peer runs as another user, or the directory fails its checks), E_FAIL or
// HRESULT_FROM_WIN32(error) for system failures; *why always says which.

using LogHook = std::function<void(std::string_view line)>;

inline constexpr size_t kDefaultMaxQueuedBytes = 64u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kDefaultQueueGrace{5000};

// What a connection has carried, for liveness checks and statistics.
struct ConnectionFigures {
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  size_t queuedBytes = 0;     // written by Send, not yet taken by the system
  size_t queueHighWater = 0;  // the most queuedBytes has been
  int64_t lastReadMs = 0;     // steady-clock ms of the last bytes read; 0: none yet
};

// What a listener has turned away, for statistics.
struct ListenerFigures {
  uint64_t refusedPeers = 0;    // peers that failed the user check
  uint64_t acceptFailures = 0;  // accepts (Windows: pipe instances) that failed, e.g. out of descriptors
};

struct Options {
  // The largest frame body accepted; a header announcing 0 or more closes
  // the connection (with a log line) before anything is allocated.
  uint32_t maxFrameBytes = wire::kMaxFrameBytes;
  // The write queue's bound: bytes sent and not yet taken by the system.
  // Past it the connection stops reading from its peer; when the queue is
  // still past it after `queueGrace`, or reaches twice the bound, the
  // connection closes with a log line. Send never blocks.
  size_t maxQueuedBytes = kDefaultMaxQueuedBytes;
  std::chrono::milliseconds queueGrace = kDefaultQueueGrace;
  // Where refusals and dropped connections are reported; none by default.
  LogHook log;
  // Linux: the uid the peer must run as (default: geteuid()). Ignored on
  // Windows.
  std::optional<uint32_t> expectedUid;
  // Windows: the SID (string form, "S-1-5-...") the peer's process must run
  // as (default: this process's user). Ignored on Linux.
  std::optional<std::wstring> expectedSid;
};

bool IsValidServiceId(std::wstring_view service);

// The socket path (Linux) or pipe name (Windows, UTF-8) of `service`; empty
// when the identifier is invalid or no directory can be named.
std::string EndpointName(std::wstring_view service);

class IoContext;

// A connected stream of frames. Owned through shared_ptr; thread-safe.
class Connection {
 public:
  // Run on an I/O thread; `body` is valid for the length of the call.
  using FrameHandler = std::function<void(std::string_view body)>;
  // Run on an I/O thread, exactly once per started connection, after the
  // last FrameHandler call. Both handlers are released after it.
  using CloseHandler = std::function<void(const std::string& why)>;

  virtual ~Connection() = default;
  // Begins reading. Call once. Started after Close, the close handler runs.
  virtual void Start(FrameHandler onFrame, CloseHandler onClose) = 0;
  // Queues whole frames (header + body; several may be appended) for
  // writing, in call order; queued frames coalesce into one write. False
  // when the connection is closed or closing.
  virtual bool Send(std::string frames) = 0;
  // As Send, for frames that may wait briefly for the ones that follow (a
  // burst of one-way messages): a frame sent soon after another one sent
  // this way is queued behind it, so that the burst goes out in few writes,
  // while a lone frame is still written at once. The base sends at once.
  virtual bool SendBatched(std::string frames) { return Send(std::move(frames)); }
  // As SendBatched, from bytes the caller keeps (a buffer it reuses): they
  // are written, or copied into the queue, before this returns, so that no
  // string is made per frame. The base makes one for SendBatched.
  virtual bool SendBatchedFrom(std::string_view frames) { return SendBatched(std::string(frames)); }
  // Ends the connection: queued writes are dropped. Idempotent; the close
  // handler runs later on an I/O thread (never inside this call).
  virtual void Close() = 0;
  // An orderly end: Send refuses from now on, no frame is handed out any
  // more, the frames already queued are written, then the connection closes
  // as with Close (which still cuts it short, e.g. for a peer that stopped
  // reading).
  virtual void CloseAfterWrites() = 0;
  // The peer's process id, as the system reported it at connection time.
  virtual uint32_t PeerPid() const = 0;

  // The largest frame body accepted from now on (checked on each header not
  // read yet); from any thread. A connection without a limit of its own
  // ignores it.
  virtual void SetMaxFrameBytes(uint32_t maxFrameBytes) { (void)maxFrameBytes; }
  // While held, no more bytes are read and no frame is handed out (e.g. while
  // the receiver's own queue of frames is full); from any thread.
  virtual void HoldReading(bool hold) { (void)hold; }
  // Runs `fn` where the connection is served (its I/O strand), after what is
  // queued there; not at all once the connection is finished. The base runs
  // it here and now.
  virtual void Dispatch(std::function<void()> fn) { fn(); }
  // Run on the I/O thread after the frames handed out from one read (at
  // least one), before any later frame: a receiver may gather the frames of
  // a read and act on them together there. Set before Start. False: the
  // connection never calls it, and a receiver acts on each frame alone.
  using BurstHandler = std::function<void()>;
  virtual bool SetBurstHandler(BurstHandler onBurstEnd) {
    (void)onBurstEnd;
    return false;
  }
  // Whether Send can write while the connection's strand is busy (a Unix
  // socket's direct write) rather than only from the strand.
  virtual bool WritesOffItsStrand() const { return false; }
  virtual ConnectionFigures Figures() const { return {}; }
};

// An asio::io_context and the threads that run it.
class IoContext {
 public:
  explicit IoContext(unsigned threads = 1);
  ~IoContext();
  IoContext(const IoContext&) = delete;
  IoContext& operator=(const IoContext&) = delete;

  // Closes everything made on this context, lets the close handlers run and
  // joins the threads. Idempotent; not from one of its own threads.
  void Stop();

  struct Impl;  // internal (ipc/IoContextImpl.h)
  const std::shared_ptr<Impl>& impl() const { return m_impl; }

 private:
  std::shared_ptr<Impl> m_impl;
};

// Connects to the server of `service` and checks its user. On success *out
// is a connection not yet started.
HRESULT Connect(IoContext& io, std::wstring_view service, const Options& options,
                std::shared_ptr<Connection>* out, std::string* why);

// Listens for `service`. Each peer that passes the user check is handed to
// onAccept (on an I/O thread) as a connection not yet started.
class Listener {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<Connection> connection)>;

  Listener();
  ~Listener();  // Close()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  HRESULT Open(IoContext& io, std::wstring_view service, const Options& options, AcceptHandler onAccept,
               std::string* why);
  // Stops accepting and frees the name (Linux: removes the socket file).
  // Connections already handed out stay open. When Close returns, onAccept
  // is not running (except when Close is called from inside it) and will
  // not run again. Idempotent.
  void Close();
  // Where it listens (EndpointName of its service), empty when not open.
  std::string Endpoint() const;
  // Since Open; from any thread.
  ListenerFigures Figures() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace ovlen::ipc

#endif  // OVLEN_IPC_LOCALCHANNEL_H_
