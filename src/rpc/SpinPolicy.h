// How long a synchronous call spins on its reply before it sleeps, learned
// from the connection's recent replies. A spin pays only when the reply comes
// within it (the caller then takes it without a wake-up); one that ends
// empty-handed burns the caller's CPU for nothing. So:
//   - never spin when the process may run on one CPU: the spinner would only
//     hold up the threads that bring the reply;
//   - learn while spinning the configured time for the first few calls;
//   - then spin a small multiple of a low percentile of the last replies'
//     times, at most the configured time, and not at all while that
//     percentile is longer than the configured time (replies come too late
//     for any spin);
//   - after a run of spins that ended before their reply, sleep at once for
//     a number of calls that doubles with each such run, then try again;
//     a spin that wins resets that number.
// A reply's time is measured from the send to its arrival on the I/O thread,
// whether the caller spun or slept, so calls that did not spin still teach.
//
// Thread safety: none; its owner serialises the calls (LocalTransport holds
// its lock).
#ifndef OVLEN_RPC_SPINPOLICY_H_
#define OVLEN_RPC_SPINPOLICY_H_

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace OvlenRpc {

class SpinPolicy {
 public:
  using Micros = std::chrono::microseconds;

  // Replies remembered, and the rank of the low percentile among them.
  static constexpr size_t kWindow = 16;
  static constexpr size_t kLowRank = kWindow / 4;
  // The spin is this multiple of the low percentile, and at least kFloor.
  static constexpr int64_t kMultiple = 3;
  static constexpr Micros kFloor{10};
  // Spins in a row that end before their reply, after which the caller
  // sleeps at once for a while: first kFirstBackoff calls, doubling up to
  // kLastBackoff.
  static constexpr uint32_t kMissesToBackOff = 4;
  static constexpr uint32_t kFirstBackoff = 16;
  static constexpr uint32_t kLastBackoff = 1024;

  // cap: the most a call spins (0: never).
  explicit SpinPolicy(Micros cap) : m_cap(std::max(cap, Micros(0))) {}

  // The spin for the next call (0: sleep at once); cpus: how many CPUs the
  // process may run on.
  Micros Next(unsigned cpus) {
    if (m_cap.count() == 0 || cpus <= 1) return Micros(0);
    if (m_skip > 0) {
      --m_skip;
      return Micros(0);
    }
    if (m_count <= kLowRank) return m_cap;  // still learning
    std::array<int64_t, kWindow> sorted{};
    const size_t n = std::min(m_count, kWindow);
    std::copy_n(m_replies.begin(), n, sorted.begin());
    std::nth_element(sorted.begin(), sorted.begin() + kLowRank, sorted.begin() + static_cast<std::ptrdiff_t>(n));
    const int64_t low = sorted[kLowRank];
    if (low > m_cap.count()) return Micros(0);
    return std::min(m_cap, std::max(kFloor, Micros(low * kMultiple)));
  }

  // What a call found: its reply came `reply` after the send; it had been
  // given `spun` to spin (what Next returned). A call that met its deadline
  // counts as a reply that came at the deadline; one that failed for a lost
  // connection is not recorded.
  void Record(Micros reply, Micros spun) {
    m_replies[m_next] = std::max<int64_t>(0, reply.count());
    m_next = (m_next + 1) % kWindow;
    ++m_count;
    if (spun.count() == 0) return;
    if (reply <= spun) {
      m_misses = 0;
      m_backoff = kFirstBackoff;
      return;
    }
    if (++m_misses < kMissesToBackOff) return;
    m_misses = 0;
    m_skip = m_backoff;
    m_backoff = std::min(m_backoff * 2, kLastBackoff);
  }

 private:
  const Micros m_cap;
  std::array<int64_t, kWindow> m_replies{};  // microseconds, a ring
  size_t m_next = 0;                         // where the next reply goes
  size_t m_count = 0;                        // replies recorded, ever
  uint32_t m_misses = 0;                     // spins in a row that lost
  uint32_t m_skip = 0;                       // calls left that sleep at once
  uint32_t m_backoff = kFirstBackoff;        // the next back-off's length
};

// How many CPUs this process may run on now (the calling thread's affinity
// on Linux); 1 when it can't be told, so that nothing spins on a guess. Any
// thread; a system call each time.
unsigned CpusAvailable();

}  // namespace OvlenRpc

#endif  // OVLEN_RPC_SPINPOLICY_H_
