// The recovery promise, model-checked: a seeded schedule of host actions
// (RecoverySchedule.h) interleaved with daemon faults runs against the
// batcher over ovlen-daemon in a child process, reached through a fault
// proxy and a transport that can refuse batch sends. At checkpoints and at
// the end, once every fault has ended, the batcher's queues are empty and
// the daemon is idle, the daemon's live topics must be exactly the model's
// live keys, each under its latest type and sent last with its latest
// parameters; the host must have heard of a recovery after its last loss,
// and of one for each reconnection; the MIRQ status must be the daemon's
// again; no subscription made after its key's Cancel may have gone out
// while that cancellation was owed; and every live key must receive data.
//
// Latest parameters: the daemon's key table (OvlenDaemon.Keys, read over the
// batcher's own connection) shows each key's type but not its parameters.
// So every re-subscription also changes the key's type, which the daemon
// shows, and the watched transport keeps each key's last batch row: once
// the batcher is at rest after the last recovery, the row the daemon applied
// last for a key is the last one sent, which must carry its latest type and
// parameters.
//
// Replay and soak (environment):
//   OVLEN_RECOVERY_SEED=S      the schedule's seed (default 1; random with
//                              OVLEN_RECOVERY_SECONDS)
//   OVLEN_RECOVERY_STEPS=N     its length (the build's default otherwise)
//   OVLEN_RECOVERY_SECONDS=T   seeds S, S+1, ... until T seconds have passed
//   OVLEN_RECOVERY_CHECK_EVERY=C  a checkpoint every C steps (0: at the end only)
//   OVLEN_RECOVERY_FAULTS=F    the faults a schedule holds: kill, stop, hang,
//                              drop, stall, refuse, build (a batch fails to
//                              build), big (bursts of large parameters,
//                              beyond a frame); e.g. "-refuse" for the
//                              build's set without refusals, "all"
//   OVLEN_RECOVERY_SHRINK_SECONDS=T  time for looking for a shorter failing prefix
//   OVLEN_RECOVERY_TRACE=1     print every step as it runs
//   OVLEN_RECOVERY_RATE=R      the daemon's updates per second meanwhile
//   OVLEN_RECOVERY_BURST_KEYS=N  N more keys, subscribed before the schedule
//                              and live throughout (over 16,384: restores of
//                              several steps)
// A failure prints its seed, the step it failed after and the shortest
// failing prefix found, with the line that replays it.
#include "RecoveryModelHarness.h"

namespace {

using namespace recovery_harness;
using namespace std::chrono_literals;
using namespace recovery_model;

// ---------------------------------------------------------------------------
// One run of a schedule's prefix, from a fresh daemon, proxy and batcher.

struct Verdict {
  bool passed = true;
  bool broken = false;  // the test's own machinery failed: no daemon, no proxy
  size_t after = 0;     // steps run when the check failed
  std::string why;
  std::string summary;
};

// Test thread only (it is the batcher's window thread).
class Trial {
 public:
  Trial(const Settings& settings, std::shared_ptr<Gate> gate) : m_settings(settings), m_gate(std::move(gate)) {}
  ~Trial() { TearDown(); }
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;

  Verdict Run(const std::vector<Step>& steps, size_t count) {
    Verdict verdict;
    const auto fail = [&](size_t after, std::string why, bool broken) {
      verdict.passed = false;
      verdict.broken = broken;
      verdict.after = after;
      verdict.why = std::move(why);
      verdict.summary = Summary();
      return verdict;
    };
    if (std::string why = Start(); !why.empty()) return fail(0, why, true);
    for (size_t i = 0; i < count; ++i) {
      if (m_settings.trace) {
        std::printf("  %8.3f [%zu] %s\n", std::chrono::duration<double>(Clock::now() - m_started).count(), i,
                    recovery_model::Describe(steps[i]).c_str());
        std::fflush(stdout);
      }
      if (std::string why = Execute(steps[i]); !why.empty()) return fail(i + 1, why, true);
      const bool checkpoint = m_settings.checkEvery != 0 && (i + 1) % m_settings.checkEvery == 0;
      if (checkpoint && i + 1 < count) {
        if (std::string why = Settle(); !why.empty()) return fail(i + 1, why, m_broken);
      }
    }
    if (std::string why = Settle(); !why.empty()) return fail(count, why, m_broken);
    verdict.after = count;
    verdict.summary = Summary();
    return verdict;
  }

