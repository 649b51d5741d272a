// The load-time data, in one translation unit so that they are built in this
// order and destroyed in the reverse order.
#include "batcher/LoadTime.h"

#include <atlbase.h>

#include <memory>

#include "OvlenFunctionBatcher.h"
#include "registry/RequestListeners.h"

namespace ovlen {

LoadTimeName::LoadTimeName(const wchar_t* text) : m_value(SysAllocString(text)) {
  if (m_value == nullptr) AtlThrow(E_OUTOFMEMORY);
}

LoadTimeName::~LoadTimeName() { SysFreeString(m_value); }

namespace names {
const LoadTimeName GetUpdatedData(L"GetUpdatedData");
const LoadTimeName GetData(L"GetData");
const LoadTimeName GetDataByID(L"GetDataByID");
const LoadTimeName CancelTopics(L"CancelTopics");
const LoadTimeName DataReady(L"DataReady");
const LoadTimeName DataReady2(L"DataReady2");
const LoadTimeName GetMirqStatus(L"GetMirqStatus");
const LoadTimeName MirqStatus(L"MirqStatus");
}  // namespace names

const std::wstring kDisableEventPrefix(L"OvlenRequestOrderDisable::");
const std::wstring kReadyEventPrefix(L"OvlenRequestsOrderReady::");

}  // namespace ovlen

std::weak_ptr<COvlenFunctionBatcher> COvlenFunctionBatcher::s_ovlenFunctionBatcher;
RequestListenerMap s_requestListeners;

HANDLE COvlenFunctionBatcher::m_hRequestThreadDisable = nullptr;
HANDLE COvlenFunctionBatcher::m_hRequestsReady = nullptr;
std::atomic<UINT> COvlenFunctionBatcher::s_deWindowMessage{0};

namespace ovlen {

namespace {
HINSTANCE g_module = nullptr;
std::mutex g_batcherLock;
std::condition_variable g_batcherChanged;

// Closes the last request thread's handle at unload (without waiting: a
// thread can't be waited for while the library unloads).
struct ThreadHandleReaper {
  ~ThreadHandleReaper() {
    if (g_previousRequestThread != nullptr) CloseHandle(g_previousRequestThread);
  }
} g_reaper;
}  // namespace

bool g_constructing = false;
HANDLE g_previousRequestThread = nullptr;

std::mutex& BatcherLock() { return g_batcherLock; }
std::condition_variable& BatcherChanged() { return g_batcherChanged; }

HINSTANCE ModuleHandle() {
  if (g_module == nullptr) g_module = GetModuleHandleW(nullptr);
  return g_module;
}

}  // namespace ovlen

#if defined(_WIN32)
// Stores the module handle; the load-time data are built before it runs.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) ovlen::g_module = module;
  return TRUE;
}
#endif
