// The pause between retries: it starts at `first`, doubles after each failed
// try up to `last`, and starts again at `first` after a success. The request
// thread's flush retries and the local transport's reconnects both use it.
//
// Thread safety: none; one owner at a time.
#ifndef OVLEN_TOOLS_BACKOFF_H_
#define OVLEN_TOOLS_BACKOFF_H_

#include <algorithm>
#include <chrono>

namespace TALQ::Tools {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds last) noexcept
      : m_first(first), m_last(std::max(first, last)), m_pause(first) {}

  // The pause to wait before the next try.
  std::chrono::milliseconds Pause() const noexcept { return m_pause; }
  // A try failed: the next pause is twice as long, at most `last`.
  void Failed() noexcept { m_pause = std::min(m_pause * 2, m_last); }
  // The pause to wait now, the next one doubled: Pause(), then Failed().
  std::chrono::milliseconds Next() noexcept {
    const auto pause = m_pause;
    Failed();
    return pause;
  }
  // A try succeeded: the next pause is `first` again.
  void Reset() noexcept { m_pause = m_first; }

 private:
  std::chrono::milliseconds m_first;
  std::chrono::milliseconds m_last;
  std::chrono::milliseconds m_pause;
};

}  // namespace TALQ::Tools

#endif  // OVLEN_TOOLS_BACKOFF_H_
