// ovlen-demo: an add-in host over the embedded reference daemon.
//
// The main thread is the window thread: it creates the function batcher,
// registers a lifecycle listener, subscribes --ids keys spread over --types
// function types, and runs a message loop. Each type's listener fetches the
// type's updated entries when told that data is ready and applies them. A
// second thread exercises the calls allowed on any thread (per-key fetches
// and pass-through messages). At the end the source is stopped, the last
// entries are drained, the host's totals are checked against the daemon's,
// and a summary is printed. Exit status: 0 when every check held, 1 when one
// failed, 130 after Ctrl-C, 2 on a usage error.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "LatencyHistogram.h"
#include "Options.h"
#include "OvlenFunctionBatcher.h"
#include "Report.h"
#include "logging/LogSettings.h"
#include "refdaemon/EmbeddedDaemon.h"
#include "registry/RequestKey.h"

namespace ovlen_demo {
namespace {

using Clock = std::chrono::steady_clock;
using Batcher = COvlenFunctionBatcher;
using ovlen::refdaemon::Config;
using ovlen::refdaemon::Counters;
using ovlen::refdaemon::Engine;

// --- Ctrl-C -----------------------------------------------------------------

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#if defined(_WIN32)
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    g_interrupted.store(true);
    return TRUE;
  }
  return FALSE;
}
void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
#else
// A second Ctrl-C ends the process at once.
extern "C" void OnSignal(int signal) {
  g_interrupted.store(true);
  std::signal(signal, SIG_DFL);
}
void InstallInterruptHandler() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}
#endif

bool IsTerminal(std::FILE* f) {
#if defined(_WIN32)
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- RAII helpers -------------------------------------------------------------

// Owns a SAFEARRAY handed over by the batcher.
class OwnedArray {
 public:
  OwnedArray() = default;
  ~OwnedArray() {
    if (m_array != nullptr) SafeArrayDestroy(m_array);
  }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  SAFEARRAY** out() { return &m_array; }
  SAFEARRAY* get() const { return m_array; }

 private:
  SAFEARRAY* m_array = nullptr;
};

// SafeArrayAccessData for a scope.
class ArrayAccess {
 public:
  explicit ArrayAccess(SAFEARRAY* array) : m_array(array) {
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(m_array, &data))) m_cells = static_cast<VARIANT*>(data);
  }
  ~ArrayAccess() {
    if (m_cells != nullptr) SafeArrayUnaccessData(m_array);
  }
  ArrayAccess(const ArrayAccess&) = delete;
  ArrayAccess& operator=(const ArrayAccess&) = delete;
  VARIANT* cells() const { return m_cells; }

 private:
  SAFEARRAY* m_array;
  VARIANT* m_cells = nullptr;
};

// --- The host ---------------------------------------------------------------

struct Topic {
  LONG id = 0;
  TALQ::EFunctionType type{};
  RequestKey key = 0;
  bool cancelled = false;
  uint64_t lastSequence = 0;  // latest sequence number applied
  uint64_t updates = 0;       // updates received (sequence steps)
  uint64_t entries = 0;       // entries applied
  double value = 0.0;
};

class Host;

// The data-ready listener of one function type; all keys of the type share it.
class TypeListener final : public Batcher::IOvlenFunctionBatcherListener {
 public:
  explicit TypeListener(Host& host) : m_host(host) {}
  LONG OnDataReady(TALQ::EFunctionType type) override;

 private:
  Host& m_host;
};

// Counts the daemon's and its agent's lifecycle events.
class LifecycleListener final : public Batcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  LONG OnDaemonClosed() override {
    ++daemonClosed;
    return 0;
  }
  LONG OnAgentFailed() override {
    ++agentFailed;
    return 0;
  }
  LONG OnAgentInitialized() override {
    ++agentInitialized;
    return 0;
  }
  int daemonClosed = 0;
  int agentFailed = 0;
  int agentInitialized = 0;
};

// Adds a lifecycle listener for a scope (window thread).
class ScopedEventsListener {
 public:
  ScopedEventsListener(Batcher& batcher, Batcher::IOvlenFunctionBatcherNQEventsListener* listener)
      : m_batcher(batcher), m_listener(listener) {
    m_batcher.AddNQEventsListener(m_listener);
  }
  ~ScopedEventsListener() { m_batcher.RemoveNQEventsListener(m_listener); }
  ScopedEventsListener(const ScopedEventsListener&) = delete;
  ScopedEventsListener& operator=(const ScopedEventsListener&) = delete;

