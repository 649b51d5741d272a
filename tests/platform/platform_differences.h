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

}  // namespace platform_differences

#endif  // OVLEN_TESTS_PLATFORM_DIFFERENCES_H_
