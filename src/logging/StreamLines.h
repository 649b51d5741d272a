// Lines written to a stdio stream (a program's standard error) for as long
// as someone can read them. With SIGPIPE ignored, a write to a pipe or a
// socket whose reader is gone fails with EPIPE (and to a closed descriptor
// with EBADF); such a stream stays dead, so every later line is dropped
// instead of failing again. Other failures (a full disk) are retried with
// the next line.
//
// Thread safety: Write and Dead may be called from any thread; the lines of
// one StreamLines never interleave.
#ifndef OVLEN_LOGGING_STREAMLINES_H_
#define OVLEN_LOGGING_STREAMLINES_H_

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "tools/Mutex.h"

namespace TALQ::Logs {

// Whether a write that failed with `error` means that nobody will ever read
// the stream again.
inline bool IsDeadStreamError(int error) { return error == EPIPE || error == EBADF; }

class StreamLines {
 public:
  // `out` stays the caller's and must outlive this object.
  explicit StreamLines(std::FILE* out) : m_out(out) {}
  StreamLines(const StreamLines&) = delete;
  StreamLines& operator=(const StreamLines&) = delete;

  // Writes `prefix`, `line` and a newline, and flushes; false once the
  // stream is dead (this line dropped too).
  bool Write(std::string_view prefix, std::string_view line) noexcept {
    TALQ::Tools::LockGuard lock(m_lock);
    if (m_dead) return false;
    errno = 0;
    const bool written = std::fwrite(prefix.data(), 1, prefix.size(), m_out) == prefix.size() &&
                         std::fwrite(line.data(), 1, line.size(), m_out) == line.size() &&
                         std::fputc('\n', m_out) != EOF && std::fflush(m_out) == 0;
    if (!written) {
      m_dead = IsDeadStreamError(errno);
      std::clearerr(m_out);
    }
    return !m_dead;
  }

  bool Dead() {
    TALQ::Tools::LockGuard lock(m_lock);
    return m_dead;
  }

 private:
  TALQ::Tools::Mutex m_lock;
  std::FILE* const m_out;
  bool m_dead OVLEN_GUARDED_BY(m_lock) = false;
};

}  // namespace TALQ::Logs

#endif  // OVLEN_LOGGING_STREAMLINES_H_
