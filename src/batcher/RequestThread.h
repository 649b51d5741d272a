// CRequestThread: the one owner of a batcher's request thread. It creates the
// two named events, starts the thread and tells it to stop; the process-wide
// RequestThreadCensus beside it records which request threads still run and
// who may build the next batcher.
//
// Life of one request thread:
//  - The batcher's constructor builds its CRequestThread, which creates fresh
//    events "OvlenRequestOrderDisable::<pid>" (manual reset) and
//    "OvlenRequestsOrderReady::<pid>" (auto reset), both non-signalled.
//  - Start, the constructor's last step, copies them into the statics
//    COvlenFunctionBatcher::m_hRequestThreadDisable and m_hRequestsReady
//    (mirrors for Subscribe, Cancel and the flush; nothing else writes them)
//    and starts the routine with the events as its argument. From then on the
//    thread owns the events (Running) and closes them when it ends; the
//    thread handle is closed at once, since nobody joins it: the census counts
//    the thread instead.
//  - Stop, from the batcher's destructor, sets the disable event and returns:
//    it may run on the request thread itself, which ends at its next wait.
//
// At most one request thread runs in a process: GetFunctionBatcher builds a
// batcher only while it holds the build turn (BuildTurn), which it gets once
// no other thread builds one and the previous batcher's thread has ended (its
// named events are then gone). A CRequestThread can only be built on the
// thread that holds the turn, so a batcher built any other way fails before
// it touches the process's events.
//
// Threads: BuildTurn runs in GetFunctionBatcher with BatcherLock() held.
// The constructor and Start run on the thread that holds the turn; Stop on
// the thread that destroys the batcher; Running and FlushInProgress on the
// request thread only. The census is guarded by BatcherLock().
#ifndef OVLEN_BATCHER_REQUESTTHREAD_H_
#define OVLEN_BATCHER_REQUESTTHREAD_H_

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "batcher/LoadTime.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen {

// The function name of the request thread's log lines.
inline constexpr char kRequestThreadFunction[] = "COvlenFunctionBatcher::StartRequestThreadFunction";

class CRequestThread {
 public:
  // A thread start routine as _beginthreadex takes it; its argument is what
  // Running takes over.
  using Routine = unsigned int(__stdcall*)(void* argument);

  // Creates the two events. Throws CAtlException(E_UNEXPECTED) when the
  // calling thread does not hold the build turn (nothing is created then),
  // CAtlException with the error when an event can't be created (an event
  // made already is closed again), std::bad_alloc.
  CRequestThread();
  // Closes the events unless Start handed them to the thread.
  ~CRequestThread();
  CRequestThread(const CRequestThread&) = delete;
  CRequestThread& operator=(const CRequestThread&) = delete;

  // Mirrors the events in the statics and starts `routine` on a new thread
  // with them. Throws CAtlException(E_OUTOFMEMORY) when the thread can't be
  // started; the statics are then null and the events stay here.
  // REQUIRES: called once, on the thread that constructed this object.
  void Start(Routine routine);

  // Sets the disable event: the thread ends at its next wait. Never waits.
  // Once the thread has ended this sets a closed handle, which fails harmlessly.
  void Stop() const noexcept;

  class BuildTurn;
  class Running;
  class FlushInProgress;

 private:
  struct Events;
  // Until Start hands them to the thread.
  std::unique_ptr<Events> m_events;
  // The disable event, not owned: kept for Stop after the hand-over.
  HANDLE m_disable = nullptr;
};

// GetFunctionBatcher's right to build the batcher, held from the moment it
// finds none to build until the new batcher is published (or its build has
// failed).
class CRequestThread::BuildTurn {
 public:
  // With `lock` held on BatcherLock(), waits until `findLive` returns true
  // (a batcher is alive; the turn is not taken) or until no other thread
  // holds the turn and no request thread runs (the turn is taken). `lock`
  // is held again when this returns.
  BuildTurn(TALQ::Tools::UniqueLock& lock, const std::function<bool()>& findLive)
      OVLEN_REQUIRES(BatcherLock());
  // Gives a taken turn back and wakes the waiting callers; takes `lock`
  // again first if it was released.
  ~BuildTurn();
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;

 private:
  TALQ::Tools::UniqueLock& m_lock;
  bool m_taken = false;
};

// The request thread's own hold on its events, from its start to its end.
class CRequestThread::Running {
 public:
  // Takes over what Start passed as the routine's argument.
  explicit Running(void* argument) noexcept;
  // Closes the events (unless left open) and stops counting the thread as
  // running, so that GetFunctionBatcher and the unload may go on.
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  HANDLE DisableEvent() const noexcept;
  HANDLE ReadyEvent() const noexcept;
  // After a failed wait one of the handles is no longer valid: the thread
  // ends leaving both alone.
  void LeaveEventsOpen() noexcept;

 private:
  std::unique_ptr<Events> m_events;
};

// Counts one flush of a request thread while it lives (a flush may end in the
// release of the last reference, and so in the destructor): the unload waits
// for it.
class CRequestThread::FlushInProgress {
 public:
  FlushInProgress();
  ~FlushInProgress();
  FlushInProgress(const FlushInProgress&) = delete;
  FlushInProgress& operator=(const FlushInProgress&) = delete;
};

// The process's request threads and the build turn, guarded by BatcherLock().
// One instance, among the load-time data (RequestThreads()); only
// CRequestThread and its nested classes read or write it.
class RequestThreadCensus {
 public:
  RequestThreadCensus() = default;
  // At unload, except on Windows: waits, up to 5 s, until no request thread
  // flushes and, unless a batcher is still alive, none runs. Here the other
  // threads still run while the process exits, and a request thread ending
  // (perhaps in the destructor of a batcher released by its last flush)
  // must be done before the load-time data it uses go. On Windows those
  // threads are gone by then, and a running request thread keeps the library
  // loaded.
  ~RequestThreadCensus();
  RequestThreadCensus(const RequestThreadCensus&) = delete;
  RequestThreadCensus& operator=(const RequestThreadCensus&) = delete;

 private:
  friend class CRequestThread;

  DWORD m_builder OVLEN_GUARDED_BY(BatcherLock()) = 0;  // the thread that holds the build turn, or 0
  int m_running OVLEN_GUARDED_BY(BatcherLock()) = 0;    // request threads started and not yet ended
  int m_flushing OVLEN_GUARDED_BY(BatcherLock()) = 0;   // flushes in progress on request threads
  // Notified whenever one of the three drops.
  std::condition_variable m_changed;
};

}  // namespace ovlen

#endif  // OVLEN_BATCHER_REQUESTTHREAD_H_
