// Waits, the handle table, events and the last error.
#include "kernel/sync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <new>
#include <string>

#include "internal.h"
#include "ovlen_standin.h"

namespace ovlen::winapi {

// --- Waitable --------------------------------------------------------------

void Waitable::AddWaiterLocked(WaitLink* link) {
  link->prev = nullptr;
  link->next = waiters_;
  if (waiters_ != nullptr) waiters_->prev = link;
  waiters_ = link;
}

// Unlinks in constant time from any position: a null prev means the link is the head, so waiters_
// itself moves on. The link must be on this object's list.
void Waitable::RemoveWaiterLocked(WaitLink* link) {
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    waiters_ = link->next;
  }
  if (link->next != nullptr) link->next->prev = link->prev;
  link->prev = link->next = nullptr;
}

// Wakes all waiters even when an auto-reset event can satisfy just one; the others find it
// unsignalled in CheckLocked and sleep again.
void Waitable::WakeWaitersLocked() {
  // The blocks stay alive while linked: a waiter unlinks itself under mu.
  for (WaitLink* link = waiters_; link != nullptr; link = link->next) {
    WaitBlock* block = link->block;
    {
      std::lock_guard<std::mutex> lock(block->mu);
      // Set under the block's mutex, so the waiter cannot miss it between testing woken and going
      // to sleep.
      block->woken = true;
    }
    block->cv.notify_one();
  }
}

namespace {

constexpr DWORD kMaxObjects = MAXIMUM_WAIT_OBJECTS + 1;  // + a message queue
// Lies outside what a wait can return (WAIT_OBJECT_0 + index, WAIT_TIMEOUT, WAIT_FAILED), so it
// cannot be mistaken for a result.
constexpr DWORD kNotSatisfied = 0xFFFFFFFEu;

// The distinct objects of a wait, in lock order (by address).
class LockSet {
 public:
  // Sorting gives concurrent waits over overlapping sets the same lock order, so they cannot
  // deadlock on each other. Dropping duplicates keeps one thread from locking a std::mutex twice:
  // {B, A, B} with A at the lower address becomes {A, B}, and count_ is 2.
  LockSet(Waitable* const* objs, DWORD n) {
    std::copy(objs, objs + n, sorted_.begin());
    std::sort(sorted_.begin(), sorted_.begin() + n);
    count_ = static_cast<DWORD>(std::unique(sorted_.begin(), sorted_.begin() + n) -
                                sorted_.begin());
  }
  void Lock() {
    for (DWORD i = 0; i < count_; ++i) sorted_[i]->mu.lock();
  }
  void Unlock() {
    for (DWORD i = count_; i > 0; --i) sorted_[i - 1]->mu.unlock();
  }
  DWORD size() const { return count_; }
  Waitable* operator[](DWORD i) const { return sorted_[i]; }

 private:
  std::array<Waitable*, kMaxObjects> sorted_{};
  DWORD count_ = 0;
};

// REQUIRES: every object locked.
DWORD CheckLocked(Waitable* const* objs, DWORD n, bool wait_all) {
  // Two passes: nothing is consumed until all are signalled, so an unsatisfied wait-all leaves
  // auto-reset events set for other waiters.
  if (wait_all) {
    for (DWORD i = 0; i < n; ++i) {
      if (!objs[i]->IsSignaledLocked()) return kNotSatisfied;
    }
    for (DWORD i = 0; i < n; ++i) objs[i]->ConsumeLocked();
    return WAIT_OBJECT_0;
  }
  // Scans in the caller's order, not lock order, so the lowest index wins. With objs[1] and
  // objs[3] signalled it returns WAIT_OBJECT_0 + 1 and leaves objs[3] unconsumed.
  for (DWORD i = 0; i < n; ++i) {
    if (objs[i]->IsSignaledLocked()) {
      objs[i]->ConsumeLocked();
      return WAIT_OBJECT_0 + i;
    }
  }
  return kNotSatisfied;
}

}  // namespace

