#include "Scenario.h"

#include <windows.h>

#include <atlbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AnyThreadProbe.h"
#include "Clock.h"
#include "Host.h"
#include "Lifecycle.h"
#include "Report.h"
#include "StatusLine.h"
#include "Summary.h"
#include "Verification.h"
#include "rpc/LocalTransport.h"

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

// How long a control call is tried again while the daemon is away.
constexpr auto kControlPatience = std::chrono::seconds(10);

// A control call's failure for want of a daemon (it is being restarted).
bool NotConnected(const CAtlException& e) { return static_cast<HRESULT>(e) == OvlenRpc::kNotConnected; }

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
  // With --stall-window: once in each second of the run, the window thread
  // stops pumping (callbacks keep posting meanwhile).
  void StallIfDue(Clock::duration elapsed);
  // Runs a control call, again while it fails for want of a daemon, pumping
  // meanwhile (sleeping before the host exists). False, with a note, when no
  // daemon answered within kControlPatience; other failures are thrown.
  template <typename Call>
  bool Control(const char* what, Call call);
  // Has the daemon simulate `event` and tells the host it was sent.
  void Simulate(Host& host, SimulatedEvent event);
  // After each pump: a recovered connection reaches a new daemon, which gets
  // the run's configuration (its own is the command line's).
  void AfterPump(Host& host);
  // The daemon's production as last read, for what a killed one made.
  void ReadProduction(Host& host);
  // Brings the daemon back if need be, has every live key receive data from
  // it, stops its source, drains and reads its keys and totals: again (up to
  // three times) when the daemon is lost meanwhile.
  void FinalCheck(Host& host, Summary& summary);
  void WriteValues(const Host& host);
  // The final check, the simulated quit and the cancel of the rest.
  void Finish(Host& host, AnyThreadProbe& probe, Summary& summary);
  void FillSummary(const Host& host, const AnyThreadProbe& probe, Summary& summary) const;

  const Options& m_options;
  DaemonControl& m_daemon;
  std::FILE* m_out;
  const std::atomic<bool>& m_interrupted;
  std::vector<TimedStep> m_timeline;
  Host* m_host = nullptr;  // once it exists

  ovlen::refdaemon::Config m_config;  // the run's, its source's rate as now
  int m_configuredRecoveries = 0;     // recoveries whose daemon was configured
  int m_lossesSeen = 0;               // by ReadProduction's accounting
  uint64_t m_producedRead = 0;        // by the current daemon, last read
  uint64_t m_killedProducedRead = 0;  // by lost daemons, last read
  std::vector<std::string> m_notes;
  MirqStatus m_mirqBeforeQuit = MirqStatus::Unknown;
  long m_windowStalls = 0;  // seconds of the run whose stall was made
};

