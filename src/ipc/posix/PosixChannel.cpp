// The Linux side: a Unix-domain stream socket in a private directory, the
// peer's uid checked with SO_PEERCRED on both ends.
#include <asio.hpp>

#ifndef _WIN32

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ipc/IoContextImpl.h"
#include "ipc/LocalChannel.h"
#include "ipc/StreamConnection.h"
#include "ipc/posix/PosixPaths.h"

namespace ovlen::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using SocketConnection = StreamConnection<Socket>;

// A non-blocking send on the connection's socket, never raising SIGPIPE.
SocketConnection::DirectWrite DirectWriter(int fd) {
  // The lambda holds only the descriptor's number, not its ownership, so it may be called only
  // while the connection's socket is open; after a close the kernel can give the same number to
  // another file.
  return [fd](const char* data, size_t size) -> long {
    return static_cast<long>(::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
  };
}

// One file descriptor, closed on scope exit unless released.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return m_fd; }
  // Leaves -1 behind, which the destructor skips. Call it only once something else has taken over
  // the close, here after a successful asio assign.
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

std::string Errno(int error) { return std::strerror(error); }

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

void Log(const Options& options, const std::string& line) {
  if (options.log) options.log(line);
}

uint32_t ExpectedUid(const Options& options) {
  return options.expectedUid ? *options.expectedUid : static_cast<uint32_t>(::geteuid());
}

// The kernel recorded these credentials itself: for a client looking at the server, at listen; for
// a server looking at a client, at connect. They don't follow a later change of uid in the peer.
bool PeerCredentials(int fd, ucred* cred) {
  socklen_t size = sizeof(*cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &size) == 0 && size == sizeof(*cred);
}

// A server whose queue of pending connections is full makes connect wait;
// for a Unix socket the send timeout bounds that wait (EAGAIN after it).
constexpr int kConnectTimeoutSeconds = 2;

// Returns 0 or the errno value of connect. The socket must be a blocking one, or the send timeout
// has no wait to bound.
int ConnectWithTimeout(int fd, const sockaddr_un& address) {
  timeval timeout{kConnectTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  int rc;
  // A signal can interrupt the wait; each repeated call gets the full timeout again.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  // Taken before the next setsockopt, which could overwrite errno.
  const int error = rc == 0 ? 0 : errno;
  // Zero means no timeout, so the connect limit doesn't carry over to later sends on this socket.
  timeout = timeval{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return error;
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // Equality is refused too, to keep room for the terminating zero the memset left: with Linux's
  // 108-byte sun_path a path of 107 bytes fits and one of 108 doesn't.
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The directory and socket path of a valid service, checked (and, for a
// server, created). On failure *why names the path and the problem.
HRESULT PrepareEndpoint(std::wstring_view service, bool create, std::string* path, std::string* why) {
  if (!IsValidServiceId(service)) {
    SetWhy(why, "ipc: invalid service identifier (allowed: 1 to 64 of A-Z a-z 0-9 . _ - { })");
    return E_INVALIDARG;
  }
  const std::string dir = ServiceDirectory();
  std::string problem;
  // A client only looks and never creates the directory. EnsurePrivateDirectory never returns
  // kMissing, so the kNoServer branch below is reached by clients alone.
  const DirCheck check = create ? EnsurePrivateDirectory(dir, &problem) : CheckPrivateDirectory(dir, &problem);
  if (check == DirCheck::kMissing) {
    SetWhy(why, "ipc: no server for the service: " + dir + " does not exist");
    return kNoServer;
  }
  if (check != DirCheck::kOk) {
    SetWhy(why, "ipc: directory " + dir + ": " + problem);
    return E_ACCESSDENIED;
  }
  *path = dir + "/" + SocketFileName(service);
  // Built only to test the length. Connect and Open build the address again from the same path,
  // and can ignore MakeAddress's result because of this check.
  sockaddr_un address;
  if (!MakeAddress(*path, &address)) {
    SetWhy(why, "ipc: socket path " + *path + " is too long for a Unix socket");
    return E_INVALIDARG;
  }
  return S_OK;
}

}  // namespace

// Only composes the name: the private directory is neither checked nor created, and a non-empty
// result doesn't mean that a server runs.
std::string EndpointName(std::wstring_view service) {
  if (!IsValidServiceId(service)) return {};
  return ServiceDirectory() + "/" + SocketFileName(service);
}

HRESULT Connect(IoContext& io, std::wstring_view service, const Options& options, std::shared_ptr<Connection>* out,
                std::string* why) {
  // Cleared first, so every failure return below leaves the caller with a null connection.
  out->reset();
  std::string path;
  HRESULT hr = PrepareEndpoint(service, /*create=*/false, &path, why);
  if (FAILED(hr)) return hr;
  sockaddr_un address;
  MakeAddress(path, &address);
  // Without SOCK_NONBLOCK, so that connect waits under the send timeout; SOCK_CLOEXEC keeps the
  // descriptor out of programs this process executes.
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    SetWhy(why, "ipc: socket: " + Errno(errno));
    return E_FAIL;
  }
  if (const int error = ConnectWithTimeout(fd.get(), address); error != 0) {
    SetWhy(why, "ipc: connect to " + path + ": " +
                    (error == EAGAIN ? "the server accepts no connections (timed out)" : Errno(error)));
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it. Either way no server runs.
    if (error == ENOENT || error == ECONNREFUSED) return kNoServer;
    if (error == EACCES || error == EPERM) return E_ACCESSDENIED;
    return E_FAIL;
  }
  ucred cred{};
  if (!PeerCredentials(fd.get(), &cred)) {
    SetWhy(why, "ipc: SO_PEERCRED on " + path + ": " + Errno(errno));
    return E_FAIL;
  }
  // The uid is compared before a connection object exists, so nothing has been sent to or read
  // from a server of another user.
  const uint32_t expected = ExpectedUid(options);
  if (cred.uid != expected) {
    const std::string line = "ipc: refused the server at " + path + ": it runs as uid " +
                             std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) + "), expected uid " +
                             std::to_string(expected);
    Log(options, line);
    SetWhy(why, line);
    return E_ACCESSDENIED;
  }
  const auto& impl = io.impl();
  Socket socket(impl->io);
  std::error_code ec;
  // Ownership moves in two steps: when assign fails, ScopedFd still closes the descriptor; when it
  // succeeds, the release below keeps it from being closed twice.
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    SetWhy(why, "ipc: " + ec.message());
    return E_FAIL;
  }
  fd.release();
  // Read before the move empties `socket`; the descriptor keeps its number inside the connection.
  const int raw = socket.native_handle();
  auto connection = std::make_shared<SocketConnection>(impl, std::move(socket), static_cast<uint32_t>(cred.pid),
                                                       options, "server pid " + std::to_string(cred.pid),
                                                       DirectWriter(raw));
  if (!impl->Register(connection)) {
    connection->Close();
    SetWhy(why, "ipc: the I/O context is stopped");
    return E_FAIL;
  }
  *out = std::move(connection);
  return S_OK;
}

// Accepting is a chain with one link at a time: Accept starts one wait, and OnAccept starts the
// next, arms the retry timer or ends the chain. The handlers run on the strand and hold a
// shared_ptr to this object, so it must be owned by one and can outlive its Listener.
struct Listener::Impl : Closable, std::enable_shared_from_this<Listener::Impl> {
  Impl(std::shared_ptr<IoContext::Impl> io_, const Options& options_, AcceptHandler onAccept_)
      : io(std::move(io_)), strand(asio::make_strand(io->io)), acceptor(io->io), retry(io->io), options(options_),
        onAccept(std::move(onAccept_)) {}

  void Accept() {
    acceptor.async_accept(asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& ec,
                                                                                  Socket socket) {
      self->OnAccept(ec, std::move(socket));
    }));
  }

  void OnAccept(const std::error_code& ec, Socket socket) {
    // Close may have come after this accept completed but before the handler ran. The accepted
    // socket is then closed by its destructor.
    if (gate.Closed()) return;
    if (ec) {
      // Closing the acceptor ends a waiting accept with this error, so there is nothing to log or
      // retry.
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::bad_descriptor) {
        Log(options, "ipc: accept on " + path + ": " + ec.message() + "; not listening any more");
        return;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
        Accept();  // that client gave up: the next one
        return;
      }
      // Out of descriptors (EMFILE, ENFILE) and the like: the client stays
      // queued, and trying again at once would only spin. Pause, once
      // logged; the connections already accepted are served meanwhile.
      acceptFailures.fetch_add(1, std::memory_order_relaxed);
      if (episode.Failed()) {
        Log(options, "ipc: accept on " + path + ": " + ec.message() + "; pausing new connections, trying every " +
                         std::to_string(kListenRetryPause.count()) + " ms");
      }
      retry.expires_after(kListenRetryPause);
      retry.async_wait(asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& e) {
        // A cancelled timer arrives with an error. The gate covers the other case, a timer that
        // had already expired when Close came.
        if (!e && !self->gate.Closed()) self->Accept();
      }));
      return;
    }
    if (const std::string ended = episode.Recovered(); !ended.empty()) {
      Log(options, "ipc: accepting on " + path + " again after " + ended);
    }
    ucred cred{};
    const uint32_t expected = ExpectedUid(options);
    if (!PeerCredentials(socket.native_handle(), &cred)) {
      // A refused client costs only its own socket, closed when this function returns; the
      // listener goes on to the Accept at the end.
      refusedPeers.fetch_add(1, std::memory_order_relaxed);
      Log(options, "ipc: refused a client on " + path + ": SO_PEERCRED failed: " + Errno(errno));
    } else if (cred.uid != expected) {
      refusedPeers.fetch_add(1, std::memory_order_relaxed);
      Log(options, "ipc: refused a client on " + path + ": it runs as uid " + std::to_string(cred.uid) + " (pid " +
                       std::to_string(cred.pid) + "), expected uid " + std::to_string(expected));
    } else {
      const int raw = socket.native_handle();
      auto connection = std::make_shared<SocketConnection>(io, std::move(socket), static_cast<uint32_t>(cred.pid),
                                                           options, "client pid " + std::to_string(cred.pid),
                                                           DirectWriter(raw));
      // When HandOver returns false no further accept is started, and the chain ends here.
      if (!gate.HandOver(*io, connection, onAccept)) return;
    }
    Accept();
  }

  // Works in two parts: the socket file goes at once on the calling thread, while the acceptor,
  // timer and handler are touched on the strand, where OnAccept uses them.
  void Close() override {
    if (!gate.Shut()) return;
    // Remove the socket file only while it is still the one we bound.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == boundDev && st.st_ino == boundIno) ::unlink(path.c_str());
    io->PostOrRun(strand, [self = shared_from_this()] {
      std::error_code ignored;
      self->acceptor.close(ignored);
      self->retry.cancel();
      // Frees whatever the handler captured, even if something still holds this object.
      self->onAccept = nullptr;
    });
  }

  // Declared before the strand, acceptor and timer, which are built from it and must be destroyed
  // before it is let go.
  const std::shared_ptr<IoContext::Impl> io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer retry;  // strand only: the pause after a failed accept
  FailureEpisode episode;    // strand only
  std::atomic<uint64_t> refusedPeers{0}, acceptFailures{0};  // read by Figures from any thread
  const Options options;
  AcceptHandler onAccept;  // strand only, under gate while it runs
  std::string path;
  // Device and inode of the socket file as Open found it after bind. The path alone can't identify
  // it, since another server may have put a new file there.
  dev_t boundDev = 0;
  ino_t boundIno = 0;
  AcceptGate gate;
};

