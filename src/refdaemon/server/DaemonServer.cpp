#include "refdaemon/server/DaemonServer.h"

#include <atlbase.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "ipc/LocalChannel.h"
#include "logging/LogMgr.h"
#include "ole/OleOwners.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "trace/WireTrace.h"
#include "wire/RpcMessages.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovlen::server {

namespace {

std::wstring Widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a connection last carried a frame each way, for the heartbeats.
struct Activity {
  std::atomic<int64_t> sent{NowMs()};
  std::atomic<int64_t> heard{NowMs()};
};

// Sends frames and notes when.
bool SendNoted(ipc::Connection& connection, Activity& activity, std::string frames) {
  if (!connection.Send(std::move(frames))) return false;
  activity.sent.store(NowMs(), std::memory_order_relaxed);
  return true;
}

// What the engine sends one client, framed onto its connection.
class ConnectionSink final : public refdaemon::IClientSink {
 public:
  ConnectionSink(std::shared_ptr<ipc::Connection> connection, std::shared_ptr<Activity> activity, std::wstring first)
      : m_connection(std::move(connection)), m_activity(std::move(activity)), m_first(std::move(first)) {}

  HRESULT OnCallback(const wchar_t* name, VARIANT& payload) override {
    std::string frame;
    const HRESULT encoded = wire::AppendCallback(m_first.c_str(), name, payload, &frame);
    if (FAILED(encoded)) return encoded;
    return Send(std::move(frame));
  }
  HRESULT OnDaemonQuit() override { return Event(wire::Method::kDaemonQuit); }
  HRESULT OnAgentFailed() override { return Event(wire::Method::kAgentFailed); }
  HRESULT OnAgentInitialized() override { return Event(wire::Method::kAgentInitialized); }

 private:
  HRESULT Event(wire::Method event) {
    std::string frame;
    const HRESULT encoded = wire::AppendEvent(event, &frame);
    if (FAILED(encoded)) return encoded;
    return Send(std::move(frame));
  }
  HRESULT Send(std::string frame) {
    return SendNoted(*m_connection, *m_activity, std::move(frame)) ? S_OK : refdaemon::kUnknownClient;
  }

  const std::shared_ptr<ipc::Connection> m_connection;
  const std::shared_ptr<Activity> m_activity;
  const std::wstring m_first;
};

}  // namespace

class Session;

// Why a connection closed, for the statistics: the first reason noted wins.
enum class CloseReason : int {
  kUnset,
  kHelloDeadline,
  kHelloRefused,
  kQueueBound,
  kSilent,
  kMalformed,
  kByPeer,
  kOther,
};

// What the I/O layer's close reason says (ipc/StreamConnection.h words it).
CloseReason ReasonOfConnection(const std::string& why) {
  if (why.find("frame header announces") != std::string::npos) return CloseReason::kMalformed;
  if (why.find("write queue") != std::string::npos) return CloseReason::kQueueBound;
  // A peer that hangs up with our bytes unread resets the connection.
  for (const char* gone : {"closed by the peer", "reset by peer", "Broken pipe", "pipe has been ended"}) {
    if (why.find(gone) != std::string::npos) return CloseReason::kByPeer;
  }
  return CloseReason::kOther;
}

// The threads that handle frames after hello. A session is posted when it
// has frames waiting and handles one per turn, so that the sessions share
// the threads. Thread rules: Post from any thread; Stop from the owner only.
class HandlerPool {
 public:
  using Turn = std::function<void()>;
  explicit HandlerPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) m_threads.emplace_back([this] { Run(); });
  }
  ~HandlerPool() { Stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(Turn turn) {
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_stopped) return;
      m_turns.push_back(std::move(turn));
    }
    m_ready.notify_one();
  }
  // Waits for the turns that run; the others are dropped.
  void Stop() {
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_stopped && m_threads.empty()) return;
      m_stopped = true;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads) thread.join();
    m_threads.clear();
    std::deque<Turn> dropped;
    TALQ::Tools::LockGuard lock(m_lock);
    dropped.swap(m_turns);
  }

 private:
  void Run() {
    TALQ::Tools::UniqueLock lock(m_lock);
    for (;;) {
      m_ready.wait(lock.Native(), [&]() OVLEN_REQUIRES(m_lock) { return m_stopped || !m_turns.empty(); });
      if (m_stopped) return;
      Turn turn = std::move(m_turns.front());
      m_turns.pop_front();
      lock.unlock();
      turn();
      turn = nullptr;
      lock.lock();
    }
  }

  TALQ::Tools::Mutex m_lock;
  std::condition_variable m_ready;
  std::deque<Turn> m_turns OVLEN_GUARDED_BY(m_lock);
  bool m_stopped OVLEN_GUARDED_BY(m_lock) = false;
  std::vector<std::thread> m_threads;
};

