// Framing of the daemon wire: each frame is a 4-byte big-endian length N
// (1 <= N <= kMaxFrameBytes) followed by N bytes holding exactly one
// MessagePack object. The length is checked before anything is allocated for
// the body.
//
// FrameReader takes bytes as they arrive, split anywhere, and hands out whole
// frame bodies. After a bad length it stays failed: the connection is to be
// closed.
//
// Thread safety: a FrameReader belongs to one reader at a time; the free
// functions may be called from any thread.
#ifndef OVLEN_WIRE_FRAME_H_
#define OVLEN_WIRE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovlen::wire {

inline constexpr uint32_t kFrameHeaderBytes = 4;
inline constexpr uint32_t kMaxFrameBytes = 16u * 1024u * 1024u;

class FrameReader {
 public:
  enum class Status {
    kFrame,      // *body holds the next frame, valid until the next call
    kNeedMore,   // every byte given so far is consumed; feed more
    kBadLength,  // a length of 0 or over the maximum (sticky)
  };

  explicit FrameReader(uint32_t maxFrameBytes = kMaxFrameBytes) : m_max(maxFrameBytes) {}

  // Appends received bytes. Cheap: the body of a frame that arrives whole is
  // never copied twice.
  void Feed(const char* data, size_t size);
  // The next whole frame, if any. Call until it returns kNeedMore.
  Status Next(std::string_view* body);
  // The limit for the headers checked from now on (raise it only: a frame
  // that is partly buffered is checked again when the rest arrives).
  void SetMaxFrameBytes(uint32_t maxFrameBytes) { m_max = maxFrameBytes; }
  uint32_t MaxFrameBytes() const { return m_max; }
  // The length in the last bad header (for the log line).
  uint32_t BadLength() const { return m_badLength; }
  // Bytes fed but not yet handed out.
  size_t Buffered() const { return m_buffer.size() - m_start; }

 private:
  uint32_t m_max;
  std::string m_buffer;
  size_t m_start = 0;  // first byte not yet handed out
  bool m_failed = false;
  uint32_t m_badLength = 0;
};

// Appends a frame header for a body of `bodyBytes` to `out`.
void AppendFrameHeader(uint32_t bodyBytes, std::string* out);
// The body length in a 4-byte header.
uint32_t ReadFrameHeader(const char* header);

}  // namespace ovlen::wire

#endif  // OVLEN_WIRE_FRAME_H_
