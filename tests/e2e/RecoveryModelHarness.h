// The recovery model's harness: its settings from the environment, the gated
// transport that records and refuses batch sends, and the host's listeners,
// flusher and message pump.
#ifndef OVLEN_TESTS_E2E_RECOVERYMODELHARNESS_H_
#define OVLEN_TESTS_E2E_RECOVERYMODELHARNESS_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BatcherTestSupport.h"
#include "OvlenFunctionBatcher.h"
#include "RecoverySchedule.h"
#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Control.h"
#include "rpc/LocalTransport.h"
#include "rpc/RpcTransport.h"
#include "testing/process/DaemonProcess.h"
#include "testing/proxy/FaultProxy.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

namespace recovery_harness {

using namespace std::chrono_literals;
using namespace recovery_model;
using batcher_test::PumpUntil;
using batcher_test::Type;
using Batcher = COvlenFunctionBatcher;
using Clock = std::chrono::steady_clock;
namespace control = ovlen::refdaemon::control;

constexpr wchar_t kBatcherService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";
constexpr int kHeartbeatMs = 50;  // offered by the daemon, with 3 misses
constexpr uint32_t kLossBoundMs = kHeartbeatMs * 3 + kHeartbeatMs / 2;

inline RequestKey Key(LONG id) { return ovlen::ComposeRequestKey(Type(FieldOf(id)), GetCurrentProcessId(), id); }
inline LONG IdOf(uint64_t key) { return static_cast<LONG>(static_cast<ULONG>(key)); }

// The daemon listens here; the proxy listens at the batcher's service.
inline std::wstring DaemonService() { return L"ovlen-recovery-model-" + std::to_wstring(GetCurrentProcessId()); }

inline std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// ---------------------------------------------------------------------------
// Settings

struct Settings {
  uint64_t seed = 1;
  Profile profile;
  size_t checkEvery = 500;
  double seconds = 0;  // > 0: seeds one after another for this long
  std::chrono::seconds settle{20};
  std::chrono::seconds shrink{120};
  bool trace = false;
  double rate = 5000;  // the daemon's updates per second while the schedule runs
  // Keys subscribed before the schedule starts and never touched by it: with
  // more than a restore step holds (16,384), every restore takes several.
  size_t burstKeys = 0;
};

// The ids of those keys start here, beyond any id a schedule uses.
inline constexpr LONG kBurstBase = LONG{1} << 20;

inline std::optional<uint64_t> Number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

inline Settings ReadSettings() {
  Settings s;
  // Sizes that keep a passing run of one seed under 15 s in each build; the
  // sanitizer builds leave out the large parameters.
#if defined(OVLEN_SANITIZER_thread)
  s.profile.steps = 2000;
  s.settle = 40s;
#elif defined(OVLEN_SANITIZER_address)
  s.profile.steps = 2000;
  s.settle = 30s;
#elif defined(_WIN32)
  s.profile.steps = 1500;
  // No SIGSTOP (DaemonProcess::Suspend says false), no failure injection.
  s.profile.faults &= ~(kFaultHang | kFaultBuild);
  s.settle = 30s;
  s.rate = 50;  // each fetch is a slow round trip under wine
#else
  s.profile.steps = 3000;
  s.profile.faults |= kFaultBig;
#endif
  s.profile.lossBoundMs = kLossBoundMs;
  if (const auto v = Number("OVLEN_RECOVERY_SECONDS")) s.seconds = static_cast<double>(*v);
  if (const auto v = Number("OVLEN_RECOVERY_SEED")) {
    s.seed = *v;
  } else if (s.seconds > 0) {
    s.seed = std::random_device{}() % 1000000;
  }
  if (const auto v = Number("OVLEN_RECOVERY_STEPS")) s.profile.steps = std::max<size_t>(*v, kTypes);
  if (const auto v = Number("OVLEN_RECOVERY_CHECK_EVERY")) s.checkEvery = *v;
  if (const char* faults = std::getenv("OVLEN_RECOVERY_FAULTS")) {
    const unsigned available = s.profile.faults | kFaultBig;
    if (!ParseFaults(faults, &s.profile.faults)) ADD_FAILURE() << "OVLEN_RECOVERY_FAULTS: unknown fault in " << faults;
    s.profile.faults &= available;
  }
  if (const auto v = Number("OVLEN_RECOVERY_SHRINK_SECONDS")) s.shrink = std::chrono::seconds(*v);
  if (const auto v = Number("OVLEN_RECOVERY_TRACE")) s.trace = *v != 0;
  if (const auto v = Number("OVLEN_RECOVERY_RATE")) s.rate = static_cast<double>(*v);
  if (const auto v = Number("OVLEN_RECOVERY_BURST_KEYS")) s.burstKeys = *v;
  return s;
}

// ---------------------------------------------------------------------------
// The batcher's transport, watched: it refuses batch sends while switched on
// (and connected), remembers what became of each key's last batch row, and
// lets the test make control requests over the batcher's own connection.

struct BatchRow {
  enum Fate : uint8_t { kSent, kRefused, kFailed } fate = kSent;
  bool cancel = false;
  LONG type = 0;
  std::string params;  // ParamsTag
  HRESULT hr = S_OK;
  bool connected = false;
  uint64_t send = 0;  // the batch's number
};

inline std::string Describe(const std::optional<BatchRow>& row) {
  if (!row) return "no batch row seen";
  std::string text = row->cancel ? "CancelTopics" : "GetData type " + std::to_string(row->type) + " " + row->params;
  char tail[96];
  std::snprintf(tail, sizeof tail, " %s%s (batch #%llu)",
                row->fate == BatchRow::kSent      ? "sent"
                : row->fate == BatchRow::kRefused ? "refused by the test"
                                                  : "failed",
                row->fate == BatchRow::kFailed ? (row->connected ? " while connected" : " while not connected") : "",
                static_cast<unsigned long long>(row->send));
  text += tail;
  if (row->fate == BatchRow::kFailed) {
    char hr[24];
    std::snprintf(hr, sizeof hr, " 0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(row->hr)));
    text += hr;
  }
  return text;
}

// Thread safety: every member may be called from any thread. The control
// requests (Call) come from the test thread; Attach and Detach from the
// transport's owner; SendBatch from the flushing threads.
class Gate {
 public:
  void SetRefusing(bool on) { m_refusing.store(on); }

  // The host's requests, noted before it makes them. A cancellation of a key
  // is owed from its Cancel until a "CancelTopics" row of the key was sent,
  // or dropped for want of a daemon; a subscription of the key made
  // meanwhile (known by its parameters) must not be sent before.
  void NoteCancel(uint64_t key) {
    std::lock_guard<std::mutex> hold(m_rowsLock);
    m_owed[key];
  }
  void NoteSubscribe(uint64_t key, const std::string& params) {
    std::lock_guard<std::mutex> hold(m_rowsLock);
    const auto owed = m_owed.find(key);
    if (owed != m_owed.end()) owed->second.insert(params);
  }
  // Subscriptions sent before their key's cancellation, the first few.
  std::vector<std::string> Overtaken() const {
    std::lock_guard<std::mutex> hold(m_rowsLock);
    return m_overtaken;
  }

  void Attach(OvlenRpc::ITransport* transport) {
    std::lock_guard<std::mutex> hold(m_attachLock);
    m_transport = transport;
  }
  void Detach(OvlenRpc::ITransport* transport) {
    std::lock_guard<std::mutex> hold(m_attachLock);
    if (m_transport == transport) m_transport = nullptr;
  }
  // A synchronous request over the batcher's connection, with no envelope.
  HRESULT Call(const wchar_t* name, const VARIANT& payload, ovlen::ole::Variant* reply) {
    std::lock_guard<std::mutex> hold(m_attachLock);
    if (m_transport == nullptr) return OvlenRpc::kNoTransport;
    return m_transport->SendSync(name, payload, reply->get());
  }

  // Sends a batch through `inner`, or refuses it, and notes each row's fate.
  HRESULT SendBatch(OvlenRpc::ITransport& inner, const wchar_t* name, const VARIANT& payload) noexcept {
    try {
      // Held across the send: rows are noted in the order they were sent.
      std::lock_guard<std::mutex> hold(m_rowsLock);
      BatchRow row;
      row.connected = inner.Figures().connected;
      row.send = ++m_sends;
      if (m_refusing.load() && row.connected) {
        row.fate = BatchRow::kRefused;
        row.hr = E_FAIL;
        ++m_refused;
      } else {
        row.hr = inner.SendAsync(name, payload);
        row.fate = SUCCEEDED(row.hr) ? BatchRow::kSent : BatchRow::kFailed;
        if (FAILED(row.hr) && row.connected) ++m_failedConnected;
      }
      Note(name, payload, row);
      return row.hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  std::optional<BatchRow> LastRow(uint64_t key) const {
    std::lock_guard<std::mutex> hold(m_rowsLock);
    const auto it = m_last.find(key);
    if (it == m_last.end()) return std::nullopt;
    return it->second;
  }
  struct Figures {
    uint64_t sends, refused, failedConnected, repeatedKeys;
  };
  Figures Counts() const {
    std::lock_guard<std::mutex> hold(m_rowsLock);
    return {m_sends, m_refused, m_failedConnected, m_repeatedKeys};
  }
  void Forget() {
    std::lock_guard<std::mutex> hold(m_rowsLock);
    m_last.clear();
    m_owed.clear();
    m_overtaken.clear();
    m_sends = m_refused = m_failedConnected = m_repeatedKeys = 0;
    m_refusing.store(false);
  }

 private:
  void Note(const wchar_t* name, const VARIANT& payload, BatchRow row) {
    std::wstring why;
    std::set<uint64_t> keys;
    if (std::wstring(name) == ovlen::protocol::kGetData) {
      std::vector<ovlen::protocol::SubscriptionRow> rows;
      if (!ovlen::protocol::ReadGetData(payload, &rows, &why)) return;
      for (const auto& r : rows) {
        row.type = r.type;
        row.params = ParamsTag(r.params.value());
        if (!keys.insert(r.key).second) ++m_repeatedKeys;
        m_last[r.key] = row;
        const auto owed = m_owed.find(r.key);
        if (row.fate == BatchRow::kSent && owed != m_owed.end() && owed->second.count(row.params) != 0 &&
            m_overtaken.size() < 4) {
          m_overtaken.push_back("key " + std::to_string(IdOf(r.key)) + ": " + Describe(row) +
                                " while its cancellation was still owed");
        }
      }
    } else {
      std::vector<ovlen::protocol::CancellationRow> rows;
      if (!ovlen::protocol::ReadCancelTopics(payload, &rows, &why)) return;
      row.cancel = true;
      // The flush drops a batch the transport took no daemon for.
      const bool settled = row.fate == BatchRow::kSent || row.hr == OvlenRpc::kNotConnected ||
                           row.hr == OvlenRpc::kDisconnected || row.hr == OvlenRpc::kNoTransport;
      for (const auto& r : rows) {
        if (!keys.insert(r.key).second) ++m_repeatedKeys;
        m_last[r.key] = row;
        if (settled) m_owed.erase(r.key);
      }
    }
  }

  std::atomic<bool> m_refusing{false};
  std::mutex m_attachLock;
  OvlenRpc::ITransport* m_transport = nullptr;  // the batcher's, while it lives
  mutable std::mutex m_rowsLock;
  std::unordered_map<uint64_t, BatchRow> m_last;
  // Keys whose cancellation is owed, with the subscriptions made since.
  std::unordered_map<uint64_t, std::set<std::string>> m_owed;
  std::vector<std::string> m_overtaken;
  uint64_t m_sends = 0, m_refused = 0, m_failedConnected = 0, m_repeatedKeys = 0;
};

// The local transport, with batch sends going through the gate.
class GateTransport final : public OvlenRpc::ITransport {
 public:
  GateTransport(std::unique_ptr<OvlenRpc::ITransport> inner, std::shared_ptr<Gate> gate)
      : m_inner(std::move(inner)), m_gate(std::move(gate)) {
    m_gate->Attach(m_inner.get());
  }
  ~GateTransport() override { Close(); }
  HRESULT SendAsync(const wchar_t* name, const VARIANT& payload) override {
    const std::wstring n(name);
    if (n == ovlen::protocol::kGetData || n == ovlen::protocol::kCancelTopics) {
      return m_gate->SendBatch(*m_inner, name, payload);
    }
    return m_inner->SendAsync(name, payload);
  }
  HRESULT SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) override {
    return m_inner->SendSync(name, payload, reply);
  }
  OvlenRpc::TransportFigures Figures() const override { return m_inner->Figures(); }
  // The message limit the batcher cuts its batches by.
  size_t MaxArrayElementBytes() const override { return m_inner->MaxArrayElementBytes(); }
  HRESULT MeasureArrayElement(const VARIANT& element, size_t* bytes) const override {
    return m_inner->MeasureArrayElement(element, bytes);
  }
  void Close() noexcept override {
    m_gate->Detach(m_inner.get());
    m_inner->Close();
  }

 private:
  const std::unique_ptr<OvlenRpc::ITransport> m_inner;
  const std::shared_ptr<Gate> m_gate;
};

class GateFactory final : public OvlenRpc::ITransportFactory {
 public:
  GateFactory(std::shared_ptr<OvlenRpc::ITransportFactory> inner, std::shared_ptr<Gate> gate)
      : m_inner(std::move(inner)), m_gate(std::move(gate)) {}
  std::unique_ptr<OvlenRpc::ITransport> Connect(const wchar_t* serviceId, OvlenRpc::ITransportEvents* events) override {
    return std::make_unique<GateTransport>(m_inner->Connect(serviceId, events), m_gate);
  }

 private:
  const std::shared_ptr<OvlenRpc::ITransportFactory> m_inner;
  const std::shared_ptr<Gate> m_gate;
};

// ---------------------------------------------------------------------------
// The host's listeners and helper thread

// Fetches on every notice and counts entries per key since the last Mark.
// Window thread only.
class DataListener final : public Batcher::IOvlenFunctionBatcherListener {
 public:
  explicit DataListener(Batcher* batcher) : m_batcher(batcher) {}
  LONG OnDataReady(TALQ::EFunctionType type) override {
    LONG count = -1;
    SAFEARRAY* data = nullptr;
    m_batcher->GetAllUpdatedData(type, 0, &count, &data);
    if (data == nullptr) return 0;
    batcher_test::CountReplyKeys(data, count, &seen);
    SafeArrayDestroy(data);
    return 0;
  }
  void Mark() { seen.clear(); }
  std::unordered_map<uint64_t, uint64_t> seen;

 private:
  Batcher* const m_batcher;
};

// Counts the losses and recoveries the host is told of. What must hold at
// rest is that a recovery followed the last loss (a connection that drops
// before it is announced is not told as a loss of its own). Window thread
// only.
class Lifecycle final : public Batcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  LONG OnDaemonClosed() override {
    awaitingRecovery = true;
    return ++losses, 0;
  }
  LONG OnAgentFailed() override { return 0; }
  LONG OnAgentInitialized() override {
    awaitingRecovery = false;
    return ++recoveries, 0;
  }
  int losses = 0, recoveries = 0;
  bool awaitingRecovery = false;
};

// Calls SendRequestThread on a thread of its own, as often as asked.
// Threads: Request and WaitIdle on the test thread; the flushes on its own.
// The batcher outlives it.
class Flusher {
 public:
  explicit Flusher(Batcher& batcher) : m_batcher(batcher), m_thread([this] { Run(); }) {}
  ~Flusher() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void Request(unsigned count) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_wanted += count;
    }
    m_changed.notify_all();
  }
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, timeout, [this] { return m_wanted == 0 && !m_busy; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_changed.wait(hold, [this] { return m_stopping || m_wanted > 0; });
      if (m_stopping) return;
      --m_wanted;
      m_busy = true;
      hold.unlock();
      try {
        m_batcher.SendRequestThread();
      } catch (...) {
        // Allocation failures are the request thread's business; the schedule goes on.
      }
      hold.lock();
      m_busy = false;
      m_changed.notify_all();
    }
  }

  Batcher& m_batcher;
  std::mutex m_lock;
  std::condition_variable m_changed;
  unsigned m_wanted = 0;
  bool m_busy = false;
  bool m_stopping = false;
  std::thread m_thread;  // last: starts once the rest is made
};

// Dispatches the calling thread's messages for `duration`.
inline void Pump(Clock::duration duration) {
  const auto end = Clock::now() + duration;
  for (;;) {
    MSG msg;
    for (int i = 0; i < 256 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (Clock::now() >= end) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
}
inline void PumpUntilTime(Clock::time_point when) {
  if (Clock::now() < when) Pump(when - Clock::now());
}

}  // namespace recovery_harness

#endif  // OVLEN_TESTS_E2E_RECOVERYMODELHARNESS_H_
