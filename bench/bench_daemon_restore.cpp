// Restoring the subscriptions after a daemon restart. ovlen-daemon runs in a
// child process holding the batcher's N live keys; it is killed (SIGKILL) and
// a fresh one is started. The restore is timed from the reconnection (the
// batcher's lifecycle listener hears OnAgentInitialized, which the batcher
// posts before it queues the live subscriptions again) until the new daemon
// holds every key.
//
// The baseline, measured in the same iteration just before the restart: the
// same N Subscribe calls in one burst to a live daemon, from the first
// Subscribe until the daemon holds every key. Both ends are found by polling
// the daemon's topicsLive ("OvlenDaemon.Totals") over a control connection of
// its own, about once a millisecond.
//
//   BM_DaemonRestore/N   manual time: the restore. Counters (per iteration):
//                        restore_ns, burst_ns, and the rows per "GetData"
//                        of each (from the batcher's delivery statistics).
//
// The parameters are a VT_I4, about 12 wire bytes a row, so that 1e6 rows
// fit one 16 MiB frame. The benchmark thread is the batcher's window thread
// and pumps its messages while it waits.
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "OvlenFunctionBatcher.h"
#include "batcher/RequestListeners.h"
#include "bench_pump.h"
#include "ole/OleOwners.h"
#include "refdaemon/engine/Control.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "testing/process/DaemonProcess.h"

namespace {

using namespace std::chrono_literals;
using Batcher = COvlenFunctionBatcher;
using Clock = std::chrono::steady_clock;
using ovlen::testing::DaemonProcess;
using ovlen_bench::PumpPending;
using ovlen_bench::PumpUntil;

// The batcher's service identifier, which the child daemon serves.
constexpr wchar_t kBatcherService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";
const TALQ::EFunctionType kType = static_cast<TALQ::EFunctionType>(3);
constexpr auto kPollPause = 1ms;

double Nanoseconds(Clock::duration d) { return static_cast<double>(std::chrono::nanoseconds(d).count()); }

// A daemon with no source updates (nothing but the subscriptions to do).
std::unique_ptr<DaemonProcess> NewDaemon() {
  return std::make_unique<DaemonProcess>(kBatcherService, std::vector<std::string>{"--rate", "0"});
}

// The control connection's listener: its broadcasts are not needed. Any thread.
class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

// A control connection to the daemon, which reads its live topic count.
// Thread safety: made on any thread, then used by one thread at a time.
class ControlClient {
 public:
  ControlClient() {
    std::wstring id = kBatcherService;
    m_client = std::make_unique<CRPCClientWrapper>(&m_listener, id.data(), nullptr);
  }

  // The daemon's topicsLive, or nothing when the request fails.
  std::optional<uint64_t> TopicsLive() {
    VARIANT none;
    VariantInit(&none);
    ovlen::ole::Variant reply;
    const HRESULT hr =
        m_client->SendMessageSync(const_cast<wchar_t*>(ovlen::refdaemon::control::kTotals), none, reply.get());
    ovlen::refdaemon::Counters counters;
    if (FAILED(hr) || !ovlen::refdaemon::control::ReadCounters(*reply.get(), &counters)) return std::nullopt;
    return counters.topicsLive;
  }

  bool WaitConnected(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!TopicsLive()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollPause);
    }
    return true;
  }

  // Polls until the daemon holds `n` topics; *seen gets the last count read.
  bool WaitTopicsLive(uint64_t n, Clock::duration timeout, uint64_t* seen) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto live = TopicsLive()) *seen = *live;
      if (*seen >= n) return true;
      if (Clock::now() >= deadline) return false;
      PumpPending();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
  }

 private:
  IgnoringListener m_listener;
  std::unique_ptr<CRPCClientWrapper> m_client;  // declared last: gone first
};

// Ignores the data notices (the daemon makes no updates here). Window thread.
class NoDataListener final : public Batcher::IOvlenFunctionBatcherListener {
 public:
  LONG OnDataReady(TALQ::EFunctionType) override { return 0; }
};

// Counts the losses and reconnections the batcher tells. Window thread only
// (the batcher calls it there, and the benchmark reads it there).
class Lifecycle final : public Batcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  LONG OnDaemonClosed() override { return ++losses, 0; }
  LONG OnAgentFailed() override { return 0; }
  LONG OnAgentInitialized() override { return ++recoveries, 0; }
  int losses = 0;
  int recoveries = 0;
};

// "GetData" rows and batches sent so far (no "CancelTopics" is ever sent
// here, so every flush is a "GetData").
struct Batches {
  double rows = 0;
  double count = 0;
};

// A fresh batcher on this (the window) thread with the lifecycle listener.
// The destructor releases it, waits until it is gone and empties the
// process-wide registry, so that the next one starts with no live key.
// Thread safety: the window thread only.
class BatcherRun {
 public:
  BatcherRun() : batcher(Batcher::GetFunctionBatcher()) { batcher->AddNQEventsListener(&lifecycle); }
  ~BatcherRun() {
    batcher->RemoveNQEventsListener(&lifecycle);
    batcher.reset();
    PumpUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }, 30s);
    PumpPending();
    s_requestListeners.clear();
  }
  BatcherRun(const BatcherRun&) = delete;
  BatcherRun& operator=(const BatcherRun&) = delete;

  Batches Sent() const {
    OvlenDeliveryStatistics stats;
    batcher->GetDeliveryStatistics(&stats);
    return {stats.rowsPerBatchMean * static_cast<double>(stats.flushes), static_cast<double>(stats.flushes)};
  }
  bool Connected() const {
    OvlenDeliveryStatistics stats;
    batcher->GetDeliveryStatistics(&stats);
    return stats.connected != FALSE;
  }

  Lifecycle lifecycle;
  NoDataListener listener;
  std::shared_ptr<Batcher> batcher;
};

