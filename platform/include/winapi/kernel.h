// Kernel and C runtime part of the Win32 stand-in: events, threads, waits,
// process and thread ids, last error, and the C runtime's wide-string extras.
//
// Thread safety: every function may be called from any thread, as on Windows.
// Handles are indices into a process-wide table with a generation, so a closed
// handle stays invalid (ERROR_INVALID_HANDLE) instead of aliasing a new object.
#ifndef OVLEN_WINAPI_KERNEL_H_
#define OVLEN_WINAPI_KERNEL_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "winapi/wintypes.h"

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Access rights; the stand-in grants every handle full access.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

#define CREATE_SUSPENDED 0x00000004

// --- Last error ------------------------------------------------------------
OVLEN_WINAPI_EXPORT DWORD WINAPI GetLastError();
OVLEN_WINAPI_EXPORT void WINAPI SetLastError(DWORD dwErrCode);

// --- Handles and events ----------------------------------------------------
// Named events live in a process-local namespace (the prefix "Local\" names
// the same object as no prefix); a name lives while any handle to it is open.
OVLEN_WINAPI_EXPORT HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes,
                                               BOOL bManualReset, BOOL bInitialState,
                                               LPCWSTR lpName);
OVLEN_WINAPI_EXPORT HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                             LPCWSTR lpName);
OVLEN_WINAPI_EXPORT BOOL WINAPI SetEvent(HANDLE hEvent);
OVLEN_WINAPI_EXPORT BOOL WINAPI ResetEvent(HANDLE hEvent);
OVLEN_WINAPI_EXPORT BOOL WINAPI CloseHandle(HANDLE hObject);

OVLEN_WINAPI_EXPORT DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
OVLEN_WINAPI_EXPORT DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                                        BOOL bWaitAll, DWORD dwMilliseconds);

// --- Processes and threads -------------------------------------------------
OVLEN_WINAPI_EXPORT DWORD WINAPI GetCurrentProcessId();
OVLEN_WINAPI_EXPORT DWORD WINAPI GetCurrentThreadId();
OVLEN_WINAPI_EXPORT void WINAPI Sleep(DWORD dwMilliseconds);
OVLEN_WINAPI_EXPORT DWORD WINAPI GetTickCount();
OVLEN_WINAPI_EXPORT ULONGLONG WINAPI GetTickCount64();
// Exit code of a thread handle's thread: STILL_ACTIVE while it runs.
OVLEN_WINAPI_EXPORT BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
OVLEN_WINAPI_EXPORT DWORD WINAPI GetThreadId(HANDLE Thread);
// nullptr: the process's own module handle (fixed, non-null). Other names are
// not looked up: null with ERROR_MOD_NOT_FOUND.
OVLEN_WINAPI_EXPORT HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// C runtime (<process.h>). Starts a thread and returns a waitable handle to it
// (signalled when the thread has ended, its queue and windows freed); the
// handle must be closed with CloseHandle, and closing it does not stop the
// thread. stack_size is a hint; CREATE_SUSPENDED is not supported (0, EINVAL).
// On failure: 0, errno set.
OVLEN_WINAPI_EXPORT uintptr_t __cdecl _beginthreadex(void* security, unsigned stack_size,
                                                     unsigned(__stdcall* start_address)(void*),
                                                     void* arglist, unsigned initflag,
                                                     unsigned* thrdaddr);

// --- C runtime: wide strings -----------------------------------------------
// swprintf_s with the Microsoft C runtime's format semantics, translated for
// the host's vswprintf: in wide formats %s and %c take wide arguments (%hs,
// %S: narrow), and the l size prefix on an integer conversion means 32 bits
// (Windows long), I64 means 64 bits. Returns the number of characters written
// without the terminator; a buffer that is too small (or a null buffer or
// format) gives -1 with an empty buffer and errno ERANGE/EINVAL, where the
// Microsoft runtime would call its invalid-parameter handler.
OVLEN_WINAPI_EXPORT int vswprintf_s(wchar_t* buffer, size_t numberOfElements,
                                    const wchar_t* format, va_list argptr);
OVLEN_WINAPI_EXPORT int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format,
                                   ...);
template <size_t kSize>
inline int swprintf_s(wchar_t (&buffer)[kSize], const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vswprintf_s(buffer, kSize, format, args);
  va_end(args);
  return written;
}

// Case-insensitive comparison in the "C" locale (A-Z fold to a-z).
OVLEN_WINAPI_EXPORT int __cdecl _wcsicmp(const wchar_t* string1, const wchar_t* string2);
OVLEN_WINAPI_EXPORT int __cdecl _wcsnicmp(const wchar_t* string1, const wchar_t* string2,
                                          size_t count);
OVLEN_WINAPI_EXPORT int WINAPI lstrlenW(LPCWSTR lpString);

// --- Code pages ------------------------------------------------------------
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

// CP_ACP, CP_OEMCP and CP_UTF8 are all UTF-8 on the stand-in, and wide
// characters are the host's wchar_t (UTF-32 on Linux). Invalid input becomes
// U+FFFD unless the *_ERR_INVALID_CHARS flag is given (then 0 with
// ERROR_NO_UNICODE_TRANSLATION). A length of -1 means NUL-terminated, the
// terminator included in the count; an output size of 0 asks for the size.
OVLEN_WINAPI_EXPORT int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags,
                                                   LPCSTR lpMultiByteStr, int cbMultiByte,
                                                   LPWSTR lpWideCharStr, int cchWideChar);
OVLEN_WINAPI_EXPORT int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags,
                                                   LPCWSTR lpWideCharStr, int cchWideChar,
                                                   LPSTR lpMultiByteStr, int cbMultiByte,
                                                   LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

#endif  // OVLEN_WINAPI_KERNEL_H_
