// The load-time data, in one translation unit so that they are built in this
// order and destroyed in the reverse order (LoadTime.h says why each is here).
#include "batcher/LoadTime.h"

#include <atlbase.h>

#include <memory>

#include "OvlenFunctionBatcher.h"
#include "batcher/RequestThread.h"
#include "protocol/Messages.h"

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

}  // namespace ovlen

std::weak_ptr<COvlenFunctionBatcher> COvlenFunctionBatcher::s_ovlenFunctionBatcher;

namespace ovlen {

namespace {
TALQ::Tools::Mutex g_batcherLock;
// After the lock, which it uses; its destructor is the unload's wait for the
// last request thread, before the data above go.
RequestThreadCensus g_requestThreads;
}  // namespace

TALQ::Tools::Mutex& BatcherLock() { return g_batcherLock; }
RequestThreadCensus& RequestThreads() { return g_requestThreads; }

}  // namespace ovlen
