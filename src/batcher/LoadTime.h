// Process-wide data built when the library is loaded and destroyed, in the
// reverse order, when it is unloaded: the message names, the event-name
// prefixes, the weak reference to the live batcher and the listener
// registry. Also the module handle, the lock that guards the weak reference
// and the census of request threads.
//
// Thread safety: the names and prefixes are immutable after load. The
// batcher lock guards s_ovlenFunctionBatcher and the census.
#ifndef OVLEN_BATCHER_LOADTIME_H_
#define OVLEN_BATCHER_LOADTIME_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <mutex>
#include <string>

#include "tools/Mutex.h"

namespace ovlen {

// The message names as BSTRs, made at load (a failed allocation throws
// CAtlException(E_OUTOFMEMORY) there) and freed at unload.
namespace names {
extern const CComBSTR GetUpdatedData;
extern const CComBSTR GetData;
extern const CComBSTR GetDataByID;
extern const CComBSTR CancelTopics;
extern const CComBSTR DataReady;
extern const CComBSTR DataReady2;
extern const CComBSTR GetMirqStatus;
extern const CComBSTR MirqStatus;
}  // namespace names

// "OvlenRequestOrderDisable::" and "OvlenRequestsOrderReady::".
extern const std::wstring kDisableEventPrefix;
extern const std::wstring kReadyEventPrefix;

// The library's module handle (the DLL's on Windows).
HINSTANCE ModuleHandle();

class RequestThreadCensus;

// Guards COvlenFunctionBatcher::s_ovlenFunctionBatcher and the census.
TALQ::Tools::Mutex& BatcherLock();
// The request threads that run and the build turn (batcher/RequestThread.h);
// destroyed before the data above, which the last request thread may use.
RequestThreadCensus& RequestThreads();

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOADTIME_H_
