// Failure injection and live-object counts of the stand-in.
#include "ovlen_standin.h"

#include <atomic>
#include <map>
#include <mutex>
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
std::atomic<long> g_live[static_cast<int>(Live::kCount)];
std::atomic<DWORD> g_fixed_pid{0};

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

void CountLive(Live kind, int delta) {
  g_live[static_cast<int>(kind)].fetch_add(delta, std::memory_order_relaxed);
}

LiveObjects GetLiveObjects() {
  auto get = [](Live k) { return g_live[static_cast<int>(k)].load(std::memory_order_relaxed); };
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
