// The local daemon's transport: one ipc connection at a time, the wire
// protocol's hello, calls matched to their replies by message id, callbacks
// and events passed to the client, and a connector thread that makes the
// first attempt and tries again with a growing pause whenever there is no
// connection.
#include "rpc/LocalTransport.h"

#include <windows.h>
#include <atlbase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ipc/LocalChannel.h"
#include "logging/LogMgr.h"
#include "ole/OleOwners.h"
#include "rpc/SpinPolicy.h"
#include "rpc/impl/RefusalNotices.h"
#include "tools/Backoff.h"
#include "trace/WireTrace.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "wire/RpcMessages.h"

namespace OvlenRpc {

namespace {

constexpr wchar_t kLogSource[] = L"RPCLOC";
// The most of the daemon's name (from its hello answer, for the log) that is
// kept; a longer one is cut here, with a log line (docs/protocol.md, section 7).
constexpr size_t kMaxDaemonNameBytes = 256;
// How long an orderly close waits for its goodbye (and what was queued
// before it) to be taken by the system.
constexpr ULONGLONG kByeWaitMs = 200;

// The transport whose events this thread is delivering now, if any.
thread_local const void* t_delivering = nullptr;

using SteadyClock = std::chrono::steady_clock;

int64_t ToMs(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t NowMs() { return ToMs(SteadyClock::now()); }

// The most of an async send's encoding buffer a thread keeps between sends.
constexpr size_t kKeptFrameBytes = 64 * 1024;
// Calls between two looks at the affinity: it may change while the process
// runs, and a look is a system call.
constexpr uint32_t kCallsPerCpuLook = 1024;

std::wstring Widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

void Log(bool error, const std::wstring& text) noexcept {
  try {
    auto& logs = TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance();
    if (error) {
      logs.LogError(kLogSource, text.c_str(), L"LocalTransport");
    } else {
      logs.LogInfo(kLogSource, text.c_str(), L"LocalTransport");
    }
  } catch (...) {
    // A line that can't be made is dropped.
  }
}

class LocalTransport final : public ITransport {
 public:
  LocalTransport(std::wstring serviceId, ITransportEvents* events, LocalTransportOptions options)
      : m_serviceId(std::move(serviceId)), m_events(events), m_options(options), m_spin(options.spinBeforeWait) {}
  ~LocalTransport() override { Close(); }
  LocalTransport(const LocalTransport&) = delete;
  LocalTransport& operator=(const LocalTransport&) = delete;

  // The connector makes the first attempt at once; this thread waits for it
  // at most connectWait, so that a daemon that is running is connected when
  // the client's constructor returns, and one that hangs holds nothing up.
  void Start() {
    m_connector = std::thread([this] { ConnectorLoop(); });
    TALQ::Tools::UniqueLock lock(m_lock);
    m_changed.wait_for(lock.Native(), m_options.connectWait,
                       [&]() OVLEN_REQUIRES(m_lock) { return m_firstTried || m_state == State::kReady; });
    if (m_state != State::kReady) {
      // What is sent before the first connection fails: the client is told
      // when the link comes up, as after a loss. Decided under the lock the
      // connector announces under, so that a hello answered just now is
      // either seen here or announced there.
      m_tellReconnected = true;
    }
  }

  HRESULT SendAsync(const wchar_t* name, const VARIANT& payload) override {
    std::shared_ptr<ovlen::ipc::Connection> connection;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_closing) return kDisconnected;
      if (m_state != State::kReady) return kNotConnected;
      connection = m_connection;
    }
    // Encoded into this thread's buffer, which the connection copies from:
    // no string is made and freed per send.
    thread_local std::string t_frame;
    t_frame.clear();
    const HRESULT encoded = ovlen::wire::AppendSend(name, payload, &t_frame);
    bool sent = false;
    if (SUCCEEDED(encoded)) {
      // A burst of async sends goes out in few writes (SendBatched).
      sent = m_options.coalesceAsync ? connection->SendBatchedFrom(t_frame) : connection->Send(t_frame);
    }
    if (t_frame.capacity() > kKeptFrameBytes) std::string().swap(t_frame);
    if (FAILED(encoded)) return encoded;
    if (!sent) return kNotConnected;
    // No clock read per async send: the heartbeat learns of them by this flag.
    if (!m_asyncSent.load(std::memory_order_relaxed)) m_asyncSent.store(true, std::memory_order_relaxed);
    return S_OK;
  }

