// Process-wide data built when the library is loaded and destroyed, in the
// reverse order, when it is unloaded: the message names, the event-name
// prefixes, the weak reference to the live batcher and the listener
// registry. Also the module handle and the lock that guards the weak
// reference.
//
// Thread safety: the names and prefixes are immutable after load. The
// batcher lock guards s_ovlenFunctionBatcher and the hand-over of the
// previous batcher's request thread.
#ifndef OVLEN_BATCHER_LOADTIME_H_
#define OVLEN_BATCHER_LOADTIME_H_

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <condition_variable>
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

// Guards COvlenFunctionBatcher::s_ovlenFunctionBatcher and what follows.
std::mutex& BatcherLock();
std::condition_variable& BatcherChanged();
// True while a thread builds a batcher (the lock is then released).
extern bool g_constructing;
// The request thread of the most recently built batcher, owned here: the
// next batcher is built only once it has ended.
extern HANDLE g_previousRequestThread;
// Flushes in progress on request threads (a flush may end in the release of
// the last reference, and so in the destructor).
extern std::atomic<int> g_flushesInProgress;

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOADTIME_H_
