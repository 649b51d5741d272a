// Waitable objects, waits and the kernel handle table of the stand-in.
//
// Every waitable object has a mutex guarding its state and an intrusive list
// of waiters. A waiter is a stack object of the waiting thread with its own
// mutex and condition variable; signalling an object wakes the waiters on its
// list (nothing at all when the list is empty, so a signal that nobody waits
// for makes no system call). A woken waiter re-checks every object it waits
// for under their locks, taken in address order, so checking and consuming
// (an auto-reset event) is atomic across the whole set.
#ifndef OVLEN_WINAPI_KERNEL_SYNC_H_
#define OVLEN_WINAPI_KERNEL_SYNC_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include "slot_table.h"
#include "winapi/kernel.h"

namespace ovlen::winapi {

// One waiting thread.
struct WaitBlock {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
};

// Links a WaitBlock into one object's waiter list.
struct WaitLink {
  WaitBlock* block = nullptr;
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Guards the object's state and its waiter list.
  std::mutex mu;

  // REQUIRES: mu held. Whether a wait on this object is satisfied now.
  virtual bool IsSignaledLocked() = 0;
  // REQUIRES: mu held, IsSignaledLocked(). Takes the effect of a satisfied
  // wait (an auto-reset event resets).
  virtual void ConsumeLocked() {}

  // REQUIRES: mu held.
  void AddWaiterLocked(WaitLink* link);
  void RemoveWaiterLocked(WaitLink* link);
  bool HasWaitersLocked() const { return waiters_ != nullptr; }
  // REQUIRES: mu held. Wakes every waiter; cheap when there are none.
  void WakeWaitersLocked();

 private:
  WaitLink* waiters_ = nullptr;
};

// Waits until one (wait_all false) or all of objs[0..n) are signalled, and
// consumes what satisfied the wait. Returns WAIT_OBJECT_0 + index (wait-any:
// the lowest signalled index), or WAIT_TIMEOUT.
// REQUIRES: 1 <= n <= MAXIMUM_WAIT_OBJECTS + 1; with wait_all, no duplicates.
DWORD WaitForObjects(Waitable* const* objs, DWORD n, bool wait_all, DWORD timeout_ms);

enum class ObjectKind { kEvent, kThread };

class KernelObject : public Waitable {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  ObjectKind kind() const { return kind_; }

 private:
  const ObjectKind kind_;
};

// Process-wide table of kernel handles. A waiter holds its own reference, so
// closing a handle during a wait leaves the object alive until the wait ends.
using HandleTable = SlotTable<HANDLE, std::shared_ptr<KernelObject>>;

HandleTable& Handles();

// Frees the calling thread's windows and message queue; called when a thread
// ends (before its handle is signalled). Idempotent.
void FinishThreadWindowing();

// Milliseconds of a steady clock, for MSG::time and GetTickCount.
ULONGLONG SteadyMilliseconds();

}  // namespace ovlen::winapi

#endif  // OVLEN_WINAPI_KERNEL_SYNC_H_
