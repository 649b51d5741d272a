// The NATS source end to end, each figure beside a baseline of the same
// iteration. Every iteration starts a nats-server of its own and ovlen-daemon
// (--source nats) in a child process; the benchmark thread is the host's
// window thread and pumps its messages while it waits (MsgWaitForMultipleObjects,
// 1 ms), in the scenario and in its baseline alike.
//
//   BM_NatsLatency       publish of one value to the host's listener holding
//                        it (OnDataReady, GetAllUpdatedData, value read), one
//                        message at a time: p50_ns, p99_ns. Baseline, the same
//                        messages: a libnats subscriber in this process,
//                        timed when its callback holds the value:
//                        base_p50_ns, base_p99_ns.
//   BM_NatsFanIn         100,000 subjects updated at 1,000,000 messages/s in
//                        all, by four publisher threads of this process. Over
//                        the daemon: the window thread's CPU (window_cpu_ms),
//                        the daemon's intake (daemon_in_per_s; lag_at_stop,
//                        messages published but not yet taken when the
//                        publishers stopped; drain_ms, the time after that
//                        until it had them all) and the latest-value check
//                        (stale_keys: keys whose last fetched value is not the
//                        last published). Baseline, the same publishing: a
//                        libnats subscriber of the 100,000 subjects in this
//                        process (global delivery, as the daemon) that posts
//                        each message to the window thread (PostMessageW, a
//                        refused post retried): base_window_cpu_ms,
//                        base_stale_keys, base_refused_posts. The CPU is
//                        the window thread's from the first message until
//                        every key holds its last value.
//   BM_NatsDaemonMemory  the daemon's resident memory per subscribed subject
//                        (bytes_per_subject, VmRSS after all are subscribed
//                        less before), against the simulated source's per
//                        topic with the same subscriptions (base_bytes_per_topic).
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "OvlenFunctionBatcher.h"
#include "batcher/RequestListeners.h"
#include "bench_daemon_support.h"
#include "bench_nats_support.h"
#include "bench_pump.h"
#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "rpc/LocalTransport.h"
#include "rpc/RpcTransport.h"
#include "testing/process/DaemonProcess.h"

namespace {

using namespace std::chrono_literals;
using Batcher = COvlenFunctionBatcher;
using Clock = std::chrono::steady_clock;
using ovlen::testing::DaemonProcess;
using ovlen_bench::DaemonFigures;
using ovlen_bench::NatsConnection;
using ovlen_bench::NatsServer;
using ovlen_bench::PumpPending;
using ovlen_bench::PumpUntil;

const TALQ::EFunctionType kType = static_cast<TALQ::EFunctionType>(3);
constexpr UINT kValueMessage = WM_APP + 7;

double ParseValue(const char* data, int length) {
  double v = 0;
  std::from_chars(data, data + length, v);
  return v;
}

// A BSTR parameter naming the subject (the default template is "{0}").
ovlen::ole::Variant SubjectParam(const std::string& subject) {
  ovlen::ole::Variant v;
  const std::wstring wide(subject.begin(), subject.end());
  v.get()->vt = VT_BSTR;
  v.get()->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return v;
}

std::string FanSubject(size_t i) { return "bench.fan." + std::to_string(i); }

// The host: keeps each identifier's last fetched value; `onValue` sees each
// entry as it is read. Window thread only.
class ValueListener final : public Batcher::IOvlenFunctionBatcherListener {
 public:
  explicit ValueListener(size_t keys) : values(keys, -1.0) {}
  LONG OnDataReady(TALQ::EFunctionType type) override {
    LONG count = -1;
    SAFEARRAY* handedOver = nullptr;
    batcher->GetAllUpdatedData(type, 0, &count, &handedOver);
    const ovlen::ole::SafeArray data(handedOver);
    if (data.get() == nullptr) return 0;
    m_entries.clear();
    if (!ovlen::protocol::ReadDataReply(data.get(), &m_entries)) return 0;
    for (const auto& e : m_entries) {
      const uint64_t id = e.key & 0xFFFFFFFFu;  // the composed key's identifier
      if (id < values.size()) values[id] = e.value;
      if (onValue) onValue(id, e.value);
    }
    return 0;
  }
  std::vector<double> values;
  std::function<void(uint64_t, double)> onValue;
  Batcher* batcher = nullptr;

