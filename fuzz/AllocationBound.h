// The decoders' allocation bound, checked on every fuzz input: while a
// Measure lives, the sanitizer's malloc hooks track the live heap, and
// Peak() is the most it grew above where it started.
#ifndef OVLEN_FUZZ_ALLOCATIONBOUND_H_
#define OVLEN_FUZZ_ALLOCATIONBOUND_H_

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

#include "wire/VariantCodec.h"

namespace ovlen::fuzz {

class Measure {
 public:
  Measure() {
    Installed();
    s_live.store(0);
    s_peak.store(0);
    s_on.store(true);
  }
  ~Measure() { s_on.store(false); }
  Measure(const Measure&) = delete;
  Measure& operator=(const Measure&) = delete;

  long long Peak() const { return s_peak.load(); }
  // What decoding `bytes` may allocate at most.
  static long long Bound(size_t bytes) {
    return static_cast<long long>(wire::kDecodeBytesPerByte * bytes + wire::kDecodeSlackBytes);
  }

 private:
  static void OnMalloc(const volatile void*, size_t size) {
    if (!s_on.load(std::memory_order_relaxed)) return;
    const long long now = s_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long peak = s_peak.load();
    while (now > peak && !s_peak.compare_exchange_weak(peak, now)) {
    }
  }
  static void OnFree(const volatile void* p) {
    if (!s_on.load(std::memory_order_relaxed) || p == nullptr) return;
    s_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
  }
  static void Installed() {
    static const bool once = (__sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree), true);
    (void)once;
  }

  static inline std::atomic<long long> s_live{0};
  static inline std::atomic<long long> s_peak{0};
  static inline std::atomic<bool> s_on{false};
};

}  // namespace ovlen::fuzz

#endif  // OVLEN_FUZZ_ALLOCATIONBOUND_H_
