// A drain of n queued subscriptions into the "GetData" batch array
// (CPendingRequests on its own, no batcher), beside building the same n x 3
// SAFEARRAY from a vector of the same rows and then freeing the rows, as a
// drain frees what it took.
//
// Each iteration queues n subscriptions outside the timing and then times the
// drain and the batch's VariantClear; the drain also frees the queue's nodes.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "batcher/Flush.h"
#include "bench_batcher_support.h"
#include "ole/OleOwners.h"

namespace {

using namespace ovlen_bench;

const TALQ::EFunctionType kType = Type(4);

// The keys of identifiers 0 to n - 1, made once (outside any timing).
std::vector<RequestKey> KeysOf(LONG n) {
  std::vector<RequestKey> keys;
  keys.reserve(static_cast<size_t>(n));
  for (LONG id = 0; id < n; ++id) keys.push_back(MakeRequestKey(kType, id));
  return keys;
}

void BM_DrainSubscriptions(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const std::vector<RequestKey> keys = KeysOf(n);
  CPendingRequests queue;
  VARIANT params = I4(7);
  for (auto _ : state) {
    state.PauseTiming();
    for (const RequestKey key : keys) queue.AddSubscription(kType, key, &params);
    state.ResumeTiming();
    int rows = 0;
    {
      ovlen::ole::Variant batch;
      rows = ovlen::DrainSubscriptions(queue, batch.get());
      benchmark::DoNotOptimize(batch->parray);
    }
    if (rows != n) {
      state.SkipWithError("the drain did not return every row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

struct Row {
  TALQ::EFunctionType type;
  RequestKey key;
  VARIANT params;
};

void BM_DrainSubscriptions_Baseline(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const std::vector<RequestKey> keys = KeysOf(n);
  std::vector<Row> rows;
  for (auto _ : state) {
    // The rows are queued outside the timing, as the drain's are.
    state.PauseTiming();
    rows.reserve(static_cast<size_t>(n));
    for (const RequestKey key : keys) rows.push_back(Row{kType, key, I4(7)});
    state.ResumeTiming();
    SAFEARRAY* array = BuildBareGetData(
        rows, [](Row& row) { return BareRow{static_cast<LONG>(row.type), row.key, &row.params}; });
    if (array == nullptr) {
      state.SkipWithError("the batch array could not be built");
      break;
    }
    // The drained rows are freed, parameters and storage.
    for (Row& row : rows) VariantClear(&row.params);
    std::vector<Row>().swap(rows);
    benchmark::DoNotOptimize(array);
    SafeArrayDestroy(array);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A second baseline: the same array from a locked std::map of the records,
// which is swapped out and freed as the drain does. It shows how much of the
// difference to the vector is the map itself.
void BM_DrainSubscriptions_MapBaseline(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  std::mutex lock;
  BareQueue queue;
  const std::vector<RequestKey> keys = KeysOf(n);
  VARIANT params = I4(7);
  for (auto _ : state) {
    state.PauseTiming();
    for (const RequestKey key : keys) {
      QueueBare(queue, kType, key, params);
    }
    state.ResumeTiming();
    BareQueue local;
    {
      std::lock_guard<std::mutex> guard(lock);
      local.swap(queue);
    }
    SAFEARRAY* array = BuildBareGetData(local, RowOfQueued);
    if (array == nullptr) {
      state.SkipWithError("the batch array could not be built");
      break;
    }
    local.clear();
    benchmark::DoNotOptimize(array);
    SafeArrayDestroy(array);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_DrainSubscriptions)->Arg(1000)->Arg(100000)->MinTime(0.1);
BENCHMARK(BM_DrainSubscriptions_Baseline)->Arg(1000)->Arg(100000)->MinTime(0.1);
BENCHMARK(BM_DrainSubscriptions_MapBaseline)->Arg(1000)->Arg(100000)->MinTime(0.1);

}  // namespace