struct DaemonServer::State {
  State(std::shared_ptr<refdaemon::Engine> e, ServerOptions o) : engine(std::move(e)), options(std::move(o)) {}

  void Log(bool error, std::string_view line) noexcept {
    try {
      if (options.log) options.log(line);
      auto& logs = TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance();
      const std::wstring text = Widen(line);
      if (error) {
        logs.LogError(L"DAEMON", text.c_str(), L"DaemonServer");
      } else {
        logs.LogInfo(L"DAEMON", text.c_str(), L"DaemonServer");
      }
    } catch (...) {
      // A line that can't be made is dropped.
    }
  }

  const std::shared_ptr<refdaemon::Engine> engine;
  const ServerOptions options;
  ipc::IoContext io{options.ioThreads == 0 ? 1u : options.ioThreads};
  HandlerPool handlers{options.handlerThreads};

  // A frame is handled on the I/O thread that read it while at least one
  // other I/O thread is left to serve the other connections (so one
  // client's slow handler never holds up another's I/O or liveness);
  // otherwise it goes to the pool. From any I/O thread.
  bool EnterInline() {
    if (!options.handleOnIoThreads) return false;
    const unsigned threads = options.ioThreads == 0 ? 1u : options.ioThreads;
    unsigned running = inlineRunning.load(std::memory_order_relaxed);
    do {
      if (running + 1 >= threads) return false;
    } while (!inlineRunning.compare_exchange_weak(running, running + 1, std::memory_order_relaxed));
    return true;
  }
  void LeaveInline() { inlineRunning.fetch_sub(1, std::memory_order_relaxed); }
  std::atomic<unsigned> inlineRunning{0};  // I/O threads handling a frame now
  ipc::Listener listener;

  mutable TALQ::Tools::Mutex lock;
  std::condition_variable sessionsChanged;
  std::set<std::shared_ptr<Session>> sessions OVLEN_GUARDED_BY(lock);
  // Under `lock`: the sessions counted against options.maxConnections, and
  // those refused since the limit was last reached (0: not at the limit),
  // so that a flood of refusals is logged once when it starts and once,
  // with the count, when a connection can be served again.
  size_t admitted OVLEN_GUARDED_BY(lock) = 0;
  uint64_t refusedAtLimit OVLEN_GUARDED_BY(lock) = 0;
  // Under `lock`: the statistics of the connections since Start; the
  // closed ones' bytes and high-water mark are added when they close.
  refdaemon::control::ServerStats totals OVLEN_GUARDED_BY(lock);
  bool started = false;  // written under `lock` by Start; read by Stop on the owner's thread
  bool stopped OVLEN_GUARDED_BY(lock) = false;
  std::condition_variable stopping;
  std::thread beater;  // the heartbeats, from Start to Stop
  // Connections closed since the allocator last gave memory back; the
  // beater's, once a burst of closes is over (ReturnFreedMemory).
  std::atomic<uint64_t> closesSinceTrim{0};
  uint64_t closesAtLastTick = 0;  // the beater's own
};

