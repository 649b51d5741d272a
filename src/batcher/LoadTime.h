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

#include <mutex>
#include <string>

namespace ovlen {

// A message name: a BSTR made at load, freed at unload.
class LoadTimeName {
 public:
  // Throws CAtlException(E_OUTOFMEMORY) when the string can't be allocated.
  explicit LoadTimeName(const wchar_t* text);
  ~LoadTimeName();
  LoadTimeName(const LoadTimeName&) = delete;
  LoadTimeName& operator=(const LoadTimeName&) = delete;
  BSTR get() const { return m_value; }

 private:
  BSTR m_value;
};

namespace names {
extern const LoadTimeName GetUpdatedData;
extern const LoadTimeName GetData;
extern const LoadTimeName GetDataByID;
extern const LoadTimeName CancelTopics;
extern const LoadTimeName DataReady;
extern const LoadTimeName DataReady2;
extern const LoadTimeName GetMirqStatus;
extern const LoadTimeName MirqStatus;
}  // namespace names

// "OvlenRequestOrderDisable::" and "OvlenRequestsOrderReady::".
extern const std::wstring kDisableEventPrefix;
extern const std::wstring kReadyEventPrefix;

// The library's module handle (the DLL's on Windows).
HINSTANCE ModuleHandle();

class RequestThreadCensus;

// Guards COvlenFunctionBatcher::s_ovlenFunctionBatcher and the census.
std::mutex& BatcherLock();
// The request threads that run and the build turn (batcher/RequestThread.h);
// destroyed before the data above, which the last request thread may use.
RequestThreadCensus& RequestThreads();

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOADTIME_H_
