#include "Scenario.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "AnyThreadProbe.h"
#include "Clock.h"
#include "Host.h"
#include "Report.h"
#include "StatusLine.h"
#include "Summary.h"
#include "Verification.h"

namespace ovlen_demo {

namespace {


// What happens during the run, at a fraction of its duration.
enum class Step { CancelHalf, AgentFailed, AgentInitialized };

struct TimedStep {
  Step step;
  int numerator;
  int denominator;
  bool taken = false;
};

class Scenario {
 public:
  Scenario(const Options& options, DaemonControl& daemon, std::FILE* out, const std::atomic<bool>& interrupted)
      : m_options(options), m_daemon(daemon), m_out(out), m_interrupted(interrupted) {
    // In this order when several fall due at once.
    if (options.cancelHalf) m_timeline.push_back(TimedStep{Step::CancelHalf, 1, 2});
    if (options.events) {
      m_timeline.push_back(TimedStep{Step::AgentFailed, 3, 10});
      m_timeline.push_back(TimedStep{Step::AgentInitialized, 4, 10});
    }
  }

  int Run();

 private:
  void RunLoop(Host& host, StatusLine& status, Clock::time_point start, Clock::time_point end);
  void TakeDueSteps(Host& host, Clock::duration elapsed, Clock::duration total);
  // Drains, compares the keys with the daemon's, simulates its quit and
  // cancels the rest.
  void Finish(Host& host, AnyThreadProbe& probe, Summary& summary);
  void FillSummary(const Host& host, const AnyThreadProbe& probe, Summary& summary) const;

  const Options& m_options;
  DaemonControl& m_daemon;
  std::FILE* m_out;
  const std::atomic<bool>& m_interrupted;
  std::vector<TimedStep> m_timeline;

  // Lifecycle events the daemon was told to send.
  int m_agentFailedSent = 0;
  int m_agentInitializedSent = 0;
  int m_daemonQuitSent = 0;
  MirqStatus m_mirqBeforeQuit = MirqStatus::Unknown;
};

int Scenario::Run() {
  ovlen::refdaemon::Config config = m_daemon.GetConfig();
  config.updatesPerSecond = m_options.rate * static_cast<double>(m_options.ids);  // spread over every key
  config.mirqDelay = std::chrono::milliseconds(m_options.mirqDelayMs);
  config.mirqScript.clear();
  m_daemon.Configure(config);
  m_daemon.ResetCounters();

  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_options.duration));
  StatusLine status(m_out, m_options.quiet, m_options.duration, start);
  Host host(status, start);

  // This thread becomes the window thread: every listener call arrives here.
  // A daemon in another process may take a moment to accept the batcher's
  // connection; subscribe once it counts one client more.
  const size_t clientsBefore = m_daemon.ClientCount();
  host.Open();
  host.PumpUntil([&] { return m_daemon.ClientCount() > clientsBefore; }, std::chrono::seconds(10));
  Summary summary;
  {
    host.SubscribeAll(m_options.ids, m_options.types);
    AnyThreadProbe probe(host.Batcher(), host.KeptTopics());

    RunLoop(host, status, start, end);
    summary.interrupted = m_interrupted.load();
    const Clock::time_point stopped = Clock::now();
    summary.elapsed = Seconds(stopped - start);
    status.Tick(stopped, host.Figures(), true);
    Finish(host, probe, summary);
    FillSummary(host, probe, summary);
  }
  host.Close();

  const Verdict verdict = VerifySummary(summary);
  PrintSummary(summary, verdict, m_out);
  bool jsonOk = true;
  if (m_options.json) jsonOk = WriteJson(summary, verdict, m_options.jsonPath);
  if (summary.interrupted) return 130;
  return verdict.Ok() && jsonOk ? 0 : 1;
}

void Scenario::RunLoop(Host& host, StatusLine& status, Clock::time_point start, Clock::time_point end) {
  const Clock::duration total = end - start;
  while (!m_interrupted.load()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    if (now >= status.NextTick()) status.Tick(now, host.Figures(), false);
    TakeDueSteps(host, now - start, total);
    // Wait for messages until the next tick, and briefly enough to notice
    // Ctrl-C (the handler only sets a flag).
    const Clock::time_point until = std::min({status.NextTick(), end, now + std::chrono::milliseconds(100)});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::max<long long>(wait, 0)), QS_ALLINPUT);
    host.Pump();
  }
}

