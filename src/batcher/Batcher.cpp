// The batcher's lifetime: finding or building the per-process batcher, the
// constructor's set-up and the destructor's teardown.
#include <windows.h>
#include <oleauto.h>
#include <process.h>
#include <atlbase.h>

#include <cwchar>
#include <memory>
#include <string>
#include <utility>

#include "OvlenFunctionBatcher.h"
#include "batcher/LoadTime.h"
#include "batcher/ScopedOle.h"
#include "dispatch/ConstructionScope.h"
#include "logging/Logger.h"
#include "module/OvlenModule.h"

namespace {

constexpr wchar_t kWindowClassName[] = L"OvlenFunctionBatcherClass";
constexpr wchar_t kServiceIdentifier[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

using ovlen::ScopeExit;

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

// Set while GetFunctionBatcher builds a batcher on this thread: a batcher
// built any other way would take over the process's named events.
thread_local bool t_buildingBatcher = false;

}  // namespace

std::shared_ptr<COvlenFunctionBatcher> COvlenFunctionBatcher::GetFunctionBatcher() {
  std::unique_lock<std::mutex> lock(ovlen::BatcherLock());
  for (;;) {
    if (std::shared_ptr<COvlenFunctionBatcher> live = s_ovlenFunctionBatcher.lock()) return live;
    if (!ovlen::g_constructing) break;
    // Another thread is building the batcher: take the one it builds.
    ovlen::BatcherChanged().wait(lock);
  }
  ovlen::g_constructing = true;
  HANDLE previousThread = std::exchange(ovlen::g_previousRequestThread, nullptr);
  lock.unlock();

  ScopeExit done([&lock] {
    if (!lock.owns_lock()) lock.lock();
    ovlen::g_constructing = false;
    ovlen::BatcherChanged().notify_all();
  });
  // The previous batcher's request thread ends as soon as its destructor has
  // set the disable event; waiting for it means that its named events are
  // closed and that it can never serve the new batcher.
  if (previousThread != nullptr) {
    WaitForSingleObject(previousThread, INFINITE);
    CloseHandle(previousThread);
  }
  t_buildingBatcher = true;
  ScopeExit built([] { t_buildingBatcher = false; });
  std::shared_ptr<COvlenFunctionBatcher> created = std::make_shared<COvlenFunctionBatcher>();
  lock.lock();
  s_ovlenFunctionBatcher = created;
  ovlen::g_previousRequestThread = std::exchange(created->m_hRequestThread, nullptr);
  return created;
}

std::shared_ptr<COvlenFunctionBatcher> COvlenFunctionBatcher::TryGetLiveBatcher() {
  std::lock_guard<std::mutex> lock(ovlen::BatcherLock());
  return s_ovlenFunctionBatcher.lock();
}

COvlenFunctionBatcher::COvlenFunctionBatcher()
    : m_pRPCClient(nullptr),
      m_hWnd(nullptr),
      m_pendingRequests(),
      m_eventsListeners(),
      m_mirqStatus(MIRQ_STATUS_UNKNOWN),
      m_windowThreadId(GetCurrentThreadId()),
      m_hRequestThread(nullptr),
      m_hDisableEvent(nullptr) {
  if (!t_buildingBatcher) AtlThrow(E_UNEXPECTED);  // use GetFunctionBatcher
  wchar_t processId[64];
  swprintf_s(processId, 64, L"%lu", static_cast<unsigned long>(GetCurrentProcessId()));

  // Fresh events for this batcher; on failure nothing is left behind.
  HANDLE disable = CreateFreshEvent(ovlen::kDisableEventPrefix + processId, TRUE);
  ScopeExit closeDisable([disable] { CloseHandle(disable); });
  HANDLE ready = CreateFreshEvent(ovlen::kReadyEventPrefix + processId, FALSE);
  ScopeExit closeReady([ready] { CloseHandle(ready); });

  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(WNDCLASSEXW);
  windowClass.style = 0;
  windowClass.lpfnWndProc = &COvlenFunctionBatcher::WinProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = ovlen::ModuleHandle();
  windowClass.lpszClassName = kWindowClassName;
  RegisterClassExW(&windowClass);  // fails harmlessly when already registered

  VARIANT threadId;
  VariantInit(&threadId);
  threadId.vt = VT_UI4;
  threadId.ulVal = GetCurrentThreadId();
  TALQ::Tools::CLogger::Log(TALQ::Tools::CLogger::LEVEL_TRACE,
                            TALQ::Tools::CLogger::CATEGORY_DATA_EXECUTION,
                            TALQ::Tools::CLogger::SUBCATEGORY_FUNCTION_BATCHER,
                            L"COvlenFunctionBatcher::COvlenFunctionBatcher",
                            L"CreateWindowEx threadID = %0", 1, threadId);
  VariantClear(&threadId);

  HWND window = CreateWindowExW(0, kWindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ovlen::ModuleHandle(), nullptr);
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  {
    std::lock_guard<std::mutex> recordsLock(m_recordsLock);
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
  m_pRPCClient->SendMessageAsync(ovlen::names::GetMirqStatus.get(), request);
  VariantClear(&request);

  // The request thread reads the events from the statics when it starts.
  m_hDisableEvent = disable;
  m_hRequestThreadDisable = disable;
  m_hRequestsReady = ready;
  SECURITY_ATTRIBUTES security;
  security.nLength = sizeof(SECURITY_ATTRIBUTES);
  security.lpSecurityDescriptor = nullptr;
  security.bInheritHandle = TRUE;
  m_hRequestThread = reinterpret_cast<HANDLE>(
      _beginthreadex(&security, 0, &COvlenFunctionBatcher::StartRequestThreadFunction, this, 0,
                     nullptr));
  if (m_hRequestThread == nullptr) {
    // Without its thread the batcher would queue requests that never leave.
    m_hRequestThreadDisable = nullptr;
    m_hRequestsReady = nullptr;
    AtlThrow(E_OUTOFMEMORY);
  }
  // From here the request thread owns the events and the batcher its client.
  closeDisable.Dismiss();
  closeReady.Dismiss();
  forgetClient.Dismiss();
  releaseWindow.Dismiss();
  (void)client.release();
}

COvlenFunctionBatcher::~COvlenFunctionBatcher() {
  // Its own event: by now the statics may already name a later batcher's.
  SetEvent(m_hDisableEvent);
  ReleaseWindow();
  if (m_pRPCClient != nullptr) {
    delete m_pRPCClient;
    m_pRPCClient = nullptr;
  }
  if (m_hRequestThread != nullptr) {
    // Only when GetFunctionBatcher never took the thread over.
    CloseHandle(m_hRequestThread);
    m_hRequestThread = nullptr;
  }
}

void COvlenFunctionBatcher::ReleaseWindow() {
  HWND window;
  std::unordered_set<DataExecution::MSGS::DEMessage*> undelivered;
  {
    // Callbacks that come after this find no window and are dropped.
    std::lock_guard<std::mutex> recordsLock(m_recordsLock);
    window = std::exchange(m_hWnd, nullptr);
    undelivered.swap(m_outstandingRecords);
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
