// Memory per live subscription: the bytes allocated on the calling thread
// while N subscriptions are made, per subscription, as counters.
//
//   BM_SubscriptionMemory/<n>          the registry type and CPendingRequests,
//                                      one registry entry plus one queued record
//   BM_SubscriptionMemory_Baseline/<n> bare std::map nodes of the same payloads
//   BM_KeptSubscriptionMemory/<n>      what stays per live subscription once
//                                      its request went out: the registry
//                                      entry and the queue's copy kept for a
//                                      restore (net of what the drain freed)
//   BM_KeptSubscriptionMemory_Baseline/<n>  a registry entry and a bare map
//                                      node holding the same VARIANT
//   BM_SubscribeMemory/<n>             Subscribe through a batcher: everything
//                                      the call allocates on the window thread
//                                      (the request thread frees the queued
//                                      records as it drains them)
//
// The counts come from this binary's global operator new, which counts only
// on a thread that has switched counting on. "bytes" is what was asked for;
// "usable_bytes" what malloc handed out (malloc_usable_size), closer to the
// real footprint.
//
// The same file fixes malloc's thresholds for the whole binary: large blocks
// come from the heap and freed memory stays there, so a figure does not
// depend on which benchmark ran before it (otherwise a 480 KB array is
// sometimes a fresh mapping with its page faults, sometimes reused memory).
#include <malloc.h>
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>

#include <benchmark/benchmark.h>

#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "batcher/Flush.h"
#include "bench_batcher_support.h"

namespace {

struct AllocationCount {
  uint64_t bytes = 0;
  uint64_t usableBytes = 0;
  uint64_t blocks = 0;
  uint64_t freedUsableBytes = 0;  // freed on the counting thread
};

thread_local AllocationCount* t_count = nullptr;

const bool kAllocatorFixed = [] {
  return mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
}();

// Out of line, so that the compiler does not pair the replaced operators
// malloc and free with the callers' new and delete.
[[gnu::noinline]] void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && t_count != nullptr) {
    t_count->bytes += size;
    t_count->usableBytes += malloc_usable_size(p);
    ++t_count->blocks;
  }
  return p;
}

[[gnu::noinline]] void Deallocate(void* p) noexcept {
  if (p != nullptr && t_count != nullptr) t_count->freedUsableBytes += malloc_usable_size(p);
  std::free(p);
}

// Counts this thread's allocations while it lives.
class CountingScope {
 public:
  explicit CountingScope(AllocationCount& count) : m_previous(t_count) { t_count = &count; }
  ~CountingScope() { t_count = m_previous; }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

 private:
  AllocationCount* m_previous;
};

}  // namespace

// The replaceable global allocation functions (the others forward to these).
void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Deallocate(p); }

