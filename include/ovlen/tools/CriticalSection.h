// TALQ tools: a mutual-exclusion lock and its scoped guard.
//
// Thread safety: a CriticalSection may be locked from any thread; it is not
// recursive-safe to rely on (do not lock it twice on one thread). Both types
// carry the thread-safety annotations, so clang checks the fields they guard.
#ifndef TALQ_TOOLS_CRITICALSECTION_H_
#define TALQ_TOOLS_CRITICALSECTION_H_

#include <mutex>

#include "tools/ThreadSafety.h"

namespace TALQ::Tools {

class OVLEN_CAPABILITY("mutex") CriticalSection {
 public:
  // `spinCount` is accepted for source compatibility and otherwise ignored:
  // the lock spins briefly in the standard library's own way.
  explicit CriticalSection(int spinCount = 0) { (void)spinCount; }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Lock() OVLEN_ACQUIRE() { m_mutex.lock(); }
  void Unlock() OVLEN_RELEASE() { m_mutex.unlock(); }
  bool TryLock() OVLEN_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Locks in its constructor and unlocks in its destructor, so the lock is
// released on every path out of the scope, exceptions included.
class OVLEN_SCOPED_CAPABILITY MtSafe {
 public:
  explicit MtSafe(CriticalSection& lock) OVLEN_ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
  ~MtSafe() OVLEN_RELEASE() { m_lock.Unlock(); }
  MtSafe(const MtSafe&) = delete;
  MtSafe& operator=(const MtSafe&) = delete;

 private:
  CriticalSection& m_lock;
};

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_CRITICALSECTION_H_