namespace {

// glibc keeps the memory of closed connections (their read buffers, a few
// KiB to 64 KiB each, freed among smaller blocks still in use) in its arenas
// for reuse, and returns little of it by itself: after thousands of
// connections close, the daemon would keep their peak. Once a burst of
// closes is over (none since the last tick), or after every 1,000, the free
// pages go back to the system. On the beater thread: it takes a few ms for a
// large heap, and no connection waits for it.
void ReturnFreedMemory(DaemonServer::State& s) {
  const uint64_t closes = s.closesSinceTrim.load(std::memory_order_relaxed);
  const bool burstOver = closes > 0 && closes == s.closesAtLastTick;
  s.closesAtLastTick = closes;
  if (!burstOver && closes < 1000) return;
  s.closesSinceTrim.fetch_sub(closes, std::memory_order_relaxed);
  s.closesAtLastTick = 0;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

// One client's connection: hello first, on the I/O strand, then its sends
// and calls go to the engine under its own client id, one frame at a time on
// the handler pool. The sends among them are gathered and handed to the
// engine together at the end of each read, before any other frame, or when
// the pool has no more of them waiting: a burst costs the engine one lock
// and one wake. Heartbeats and the hello deadline run on the I/O strand.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  // `admitted`: counted against the connection limit; otherwise the hello
  // is refused with "too many connections".
  Session(DaemonServer::State& server, std::shared_ptr<ipc::Connection> connection, bool admitted)
      : m_server(server), m_connection(std::move(connection)), m_pid(m_connection->PeerPid()), m_admitted(admitted) {}

  void Start() {
    auto self = shared_from_this();
    m_connection->SetMaxFrameBytes(m_server.options.maxHelloFrameBytes);
    m_gathers = m_connection->SetBurstHandler([self] { self->OnBurstEnd(); });
    m_connection->Start([self](std::string_view body) { self->OnFrame(body); },
                        [self](const std::string& why) { self->OnClosed(why); });
  }
  const std::shared_ptr<ipc::Connection>& Connection() const { return m_connection; }

  // From the beater thread: the beat runs where the connection is served,
  // so a wedged I/O thread sends no pings. One beat waits there at a time.
  // Past hello, a connection beats every half heartbeat interval whatever
  // the tick (which the hello deadline may make shorter), so that idle
  // connections cost the beater little more than this check.
  void ScheduleBeat(int64_t now) {
    // A frame handled on the I/O strand holds the beat up until it ends:
    // meanwhile the ping goes from here, as it would from the strand while
    // the pool handles a frame, so that the client does not take the
    // connection for silent.
    if (m_inlineSinceMs.load(std::memory_order_relaxed) != 0) PingWhileHandling(now);
    if (m_greeted.load(std::memory_order_acquire) && now < m_nextBeatMs.load(std::memory_order_relaxed)) return;
    m_nextBeatMs.store(now + m_server.options.heartbeatMs / 2, std::memory_order_relaxed);
    if (m_beatPosted.exchange(true)) return;
    m_connection->Dispatch([self = shared_from_this()] {
      self->m_beatPosted.store(false);
      self->Beat(NowMs());
    });
  }

 private:
  // On the I/O strand: the hello deadline; then a ping when nothing was sent
  // for an interval, and the connection dropped when nothing arrived for
  // `misses` of them (frames being handled and a full write queue, which
  // has a bound of its own, count as heard).
  void Beat(int64_t now) {
    if (m_refused.load()) return;
    const auto& options = m_server.options;
    if (!m_greeted.load(std::memory_order_acquire)) {
      if (options.helloDeadlineMs > 0 && now - m_acceptedMs >= static_cast<int64_t>(options.helloDeadlineMs)) {
        Drop("no valid hello within " + std::to_string(options.helloDeadlineMs) + " ms", CloseReason::kHelloDeadline);
      }
      return;
    }
    const uint32_t interval = options.heartbeatMs;
    if (interval == 0) return;
    const uint32_t misses = std::max<uint32_t>(1, options.heartbeatMisses);
    const ipc::ConnectionFigures figures = m_connection->Figures();
    int64_t heard = std::max(m_activity->heard.load(std::memory_order_relaxed), figures.lastReadMs);
    if (Busy() || (options.maxQueuedBytes > 0 && figures.queuedBytes > options.maxQueuedBytes)) heard = now;
    const int64_t silent = now - heard;
    if (silent >= static_cast<int64_t>(interval) * misses) {
      m_server.Log(true, Who() + " was silent for " + std::to_string(silent) + " ms; connection closed");
      Note(CloseReason::kSilent);
      m_refused.store(true);
      m_connection->Close();
      return;
    }
    if (now - m_activity->sent.load(std::memory_order_relaxed) < static_cast<int64_t>(interval)) return;
    std::string ping;
    if (SUCCEEDED(wire::AppendEvent(wire::Method::kPing, &ping))) SendNoted(*m_connection, *m_activity, std::move(ping));
  }

  void PingWhileHandling(int64_t now) {
    const uint32_t interval = m_server.options.heartbeatMs;
    if (interval == 0 || m_refused.load() || !m_greeted.load(std::memory_order_acquire)) return;
    if (now - m_activity->sent.load(std::memory_order_relaxed) < static_cast<int64_t>(interval)) return;
    std::string ping;
    if (SUCCEEDED(wire::AppendEvent(wire::Method::kPing, &ping))) SendNoted(*m_connection, *m_activity, std::move(ping));
  }

  // On the I/O strand: the hello here; later frames are handled here or
  // wait for the pool (see EnterInline).
  void OnFrame(std::string_view body) {
    const int64_t arrivedMs = NowMs();
    m_activity->heard.store(arrivedMs, std::memory_order_relaxed);
    if (m_refused.load()) return;
    if (m_client == 0) {
      wire::Message message;
      if (!Decode(body, &message)) return;
      using Kind = wire::Message::Kind;
      if (!m_admitted) {
        // Over the limit: the hello learns why; nothing else is read.
        if (message.kind == Kind::kRequest && message.method == wire::Method::kHello) {
          Refuse(message.msgid, wire::kErrorTooManyConnections, "too many connections");
          m_connection->CloseAfterWrites();
        } else {
          m_refused = true;
          m_connection->Close();
        }
        return;
      }
      if (message.kind != Kind::kRequest || message.method != wire::Method::kHello) {
        if (message.kind == Kind::kRequest) Refuse(message.msgid, wire::kErrorHelloExpected, "hello expected");
        Drop("a message before hello");
        return;
      }
      OnHello(message);
      return;
    }
    if (m_server.options.handlerThreads == 0) {
      // No pool: every frame is handled on the I/O strand.
      HandleNow(body);
      return;
    }
    bool inlined = false;
    bool post = false, hold = false;
    {
      TALQ::Tools::LockGuard lock(m_inboxLock);
      if (m_inlineAllowed && !m_scheduled && m_server.EnterInline()) {
        m_scheduled = true;
        inlined = true;
      } else {
        m_inbox.emplace_back(body);
        m_inboxBytes += body.size();
        post = !std::exchange(m_scheduled, true);
        if (m_inboxBytes > kMaxWaitingFrameBytes && !m_held) hold = m_held = true;
      }
    }
    if (inlined) {
      // Nothing of this connection waits (its frames come one at a time on
      // this strand) and another I/O thread serves the other connections
      // meanwhile: the frame is handled here, with no hand-off.
      m_inlineSinceMs.store(arrivedMs, std::memory_order_relaxed);
      HandleNow(body);
      m_inlineSinceMs.store(0, std::memory_order_relaxed);
      m_server.LeaveInline();
      // Counts as heard: what the client sent meanwhile is still unread.
      m_activity->heard.store(NowMs(), std::memory_order_relaxed);
      TALQ::Tools::LockGuard lock(m_inboxLock);
      m_scheduled = false;
      return;
    }
    if (hold) m_connection->HoldReading(true);
    if (post) {
      // The sends gathered here go first; from now on the pool has the frames.
      FlushPosts();
      m_server.handlers.Post([self = shared_from_this()] { self->HandleOne(); });
    }
  }

  // On the I/O strand, after the frames of one read: the sends gathered
  // from those handled here go to the engine together.
  void OnBurstEnd() {
    {
      TALQ::Tools::LockGuard lock(m_inboxLock);
      if (m_scheduled) return;  // the pool has the frames, and the gathered sends
    }
    FlushPosts();
  }

  // By whoever handles the connection's frames now: the gathered sends, in
  // order, in one hand-over to the engine.
  void FlushPosts() {
    if (m_posts.empty()) return;
    m_server.engine->PostMany(m_client, m_posts);
  }

  bool Busy() {
    TALQ::Tools::LockGuard lock(m_inboxLock);
    return m_scheduled;
  }

  // On the pool: the oldest waiting frame; the session goes to the back of
  // the line when more wait.
  void HandleOne() {
    std::string frame;
    {
      TALQ::Tools::LockGuard lock(m_inboxLock);
      if (m_inbox.empty()) {
        m_scheduled = false;
        return;
      }
      frame = std::move(m_inbox.front());
      m_inbox.pop_front();
    }
    HandleNow(frame);
    bool waiting = false;
    {
      TALQ::Tools::LockGuard lock(m_inboxLock);
      waiting = !m_inbox.empty();
    }
    // The sends gathered wait for the next frame's turn only while one waits.
    if (!waiting || m_posts.size() >= kMaxGatheredPosts) FlushPosts();
    bool more = false, release = false;
    {
      TALQ::Tools::LockGuard lock(m_inboxLock);
      m_inboxBytes -= frame.size();
      if (m_held && m_inboxBytes <= kMaxWaitingFrameBytes / 2) {
        m_held = false;
        release = true;
      }
      more = !m_inbox.empty();
      if (!more) m_scheduled = false;
    }
    frame = std::string();
    if (release) m_connection->HoldReading(false);
    if (more) m_server.handlers.Post([self = shared_from_this()] { self->HandleOne(); });
  }

  void HandleNow(std::string_view frame) {
    if (m_refused.load()) return;
    try {
      Handle(frame);
    } catch (...) {
      Drop("a message could not be handled", CloseReason::kOther);
    }
  }

  // False when the frame is no message: the connection is being closed.
  bool Decode(std::string_view body, wire::Message* message) {
    std::string why;
    if (wire::DecodeMessage(body, message, &why)) return true;
    if (message->badParams && message->kind == wire::Message::Kind::kRequest) {
      Refuse(message->msgid, wire::kErrorBadParams, "bad params");
    }
    Drop("malformed message (" + why + ")", CloseReason::kMalformed);
    return false;
  }

  // On the pool: a frame after hello.
  void Handle(std::string_view body) {
    wire::Message message;
    const bool decoded = Decode(body, &message);
    using Kind = wire::Message::Kind;
    using Method = wire::Method;
    if (decoded && message.method == Method::kSend && message.kind == Kind::kNotification) {
      // Gathered, and handed over at the end of the read (or before any
      // other frame), so that a burst costs the engine one lock and one wake.
      m_posts.push_back({std::move(message.name), std::move(message.payload)});
      if (!m_gathers || m_posts.size() >= kMaxGatheredPosts) FlushPosts();
      return;
    }
    // What was sent before this frame reaches the engine before it.
    FlushPosts();
    if (!decoded) return;
    switch (message.method) {
      case Method::kCall:
        if (message.kind != Kind::kRequest) break;
        OnCall(message);
        return;
      case Method::kPing:
        return;
      case Method::kHello:
        // Once per connection: a second one is no method a client may use.
        Answer(message.msgid, wire::kErrorUnknownMethod, "unknown method");
        return;
      case Method::kBye:
        m_server.Log(false, Who() + " said goodbye: " + message.reason);
        Note(CloseReason::kByPeer);
        m_connection->Close();
        return;
      case Method::kUnknown:
        if (message.kind == Kind::kRequest) {
          Answer(message.msgid, wire::kErrorUnknownMethod, "unknown method");
        } else {
          m_server.Log(false, Who() + ": ignored an unknown notification " + message.methodName);
        }
        return;
      default:
        break;
    }
    if (message.kind == Kind::kRequest) {
      Answer(message.msgid, wire::kErrorBadParams, "not a request a client may make now");
    } else {
      m_server.Log(false, Who() + ": ignored " + message.methodName);
    }
  }

  void OnHello(const wire::Message& message) {
    if (message.hello.version != wire::kProtocolVersion) {
      Refuse(message.msgid, wire::kErrorUnsupportedVersion, "unsupported protocol version");
      Drop("protocol version " + std::to_string(message.hello.version));
      return;
    }
    // A client that reached the wrong daemon hears so. Case is ignored, as
    // Windows does in the pipe name.
    if (!SameService(message.hello.service, m_server.options.service)) {
      Refuse(message.msgid, wire::kErrorWrongService, "wrong service");
      Drop("a hello for service " + Narrow(message.hello.service) + ", not this daemon's");
      return;
    }
    try {
      // The connections of one process are one client of the engine.
      m_client = m_server.engine->Connect(
          std::make_shared<ConnectionSink>(m_connection, m_activity, message.hello.service), m_pid);
    } catch (...) {
      Drop("the engine could not take the client");
      return;
    }
    wire::HelloResult result;
    result.daemon = m_server.options.daemonName;
    result.heartbeatMs = m_server.options.heartbeatMs;
    result.heartbeatMisses = m_server.options.heartbeatMisses;
    std::string frame;
    if (FAILED(wire::AppendHelloResult(message.msgid, result, &frame))) {
      Drop("the hello answer could not be made");
      return;
    }
    // Frames after hello may be as large as the wire allows.
    m_connection->SetMaxFrameBytes(wire::kMaxFrameBytes);
    SendNoted(*m_connection, *m_activity, std::move(frame));
    m_greeted.store(true, std::memory_order_release);
    m_server.Log(false, Who() + " connected (service " + Narrow(message.hello.service) + ")");
  }

  void OnCall(const wire::Message& message) {
    VARIANT reply;
    VariantInit(&reply);
    const HRESULT hr = m_server.engine->Call(m_client, message.name.c_str(), message.payload.value(), &reply);
    ole::Variant owned = ole::Variant::Adopt(reply);
    std::string frame;
    HRESULT encoded = wire::AppendCallResult(message.msgid, hr, *owned.get(), &frame);
    if (FAILED(encoded)) {
      // The answer has no wire form: the call fails with the reason.
      VARIANT empty;
      VariantInit(&empty);
      encoded = wire::AppendCallResult(message.msgid, encoded, empty, &frame);
    }
    if (SUCCEEDED(encoded)) SendNoted(*m_connection, *m_activity, std::move(frame));
  }

  void Answer(uint32_t msgid, int32_t code, const char* text) {
    std::string frame;
    if (SUCCEEDED(wire::AppendError(msgid, {code, text}, &frame))) {
      SendNoted(*m_connection, *m_activity, std::move(frame));
    }
  }
  // Answers with an error and ignores the rest of the connection.
  void Refuse(uint32_t msgid, int32_t code, const char* text) {
    Answer(msgid, code, text);
    m_answeredRefusal = true;
    m_refused.store(true);
  }

  // Closes the connection; an error answer queued by Refuse goes out first.
  // Unless said otherwise, a connection dropped before its hello was
  // answered counts as a refused hello.
  void Drop(const std::string& why, CloseReason reason = CloseReason::kUnset) {
    if (reason == CloseReason::kUnset) {
      reason = m_greeted.load(std::memory_order_acquire) ? CloseReason::kOther : CloseReason::kHelloRefused;
    }
    Note(reason);
    m_server.Log(true, Who() + ": " + why + "; connection closed");
    m_refused.store(true);
    if (m_answeredRefusal) {
      m_connection->CloseAfterWrites();
    } else {
      m_connection->Close();
    }
  }

  // The first reason wins: a close the server asked for is not counted
  // again by what the I/O layer reports of it.
  void Note(CloseReason reason) {
    int unset = static_cast<int>(CloseReason::kUnset);
    m_closeReason.compare_exchange_strong(unset, static_cast<int>(reason));
  }

 public:
  // Under the server's lock, for its statistics.
  void AddFigures(refdaemon::control::ServerStats& stats) const {
    const ipc::ConnectionFigures figures = m_connection->Figures();
    ++stats.open;
    if (m_greeted.load(std::memory_order_acquire)) ++stats.greeted;
    stats.bytesIn += figures.bytesIn;
    stats.bytesOut += figures.bytesOut;
    stats.queuedBytes += figures.queuedBytes;
    stats.queueDepthMax = std::max<uint64_t>(stats.queueDepthMax, figures.queuedBytes);
    stats.queueHighWater = std::max<uint64_t>(stats.queueHighWater, figures.queueHighWater);
  }

 private:
  void OnClosed(const std::string& why) {
    if (m_client != 0) m_server.engine->Disconnect(m_client);
    // One line per connection: a close the server asked for, or one the I/O
    // layer made for a bad frame or a full queue, was logged with its reason.
    const CloseReason ioReason = ReasonOfConnection(why);
    const bool logged = m_closeReason.load() != static_cast<int>(CloseReason::kUnset) ||
                        ioReason == CloseReason::kMalformed || ioReason == CloseReason::kQueueBound;
    Note(ioReason);
    const ipc::ConnectionFigures figures = m_connection->Figures();
    // Refused ones are counted in the episode's lines instead.
    if (m_admitted && !logged) {
      m_server.Log(false, Who() + " disconnected" + (why.empty() ? std::string() : " (" + why + ")"));
    }
    uint64_t refused = 0;
    {
      TALQ::Tools::LockGuard lock(m_server.lock);
      m_server.sessions.erase(shared_from_this());
      auto& totals = m_server.totals;
      totals.bytesIn += figures.bytesIn;
      totals.bytesOut += figures.bytesOut;
      totals.queueHighWater = std::max<uint64_t>(totals.queueHighWater, figures.queueHighWater);
      if (m_admitted) {
        // Refused ones are counted as such when they came.
        switch (static_cast<CloseReason>(m_closeReason.load())) {
          case CloseReason::kHelloDeadline: ++totals.closedHelloDeadline; break;
          case CloseReason::kHelloRefused: ++totals.closedHelloRefused; break;
          case CloseReason::kQueueBound: ++totals.closedQueueBound; break;
          case CloseReason::kSilent: ++totals.closedSilent; break;
          case CloseReason::kMalformed: ++totals.closedMalformed; break;
          case CloseReason::kByPeer: ++totals.closedByPeer; break;
          case CloseReason::kUnset:
          case CloseReason::kOther: ++totals.closedOther; break;
        }
        --m_server.admitted;
        refused = std::exchange(m_server.refusedAtLimit, 0);
      }
      m_server.sessionsChanged.notify_all();
    }
    m_server.closesSinceTrim.fetch_add(1, std::memory_order_relaxed);
    if (refused > 0) {
      m_server.Log(false, "below the connection limit again after refusing " + std::to_string(refused) +
                              " connection" + (refused == 1 ? "" : "s"));
    }
  }

  static bool SameService(const std::wstring& a, const std::wstring& b) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](wchar_t x, wchar_t y) { return lower(x) == lower(y); });
  }
  std::string Who() const { return "client pid " + std::to_string(m_pid); }
  static std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
  }

  DaemonServer::State& m_server;
  const std::shared_ptr<ipc::Connection> m_connection;
  const uint32_t m_pid;
  const bool m_admitted;
  // Frames may be handled on the I/O strand only where the pings can still
  // go out meanwhile (a pipe writes from its strand alone).
  const bool m_inlineAllowed = m_connection->WritesOffItsStrand();
  const std::shared_ptr<Activity> m_activity = std::make_shared<Activity>();
  const int64_t m_acceptedMs = NowMs();
  // Set on the I/O strand at hello, before any frame goes to the pool.
  refdaemon::ClientId m_client = 0;
  std::atomic<bool> m_greeted{false};   // hello answered
  std::atomic<bool> m_refused{false};   // nothing more is handled
  bool m_answeredRefusal = false;       // by the thread that refused (one frame at a time)
  std::atomic<bool> m_beatPosted{false};
  std::atomic<int64_t> m_inlineSinceMs{0};  // a frame is handled on the I/O strand since; 0: none
  std::atomic<int64_t> m_nextBeatMs{0};  // the beater's: when a connection past hello beats next
  std::atomic<int> m_closeReason{static_cast<int>(CloseReason::kUnset)};

  TALQ::Tools::Mutex m_inboxLock;
  std::deque<std::string> m_inbox OVLEN_GUARDED_BY(m_inboxLock);  // frames waiting for the pool
  size_t m_inboxBytes OVLEN_GUARDED_BY(m_inboxLock) = 0;  // theirs and the one being handled
  bool m_scheduled OVLEN_GUARDED_BY(m_inboxLock) = false;  // a turn is posted or runs
  bool m_held OVLEN_GUARDED_BY(m_inboxLock) = false;       // reading held for the inbox

  // Sends decoded and not yet handed to the engine; touched by whoever
  // handles the frames (the strand while m_scheduled is false, else the
  // pool's turn), and empty whenever the handling passes between them.
  static constexpr size_t kMaxGatheredPosts = 256;
  std::vector<refdaemon::AsyncMessage> m_posts;
  bool m_gathers = false;  // the connection reports the end of each read; set before Start
};

