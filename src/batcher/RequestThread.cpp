// The request thread: waits for queued requests and has them flushed
// (batcher/Flush.h), until the batcher's destructor disables it. Also its
// owner, CRequestThread, and the census of request threads.
#include "batcher/RequestThread.h"

#include <windows.h>
#include <oleauto.h>
#include <process.h>
#include <atlbase.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "OvlenFunctionBatcher.h"
#include "batcher/Flush.h"
#include "batcher/LoadTime.h"
#include "batcher/LogLines.h"

namespace {

// Error line of the request thread: `text` with `detail` in place of %0.
void LogThreadError(const wchar_t* text, const VARIANT& detail) {
  ovlen::LogErrorNoThrow(ovlen::kRequestThreadFunction, text, &detail);
}

}  // namespace

// The mirrors of the live batcher's events; constant-initialized, written
// only by CRequestThread::Start.
HANDLE COvlenFunctionBatcher::m_hRequestThreadDisable = nullptr;
HANDLE COvlenFunctionBatcher::m_hRequestsReady = nullptr;

namespace ovlen {

namespace {

// The events' names, each followed by the process id.
constexpr wchar_t kDisableEventPrefix[] = L"OvlenRequestOrderDisable::";
constexpr wchar_t kReadyEventPrefix[] = L"OvlenRequestsOrderReady::";

// Creates a fresh, non-signalled event of this name. Should an object of the
// name exist already (someone else keeps a handle open), it is reset, so the
// new batcher never starts with a signalled event.
HANDLE CreateFreshEvent(const std::wstring& name, BOOL manualReset) {
  HANDLE event = CreateEventW(nullptr, manualReset, FALSE, name.c_str());
  if (event == nullptr) {
    const DWORD error = GetLastError();
    AtlThrow(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL);
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) ResetEvent(event);
  return event;
}

}  // namespace

// One request thread's two events; whoever holds this closes them.
struct CRequestThread::Events {
  Events() = default;
  ~Events() {
    if (disable != nullptr) CloseHandle(disable);
    if (ready != nullptr) CloseHandle(ready);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  HANDLE disable = nullptr;
  HANDLE ready = nullptr;
};

CRequestThread::CRequestThread() {
  // A batcher built other than by GetFunctionBatcher would take over the
  // process's named events.
  bool holdsTurn = false;
  {
    TALQ::Tools::LockGuard lock(BatcherLock());
    holdsTurn = RequestThreads().m_builder == GetCurrentThreadId();
  }
  if (!holdsTurn) AtlThrow(E_UNEXPECTED);
  wchar_t processId[64];
  swprintf_s(processId, 64, L"%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  m_events = std::make_unique<Events>();
  m_events->disable = CreateFreshEvent(std::wstring(kDisableEventPrefix) + processId, TRUE);
  m_events->ready = CreateFreshEvent(std::wstring(kReadyEventPrefix) + processId, FALSE);
  m_disable = m_events->disable;
}

CRequestThread::~CRequestThread() = default;

void CRequestThread::Start(Routine routine) {
  {
    // Counted before it can end; GetFunctionBatcher waits for it from now on.
    TALQ::Tools::LockGuard lock(BatcherLock());
    ++RequestThreads().m_running;
  }
  // The mirrors, written before the thread can run: its flushes set the
  // ready event through them, as Subscribe and Cancel do.
  COvlenFunctionBatcher::m_hRequestThreadDisable = m_events->disable;
  COvlenFunctionBatcher::m_hRequestsReady = m_events->ready;
  SECURITY_ATTRIBUTES security;
  security.nLength = sizeof(SECURITY_ATTRIBUTES);
  security.lpSecurityDescriptor = nullptr;
  security.bInheritHandle = TRUE;
  HANDLE thread = reinterpret_cast<HANDLE>(
      _beginthreadex(&security, 0, routine, m_events.get(), 0, nullptr));
  if (thread == nullptr) {
    // Without its thread the batcher would queue requests that never leave.
    COvlenFunctionBatcher::m_hRequestThreadDisable = nullptr;
    COvlenFunctionBatcher::m_hRequestsReady = nullptr;
    {
      TALQ::Tools::LockGuard lock(BatcherLock());
      --RequestThreads().m_running;
      RequestThreads().m_changed.notify_all();
    }
    AtlThrow(E_OUTOFMEMORY);
  }
  // The thread owns its events now; the census, not its handle, says when it
  // has ended.
  (void)m_events.release();
  CloseHandle(thread);
}

void CRequestThread::Stop() const noexcept { SetEvent(m_disable); }

CRequestThread::BuildTurn::BuildTurn(TALQ::Tools::UniqueLock& lock,
                                     const std::function<bool()>& findLive)
    : m_lock(lock) {
  RequestThreadCensus& census = RequestThreads();
  // The previous batcher's thread ends as soon as its destructor has set the
  // disable event; waiting for it means that its named events are closed and
  // that it can never serve the new batcher.
  bool found = false;
  census.m_changed.wait(m_lock.Native(), [&]() OVLEN_REQUIRES(BatcherLock()) {
    found = findLive();
    return found || (census.m_builder == 0 && census.m_running == 0);
  });
  if (!found) {
    census.m_builder = GetCurrentThreadId();
    m_taken = true;
  }
}

// The lock comes by reference and may be released: the analysis can't tell.
CRequestThread::BuildTurn::~BuildTurn() OVLEN_NO_THREAD_SAFETY_ANALYSIS {
  if (!m_taken) return;
  if (!m_lock.owns_lock()) m_lock.lock();
  RequestThreads().m_builder = 0;
  RequestThreads().m_changed.notify_all();
}

CRequestThread::Running::Running(void* argument) noexcept
    : m_events(static_cast<Events*>(argument)) {}

CRequestThread::Running::~Running() {
  m_events.reset();
  // Notified under the lock: once it is released, a waiter at unload may
  // destroy the census.
  TALQ::Tools::LockGuard lock(BatcherLock());
  --RequestThreads().m_running;
  RequestThreads().m_changed.notify_all();
}

HANDLE CRequestThread::Running::DisableEvent() const noexcept { return m_events->disable; }
HANDLE CRequestThread::Running::ReadyEvent() const noexcept { return m_events->ready; }

void CRequestThread::Running::LeaveEventsOpen() noexcept {
  m_events->disable = nullptr;
  m_events->ready = nullptr;
}

CRequestThread::FlushInProgress::FlushInProgress() {
  TALQ::Tools::LockGuard lock(BatcherLock());
  ++RequestThreads().m_flushing;
}

CRequestThread::FlushInProgress::~FlushInProgress() {
  TALQ::Tools::LockGuard lock(BatcherLock());
  --RequestThreads().m_flushing;
  RequestThreads().m_changed.notify_all();
}

RequestThreadCensus::~RequestThreadCensus() {
#if !defined(_WIN32)
  TALQ::Tools::UniqueLock lock(BatcherLock());
  m_changed.wait_for(lock.Native(), std::chrono::seconds(5), [this]() OVLEN_REQUIRES(BatcherLock()) {
    return m_flushing == 0 &&
           (m_running == 0 || !COvlenFunctionBatcher::s_ovlenFunctionBatcher.expired());
  });
#endif
}

}  // namespace ovlen

namespace {

#if defined(_WIN32)
// Keeps the library loaded while the thread runs: an add-in may release the
// batcher and unload the library before this thread has returned.
HMODULE PinThisModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&PinThisModule), &self);
  return self;
}
#endif

