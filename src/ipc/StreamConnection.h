// A Connection over any Asio byte stream (a Unix socket, a pipe handle).
// Reading, writing and closing run on the connection's strand; Send and the
// close requests only touch the queue under a mutex and post. Where the
// stream has a descriptor that takes non-blocking writes (a Unix socket), a
// Send with nothing queued writes on the caller's thread at once and posts
// only what the socket did not take: a call's request, or a daemon's reply,
// then costs no hand-over to an I/O thread. A SendBatched frame that follows
// another within kBurstWindow is queued instead, and the I/O thread writes
// what gathered meanwhile in one go. After the frames of each read the
// burst handler, if set, runs on the strand.
// The write queue is bounded (Options::maxQueuedBytes): past the bound,
// reading stops; still past it after Options::queueGrace, or at twice the
// bound, the connection closes with a log line. Send never blocks.
// Include <asio.hpp> before this header.
#ifndef OVLEN_IPC_STREAMCONNECTION_H_
#define OVLEN_IPC_STREAMCONNECTION_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ipc/IoContextImpl.h"
#include "ipc/LocalChannel.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "wire/Frame.h"

namespace ovlen::ipc {

template <class Stream>
class StreamConnection final : public Connection,
                               public Closable,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  // `peer` names the other end in log lines and close reasons.
  // Writes what it can of [data, data + size) without blocking; the bytes
  // taken, or a negative value when the write should go the posted way.
  using DirectWrite = std::function<long(const char* data, size_t size)>;

  StreamConnection(std::shared_ptr<IoContext::Impl> io, Stream stream, uint32_t peerPid, const Options& options,
                   std::string peer, DirectWrite directWrite = nullptr)
      : m_io(std::move(io)),
        m_directWrite(std::move(directWrite)),
        m_strand(asio::make_strand(m_io->io)),
        m_stream(std::move(stream)),
        m_peerPid(peerPid),
        m_log(options.log),
        m_peer(std::move(peer)),
        m_maxQueued(options.maxQueuedBytes),
        m_grace(options.queueGrace),
        m_frameLimit(options.maxFrameBytes),
        m_graceTimer(m_io->io),
        m_reader(options.maxFrameBytes) {}

  ~StreamConnection() override = default;

  void Start(FrameHandler onFrame, CloseHandler onClose) override {
    {
      TALQ::Tools::LockGuard lock(m_mutex);
      if (m_started) return;
      m_started = true;
    }
    m_io->PostOrRun(m_strand, [self = this->shared_from_this(), f = std::move(onFrame), c = std::move(onClose)]() mutable {
      self->m_onFrame = std::move(f);
      self->m_onClose = std::move(c);
      if (self->m_finished) {
        self->RunCloseHandler();
      } else {
        self->m_readBuffer = std::make_unique<char[]>(kFirstReadChunk);
        self->m_readSize = kFirstReadChunk;
        self->DoRead();
      }
    });
  }

  bool SetBurstHandler(BurstHandler onBurstEnd) override {
    m_onBurstEnd = std::move(onBurstEnd);
    return true;
  }

  bool Send(std::string frames) override { return Queue(frames, &frames, false); }
  bool SendBatched(std::string frames) override { return Queue(frames, &frames, true); }
  bool SendBatchedFrom(std::string_view frames) override { return Queue(frames, nullptr, true); }

  // A SendBatched frame this soon after the previous one joins a burst.
  static constexpr std::chrono::microseconds kBurstWindow{50};

