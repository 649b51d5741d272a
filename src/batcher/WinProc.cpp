// The window thread's side: the hidden window's procedure, the data-ready
// notification, the lifecycle fan-out and the MIRQ status.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <memory>
#include <new>
#include <utility>

#include "OvlenFunctionBatcher.h"
#include "batcher/ConstructionScope.h"
#include "batcher/LogLines.h"
#include "batcher/RequestKey.h"
#include "batcher/RequestListeners.h"
#include "protocol/Messages.h"
#include "tools/ExceptionResult.h"

using DataExecution::MSGS::DEMessage;

namespace {

constexpr char kWinProcFunction[] = "COvlenFunctionBatcher::WinProc";

// The batcher this thread is constructing (see ScopedBatcherConstruction).
thread_local COvlenFunctionBatcher* t_batcherUnderConstruction = nullptr;

// Logs the exception being handled as `text` with its HRESULT in place of %0.
// Call only from inside a catch handler.
void LogCaughtException(const wchar_t* text) noexcept {
  VARIANT detail;
  VariantInit(&detail);
  detail.vt = VT_ERROR;
  detail.scode = TALQ::Tools::CurrentExceptionResult(E_UNEXPECTED);
  ovlen::LogErrorNoThrow(kWinProcFunction, text, &detail);
}

}  // namespace

namespace ovlen {

ScopedBatcherConstruction::ScopedBatcherConstruction(COvlenFunctionBatcher* batcher) noexcept
    : m_previous(std::exchange(t_batcherUnderConstruction, batcher)) {}

ScopedBatcherConstruction::~ScopedBatcherConstruction() {
  t_batcherUnderConstruction = m_previous;
}

COvlenFunctionBatcher* ScopedBatcherConstruction::Current() noexcept {
  return t_batcherUnderConstruction;
}

}  // namespace ovlen

