// Cases for the lock analysis, compiled by check_lock_analysis.py with the
// project's warning flags (not built into a program). Every line marked
// "expect:" must draw an error with that text; no other line may draw one.
#include <condition_variable>

#include "tools/CriticalSection.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

class Guarded {
 public:
  // ---- correct uses: no error
  void UnderGuard() {
    TALQ::Tools::LockGuard lock(m_lock);
    ++m_value;
    Bump();
  }
  void WaitsUnderUniqueLock() {
    TALQ::Tools::UniqueLock lock(m_lock);
    m_changed.wait(lock.Native(), [this]() OVLEN_REQUIRES(m_lock) { return m_value > 0; });
    lock.unlock();
    lock.lock();
    --m_value;
  }
  void UnderCriticalSection() {
    TALQ::Tools::MtSafe guard(m_section);
    ++m_sectionValue;
  }
  bool TryLockThenRelease() {
    if (!m_section.TryLock()) return false;
    ++m_sectionValue;
    m_section.Unlock();
    return true;
  }
  int ReadsShared() {
    TALQ::Tools::SharedLock lock(m_shared);
    return m_sharedValue;
  }
  void WritesExclusive() {
    TALQ::Tools::ExclusiveLock lock(m_shared);
    ++m_sharedValue;
  }
  void OutsideTheLock() OVLEN_EXCLUDES(m_lock) {}
  void LockTwiceInTurn() {
    { TALQ::Tools::LockGuard lock(m_lock); ++m_value; }
    OutsideTheLock();
  }

  // ---- faults: each marked line must fail
  int ReadsWithoutLock() {
    return m_value;  // expect: reading variable 'm_value' requires holding mutex 'm_lock'
  }
  void CallsHelperWithoutLock() {
    Bump();  // expect: calling function 'Bump' requires holding mutex 'm_lock'
  }
  void WritesAfterUnlock() {
    TALQ::Tools::UniqueLock lock(m_lock);
    lock.unlock();
    m_value = 0;  // expect: writing variable 'm_value' requires holding mutex 'm_lock'
  }
  void WritesAfterGuardScope() {
    { TALQ::Tools::MtSafe guard(m_section); }
    m_sectionValue = 0;  // expect: writing variable 'm_sectionValue' requires holding mutex 'm_section'
  }
  void WritesUnderSharedLock() {
    TALQ::Tools::SharedLock lock(m_shared);
    m_sharedValue = 0;  // expect: writing variable 'm_sharedValue' requires holding shared mutex 'm_shared' exclusively
  }
  void CallsExcludedUnderLock() {
    TALQ::Tools::LockGuard lock(m_lock);
    OutsideTheLock();  // expect: cannot call function 'OutsideTheLock' while mutex 'm_lock' is held
  }
  void WaitPredicateWithoutRequires() {
    TALQ::Tools::UniqueLock lock(m_lock);
    m_changed.wait(lock.Native(), [this] {
      return m_value > 0;  // expect: reading variable 'm_value' requires holding mutex 'm_lock'
    });
  }

 private:
  void Bump() OVLEN_REQUIRES(m_lock) { ++m_value; }

  TALQ::Tools::Mutex m_lock;
  std::condition_variable m_changed;
  int m_value OVLEN_GUARDED_BY(m_lock) = 0;
  TALQ::Tools::CriticalSection m_section;
  int m_sectionValue OVLEN_GUARDED_BY(m_section) = 0;
  TALQ::Tools::SharedMutex m_shared;
  int m_sharedValue OVLEN_GUARDED_BY(m_shared) = 0;
};