Listener::Listener() = default;
// Dropping m_impl wouldn't be enough: a waiting accept holds its own reference and would keep
// listening.
Listener::~Listener() { Close(); }

void Listener::Close() {
  if (m_impl) m_impl->Close();
}

// The two counters are loaded one after the other, so they aren't a joint snapshot. They stay
// readable after Close and start from zero with the next successful Open.
ListenerFigures Listener::Figures() const {
  if (!m_impl) return {};
  return {m_impl->refusedPeers.load(std::memory_order_relaxed), m_impl->acceptFailures.load(std::memory_order_relaxed)};
}

std::string Listener::Endpoint() const { return m_impl && !m_impl->gate.Closed() ? m_impl->path : std::string(); }

// m_impl is set only when everything has worked, so a failed Open leaves the listener as it was. A
// closed listener can be opened again and gets a new Impl.
HRESULT Listener::Open(IoContext& io, std::wstring_view service, const Options& options, AcceptHandler onAccept,
                       std::string* why) {
  if (m_impl && !m_impl->gate.Closed()) {
    SetWhy(why, "ipc: the listener is already open");
    return E_FAIL;
  }
  std::string path;
  HRESULT hr = PrepareEndpoint(service, /*create=*/true, &path, why);
  if (FAILED(hr)) return hr;
  sockaddr_un address;
  MakeAddress(path, &address);

  // A socket file left by a server that is gone is removed; a live one
  // means the service already runs.
  struct stat st{};
  // lstat doesn't follow a symbolic link, so a link at this path is refused as not a socket,
  // whatever it points to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SetWhy(why, "ipc: " + path + " exists and is not a socket");
      return E_ACCESSDENIED;
    }
    ScopedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) {
      SetWhy(why, "ipc: socket: " + Errno(errno));
      return E_FAIL;
    }
    // Only a connect tells a live socket from a leftover one. Success means somebody listens, and
    // EAGAIN that somebody listens with a full queue; ECONNREFUSED alone allows the unlink below.
    const int error = ConnectWithTimeout(probe.get(), address);
    if (error == 0 || error == EAGAIN) {
      SetWhy(why, "ipc: a server already listens on " + path);
      return kAlreadyRunning;
    }
    if (error != ECONNREFUSED) {
      SetWhy(why, "ipc: probing " + path + ": " + Errno(error));
      return E_FAIL;
    }
    // ENOENT is fine: the file is already gone, which is all that's wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      SetWhy(why, "ipc: removing the stale socket " + path + ": " + Errno(errno));
      return E_FAIL;
    }
    Log(options, "ipc: removed the stale socket " + path);
  }

  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    SetWhy(why, "ipc: socket: " + Errno(errno));
    return E_FAIL;
  }
  // The socket file is never wider than 0600, not even for a moment. (The
  // umask is per process: a file another thread creates meanwhile gets it.)
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindError = errno;
  ::umask(oldMask);
  if (bound != 0) {
    SetWhy(why, "ipc: bind " + path + ": " + Errno(bindError));
    // The path was free or cleared above, so EADDRINUSE means that another process bound it in the
    // meantime.
    return bindError == EADDRINUSE ? kAlreadyRunning : E_FAIL;
  }
  // listen comes last: until then a connect is refused, so no client gets in before the mode is
  // set and the file's identity is in `st`.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    SetWhy(why, "ipc: preparing " + path + ": " + Errno(errno));
    ::unlink(path.c_str());
    return E_FAIL;
  }

  const auto& ioImpl = io.impl();
  auto impl = std::make_shared<Impl>(ioImpl, options, std::move(onAccept));
  // Path, device and inode must be set before Register, since Close needs them to remove the
  // socket file, as in the failure branch after it.
  impl->path = path;
  impl->boundDev = st.st_dev;
  impl->boundIno = st.st_ino;
  std::error_code ec;
  impl->acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    SetWhy(why, "ipc: " + ec.message());
    ::unlink(path.c_str());
    return E_FAIL;
  }
  fd.release();
  if (!ioImpl->Register(impl)) {
    impl->Close();
    SetWhy(why, "ipc: the I/O context is stopped");
    return E_FAIL;
  }
  m_impl = impl;
  // The first accept goes through the strand like the later ones. Clients that connect before it
  // runs wait in the listen queue, and the gate is checked again because Close may come first.
  io.impl()->PostOrRun(impl->strand, [impl] {
    if (!impl->gate.Closed()) impl->Accept();
  });
  return S_OK;
}

}  // namespace ovlen::ipc

#endif  // !_WIN32
