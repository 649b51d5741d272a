// The process-wide data whose order of construction and destruction matters,
// all defined in LoadTime.cpp so that they are built in this order and, at
// unload, destroyed in the reverse one:
//  - the message names, BSTRs made at load and used by every request thread,
//    the last of which may still flush while the census below waits for it;
//  - the weak reference to the live batcher
//    (COvlenFunctionBatcher::s_ovlenFunctionBatcher), which the census's
//    wait reads;
//  - the batcher lock, which the census's wait holds;
//  - the census of request threads, last, so that its destructor, the
//    unload's wait for the last request thread, runs before the data above go.
//
// Thread safety: the names are immutable after load. The batcher lock guards
// s_ovlenFunctionBatcher and the census.
#ifndef OVLEN_BATCHER_LOADTIME_H_
#define OVLEN_BATCHER_LOADTIME_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <mutex>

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

class RequestThreadCensus;

// Guards COvlenFunctionBatcher::s_ovlenFunctionBatcher and the census.
TALQ::Tools::Mutex& BatcherLock();
// The request threads that run and the build turn (batcher/RequestThread.h);
// destroyed before the data above, which the last request thread may use.
RequestThreadCensus& RequestThreads();

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOADTIME_H_
