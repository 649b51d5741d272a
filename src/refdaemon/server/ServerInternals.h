// What the daemon server and its sessions share, private to this folder:
// the clock and activity notes, why a connection closed, the handler pool,
// the server's state (DaemonServer::State) and the session class.
// DaemonServer.cpp holds the server (listening, the connection limit, the
// heartbeat thread, statistics); Session.cpp each connection's session.
#ifndef OVLEN_REFDAEMON_SERVER_SERVERINTERNALS_H_
#define OVLEN_REFDAEMON_SERVER_SERVERINTERNALS_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "refdaemon/server/DaemonServer.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "wire/RpcMessages.h"

namespace ovlen::server {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a connection last carried a frame each way, for the heartbeats.
struct Activity {
  std::atomic<int64_t> sent{NowMs()};
  std::atomic<int64_t> heard{NowMs()};
};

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
  kYielded,
};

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

  void Log(bool error, std::string_view line) noexcept;  // to options.log and the log manager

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
  // Under `lock`: connections without hello closed since the limit was
  // last reached, their places given to new ones (logged as the refusals).
  uint64_t yieldedAtLimit OVLEN_GUARDED_BY(lock) = 0;
  // Under `lock`: at the limit, the oldest admitted session that has not
  // begun its hello, now marked as yielding its place; null when none.
  std::shared_ptr<Session> TakeOldestWithoutHello() OVLEN_REQUIRES(lock);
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

// One client's connection: hello first, on the I/O strand, then its sends
// and calls go to the engine under its own client id, one frame at a time on
// the handler pool. The sends among them are gathered and handed to the
// engine together at the end of each read, before any other frame, or when
// the pool has no more of them waiting: a burst costs the engine one lock
// and one wake. A call waits until the engine served the sends before it.
// Heartbeats and the hello deadline run on the I/O strand.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  // `admitted`: counted against the connection limit; otherwise the hello
  // is refused with "too many connections".
  // `order`: its place among the accepted connections, from 1.
  Session(DaemonServer::State& server, std::shared_ptr<ipc::Connection> connection, bool admitted, uint64_t order)
      : m_server(server),
        m_connection(std::move(connection)),
        m_pid(m_connection->PeerPid()),
        m_admitted(admitted),
        m_order(order) {}

  void Start();
  const std::shared_ptr<ipc::Connection>& Connection() const { return m_connection; }

  // At the connection limit a connection without hello yields its place to
  // a new one, so that idle connections never keep out a client that says
  // hello. These are called under the server's lock, from any thread.
  bool Admitted() const { return m_admitted; }
  uint64_t Order() const { return m_order; }
  bool WaitsForHello() const { return m_hello.load(std::memory_order_acquire) == HelloState::kWaiting; }
  // False once its first frame is being handled (or it yields already);
  // else it is marked as yielding, and no frame of it is handled any more.
  bool TryYield() {
    HelloState waiting = HelloState::kWaiting;
    return m_hello.compare_exchange_strong(waiting, HelloState::kYielded, std::memory_order_acq_rel);
  }
  // After TryYield, outside the server's lock: closes the connection.
  void GiveUpPlace();

  // From the beater thread: the beat runs where the connection is served,
  // so a wedged I/O thread sends no pings. One beat waits there at a time.
  // Past hello, a connection beats every half heartbeat interval whatever
  // the tick (which the hello deadline may make shorter), so that idle
  // connections cost the beater little more than this check.
  void ScheduleBeat(int64_t now);

  // Under the server's lock, for its statistics.
  void AddFigures(refdaemon::control::ServerStats& stats) const;
  // Under the server's lock: once past hello, adds this connection to its
  // process's row (`row`, whose pid is this connection's) at `nowMs`.
  bool Greeted() const { return m_greeted.load(std::memory_order_acquire); }
  uint32_t Pid() const { return m_pid; }
  void AddClientFigures(refdaemon::control::ClientStats& row, int64_t nowMs) const;

 private:
  // Session.cpp says what each does, and on which thread.
  void Beat(int64_t now);
  void PingWhileHandling(int64_t now);
  void OnFrame(std::string_view body);
  void OnBurstEnd();
  void FlushPosts();
  void AwaitPosts();
  bool Busy();
  void HandleOne();
  bool HandleNow(std::string_view frame);
  int64_t ArrivalMs();
  bool Decode(std::string_view body, wire::Message* message);
  bool Handle(std::string_view body);
  void OnHello(const wire::Message& message);
  void OnCall(const wire::Message& message);
  bool OnFetch(const wire::Message& message);
  void Answer(uint32_t msgid, int32_t code, const char* text);
  void Refuse(uint32_t msgid, int32_t code, const char* text);
  void Drop(const std::string& why, CloseReason reason = CloseReason::kUnset);
  void Note(CloseReason reason);
  void OnClosed(const std::string& why);
  static bool SameService(const std::wstring& a, const std::wstring& b);
  std::string Who() const { return "client pid " + std::to_string(m_pid); }
  static std::string Narrow(const std::wstring& text);

  DaemonServer::State& m_server;
  const std::shared_ptr<ipc::Connection> m_connection;
  const uint32_t m_pid;
  const bool m_admitted;
  const uint64_t m_order;
  // Frames may be handled on the I/O strand only where the pings can still
  // go out meanwhile (a pipe writes from its strand alone).
  const bool m_inlineAllowed = m_connection->WritesOffItsStrand();
  const std::shared_ptr<Activity> m_activity = std::make_shared<Activity>();
  const int64_t m_acceptedMs = NowMs();
  // Set on the I/O strand at hello, before any frame goes to the pool.
  refdaemon::ClientId m_client = 0;
  // Whether its first frame is being handled as a hello, or its place went
  // to a new connection: whichever comes first (TryYield, OnFrame).
  enum class HelloState { kWaiting, kGreeting, kYielded };
  std::atomic<HelloState> m_hello{HelloState::kWaiting};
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
  // The engine's place of the last send handed over that no call has waited
  // for yet (0: none), with the same owner as m_posts: a call first waits
  // until the engine served it, so that it sees every send before it.
  uint64_t m_unservedPost = 0;
  // The engine's copy of the last send's name (Engine::Intern), same owner.
  const std::wstring* m_lastName = nullptr;
  bool m_gathers = false;  // the connection reports the end of each read; set before Start
  int64_t m_burstMs = 0;   // on the I/O strand: when the frames of this read arrived; 0: none yet
};

}  // namespace ovlen::server

#endif  // OVLEN_REFDAEMON_SERVER_SERVERINTERNALS_H_