template <typename Call>
bool Scenario::Control(const char* what, Call call) {
  const auto deadline = Clock::now() + kControlPatience;
  for (int attempt = 0;; ++attempt) {
    try {
      call();
      if (attempt > 0) m_notes.push_back(std::string(what) + ": sent again once the daemon was back");
      return true;
    } catch (const CAtlException& e) {
      if (!NotConnected(e)) throw;
      if (Clock::now() >= deadline || m_interrupted.load()) {
        m_notes.push_back(std::string(what) + ": skipped, no daemon answered for 10s");
        return false;
      }
    }
    if (m_host != nullptr) {
      m_host->PumpUntil([] { return false; }, std::chrono::milliseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

int Scenario::Run() {
  Control("reading the configuration", [&] { m_config = m_daemon.GetConfig(); });
  m_config.updatesPerSecond = m_options.rate * static_cast<double>(m_options.ids);  // spread over every key
  m_config.mirqDelay = std::chrono::milliseconds(m_options.mirqDelayMs);
  m_config.mirqScript.clear();
  Control("configuring the daemon", [&] { m_daemon.Configure(m_config); });
  Control("resetting the counters", [&] { m_daemon.ResetCounters(); });

  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_options.duration));
  StatusLine status(m_out, m_options.quiet, m_options.duration, start);
  Host host(status, start);

  // This thread becomes the window thread: every listener call arrives here.
  // A daemon in another process may take a moment to accept the batcher's
  // connection; subscribe once it counts one connection of this host more.
  size_t clientsBefore = 0;
  Control("counting clients", [&] { clientsBefore = m_daemon.ClientCount(); });
  host.Open();
  m_host = &host;
  host.SetAfterPump([this, &host] { AfterPump(host); });
  host.PumpUntil(
      [&] {
        try {
          return m_daemon.ClientCount() > clientsBefore;
        } catch (const CAtlException& e) {
          if (!NotConnected(e)) throw;
          return false;
        }
      },
      std::chrono::seconds(10));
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
    OvlenDeliveryStatistics stats;
    host.Batcher().GetDeliveryStatistics(&stats);
    DeliveryFigures& d = summary.delivery;
    d.known = true;
    d.flushes = stats.flushes;
    d.rowsLastBatch = stats.rowsLastBatch;
    d.rowsPerBatchMean = stats.rowsPerBatchMean;
    d.failedSends = stats.failedSends;
    d.failedBuilds = stats.failedBuilds;
    d.retries = stats.retries;
    d.recordsPosted = stats.recordsPosted;
    d.recordsDispatched = stats.recordsDispatched;
    d.recordsDropped = stats.recordsDropped;
    d.recordsFolded = stats.recordsFolded;
    d.recordsWaitingPeak = stats.recordsWaitingPeak;
    d.dataReadySamples = stats.dataReadySamples;
    d.dataReadyP50Us = stats.dataReadyP50Us;
    d.dataReadyP99Us = stats.dataReadyP99Us;
    d.dataReadyMaxUs = stats.dataReadyMaxUs;
    d.connectionLosses = stats.connectionLosses;
    d.reconnections = stats.reconnections;
    d.syncCallsTimedOut = stats.syncCallsTimedOut;
  }
  host.SetAfterPump(nullptr);
  m_host = nullptr;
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
    if (now >= status.NextTick()) {
      status.Tick(now, host.Figures(), false);
      ReadProduction(host);
    }
    TakeDueSteps(host, now - start, total);
    StallIfDue(now - start);
    // Wait for messages until the next tick, and briefly enough to notice
    // Ctrl-C (the handler only sets a flag).
    const Clock::time_point until = std::min({status.NextTick(), end, now + std::chrono::milliseconds(100)});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::max<long long>(wait, 0)), QS_ALLINPUT);
    host.Pump();
  }
}

void Scenario::AfterPump(Host& host) {
  const LifecycleTally& tally = host.Tally();
  if (tally.Losses() > m_lossesSeen) {
    m_lossesSeen = tally.Losses();
    m_killedProducedRead += m_producedRead;
    m_producedRead = 0;
  }
  if (tally.Recoveries() > m_configuredRecoveries && tally.State() == LifecycleTally::Connection::Up) {
    m_configuredRecoveries = tally.Recoveries();
    Control("configuring the restarted daemon", [&] { m_daemon.Configure(m_config); });
  }
}

void Scenario::ReadProduction(Host& host) {
  if (host.Tally().State() != LifecycleTally::Connection::Up) return;
  try {
    m_producedRead = m_daemon.Totals().updatesProduced;
  } catch (const CAtlException& e) {
    if (!NotConnected(e)) throw;
  }
}

void Scenario::Simulate(Host& host, SimulatedEvent event) {
  const DaemonControl::Event sent = event == SimulatedEvent::AgentFailed        ? DaemonControl::Event::AgentFailed
                                    : event == SimulatedEvent::AgentInitialized ? DaemonControl::Event::AgentInitialized
                                                                                : DaemonControl::Event::DaemonQuit;
  if (Control("simulating a lifecycle event", [&] { m_daemon.Simulate(sent); })) host.NoteSimulated(event);
}

void Scenario::StallIfDue(Clock::duration elapsed) {
  if (m_options.stallWindowMs <= 0) return;
  // One stall per whole second since the start, the first after one second.
  if (elapsed < std::chrono::seconds(m_windowStalls + 1)) return;
  ++m_windowStalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(m_options.stallWindowMs));
}

