// Internal to the batcher library (COvlenFunctionBatcher holds one by
// value); not part of the API. The counters behind OvlenDeliveryStatistics:
// relaxed atomics, bumped where the work happens, read at any time.
//
// Thread safety: every member may be called from any thread.
#ifndef OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_DELIVERYCOUNTERS_H_
#define OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_DELIVERYCOUNTERS_H_

#include <atomic>
#include <cstdint>

#include "OvlenDeliveryStatistics.h"

class CDeliveryCounters {
 public:
  static void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) noexcept {
    counter.fetch_add(by, std::memory_order_relaxed);
  }
  void NoteBatch(uint64_t rows) noexcept {
    Bump(flushes);
    Bump(getDataBatches);
    Bump(getDataRows, rows);
    rowsLastBatch.store(rows, std::memory_order_relaxed);
  }
  // One notice, `micros` after its callback.
  void NoteDataReadyLatency(uint64_t micros) noexcept;
  // `waiting` records are in the window's queue now.
  void NoteRecordsWaiting(uint64_t waiting) noexcept { RaiseTo(recordsWaitingPeak, waiting); }
  // Everything but the queue and connection figures.
  void Fill(OvlenDeliveryStatistics* out) const noexcept;

  // Microseconds on a steady clock, for the latency's two ends.
  static uint64_t NowMicros() noexcept;

  std::atomic<uint64_t> flushes{0};
  std::atomic<uint64_t> getDataBatches{0};
  std::atomic<uint64_t> getDataRows{0};
  std::atomic<uint64_t> rowsLastBatch{0};
  std::atomic<uint64_t> failedSends{0};
  std::atomic<uint64_t> failedBuilds{0};
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> subscriptionsRefused{0};
  std::atomic<uint64_t> recordsPosted{0};
  std::atomic<uint64_t> recordsDispatched{0};
  std::atomic<uint64_t> recordsDropped{0};
  std::atomic<uint64_t> recordsFolded{0};
  std::atomic<uint64_t> recordsWaitingPeak{0};
  std::atomic<uint64_t> dataReadyMaxMicros{0};

 private:
  static void RaiseTo(std::atomic<uint64_t>& counter, uint64_t value) noexcept {
    uint64_t seen = counter.load(std::memory_order_relaxed);
    while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  // Four buckets per power of two of microseconds, up to 2^31 us.
  static constexpr int kBuckets = 4 * 32;
  std::atomic<uint64_t> m_latency[kBuckets] = {};
};

#endif  // OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_DELIVERYCOUNTERS_H_