// Each round checks the whole set under its locks and sleeps only if that did not satisfy the
// wait. Registration happens once, under the same locks as the first check, so no signal can slip
// in between the two.
DWORD WaitForObjects(Waitable* const* objs, DWORD n, bool wait_all, DWORD timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = timeout_ms == INFINITE;
  // The deadline is fixed once, so wake-ups that lead to nothing do not extend the wait: woken 30
  // ms into a 100 ms wait, the thread sleeps at most 70 ms more.
  const Clock::time_point deadline =
      infinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
  LockSet locks(objs, n);
  std::array<WaitLink, kMaxObjects> links;
  WaitBlock block;
  bool registered = false;
  for (;;) {
    locks.Lock();
    const DWORD result = CheckLocked(objs, n, wait_all);
    // The objects are checked before the clock, so a signal found at the deadline still counts. A
    // timeout of 0 is a pure poll that returns without registering.
    const bool give_up = result == kNotSatisfied && (timeout_ms == 0 || (!infinite && Clock::now() >= deadline));
    if (result != kNotSatisfied || give_up) {
      // The links and the block live in this stack frame, so they must be off every list before it
      // returns.
      if (registered) {
        for (DWORD i = 0; i < locks.size(); ++i) locks[i]->RemoveWaiterLocked(&links[i]);
      }
      locks.Unlock();
      return result == kNotSatisfied ? WAIT_TIMEOUT : result;
    }
    if (!registered) {
      // Walks the distinct objects, not objs, so a repeated object gets one link; links[i] belongs
      // to locks[i] here and on removal.
      for (DWORD i = 0; i < locks.size(); ++i) {
        links[i].block = &block;
        locks[i]->AddWaiterLocked(&links[i]);
      }
      registered = true;
    }
    // The object locks must go before block.mu is taken: WakeWaitersLocked locks the object first
    // and the block second, and sleeping with the objects locked would keep anyone from signalling
    // them.
    locks.Unlock();
    std::unique_lock<std::mutex> lock(block.mu);
    if (infinite) {
      block.cv.wait(lock, [&] { return block.woken; });
    } else {
      block.cv.wait_until(lock, deadline, [&] { return block.woken; });
    }
    // Reset before re-checking: a signal from now on is seen by the check or
    // wakes the next wait at once.
    block.woken = false;
  }
}

// --- Handle table ----------------------------------------------------------

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // never destroyed: used at exit
  return *table;
}

// The epoch of steady_clock is unspecified, so only differences between two values mean anything.
ULONGLONG SteadyMilliseconds() {
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// --- Events ----------------------------------------------------------------

namespace {

class Event final : public KernelObject {
 public:
  Event(bool manual_reset, bool initial_state, std::wstring name)
      : KernelObject(ObjectKind::kEvent),
        manual_reset_(manual_reset),
        signaled_(initial_state),
        name_(std::move(name)) {}

  bool IsSignaledLocked() override { return signaled_; }
  // A manual-reset event stays signalled until Reset. An auto-reset one is cleared by the wait it
  // satisfies, under the same lock as the check, so one Set releases at most one wait.
  void ConsumeLocked() override {
    if (!manual_reset_) signaled_ = false;
  }
  void Set() {
    std::lock_guard<std::mutex> lock(mu);
    signaled_ = true;
    WakeWaitersLocked();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    signaled_ = false;
  }
  const std::wstring& name() const { return name_; }

  // Open handles of a named event; guarded by the name table's mutex.
  long named_handles = 0;

 private:
  const bool manual_reset_;
  bool signaled_;  // guarded by mu
  const std::wstring name_;
};

// Named events of the process. An entry lives while a handle to its event is
// open. Lock order: names before the handle table.
struct NameTable {
  std::mutex mu;
  std::map<std::wstring, std::shared_ptr<Event>, std::less<>> events;
};

NameTable& Names() {
  static NameTable* names = new NameTable;  // never destroyed: used at exit
  return *names;
}

// "Local\" is the process's own namespace, which is the default.
std::wstring_view CanonicalName(LPCWSTR name) {
  std::wstring_view view(name);
  constexpr std::wstring_view kLocal = L"Local\\";
  // "Local\Ready" and "Ready" thus name the same event, while other prefixes stay part of the
  // name. The view still points into the caller's string.
  if (view.substr(0, kLocal.size()) == kLocal) view.remove_prefix(kLocal.size());
  return view;
}

HANDLE NewHandle(std::shared_ptr<KernelObject> object, standin::Live kind) {
  HANDLE handle = Handles().Insert(std::move(object));
  if (handle != nullptr) standin::CountLive(kind, +1);
  return handle;
}

// REQUIRES: Names().mu held. A new handle to a named event.
HANDLE OpenNamedLocked(const std::shared_ptr<Event>& event) {
  HANDLE handle = NewHandle(event, standin::Live::kEvent);
  // Handles are counted apart from shared_ptr references, since the name table and running waits
  // hold references too.
  if (handle != nullptr) ++event->named_handles;
  return handle;
}

}  // namespace
}  // namespace ovlen::winapi

using ovlen::winapi::Event;
using ovlen::winapi::Handles;
using ovlen::winapi::KernelObject;
using ovlen::winapi::ObjectKind;
using ovlen::winapi::Waitable;

namespace {
thread_local DWORD t_last_error = 0;

Event* AsEvent(KernelObject& object) {
  return object.kind() == ObjectKind::kEvent ? static_cast<Event*>(&object) : nullptr;
}
}  // namespace

DWORD WINAPI GetLastError() { return t_last_error; }
void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

