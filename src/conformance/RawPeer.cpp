/*
 * Carries length-prefixed frames over Unix-domain stream sockets, for both the connecting and the
 * listening side. Received bytes collect in a buffer that Fill tops up until ReadFrame can cut one
 * whole frame from its front, so frame borders need not match what a single recv returns. Each
 * read or accept turns its timeout into one deadline, and retries after interrupted calls use only
 * the time left.
 */
#include "RawPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovlen::conformance {

namespace {

constexpr uint32_t kMaxFrameBytes = 16u * 1024u * 1024u;

bool MakeAddress(const std::string& path, sockaddr_un* address, std::string* why) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Equality is refused as well, because the terminating NUL copied below needs the last byte of
  // sun_path.
  if (path.size() >= sizeof address->sun_path) {
    *why = "the socket path is too long: " + path;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  // Clamped to zero because poll takes a negative timeout as waiting forever; zero still picks up
  // data that is already there.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The length goes out big-endian and counts the body alone: 258 gives 00 00 01 02.
std::string FrameHeader(uint32_t bytes) {
  std::string header(4, '\0');
  for (int i = 3; i >= 0; --i) {
    header[static_cast<size_t>(i)] = static_cast<char>(bytes & 0xff);
    bytes >>= 8;
  }
  return header;
}

std::unique_ptr<RawPeer> RawPeer::Connect(const std::string& path, std::string* why) {
  sockaddr_un address;
  if (!MakeAddress(path, &address, why)) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *why = "cannot connect to " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // From here the peer owns the descriptor and closes it in its destructor.
  return std::make_unique<RawPeer>(fd);
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Close() {
  if (m_fd >= 0) ::close(m_fd);
  // Marks the peer as closed, so a second Close does nothing and later reads needing more data
  // report kClosed.
  m_fd = -1;
}

bool RawPeer::SendBytes(std::string_view bytes) {
  while (!bytes.empty() && m_fd >= 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return where SIGPIPE would otherwise end the process.
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  m_lastSent = Clock::now();
  return bytes.empty();
}

bool RawPeer::SendBody(std::string_view body) {
  return SendBytes(FrameHeader(static_cast<uint32_t>(body.size())) + std::string(body));
}

// Returns at once when the buffer already holds enough, even past the deadline. Bytes beyond want
// stay buffered for the next frame.
bool RawPeer::Fill(size_t want, Clock::time_point deadline, Read* result) {
  while (m_buffer.size() < want) {
    if (m_fd < 0) {
      *result = Read::kClosed;
      return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *result = Read::kTimeout;
      return false;
    }
    char chunk[65536];
    const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed its end; other receive errors are reported as kClosed too, even
    // with part of a frame buffered.
    if (got <= 0) {
      *result = Read::kClosed;
      return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

RawPeer::Read RawPeer::ReadFrame(Millis timeout, std::string* body) {
  const auto deadline = Clock::now() + timeout;
  Read result = Read::kFrame;
  if (!Fill(4, deadline, &result)) return result;
  uint32_t length = 0;
  // The cast to unsigned char stops a byte such as ff from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(m_buffer[static_cast<size_t>(i)]);
  // Exactly 16 MiB is still accepted. The header stays in the buffer, so the stream cannot be read
  // past a bad length.
  if (length == 0 || length > kMaxFrameBytes) return Read::kBadLength;
  // On a timeout here the partial frame stays buffered, and the next ReadFrame resumes it from the
  // header.
  if (!Fill(4 + size_t{length}, deadline, &result)) return result;
  body->assign(m_buffer, 4, length);
  m_buffer.erase(0, 4 + size_t{length});
  m_lastHeard = Clock::now();
  return Read::kFrame;
}

RawListener::~RawListener() {
  if (m_fd >= 0) ::close(m_fd);
  // The path is recorded only once listening has succeeded, so a failed Open removes no socket
  // file here.
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

bool RawListener::Open(const std::string& path, std::string* why) {
  sockaddr_un address;
  if (!MakeAddress(path, &address, why)) return false;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // Permissions are set only on a directory just created; an existing one keeps its own. The
    // chmod restores owner bits the umask may have masked out.
    if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
  }
  ::unlink(path.c_str());
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // bind creates the socket file with 0777 less the umask, so 0177 yields 0600 from the start. The
  // umask belongs to the whole process and is put back right after.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::listen(m_fd, 16) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  m_path = path;
  return true;
}

std::unique_ptr<RawPeer> RawListener::Accept(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return nullptr;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<RawPeer>(fd);
    // A connection can be aborted between poll and accept4; such cases go back to waiting for
    // another client until the deadline.
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return nullptr;
  }
}

}  // namespace ovlen::conformance
