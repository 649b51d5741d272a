// Threads, process and thread ids, sleeping and the module handle.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "internal.h"
#include "kernel/sync.h"
#include "ovlen_standin.h"

namespace ovlen::winapi {
namespace {

// The object behind a thread handle. Once Finish has run it stays signalled: ConsumeLocked is left
// as the base's no-op, so any number of waits on it succeed.
class ThreadObject final : public KernelObject {
 public:
  explicit ThreadObject(DWORD id) : KernelObject(ObjectKind::kThread), id_(id) {}

  bool IsSignaledLocked() override { return finished_; }
  void Finish(DWORD exit_code) {
    std::lock_guard<std::mutex> lock(mu);
    // Code and flag change under one lock, so whoever sees finished_ also sees the final exit
    // code; until then ExitCode reports STILL_ACTIVE.
    exit_code_ = exit_code;
    finished_ = true;
    WakeWaitersLocked();
  }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mu);
    return finished_ ? exit_code_ : STILL_ACTIVE;
  }
  DWORD id() const { return id_; }

 private:
  const DWORD id_;
  bool finished_ = false;  // guarded by mu
  DWORD exit_code_ = 0;    // guarded by mu
};

// Thread ids are assigned on first use (or by _beginthreadex before the thread
// starts) and never reused within the process. Multiples of 4, as on Windows.
std::atomic<DWORD> g_next_thread_id{0x100};
// 0 marks a thread that has no id yet.
thread_local DWORD t_thread_id = 0;

// Relaxed order is enough, as the ids only need to differ and order no other memory. The first
// ones are 0x100, 0x104 and 0x108.
DWORD NewThreadId() { return g_next_thread_id.fetch_add(4, std::memory_order_relaxed); }

// Carries the start routine and its argument through pthread_create's single pointer. Its
// reference keeps the thread object alive even if the creator closes the handle at once.
struct StartContext {
  unsigned(__stdcall* start)(void*);
  void* arg;
  std::shared_ptr<ThreadObject> thread;
};

void* ThreadMain(void* raw) {
  std::unique_ptr<StartContext> context(static_cast<StartContext*>(raw));
  // Set before the start routine runs, so GetCurrentThreadId in the new thread gives the id its
  // creator sees and does not draw a fresh one.
  t_thread_id = context->thread->id();
  const unsigned exit_code = context->start(context->arg);
  // The thread's queue and windows are gone before its handle is signalled.
  FinishThreadWindowing();
  context->thread->Finish(exit_code);
  return nullptr;
}

// The module handle of the process: any fixed, non-null address.
char g_module_anchor;

}  // namespace
}  // namespace ovlen::winapi

using ovlen::winapi::ThreadObject;

namespace {
// The process id, read once: getpid() is a system call, and callers ask on
// every subscription and dispatch. A forked child reads its own again.
std::atomic<DWORD> g_process_id{0};
void ForgetProcessId() { g_process_id.store(0, std::memory_order_relaxed); }
}  // namespace

// A non-zero FixedProcessId wins over the real id. Otherwise the id is cached; racing first calls
// store the same value, so relaxed order is enough.
DWORD WINAPI GetCurrentProcessId() {
  const DWORD fixed = ovlen::standin::internal::FixedProcessId();
  if (fixed != 0) return fixed;
  DWORD pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    // A function-local static is initialised once, so the fork handler is registered once, and
    // before the id is cached below.
    static const int registered = pthread_atfork(nullptr, nullptr, &ForgetProcessId);
    (void)registered;
    pid = static_cast<DWORD>(getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// A thread not started through _beginthreadex, such as the main thread, draws its id on the first
// call and keeps it.
DWORD WINAPI GetCurrentThreadId() {
  DWORD& id = ovlen::winapi::t_thread_id;
  if (id == 0) id = ovlen::winapi::NewThreadId();
  return id;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else if (dwMilliseconds == INFINITE) {
    // INFINITE taken as a plain number of milliseconds would end after about 49.7 days, hence the
    // endless loop.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

ULONGLONG WINAPI GetTickCount64() { return ovlen::winapi::SteadyMilliseconds(); }
// Keeps the low 32 bits, so the value wraps about every 49.7 days. Unsigned subtraction still
// works across the wrap: 5 - 4294967290 gives 11.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(ovlen::winapi::SteadyMilliseconds()); }

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  bool found = false;
  ovlen::winapi::Handles().With(hThread, [&](ovlen::winapi::KernelObject& object) {
    if (object.kind() != ovlen::winapi::ObjectKind::kThread) return;
    found = true;
    if (lpExitCode != nullptr) *lpExitCode = static_cast<ThreadObject&>(object).ExitCode();
  });
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetThreadId(HANDLE Thread) {
  DWORD id = 0;
  ovlen::winapi::Handles().With(Thread, [&](ovlen::winapi::KernelObject& object) {
    if (object.kind() == ovlen::winapi::ObjectKind::kThread) {
      id = static_cast<ThreadObject&>(object).id();
    }
  });
  // Still 0 when the handle is unknown or belongs to an event.
  if (id == 0) SetLastError(ERROR_INVALID_HANDLE);
  return id;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) {
    return reinterpret_cast<HMODULE>(&ovlen::winapi::g_module_anchor);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

uintptr_t __cdecl _beginthreadex(void* /*security*/, unsigned stack_size,
                                 unsigned(__stdcall* start_address)(void*), void* arglist,
                                 unsigned initflag, unsigned* thrdaddr) {
  if (ovlen::standin::ShouldFail("_beginthreadex")) {
    errno = EAGAIN;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (start_address == nullptr || (initflag & CREATE_SUSPENDED) != 0) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<ThreadObject> thread;
  std::unique_ptr<ovlen::winapi::StartContext> context;
  try {
    thread = std::make_shared<ThreadObject>(ovlen::winapi::NewThreadId());
    context.reset(new ovlen::winapi::StartContext{start_address, arglist, thread});
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Inserted before the thread starts: if this fails there is no running thread to deal with, and
  // if the start fails CloseHandle undoes both the handle and the live count.
  HANDLE handle = ovlen::winapi::Handles().Insert(thread);
  if (handle == nullptr) {
    errno = ENOMEM;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ovlen::standin::CountLive(ovlen::standin::Live::kThread, +1);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, because nothing calls pthread_join; waiting for the end goes through the
  // ThreadObject.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    // Rounded up to what the system accepts; a hint, as on Windows.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages a request of 5000 gives 9095 / 4096 = 2 pages, so 8192 bytes.
    size_t size = (static_cast<size_t>(stack_size) + page - 1) / page * page;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  const DWORD id = thread->id();
  pthread_t native;
  const int rc = pthread_create(&native, &attr, &ovlen::winapi::ThreadMain, context.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    CloseHandle(handle);
    // Set after CloseHandle, so nothing done there can overwrite it. The context is still owned
    // here and is freed on return.
    errno = rc;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The new thread may already have freed the context, so it must not be read from here on;
  // release() only forgets the pointer.
  context.release();  // owned by the new thread
  if (thrdaddr != nullptr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(handle);
}
