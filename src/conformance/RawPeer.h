// The conformance kit's own end of a connection: a Unix-domain stream socket
// read and written frame by frame with deadlines, so that the kit can send
// any bytes (hostile frames included) and see exactly what comes back,
// without the library's transport in between.
//
// Thread safety: a RawPeer and a RawListener belong to one thread.
#ifndef OVLEN_CONFORMANCE_RAWPEER_H_
#define OVLEN_CONFORMANCE_RAWPEER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ovlen::conformance {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class RawPeer {
 public:
  // Connects to the socket at `path`; null with *why on failure.
  static std::unique_ptr<RawPeer> Connect(const std::string& path, std::string* why);
  explicit RawPeer(int fd) : m_fd(fd) {}
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Writes all of `bytes` (false when the peer is gone).
  bool SendBytes(std::string_view bytes);
  // A frame: header and `body`.
  bool SendBody(std::string_view body);

  enum class Read { kFrame, kClosed, kTimeout, kBadLength };
  // The next frame body within `timeout`.
  Read ReadFrame(Millis timeout, std::string* body);
  // When the last frame was read, or the connection made.
  Clock::time_point LastHeard() const { return m_lastHeard; }
  // When the last bytes were sent, or the connection made.
  Clock::time_point LastSent() const { return m_lastSent; }
  // Ends the connection now.
  void Close();

 private:
  bool Fill(size_t want, Clock::time_point deadline, Read* result);

  int m_fd;
  std::string m_buffer;
  Clock::time_point m_lastHeard = Clock::now();
  Clock::time_point m_lastSent = Clock::now();
};

class RawListener {
 public:
  RawListener() = default;
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  // Listens at `path` (its directory made 0700 when missing, a stale socket
  // removed, the socket 0600).
  bool Open(const std::string& path, std::string* why);
  // The next connection within `timeout`, or null.
  std::unique_ptr<RawPeer> Accept(Millis timeout);

 private:
  int m_fd = -1;
  std::string m_path;
};

// A frame's 4-byte header for a body of `bytes`.
std::string FrameHeader(uint32_t bytes);

}  // namespace ovlen::conformance

#endif  // OVLEN_CONFORMANCE_RAWPEER_H_
