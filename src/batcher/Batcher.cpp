// The batcher's lifetime: finding or building the per-process batcher, the
// constructor's set-up and the destructor's teardown.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "OvlenFunctionBatcher.h"
#include "batcher/ConstructionScope.h"
#include "batcher/LibraryModule.h"
#include "batcher/LoadTime.h"
#include "batcher/LogLines.h"
#include "batcher/RequestThread.h"
#include "batcher/ScopeExit.h"
#include "module/OvlenModule.h"

namespace {

constexpr wchar_t kWindowClassName[] = L"OvlenFunctionBatcherClass";
constexpr wchar_t kServiceIdentifier[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

using ovlen::ScopeExit;

}  // namespace

std::shared_ptr<COvlenFunctionBatcher> COvlenFunctionBatcher::GetFunctionBatcher() {
  TALQ::Tools::UniqueLock lock(ovlen::BatcherLock());
  std::shared_ptr<COvlenFunctionBatcher> live;
  // Waits while another thread builds the batcher (then takes the one it
  // built) or while the previous batcher's request thread is ending.
  ovlen::CRequestThread::BuildTurn turn(lock, [&live] {
    live = s_ovlenFunctionBatcher.lock();
    return live != nullptr;
  });
  if (live) return live;
  lock.unlock();
  std::shared_ptr<COvlenFunctionBatcher> created = std::make_shared<COvlenFunctionBatcher>();
  lock.lock();
  s_ovlenFunctionBatcher = created;
  return created;
}

std::shared_ptr<COvlenFunctionBatcher> COvlenFunctionBatcher::TryGetLiveBatcher() {
  TALQ::Tools::LockGuard lock(ovlen::BatcherLock());
  return s_ovlenFunctionBatcher.lock();
}

COvlenFunctionBatcher::COvlenFunctionBatcher()
    : m_pRPCClient(nullptr),
      m_hWnd(nullptr),
      m_pendingRequests(),
      m_eventsListeners(),
      m_mirqStatus(MIRQ_STATUS_UNKNOWN),
      m_windowThreadId(GetCurrentThreadId()),
      // Fresh events for this batcher (only GetFunctionBatcher's thread may
      // make them); on failure nothing is left behind.
      m_requestThread(std::make_unique<ovlen::CRequestThread>()) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(WNDCLASSEXW);
  windowClass.style = 0;
  windowClass.lpfnWndProc = &COvlenFunctionBatcher::WinProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = ovlen::ModuleHandle();
  windowClass.lpszClassName = kWindowClassName;
  RegisterClassExW(&windowClass);  // fails harmlessly when already registered

  ovlen::LogThreadTrace(L"COvlenFunctionBatcher::COvlenFunctionBatcher",
                        L"CreateWindowEx threadID = %0");

  HWND window = CreateWindowExW(0, kWindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ovlen::ModuleHandle(), nullptr);
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  {
    TALQ::Tools::LockGuard recordsLock(m_recordsLock);
    m_hWnd = window;
  }
  // A failure from here on releases the window and the client again.
  ScopeExit releaseWindow([this] { ReleaseWindow(); });
  // Records dispatched while this thread pumps inside the constructor (the
  // client may pump while it connects or sends) reach this batcher.
  ovlen::ScopedBatcherConstruction underConstruction(this);

  std::unique_ptr<CRPCClientWrapper> client;
  {
    CComPtr<IUnknown> services;
    services.Attach(
        TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance()->GetServices());
    CComBSTR identifier;
    identifier.Attach(SysAllocString(kServiceIdentifier));
    if (identifier.m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
    client = std::make_unique<CRPCClientWrapper>(
        static_cast<CRPCClientWrapper::IQXRPCClientWrapperListener*>(this), identifier.m_str,
        services.p);
  }
  m_pRPCClient = client.get();
  ScopeExit forgetClient([this] { m_pRPCClient = nullptr; });
  m_pRPCClient->SetDaemonEventsListener(
      static_cast<CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener*>(this));

  VARIANT request;
  VariantInit(&request);
  request.vt = VT_I4;
  request.lVal = 0;
  m_pRPCClient->SendMessageAsync(ovlen::names::GetMirqStatus.m_str, request);
  VariantClear(&request);

  m_requestThread->Start(&COvlenFunctionBatcher::StartRequestThreadFunction);
  // From here the request thread owns the events and the batcher its client.
  forgetClient.Dismiss();
  releaseWindow.Dismiss();
  (void)client.release();
}

COvlenFunctionBatcher::~COvlenFunctionBatcher() {
  // Its own event: by now the statics may already name a later batcher's.
  m_requestThread->Stop();
  ReleaseWindow();
  if (m_pRPCClient != nullptr) {
    delete m_pRPCClient;
    m_pRPCClient = nullptr;
  }
}

void COvlenFunctionBatcher::ReleaseWindow() {
  HWND window;
  std::unordered_set<DataExecution::MSGS::DEMessage*> undelivered;
  {
    // Callbacks that come after this find no window and are dropped.
    TALQ::Tools::LockGuard recordsLock(m_recordsLock);
    window = std::exchange(m_hWnd, nullptr);
    undelivered.swap(m_outstandingRecords);
    std::fill(std::begin(m_waitingDataReady), std::end(m_waitingDataReady), nullptr);
  }
  if (window != nullptr) {
    // Whatever the window still receives must not reach this batcher.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    if (GetCurrentThreadId() == m_windowThreadId) {
      DestroyWindow(window);
    } else {
      // Only the owning thread may destroy the window: ask it to.
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
  }
  for (DataExecution::MSGS::DEMessage* record : undelivered) delete record;
}

void COvlenFunctionBatcher::GetDeliveryStatistics(OvlenDeliveryStatistics* statistics) const {
  OvlenDeliveryStatistics out;
  m_counters.Fill(&out);
  // The queue's figures are read under its lock (its members are not const).
  auto& queue = const_cast<CPendingRequests&>(m_pendingRequests);
  out.subscriptionsLive = queue.LiveSubscriptions();
  out.subscriptionsQueued = queue.QueuedSubscriptions();
  out.cancellationsQueued = queue.QueuedCancellations();
  if (m_pRPCClient != nullptr) {
    const CRPCClientWrapper::ConnectionStatistics connection = m_pRPCClient->GetConnectionStatistics();
    out.connected = connection.connected ? TRUE : FALSE;
    out.connectionLosses = connection.losses;
    out.reconnections = connection.reconnections;
    out.syncCallsTimedOut = connection.callsTimedOut;
  }
  *statistics = out;
}
