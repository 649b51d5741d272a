// Where the stand-in and Windows differ on purpose, and why. The conformance
// suites use these constants instead of literal sizes, so that the same source
// passes on both.
#ifndef OVLEN_TESTS_PLATFORM_DIFFERENCES_H_
#define OVLEN_TESTS_PLATFORM_DIFFERENCES_H_

#include <windows.h>

namespace platform_differences {

#if defined(_WIN32)
// Windows: UTF-16 code units.
inline constexpr size_t kWcharSize = 2;
#else
// The stand-in keeps the compiler's wchar_t (UTF-32 on Linux) so that wide
// literals (L"...") and the C library's wide functions work unchanged. BSTR
// byte lengths are therefore 4 bytes per character there.
inline constexpr size_t kWcharSize = 4;
#endif

// VARIANT is 16 bytes on 32-bit Windows and 24 on 64-bit Windows and on the
// 64-bit stand-in (the record form holds two pointers).
inline constexpr size_t kVariantSize = sizeof(void*) == 8 ? 24 : 16;

// OLE Automation, where the conformance suite deliberately does not look:
// the stand-in does not support records (VT_RECORD in a VARIANT gives
// DISP_E_BADVARTYPE, by reference E_INVALIDARG; no SafeArrayCreateEx; a
// SafeArrayAllocDescriptorEx descriptor of VT_RECORD gets element size 0),
// nor arrays of VT_INT_PTR or VT_UINT_PTR (which wine makes). A by-reference VARIANT whose
// pointer is null makes VariantCopyInd return E_INVALIDARG (Windows reads
// through it).

#if defined(_WIN32)
// The Windows build runs under wine, whose user32 reports
// ERROR_CLASS_DOES_NOT_EXIST for CreateWindowExW with an unknown class,
// ERROR_INVALID_PARAMETER for PostThreadMessageW to an unknown thread and
// ERROR_ACCESS_DENIED for DestroyWindow of a destroyed window; the stand-in
// reports what Windows documents (ERROR_CANNOT_FIND_WND_CLASS,
// ERROR_INVALID_THREAD_ID, ERROR_INVALID_WINDOW_HANDLE).
inline constexpr DWORD kUnknownWindowClassError = ERROR_CLASS_DOES_NOT_EXIST;
inline constexpr DWORD kUnknownThreadError = ERROR_INVALID_PARAMETER;
inline constexpr DWORD kDestroyInvalidWindowError = ERROR_ACCESS_DENIED;
#else
inline constexpr DWORD kUnknownWindowClassError = ERROR_CANNOT_FIND_WND_CLASS;
inline constexpr DWORD kUnknownThreadError = ERROR_INVALID_THREAD_ID;
inline constexpr DWORD kDestroyInvalidWindowError = ERROR_INVALID_WINDOW_HANDLE;
#endif

// A thread's queue holds at most 10,000 posted messages on Windows, past
// which posts fail with ERROR_NOT_ENOUGH_QUOTA; wine does not enforce the
// limit. The stand-in does, and its own tests check it: no conformance test
// posts more than a few hundred messages to one thread.

}  // namespace platform_differences

#endif  // OVLEN_TESTS_PLATFORM_DIFFERENCES_H_
