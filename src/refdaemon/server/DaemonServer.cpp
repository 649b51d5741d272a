// The daemon server: listens, admits connections up to the limit, runs the
// heartbeat thread that beats every session, stops with a goodbye to each
// client, and keeps the statistics. Each connection's session is in
// Session.cpp; what both share is in ServerInternals.h.
#include "refdaemon/server/DaemonServer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "logging/LogMgr.h"
#include "refdaemon/server/ServerInternals.h"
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

}  // namespace

void DaemonServer::State::Log(bool error, std::string_view line) noexcept {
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

namespace {

// The engine's refusals past the clients' budgets, for the statistics line.
std::string BudgetFigures(const refdaemon::Engine& engine) {
  const refdaemon::Refusals refused = engine.Refused();
  return "; over a client's budget: " + std::to_string(refused.rows) + " GetData rows refused in " +
         std::to_string(refused.sends) + " sends";
}

}  // namespace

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

std::shared_ptr<Session> DaemonServer::State::TakeOldestWithoutHello() {
  for (;;) {
    std::shared_ptr<Session> oldest;
    for (const auto& session : sessions) {
      if (!session->Admitted() || !session->WaitsForHello()) continue;
      if (!oldest || session->Order() < oldest->Order()) oldest = session;
    }
    // One whose hello began meanwhile keeps its place: the next is tried.
    if (!oldest || oldest->TryYield()) return oldest;
  }
}

// At the limit, the oldest connection that has not begun its hello yields
// its place to the new one (which may yield in turn); only when every
// place is past hello is the new one refused.
void DaemonServer::Serve(std::shared_ptr<ipc::Connection> connection) {
  State& s = *m_state;
  std::shared_ptr<Session> session, yielding;
  bool limitReached = false, yieldingStarts = false;
  {
    TALQ::Tools::LockGuard lock(s.lock);
    if (s.stopped) {
      connection->Close();
      return;
    }
    bool admitted = s.options.maxConnections == 0 || s.admitted < s.options.maxConnections;
    ++s.totals.accepted;
    if (admitted) {
      ++s.admitted;
    } else if ((yielding = s.TakeOldestWithoutHello())) {
      admitted = true;  // its place, still counted
      yieldingStarts = s.yieldedAtLimit++ == 0;
    } else {
      ++s.totals.refusedAtLimit;
      limitReached = s.refusedAtLimit++ == 0;
    }
    session = std::make_shared<Session>(s, std::move(connection), admitted, s.totals.accepted);
    s.sessions.insert(session);
  }
  if (limitReached) {
    s.Log(true, "refusing new connections: " + std::to_string(s.options.maxConnections) +
                    " are served at once, the limit (--max-connections)");
  }
  if (yieldingStarts) {
    s.Log(true, "at the connection limit (" + std::to_string(s.options.maxConnections) +
                    ", --max-connections): connections without hello yield their places to new ones");
  }
  if (yielding) yielding->GiveUpPlace();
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

refdaemon::control::ClientRows DaemonServer::ClientStatistics() const {
  State& s = *m_state;
  std::map<uint32_t, refdaemon::control::ClientStats> byPid;
  const int64_t now = NowMs();
  {
    TALQ::Tools::LockGuard lock(s.lock);
    for (const auto& session : s.sessions) {
      if (!session->Greeted()) continue;
      refdaemon::control::ClientStats& row = byPid[session->Pid()];
      row.pid = session->Pid();
      session->AddClientFigures(row, now);
    }
  }
  refdaemon::control::ClientRows rows;
  rows.reserve(byPid.size());
  for (const auto& [pid, row] : byPid) rows.push_back(row);
  return rows;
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
                          n(t.closedByPeer) + ", other " + n(t.closedOther) + ", yielded to a newcomer " +
                          n(t.closedYielded) + BudgetFigures(*m_state->engine));
}

}  // namespace ovlen::server
