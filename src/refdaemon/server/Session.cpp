// One client's connection to the daemon, from its hello to its close: the
// frames read and handled (on the I/O strand or the handler pool), the sends
// gathered for the engine, the answers written back, and the heartbeats and
// hello deadline that keep the connection honest. The server that accepts
// and counts the connections is in DaemonServer.cpp.
#include "refdaemon/server/ServerInternals.h"

#include <atlbase.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "ole/OleOwners.h"
#include "wire/RpcMessages.h"

namespace ovlen::server {

namespace {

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
  HRESULT OnRefused(const wchar_t* name, VARIANT& payload) override {
    std::string frame;
    const HRESULT encoded = wire::AppendRefused(name, payload, &frame);
    if (FAILED(encoded)) return encoded;
    return Send(std::move(frame));
  }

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

void Session::Start() {
  auto self = shared_from_this();
  m_connection->SetMaxFrameBytes(m_server.options.maxHelloFrameBytes);
  m_gathers = m_connection->SetBurstHandler([self] { self->OnBurstEnd(); });
  m_connection->Start([self](std::string_view body) { self->OnFrame(body); },
                      [self](const std::string& why) { self->OnClosed(why); });
}

void Session::GiveUpPlace() {
  Note(CloseReason::kYielded);
  m_refused.store(true);
  m_connection->Close();
}

void Session::ScheduleBeat(int64_t now) {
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

// On the I/O strand: the hello deadline; then a ping when nothing was sent
// for an interval, and the connection dropped when nothing arrived for
// `misses` of them (frames being handled and a full write queue, which
// has a bound of its own, count as heard).
void Session::Beat(int64_t now) {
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

void Session::PingWhileHandling(int64_t now) {
  const uint32_t interval = m_server.options.heartbeatMs;
  if (interval == 0 || m_refused.load() || !m_greeted.load(std::memory_order_acquire)) return;
  if (now - m_activity->sent.load(std::memory_order_relaxed) < static_cast<int64_t>(interval)) return;
  std::string ping;
  if (SUCCEEDED(wire::AppendEvent(wire::Method::kPing, &ping))) SendNoted(*m_connection, *m_activity, std::move(ping));
}

// On the I/O strand: the hello here; later frames are handled here or
// wait for the pool (see EnterInline).
void Session::OnFrame(std::string_view body) {
  const int64_t arrivedMs = ArrivalMs();
  m_activity->heard.store(arrivedMs, std::memory_order_relaxed);
  if (m_refused.load()) return;
  if (m_client == 0) {
    if (m_admitted && m_hello.load(std::memory_order_acquire) != HelloState::kGreeting) {
      // The first frame: past this the connection no longer yields its place.
      HelloState waiting = HelloState::kWaiting;
      if (!m_hello.compare_exchange_strong(waiting, HelloState::kGreeting, std::memory_order_acq_rel)) return;
    }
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
    const bool gathered = HandleNow(body);
    m_inlineSinceMs.store(0, std::memory_order_relaxed);
    m_server.LeaveInline();
    if (!gathered) {
      // Counts as heard: what the client sent meanwhile is still unread.
      const int64_t doneMs = NowMs();
      m_activity->heard.store(doneMs, std::memory_order_relaxed);
      if (m_burstMs != 0) m_burstMs = doneMs;
    }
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
void Session::OnBurstEnd() {
  m_burstMs = 0;
  {
    TALQ::Tools::LockGuard lock(m_inboxLock);
    if (m_scheduled) return;  // the pool has the frames, and the gathered sends
  }
  FlushPosts();
}

// By whoever handles the connection's frames now: the gathered sends, in
// order, in one hand-over to the engine.
void Session::FlushPosts() {
  if (m_posts.empty()) return;
  m_server.engine->PostMany(m_client, m_posts, &m_unservedPost);
}

// By whoever handles the connection's frames now, before a call: the
// engine serves sends on its worker, so the call waits for those handed
// over before it (one lock and no wait when they were served already).
void Session::AwaitPosts() {
  FlushPosts();
  if (m_unservedPost == 0) return;
  m_server.engine->WaitServed(m_client, std::exchange(m_unservedPost, 0));
}

bool Session::Busy() {
  TALQ::Tools::LockGuard lock(m_inboxLock);
  return m_scheduled;
}

// On the pool: the oldest waiting frame; the session goes to the back of
// the line when more wait.
void Session::HandleOne() {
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

// True when the frame was a send, only gathered for the engine.
bool Session::HandleNow(std::string_view frame) {
  if (m_refused.load()) return false;
  try {
    return Handle(frame);
  } catch (...) {
    Drop("a message could not be handled", CloseReason::kOther);
    return false;
  }
}

// On the I/O strand: the frames of one read share its arrival time (one
// clock read per read, not per frame), where the connection reports the
// end of each read.
int64_t Session::ArrivalMs() {
  if (!m_gathers) return NowMs();
  if (m_burstMs == 0) m_burstMs = NowMs();
  return m_burstMs;
}

// False when the frame is no message: the connection is being closed.
bool Session::Decode(std::string_view body, wire::Message* message) {
  std::string why;
  if (wire::DecodeMessage(body, message, &why)) return true;
  if (message->badParams && message->kind == wire::Message::Kind::kRequest) {
    Refuse(message->msgid, wire::kErrorBadParams, "bad params");
  }
  Drop("malformed message (" + why + ")", CloseReason::kMalformed);
  return false;
}

// On the pool or the strand: a frame after hello. True when it was a send,
// only gathered.
bool Session::Handle(std::string_view body) {
  wire::Message message;
  const bool decoded = Decode(body, &message);
  using Kind = wire::Message::Kind;
  using Method = wire::Method;
  if (decoded && message.method == Method::kSend && message.kind == Kind::kNotification) {
    // Gathered, and handed over at the end of the read (or before any
    // other frame), so that a burst costs the engine one lock and one wake.
    // The name as the engine keeps it: the decoded one is freed here, on the
    // thread that made it, rather than on the engine's worker.
    if (m_lastName == nullptr || *m_lastName != message.name) m_lastName = m_server.engine->Intern(message.name);
    if (m_lastName != nullptr) {
      m_posts.push_back({std::wstring(), std::move(message.payload), m_lastName});
    } else {
      m_posts.push_back({std::move(message.name), std::move(message.payload)});
    }
    if (!m_gathers || m_posts.size() >= kMaxGatheredPosts) FlushPosts();
    return true;
  }
  // What was sent before this frame reaches the engine before it.
  FlushPosts();
  if (!decoded) return false;
  switch (message.method) {
    case Method::kCall:
      if (message.kind != Kind::kRequest) break;
      AwaitPosts();
      OnCall(message);
      return false;
    case Method::kPing:
      return false;
    case Method::kHello:
      // Once per connection: a second one is no method a client may use.
      Answer(message.msgid, wire::kErrorUnknownMethod, "unknown method");
      return false;
    case Method::kBye:
      m_server.Log(false, Who() + " said goodbye: " + message.reason);
      Note(CloseReason::kByPeer);
      m_connection->Close();
      return false;
    case Method::kUnknown:
      if (message.kind == Kind::kRequest) {
        Answer(message.msgid, wire::kErrorUnknownMethod, "unknown method");
      } else {
        m_server.Log(false, Who() + ": ignored an unknown notification " + message.methodName);
      }
      return false;
    default:
      break;
  }
  if (message.kind == Kind::kRequest) {
    Answer(message.msgid, wire::kErrorBadParams, "not a request a client may make now");
  } else {
    m_server.Log(false, Who() + ": ignored " + message.methodName);
  }
  return false;
}

void Session::OnHello(const wire::Message& message) {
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

void Session::OnCall(const wire::Message& message) {
  if (message.name == protocol::kGetUpdatedData && OnFetch(message)) return;
  VARIANT reply;
  VariantInit(&reply);
  // A shared reply is encoded from the handler's own object, not a copy.
  refdaemon::Engine::SharedReply shared;
  const HRESULT hr =
      m_server.engine->CallShared(m_client, message.name.c_str(), message.payload.value(), &reply, &shared);
  ole::Variant owned = ole::Variant::Adopt(reply);
  std::string frame;
  HRESULT encoded = wire::AppendCallResult(message.msgid, hr, shared ? **shared : *owned, &frame);
  if (FAILED(encoded)) {
    // The answer has no wire form: the call fails with the reason.
    VARIANT empty;
    VariantInit(&empty);
    encoded = wire::AppendCallResult(message.msgid, encoded, empty, &frame);
  }
  if (SUCCEEDED(encoded)) SendNoted(*m_connection, *m_activity, std::move(frame));
}

// "GetUpdatedData": the data reply is written from the engine's entries, in
// the bytes the VARIANT it would otherwise make has on the wire. False when
// the engine serves the name another way.
bool Session::OnFetch(const wire::Message& message) {
  std::vector<protocol::DataEntry> entries;
  HRESULT hr = S_OK;
  if (!m_server.engine->CallFetch(m_client, message.payload.value(), &entries, &hr)) return false;
  wire::DataReplyEntries columns;
  if (!entries.empty()) {
    columns.key = &entries[0].key;
    columns.value = &entries[0].value;
    columns.sequence = &entries[0].sequence;
    columns.micros = &entries[0].micros;
  }
  columns.count = entries.size();
  columns.stride = sizeof(protocol::DataEntry);
  std::string frame;
  HRESULT encoded = hr;
  if (SUCCEEDED(hr)) encoded = wire::AppendDataReplyResult(message.msgid, hr, columns, &frame);
  if (FAILED(encoded)) {
    // A failed call answers VT_EMPTY with its reason, as OnCall does.
    VARIANT empty;
    VariantInit(&empty);
    encoded = wire::AppendCallResult(message.msgid, encoded, empty, &frame);
  }
  if (SUCCEEDED(encoded)) SendNoted(*m_connection, *m_activity, std::move(frame));
  return true;
}

void Session::Answer(uint32_t msgid, int32_t code, const char* text) {
  std::string frame;
  if (SUCCEEDED(wire::AppendError(msgid, {code, text}, &frame))) {
    SendNoted(*m_connection, *m_activity, std::move(frame));
  }
}

// Answers with an error and ignores the rest of the connection.
void Session::Refuse(uint32_t msgid, int32_t code, const char* text) {
  Answer(msgid, code, text);
  m_answeredRefusal = true;
  m_refused.store(true);
}

// Closes the connection; an error answer queued by Refuse goes out first.
// Unless said otherwise, a connection dropped before its hello was
// answered counts as a refused hello.
void Session::Drop(const std::string& why, CloseReason reason) {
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
void Session::Note(CloseReason reason) {
  int unset = static_cast<int>(CloseReason::kUnset);
  m_closeReason.compare_exchange_strong(unset, static_cast<int>(reason));
}

void Session::AddFigures(refdaemon::control::ServerStats& stats) const {
  const ipc::ConnectionFigures figures = m_connection->Figures();
  ++stats.open;
  if (m_greeted.load(std::memory_order_acquire)) ++stats.greeted;
  stats.bytesIn += figures.bytesIn;
  stats.bytesOut += figures.bytesOut;
  stats.queuedBytes += figures.queuedBytes;
  stats.queueDepthMax = std::max<uint64_t>(stats.queueDepthMax, figures.queuedBytes);
  stats.queueHighWater = std::max<uint64_t>(stats.queueHighWater, figures.queueHighWater);
}

void Session::AddClientFigures(refdaemon::control::ClientStats& row, int64_t nowMs) const {
  const ipc::ConnectionFigures figures = m_connection->Figures();
  ++row.connections;
  row.bytesIn += figures.bytesIn;
  row.bytesOut += figures.bytesOut;
  row.queuedBytes += figures.queuedBytes;
  row.connectedMs = std::max<uint64_t>(row.connectedMs, static_cast<uint64_t>(std::max<int64_t>(0, nowMs - m_acceptedMs)));
}

void Session::OnClosed(const std::string& why) {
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
  uint64_t refused = 0, yielded = 0;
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
        case CloseReason::kYielded: ++totals.closedYielded; break;
      }
      // A yielded place went to the connection that took it (whatever
      // closed this one first).
      if (m_hello.load(std::memory_order_acquire) != HelloState::kYielded) {
        --m_server.admitted;
        refused = std::exchange(m_server.refusedAtLimit, 0);
        yielded = std::exchange(m_server.yieldedAtLimit, 0);
      }
    }
    m_server.sessionsChanged.notify_all();
  }
  m_server.closesSinceTrim.fetch_add(1, std::memory_order_relaxed);
  auto connections = [](uint64_t n) { return std::to_string(n) + " connection" + (n == 1 ? "" : "s"); };
  if (refused > 0 || yielded > 0) {
    std::string line = "below the connection limit again after ";
    if (refused > 0) line += "refusing " + connections(refused);
    if (refused > 0 && yielded > 0) line += " and ";
    if (yielded > 0) line += "closing " + connections(yielded) + " without hello for new ones";
    m_server.Log(false, line);
  }
}

bool Session::SameService(const std::wstring& a, const std::wstring& b) {
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](wchar_t x, wchar_t y) { return lower(x) == lower(y); });
}

std::string Session::Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return narrow;
}

}  // namespace ovlen::server