namespace {

using namespace ovlen_bench;

const TALQ::EFunctionType kType = Type(5);
CountingListener g_listener;

void Report(benchmark::State& state, const AllocationCount& count, LONG n) {
  const double per = 1.0 / static_cast<double>(n);
  state.counters["bytes_per_subscription"] = static_cast<double>(count.bytes) * per;
  state.counters["usable_bytes_per_subscription"] = static_cast<double>(count.usableBytes) * per;
  state.counters["blocks_per_subscription"] = static_cast<double>(count.blocks) * per;
}

void BM_SubscriptionMemory(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const DWORD pid = GetCurrentProcessId();
  VARIANT params = I4(7);
  AllocationCount count;
  for (auto _ : state) {
    RequestListenerMap registry;
    CPendingRequests queue;
    count = AllocationCount{};
    {
      CountingScope counting(count);
      for (LONG id = 0; id < n; ++id) {
        const RequestKey key = ovlen::ComposeRequestKey(kType, pid, id);
        registry[key] = &g_listener;
        queue.AddSubscription(kType, key, &params);
      }
    }
    if (registry.size() != static_cast<size_t>(n) || queue.QueuedSubscriptions() != static_cast<size_t>(n)) {
      state.SkipWithError("not every subscription was kept");
      break;
    }
  }
  Report(state, count, n);
}

void BM_SubscriptionMemory_Baseline(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const DWORD pid = GetCurrentProcessId();
  VARIANT params = I4(7);
  AllocationCount count;
  for (auto _ : state) {
    std::map<RequestKey, Listener*> registry;
    BareQueue queue;
    count = AllocationCount{};
    {
      CountingScope counting(count);
      for (LONG id = 0; id < n; ++id) {
        const RequestKey key = ovlen::ComposeRequestKey(kType, pid, id);
        registry[key] = &g_listener;
        QueueBare(queue, kType, key, params);
      }
    }
    benchmark::DoNotOptimize(queue.size());
  }
  Report(state, count, n);
}

void BM_SubscribeMemory(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  BatcherSession session;
  VARIANT params = I4(7);
  AllocationCount count;
  for (auto _ : state) {
    state.PauseTiming();
    s_requestListeners.clear();
    const long rowsBefore = session.Rows();
    count = AllocationCount{};
    state.ResumeTiming();
    {
      CountingScope counting(count);
      for (LONG id = 0; id < n; ++id) session.batcher->Subscribe(&g_listener, kType, id, params);
    }
    state.PauseTiming();
    if (!session.WaitForRows(rowsBefore + n)) {
      state.SkipWithError("the daemon did not receive every row");
      break;
    }
    session.daemon->Clear();
    state.ResumeTiming();
  }
  s_requestListeners.clear();
  Report(state, count, n);
}

void ReportKept(benchmark::State& state, const AllocationCount& count, LONG n) {
  state.counters["kept_usable_bytes_per_subscription"] =
      static_cast<double>(count.usableBytes - count.freedUsableBytes) / static_cast<double>(n);
}

void BM_KeptSubscriptionMemory(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const DWORD pid = GetCurrentProcessId();
  CComVariant params(L"field=last");
  AllocationCount count;
  for (auto _ : state) {
    RequestListenerMap registry;
    CPendingRequests queue;
    count = AllocationCount{};
    {
      CountingScope counting(count);
      for (LONG id = 0; id < n; ++id) {
        const RequestKey key = ovlen::ComposeRequestKey(kType, pid, id);
        registry[key] = &g_listener;
        queue.AddSubscription(kType, key, &params);
      }
      // The flush: the batch is built and freed, the records with it.
      VARIANT batch;
      VariantInit(&batch);
      ovlen::DrainSubscriptions(queue, &batch);
      VariantClear(&batch);
    }
    if (queue.LiveSubscriptions() != static_cast<size_t>(n)) {
      state.SkipWithError("not every subscription was kept");
      break;
    }
  }
  ReportKept(state, count, n);
}

void BM_KeptSubscriptionMemory_Baseline(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const DWORD pid = GetCurrentProcessId();
  CComVariant params(L"field=last");
  AllocationCount count;
  for (auto _ : state) {
    std::map<RequestKey, Listener*> registry;
    std::map<RequestKey, CComVariant> kept;
    count = AllocationCount{};
    {
      CountingScope counting(count);
      for (LONG id = 0; id < n; ++id) {
        const RequestKey key = ovlen::ComposeRequestKey(kType, pid, id);
        registry[key] = &g_listener;
        kept[key] = params;
      }
    }
    benchmark::DoNotOptimize(kept.size());
  }
  ReportKept(state, count, n);
}

BENCHMARK(BM_SubscriptionMemory)->Arg(100000)->Iterations(1);
BENCHMARK(BM_KeptSubscriptionMemory)->Arg(100000)->Iterations(1);
BENCHMARK(BM_KeptSubscriptionMemory_Baseline)->Arg(100000)->Iterations(1);
BENCHMARK(BM_SubscriptionMemory_Baseline)->Arg(100000)->Iterations(1);
BENCHMARK(BM_SubscribeMemory)->Arg(100000)->Iterations(1);

}  // namespace