 private:
  // `owned`, when not null, holds `frames` and may be moved from.
  bool Queue(std::string_view frames, std::string* owned, bool batched) {
    TALQ::Tools::LockGuard lock(m_mutex);
    if (m_state.load(std::memory_order_relaxed) != kOpen) return false;
    if (frames.empty()) return true;
    bool lone = true;
    if (batched) {
      const auto now = std::chrono::steady_clock::now();
      lone = now - m_lastBatched >= kBurstWindow;
      m_lastBatched = now;
    }
    if (!m_writing && m_directWrite && lone) {
      // The stream is open (its close waits for this lock) and no write runs.
      const long taken = m_directWrite(frames.data(), frames.size());
      if (taken > 0) m_bytesOut.fetch_add(static_cast<uint64_t>(taken), std::memory_order_relaxed);
      if (taken == static_cast<long>(frames.size())) return true;
      if (taken > 0) frames.remove_prefix(static_cast<size_t>(taken));
    }
    if (m_pending.empty() && owned != nullptr && frames.size() == owned->size()) {
      m_pending = std::move(*owned);  // frames is not used after this
    } else {
      m_pending.append(frames);
    }
    const size_t queued = m_pending.size() + m_inFlight;
    m_highWater = std::max(m_highWater, queued);
    if (m_maxQueued > 0 && queued > m_maxQueued) {
      if (queued / 2 >= m_maxQueued) {
        // The hard limit: nothing more is queued for a peer this far behind.
        m_state.store(kClosed, std::memory_order_relaxed);
        m_pending.clear();
        const std::string why = "its write queue reached " + std::to_string(queued) + " bytes (bound " +
                                std::to_string(m_maxQueued) + ")";
        m_io->PostOrRun(m_strand, [self = this->shared_from_this(), why] {
          self->Log("ipc: closing the connection to " + self->m_peer + ": " + why);
          self->Finish(why);
        });
        return false;
      }
      if (!m_queueOver) {
        m_queueOver = true;
        m_queueHold.store(true);  // at once: the strand's next look stops reading
        const uint64_t episode = ++m_episode;
        m_io->PostOrRun(m_strand, [self = this->shared_from_this(), episode] { self->OnQueueOver(episode); });
      }
    }
    if (!m_writing) {
      m_writing = true;
      asio::post(m_strand, [self = this->shared_from_this()] { self->DoWrite(); });
    }
    return true;
  }

 public:
  void Close() override {
    {
      TALQ::Tools::LockGuard lock(m_mutex);
      if (m_state.load(std::memory_order_relaxed) == kClosed) return;
      m_state.store(kClosed, std::memory_order_relaxed);
      m_pending.clear();
    }
    m_io->PostOrRun(m_strand, [self = this->shared_from_this()] { self->Finish("closed locally"); });
  }

  void CloseAfterWrites() override {
    bool finishNow = false;
    {
      TALQ::Tools::LockGuard lock(m_mutex);
      if (m_state.load(std::memory_order_relaxed) != kOpen) return;
      m_state.store(kDraining, std::memory_order_relaxed);
      finishNow = !m_writing;
    }
    if (finishNow) m_io->PostOrRun(m_strand, [self = this->shared_from_this()] { self->Finish("closed locally"); });
  }

  uint32_t PeerPid() const override { return m_peerPid; }
  bool WritesOffItsStrand() const override { return static_cast<bool>(m_directWrite); }

  void SetMaxFrameBytes(uint32_t maxFrameBytes) override { m_frameLimit.store(maxFrameBytes); }

  void HoldReading(bool hold) override {
    m_holdRequested.store(hold);
    if (!hold) m_io->PostOrRun(m_strand, [self = this->shared_from_this()] { self->Resume(); });
  }

  void Dispatch(std::function<void()> fn) override {
    m_io->PostOrRun(m_strand, [self = this->shared_from_this(), fn = std::move(fn)] {
      if (!self->m_finished) fn();
    });
  }

  ConnectionFigures Figures() const override {
    ConnectionFigures figures;
    figures.bytesIn = m_bytesIn.load(std::memory_order_relaxed);
    figures.bytesOut = m_bytesOut.load(std::memory_order_relaxed);
    figures.lastReadMs = m_lastReadMs.load(std::memory_order_relaxed);
    TALQ::Tools::LockGuard lock(m_mutex);
    figures.queuedBytes = m_pending.size() + m_inFlight;
    figures.queueHighWater = m_highWater;
    return figures;
  }

 private:
  // An idle connection holds a small read buffer; the first read that fills
  // it grows it to kReadChunk for good.
  static constexpr size_t kFirstReadChunk = 4 * 1024;
  static constexpr size_t kReadChunk = 64 * 1024;
  enum State : int { kOpen, kDraining, kClosed };

  // Strand only.
  void DoRead() {
    m_stream.async_read_some(asio::buffer(m_readBuffer.get(), m_readSize),
                             asio::bind_executor(m_strand, [self = this->shared_from_this()](
                                                               const std::error_code& ec, size_t n) {
                               self->OnRead(ec, n);
                             }));
  }