void Scenario::TakeDueSteps(Host& host, Clock::duration elapsed, Clock::duration total) {
  for (TimedStep& t : m_timeline) {
    if (t.taken || elapsed < total * t.numerator / t.denominator) continue;
    // A simulated event waits for the batcher to be connected again.
    if (t.step != Step::CancelHalf && host.Tally().State() != LifecycleTally::Connection::Up) continue;
    t.taken = true;
    switch (t.step) {
      case Step::CancelHalf:
        host.CancelHalf();
        break;
      case Step::AgentFailed:
        Simulate(host, SimulatedEvent::AgentFailed);
        break;
      case Step::AgentInitialized:
        Simulate(host, SimulatedEvent::AgentInitialized);
        break;
    }
  }
}

void Scenario::FinalCheck(Host& host, Summary& s) {
  const double runRate = m_config.updatesPerSecond;
  auto up = [&host] { return host.Tally().State() == LifecycleTally::Connection::Up; };
  for (int attempt = 1;; ++attempt) {
    if (!host.PumpUntil(up, std::chrono::seconds(15))) {
      m_notes.push_back("no daemon came back within 15s for the final check");
      s.lossCheckMade = false;
      return;
    }
    const int losses = host.Tally().Losses();
    auto lostAgain = [&host, losses] { return host.Tally().Losses() != losses; };
    if (losses > 0) {
      // Every live key receives data from this daemon before its source stops.
      if (m_config.updatesPerSecond != runRate) {
        m_config.updatesPerSecond = runRate;
        Control("restarting the source", [&] { m_daemon.SetUpdateRate(runRate); });
      }
      host.PumpUntil(
          [&] {
            long live = 0, withData = 0;
            host.Statistics().CountLive(&live, &withData);
            return withData == live || lostAgain();
          },
          std::chrono::seconds(10));
      // The status request is made again after a recovery.
      host.PumpUntil([&] { return host.Statistics().Mirq() == MirqStatus::Succeeded || lostAgain(); },
                     std::chrono::seconds(5));
    }
    // Stop the source and take in what is still pending: then every update
    // of a kept key must have reached its topic.
    m_config.updatesPerSecond = 0;
    bool read = Control("stopping the source", [&] { m_daemon.SetUpdateRate(0); });
    s.drained = host.PumpUntil(
        [&] {
          try {
            return lostAgain() || m_daemon.Idle();
          } catch (const CAtlException& e) {
            if (!NotConnected(e)) throw;
            return lostAgain();
          }
        },
        std::chrono::seconds(10));
    host.Pump();
    // Every key the daemon knows, in one request.
    std::map<uint64_t, ovlen::refdaemon::KeyState> daemonKeys;
    read = read && Control("reading the keys", [&] {
             daemonKeys.clear();
             for (auto& [key, state] : m_daemon.Keys()) daemonKeys.emplace(key, state);
           });
    ovlen::refdaemon::Counters totals;
    read = read && Control("reading the totals", [&] { totals = m_daemon.Totals(); });
    read = read && Control("reading the message count", [&] {
             s.notesCounted = m_daemon.MessageCount(AnyThreadProbe::kNoteName);
           });
    if (!read || lostAgain()) {
      if (attempt < 3 && !m_interrupted.load()) {
        m_notes.push_back("the daemon was lost during the final check, which was made again");
        continue;
      }
      s.lossCheckMade = false;
      return;
    }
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
    s.daemonUpdates = totals.updatesProduced;
    s.daemonNotices = totals.noticesSent;
    host.Statistics().CountLive(&s.liveKeys, &s.liveKeysWithDataSinceRecovery);
    return;
  }
}

// Each kept key's last fetched value, "ID VALUE" per line.
void Scenario::WriteValues(const Host& host) {
  std::FILE* out = std::fopen(m_options.valuesFile.c_str(), "w");
  bool ok = out != nullptr;
  if (ok) {
    for (const Topic& topic : host.Statistics().Topics()) {
      if (topic.cancelled || topic.entries == 0) continue;
      ok = std::fprintf(out, "%ld %.17g\n", static_cast<long>(topic.id), topic.value) > 0 && ok;
    }
    ok = std::fclose(out) == 0 && ok;
  }
  if (!ok) m_notes.push_back("the values file could not be written: " + m_options.valuesFile);
}