// Ends the request thread, letting go of the library last.
unsigned int EndRequestThread([[maybe_unused]] void* pinnedModule) {
#if defined(_WIN32)
  if (pinnedModule != nullptr) FreeLibraryAndExitThread(static_cast<HMODULE>(pinnedModule), 0);
#endif
  return 0;
}

}  // namespace

unsigned int __stdcall COvlenFunctionBatcher::StartRequestThreadFunction(void* argument) {
#if defined(_WIN32)
  void* const pinnedModule = PinThisModule();
#else
  void* const pinnedModule = nullptr;
#endif
  {
    // This batcher's events, from the argument: the thread closes these very
    // handles when it ends, never a later batcher's.
    ovlen::CRequestThread::Running thread(argument);
    HANDLE events[2] = {thread.DisableEvent(), thread.ReadyEvent()};
    // Requests kept back by a failed flush are retried after a growing pause,
    // without waiting for the next request to arrive.
    ovlen::FlushRetries retries;
    ovlen::CBurstLinger linger;
    DWORD timeout = INFINITE;
    for (;;) {
      const DWORD result = WaitForMultipleObjects(2, events, FALSE, timeout);
      if (result == WAIT_OBJECT_0) break;
      if (result == WAIT_OBJECT_0 + 1 || result == WAIT_TIMEOUT) {
        ovlen::CRequestThread::FlushInProgress flushing;
        timeout = retries.Run([result, &linger] {
          // Only a live batcher is flushed; none is ever built here.
          std::shared_ptr<COvlenFunctionBatcher> batcher = TryGetLiveBatcher();
          if (!batcher) return false;
          if (result == WAIT_OBJECT_0 + 1) linger.BeforeTake(batcher->m_pendingRequests.LastTakenSubscriptions());
          if (result == WAIT_TIMEOUT) CDeliveryCounters::Bump(batcher->m_counters.retries);
          batcher->SendRequestThread();
          linger.AfterFlush();
          return batcher->m_pendingRequests.TakeRetryPending();
        });
        continue;
      }
      // A failed wait would fail again at once: end instead of spinning. The
      // handles are left alone: one of them is not valid any more.
      VARIANT detail;
      VariantInit(&detail);
      detail.vt = VT_UI4;
      detail.ulVal = GetLastError();
      LogThreadError(L"Request thread wait failed (error %0); the request thread ends", detail);
      thread.LeaveEventsOpen();
      break;
    }
  }
  return EndRequestThread(pinnedModule);
}
