// The load-time data, in one translation unit so that they are built in this
// order and destroyed in the reverse order.
#include "batcher/LoadTime.h"

#include <atlbase.h>

#include <memory>

#include "OvlenFunctionBatcher.h"
#include "batcher/RequestListeners.h"
#include "batcher/RequestThread.h"
#include "protocol/Messages.h"
#include "refdaemon/embedded/EmbeddedTransport.h"

namespace ovlen {

namespace names {
const CComBSTR GetUpdatedData(protocol::kGetUpdatedData);
const CComBSTR GetData(protocol::kGetData);
const CComBSTR GetDataByID(protocol::kGetDataByID);
const CComBSTR CancelTopics(protocol::kCancelTopics);
const CComBSTR DataReady(protocol::kDataReady);
const CComBSTR DataReady2(protocol::kDataReady2);
const CComBSTR GetMirqStatus(protocol::kGetMirqStatus);
const CComBSTR MirqStatus(protocol::kMirqStatus);
}  // namespace names

// Linking this library makes the embedded reference daemon one of the RPC
// library's registered transports ("embedded"); the default stays "local".
const struct EmbeddedTransportAtLoad {
  EmbeddedTransportAtLoad() { RegisterEmbeddedTransport(); }
} g_embeddedTransport;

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
TALQ::Tools::Mutex g_batcherLock;
// After the lock, which it uses; its destructor is the unload's wait for the
// last request thread, before the data above go.
RequestThreadCensus g_requestThreads;
}  // namespace

TALQ::Tools::Mutex& BatcherLock() { return g_batcherLock; }
RequestThreadCensus& RequestThreads() { return g_requestThreads; }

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
