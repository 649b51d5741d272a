// Basic definitions of the ATL subset: namespace, assertions, attributes.
// Used on every toolchain (the mingw-w64 SDK has no ATL) over the platform's
// OLE Automation: the SDK's on Windows, the stand-in's elsewhere.
#ifndef OVLEN_ATL_ATLDEF_H_
#define OVLEN_ATL_ATLDEF_H_

#if defined(_WIN32)
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#else
#include <oleauto.h>
#endif

#include <cassert>

#ifndef ATLASSERT
#define ATLASSERT(expr) assert(expr)
#endif
#ifndef ATLVERIFY
#ifdef NDEBUG
#define ATLVERIFY(expr) static_cast<void>(expr)
#else
#define ATLVERIFY(expr) assert(expr)
#endif
#endif
#ifndef ATL_NOINLINE
#define ATL_NOINLINE __attribute__((noinline))
#endif

#endif  // OVLEN_ATL_ATLDEF_H_
