// The window thread's side: the hidden window's procedure, the data-ready
// notification, the lifecycle fan-out and the MIRQ status.
#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <vector>

#include "OvlenFunctionBatcher.h"
#include "batcher/LogLines.h"
#include "registry/RequestKey.h"
#include "registry/RequestListeners.h"

using DataExecution::MSGS::DEMessage;

namespace {
constexpr char kWinProcFunction[] = "COvlenFunctionBatcher::WinProc";
}  // namespace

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
  // Hold the batcher for the dispatch; one that is being destroyed is not
  // touched at all.
  std::shared_ptr<COvlenFunctionBatcher> live = TryGetLiveBatcher();
  if (live.get() != batcher) return DefWindowProcW(window, message, wParam, lParam);
  // Only a record this batcher posted and has not dispatched yet is taken:
  // any process can post this message with any wParam.
  auto* record = reinterpret_cast<DEMessage*>(wParam);
  if (batcher->TakeOutstandingRecord(record)) {
    std::unique_ptr<DEMessage> owned(record);
    switch (owned->m_id) {
      case DataExecution::MSGS::DE_DATA_READY:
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
  return DefWindowProcW(window, message, wParam, lParam);
}

bool COvlenFunctionBatcher::TakeOutstandingRecord(DEMessage* record) {
  std::lock_guard<std::mutex> lock(m_recordsLock);
  return m_outstandingRecords.erase(record) != 0;
}

LONG COvlenFunctionBatcher::BatcherOnDataReady(TALQ::EFunctionType type) {
  const ULONG process = static_cast<ULONG>(GetCurrentProcessId()) & ovlen::kProcessFieldMask;
  // Keys of one process and type share their upper half, so the first match
  // is the smallest key of that type; at most one listener is told.
  for (const auto& [key, listener] : s_requestListeners) {
    if (ovlen::KeyTypeField(key) == static_cast<ULONG>(type) &&
        ovlen::KeyProcessField(key) == process) {
      if (listener != nullptr) listener->OnDataReady(type);
      return 0;
    }
  }
  return 0;
}

void COvlenFunctionBatcher::NotifyEventsListeners(
    LONG (IOvlenFunctionBatcherNQEventsListener::*method)()) {
  // A snapshot, so that listeners may add or remove listeners from inside
  // their call; one removed meanwhile is skipped.
  const std::vector<IOvlenFunctionBatcherNQEventsListener*> snapshot(m_eventsListeners.begin(),
                                                                     m_eventsListeners.end());
  for (IOvlenFunctionBatcherNQEventsListener* listener : snapshot) {
    if (m_eventsListeners.count(listener) != 0) (listener->*method)();
  }
}

LONG COvlenFunctionBatcher::BatcherOnDaemonClosed() {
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
  if (code == S_OK) {
    m_mirqStatus.store(MIRQ_STATUS_SUCCEEDED);
    ovlen::LogLine(ovlen::LogKind::kInfo, kWinProcFunction, L"MIRQ initialization has succeeded");
  } else if (code == S_FALSE) {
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
  if (listener != nullptr) m_eventsListeners.insert(listener);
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
