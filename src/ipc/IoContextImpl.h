// Internals of IoContext shared by the socket and pipe code: the io_context,
// its threads, and the registry of open objects that Stop closes.
// Include <asio.hpp> before this header.
#ifndef OVLEN_IPC_IOCONTEXTIMPL_H_
#define OVLEN_IPC_IOCONTEXTIMPL_H_

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"

namespace ovlen::ipc {

// What IoContext::Stop closes: connections and listeners.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

struct IoContext::Impl {
  asio::io_context io;
  std::mutex mutex;
  bool stopped = false;                         // guarded by mutex
  std::vector<std::weak_ptr<Closable>> open;    // guarded by mutex
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;             // touched by the owner only

  bool joined = false;                          // guarded by mutex: the threads are gone

  // Posts `fn` to `executor`, or, once the threads are gone, runs it here
  // (nothing else runs then), so that nothing posted late is left to hold
  // its object (and, through it, this context) forever.
  template <class Executor, class Fn>
  void PostOrRun(const Executor& executor, Fn&& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!joined) {
        asio::post(executor, std::forward<Fn>(fn));
        return;
      }
    }
    fn();
  }

  // False once stopped: the caller closes what it made.
  bool Register(const std::shared_ptr<Closable>& object) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return false;
    std::erase_if(open, [](const std::weak_ptr<Closable>& w) { return w.expired(); });
    open.push_back(object);
    return true;
  }
};

}  // namespace ovlen::ipc

#endif  // OVLEN_IPC_IOCONTEXTIMPL_H_
