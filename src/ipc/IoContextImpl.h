// Internals of IoContext shared by the socket and pipe code: the io_context,
// its threads, and the registry of open objects that Stop closes.
// Include <asio.hpp> before this header.
#ifndef OVLEN_IPC_IOCONTEXTIMPL_H_
#define OVLEN_IPC_IOCONTEXTIMPL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::ipc {

// What IoContext::Stop closes: connections and listeners.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

struct IoContext::Impl {
  asio::io_context io;
  TALQ::Tools::Mutex mutex;
  bool stopped OVLEN_GUARDED_BY(mutex) = false;
  std::vector<std::weak_ptr<Closable>> open OVLEN_GUARDED_BY(mutex);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;             // touched by the owner only

  bool joined OVLEN_GUARDED_BY(mutex) = false;  // the threads are gone

  // Posts `fn` to `executor`, or, once the threads are gone, runs it here
  // (nothing else runs then), so that nothing posted late is left to hold
  // its object (and, through it, this context) forever.
  template <class Executor, class Fn>
  void PostOrRun(const Executor& executor, Fn&& fn) {
    {
      TALQ::Tools::LockGuard lock(mutex);
      if (!joined) {
        asio::post(executor, std::forward<Fn>(fn));
        return;
      }
    }
    fn();
  }

  // False once stopped: the caller closes what it made.
  bool Register(const std::shared_ptr<Closable>& object) {
    TALQ::Tools::LockGuard lock(mutex);
    if (stopped) return false;
    std::erase_if(open, [](const std::weak_ptr<Closable>& w) { return w.expired(); });
    open.push_back(object);
    return true;
  }
};

// A run of failures of one repeated step of a listener (accepting, making the
// next pipe instance), so that it is logged as two lines however long it
// lasts: its first failure and, when the step works again, how many attempts
// failed over how long. Threads: one strand (the listener's) uses it.
class FailureEpisode {
 public:
  // Counts a failure; true for the first of an episode (the caller logs it).
  bool Failed() {
    if (m_failures++ > 0) return false;
    m_since = std::chrono::steady_clock::now();
    return true;
  }
  // After a success: "N failed attempts over T ms" when that ends an
  // episode, else empty.
  std::string Recovered() {
    if (m_failures == 0) return {};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_since).count();
    const std::string text = std::to_string(m_failures) + " failed attempt" + (m_failures == 1 ? "" : "s") +
                             " over " + std::to_string(ms) + " ms";
    m_failures = 0;
    return text;
  }

 private:
  uint64_t m_failures = 0;
  std::chrono::steady_clock::time_point m_since{};
};

// How long a listener waits before it tries a failed step again: short
// enough that clients barely notice, long enough that a lasting failure (no
// descriptors left) costs next to nothing.
inline constexpr std::chrono::milliseconds kListenRetryPause{100};

// How a listener hands its accepted connections over, on either platform:
// one onAccept at a time, none once the listener began to close, and a Close
// that waits for one that runs (unless it is called from inside it).
class AcceptGate {
 public:
  // Registers `connection` with `io` and gives it to `onAccept`; closes it
  // instead, and returns false, when the context stopped or the listener
  // closed.
  template <class C>
  bool HandOver(IoContext::Impl& io, const std::shared_ptr<C>& connection, const Listener::AcceptHandler& onAccept) {
    if (!io.Register(connection)) {
      connection->Close();
      return false;
    }
    TALQ::Tools::LockGuard lock(m_gate);
    if (m_closed.load()) {
      connection->Close();
      return false;
    }
    m_inCallback.store(std::this_thread::get_id());
    onAccept(connection);
    m_inCallback.store(std::thread::id());
    return true;
  }

  // True for the first call only, once no onAccept runs any more.
  bool Shut() {
    if (m_closed.exchange(true)) return false;
    if (m_inCallback.load() != std::this_thread::get_id()) {
      TALQ::Tools::LockGuard lock(m_gate);  // waits for a running onAccept
    }
    return true;
  }

  bool Closed() const { return m_closed.load(); }

 private:
  TALQ::Tools::Mutex m_gate;
  std::atomic<bool> m_closed{false};
  std::atomic<std::thread::id> m_inCallback{};
};

}  // namespace ovlen::ipc

#endif  // OVLEN_IPC_IOCONTEXTIMPL_H_
