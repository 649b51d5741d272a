// Failure injection and live-object counts of the stand-in.
#include "ovlen_standin.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "internal.h"

namespace ovlen::standin {
namespace {

struct Armed {
  int after = 0;
  int count = 0;
};

struct FaultTable {
  std::mutex mu;
  std::map<std::string, Armed, std::less<>> armed;
};

FaultTable& Faults() {
  static FaultTable* table = new FaultTable;  // never destroyed: used at exit
  return *table;
}

std::atomic<int> g_armed_apis{0};
std::atomic<DWORD> g_fixed_pid{0};

constexpr int kKinds = static_cast<int>(Live::kCount);

// The live counts are kept per thread, so that the BSTRs and arrays made and
// freed on every message bump no shared cache line: each thread writes only
// its own counts (plain load and store), GetLiveObjects adds them up, and a
// thread that ends leaves its counts to `retired`. Thread rules: a Counts is
// written by its thread only; `threads` and `retired` under `mu`.
struct Counts {
  std::atomic<long> live[kKinds] = {};
};

struct Registry {
  std::mutex mu;
  std::set<Counts*> threads;
  long retired[kKinds] = {};
};

Registry& Counters() {
  static Registry* registry = new Registry;  // never destroyed: used at exit
  return *registry;
}

// This thread's counts, registered while the thread lives. Counts made
// after it ended (by other thread_local objects' destructors) go straight to
// `retired`.
thread_local Counts* t_counts = nullptr;
thread_local bool t_countsGone = false;

class ThreadCounts {
 public:
  ThreadCounts() {
    Registry& r = Counters();
    std::lock_guard<std::mutex> lock(r.mu);
    r.threads.insert(&m_counts);
    t_counts = &m_counts;
  }
  ~ThreadCounts() {
    Registry& r = Counters();
    std::lock_guard<std::mutex> lock(r.mu);
    for (int k = 0; k < kKinds; ++k) r.retired[k] += m_counts.live[k].load(std::memory_order_relaxed);
    r.threads.erase(&m_counts);
    t_counts = nullptr;
    t_countsGone = true;
  }
  ThreadCounts(const ThreadCounts&) = delete;
  ThreadCounts& operator=(const ThreadCounts&) = delete;

 private:
  Counts m_counts;
};

// Never throws: a thread whose registration finds no memory counts into
// `retired` and tries again at its next count.
Counts* MyCounts() noexcept {
  if (t_counts == nullptr && !t_countsGone) {
    try {
      thread_local ThreadCounts mine;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return t_counts;
}

}  // namespace

void InjectFailure(const char* api, int count, int after) {
  if (api == nullptr || count < 1 || after < 0) return;
  FaultTable& t = Faults();
  std::lock_guard<std::mutex> lock(t.mu);
  t.armed[api] = Armed{after, count};
  g_armed_apis.store(static_cast<int>(t.armed.size()), std::memory_order_release);
}

void ClearFailures() {
  FaultTable& t = Faults();
  std::lock_guard<std::mutex> lock(t.mu);
  t.armed.clear();
  g_armed_apis.store(0, std::memory_order_release);
}

int PendingFailures(const char* api) {
  FaultTable& t = Faults();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.armed.find(api);
  return it == t.armed.end() ? 0 : it->second.count;
}

bool ShouldFail(const char* api) {
  if (g_armed_apis.load(std::memory_order_acquire) == 0) return false;
  FaultTable& t = Faults();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.armed.find(api);
  if (it == t.armed.end()) return false;
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  if (--it->second.count == 0) {
    t.armed.erase(it);
    g_armed_apis.store(static_cast<int>(t.armed.size()), std::memory_order_release);
  }
  return true;
}

void CountLive(Live kind, int delta) noexcept {
  Counts* counts = MyCounts();
  if (counts == nullptr) {
    Registry& r = Counters();
    std::lock_guard<std::mutex> lock(r.mu);
    r.retired[static_cast<int>(kind)] += delta;
    return;
  }
  std::atomic<long>& count = counts->live[static_cast<int>(kind)];
  count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

LiveObjects GetLiveObjects() {
  long total[kKinds] = {};
  {
    Registry& r = Counters();
    std::lock_guard<std::mutex> lock(r.mu);
    for (int k = 0; k < kKinds; ++k) total[k] = r.retired[k];
    for (Counts* counts : r.threads) {
      for (int k = 0; k < kKinds; ++k) total[k] += counts->live[k].load(std::memory_order_relaxed);
    }
  }
  auto get = [&](Live k) { return total[static_cast<int>(k)]; };
  LiveObjects o;
  o.events = get(Live::kEvent);
  o.threads = get(Live::kThread);
  o.windows = get(Live::kWindow);
  o.window_classes = get(Live::kWindowClass);
  o.messages = get(Live::kMessage);
  o.bstrs = get(Live::kBstr);
  o.safearrays = get(Live::kSafeArray);
  return o;
}

void SetProcessIdForTesting(DWORD pid) { g_fixed_pid.store(pid, std::memory_order_relaxed); }

namespace internal {
DWORD FixedProcessId() { return g_fixed_pid.load(std::memory_order_relaxed); }
}  // namespace internal

}  // namespace ovlen::standin