DaemonServer::DaemonServer(std::shared_ptr<refdaemon::Engine> engine, ServerOptions options)
    : m_state(std::make_shared<State>(std::move(engine), std::move(options))) {}

DaemonServer::~DaemonServer() { Stop("stopped"); }

HRESULT DaemonServer::Start(std::string* why) {
  State& s = *m_state;
  ipc::Options options;
  options.expectedUid = s.options.expectedUid;
  options.maxQueuedBytes = s.options.maxQueuedBytes;
  options.queueGrace = s.options.queueGrace;
  options.log = [&s](std::string_view line) { s.Log(true, line); };
  const HRESULT opened = s.listener.Open(
      s.io, s.options.service, options,
      [this, &s](std::shared_ptr<ipc::Connection> connection) {
        if (s.options.trace) connection = trace::Traced(std::move(connection), s.options.trace, "of a client");
        Serve(std::move(connection));
      },
      why);
  if (SUCCEEDED(opened)) {
    TALQ::Tools::LockGuard lock(s.lock);
    s.started = true;
    s.Log(false, "listening on " + s.listener.Endpoint() +
                     (s.options.maxConnections == 0
                          ? std::string(" (no connection limit)")
                          : " (at most " + std::to_string(s.options.maxConnections) + " connections)"));
    if (s.options.heartbeatMs > 0 || s.options.helloDeadlineMs > 0) {
      s.beater = std::thread([&s] {
        // Twice per heartbeat interval, four times per hello deadline.
        uint32_t tickMs = UINT32_MAX;
        if (s.options.heartbeatMs > 0) tickMs = s.options.heartbeatMs / 2;
        if (s.options.helloDeadlineMs > 0) tickMs = std::min(tickMs, s.options.helloDeadlineMs / 4);
        const auto tick = std::chrono::milliseconds(std::max<uint32_t>(5, tickMs));
        TALQ::Tools::UniqueLock hold(s.lock);
        while (!s.stopping.wait_for(hold.Native(), tick, [&]() OVLEN_REQUIRES(s.lock) { return s.stopped; })) {
          const auto sessions = s.sessions;
          hold.unlock();
          const int64_t now = NowMs();
          for (const auto& session : sessions) session->ScheduleBeat(now);
          ReturnFreedMemory(s);
          hold.lock();
        }
      });
    }
  }
  return opened;
}