void Scenario::Finish(Host& host, AnyThreadProbe& probe, Summary& s) {
  probe.Stop();
  FinalCheck(host, s);
  if (!m_options.valuesFile.empty()) WriteValues(host);
  if (m_options.events) {
    m_mirqBeforeQuit = host.Statistics().Mirq();
    if (host.Tally().State() == LifecycleTally::Connection::Up) {
      Simulate(host, SimulatedEvent::DaemonQuit);
      const int losses = host.Tally().Losses();
      host.PumpUntil(
          [&host, losses] {
            return host.Tally().Of(SimulatedEvent::DaemonQuit).received > 0 || host.Tally().Losses() != losses;
          },
          std::chrono::seconds(5));
    } else {
      m_notes.push_back("the simulated daemon quit was not sent: no daemon");
    }
  }
  // Cancel what is left; the daemon must end up with no topics.
  host.CancelAll();
  s.noTopicsLeft = host.PumpUntil(
      [this] {
        try {
          return m_daemon.Totals().topicsLive == 0;
        } catch (const CAtlException& e) {
          if (!NotConnected(e)) throw;
          return false;
        }
      },
      std::chrono::seconds(5));
}

void Scenario::FillSummary(const Host& host, const AnyThreadProbe& probe, Summary& s) const {
  s.duration = m_options.duration;
  s.stallWindowMs = m_options.stallWindowMs;
  s.windowStalls = m_windowStalls;
  s.types = m_options.types;
  s.rate = m_options.rate * static_cast<double>(m_options.ids);
  const size_t subscribed = host.Statistics().Topics().size();
  s.subscribed = static_cast<long>(subscribed);
  s.cancelledHalfWay = host.CancelledHalf() ? static_cast<long>(subscribed / 2) : 0;
  host.Statistics().Fill(s);
  if (host.Tally().Of(SimulatedEvent::DaemonQuit).sent > 0) {
    s.mirqAfterQuitSeen = true;
    s.mirqAfterQuit = s.mirq;
    s.mirq = m_mirqBeforeQuit;
  }
  s.perIdCalls = probe.perIdCalls.load();
  s.perIdWithData = probe.perIdWithData.load();
  s.perIdBad = probe.perIdBad.load();
  s.echoOk = probe.echoOk.load();
  s.echoBad = probe.echoBad.load();
  s.echoUnanswered = probe.echoUnanswered.load();
  s.notesSent = probe.notesSent.load();
  s.probeThrew = probe.failedWithException.load();
  const LifecycleTally& tally = host.Tally();
  const LifecycleTally::Events failed = tally.Of(SimulatedEvent::AgentFailed);
  const LifecycleTally::Events initialized = tally.Of(SimulatedEvent::AgentInitialized);
  const LifecycleTally::Events quit = tally.Of(SimulatedEvent::DaemonQuit);
  s.agentFailedSent = failed.sent;
  s.agentInitializedSent = initialized.sent;
  s.daemonQuitSent = quit.sent;
  s.agentFailed = failed.received;
  s.agentInitialized = initialized.received;
  s.daemonClosed = quit.received;
  s.agentFailedExcused = failed.excused;
  s.agentInitializedExcused = initialized.excused;
  s.daemonQuitExcused = quit.excused;
  s.losses = tally.Losses();
  s.recoveries = tally.Recoveries();
  s.unexplainedInitialized = tally.Unexplained();
  s.lastRecoveryAt = host.LastRecoveryAt();
  s.killedProducedRead = m_killedProducedRead;
  s.notes = m_notes;
  s.mirqDelayMs = m_options.mirqDelayMs;
}

}  // namespace

int RunScenario(const Options& options, DaemonControl& daemon, std::FILE* out, const std::atomic<bool>& interrupted) {
  return Scenario(options, daemon, out, interrupted).Run();
}

}  // namespace ovlen_demo
