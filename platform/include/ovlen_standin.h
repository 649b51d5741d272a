// Test-only hooks of the Win32 stand-in: failure injection, a count of live
// objects and a fixed process id. Linux (stand-in) builds only: code that uses
// them must be guarded by OVLEN_HAVE_STANDIN, and tests that need them skip
// themselves on the Windows build.
//
// Thread safety: every function may be called from any thread.
#ifndef OVLEN_STANDIN_H_
#define OVLEN_STANDIN_H_

#if !defined(_WIN32)
#define OVLEN_HAVE_STANDIN 1

#include "winapi/wintypes.h"

namespace ovlen::standin {

// Arms a failure of the API named `api` (its Windows name, for example
// "SysAllocString", "SafeArrayCreate", "SafeArrayAccessData", "VariantCopy",
// "CreateEventW", "CreateWindowExW", "PostMessageW", or "operator new" in
// binaries that link ovlen_standin_failing_new): the next `after` calls
// succeed, then the following `count` calls fail the way the real API fails
// (null result, error HRESULT, FALSE with a last error).
// REQUIRES: count >= 1, after >= 0.
OVLEN_WINAPI_EXPORT void InjectFailure(const char* api, int count = 1, int after = 0);

// Disarms every injected failure.
OVLEN_WINAPI_EXPORT void ClearFailures();

// Number of failures still armed for `api`.
OVLEN_WINAPI_EXPORT int PendingFailures(const char* api);

// Called by the stand-in at the top of each API that can be made to fail.
// Costs one relaxed atomic load while nothing is armed.
OVLEN_WINAPI_EXPORT bool ShouldFail(const char* api);

// Kinds of objects whose live instances are counted.
enum class Live : int {
  kEvent = 0,        // event handles
  kThread,           // thread handles
  kWindow,           // windows
  kWindowClass,      // registered window classes
  kMessage,          // messages waiting in queues
  kBstr,             // BSTRs
  kSafeArray,        // SAFEARRAY descriptors
  kCount
};

struct LiveObjects {
  long events = 0;
  long threads = 0;
  long windows = 0;
  long window_classes = 0;
  long messages = 0;
  long bstrs = 0;
  long safearrays = 0;
  // Live kernel handles of every kind.
  long handles() const { return events + threads; }
};

OVLEN_WINAPI_EXPORT LiveObjects GetLiveObjects();

// Called by the stand-in when an object is created (+1) or destroyed (-1);
// never throws, so a count may follow the step it counts.
OVLEN_WINAPI_EXPORT void CountLive(Live kind, int delta) noexcept;

// Sets how many posted messages a thread's queue holds before PostMessageW
// and PostThreadMessageW fail with ERROR_NOT_ENOUGH_QUOTA; 0 restores the
// default of 10,000. Applies to every queue from its next post.
OVLEN_WINAPI_EXPORT void SetPostedMessageLimitForTesting(long limit);

// Makes GetCurrentProcessId return `pid`; 0 restores the real id.
OVLEN_WINAPI_EXPORT void SetProcessIdForTesting(DWORD pid);

}  // namespace ovlen::standin

#endif  // !_WIN32
#endif  // OVLEN_STANDIN_H_
