// A fixed-size log-linear histogram of durations in nanoseconds: 64 buckets
// per power of two (about 1.6% resolution), constant memory whatever the
// number of samples. Not thread-safe: one owner records and reads.
#ifndef OVLEN_DEMO_LATENCYHISTOGRAM_H_
#define OVLEN_DEMO_LATENCYHISTOGRAM_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace ovlen_demo {

class LatencyHistogram {
 public:
  void Record(uint64_t ns) {
    ++m_buckets[BucketOf(ns)];
    ++m_count;
    m_max = std::max(m_max, ns);
  }

  void Merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < kBuckets; ++i) m_buckets[i] += other.m_buckets[i];
    m_count += other.m_count;
    m_max = std::max(m_max, other.m_max);
  }

  void Clear() { *this = LatencyHistogram(); }

  uint64_t Count() const { return m_count; }
  uint64_t Max() const { return m_max; }

  // The value below which a fraction `q` (0..1) of the samples lie: the
  // middle of the bucket that holds it, or 0 without samples.
  uint64_t Quantile(double q) const {
    if (m_count == 0) return 0;
    const auto rank = static_cast<uint64_t>(q * static_cast<double>(m_count - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += m_buckets[i];
      if (seen > rank) return std::min(MiddleOf(i), m_max);
    }
    return m_max;
  }

 private:
  static constexpr unsigned kSubBits = 6;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  static constexpr size_t kBuckets = (64 - kSubBits + 1) * kSub;

  static size_t BucketOf(uint64_t v) {
    if (v < kSub) return static_cast<size_t>(v);
    const unsigned msb = static_cast<unsigned>(std::bit_width(v)) - 1;  // >= kSubBits
    const unsigned shift = msb - kSubBits;
    const uint64_t sub = (v >> shift) & (kSub - 1);
    return static_cast<size_t>((msb - kSubBits + 1) * kSub + sub);
  }

  static uint64_t MiddleOf(size_t bucket) {
    if (bucket < kSub) return bucket;
    const unsigned shift = static_cast<unsigned>(bucket / kSub) - 1;
    const uint64_t low = (kSub | (bucket % kSub)) << shift;
    return low + ((uint64_t{1} << shift) >> 1);
  }

  std::array<uint64_t, kBuckets> m_buckets{};
  uint64_t m_count = 0;
  uint64_t m_max = 0;
};

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_LATENCYHISTOGRAM_H_
