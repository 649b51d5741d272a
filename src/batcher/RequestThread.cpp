// The request thread: waits for queued requests and flushes them to the
// daemon, cancellations first, until the batcher's destructor disables it.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <exception>
#include <memory>
#include <mutex>

#include "OvlenFunctionBatcher.h"
#include "batcher/LoadTime.h"
#include "batcher/LogLines.h"
#include "batcher/ScopedOle.h"

namespace {

// Error line of the request thread: `text` with `detail` in place of %0.
void LogThreadError(const wchar_t* text, const VARIANT& detail) {
  ovlen::LogErrorNoThrow("COvlenFunctionBatcher::StartRequestThreadFunction", text, &detail);
}

void LogFlushFailure() {
  VARIANT detail;
  VariantInit(&detail);
  try {
    throw;
  } catch (const CAtlException& e) {
    detail.vt = VT_ERROR;
    detail.scode = static_cast<HRESULT>(e);
  } catch (const std::bad_alloc&) {
    detail.vt = VT_ERROR;
    detail.scode = E_OUTOFMEMORY;
  } catch (...) {
    detail.vt = VT_ERROR;
    detail.scode = E_UNEXPECTED;
  }
  LogThreadError(L"Request flush failed - %0; the request thread goes on", detail);
}

// Set on the request thread, which retries put-back records itself.
thread_local bool t_onRequestThread = false;

}  // namespace

void COvlenFunctionBatcher::SendRequestThread() {
  bool putBack = false;
  // Subscriptions kept behind their key's cancellation go in the next flush,
  // at once. Records put back by a failed build are retried by the request
  // thread after a pause; a flush on any other thread wakes it for them.
  ovlen::ScopeExit flushAgain([this, &putBack] {
    if (m_pendingRequests.TakeHeldBack() || (putBack && !t_onRequestThread)) {
      SetEvent(m_hRequestsReady);
    }
  });
  std::lock_guard<std::mutex> oneFlush(m_pendingRequests.FlushLock());
  // Cleared after each send, and on every path out, exceptions included.
  ovlen::ScopedVariant batch;
  const int cancellations = m_pendingRequests.DrainCancellations(batch.get());
  if (cancellations > 0) {
    m_pRPCClient->SendMessageAsync(ovlen::names::CancelTopics.get(), *batch.get());
  }
  batch.Clear();
  // Cancellations that could not be sent wait for the retry, and so do the
  // subscriptions: a new subscription of a key must never overtake its
  // cancellation.
  if (cancellations < 0) {
    putBack = true;
    return;
  }
  const int subscriptions = m_pendingRequests.DrainSubscriptions(batch.get());
  if (subscriptions > 0) {
    m_pRPCClient->SendMessageAsync(ovlen::names::GetData.get(), *batch.get());
  }
  putBack = subscriptions < 0;
  batch.Clear();
}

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

unsigned int __stdcall COvlenFunctionBatcher::StartRequestThreadFunction(void* /*argument*/) {
#if defined(_WIN32)
  void* const pinnedModule = PinThisModule();
#else
  void* const pinnedModule = nullptr;
#endif
  t_onRequestThread = true;
  // This batcher's events, copied once: the thread closes these very handles
  // when it ends, never a later batcher's.
  HANDLE events[2] = {m_hRequestThreadDisable, m_hRequestsReady};
  // Requests kept back by a failed flush are retried after a growing pause,
  // without waiting for the next request to arrive.
  constexpr DWORD kFirstRetryMs = 50;
  constexpr DWORD kLastRetryMs = 2000;
  DWORD timeout = INFINITE;
  DWORD nextRetry = kFirstRetryMs;
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, timeout);
    if (result == WAIT_OBJECT_0) break;
    if (result == WAIT_OBJECT_0 + 1 || result == WAIT_TIMEOUT) {
      bool retry = false;
      ovlen::g_flushesInProgress.fetch_add(1);
      ovlen::ScopeExit flushed([] { ovlen::g_flushesInProgress.fetch_sub(1); });
      try {
        // Only a live batcher is flushed; none is ever built here.
        if (std::shared_ptr<COvlenFunctionBatcher> batcher = TryGetLiveBatcher()) {
          batcher->SendRequestThread();
          retry = batcher->m_pendingRequests.TakeRetryPending();
        }
      } catch (...) {
        // A failed flush must not end the thread, let alone the host; what
        // it did not take is retried.
        LogFlushFailure();
        retry = true;
      }
      if (retry) {
        timeout = nextRetry;
        nextRetry = nextRetry * 2 < kLastRetryMs ? nextRetry * 2 : kLastRetryMs;
      } else {
        timeout = INFINITE;
        nextRetry = kFirstRetryMs;
      }
      continue;
    }
    // A failed wait would fail again at once: end instead of spinning. The
    // handles are left alone: one of them is not valid any more.
    VARIANT detail;
    VariantInit(&detail);
    detail.vt = VT_UI4;
    detail.ulVal = GetLastError();
    LogThreadError(L"Request thread wait failed (error %0); the request thread ends", detail);
    return EndRequestThread(pinnedModule);
  }
  CloseHandle(events[0]);
  CloseHandle(events[1]);
  return EndRequestThread(pinnedModule);
}
