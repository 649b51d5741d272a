/*
 * Stands between clients and a daemon and disturbs the traffic frame by frame. For each accepted
 * client, Start opens a connection to the daemon and joins the two in a Link. Received bodies are
 * framed again and queued per direction by Enqueue, and a forwarding thread per direction takes
 * them out in order, applying stall, delay and mode before it writes. One mutex in State guards
 * the settings, the queues and the list of links, and one condition variable wakes the forwarders.
 * Stop is final, because nothing clears `stopping` again.
 */
#include "testing/proxy/FaultProxy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/LocalChannel.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace ovlen::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct FaultProxy::State {
  State(std::wstring l, std::wstring t) : listen(std::move(l)), target(std::move(t)) {}

  const std::wstring listen, target;
  ipc::IoContext io{1};
  ipc::Listener listener;

  mutable std::mutex lock;
  std::condition_variable changed;  // modes, stall, queues, closing
  Mode modes[2] = {Mode::kPass, Mode::kPass};
  std::chrono::milliseconds delays[2] = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  bool stalled = false;
  bool stopping = false;
  // Atomic because Frames reads them without the lock.
  std::atomic<uint64_t> frames[2] = {0, 0};

  struct Link;
  std::vector<std::shared_ptr<Link>> links;
};

// One proxied connection: the client's side, the daemon's side, and a
// forwarding thread each way.
struct FaultProxy::State::Link : std::enable_shared_from_this<Link> {
  struct Pending {
    std::string frame;  // header and body
    Clock::time_point due;
  };

  explicit Link(State& s) : state(s) {}

  State& state;
  std::shared_ptr<ipc::Connection> sides[2];  // [kToDaemon] writes to the daemon
  std::deque<Pending> queues[2];              // under state.lock
  bool closed = false;                        // under state.lock
  std::thread forwarders[2];
  bool helloPassed = false;  // on the client side's I/O strand

  void Enqueue(Direction direction, std::string_view body) {
    std::string frame;
    // The connection hands over bodies without their header, so it is rebuilt here to make the
    // queued bytes ready to send.
    wire::AppendFrameHeader(static_cast<uint32_t>(body.size()), &frame);
    frame.append(body);
    std::lock_guard<std::mutex> hold(state.lock);
    // The due time is fixed on arrival, so a later SetDelay leaves queued frames alone. Order
    // still holds: a frame due at 100 ms keeps back one behind it that is due at 20.
    queues[direction].push_back({std::move(frame), Clock::now() + state.delays[direction]});
    state.changed.notify_all();
  }

  // The client's first frame: a hello goes on naming the daemon's service,
  // which refuses a hello of another; everything else as it came.
  void EnqueueFromClient(std::string_view body) {
    // Set by the first frame whatever it is, so a later hello is never rewritten.
    if (!std::exchange(helloPassed, true)) {
      wire::Message message;
      std::string why, frame;
      if (wire::DecodeMessage(body, &message, &why) && message.kind == wire::Message::Kind::kRequest &&
          message.method == wire::Method::kHello && message.hello.version == wire::kProtocolVersion &&
          SUCCEEDED(wire::AppendHello(message.msgid, {message.hello.version, state.target, message.hello.pid},
                                      &frame))) {
        // AppendHello writes a header of its own and Enqueue adds one, so the first is cut off
        // here.
        Enqueue(kToDaemon, std::string_view(frame).substr(wire::kFrameHeaderBytes));
        return;
      }
    }
    Enqueue(kToDaemon, body);
  }

  void CloseBoth() {
    {
      std::lock_guard<std::mutex> hold(state.lock);
      // Set under the lock so that waiting forwarders see it and leave. The sides are closed after
      // the lock is released, since their close handlers call CloseBoth again and the mutex is not
      // recursive.
      closed = true;
      state.changed.notify_all();
    }
    for (auto& side : sides) {
      if (side) side->Close();
    }
  }

  void Forward(Direction direction) {
    std::unique_lock<std::mutex> hold(state.lock);
    for (;;) {
      state.changed.wait(hold, [&] {
        return closed || state.stopping || (!state.stalled && !queues[direction].empty());
      });
      // Closing wins over a stall, and whatever is still queued is dropped.
      if (closed || state.stopping) return;
      const auto due = queues[direction].front().due;
      if (Clock::now() < due) {
        // Any notify can end this wait early, so the loop starts over: a stall that began during
        // the delay then holds the frame, and a close ends the thread.
        state.changed.wait_until(hold, due);
        continue;
      }
      // Unlike the delay, the mode is the one in force when the frame leaves, not when it arrived.
      const Mode mode = state.modes[direction];
      std::string out = std::move(queues[direction].front().frame);
      queues[direction].pop_front();
      if (mode == Mode::kMerge) {
        // A second frame within 20 ms goes in the same write.
        state.changed.wait_for(hold, std::chrono::milliseconds(20),
                               [&] { return closed || state.stopping || !queues[direction].empty(); });
        // A second frame that is not yet due stays queued and gets its own turn.
        if (!queues[direction].empty() && Clock::now() >= queues[direction].front().due) {
          out += queues[direction].front().frame;
          queues[direction].pop_front();
          // Together with the add below, a merged write counts as two frames.
          state.frames[direction].fetch_add(1);
        }
      }
      state.frames[direction].fetch_add(1);
      const std::shared_ptr<ipc::Connection> to = sides[direction];
      // Write sleeps in some modes; holding the lock through it would block the other direction,
      // the setters and the handlers that enqueue.
      hold.unlock();
      Write(*to, mode, out);
      hold.lock();
    }
  }