void DaemonServer::Stop(std::string_view reason, std::chrono::milliseconds grace) {
  State& s = *m_state;
  std::set<std::shared_ptr<Session>> sessions;
  {
    TALQ::Tools::LockGuard lock(s.lock);
    if (s.stopped) return;
    s.stopped = true;
    sessions = s.sessions;
  }
  s.stopping.notify_all();
  if (s.beater.joinable()) s.beater.join();
  s.listener.Close();
  std::string goodbye;
  if (FAILED(wire::AppendEvent(wire::Method::kDaemonQuit, &goodbye)) ||
      FAILED(wire::AppendBye(reason, &goodbye))) {
    goodbye.clear();
  }
  for (const auto& session : sessions) {
    if (!goodbye.empty()) session->Connection()->Send(goodbye);
    session->Connection()->CloseAfterWrites();
  }
  sessions.clear();
  {
    TALQ::Tools::UniqueLock lock(s.lock);
    s.sessionsChanged.wait_for(lock.Native(), grace, [&]() OVLEN_REQUIRES(s.lock) { return s.sessions.empty(); });
  }
  s.io.Stop();
  s.handlers.Stop();
  if (s.started) s.Log(false, "stopped: " + std::string(reason));
}

size_t DaemonServer::Sessions() const {
  TALQ::Tools::LockGuard lock(m_state->lock);
  return m_state->sessions.size();
}

