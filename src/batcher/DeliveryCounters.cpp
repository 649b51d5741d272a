/*
 * Keeps a histogram of data-ready latencies on a logarithmic scale and copies the delivery
 * counters into a statistics record. Each noted latency raises one bucket and the exact maximum;
 * Fill later estimates the median and the 99th percentile from the buckets, so no single sample is
 * stored.
 */
#include "OvlenFunctionBatcher/internal/DeliveryCounters.h"

#include <chrono>
#include <cmath>

namespace {

// The bucket of `micros`: 4 * log2, so that each covers a factor of 2^(1/4).
int BucketOf(uint64_t micros, int buckets) {
  // log2(0) is minus infinity, which can't be converted to int.
  if (micros <= 1) return 0;
  const int bucket = static_cast<int>(4.0 * std::log2(static_cast<double>(micros)));
  // Anything beyond the scale counts in the last bucket. For example, 1000 us gives 4 * 9.97 =
  // 39.9, so bucket 39 if there are that many.
  return bucket < buckets ? bucket : buckets - 1;
}

// Bucket 39 ends at 2^(40/4) = 1024 us, so a reported percentile can exceed the exact maximum.
double UpperBound(int bucket) { return std::exp2(static_cast<double>(bucket + 1) / 4.0); }

}  // namespace

uint64_t CDeliveryCounters::NowMicros() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void CDeliveryCounters::NoteDataReadyLatency(uint64_t micros) noexcept {
  Bump(m_latency[BucketOf(micros, kBuckets)]);
  RaiseTo(dataReadyMaxMicros, micros);
}

void CDeliveryCounters::Fill(OvlenDeliveryStatistics* out) const noexcept {
  // Relaxed loads: the values need not belong to one instant.
  const auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  out->flushes = load(flushes);
  out->rowsLastBatch = load(rowsLastBatch);
  const uint64_t batches = load(getDataBatches);
  out->rowsPerBatchMean = batches == 0 ? 0.0 : static_cast<double>(load(getDataRows)) / static_cast<double>(batches);
  out->failedSends = load(failedSends);
  out->failedBuilds = load(failedBuilds);
  out->subscriptionsRefused = load(subscriptionsRefused);
  out->retries = load(retries);
  out->recordsPosted = load(recordsPosted);
  out->recordsDispatched = load(recordsDispatched);
  out->recordsDropped = load(recordsDropped);
  out->recordsFolded = load(recordsFolded);
  out->recordsWaitingPeak = load(recordsWaitingPeak);
  out->dataReadyMaxUs = load(dataReadyMaxMicros);
  uint64_t counts[kBuckets];
  uint64_t samples = 0;
  // Copied once, so that the total and the quantile walk agree while other threads go on counting.
  for (int b = 0; b < kBuckets; ++b) samples += counts[b] = load(m_latency[b]);
  out->dataReadySamples = samples;
  out->dataReadyP50Us = out->dataReadyP99Us = 0;
  if (samples == 0) return;
  const auto quantile = [&](double q) {
    const double rank = q * static_cast<double>(samples);
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += counts[b];
      // With 3 samples the median's rank is 1.5, so the second smallest sample's bucket answers.
      if (static_cast<double>(seen) >= rank) return UpperBound(b);
    }
    return UpperBound(kBuckets - 1);
  };
  out->dataReadyP50Us = quantile(0.50);
  out->dataReadyP99Us = quantile(0.99);
}