 private:
  std::unique_ptr<ovlen::testing::DaemonProcess> NewDaemon() const {
    return std::make_unique<ovlen::testing::DaemonProcess>(
        DaemonService(),
        std::vector<std::string>{"--rate", std::to_string(m_settings.rate), "--heartbeat-ms",
                                 std::to_string(kHeartbeatMs), "--mirq-delay", "20"},
        std::chrono::seconds(900));
  }
  std::string StartDaemon() {
    m_daemon = NewDaemon();
    if (!m_daemon->Start()) return "ovlen-daemon did not start: " + m_daemon->Error();
    m_down = false;
    return "";
  }

  std::string Start() {
    m_gate->Forget();
    m_proxy = std::make_unique<ovlen::testing::FaultProxy>(kBatcherService, DaemonService());
    std::string why;
    if (FAILED(m_proxy->Start(&why))) return "the proxy did not start: " + why;
    if (std::string failed = StartDaemon(); !failed.empty()) return failed;
    m_started = Clock::now();
    m_batcher = Batcher::GetFunctionBatcher();
    m_listener = std::make_unique<DataListener>(m_batcher.get());
    m_batcher->AddNQEventsListener(&m_lifecycle);
    m_flusher = std::make_unique<Flusher>(*m_batcher);
    for (size_t i = 0; i < m_settings.burstKeys; ++i) {
      const LONG id = kBurstBase + static_cast<LONG>(i);
      const Subscription subscription{FieldOf(id), 0, false};
      VARIANT params = ParamsOf(id, subscription.generation, false);
      m_batcher->Subscribe(m_listener.get(), Type(subscription.type), Key(id), params);
      VariantClear(&params);
      m_model[id] = subscription;
    }
    return "";
  }