  void OnRead(const std::error_code& ec, size_t n) {
    if (m_finished) return;
    if (ec) {
      Finish(ec == asio::error::eof || ec == asio::error::broken_pipe ? "closed by the peer"
                                                                        : "read failed: " + ec.message());
      return;
    }
    m_bytesIn.fetch_add(n, std::memory_order_relaxed);
    m_lastReadMs.store(NowMs(), std::memory_order_relaxed);
    if (m_state.load(std::memory_order_relaxed) == kOpen) m_reader.Feed(m_readBuffer.get(), n);
    if (n == m_readSize && m_readSize < kReadChunk) {
      m_readBuffer = std::make_unique<char[]>(kReadChunk);
      m_readSize = kReadChunk;
    }
    Pump();
  }

  bool Held() const { return m_queueHold || m_holdRequested.load(); }

  // Hands out the whole frames read, then reads on unless reading is held.
  void Pump() {
    std::string_view body;
    bool handed = false;
    while (m_state.load(std::memory_order_relaxed) == kOpen && !Held()) {
      m_reader.SetMaxFrameBytes(m_frameLimit.load());
      const auto status = m_reader.Next(&body);
      if (status == wire::FrameReader::Status::kNeedMore) break;
      if (status == wire::FrameReader::Status::kBadLength) {
        // The frames before the bad header are acted on first.
        if (handed && m_onBurstEnd) m_onBurstEnd();
        const std::string why = "frame header announces " + std::to_string(m_reader.BadLength()) +
                                " bytes (allowed 1 to " + std::to_string(m_reader.MaxFrameBytes()) + ")";
        Log("ipc: closing the connection to " + m_peer + ": " + why);
        Finish(why);
        return;
      }
      // A handler that closed the connection gets no further frames.
      m_onFrame(body);
      handed = true;
    }
    if (handed && m_onBurstEnd && !m_finished) m_onBurstEnd();
    if (m_finished) return;
    if (m_state.load(std::memory_order_relaxed) == kOpen && Held()) {
      m_readIdle = true;
      return;
    }
    DoRead();
  }

  // Reads again after a hold, if nothing holds it any more.
  void Resume() {
    if (m_finished || !m_readIdle || Held()) return;
    m_readIdle = false;
    Pump();
  }

  // Past the bound: reading stops, and the grace period starts.
  void OnQueueOver(uint64_t episode) {
    size_t queued = 0;
    {
      TALQ::Tools::LockGuard lock(m_mutex);
      if (m_finished || !m_queueOver || episode != m_episode) return;
      queued = m_pending.size() + m_inFlight;
    }
    Log("ipc: " + m_peer + " reads too slowly: " + std::to_string(queued) + " bytes queued (bound " +
        std::to_string(m_maxQueued) + "); reading from it stops");
    m_graceTimer.expires_after(m_grace);
    m_graceTimer.async_wait(asio::bind_executor(
        m_strand, [self = this->shared_from_this(), episode](const std::error_code& ec) {
          if (ec || self->m_finished) return;
          size_t left = 0;
          {
            TALQ::Tools::LockGuard lock(self->m_mutex);
            if (!self->m_queueOver || episode != self->m_episode) return;
            left = self->m_pending.size() + self->m_inFlight;
          }
          const std::string why = "its write queue stayed over the bound of " + std::to_string(self->m_maxQueued) +
                                  " bytes for " + std::to_string(self->m_grace.count()) + " ms (" +
                                  std::to_string(left) + " bytes queued)";
          self->Log("ipc: closing the connection to " + self->m_peer + ": " + why);
          self->Finish(why);
        }));
  }

  // The queue is back within the bound: reading resumes.
  void OnQueueRelieved() {
    if (m_finished) return;
    m_graceTimer.cancel();
    Resume();
  }