void DaemonServer::Serve(std::shared_ptr<ipc::Connection> connection) {
  State& s = *m_state;
  std::shared_ptr<Session> session;
  bool limitReached = false;
  {
    TALQ::Tools::LockGuard lock(s.lock);
    if (s.stopped) {
      connection->Close();
      return;
    }
    const bool admitted = s.options.maxConnections == 0 || s.admitted < s.options.maxConnections;
    ++s.totals.accepted;
    if (admitted) {
      ++s.admitted;
    } else {
      ++s.totals.refusedAtLimit;
      limitReached = s.refusedAtLimit++ == 0;
    }
    session = std::make_shared<Session>(s, std::move(connection), admitted);
    s.sessions.insert(session);
  }
  if (limitReached) {
    s.Log(true, "refusing new connections: " + std::to_string(s.options.maxConnections) +
                    " are served at once, the limit (--max-connections)");
  }
  session->Start();
}

std::string DaemonServer::Endpoint() const { return m_state->listener.Endpoint(); }

refdaemon::control::ServerStats DaemonServer::Statistics() const {
  State& s = *m_state;
  refdaemon::control::ServerStats stats;
  {
    TALQ::Tools::LockGuard lock(s.lock);
    stats = s.totals;
    for (const auto& session : s.sessions) session->AddFigures(stats);
  }
  const ipc::ListenerFigures listener = s.listener.Figures();
  stats.refusedPeer = listener.refusedPeers;
  stats.acceptFailures = listener.acceptFailures;
  return stats;
}

void DaemonServer::LogStatistics() const {
  const refdaemon::control::ServerStats t = Statistics();
  auto n = [](uint64_t value) { return std::to_string(value); };
  m_state->Log(false, "statistics: " + n(t.open) + " connections open (" + n(t.greeted) + " past hello), " +
                          n(t.accepted) + " accepted; refused: " + n(t.refusedAtLimit) + " at the limit, " +
                          n(t.refusedPeer) + " of another user, " + n(t.acceptFailures) + " failed accepts; bytes in " +
                          n(t.bytesIn) + ", out " + n(t.bytesOut) + "; write queues " + n(t.queuedBytes) +
                          " bytes (longest " + n(t.queueDepthMax) + ", high-water " + n(t.queueHighWater) +
                          "); closed: hello deadline " + n(t.closedHelloDeadline) + ", hello refused " +
                          n(t.closedHelloRefused) + ", queue bound " + n(t.closedQueueBound) + ", silent " +
                          n(t.closedSilent) + ", malformed " + n(t.closedMalformed) + ", by the peer " +
                          n(t.closedByPeer) + ", other " + n(t.closedOther));
}

}  // namespace ovlen::server