 private:
  std::vector<ovlen::protocol::DataEntry> m_entries;
};

// A batcher on this (the window) thread; the destructor releases it and
// waits until it is gone, so that the next one starts with no live key.
class HostRun {
 public:
  explicit HostRun(size_t keys) : listener(keys), batcher(Batcher::GetFunctionBatcher()) {
    listener.batcher = batcher.get();
  }
  ~HostRun() {
    batcher.reset();
    PumpUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }, 30s);
    PumpPending();
    s_requestListeners.clear();
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  bool Connected() const {
    OvlenDeliveryStatistics stats;
    batcher->GetDeliveryStatistics(&stats);
    return stats.connected != FALSE;
  }
  void Subscribe(uint64_t key, const std::string& subject) {
    ovlen::ole::Variant param = SubjectParam(subject);
    batcher->Subscribe(&listener, kType, static_cast<LONG>(key), *param.get());
  }

  ValueListener listener;
  std::shared_ptr<Batcher> batcher;
};

// The daemon of an iteration over `server`, or the simulated source when
// `url` is empty, with a control connection once it listens.
struct Daemon {
  explicit Daemon(const std::string& url)
      : process(ovlen_bench::kNatsBatcherService,
                url.empty() ? std::vector<std::string>{"--rate", "0"}
                            : std::vector<std::string>{"--source", "nats", "--nats-url", url}) {}
  bool Start(std::string* why) {
    if (!process.Start()) {
      *why = "the daemon did not start: " + process.Error();
      return false;
    }
    figures = std::make_unique<DaemonFigures>();
    return true;
  }
  DaemonProcess process;
  std::unique_ptr<DaemonFigures> figures;
};

// Installs the local transport for a benchmark's lifetime: the default
// options but for a longer call deadline and, as a lever, the spin of a
// synchronous call before it sleeps.
class Transport {
 public:
  explicit Transport(std::chrono::microseconds spin = OvlenRpc::LocalTransportOptions{}.spinBeforeWait)
      : m_install(MakeFactory(spin)) {}

 private:
  static std::shared_ptr<OvlenRpc::ITransportFactory> MakeFactory(std::chrono::microseconds spin) {
    OvlenRpc::LocalTransportOptions options;
    options.callDeadline = 60s;
    options.firstRetry = 10ms;
    options.lastRetry = 20ms;
    options.spinBeforeWait = spin;
    return OvlenRpc::MakeLocalTransportFactory(options);
  }
  OvlenRpc::ScopedTransportFactory m_install;
};

// Waits (pumping) until the daemon has `n` subjects on the bus.
bool WaitSubscribed(Daemon& daemon, uint64_t n, Clock::duration timeout) {
  uint64_t seen = 0;
  return PumpUntil(
      [&] {
        if (const auto s = daemon.figures->SubjectsSubscribed()) seen = *s;
        return seen >= n;
      },
      timeout);
}

// ---------------------------------------------------------------- latency

struct LatencySample {
  std::atomic<double> value{-1};
  std::atomic<int64_t> at{0};
};

void OnLatencyMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* sample = static_cast<LatencySample*>(closure);
  const double v = ParseValue(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  const int64_t now = Clock::now().time_since_epoch().count();
  natsMsg_Destroy(msg);
  sample->at.store(now, std::memory_order_relaxed);
  sample->value.store(v, std::memory_order_release);
}