void Scenario::TakeDueSteps(Host& host, Clock::duration elapsed, Clock::duration total) {
  for (TimedStep& t : m_timeline) {
    if (t.taken || elapsed < total * t.numerator / t.denominator) continue;
    t.taken = true;
    switch (t.step) {
      case Step::CancelHalf:
        host.CancelHalf();
        break;
      case Step::AgentFailed:
        m_daemon.Simulate(DaemonControl::Event::AgentFailed);
        ++m_agentFailedSent;
        break;
      case Step::AgentInitialized:
        m_daemon.Simulate(DaemonControl::Event::AgentInitialized);
        ++m_agentInitializedSent;
        break;
    }
  }
}

void Scenario::Finish(Host& host, AnyThreadProbe& probe, Summary& s) {
  probe.Stop();
  // Stop the source and take in what is still pending: then every update of
  // a kept key must have reached its topic.
  m_daemon.SetUpdateRate(0);
  s.drained = host.PumpUntil([this] { return m_daemon.Idle(); }, std::chrono::seconds(10));
  host.Pump();
  // Every key the daemon knows, in one request.
  std::map<uint64_t, ovlen::refdaemon::KeyState> daemonKeys;
  for (auto& [key, state] : m_daemon.Keys()) daemonKeys.emplace(key, state);
  std::vector<KeyAtEnd> keys;
  for (const Topic& topic : host.Statistics().Topics()) {
    const auto found = daemonKeys.find(topic.key);
    if (found == daemonKeys.end()) continue;
    const ovlen::refdaemon::KeyState& state = found->second;
    keys.push_back(KeyAtEnd{topic.cancelled, state.live, state.updatesProduced, state.sequence, topic.lastSequence});
  }
  const KeyTally tally = TallyKeys(keys);
  s.keptProduced = tally.keptProduced;
  s.lost = tally.lost;
  s.cancelledStillLive = tally.cancelledStillLive;
  const ovlen::refdaemon::Counters totals = m_daemon.Totals();
  s.daemonUpdates = totals.updatesProduced;
  s.daemonNotices = totals.noticesSent;
  s.notesCounted = m_daemon.MessageCount(AnyThreadProbe::kNoteName);

  if (m_options.events) {
    m_mirqBeforeQuit = host.Statistics().Mirq();
    m_daemon.Simulate(DaemonControl::Event::DaemonQuit);
    ++m_daemonQuitSent;
    host.PumpUntil([&host] { return host.Lifecycle().daemonClosed > 0; }, std::chrono::seconds(5));
  }
  // Cancel what is left; the daemon must end up with no topics.
  host.CancelAll();
  s.noTopicsLeft = host.PumpUntil([this] { return m_daemon.Totals().topicsLive == 0; }, std::chrono::seconds(5));
}

void Scenario::FillSummary(const Host& host, const AnyThreadProbe& probe, Summary& s) const {
  s.duration = m_options.duration;
  s.types = m_options.types;
  s.rate = m_options.rate * static_cast<double>(m_options.ids);
  const size_t subscribed = host.Statistics().Topics().size();
  s.subscribed = static_cast<long>(subscribed);
  s.cancelledHalfWay = host.CancelledHalf() ? static_cast<long>(subscribed / 2) : 0;
  host.Statistics().Fill(s);
  if (m_daemonQuitSent > 0) {
    s.mirqAfterQuitSeen = true;
    s.mirqAfterQuit = s.mirq;
    s.mirq = m_mirqBeforeQuit;
  }
  s.perIdCalls = probe.perIdCalls.load();
  s.perIdWithData = probe.perIdWithData.load();
  s.perIdBad = probe.perIdBad.load();
  s.echoOk = probe.echoOk.load();
  s.echoBad = probe.echoBad.load();
  s.notesSent = probe.notesSent.load();
  s.probeThrew = probe.failedWithException.load();
  s.agentFailedSent = m_agentFailedSent;
  s.agentInitializedSent = m_agentInitializedSent;
  s.daemonQuitSent = m_daemonQuitSent;
  s.agentFailed = host.Lifecycle().agentFailed;
  s.agentInitialized = host.Lifecycle().agentInitialized;
  s.daemonClosed = host.Lifecycle().daemonClosed;
  s.mirqDelayMs = m_options.mirqDelayMs;
}

}  // namespace

int RunScenario(const Options& options, DaemonControl& daemon, std::FILE* out, const std::atomic<bool>& interrupted) {
  return Scenario(options, daemon, out, interrupted).Run();
}

}  // namespace ovlen_demo
