// TALQ tools: std::mutex with the thread-safety annotations, and its guards.
// libstdc++'s own types carry none, so the fields a std::mutex guards could
// not be checked; these wrap the same types and behave exactly as they do.
//
//   Mutex       a std::mutex (Lock, Unlock, TryLock; lock/unlock/try_lock too)
//   LockGuard   std::lock_guard: locks for the scope
//   UniqueLock  std::unique_lock: locks for the scope, may unlock and relock,
//               and hands its std::unique_lock to std::condition_variable
//               (`cv.wait(lock.Native(), pred)`; give the predicate
//               OVLEN_REQUIRES(mutex), as it runs with the lock held)
//   SharedMutex a std::shared_mutex, with ExclusiveLock and SharedLock as
//               std::unique_lock and std::shared_lock over it
//
// Thread safety: a Mutex may be locked from any thread, not twice on one. A
// guard belongs to the thread that made it.
#ifndef TALQ_TOOLS_MUTEX_H_
#define TALQ_TOOLS_MUTEX_H_

#include <mutex>
#include <shared_mutex>

#include "tools/ThreadSafety.h"

namespace TALQ::Tools {

class OVLEN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() OVLEN_ACQUIRE() { m_mutex.lock(); }
  void Unlock() OVLEN_RELEASE() { m_mutex.unlock(); }
  bool TryLock() OVLEN_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // The standard names, so std::scoped_lock and the like accept a Mutex.
  void lock() OVLEN_ACQUIRE() { m_mutex.lock(); }
  void unlock() OVLEN_RELEASE() { m_mutex.unlock(); }
  bool try_lock() OVLEN_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex m_mutex;
};

class OVLEN_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& mutex) OVLEN_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~LockGuard() OVLEN_RELEASE() { m_mutex.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& m_mutex;
};

class OVLEN_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) OVLEN_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~UniqueLock() OVLEN_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() OVLEN_ACQUIRE() { m_lock.lock(); }
  void unlock() OVLEN_RELEASE() { m_lock.unlock(); }
  bool owns_lock() const noexcept { return m_lock.owns_lock(); }

  // For std::condition_variable, which waits on a std::unique_lock; it
  // returns with the lock held again, as the analysis assumes.
  std::unique_lock<std::mutex>& Native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

class OVLEN_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() OVLEN_ACQUIRE() { m_mutex.lock(); }
  void Unlock() OVLEN_RELEASE() { m_mutex.unlock(); }
  void LockShared() OVLEN_ACQUIRE_SHARED() { m_mutex.lock_shared(); }
  void UnlockShared() OVLEN_RELEASE_SHARED() { m_mutex.unlock_shared(); }

 private:
  std::shared_mutex m_mutex;
};

class OVLEN_SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& mutex) OVLEN_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~ExclusiveLock() OVLEN_RELEASE() { m_mutex.Unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SharedMutex& m_mutex;
};

class OVLEN_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) OVLEN_ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex.LockShared(); }
  ~SharedLock() OVLEN_RELEASE() { m_mutex.UnlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& m_mutex;
};

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_MUTEX_H_