  void TearDown() {
    m_flusher.reset();
    if (m_batcher) {
      for (const auto& [id, subscription] : m_model) m_batcher->Cancel(Type(FieldOf(id)), Key(id), false);
      m_batcher->RemoveNQEventsListener(&m_lifecycle);
      m_batcher.reset();
      EXPECT_TRUE(batcher_test::WaitUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }));
      batcher_test::PumpPending();
    }
    m_listener.reset();
    SoundBuilds();
    if (m_daemon && m_suspended) m_daemon->Resume();
    m_daemon.reset();
    m_proxy.reset();
  }

  // "" or what broke in the test's own machinery.
  std::string Execute(const Step& step) {
    const auto heldSince = [&](Clock::time_point since) { PumpUntilTime(since + std::chrono::milliseconds(step.ms)); };
    switch (step.op) {
      case Op::kSubscribe: {
        if (step.big) ++m_faults["large-subscription"];
        VARIANT params = ParamsOf(step.id, step.generation, step.big);
        m_gate->NoteSubscribe(Key(step.id), ParamsTag(params));
        m_batcher->Subscribe(m_listener.get(), Type(step.type), Key(step.id), params);
        VariantClear(&params);
        break;
      }
      case Op::kCancel:
        m_gate->NoteCancel(Key(step.id));
        m_batcher->Cancel(Type(FieldOf(step.id)), Key(step.id), false);
        break;
      case Op::kFlushElsewhere:
        m_flusher->Request(step.count);
        break;
      case Op::kFlushHere:
        m_batcher->SendRequestThread();
        break;
      case Op::kPump:
        Pump(std::chrono::milliseconds(step.ms));
        break;
      case Op::kKill:
        m_daemon->Kill();
        m_down = true;
        m_downAt = Clock::now();
        ++m_faults["kill"];
        break;
      case Op::kStop:
        m_daemon->Stop();
        m_down = true;
        m_downAt = Clock::now();
        ++m_faults["stop"];
        break;
      // An end finds its fault over when a checkpoint has ended it.
      case Op::kRestart:
        if (!m_down) break;
        heldSince(m_downAt);
        if (std::string failed = StartDaemon(); !failed.empty()) return failed;
        break;
      case Op::kSuspend:
        if (!m_daemon->Suspend()) return "SIGSTOP failed";
        m_suspended = true;
        m_suspendedAt = Clock::now();
        ++m_faults["hang"];
        break;
      case Op::kResume:
        if (!m_suspended) break;
        heldSince(m_suspendedAt);
        if (!m_daemon->Resume()) return "SIGCONT failed";
        m_suspended = false;
        break;
      case Op::kDrop:
        m_proxy->DropAll();
        ++m_faults["drop"];
        break;
      case Op::kDropAtHello: {
        // The new connection is dropped once the first frame (its hello's
        // answer) has come its way: the loss races the news of the
        // reconnection.
        m_proxy->DropAll();
        const auto end = Clock::now() + 3s;
        while (m_proxy->Connections() == 0 && Clock::now() < end) std::this_thread::yield();
        const uint64_t before = m_proxy->Frames(ovlen::testing::FaultProxy::kToClient);
        while (m_proxy->Frames(ovlen::testing::FaultProxy::kToClient) == before && Clock::now() < end) {
          std::this_thread::yield();
        }
        m_proxy->DropAll();
        ++m_faults["drop-at-hello"];
        break;
      }
      case Op::kFlakyBuilds:
#if defined(OVLEN_HAVE_STANDIN)
        m_flaky = true;
        m_flakyDraws.seed(step.count);
        m_flakyAt = Clock::now();
        ++m_faults["flaky-builds"];
        break;
#else
        return "no failure injection in this build";
#endif
      case Op::kSoundBuilds:
        if (!m_flaky) break;
        heldSince(m_flakyAt);
        m_flaky = false;
        SoundBuilds();
        break;
      case Op::kStall:
        m_proxy->Stall(true);
        m_stalled = true;
        m_stalledAt = Clock::now();
        ++m_faults["stall"];
        break;
      case Op::kUnstall:
        if (!m_stalled) break;
        heldSince(m_stalledAt);
        m_proxy->Stall(false);
        m_stalled = false;
        break;
      case Op::kRefuse:
        m_gate->SetRefusing(true);
        m_refusing = true;
        m_refusedAt = Clock::now();
        ++m_faults["refuse"];
        break;
      case Op::kAccept:
        if (!m_refusing) break;
        heldSince(m_refusedAt);
        m_gate->SetRefusing(false);
        m_refusing = false;
        break;
    }
    Apply(step, &m_model);
    if (m_flaky) ArmFailure();
    Pump(0ms);
    return "";
  }

  // While builds are flaky, one of the next few array puts always fails: in
  // this process only the batch writers put array elements, a row of
  // "GetData" takes three and one of "CancelTopics" two, so a build fails at
  // some row, or (its batch small) succeeds and the next one fails.
  void ArmFailure() {
#if defined(OVLEN_HAVE_STANDIN)
    if (ovlen::standin::PendingFailures(kPut) == 0) {
      ovlen::standin::InjectFailure(kPut, 1, static_cast<int>(m_flakyDraws() % 7));
    }
#endif
  }
  void SoundBuilds() {
#if defined(OVLEN_HAVE_STANDIN)
    ovlen::standin::ClearFailures();
#endif
  }

  // --- control requests over the batcher's connection
  HRESULT Control(const wchar_t* name, const VARIANT& payload, ovlen::ole::Variant* reply) {
    return m_gate->Call(name, payload, reply);
  }
  bool SetRate(double rate) {
    ovlen::ole::Variant reply;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = rate;
    return Control(control::kSetUpdateRate, v, &reply) == S_OK;
  }
  bool Produce(uint64_t count) {
    ovlen::ole::Variant reply;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI8;
    v.ullVal = count;
    return Control(control::kProduce, v, &reply) == S_OK;
  }
  // The reply of a request without payload, when it succeeded.
  std::optional<ovlen::ole::Variant> Ask(const wchar_t* name) {
    ovlen::ole::Variant reply;
    VARIANT none;
    VariantInit(&none);
    if (Control(name, none, &reply) != S_OK) return std::nullopt;
    return reply;
  }

  std::string Detail(LONG id, const Subscription* subscription) const {
    std::string text = "#" + std::to_string(id);
    if (subscription != nullptr) {
      text += " (type " + std::to_string(subscription->type) + ", " + ParamsTag(id, *subscription) + ")";
    }
    return text + ": last batch row " + Describe(m_gate->LastRow(Key(id)));
  }

  // "" when the daemon's live topics are the model's, each under its latest
  // type and sent last with its latest parameters; else what differs.
  std::string Compare(const control::KeyRows& rows) const {
    std::map<uint64_t, LONG> daemonLive;
    for (const auto& [key, state] : rows) {
      if (state.live) daemonLive[key] = state.type;
    }
    std::vector<std::string> missing, extra, oldType, oldParams;
    for (const auto& [id, subscription] : m_model) {
      const auto it = daemonLive.find(Key(id));
      if (it == daemonLive.end()) {
        missing.push_back(Detail(id, &subscription));
        continue;
      }
      if (it->second != subscription.type) {
        oldType.push_back(Detail(id, &subscription) + ", at the daemon under type " + std::to_string(it->second));
      }
      daemonLive.erase(it);
      const std::optional<BatchRow> last = m_gate->LastRow(Key(id));
      if (!last || last->fate != BatchRow::kSent || last->cancel || last->type != subscription.type ||
          last->params != ParamsTag(id, subscription)) {
        oldParams.push_back(Detail(id, &subscription));
      }
    }
    for (const auto& [key, type] : daemonLive) extra.push_back(Detail(IdOf(key), nullptr));
    if (missing.empty() && extra.empty() && oldType.empty() && oldParams.empty()) return "";
    std::string text;
    const auto list = [&text](const char* what, const std::vector<std::string>& items) {
      if (items.empty()) return;
      text += "\n    " + std::to_string(items.size()) + " " + what;
      for (size_t i = 0; i < items.size() && i < 4; ++i) text += "\n      " + items[i];
      if (items.size() > 4) text += "\n      ...";
    };
    text = "the daemon's topics differ from the model's " + std::to_string(m_model.size()) + " live keys:";
    list("live keys missing at the daemon", missing);
    list("cancelled keys still live at the daemon", extra);
    list("live keys under an older type", oldType);
    list("live keys whose last batch row is not their latest subscription", oldParams);
    return text;
  }

  // "" when everything is at rest and the daemon holds the model; else why not.
  std::string Observe() {
    OvlenDeliveryStatistics stats;
    m_batcher->GetDeliveryStatistics(&stats);
    if (!stats.connected) return "the batcher is not connected";
    if (stats.subscriptionsQueued != 0 || stats.cancellationsQueued != 0) {
      return "requests wait in the batcher's queues: " + std::to_string(stats.subscriptionsQueued) +
             " subscriptions, " + std::to_string(stats.cancellationsQueued) + " cancellations";
    }
    if (!SetRate(0)) return "OvlenDaemon.SetUpdateRate failed";
    const auto clients = Ask(control::kClientCount);
    if (!clients || clients->value().vt != VT_UI4) return "OvlenDaemon.ClientCount failed";
    if (clients->value().ulVal != 1) return "the daemon has " + std::to_string(clients->value().ulVal) + " clients";
    const auto idle = Ask(control::kIdle);
    if (!idle || idle->value().vt != VT_BOOL) return "OvlenDaemon.Idle failed";
    if (idle->value().boolVal == VARIANT_FALSE) return "the daemon is not idle";
    const auto keys = Ask(control::kKeys);
    control::KeyRows rows;
    if (!keys || !control::ReadKeyTable(keys->value(), &rows)) return "OvlenDaemon.Keys failed";
    std::string differences = Compare(rows);
    const auto also = [&differences](const std::string& what) {
      differences += (differences.empty() ? "" : "\n    and ") + what;
    };
    // The last loss the host was told of was followed by the news of a recovery.
    if (m_lifecycle.awaitingRecovery) {
      also("the host heard of no recovery after the last of its " + std::to_string(m_lifecycle.losses) +
           " losses (" + std::to_string(m_lifecycle.recoveries) + " recoveries; the RPC client counted " +
           std::to_string(stats.connectionLosses) + " losses and " + std::to_string(stats.reconnections) +
           " reconnections)");
    }
    // Each reconnection is announced once, and asks for the MIRQ status again
    // (a lost daemon leaves it unknown; the new one reports it done).
    if (static_cast<ULONGLONG>(m_lifecycle.recoveries) != stats.reconnections) {
      also("the host heard of " + std::to_string(m_lifecycle.recoveries) + " recoveries for " +
           std::to_string(stats.reconnections) + " reconnections");
    }
    if (m_batcher->GetMirqStatus() != Batcher::MIRQ_STATUS_SUCCEEDED) {
      also("the MIRQ status is " + std::to_string(m_batcher->GetMirqStatus()) + ", not the daemon's (succeeded)");
    }
    // A re-subscription never went out before its key's cancellation.
    for (const std::string& overtaken : m_gate->Overtaken()) also(overtaken);
    // Every parameter of the schedules has a wire form.
    if (stats.subscriptionsRefused != 0) {
      also("the batcher refused " + std::to_string(stats.subscriptionsRefused) + " subscriptions");
    }
    return differences;
  }

  bool AllLiveSeen() const {
    return std::all_of(m_model.begin(), m_model.end(),
                       [this](const auto& entry) { return m_listener->seen.count(Key(entry.first)) != 0; });
  }

  // Ends every fault, waits for the batcher and the daemon to come to rest,
  // and checks them against the model. "" when they hold it.
  std::string Settle() {
    ++m_settles;
    if (m_suspended) {
      m_daemon->Resume();
      m_suspended = false;
    }
    if (m_down) {
      if (std::string failed = StartDaemon(); !failed.empty()) {
        m_broken = true;
        return failed;
      }
    }
    if (m_stalled) {
      m_proxy->Stall(false);
      m_stalled = false;
    }
    m_gate->SetRefusing(false);
    m_refusing = false;
    m_flaky = false;
    SoundBuilds();
    if (!m_flusher->WaitIdle(m_settings.settle)) return "SendRequestThread on the helper thread did not return";
    const auto settleStart = Clock::now();
    std::string last;
    while (!(last = Observe()).empty()) {
      if (Clock::now() - settleStart > m_settings.settle) {
        return "still after " + Seconds(m_settings.settle) + ": " + last;
      }
      Pump(20ms);
    }
    // Every live key receives data: each Produce of twice the live count
    // updates every topic at least once.
    m_listener->Mark();
    const auto dataStart = Clock::now();
    while (!AllLiveSeen()) {
      if (Clock::now() - dataStart > m_settings.settle) {
        std::string text = "live keys without data after " + Seconds(m_settings.settle) + ":";
        int shown = 0;
        for (const auto& [id, subscription] : m_model) {
          if (m_listener->seen.count(Key(id)) == 0 && shown++ < 4) text += "\n      " + Detail(id, &subscription);
        }
        return text;
      }
      // A failed request (the link dropped meanwhile) is made again.
      Produce(2 * m_model.size());
      PumpUntil([this] { return AllLiveSeen(); }, 300ms);
    }
    for (const auto& [key, count] : m_listener->seen) {
      if (m_model.count(IdOf(key)) == 0 || Key(IdOf(key)) != key) {
        return "a cancelled key received data: " + Detail(IdOf(key), nullptr);
      }
    }
    m_settleTime += Clock::now() - settleStart;
    // The source again for the steps to come (a daemon that restarts has it anyway).
    SetRate(m_settings.rate);
    return "";
  }

  std::string Summary() const {
    std::string text = std::to_string(m_model.size()) + " live keys; faults:";
    for (const auto& [what, count] : m_faults) text += " " + what + " " + std::to_string(count);
    if (m_batcher) {
      OvlenDeliveryStatistics stats;
      m_batcher->GetDeliveryStatistics(&stats);
      const Gate::Figures gate = m_gate->Counts();
      char line[400];
      std::snprintf(line, sizeof line,
                    "; told losses %d, recoveries %d; batcher: connection losses %llu, reconnections %llu, flushes "
                    "%llu, failed sends %llu (%llu while connected, %llu refused by the test), failed builds %llu, "
                    "retries %llu, repeated keys in a batch %llu; %d checks, %s of them waiting",
                    m_lifecycle.losses, m_lifecycle.recoveries, static_cast<unsigned long long>(stats.connectionLosses),
                    static_cast<unsigned long long>(stats.reconnections),
                    static_cast<unsigned long long>(stats.flushes), static_cast<unsigned long long>(stats.failedSends),
                    static_cast<unsigned long long>(gate.failedConnected),
                    static_cast<unsigned long long>(gate.refused), static_cast<unsigned long long>(stats.failedBuilds),
                    static_cast<unsigned long long>(stats.retries), static_cast<unsigned long long>(gate.repeatedKeys),
                    m_settles, Seconds(m_settleTime).c_str());
      text += line;
    }
    return text;
  }

  const Settings& m_settings;
  const std::shared_ptr<Gate> m_gate;
  std::unique_ptr<ovlen::testing::FaultProxy> m_proxy;
  std::unique_ptr<ovlen::testing::DaemonProcess> m_daemon;
  std::shared_ptr<Batcher> m_batcher;
  std::unique_ptr<DataListener> m_listener;
  Lifecycle m_lifecycle;
  std::unique_ptr<Flusher> m_flusher;
  Model m_model;
  bool m_down = false, m_suspended = false, m_stalled = false, m_refusing = false, m_flaky = false;
  bool m_broken = false;
  Clock::time_point m_started, m_downAt, m_suspendedAt, m_stalledAt, m_refusedAt, m_flakyAt;
  std::minstd_rand m_flakyDraws;
  static constexpr char kPut[] = "SafeArrayPutElement";
  std::map<std::string, int> m_faults;
  int m_settles = 0;
  Clock::duration m_settleTime{};
};

class RecoveryModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ovlen::testing::DaemonProcess::PrepareEnvironment());
    OvlenRpc::LocalTransportOptions options;
    options.callDeadline = 2s;
    options.firstRetry = 20ms;
    options.lastRetry = 300ms;
    m_install.emplace(std::make_shared<GateFactory>(OvlenRpc::MakeLocalTransportFactory(options), m_gate));
  }
  void TearDown() override { m_install.reset(); }

  Verdict RunPrefix(const Settings& settings, const std::vector<Step>& steps, size_t count) {
    Trial trial(settings, m_gate);
    return trial.Run(steps, count);
  }

  // The shortest prefix found that fails, by halving the interval between
  // the longest one seen passing and the shortest one seen failing, within
  // the time given. Timing decides some failures, so a prefix that passed
  // once is not proven good: the answer is a short prefix that did fail.
  Verdict Shrink(const Settings& settings, const std::vector<Step>& steps, Verdict failed) {
    const auto end = Clock::now() + settings.shrink;
    size_t passing = kTypes;
    while (failed.after > passing + 1 && Clock::now() < end) {
      const size_t mid = passing + (failed.after - passing) / 2;
      std::printf("  trying the first %zu steps ...\n", mid);
      std::fflush(stdout);
      Verdict v = RunPrefix(settings, steps, mid);
      if (v.passed) {
        passing = mid;
      } else if (!v.broken) {
        failed = std::move(v);
      } else {
        break;
      }
    }
    return failed;
  }

  std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
  std::optional<OvlenRpc::ScopedTransportFactory> m_install;
};

