#include "wire/Frame.h"

namespace ovlen::wire {

void FrameReader::Feed(const char* data, size_t size) {
  if (m_failed || size == 0) return;
  // Drop what was handed out before growing, so the buffer holds at most one
  // partial frame plus what just arrived.
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  m_buffer.append(data, size);
}

FrameReader::Status FrameReader::Next(std::string_view* body) {
  if (m_failed) return Status::kBadLength;
  const size_t available = m_buffer.size() - m_start;
  if (available < kFrameHeaderBytes) return Status::kNeedMore;
  const uint32_t length = ReadFrameHeader(m_buffer.data() + m_start);
  if (length == 0 || length > m_max) {
    m_failed = true;
    m_badLength = length;
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_start = 0;
    return Status::kBadLength;
  }
  if (available - kFrameHeaderBytes < length) {
    // Reserve for the whole frame once its length is known and valid.
    m_buffer.reserve(m_start + kFrameHeaderBytes + length);
    return Status::kNeedMore;
  }
  *body = std::string_view(m_buffer.data() + m_start + kFrameHeaderBytes, length);
  m_start += kFrameHeaderBytes + length;
  return Status::kFrame;
}

void AppendFrameHeader(uint32_t bodyBytes, std::string* out) {
  const char header[kFrameHeaderBytes] = {
      static_cast<char>((bodyBytes >> 24) & 0xff), static_cast<char>((bodyBytes >> 16) & 0xff),
      static_cast<char>((bodyBytes >> 8) & 0xff), static_cast<char>(bodyBytes & 0xff)};
  out->append(header, kFrameHeaderBytes);
}

uint32_t ReadFrameHeader(const char* header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

}  // namespace ovlen::wire