struct Sample {
  Clock::duration burst{};
  Clock::duration restore{};
  double burstRowsPerBatch = 0;
  double restoreRowsPerBatch = 0;
};

bool Fail(std::string* why, std::string what) {
  *why = std::move(what);
  return false;
}

double RowsPerBatch(const Batches& from, const Batches& to) {
  const double count = to.count - from.count;
  return count > 0 ? (to.rows - from.rows) / count : 0;
}

// One burst into a live daemon, then its restart and the restore. False with
// *why when a step does not finish in time.
bool BurstThenRestore(LONG n, Sample* sample, std::string* why) {
  const uint64_t keys = static_cast<uint64_t>(n);
  // Bounds generous for a shared machine; 1e6 keys take seconds.
  const Clock::duration settle = 20s + std::chrono::microseconds(60) * n;
  std::unique_ptr<DaemonProcess> first = NewDaemon();
  std::unique_ptr<DaemonProcess> second;
  if (!first->Start()) return Fail(why, "the daemon did not start: " + first->Error());
  auto control = std::make_unique<ControlClient>();
  BatcherRun run;  // released before the daemons are ended
  if (!control->WaitConnected(10s) || !PumpUntil([&] { return run.Connected(); }, 10s)) {
    return Fail(why, "no connection to the daemon");
  }

  // The baseline: N new keys in one burst to a live daemon.
  VARIANT params;
  VariantInit(&params);
  params.vt = VT_I4;
  params.lVal = 7;
  uint64_t seen = 0;
  const auto burstStart = Clock::now();
  for (LONG id = 0; id < n; ++id) run.batcher->Subscribe(&run.listener, kType, id, params);
  if (!control->WaitTopicsLive(keys, settle, &seen)) {
    return Fail(why, "burst: the daemon holds " + std::to_string(seen) + " of " + std::to_string(keys) + " keys");
  }
  sample->burst = Clock::now() - burstStart;
  const Batches afterBurst = run.Sent();
  sample->burstRowsPerBatch = RowsPerBatch(Batches{}, afterBurst);

  // The restart: SIGKILL, and a fresh daemon started on another thread while
  // this one pumps, so that the reconnection notice is heard as it comes.
  control.reset();
  const int losses = run.lifecycle.losses;
  const int recoveries = run.lifecycle.recoveries;
  first->Kill();
  if (!PumpUntil([&] { return run.lifecycle.losses > losses; }, 10s)) {
    return Fail(why, "the batcher was not told that the daemon was lost");
  }
  second = NewDaemon();
  bool started = false;
  std::unique_ptr<ControlClient> freshControl;
  std::thread starter([&] {
    started = second->Start();
    if (started) freshControl = std::make_unique<ControlClient>();
  });
  const bool reconnected = PumpUntil([&] { return run.lifecycle.recoveries > recoveries; }, 20s);
  const auto restoreStart = Clock::now();
  starter.join();
  if (!started) return Fail(why, "the second daemon did not start: " + second->Error());
  if (!reconnected) {
    return Fail(why, "no reconnection notice (OnAgentInitialized) within 20 s of the restart; the restore never began");
  }
  seen = 0;
  if (!freshControl->WaitConnected(10s) || !freshControl->WaitTopicsLive(keys, settle, &seen)) {
    return Fail(why, "restore incomplete: the new daemon holds " + std::to_string(seen) + " of " +
                         std::to_string(keys) + " keys");
  }
  sample->restore = Clock::now() - restoreStart;
  sample->restoreRowsPerBatch = RowsPerBatch(afterBurst, run.Sent());
  return true;
}

void BM_DaemonRestore(benchmark::State& state) {
  if (!DaemonProcess::PrepareEnvironment()) {
    state.SkipWithError("the private runtime directory could not be made");
    return;
  }
  OvlenRpc::LocalTransportOptions options;
  options.callDeadline = 60s;  // a poll may wait behind a whole batch
  options.firstRetry = 10ms;
  options.lastRetry = 20ms;
  OvlenRpc::ScopedTransportFactory install(OvlenRpc::MakeLocalTransportFactory(options));
  const LONG n = static_cast<LONG>(state.range(0));
  double burstNs = 0, restoreNs = 0, burstRows = 0, restoreRows = 0;
  for (auto _ : state) {
    Sample sample;
    std::string why;
    if (!BurstThenRestore(n, &sample, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(sample.restore).count());
    burstNs += Nanoseconds(sample.burst);
    restoreNs += Nanoseconds(sample.restore);
    burstRows += sample.burstRowsPerBatch;
    restoreRows += sample.restoreRowsPerBatch;
  }
  const auto average = benchmark::Counter::kAvgIterations;
  state.counters["restore_ns"] = benchmark::Counter(restoreNs, average);
  state.counters["burst_ns"] = benchmark::Counter(burstNs, average);
  state.counters["restore_rows_per_GetData"] = benchmark::Counter(restoreRows, average);
  state.counters["burst_rows_per_GetData"] = benchmark::Counter(burstRows, average);
}

BENCHMARK(BM_DaemonRestore)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonRestore)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