TEST_F(RecoveryModelTest, TheDaemonEndsWithEveryLiveKeyAndItsLatestParameters) {
  const Settings settings = ReadSettings();
  const auto began = Clock::now();
  for (uint64_t seed = settings.seed;; ++seed) {
    const std::vector<Step> steps = Generate(seed, settings.profile);
    std::printf("seed %llu: %zu steps, faults %s ...\n", static_cast<unsigned long long>(seed), steps.size(),
                FaultNames(settings.profile.faults).c_str());
    std::fflush(stdout);
    const auto start = Clock::now();
    const Verdict verdict = RunPrefix(settings, steps, steps.size());
    std::printf("seed %llu: %s in %s; %s\n", static_cast<unsigned long long>(seed),
                verdict.passed ? "passed" : "FAILED", Seconds(Clock::now() - start).c_str(), verdict.summary.c_str());
    std::fflush(stdout);
    RecordProperty("seed_" + std::to_string(seed), verdict.passed ? "passed" : "failed");
    if (!verdict.passed) {
      const Verdict shortest = verdict.broken ? verdict : Shrink(settings, steps, verdict);
      // The prefix's faults (the last 30), then its last 20 steps.
      std::vector<size_t> faults;
      for (size_t i = 0; i < shortest.after; ++i) {
        if (IsFault(steps[i].op)) faults.push_back(i);
      }
      std::string tail = "\n  its faults:";
      for (size_t f = faults.size() > 30 ? faults.size() - 30 : 0; f < faults.size(); ++f) {
        tail += "\n    [" + std::to_string(faults[f]) + "] " + recovery_model::Describe(steps[faults[f]]);
      }
      tail += "\n  its last steps:";
      for (size_t i = shortest.after > 20 ? shortest.after - 20 : 0; i < shortest.after; ++i) {
        tail += "\n    [" + std::to_string(i) + "] " + recovery_model::Describe(steps[i]);
      }
      ADD_FAILURE() << (verdict.broken ? "the test's machinery failed" : "the recovery promise failed") << " for seed "
                    << seed << " after step " << verdict.after << " of " << steps.size() << ":\n  " << verdict.why
                    << "\n  shortest failing prefix found: " << shortest.after << " steps:\n  " << shortest.why
                    << "\n  (" << shortest.summary << ")" << tail << "\n  replay: OVLEN_RECOVERY_SEED=" << seed
                    << " OVLEN_RECOVERY_STEPS=" << shortest.after
                    << " OVLEN_RECOVERY_CHECK_EVERY=" << settings.checkEvery
                    << " OVLEN_RECOVERY_FAULTS=" << FaultNames(settings.profile.faults)
                    << " OVLEN_RECOVERY_BURST_KEYS=" << settings.burstKeys << " recovery_model_tests";
      return;
    }
    if (settings.seconds <= 0 || std::chrono::duration<double>(Clock::now() - began).count() >= settings.seconds) {
      break;
    }
  }
}

}  // namespace