 private:
  Batcher& m_batcher;
  Batcher::IOvlenFunctionBatcherNQEventsListener* m_listener;
};

// The calls that any thread may make, from a thread of their own: every
// 100 ms a per-key fetch of a kept key, a synchronous echo and an
// asynchronous note. Stopped and joined by its destructor.
class AnyThreadProbe {
 public:
  static constexpr wchar_t kEchoName[] = L"DemoEcho";
  static constexpr wchar_t kNoteName[] = L"DemoNote";

  AnyThreadProbe(Batcher& batcher, std::vector<Topic> keys)
      : m_batcher(batcher), m_keys(std::move(keys)), m_thread([this] { Run(); }) {}
  ~AnyThreadProbe() { Stop(); }
  AnyThreadProbe(const AnyThreadProbe&) = delete;
  AnyThreadProbe& operator=(const AnyThreadProbe&) = delete;

  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

  std::atomic<uint64_t> perIdCalls{0};
  std::atomic<uint64_t> perIdWithData{0};
  std::atomic<uint64_t> perIdUnknown{0};  // S_FALSE: the daemon has no such topic yet
  std::atomic<uint64_t> perIdBad{0};
  std::atomic<uint64_t> echoOk{0};
  std::atomic<uint64_t> echoBad{0};
  std::atomic<uint64_t> notesSent{0};
  std::atomic<bool> failedWithException{false};