  HRESULT SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) override {
    if (reply == nullptr) return E_POINTER;
    if (t_delivering == this) return kCallFromCallback;
    uint32_t id = 0;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_closing) return kDisconnected;
      if (m_state != State::kReady) return kNotConnected;
      id = NextId();
    }
    std::string frame;
    const HRESULT encoded = ovlen::wire::AppendCall(id, name, payload, &frame);
    if (FAILED(encoded)) return encoded;

    PendingCall call;
    TALQ::Tools::UniqueLock lock(m_lock);
    if (m_closing) return kDisconnected;
    if (m_state != State::kReady) return kNotConnected;
    SpinPolicy::Micros spin = m_options.spinBeforeWait;
    if (m_options.learnSpin) {
      if (spin.count() > 0 && m_callsSinceCpuLook++ % kCallsPerCpuLook == 0) m_cpus = CpusAvailable();
      spin = m_spin.Next(m_cpus);
    }
    m_calls.emplace(id, &call);
    // Read before the write: a reply may be read before Send returns.
    const auto sentAt = SteadyClock::now();
    if (!m_connection->Send(std::move(frame))) {
      m_calls.erase(id);
      return kNotConnected;
    }
    m_lastSent.store(ToMs(sentAt), std::memory_order_relaxed);
    const auto deadline = sentAt + m_options.callDeadline;
    if (spin.count() > 0) {
      // A reply that comes within the spin is taken without sleeping, so the
      // I/O thread's notice wakes nobody. The lock is taken again either way:
      // the I/O thread touches the call only under it.
      lock.unlock();
      const auto spinEnd = sentAt + spin;
      // Yields as it spins: on a CPU it shares with the I/O threads, they
      // run meanwhile.
      while (!call.ready.load(std::memory_order_acquire) && SteadyClock::now() < spinEnd) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    if (!call.answered.wait_until(lock.Native(), deadline, [&]() OVLEN_REQUIRES(m_lock) { return call.done; })) {
      m_calls.erase(id);  // a late reply finds no call and is dropped
      m_spin.Record(std::chrono::duration_cast<SpinPolicy::Micros>(m_options.callDeadline), spin);
      lock.unlock();
      m_timedOut.fetch_add(1, std::memory_order_relaxed);
      Log(true, L"a synchronous send met its deadline: " + std::wstring(name));
      return kCallTimedOut;
    }
    if (call.answeredAt != SteadyClock::time_point()) {
      m_spin.Record(std::chrono::duration_cast<SpinPolicy::Micros>(call.answeredAt - sentAt), spin);
    }
    lock.unlock();
    // A failure without a value leaves *reply as it was.
    if (SUCCEEDED(call.result) || call.reply->vt != VT_EMPTY) *reply = call.reply.Release();
    return call.result;
  }

  TransportFigures Figures() const override {
    TransportFigures figures;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      figures.connected = m_state == State::kReady && !m_closing;
      figures.lastFailure = m_lastFailure;
    }
    figures.losses = m_losses.load(std::memory_order_relaxed);
    figures.reconnections = m_reconnections.load(std::memory_order_relaxed);
    figures.callsTimedOut = m_timedOut.load(std::memory_order_relaxed);
    m_refusals.AddTo(&figures);
    return figures;
  }

  size_t MaxArrayElementBytes() const override { return ovlen::wire::kMaxArrayElementBytes; }
  HRESULT MeasureArrayElement(const VARIANT& element, size_t* bytes) const override {
    return ovlen::wire::MeasureArrayElement(element, bytes);
  }

  void Close() noexcept override {
    std::shared_ptr<ovlen::ipc::Connection> connection;
    bool ready = false;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_closing && !m_connector.joinable()) return;
      m_closing = true;
      connection = m_connection;
      ready = m_state == State::kReady;
      FailCalls(kDisconnected);
    }
    m_changed.notify_all();
    if (m_connector.joinable()) m_connector.join();
    // An orderly goodbye. Where writes go from the I/O thread (a pipe), or
    // behind others, the close waits a moment for them to be taken.
    try {
      std::string bye;
      if (connection && ready && SUCCEEDED(ovlen::wire::AppendBye("client closing", &bye)) &&
          connection->Send(std::move(bye))) {
        connection->CloseAfterWrites();
        const ULONGLONG until = GetTickCount64() + kByeWaitMs;
        while (connection->Figures().queuedBytes > 0 && GetTickCount64() < until) Sleep(1);
      }
    } catch (...) {
      // No memory for it: the close alone.
    }
    if (connection) connection->Close();
    // Joins the I/O thread: no event handler runs after this.
    m_io.Stop();
  }

 private:
  // kLosing: the connection is gone and the loss is being told.
  enum class State { kDown, kLosing, kHello, kReady };

  struct PendingCall {
    std::condition_variable answered;
    bool done = false;                // under m_lock
    std::atomic<bool> ready{false};   // done, for the caller's spin
    HRESULT result = S_OK;
    ovlen::ole::Variant reply;
    SteadyClock::time_point answeredAt;  // under m_lock; when its reply came (none: failed)
  };

  uint32_t NextId() OVLEN_REQUIRES(m_lock) {
    if (++m_nextId == 0) ++m_nextId;
    return m_nextId;
  }

  void FailCalls(HRESULT result) OVLEN_REQUIRES(m_lock) {
    for (auto& [id, call] : m_calls) {
      call->result = result;
      call->done = true;
      call->ready.store(true, std::memory_order_release);
      call->answered.notify_all();
    }
    m_calls.clear();
  }

  // One connection attempt with its hello; the connection's generation when
  // the link is ready, else 0.
  uint64_t TryConnect() {
    std::shared_ptr<ovlen::ipc::Connection> connection;
    std::string why;
    ovlen::ipc::Options options;
    options.log = [](std::string_view line) { Log(true, Widen(line)); };
    const HRESULT connected = ovlen::ipc::Connect(m_io, m_serviceId, options, &connection, &why);
    if (FAILED(connected)) {
      const std::wstring failure = L"no daemon connected: " + Widen(why);
      if (!m_failureLogged) Log(connected != ovlen::ipc::kNoServer, failure);
      m_failureLogged = true;
      {
        TALQ::Tools::LockGuard lock(m_lock);
        m_lastFailure = failure;
      }
      return 0;
    }
    if (m_trace) connection = ovlen::trace::Traced(std::move(connection), m_trace, "to the daemon");
    std::string hello;
    uint64_t generation = 0;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_closing) {
        connection->Close();
        return 0;
      }
      generation = ++m_generation;
      m_connection = connection;
      m_state = State::kHello;
      m_helloId = NextId();
      m_quitTold = false;
      m_lastSent.store(NowMs(), std::memory_order_relaxed);
      m_lastHeard.store(NowMs(), std::memory_order_relaxed);
      const ovlen::wire::Hello request{ovlen::wire::kProtocolVersion, m_serviceId,
                                       static_cast<uint32_t>(GetCurrentProcessId())};
      if (FAILED(ovlen::wire::AppendHello(m_helloId, request, &hello))) {
        m_connection.reset();
        m_state = State::kDown;
        connection->Close();
        return 0;
      }
    }
    connection->Start([this, generation](std::string_view body) { OnFrame(generation, body); },
                      [this, generation](const std::string& reason) { OnClosed(generation, reason); });
    connection->Send(std::move(hello));
    TALQ::Tools::UniqueLock lock(m_lock);
    const bool answered = m_changed.wait_for(lock.Native(), m_options.callDeadline, [&]() OVLEN_REQUIRES(m_lock) {
      return m_closing || m_generation != generation || m_state != State::kHello;
    });
    if (m_generation == generation && m_state == State::kReady) {
      m_failureLogged = false;
      const std::wstring daemonName = Widen(m_daemonName);
      const size_t nameBytes = m_daemonNameBytes, keptBytes = m_daemonName.size();
      lock.unlock();
      if (nameBytes > kMaxDaemonNameBytes) {
        Log(true, L"the daemon's name in its hello answer has " + std::to_wstring(nameBytes) + L" bytes, more than " +
                      std::to_wstring(kMaxDaemonNameBytes) + L"; kept cut to its first " +
                      std::to_wstring(keptBytes));
      }
      Log(false, L"connected to the daemon of " + m_serviceId + L" (" + daemonName + L")");
      return generation;
    }
    if (!answered && m_generation == generation) {
      m_lastFailure = L"the daemon did not answer hello in time";
      lock.unlock();
      Log(true, L"the daemon did not answer hello in time");
      connection->Close();
    }
    return 0;
  }

  // Keeps the link: beats while it is up, tries again while it is down.
  void ConnectorLoop() {
    std::mt19937 jitter(static_cast<uint32_t>(GetCurrentProcessId()) ^
                        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    TALQ::Tools::Backoff backoff(m_options.firstRetry, m_options.lastRetry);
    for (bool first = true;; first = false) {
      if (!first) {  // the first attempt is made at once: Start waits for it
        TALQ::Tools::UniqueLock lock(m_lock);
        if (m_closing) return;
        if (m_state != State::kDown) {
          if (m_state == State::kReady && m_heartbeatMs > 0) {
            // Twice per interval, so a beat is never more than half late.
            const auto tick = std::chrono::milliseconds(std::max<uint32_t>(5, m_heartbeatMs / 2));
            m_changed.wait_for(lock.Native(), tick,
                               [&]() OVLEN_REQUIRES(m_lock) { return m_closing || m_state != State::kReady; });
            if (m_closing) return;
            if (m_state == State::kReady) {
              const uint64_t generation = m_generation;
              const uint32_t interval = m_heartbeatMs, misses = m_heartbeatMisses;
              lock.unlock();
              Beat(generation, interval, misses);
            }
          } else {
            m_changed.wait(lock.Native(), [&]() OVLEN_REQUIRES(m_lock) {
              return m_closing || m_state == State::kDown || (m_state == State::kReady && m_heartbeatMs > 0);
            });
          }
          continue;
        }
        // Up to a quarter more, so that clients of a restarted daemon spread.
        const auto pause = backoff.Pause();
        const auto spread = std::max<int64_t>(1, pause.count() / 4);
        const auto wait = pause + std::chrono::milliseconds(
                                      std::uniform_int_distribution<int64_t>(0, spread)(jitter));
        if (m_changed.wait_for(lock.Native(), wait, [&]() OVLEN_REQUIRES(m_lock) { return m_closing; })) return;
      }
      const uint64_t generation = TryConnect();
      if (first) {
        {
          TALQ::Tools::LockGuard lock(m_lock);
          m_firstTried = true;
        }
        m_changed.notify_all();
      }
      if (generation != 0) {
        backoff.Reset();
        Announce(generation);
      } else {
        backoff.Failed();
      }
    }
  }

  // Tells the client that the link is back when this connection follows a
  // time without one, and only while it is still the current, ready one. One
  // that is gone already leaves the notice to the next connection (its loss
  // asks for one anyway); one that drops during the call is lost while
  // ready, which asks for a notice again.
  void Announce(uint64_t generation) {
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_closing || generation != m_generation || m_state != State::kReady) return;
      if (!std::exchange(m_tellReconnected, false)) return;
    }
    m_reconnections.fetch_add(1, std::memory_order_relaxed);
    m_events->OnReconnected();
  }

  // A ping when nothing was sent for an interval; the link dropped when
  // nothing was heard for `misses` intervals (a daemon that hangs).
  void Beat(uint64_t generation, uint32_t interval, uint32_t misses) {
    const int64_t now = NowMs();
    // Async sends since the previous beat count as sent at that beat: never
    // later than they were, so a ping is never put off too long.
    if (m_asyncSent.exchange(false, std::memory_order_relaxed) &&
        m_lastSent.load(std::memory_order_relaxed) < m_lastBeatMs) {
      m_lastSent.store(m_lastBeatMs, std::memory_order_relaxed);
    }
    m_lastBeatMs = now;
    const int64_t silent = now - m_lastHeard.load(std::memory_order_relaxed);
    if (silent >= static_cast<int64_t>(interval) * misses) {
      Log(true, L"the daemon was silent for " + std::to_wstring(silent) + L" ms; connection dropped");
      Drop(generation);
      return;
    }
    if (now - m_lastSent.load(std::memory_order_relaxed) < static_cast<int64_t>(interval)) return;
    std::string ping;
    if (FAILED(ovlen::wire::AppendEvent(ovlen::wire::Method::kPing, &ping))) return;
    if (auto connection = Current(generation)) {
      if (connection->Send(std::move(ping))) m_lastSent.store(now, std::memory_order_relaxed);
    }
  }

  // On the I/O thread.
  void OnFrame(uint64_t generation, std::string_view body) {
    const auto now = SteadyClock::now();
    m_lastHeard.store(ToMs(now), std::memory_order_relaxed);
    struct Delivering {
      explicit Delivering(const void* transport) { t_delivering = transport; }
      ~Delivering() { t_delivering = nullptr; }
    } delivering(this);
    ovlen::wire::Message message;
    std::string why;
    if (!ovlen::wire::DecodeMessage(body, &message, &why)) {
      Log(true, L"malformed message from the daemon, connection closed: " + Widen(why));
      Drop(generation);
      return;
    }
    using Kind = ovlen::wire::Message::Kind;
    using Method = ovlen::wire::Method;
    if (message.kind == Kind::kResponse) {
      OnResponse(generation, message, now);
      return;
    }
    if (message.kind == Kind::kRequest) {
      // The daemon asks nothing of a client in this version.
      std::string answer;
      if (SUCCEEDED(ovlen::wire::AppendError(message.msgid, {2, "unknown method"}, &answer))) {
        if (auto connection = Current(generation)) connection->Send(std::move(answer));
      }
      return;
    }
    if (!Ready(generation)) return;
    switch (message.method) {
      case Method::kCallback:
        m_events->OnCallback(message.first.c_str(), message.name.c_str(), *message.payload.get());
        break;
      case Method::kDaemonQuit: {
        {
          TALQ::Tools::LockGuard lock(m_lock);
          m_quitTold = true;
        }
        m_events->OnDaemonQuit();
        break;
      }
      case Method::kAgentFailed: m_events->OnAgentFailed(); break;
      case Method::kAgentInitialized: m_events->OnAgentInitialized(); break;
      case Method::kPing: break;
      case Method::kRefused: OnRefused(message); break;
      case Method::kBye:
        Log(false, L"the daemon said goodbye: " + Widen(message.reason));
        Drop(generation);
        break;
      default: Log(false, L"ignored an unknown notification: " + Widen(message.methodName)); break;
    }
  }

  // On the I/O thread: a line and the counts; the connection stays.
  void OnRefused(const ovlen::wire::Message& message) {
    const std::wstring line = m_refusals.Count(message.name, message.payload.value(), NowMs());
    if (!line.empty()) Log(true, line);
  }

  // `arrived`: when the frame was read.
  void OnResponse(uint64_t generation, ovlen::wire::Message& message, SteadyClock::time_point arrived) {
    bool refused = false;
    std::wstring refusal;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (generation != m_generation) return;
      if (m_state == State::kHello && message.msgid == m_helloId) {
        if (message.error || !message.helloResult || message.helloResult->version != ovlen::wire::kProtocolVersion) {
          refused = true;
          refusal = L"the daemon refused hello" +
                    (message.error ? L": " + Widen(message.error->message) : std::wstring(L" (bad answer)"));
          m_lastFailure = refusal;
        } else {
          m_state = State::kReady;
          SetDaemonName(std::move(message.helloResult->daemon));
          m_heartbeatMs = message.helloResult->heartbeatMs;
          m_heartbeatMisses = std::max<uint32_t>(1, message.helloResult->heartbeatMisses);
        }
        m_changed.notify_all();
      } else {
        const auto found = m_calls.find(message.msgid);
        if (found == m_calls.end()) return;  // its caller gave up
        PendingCall* call = found->second;
        m_calls.erase(found);
        // A protocol-level error answers the call as a failed send.
        call->result = message.error ? E_FAIL : message.hresult;
        call->reply = std::move(message.payload);
        call->answeredAt = arrived;
        call->done = true;
        call->ready.store(true, std::memory_order_release);
        call->answered.notify_all();
      }
    }
    if (refused) {
      Log(true, refusal);
      Drop(generation);
    }
  }

  // Keeps at most kMaxDaemonNameBytes of `name`, cut where a UTF-8
  // character starts; m_daemonNameBytes says how long it was.
  void SetDaemonName(std::string name) OVLEN_REQUIRES(m_lock) {
    m_daemonNameBytes = name.size();
    if (name.size() > kMaxDaemonNameBytes) {
      size_t keep = kMaxDaemonNameBytes;
      while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
      name.resize(keep);
      name.shrink_to_fit();
    }
    m_daemonName = std::move(name);
  }

  // On the I/O thread, once per connection.
  void OnClosed(uint64_t generation, const std::string& reason) {
    bool tellQuit = false;
    bool closing = false;
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (generation != m_generation) return;
      closing = m_closing;
      const bool dropped = m_state == State::kReady && !m_closing;
      // Told once per loss: not again when the daemon said it quits, nor for
      // a connection whose coming back was never announced (the client
      // still counts the link as lost since the last notice).
      const bool toldUp = !m_tellReconnected;
      tellQuit = dropped && !m_quitTold && toldUp;
      if (dropped) {
        m_tellReconnected = true;
        if (toldUp) m_losses.fetch_add(1, std::memory_order_relaxed);
      }
      m_connection.reset();
      // The connector waits until the loss has been told, so that the news
      // of the reconnection never overtakes it.
      m_state = tellQuit ? State::kLosing : State::kDown;
      FailCalls(kNotConnected);
    }
    m_changed.notify_all();
    if (!closing) Log(true, L"connection to the daemon lost: " + Widen(reason));
    if (!tellQuit) return;
    m_events->OnDaemonQuit();
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_state == State::kLosing) m_state = State::kDown;
    }
    m_changed.notify_all();
  }

  std::shared_ptr<ovlen::ipc::Connection> Current(uint64_t generation) {
    TALQ::Tools::LockGuard lock(m_lock);
    return generation == m_generation ? m_connection : nullptr;
  }
  bool Ready(uint64_t generation) {
    TALQ::Tools::LockGuard lock(m_lock);
    return generation == m_generation && m_state == State::kReady && !m_closing;
  }
  void Drop(uint64_t generation) {
    if (auto connection = Current(generation)) connection->Close();
  }

  const std::wstring m_serviceId;
  ITransportEvents* const m_events;
  const LocalTransportOptions m_options;
  ovlen::ipc::IoContext m_io{1};
  // OVLEN_RPC_TRACE's recorder, null when off (no connection is wrapped then).
  const std::shared_ptr<ovlen::trace::TraceWriter> m_trace = ovlen::trace::FromEnvironment();

  mutable TALQ::Tools::Mutex m_lock;
  std::condition_variable m_changed;  // state, generation or closing changed
  std::atomic<uint64_t> m_losses{0}, m_reconnections{0}, m_timedOut{0};
  std::shared_ptr<ovlen::ipc::Connection> m_connection OVLEN_GUARDED_BY(m_lock);
  uint64_t m_generation OVLEN_GUARDED_BY(m_lock) = 0;
  State m_state OVLEN_GUARDED_BY(m_lock) = State::kDown;
  uint32_t m_helloId OVLEN_GUARDED_BY(m_lock) = 0;
  uint32_t m_nextId OVLEN_GUARDED_BY(m_lock) = 0;
  bool m_closing OVLEN_GUARDED_BY(m_lock) = false;
  bool m_quitTold OVLEN_GUARDED_BY(m_lock) = false;  // the daemon said it quits on this connection
  bool m_tellReconnected OVLEN_GUARDED_BY(m_lock) = false;  // the next ready connection follows a time without one
  bool m_firstTried OVLEN_GUARDED_BY(m_lock) = false;       // the connector's first attempt is over
  uint32_t m_heartbeatMs OVLEN_GUARDED_BY(m_lock) = 0;  // from the hello answer; 0: no heartbeats
  uint32_t m_heartbeatMisses OVLEN_GUARDED_BY(m_lock) = 1;
  std::atomic<int64_t> m_lastSent{0};   // steady ms of the last frame sent (async ones: see Beat)
  std::atomic<int64_t> m_lastHeard{0};  // ... and received
  std::atomic<bool> m_asyncSent{false};  // an async send since the last beat
  int64_t m_lastBeatMs = 0;              // steady ms of the last beat; connector thread only
  std::unordered_map<uint32_t, PendingCall*> m_calls OVLEN_GUARDED_BY(m_lock);
  // The synchronous calls' spin, learned from their replies.
  SpinPolicy m_spin OVLEN_GUARDED_BY(m_lock);
  unsigned m_cpus OVLEN_GUARDED_BY(m_lock) = 1;  // CpusAvailable at the last look
  uint32_t m_callsSinceCpuLook OVLEN_GUARDED_BY(m_lock) = 0;
  std::wstring m_lastFailure OVLEN_GUARDED_BY(m_lock);  // see TransportFigures::lastFailure
  std::string m_daemonName OVLEN_GUARDED_BY(m_lock);    // the connected daemon's, UTF-8, cut (SetDaemonName)
  size_t m_daemonNameBytes OVLEN_GUARDED_BY(m_lock) = 0;  // its length as the daemon sent it
  RefusalNotices m_refusals;  // the daemon's refusals (TransportFigures)
  bool m_failureLogged = false;  // connector thread only
  std::thread m_connector;
};