  void DoWrite() {
    bool finish = false;
    bool relieved = false;
    {
      TALQ::Tools::LockGuard lock(m_mutex);
      m_inFlight = 0;
      if (m_queueOver && m_pending.size() <= m_maxQueued) {
        m_queueOver = false;
        m_queueHold.store(false);
        relieved = true;
      }
      if (m_pending.empty() || m_finished) {
        m_writing = false;
        finish = m_state.load(std::memory_order_relaxed) == kDraining;
      } else {
        m_writeBuffer = std::move(m_pending);
        m_pending = std::string();
        m_inFlight = m_writeBuffer.size();
      }
    }
    if (relieved) OnQueueRelieved();
    if (finish) Finish("closed locally");
    if (m_writeBuffer.empty() || m_finished) return;
    asio::async_write(m_stream, asio::buffer(m_writeBuffer),
                      asio::bind_executor(m_strand, [self = this->shared_from_this()](const std::error_code& ec,
                                                                                     size_t n) {
                        self->m_bytesOut.fetch_add(n, std::memory_order_relaxed);
                        self->m_writeBuffer = std::string();
                        if (self->m_finished) return;
                        if (ec) {
                          self->Finish("write failed: " + ec.message());
                          return;
                        }
                        self->DoWrite();
                      }));
  }

  void Finish(const std::string& why) {
    if (m_finished) return;
    {
      TALQ::Tools::LockGuard lock(m_mutex);
      m_finished = true;
      m_state.store(kClosed, std::memory_order_relaxed);
      m_pending.clear();
    }
    m_why = why;
    m_graceTimer.cancel();
    std::error_code ignored;
    m_stream.close(ignored);
    RunCloseHandler();
  }

  void RunCloseHandler() {
    if (!m_onClose) return;  // not started yet: Start's post runs it
    auto onClose = std::move(m_onClose);
    m_onClose = nullptr;
    m_onFrame = nullptr;
    m_onBurstEnd = nullptr;
    onClose(m_why);
  }

  void Log(const std::string& line) const {
    if (m_log) m_log(line);
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  const std::shared_ptr<IoContext::Impl> m_io;  // first: outlives the stream
  const DirectWrite m_directWrite;              // called under m_mutex only
  asio::strand<asio::io_context::executor_type> m_strand;
  Stream m_stream;
  const uint32_t m_peerPid;
  const LogHook m_log;
  const std::string m_peer;
  const size_t m_maxQueued;  // 0: unbounded
  const std::chrono::milliseconds m_grace;
  std::atomic<uint32_t> m_frameLimit;
  std::atomic<bool> m_holdRequested{false};
  std::atomic<bool> m_queueHold{false};  // written under m_mutex: reading stops for the write queue
  std::atomic<uint64_t> m_bytesIn{0}, m_bytesOut{0};
  std::atomic<int64_t> m_lastReadMs{0};

  mutable TALQ::Tools::Mutex m_mutex;
  std::atomic<int> m_state{kOpen};  // written under m_mutex
  bool m_started OVLEN_GUARDED_BY(m_mutex) = false;
  bool m_writing OVLEN_GUARDED_BY(m_mutex) = false;  // a DoWrite is posted or a write runs
  std::chrono::steady_clock::time_point m_lastBatched OVLEN_GUARDED_BY(m_mutex);  // the last SendBatched
  std::string m_pending OVLEN_GUARDED_BY(m_mutex);
  size_t m_inFlight OVLEN_GUARDED_BY(m_mutex) = 0;  // bytes of the write that runs
  size_t m_highWater OVLEN_GUARDED_BY(m_mutex) = 0;
  bool m_queueOver OVLEN_GUARDED_BY(m_mutex) = false;  // past the bound, an episode runs
  uint64_t m_episode OVLEN_GUARDED_BY(m_mutex) = 0;
  bool m_finished = false;          // written on the strand under m_mutex

  // Strand only.
  asio::steady_timer m_graceTimer;
  bool m_readIdle = false;   // no read outstanding because reading is held
  std::string m_writeBuffer;
  wire::FrameReader m_reader;
  std::unique_ptr<char[]> m_readBuffer;
  size_t m_readSize = 0;  // of m_readBuffer
  FrameHandler m_onFrame;
  CloseHandler m_onClose;
  BurstHandler m_onBurstEnd;  // set before Start
  std::string m_why;
};

}  // namespace ovlen::ipc

#endif  // OVLEN_IPC_STREAMCONNECTION_H_