 private:
  void Run() {
    try {
      size_t next = 0;
      while (!m_stop.load()) {
        if (!m_keys.empty()) {
          ProbeKey(m_keys[next % m_keys.size()]);
          ++next;
        }
        Echo(static_cast<LONG>(next));
        for (int i = 0; i < 10 && !m_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (...) {
      failedWithException.store(true);
    }
  }

  void ProbeKey(const Topic& topic) {
    CComVariant reply;
    m_batcher.GetUpdatedDataPerId(topic.type, topic.key, reply);
    ++perIdCalls;
    if (reply.vt == VT_EMPTY) {
      ++perIdUnknown;
      return;
    }
    if (reply.vt != (VT_ARRAY | VT_VARIANT) || reply.parray == nullptr) {
      ++perIdBad;
      return;
    }
    // One entry: {column, 0}.
    LONG index[2] = {ovlen::refdaemon::kColumnKey, 0};
    CComVariant key, sequence;
    const bool gotKey = SUCCEEDED(SafeArrayGetElement(reply.parray, index, &key));
    index[0] = ovlen::refdaemon::kColumnSequence;
    const bool gotSequence = SUCCEEDED(SafeArrayGetElement(reply.parray, index, &sequence));
    if (!gotKey || !gotSequence || key.vt != VT_UI8 || key.ullVal != topic.key || sequence.vt != VT_UI8) {
      ++perIdBad;
    } else if (sequence.ullVal > 0) {
      ++perIdWithData;
    }
  }

  void Echo(LONG n) {
    const TALQ::EFunctionType type = m_keys.empty() ? TALQ::FUNCTION_TYPE_NONE : m_keys.front().type;
    wchar_t echoName[sizeof(kEchoName) / sizeof(wchar_t)];
    std::memcpy(echoName, kEchoName, sizeof(kEchoName));
    CComVariant payload(L"probe");
    CComVariant reply;
    m_batcher.SendMessageSync(type, echoName, payload, reply);
    // The daemon echoes the envelope: {VT_I4 type, payload}.
    bool ok = false;
    if (reply.vt == (VT_ARRAY | VT_VARIANT) && reply.parray != nullptr) {
      LONG i = 1;
      CComVariant echoed;
      ok = SUCCEEDED(SafeArrayGetElement(reply.parray, &i, &echoed)) && echoed.vt == VT_BSTR &&
           std::wcscmp(echoed.bstrVal, L"probe") == 0;
    }
    ++(ok ? echoOk : echoBad);

    wchar_t noteName[sizeof(kNoteName) / sizeof(wchar_t)];
    std::memcpy(noteName, kNoteName, sizeof(kNoteName));
    CComVariant note(n);
    m_batcher.SendMessageAsync(type, noteName, note);
    ++notesSent;
  }

  Batcher& m_batcher;
  const std::vector<Topic> m_keys;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: starts after the members it uses
};

const char* MirqName(Batcher::MIRQ_STATUS s) {
  switch (s) {
    case Batcher::MIRQ_STATUS_UNKNOWN: return "unknown";
    case Batcher::MIRQ_STATUS_PENDING: return "pending";
    case Batcher::MIRQ_STATUS_SUCCEEDED: return "succeeded";
    case Batcher::MIRQ_STATUS_FAILED: return "failed";
  }
  return "?";
}

class Host {
 public:
  Host(const Options& options, Engine& engine, std::FILE* out)
      : m_options(options), m_engine(engine), m_out(out), m_terminal(IsTerminal(out)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the host; returns the exit status.
  int Run();
  LONG OnDataReady(TALQ::EFunctionType type);

 private:
  void SubscribeAll();
  void CancelHalf();
  void CancelAll();
  void ApplyEntries(SAFEARRAY* data, LONG count);
  void RunLoop();
  // Dispatches queued messages (a bounded number, so that the loop keeps its
  // clock) and notes the MIRQ status.
  void Pump();
  // Pumps until `done` holds or `timeout` passes.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds timeout);
  void Tick(Clock::time_point now, bool final);
  // How often the status line is written: in place on a terminal, a line a
  // second otherwise.
  Clock::duration TickPeriod() const {
    return m_terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
  }
  void NoteMirq();
  // Drains, checks the daemon's view, simulates its quit and cancels the rest.
  void Finish(AnyThreadProbe& probe);
  Summary MakeSummary(const AnyThreadProbe& probe) const;

  const Options& m_options;
  Engine& m_engine;
  std::FILE* m_out;
  const bool m_terminal;

  std::vector<TALQ::EFunctionType> m_types;
  std::vector<std::unique_ptr<TypeListener>> m_listeners;
  std::vector<Topic> m_topics;
  std::unordered_map<RequestKey, size_t> m_index;
  LifecycleListener m_lifecycle;
  // After the listeners: on every path the batcher goes before they do.
  std::shared_ptr<Batcher> m_batcher;

  Clock::time_point m_start;
  Clock::time_point m_end;
  long m_live = 0;
  bool m_cancelledHalf = false;
  Clock::time_point m_cancelTime;

  // Totals of the window thread.
  uint64_t m_notifications = 0;
  uint64_t m_fetches = 0;
  uint64_t m_emptyFetches = 0;
  uint64_t m_failedFetches = 0;
  uint64_t m_entries = 0;
  uint64_t m_updates = 0;
  uint64_t m_badEntries = 0;
  uint64_t m_unknownKeys = 0;
  uint64_t m_outOfOrder = 0;
  uint64_t m_lateAfterCancel = 0;
  LatencyHistogram m_latency;

  // The status line: totals at recent ticks, latency of the last ~second.
  struct Sample {
    Clock::time_point at;
    uint64_t updates;
    uint64_t notifications;
  };
  std::vector<Sample> m_samples;
  LatencyHistogram m_windowLatency;
  LatencyHistogram m_previousWindowLatency;
  Clock::time_point m_nextTick;
  Clock::time_point m_windowStart;
  size_t m_statusWidth = 0;

  // MIRQ status and when each state was first seen.
  Batcher::MIRQ_STATUS m_mirq = Batcher::MIRQ_STATUS_UNKNOWN;
  double m_mirqPendingAt = -1;
  double m_mirqSucceededAt = -1;

  // Lifecycle events sent by the daemon.
  int m_agentFailedSent = 0;
  int m_agentInitializedSent = 0;
  int m_daemonQuitSent = 0;

  // End of run.
  bool m_interrupted = false;
  double m_elapsed = 0;
  bool m_drained = false;
  uint64_t m_lost = 0;
  uint64_t m_keptProduced = 0;
  bool m_cancelsReached = true;
  bool m_allCancelsReached = true;
  Counters m_daemonTotals;
  uint64_t m_notesCounted = 0;
};

LONG TypeListener::OnDataReady(TALQ::EFunctionType type) { return m_host.OnDataReady(type); }

LONG Host::OnDataReady(TALQ::EFunctionType type) {
  ++m_notifications;
  LONG count = -1;
  OwnedArray data;
  m_batcher->GetAllUpdatedData(type, 0, &count, data.out());
  if (data.get() == nullptr) {
    ++m_failedFetches;
    return 0;
  }
  ++m_fetches;
  if (count == 0) ++m_emptyFetches;
  ApplyEntries(data.get(), count);
  return 0;
}

void Host::ApplyEntries(SAFEARRAY* data, LONG count) {
  using namespace ovlen::refdaemon;
  LONG columnsLow = 0, columnsHigh = -1, entriesLow = 0;
  if (SafeArrayGetDim(data) != 2 || FAILED(SafeArrayGetLBound(data, 1, &columnsLow)) ||
      FAILED(SafeArrayGetUBound(data, 1, &columnsHigh)) || FAILED(SafeArrayGetLBound(data, 2, &entriesLow)) ||
      columnsLow != 0 || columnsHigh != kColumnCount - 1 || entriesLow != 0) {
    ++m_badEntries;
    return;
  }
  if (count == 0) return;
  ArrayAccess access(data);
  if (access.cells() == nullptr) {
    ++m_badEntries;
    return;
  }
  const uint64_t now = Engine::NowMicros();
  const bool pastCancelGrace = m_cancelledHalf && Clock::now() > m_cancelTime + std::chrono::seconds(1);
  for (LONG e = 0; e < count; ++e) {
    // First index fastest: the columns of one entry are adjacent.
    const VARIANT* cell = access.cells() + static_cast<size_t>(e) * kColumnCount;
    const VARIANT& key = cell[kColumnKey];
    const VARIANT& value = cell[kColumnValue];
    const VARIANT& sequence = cell[kColumnSequence];
    const VARIANT& time = cell[kColumnTime];
    if (key.vt != VT_UI8 || value.vt != VT_R8 || sequence.vt != VT_UI8 || time.vt != VT_UI8) {
      ++m_badEntries;
      continue;
    }
    const auto found = m_index.find(key.ullVal);
    if (found == m_index.end()) {
      ++m_unknownKeys;
      continue;
    }
    Topic& topic = m_topics[found->second];
    if (sequence.ullVal <= topic.lastSequence) {
      ++m_outOfOrder;
      continue;
    }
    if (topic.cancelled && pastCancelGrace) ++m_lateAfterCancel;
    // Updates of a key between two fetches are conflated into one entry; the
    // sequence number says how many there were.
    const uint64_t steps = sequence.ullVal - topic.lastSequence;
    topic.lastSequence = sequence.ullVal;
    topic.updates += steps;
    ++topic.entries;
    topic.value = value.dblVal;
    m_updates += steps;
    ++m_entries;
    const uint64_t latencyNs = now > time.ullVal ? (now - time.ullVal) * 1000 : 0;
    m_latency.Record(latencyNs);
    m_windowLatency.Record(latencyNs);
  }
}

void Host::SubscribeAll() {
  const DWORD pid = GetCurrentProcessId();
  for (long t = 1; t <= m_options.types; ++t) {
    m_types.push_back(static_cast<TALQ::EFunctionType>(t));
    m_listeners.push_back(std::make_unique<TypeListener>(*this));
  }
  m_topics.reserve(static_cast<size_t>(m_options.ids));
  m_index.reserve(static_cast<size_t>(m_options.ids));
  for (long i = 0; i < m_options.ids; ++i) {
    const size_t t = static_cast<size_t>(i % m_options.types);
    Topic topic;
    topic.id = static_cast<LONG>(1000 + i);
    topic.type = m_types[t];
    // The key the batcher composes; the daemon's entries carry it.
    topic.key = ovlen::ComposeRequestKey(topic.type, pid, topic.id);
    // The parameters travel with the subscription; the batcher copies them.
    wchar_t text[64];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"field=last;id=%ld", static_cast<long>(topic.id));
    CComVariant params(text);
    m_index.emplace(topic.key, m_topics.size());
    m_topics.push_back(topic);
    m_batcher->Subscribe(m_listeners[t].get(), topic.type, topic.id, params);
    ++m_live;
  }
}

void Host::CancelHalf() {
  for (size_t i = 1; i < m_topics.size(); i += 2) {
    Topic& topic = m_topics[i];
    m_batcher->Cancel(topic.type, topic.id);
    topic.cancelled = true;
    --m_live;
  }
  m_cancelledHalf = true;
  m_cancelTime = Clock::now();
}

void Host::CancelAll() {
  for (Topic& topic : m_topics) {
    if (topic.cancelled) continue;
    m_batcher->Cancel(topic.type, topic.id);
    topic.cancelled = true;
    --m_live;
  }
}

void Host::NoteMirq() {
  const Batcher::MIRQ_STATUS s = m_batcher->GetMirqStatus();
  if (s == m_mirq) return;
  m_mirq = s;
  const double at = Seconds(Clock::now() - m_start);
  if (s == Batcher::MIRQ_STATUS_PENDING && m_mirqPendingAt < 0) m_mirqPendingAt = at;
  if (s == Batcher::MIRQ_STATUS_SUCCEEDED && m_mirqSucceededAt < 0) m_mirqSucceededAt = at;
}

void Host::Pump() {
  MSG msg;
  for (int i = 0; i < 512 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  NoteMirq();
}

template <typename Done>
bool Host::PumpUntil(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Pump();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

void Host::Tick(Clock::time_point now, bool final) {
  m_nextTick = now + TickPeriod();
  // Rates over about the last second; latency over the last 0.5 to 1 s.
  m_samples.push_back(Sample{now, m_updates, m_notifications});
  while (m_samples.size() > 2 && now - m_samples[1].at >= std::chrono::seconds(1)) {
    m_samples.erase(m_samples.begin());
  }
  LatencyHistogram recent = m_previousWindowLatency;
  recent.Merge(m_windowLatency);
  if (now - m_windowStart >= std::chrono::milliseconds(500)) {
    m_previousWindowLatency = m_windowLatency;
    m_windowLatency.Clear();
    m_windowStart = now;
  }
  if (m_options.quiet) return;

  const Sample& first = m_samples.front();
  const double span = Seconds(now - first.at);
  const double updatesPerSecond = span > 0 ? static_cast<double>(m_updates - first.updates) / span : 0;
  const double notificationsPerSecond =
      span > 0 ? static_cast<double>(m_notifications - first.notifications) / span : 0;
  const std::string p50 = recent.Count() > 0 ? FormatNs(recent.Quantile(0.50)) : std::string("-");
  const std::string p99 = recent.Count() > 0 ? FormatNs(recent.Quantile(0.99)) : std::string("-");
  char line[256];
  const int n = std::snprintf(line, sizeof(line),
                              "%5.1fs/%.1fs  subs %ld  upd/s %.0f  notif/s %.0f  lat p50 %s p99 %s  MIRQ %s",
                              Seconds(now - m_start), m_options.duration, m_live, updatesPerSecond,
                              notificationsPerSecond, p50.c_str(), p99.c_str(), MirqName(m_mirq));
  const size_t width = n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0;
  if (m_terminal) {
    // Rewrite in place, blanking what a longer previous line left.
    const int pad = static_cast<int>(m_statusWidth > width ? m_statusWidth - width : 0);
    std::fprintf(m_out, "\r%s%*s", line, pad, "");
    if (final) std::fputc('\n', m_out);
    m_statusWidth = width;
  } else {
    std::fprintf(m_out, "%s\n", line);
  }
  std::fflush(m_out);
}

void Host::RunLoop() {
  const Clock::duration total = m_end - m_start;
  while (!g_interrupted.load()) {
    const Clock::time_point now = Clock::now();
    if (now >= m_end) break;
    if (now >= m_nextTick) Tick(now, false);
    const Clock::duration elapsed = now - m_start;
    if (m_options.cancelHalf && !m_cancelledHalf && elapsed >= total / 2) CancelHalf();
    if (m_options.events && m_agentFailedSent == 0 && elapsed >= total * 3 / 10) {
      m_engine.SimulateAgentFailed();
      ++m_agentFailedSent;
    }
    if (m_options.events && m_agentInitializedSent == 0 && elapsed >= total * 4 / 10) {
      m_engine.SimulateAgentInitialized();
      ++m_agentInitializedSent;
    }
    // Wait for messages until the next tick, and briefly enough to notice
    // Ctrl-C (the handler only sets a flag).
    const Clock::time_point until = std::min({m_nextTick, m_end, now + std::chrono::milliseconds(100)});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::max<long long>(wait, 0)), QS_ALLINPUT);
    Pump();
  }
}

int Host::Run() {
  Config config = m_engine.GetConfig();
  config.updatesPerSecond = m_options.rate * static_cast<double>(m_options.ids);  // spread over every key
  config.mirqDelay = std::chrono::milliseconds(m_options.mirqDelayMs);
  config.mirqScript.clear();
  m_engine.Configure(config);
  m_engine.ResetCounters();

  m_start = Clock::now();
  m_end = m_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_options.duration));
  m_windowStart = m_start;
  m_samples.push_back(Sample{m_start, 0, 0});
  m_nextTick = m_start + TickPeriod();

  // This thread becomes the window thread: every listener call arrives here.
  m_batcher = Batcher::GetFunctionBatcher();
  Summary summary;
  {
    ScopedEventsListener lifecycle(*m_batcher, &m_lifecycle);
    SubscribeAll();
    std::vector<Topic> kept;
    for (size_t i = 0; i < m_topics.size(); i += 2) kept.push_back(m_topics[i]);
    AnyThreadProbe probe(*m_batcher, std::move(kept));

    RunLoop();
    m_interrupted = g_interrupted.load();
    const Clock::time_point stopped = Clock::now();
    m_elapsed = Seconds(stopped - m_start);
    Tick(stopped, true);
    Finish(probe);
    summary = MakeSummary(probe);
  }
  // The last reference: the batcher is torn down here, on the window thread.
  m_batcher.reset();

  PrintSummary(summary, m_out);
  bool jsonOk = true;
  if (m_options.json) jsonOk = WriteJson(summary, m_options.jsonPath);
  if (m_interrupted) return 130;
  return summary.failures.empty() && jsonOk ? 0 : 1;
}

void Host::Finish(AnyThreadProbe& probe) {
  probe.Stop();
  // Stop the source and take in what is still pending: then every update of
  // a kept key must have reached its topic.
  m_engine.SetUpdateRate(0);
  m_drained = PumpUntil([this] { return m_engine.Idle(); }, std::chrono::seconds(10));
  Pump();
  for (const Topic& topic : m_topics) {
    const auto state = m_engine.Key(topic.key);
    if (!state) continue;
    if (topic.cancelled) {
      if (state->live) m_cancelsReached = false;
      continue;
    }
    m_keptProduced += state->updatesProduced;
    if (state->sequence > topic.lastSequence) m_lost += state->sequence - topic.lastSequence;
  }
  m_daemonTotals = m_engine.Totals();
  m_notesCounted = m_engine.MessageCount(AnyThreadProbe::kNoteName);

  if (m_options.events) {
    m_engine.SimulateDaemonQuit();
    ++m_daemonQuitSent;
    PumpUntil([this] { return m_lifecycle.daemonClosed > 0; }, std::chrono::seconds(5));
  }
  // Cancel what is left; the daemon must end up with no topics.
  CancelAll();
  m_allCancelsReached = PumpUntil([this] { return m_engine.Totals().topicsLive == 0; }, std::chrono::seconds(5));
}

Summary Host::MakeSummary(const AnyThreadProbe& probe) const {
  Summary s;
  s.duration = m_options.duration;
  s.elapsed = m_elapsed;
  s.interrupted = m_interrupted;
  s.types = m_options.types;
  s.rate = m_options.rate * static_cast<double>(m_options.ids);
  s.subscribed = static_cast<long>(m_topics.size());
  s.cancelledHalfWay = m_cancelledHalf ? static_cast<long>(m_topics.size() / 2) : 0;
  for (const Topic& topic : m_topics) ++(topic.updates > 0 ? s.keysWithData : s.keysWithoutData);
  s.notifications = m_notifications;
  s.fetches = m_fetches;
  s.emptyFetches = m_emptyFetches;
  s.entries = m_entries;
  s.updates = m_updates;
  s.daemonUpdates = m_daemonTotals.updatesProduced;
  s.daemonNotices = m_daemonTotals.noticesSent;
  s.keptProduced = m_keptProduced;
  s.lost = m_lost;
  s.latencySamples = m_latency.Count();
  s.p50 = m_latency.Quantile(0.50);
  s.p90 = m_latency.Quantile(0.90);
  s.p99 = m_latency.Quantile(0.99);
  s.max = m_latency.Max();
  s.perIdCalls = probe.perIdCalls.load();
  s.perIdWithData = probe.perIdWithData.load();
  s.echoOk = probe.echoOk.load();
  s.notesSent = probe.notesSent.load();
  s.notesCounted = m_notesCounted;
  s.agentFailed = m_lifecycle.agentFailed;
  s.agentInitialized = m_lifecycle.agentInitialized;
  s.daemonClosed = m_lifecycle.daemonClosed;
  s.mirq = MirqName(m_mirq);
  s.mirqPendingAt = m_mirqPendingAt;
  s.mirqSucceededAt = m_mirqSucceededAt;

  auto fail = [&s](std::string what) { s.failures.push_back(std::move(what)); };
  auto count = [](uint64_t n, const char* what) { return std::to_string(n) + " " + what; };
  if (s.keysWithoutData > 0) fail(std::to_string(s.keysWithoutData) + " subscriptions never received data");
  if (m_failedFetches > 0) fail(count(m_failedFetches, "fetches returned no array"));
  if (m_badEntries > 0) fail(count(m_badEntries, "malformed entries or replies"));
  if (m_unknownKeys > 0) fail(count(m_unknownKeys, "entries for keys never subscribed"));
  if (m_outOfOrder > 0) fail(count(m_outOfOrder, "entries with a stale sequence number"));
  if (m_lateAfterCancel > 0) fail(count(m_lateAfterCancel, "entries for cancelled keys more than 1s after the cancel"));
  if (!m_drained) fail("the daemon still had pending entries 10s after its source stopped");
  if (s.lost > 0) fail(count(s.lost, "updates of kept keys never received"));
  if (!m_cancelsReached) fail("a key cancelled half way was still live at the daemon");
  if (!m_allCancelsReached) fail("the daemon still had live topics 5s after the last cancel");
  if (probe.failedWithException.load()) fail("the any-thread calls threw an exception");
  if (probe.perIdBad.load() > 0) fail(count(probe.perIdBad.load(), "per-key fetches with a wrong reply"));
  if (s.perIdCalls > 0 && s.perIdWithData == 0) fail("no per-key fetch returned data");
  if (probe.echoBad.load() > 0) fail(count(probe.echoBad.load(), "sync pass-through messages not echoed"));
  if (s.notesCounted != s.notesSent) {
    fail("the daemon counted " + std::to_string(s.notesCounted) + " of " + std::to_string(s.notesSent) +
         " async pass-through messages");
  }
  if (s.agentFailed != m_agentFailedSent) fail("agent failures: " + std::to_string(s.agentFailed) + " of " + std::to_string(m_agentFailedSent) + " reached the listener");
  if (s.agentInitialized != m_agentInitializedSent) fail("agent initialisations: " + std::to_string(s.agentInitialized) + " of " + std::to_string(m_agentInitializedSent) + " reached the listener");
  if (s.daemonClosed != m_daemonQuitSent) fail("daemon quits: " + std::to_string(s.daemonClosed) + " of " + std::to_string(m_daemonQuitSent) + " reached the listener");
  const bool mirqDue = m_elapsed * 1000.0 > static_cast<double>(m_options.mirqDelayMs) + 1000.0;
  if (m_mirqPendingAt < 0 && m_mirqSucceededAt < 0) fail("no MIRQ status arrived");
  if (mirqDue && m_mirq != Batcher::MIRQ_STATUS_SUCCEEDED) fail(std::string("MIRQ status is ") + s.mirq);
  return s;
}

// Applies --log-file / --log-level over what the environment says.
void ConfigureLogs(const Options& options) {
  if (options.logFile.empty() && options.logLevel.empty()) return;
  TALQ::Logs::LogSettings settings = TALQ::Logs::SettingsFromEnvironment();
  if (!options.logFile.empty()) settings.filePath = options.logFile;
  if (!options.logLevel.empty()) {
    using TALQ::Logs::LogLevel;
    const std::string& l = options.logLevel;
    settings.minLevel = l == "trace"   ? LogLevel::Trace
                        : l == "debug" ? LogLevel::Debug
                        : l == "info"  ? LogLevel::Info
                        : l == "error" ? LogLevel::Error
                                       : LogLevel::Off;
  }
  TALQ::Logs::ConfigureLogging(settings);
}

}  // namespace
}  // namespace ovlen_demo

int main(int argc, char** argv) {
  using namespace ovlen_demo;
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  // With the JSON on standard output, the human-readable lines go to stderr.
  std::FILE* out = options.json && options.jsonPath == "-" ? stderr : stdout;
  InstallInterruptHandler();
  ConfigureLogs(options);
  int status = 1;
  try {
    Host host(options, ovlen::refdaemon::EmbeddedDaemon::Instance(), out);
    status = host.Run();
  } catch (const CAtlException& e) {
    std::fprintf(stderr, "ovlen-demo: failed with HRESULT 0x%08lx\n",
                 static_cast<unsigned long>(static_cast<HRESULT>(e)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovlen-demo: failed: %s\n", e.what());
  }
  TALQ::Logs::FlushLogs();
  return status;
}