// Success sets the last error as well: ERROR_SUCCESS for a new event, ERROR_ALREADY_EXISTS for a
// name in use. In the second case bManualReset and bInitialState are ignored and the event keeps
// its mode and state.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName) {
  if (ovlen::standin::ShouldFail("CreateEventW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const bool named = lpName != nullptr && lpName[0] != L'\0';
  try {
    if (!named) {
      HANDLE handle = ovlen::winapi::NewHandle(
          std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE, std::wstring()),
          ovlen::standin::Live::kEvent);
      SetLastError(handle != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
      return handle;
    }
    const std::wstring_view name = ovlen::winapi::CanonicalName(lpName);
    auto& names = ovlen::winapi::Names();
    // Held from lookup to insertion, so two threads creating the same name end up with one event.
    std::lock_guard<std::mutex> lock(names.mu);
    auto it = names.events.find(name);
    if (it != names.events.end()) {
      HANDLE handle = ovlen::winapi::OpenNamedLocked(it->second);
      SetLastError(handle != nullptr ? ERROR_ALREADY_EXISTS : ERROR_NOT_ENOUGH_MEMORY);
      return handle;
    }
    auto event = std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE,
                                         std::wstring(name));
    it = names.events.emplace(std::wstring(name), event).first;
    HANDLE handle = ovlen::winapi::OpenNamedLocked(event);
    if (handle == nullptr) {
      // Without a handle no CloseHandle would come to remove the entry, so it is taken back here.
      names.events.erase(it);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// Finds a name only while some handle to its event is open. Unlike CreateEventW it leaves the last
// error alone on success.
HANDLE WINAPI OpenEventW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, LPCWSTR lpName) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::wstring_view name = ovlen::winapi::CanonicalName(lpName);
  auto& names = ovlen::winapi::Names();
  std::lock_guard<std::mutex> lock(names.mu);
  auto it = names.events.find(name);
  if (it == names.events.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  HANDLE handle = ovlen::winapi::OpenNamedLocked(it->second);
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  // Stays false for an unknown handle and for a thread handle alike, so both report
  // ERROR_INVALID_HANDLE.
  bool is_event = false;
  Handles().With(hEvent, [&](KernelObject& object) {
    if (Event* event = AsEvent(object)) {
      is_event = true;
      event->Set();
    }
  });
  if (!is_event) SetLastError(ERROR_INVALID_HANDLE);
  return is_event ? TRUE : FALSE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  bool is_event = false;
  Handles().With(hEvent, [&](KernelObject& object) {
    if (Event* event = AsEvent(object)) {
      is_event = true;
      event->Reset();
    }
  });
  if (!is_event) SetLastError(ERROR_INVALID_HANDLE);
  return is_event ? TRUE : FALSE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  // The returned reference keeps the object alive through the bookkeeping below, even if this was
  // its last handle.
  std::shared_ptr<KernelObject> object = Handles().Remove(hObject);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (Event* event = AsEvent(*object)) {
    ovlen::standin::CountLive(ovlen::standin::Live::kEvent, -1);
    if (!event->name().empty()) {
      auto& names = ovlen::winapi::Names();
      std::shared_ptr<Event> last;  // released after the lock
      std::lock_guard<std::mutex> lock(names.mu);
      // Another thread may have opened the name again since the Remove above; the count then stays
      // above zero and the entry remains. With two handles open, the first close leaves 1 and the
      // name can still be found.
      if (--event->named_handles == 0) {
        auto it = names.events.find(event->name());
        if (it != names.events.end() && it->second.get() == event) {
          last = std::move(it->second);
          names.events.erase(it);
        }
      }
    }
  } else {
    // ObjectKind has two values, so what is not an event is a thread. Closing its handle does not
    // stop the thread.
    ovlen::standin::CountLive(ovlen::standin::Live::kThread, -1);
  }
  return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Strong references: a handle closed during the wait leaves its object alive
  // until the wait ends, as a kernel wait does.
  std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> held;
  std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> objects{};
  for (DWORD i = 0; i < nCount; ++i) {
    held[i] = Handles().Get(lpHandles[i]);
    if (held[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects[i] = held[i].get();
    if (bWaitAll) {
      for (DWORD j = 0; j < i; ++j) {
        // Compared by object, not by handle: two handles to one named event are duplicates too.
        // Wait-any accepts repeats, which LockSet folds.
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  return ovlen::winapi::WaitForObjects(objects.data(), nCount, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<KernelObject> object = Handles().Get(hHandle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  Waitable* waitable = object.get();
  // With a single object wait-any and wait-all mean the same, and success is WAIT_OBJECT_0.
  return ovlen::winapi::WaitForObjects(&waitable, 1, false, dwMilliseconds);
}