class LocalFactory final : public ITransportFactory {
 public:
  explicit LocalFactory(LocalTransportOptions options) : m_options(options) {}

  std::unique_ptr<ITransport> Connect(const wchar_t* serviceId, ITransportEvents* events) override {
    if (events == nullptr || serviceId == nullptr) AtlThrow(E_POINTER);
    if (!ovlen::ipc::IsValidServiceId(serviceId)) AtlThrow(E_INVALIDARG);
    LocalTransportOptions options = m_options;
    if (const char* text = std::getenv(kCallTimeoutEnvironmentVariable)) {
      char* end = nullptr;
      const long ms = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && ms >= 1 && ms <= 3600000) {
        options.callDeadline = std::chrono::milliseconds(ms);
      } else {
        Log(true, L"OVLEN_RPC_CALL_TIMEOUT_MS is not a number of milliseconds from 1 to 3600000; ignored");
      }
    }
    try {
      auto transport = std::make_unique<LocalTransport>(serviceId, events, options);
      transport->Start();
      return transport;
    } catch (const std::bad_alloc&) {
      AtlThrow(E_OUTOFMEMORY);
    } catch (const std::system_error&) {
      AtlThrow(E_FAIL);  // a thread could not start
    }
  }

 private:
  const LocalTransportOptions m_options;
};

}  // namespace

std::shared_ptr<ITransportFactory> MakeLocalTransportFactory(LocalTransportOptions options) {
  return std::make_shared<LocalFactory>(options);
}

}  // namespace OvlenRpc