  static void Write(ipc::Connection& to, Mode mode, const std::string& out) {
    switch (mode) {
      case Mode::kByteByByte:
        for (char c : out) {
          to.Send(std::string(1, c));
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        break;
      case Mode::kSplit: {
        // Inside the header, then inside the body.
        const size_t first = std::min<size_t>(2, out.size());
        // Half of what follows the first piece: 14 bytes give first = 2 and second = 8, so the
        // writes carry 2, 6 and 6 bytes.
        const size_t second = first + (out.size() - first) / 2;
        to.Send(out.substr(0, first));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        to.Send(out.substr(first, second - first));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        to.Send(out.substr(second));
        break;
      }
      default:
        // kPass ends up here, and so does kMerge, whose frames were already joined in Forward.
        to.Send(out);
        break;
    }
  }
};

FaultProxy::FaultProxy(std::wstring listenService, std::wstring targetService)
    : m_state(std::make_shared<State>(std::move(listenService), std::move(targetService))) {}

FaultProxy::~FaultProxy() { Stop(); }

HRESULT FaultProxy::Start(std::string* why) {
  State& s = *m_state;
  return s.listener.Open(
      s.io, s.listen, ipc::Options{},
      [&s](std::shared_ptr<ipc::Connection> client) {
        auto link = std::make_shared<State::Link>(s);
        std::shared_ptr<ipc::Connection> daemon;
        std::string reason;
        if (FAILED(ipc::Connect(s.io, s.target, ipc::Options{}, &daemon, &reason))) {
          // With no daemon to reach, the client sees its connection close instead of waiting for
          // answers.
          client->Close();
          return;
        }
        // Both sides are set before the link is listed, because from then on DropAll or Stop may
        // call CloseBoth on it.
        link->sides[kToDaemon] = daemon;
        link->sides[kToClient] = client;
        {
          std::lock_guard<std::mutex> hold(s.lock);
          // Checked under the lock in which Stop sets the flag and copies the list: a link is
          // either in that copy or closed here.
          if (s.stopping) {
            client->Close();
            daemon->Close();
            return;
          }
          s.links.push_back(link);
        }
        // The link owns both connections, so handlers that owned the link in turn could keep all
        // three alive in a cycle.
        std::weak_ptr<State::Link> weak = link;
        client->Start([weak](std::string_view body) {
                        if (auto l = weak.lock()) l->EnqueueFromClient(body);
                      },
                      [weak](const std::string&) {
                        if (auto l = weak.lock()) l->CloseBoth();
                      });
        daemon->Start([weak](std::string_view body) {
                        if (auto l = weak.lock()) l->Enqueue(kToClient, body);
                      },
                      [weak](const std::string&) {
                        if (auto l = weak.lock()) l->CloseBoth();
                      });
        // Frames that arrive before the threads run just wait in the queues. Each thread holds the
        // link until Forward returns.
        link->forwarders[kToDaemon] = std::thread([link] { link->Forward(kToDaemon); });
        link->forwarders[kToClient] = std::thread([link] { link->Forward(kToClient); });
      },
      why);
}

void FaultProxy::Stop() {
  State& s = *m_state;
  std::vector<std::shared_ptr<State::Link>> links;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.stopping = true;
    // A copy, because CloseBoth takes the same lock.
    links = s.links;
    s.changed.notify_all();
  }
  s.listener.Close();
  for (auto& link : links) link->CloseBoth();
  // The accept handler assigns the forwarders after listing the link, so the I/O is stopped before
  // they are looked at.
  s.io.Stop();
  for (auto& link : links) {
    for (auto& forwarder : link->forwarders) {
      if (forwarder.joinable()) forwarder.join();
    }
  }
  std::lock_guard<std::mutex> hold(s.lock);
  s.links.clear();
}

void FaultProxy::SetMode(Direction direction, Mode mode) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  // No notify is needed: a forwarder reads the mode only when it takes a frame out.
  m_state->modes[direction] = mode;
}

void FaultProxy::SetDelay(Direction direction, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->delays[direction] = delay;
}

void FaultProxy::Stall(bool on) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->stalled = on;
  // Needed when the stall ends: the forwarders sleep on frames already queued, and no new one may
  // come to wake them.
  m_state->changed.notify_all();
}

void FaultProxy::DropAll() {
  std::vector<std::shared_ptr<State::Link>> links;
  {
    std::lock_guard<std::mutex> hold(m_state->lock);
    links = m_state->links;
  }
  // Only the present links end; the listener stays open, so clients can connect again.
  for (auto& link : links) link->CloseBoth();
}

size_t FaultProxy::Connections() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return static_cast<size_t>(std::count_if(m_state->links.begin(), m_state->links.end(),
                                           [](const auto& link) { return !link->closed; }));
}

uint64_t FaultProxy::Frames(Direction direction) const { return m_state->frames[direction].load(); }

}  // namespace ovlen::testing
