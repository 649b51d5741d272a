// Callbacks of the RPC client: each validates its event and posts it as a
// record to the hidden window, where the window thread handles it. They run
// on the RPC client's threads and touch nothing but the posting channel.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cwchar>
#include <memory>
#include <new>

#include "OvlenFunctionBatcher.h"
#include "batcher/LoadTime.h"
#include "batcher/LogLines.h"
#include "batcher/ScopeExit.h"
#include "protocol/Messages.h"

using DataExecution::MSGS::DEMessage;
using DataExecution::MSGS::DEMessageID;

namespace {

bool SameName(const wchar_t* message, const CComBSTR& name) {
  return _wcsicmp(message, name.m_str) == 0;
}

}  // namespace

LONG COvlenFunctionBatcher::OnCallbackAsync(wchar_t* /*first*/, wchar_t* message,
                                            VARIANT& payload) {
  if (message == nullptr) return S_OK;  // an unknown name
  if (SameName(message, ovlen::names::DataReady) || SameName(message, ovlen::names::DataReady2)) {
    if (payload.vt != VT_I4) return E_FAIL;
    PostMessageToHiddenWindow(DataExecution::MSGS::DE_DATA_READY, payload.lVal);
    return S_OK;
  }
  if (SameName(message, ovlen::names::MirqStatus)) {
    if (payload.vt != VT_ERROR) return E_FAIL;
    PostMessageToHiddenWindow(DataExecution::MSGS::DE_MIRQ_STATUS, payload.scode);
    return S_OK;
  }
  return S_OK;
}

LONG COvlenFunctionBatcher::OnDaemonQuit() {
  PostMessageToHiddenWindow(DataExecution::MSGS::DE_DAEMON_CLOSED, 0);
  return 0;
}

LONG COvlenFunctionBatcher::OnAgentFailed() {
  PostMessageToHiddenWindow(DataExecution::MSGS::DE_AGENT_FAILED, 0);
  return 0;
}

LONG COvlenFunctionBatcher::OnAgentInitialized() {
  PostMessageToHiddenWindow(DataExecution::MSGS::DE_AGENT_INITIALIZED, 0);
  return 0;
}

LONG COvlenFunctionBatcher::OnDaemonReconnected() {
  static constexpr char kReconnectedFunction[] = "COvlenFunctionBatcher::OnDaemonReconnected";
  // Posted first: the listeners hear that the daemon is back before any
  // notice of the data the restored subscriptions bring.
  PostMessageToHiddenWindow(DataExecution::MSGS::DE_AGENT_INITIALIZED, 0);
  try {
    size_t restored = 0;
    m_pendingRequests.RestoreLive(&restored, [] { SetEvent(m_hRequestsReady); });
    const CComVariant count(static_cast<ULONG>(restored));
    ovlen::LogLine(ovlen::LogKind::kInfo, kReconnectedFunction, L"The daemon is back; subscriptions sent again: %0",
                   &count);
  } catch (...) {
    // Those queued before the failure go; the request thread's flush goes on
    // with the rest.
    ovlen::LogErrorNoThrow(kReconnectedFunction,
                           L"Restoring the subscriptions failed; the request thread goes on with the rest");
  }
  VARIANT request;
  VariantInit(&request);
  request.vt = VT_I4;
  request.lVal = ovlen::protocol::kGetMirqStatusValue;
  m_pRPCClient->SendMessageAsync(ovlen::names::GetMirqStatus.m_str, request);
  return 0;
}

std::atomic<UINT> COvlenFunctionBatcher::s_deWindowMessage{0};

UINT COvlenFunctionBatcher::EnsureWindowMessage() {
  UINT message = s_deWindowMessage.load(std::memory_order_acquire);
  if (message != 0) return message;
  wchar_t name[1024];
  swprintf_s(name, 1024, L"DE_WM_USER_DE (%i)", static_cast<int>(GetCurrentProcessId()));
  message = RegisterWindowMessageW(name);
  // Every thread registers the same name and stores the same identifier.
  if (message != 0) s_deWindowMessage.store(message, std::memory_order_release);
  return message;
}

void COvlenFunctionBatcher::PostMessageToHiddenWindow(DEMessageID id, LONG value) {
  // Every return before the post or the fold is a record dropped.
  enum class Outcome { kDropped, kPosted, kFolded } outcome = Outcome::kDropped;
  ovlen::ScopeExit count([this, &outcome] {
    CDeliveryCounters::Bump(outcome == Outcome::kPosted   ? m_counters.recordsPosted
                            : outcome == Outcome::kFolded ? m_counters.recordsFolded
                                                          : m_counters.recordsDropped);
  });
  const UINT windowMessage = EnsureWindowMessage();
  if (windowMessage == 0) return;
  const bool dataReady = id == DataExecution::MSGS::DE_DATA_READY;
  const size_t slot = dataReady ? WaitingDataReadySlot(value) : 0;
  // Read before the lock, which is then taken once per notice.
  const ULONGLONG postedAt = dataReady ? CDeliveryCounters::NowMicros() : 0;
  TALQ::Tools::LockGuard lock(m_recordsLock);
  if (m_hWnd == nullptr) return;  // no window (any more): dropped
  if (dataReady && m_waitingDataReady[slot] != nullptr) {
    // Its record is still queued: the listener's fetch will take this
    // notice's data too. The record keeps the first notice's time.
    outcome = Outcome::kFolded;
    return;
  }
  std::unique_ptr<DEMessage> record(new (std::nothrow) DEMessage{id, value, postedAt});
  if (record == nullptr) return;  // out of memory on a callback thread: dropped
  // Posted under the lock, so the teardown finds every record in the set.
  try {
    if (!m_outstandingRecords.insert(record.get()).second) return;
  } catch (const std::bad_alloc&) {
    return;  // dropped, as when the post fails
  }
  if (!PostMessageW(m_hWnd, windowMessage, reinterpret_cast<WPARAM>(record.get()), 0)) {
    // Out of memory, or the thread's queue is full (the host's own posts
    // fill it too): the record is freed, and the next notice of its type
    // tries again.
    m_outstandingRecords.erase(record.get());
    return;
  }
  DEMessage* posted = record.release();  // the window procedure's, or the teardown's
  if (dataReady) {
    m_waitingDataReady[slot] = posted;
  } else {
    // No later notice is folded into a record that would reach its listener
    // before this one.
    std::fill(std::begin(m_waitingDataReady), std::end(m_waitingDataReady), nullptr);
  }
  m_counters.NoteRecordsWaiting(m_outstandingRecords.size());
  outcome = Outcome::kPosted;
}