LRESULT CALLBACK COvlenFunctionBatcher::WinProc(HWND window, UINT message, WPARAM wParam,
                                                LPARAM lParam) {
  auto* batcher =
      reinterpret_cast<COvlenFunctionBatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  const UINT deMessage = EnsureWindowMessage();
  if (message == WM_CLOSE) {
    // A batcher released on another thread asks its window's own thread to
    // destroy the window. While the batcher lives, nobody else may close it:
    // the class name is known, and a closed window would silence every
    // listener.
    if (batcher == nullptr) DestroyWindow(window);
    return 0;
  }
  if (message != deMessage || deMessage == 0 || batcher == nullptr) {
    // Without a batcher nothing here is ours: wParam is never taken as a record.
    return DefWindowProcW(window, message, wParam, lParam);
  }
  // The caller is the system's message dispatch: no exception may unwind
  // through it, a listener's included.
  try {
    // Hold the batcher for the dispatch; one that is being destroyed is not
    // touched at all. The one this thread is constructing has no owner yet
    // and is alive until its constructor, further down this stack, returns.
    std::shared_ptr<COvlenFunctionBatcher> live;
    if (batcher != ovlen::ScopedBatcherConstruction::Current()) {
      live = TryGetLiveBatcher();
      if (live.get() != batcher) return DefWindowProcW(window, message, wParam, lParam);
    }
    // Only a record this batcher posted and has not dispatched yet is taken:
    // any process can post this message with any wParam.
    auto* record = reinterpret_cast<DEMessage*>(wParam);
    if (batcher->TakeOutstandingRecord(record)) {
      std::unique_ptr<DEMessage> owned(record);
      CDeliveryCounters::Bump(batcher->m_counters.recordsDispatched);
      switch (owned->m_id) {
        case DataExecution::MSGS::DE_DATA_READY:
          batcher->m_counters.NoteDataReadyLatency(CDeliveryCounters::NowMicros() - owned->m_postedAtMicros);
          batcher->BatcherOnDataReady(static_cast<TALQ::EFunctionType>(owned->m_value));
          break;
        case DataExecution::MSGS::DE_AGENT_FAILED:
          batcher->BatcherOnAgentFailed();
          break;
        case DataExecution::MSGS::DE_AGENT_INITIALIZED:
          batcher->BatcherOnAgentInitialized();
          break;
        case DataExecution::MSGS::DE_DAEMON_CLOSED:
          batcher->BatcherOnDaemonClosed();
          break;
        case DataExecution::MSGS::DE_MIRQ_STATUS:
          batcher->BatcherOnMirqStatus(owned->m_value);
          break;
        default:
          break;
      }
    }
  } catch (...) {
    LogCaughtException(L"Dispatching an event failed - %0; the window goes on");
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool COvlenFunctionBatcher::TakeOutstandingRecord(DEMessage* record) {
  TALQ::Tools::LockGuard lock(m_recordsLock);
  if (m_outstandingRecords.erase(record) == 0) return false;
  // Cleared before the listener is called, so that a notice that comes
  // during the call gives a later one.
  if (record->m_id == DataExecution::MSGS::DE_DATA_READY) {
    DEMessage*& waiting = m_waitingDataReady[WaitingDataReadySlot(record->m_value)];
    if (waiting == record) waiting = nullptr;
  }
  return true;
}

LONG COvlenFunctionBatcher::BatcherOnDataReady(TALQ::EFunctionType type) {
  // A type that does not fit the key's 4-bit field never matches.
  if (static_cast<ULONG>(type) > TALQ::FUNCTION_TYPE_MAX_COMPOSED) return 0;
  // Keys of one process and type share their upper half: the first key at or
  // above that half, if it has it, is the smallest key of the type, found in
  // one ordered lookup. At most one listener is told.
  const ULONG upper = ovlen::ComposeUpperHalf(type, GetCurrentProcessId());
  const auto first = s_requestListeners.lower_bound(static_cast<RequestKey>(upper) << 32);
  if (first == s_requestListeners.end() || static_cast<ULONG>(first->first >> 32) != upper) return 0;
  if (first->second != nullptr) first->second->OnDataReady(type);
  return 0;
}

void COvlenFunctionBatcher::NotifyEventsListeners(
    LONG (IOvlenFunctionBatcherNQEventsListener::*method)()) {
  // Listeners may add and remove listeners from inside their call, so the
  // walk looks the set up again after each call, and skips registrations
  // made after it began: a listener removed meanwhile is gone, or carries a
  // newer number even at the same address. The walk allocates nothing.
  const ULONGLONG lastRegistration = m_eventsListenerRegistrations;
  auto it = m_eventsListeners.begin();
  while (it != m_eventsListeners.end()) {
    if (it->second > lastRegistration) {
      ++it;
      continue;
    }
    IOvlenFunctionBatcherNQEventsListener* listener = it->first;
    try {
      (listener->*method)();
    } catch (...) {
      // One failing listener does not keep the event from the others.
      LogCaughtException(L"A lifecycle listener failed - %0; the other listeners are still told");
    }
    it = m_eventsListeners.upper_bound(listener);
  }
}

LONG COvlenFunctionBatcher::BatcherOnDaemonClosed() {
  // Whatever the daemon said of its MIRQ component no longer holds; the
  // status request made again when it is back sets it afresh.
  m_mirqStatus.store(MIRQ_STATUS_UNKNOWN);
  NotifyEventsListeners(&IOvlenFunctionBatcherNQEventsListener::OnDaemonClosed);
  return 0;
}

LONG COvlenFunctionBatcher::BatcherOnAgentFailed() {
  NotifyEventsListeners(&IOvlenFunctionBatcherNQEventsListener::OnAgentFailed);
  return 0;
}

LONG COvlenFunctionBatcher::BatcherOnAgentInitialized() {
  NotifyEventsListeners(&IOvlenFunctionBatcherNQEventsListener::OnAgentInitialized);
  return 0;
}

void COvlenFunctionBatcher::BatcherOnMirqStatus(LONG code) {
  if (code == ovlen::protocol::kMirqSucceeded) {
    m_mirqStatus.store(MIRQ_STATUS_SUCCEEDED);
    ovlen::LogLine(ovlen::LogKind::kInfo, kWinProcFunction, L"MIRQ initialization has succeeded");
  } else if (code == ovlen::protocol::kMirqPending) {
    MIRQ_STATUS expected = m_mirqStatus.load();
    while (expected != MIRQ_STATUS_SUCCEEDED &&
           !m_mirqStatus.compare_exchange_weak(expected, MIRQ_STATUS_PENDING)) {
    }
    ovlen::LogLine(ovlen::LogKind::kInfo, kWinProcFunction, L"MIRQ initialization is pending");
  } else {
    m_mirqStatus.store(MIRQ_STATUS_FAILED);
    ovlen::LogLine(ovlen::LogKind::kError, kWinProcFunction, L"MIRQ initialization has failed");
  }
}

void COvlenFunctionBatcher::AddNQEventsListener(IOvlenFunctionBatcherNQEventsListener* listener) {
  OVLEN_ASSERT_WINDOW_THREAD();
  if (listener == nullptr) return;
  // A listener already there keeps its registration number.
  const auto [entry, added] =
      m_eventsListeners.try_emplace(listener, m_eventsListenerRegistrations + 1);
  if (added) m_eventsListenerRegistrations = entry->second;
}

void COvlenFunctionBatcher::RemoveNQEventsListener(IOvlenFunctionBatcherNQEventsListener* listener) {
  OVLEN_ASSERT_WINDOW_THREAD();
  m_eventsListeners.erase(listener);
}

void COvlenFunctionBatcher::SetMirqStatus(MIRQ_STATUS status) {
  MIRQ_STATUS expected = m_mirqStatus.load();
  do {
    if (expected == MIRQ_STATUS_SUCCEEDED && status == MIRQ_STATUS_PENDING) return;
  } while (!m_mirqStatus.compare_exchange_weak(expected, status));
}

COvlenFunctionBatcher::MIRQ_STATUS COvlenFunctionBatcher::GetMirqStatus() const {
  return m_mirqStatus.load();
}