bool MeasureLatency(int messages, ovlen_bench::LatencySamples* host, ovlen_bench::LatencySamples* direct,
                    std::string* why) {
  NatsServer server;
  if (!server.ok()) return *why = server.Error(), false;
  Daemon daemon(server.Url());
  if (!daemon.Start(why)) return false;
  HostRun run(1);
  if (!PumpUntil([&] { return run.Connected(); }, 10s)) return *why = "no connection to the daemon", false;
  const std::string subject = "bench.latency";
  double hostValue = -1;
  Clock::time_point hostAt;
  run.listener.onValue = [&](uint64_t, double v) {
    hostAt = Clock::now();
    hostValue = v;
  };
  run.Subscribe(0, subject);
  if (!WaitSubscribed(daemon, 1, 20s)) return *why = "the daemon did not subscribe the subject", false;

  LatencySample sample;  // outlives the connection that calls into it
  NatsConnection subscriber(server.Url(), false);
  NatsConnection publisher(server.Url(), false, true);
  if (!subscriber.ok() || !publisher.ok()) return *why = subscriber.Error() + " / " + publisher.Error(), false;
  natsSubscription* subscription = nullptr;
  if (natsConnection_Subscribe(&subscription, subscriber.connection, subject.c_str(), &OnLatencyMessage,
                               &sample) != NATS_OK) {
    return *why = "the direct subscription failed", false;
  }
  bool ok = natsConnection_Flush(subscriber.connection) == NATS_OK;
  if (!ok) *why = "the direct subscription did not reach the server";
  const int warmup = 50;
  for (int i = 1; i <= warmup + messages && ok; ++i) {
    const std::string payload = std::to_string(i);
    const double want = i;
    const auto sent = Clock::now();
    natsConnection_Publish(publisher.connection, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
    ok = PumpUntil([&] { return hostValue == want && sample.value.load(std::memory_order_acquire) == want; }, 5s);
    if (ok && i > warmup) {
      host->Add(hostAt - sent);
      direct->Add(Clock::duration(sample.at.load(std::memory_order_relaxed)) - sent.time_since_epoch());
    }
  }
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
  if (!ok && why->empty()) *why = "a value did not reach the host or the direct subscriber within 5 s";
  return ok;
}

void BM_NatsLatency(benchmark::State& state) {
  if (!DaemonProcess::PrepareEnvironment()) return state.SkipWithError("no private runtime directory");
  Transport transport;
  ovlen_bench::LatencySamples host, direct;
  for (auto _ : state) {
    std::string why;
    const auto start = Clock::now();
    if (!MeasureLatency(static_cast<int>(state.range(0)), &host, &direct, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  host.Report(state);
  state.counters["base_p50_ns"] = direct.Percentile(0.50);
  state.counters["base_p99_ns"] = direct.Percentile(0.99);
}

// ---------------------------------------------------------------- fan-in

constexpr size_t kPublishers = 4;

// Publishes `rate` messages/s in all for `duration` to `subjects` subjects:
// thread p takes subjects p, p + P, ...; each subject's values rise. The
// last value per subject stays in `last`.
struct Publishing {
  uint64_t sent = 0;
  Clock::duration took{};
  std::vector<double> last;
};

// `onDone` is called with the count once every thread has flushed.
Publishing Publish(const std::string& url, size_t subjects, double rate, Clock::duration duration,
                   const std::function<void(uint64_t)>& onDone) {
  Publishing result;
  result.last.assign(subjects, -1.0);
  std::vector<std::string> names(subjects);
  for (size_t i = 0; i < subjects; ++i) names[i] = FanSubject(i);
  std::atomic<uint64_t> sent{0};
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (size_t p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      NatsConnection connection(url, false);
      if (!connection.ok()) return;
      const double share = rate / kPublishers;
      const size_t mine = (subjects - p + kPublishers - 1) / kPublishers;
      uint64_t n = 0;
      char payload[32];
      for (;;) {
        const auto elapsed = Clock::now() - begin;
        if (elapsed >= duration) break;
        const double due = std::chrono::duration<double>(elapsed).count() * share;
        if (static_cast<double>(n) >= due) {
          std::this_thread::sleep_for(100us);
          continue;
        }
        for (int burst = 0; burst < 256; ++burst) {
          const size_t subject = p + kPublishers * static_cast<size_t>(n % mine);
          const double value = static_cast<double>(n / mine + 1);
          const auto end = std::to_chars(payload, payload + sizeof payload, value).ptr;
          if (natsConnection_Publish(connection.connection, names[subject].c_str(), payload,
                                     static_cast<int>(end - payload)) != NATS_OK) {
            break;
          }
          result.last[subject] = value;
          ++n;
        }
      }
      natsConnection_FlushTimeout(connection.connection, 10000);
      sent.fetch_add(n);
    });
  }
  for (auto& t : threads) t.join();
  result.took = Clock::now() - begin;
  result.sent = sent.load();
  onDone(result.sent);
  return result;
}

size_t StaleKeys(const std::vector<double>& have, const std::vector<double>& last) {
  size_t stale = 0;
  for (size_t i = 0; i < last.size(); ++i) stale += have[i] != last[i] ? 1 : 0;
  return stale;
}

// Runs the publishing on other threads while the window thread pumps, until
// the publishing is over and `have` holds every last value published (or
// 20 s after). *cpu gets the window thread's CPU from the first message on;
// *stale the keys still stale at the end.
Publishing PumpWhilePublishing(const std::string& url, size_t subjects, double rate, Clock::duration duration,
                               const std::vector<double>& have, const std::function<void(uint64_t)>& onDone,
                               double* cpu, double* stale) {
  std::atomic<bool> done{false};
  Publishing published;
  const double cpuStart = ovlen_bench::ThreadCpuSeconds();
  std::thread publisher([&] {
    published = Publish(url, subjects, rate, duration, [&](uint64_t sent) {
      onDone(sent);
      done.store(true);
    });
  });
  PumpUntil([&] { return done.load(); }, duration + 60s);
  publisher.join();
  // A check every 5 ms; its own CPU is left out of the figure.
  double checking = 0;
  auto lastCheck = Clock::now();
  PumpUntil(
      [&] {
        if (Clock::now() - lastCheck < 5ms) return false;
        lastCheck = Clock::now();
        const double before = ovlen_bench::ThreadCpuSeconds();
        const bool fresh = StaleKeys(have, published.last) == 0;
        checking += ovlen_bench::ThreadCpuSeconds() - before;
        return fresh;
      },
      20s);
  *cpu = ovlen_bench::ThreadCpuSeconds() - cpuStart - checking;
  *stale = static_cast<double>(StaleKeys(have, published.last));
  return published;
}

struct FanInFigures {
  double windowCpuS = 0;
  double publishedPerS = 0;
  double daemonInPerS = 0;
  double lagAtStop = 0;
  double drainS = 0;
  double staleKeys = 0;
  double baseWindowCpuS = 0;
  double basePublishedPerS = 0;
  double baseStaleKeys = 0;
  double baseRefusedPosts = 0;
};

bool FanInOverDaemon(size_t subjects, double rate, Clock::duration duration, FanInFigures* f, std::string* why) {
  NatsServer server;
  if (!server.ok()) return *why = server.Error(), false;
  Daemon daemon(server.Url());
  if (!daemon.Start(why)) return false;
  HostRun run(subjects);
  if (!PumpUntil([&] { return run.Connected(); }, 10s)) return *why = "no connection to the daemon", false;
  for (size_t i = 0; i < subjects; ++i) run.Subscribe(i, FanSubject(i));
  if (!WaitSubscribed(daemon, subjects, 60s)) return *why = "the daemon did not subscribe every subject", false;
  const uint64_t inBefore = daemon.figures->MessagesIn().value_or(0);

  // The daemon's intake, watched from a thread of its own so that the
  // window thread does nothing but the host's work.
  std::atomic<bool> watching{true};
  std::atomic<uint64_t> total{0};
  std::atomic<int64_t> stopAt{0};
  uint64_t inAtStop = 0;  // the watcher's until it is joined
  std::atomic<int64_t> allInAt{0};
  std::thread watcher([&] {
    DaemonFigures figures;
    bool noted = false;
    while (watching.load()) {
      const uint64_t in = figures.MessagesIn().value_or(inBefore) - inBefore;
      if (stopAt.load() != 0 && !noted) {
        noted = true;
        inAtStop = in;
      }
      if (noted && in >= total.load()) {
        allInAt.store(Clock::now().time_since_epoch().count());
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto begin = Clock::now();
  const Publishing published = PumpWhilePublishing(
      server.Url(), subjects, rate, duration, run.listener.values,
      [&](uint64_t sent) {
        total.store(sent);
        stopAt.store(Clock::now().time_since_epoch().count());
      },
      &f->windowCpuS, &f->staleKeys);
  PumpUntil([&] { return allInAt.load() != 0; }, 2s);
  watching.store(false);
  watcher.join();
  const Clock::time_point stop{Clock::duration(stopAt.load())};
  f->publishedPerS = static_cast<double>(published.sent) / std::chrono::duration<double>(published.took).count();
  f->lagAtStop = static_cast<double>(published.sent - std::min(published.sent, inAtStop));
  const Clock::time_point allIn{Clock::duration(allInAt.load())};
  if (allInAt.load() == 0) {
    *why = "the daemon did not take every message published (" + std::to_string(published.sent) + ")";
    return false;
  }
  f->drainS = std::chrono::duration<double>(allIn - stop).count();
  f->daemonInPerS = static_cast<double>(published.sent) / std::chrono::duration<double>(allIn - begin).count();
  return true;
}

// The direct subscriber's message: posted to the window as is (the subject's
// index and the value's bits); a refused post (the queue full) is retried.
struct DirectSubscriber {
  HWND window = nullptr;
  std::atomic<uint64_t> refused{0};
};
struct DirectSubject {
  DirectSubscriber* owner = nullptr;
  size_t index = 0;
};
std::vector<double>* g_directValues = nullptr;  // the window thread's

LRESULT CALLBACK DirectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kValueMessage) {
    (*g_directValues)[static_cast<size_t>(wParam)] = std::bit_cast<double>(static_cast<uint64_t>(lParam));
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void OnDirectMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* subject = static_cast<DirectSubject*>(closure);
  const double v = ParseValue(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  const auto bits = static_cast<LPARAM>(std::bit_cast<uint64_t>(v));
  while (!PostMessageW(subject->owner->window, kValueMessage, static_cast<WPARAM>(subject->index), bits)) {
    subject->owner->refused.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(50us);
  }
}

bool FanInDirect(size_t subjects, double rate, Clock::duration duration, FanInFigures* f, std::string* why) {
  NatsServer server;
  if (!server.ok()) return *why = server.Error(), false;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DirectWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OvlenBenchDirectSubscriber";
  static const ATOM atom = RegisterClassExW(&wc);
  (void)atom;
  DirectSubscriber owner;
  owner.window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (owner.window == nullptr) return *why = "CreateWindowExW failed", false;
  std::vector<double> values(subjects, -1.0);
  g_directValues = &values;
  bool ok = true;
  {
    std::vector<DirectSubject> closures(subjects);  // outlive the connection that calls into them
    NatsConnection connection(server.Url(), true);
    if (!connection.ok()) {
      *why = connection.Error();
      ok = false;
    }
    std::vector<natsSubscription*> subscriptions(subjects, nullptr);
    for (size_t i = 0; ok && i < subjects; ++i) {
      closures[i] = {&owner, i};
      ok = natsConnection_Subscribe(&subscriptions[i], connection.connection, FanSubject(i).c_str(),
                                    &OnDirectMessage, &closures[i]) == NATS_OK;
      if (!ok) *why = "a direct subscription failed";
    }
    if (ok) ok = natsConnection_Flush(connection.connection) == NATS_OK;
    if (ok) {
      const Publishing published = PumpWhilePublishing(server.Url(), subjects, rate, duration, values,
                                                       [](uint64_t) {}, &f->baseWindowCpuS, &f->baseStaleKeys);
      f->basePublishedPerS =
          static_cast<double>(published.sent) / std::chrono::duration<double>(published.took).count();
    }
    for (natsSubscription* s : subscriptions) {
      if (s != nullptr) {
        natsSubscription_Unsubscribe(s);
        natsSubscription_Destroy(s);
      }
    }
  }
  PumpPending();
  DestroyWindow(owner.window);
  g_directValues = nullptr;
  f->baseRefusedPosts = static_cast<double>(owner.refused.load());
  return ok;
}

void BM_NatsFanIn(benchmark::State& state) {
  if (!DaemonProcess::PrepareEnvironment()) return state.SkipWithError("no private runtime directory");
  Transport transport{std::chrono::microseconds(state.range(2))};
  const size_t subjects = static_cast<size_t>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  const auto duration = 3s;
  FanInFigures sum;
  for (auto _ : state) {
    FanInFigures f;
    std::string why;
    if (!FanInOverDaemon(subjects, rate, duration, &f, &why) || !FanInDirect(subjects, rate, duration, &f, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(f.windowCpuS);
    sum.windowCpuS += f.windowCpuS;
    sum.publishedPerS += f.publishedPerS;
    sum.daemonInPerS += f.daemonInPerS;
    sum.lagAtStop += f.lagAtStop;
    sum.drainS += f.drainS;
    sum.staleKeys += f.staleKeys;
    sum.baseWindowCpuS += f.baseWindowCpuS;
    sum.basePublishedPerS += f.basePublishedPerS;
    sum.baseStaleKeys += f.baseStaleKeys;
    sum.baseRefusedPosts += f.baseRefusedPosts;
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["window_cpu_ms"] = benchmark::Counter(sum.windowCpuS * 1e3, avg);
  state.counters["published_per_s"] = benchmark::Counter(sum.publishedPerS, avg);
  state.counters["daemon_in_per_s"] = benchmark::Counter(sum.daemonInPerS, avg);
  state.counters["lag_at_stop"] = benchmark::Counter(sum.lagAtStop, avg);
  state.counters["drain_ms"] = benchmark::Counter(sum.drainS * 1e3, avg);
  state.counters["stale_keys"] = benchmark::Counter(sum.staleKeys, avg);
  state.counters["base_window_cpu_ms"] = benchmark::Counter(sum.baseWindowCpuS * 1e3, avg);
  state.counters["base_published_per_s"] = benchmark::Counter(sum.basePublishedPerS, avg);
  state.counters["base_stale_keys"] = benchmark::Counter(sum.baseStaleKeys, avg);
  state.counters["base_refused_posts"] = benchmark::Counter(sum.baseRefusedPosts, avg);
}

// ---------------------------------------------------------------- memory

// The daemon's resident growth per topic for `subjects` subscriptions, over
// the bus (url) or the simulated source (empty url).
bool DaemonGrowth(const std::string& url, size_t subjects, double* perTopic, std::string* why) {
  Daemon daemon(url);
  if (!daemon.Start(why)) return false;
  HostRun run(subjects);
  if (!PumpUntil([&] { return run.Connected(); }, 10s)) return *why = "no connection to the daemon", false;
  if (!url.empty() && !PumpUntil([&] {
        const auto stats = daemon.figures->SourceStats();
        return stats && !stats->empty() && (*stats)[0] == 1;
      }, 10s)) {
    return *why = "the daemon did not connect to the bus", false;
  }
  std::this_thread::sleep_for(200ms);
  const double before = ovlen_bench::ResidentBytes(daemon.process.Pid());
  for (size_t i = 0; i < subjects; ++i) run.Subscribe(i, "bench.mem." + std::to_string(i));
  uint64_t live = 0;
  if (!PumpUntil([&] {
        live = daemon.figures->TopicsLive().value_or(live);
        return live >= subjects;
      }, 60s) ||
      (!url.empty() && !WaitSubscribed(daemon, subjects, 60s))) {
    return *why = "the daemon did not take every subscription", false;
  }
  std::this_thread::sleep_for(200ms);
  *perTopic = (ovlen_bench::ResidentBytes(daemon.process.Pid()) - before) / static_cast<double>(subjects);
  return true;
}

void BM_NatsDaemonMemory(benchmark::State& state) {
  if (!DaemonProcess::PrepareEnvironment()) return state.SkipWithError("no private runtime directory");
  Transport transport;
  const size_t subjects = static_cast<size_t>(state.range(0));
  double nats = 0, simulated = 0;
  for (auto _ : state) {
    NatsServer server;
    if (!server.ok()) return state.SkipWithError(server.Error().c_str());
    double a = 0, b = 0;
    std::string why;
    if (!DaemonGrowth(server.Url(), subjects, &a, &why) || !DaemonGrowth("", subjects, &b, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    nats += a;
    simulated += b;
    state.SetIterationTime(1);
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["bytes_per_subject"] = benchmark::Counter(nats, avg);
  state.counters["base_bytes_per_topic"] = benchmark::Counter(simulated, avg);
}

BENCHMARK(BM_NatsLatency)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Subjects, messages/s, the synchronous call's spin in microseconds (50:
// the default). The others are levers: a rate the daemon keeps up with, and
// a fetch that sleeps at once instead of spinning.
BENCHMARK(BM_NatsFanIn)
    ->ArgNames({"subjects", "rate", "spin_us"})
    ->Args({100000, 1000000, 50})
    ->Args({100000, 250000, 50})
    ->Args({100000, 1000000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NatsDaemonMemory)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
