// Base Windows types, calling-convention macros and common constants of the
// Win32 stand-in. Widths follow Windows (LLP64): LONG, ULONG and DWORD are
// 32-bit everywhere, pointer-sized types follow the pointer. C++ only: the
// macros use C++ casts, so that code built with -Wold-style-cast can use them.
//
// Only for non-Windows builds; Windows builds use the SDK's own headers.
#ifndef OVLEN_WINAPI_WINTYPES_H_
#define OVLEN_WINAPI_WINTYPES_H_

#if defined(_WIN32)
#error "the Win32 stand-in must not be used on Windows; include the SDK headers"
#endif

#include <cstddef>
#include <cstdint>
#include <cwchar>

// Calling conventions and annotations are no-ops on the stand-in.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
// HRESULT is looked up where the macro is expanded, so this line may stand above the typedef. C
// linkage keeps the exported name unmangled.
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type
#define WINAPIV
#define __stdcall
#define __cdecl
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_

// Exported by the stand-in's shared library.
#define OVLEN_WINAPI_EXPORT __attribute__((visibility("default")))

typedef unsigned char BYTE;
typedef unsigned short WORD;
// Not unsigned long, which is 64 bits on LP64 systems: structure layouts and 32-bit wraparound
// depend on this width.
typedef unsigned int DWORD;
typedef int LONG;
typedef unsigned int ULONG;
// As on Windows, 64-bit quantities are long long, and __int64 is a keyword-like
// macro so that `unsigned __int64` works.
#define __int64 long long
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef unsigned long long DWORD64;
typedef LONG HRESULT;
typedef LONG SCODE;
// An int, so a BOOL function can return more than TRUE and FALSE. GetMessageW returns -1 on error,
// which a plain truth test takes for success.
typedef int BOOL;
typedef unsigned char BOOLEAN;
typedef unsigned int UINT;
typedef int INT;
typedef short SHORT;
typedef unsigned short USHORT;
typedef char CHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;

typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
// Signed, so a small negative constant cast through it is sign-extended to pointer width, as
// HWND_MESSAGE (-3) and INVALID_HANDLE_VALUE (-1) need.
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

// As wide as the compiler's wchar_t, commonly 4 bytes outside Windows instead of 2. Compute byte
// lengths with sizeof(WCHAR), never with a literal 2.
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;

// Being void*, this accepts an HWND or HMENU without a cast; the compiler catches no mix-up in
// that direction.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
// Left incomplete on purpose, like the other tag structs below: each gives its handle a distinct
// pointer type, so passing an HMENU for an HWND does not compile.
struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HMENU__;
typedef HMENU__* HMENU;
typedef WORD ATOM;
typedef DWORD LCID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 4 + 2 + 2 + 8 = 16 bytes with no padding, so two GUIDs can be compared or copied as raw bytes.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// The cast makes failure codes negative even where long is 64 bits: 0x80004005L is positive there,
// but becomes -2147467259 as a 32-bit HRESULT.
#define _HRESULT_TYPEDEF_(x) (static_cast<HRESULT>(x))
// Looks at the sign only, so S_FALSE (1) counts as success; compare with S_OK where the difference
// matters.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Zero and negative values, which are HRESULTs already, pass through unchanged. A positive code
// keeps its low 16 bits under 0x8007: 5 gives 0x80070005, the value of E_ACCESSDENIED. The
// argument is evaluated twice, so it must have no side effects.
#define HRESULT_FROM_WIN32(x)                                                  \
  (static_cast<HRESULT>(x) <= 0                                                \
       ? static_cast<HRESULT>(x)                                               \
       : static_cast<HRESULT>(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000))

#define S_OK _HRESULT_TYPEDEF_(0)
#define S_FALSE _HRESULT_TYPEDEF_(1)
#define E_UNEXPECTED _HRESULT_TYPEDEF_(0x8000FFFFL)
#define E_NOTIMPL _HRESULT_TYPEDEF_(0x80004001L)
#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004002L)
#define E_POINTER _HRESULT_TYPEDEF_(0x80004003L)
#define E_ABORT _HRESULT_TYPEDEF_(0x80004004L)
#define E_FAIL _HRESULT_TYPEDEF_(0x80004005L)
#define E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80070005L)
#define E_HANDLE _HRESULT_TYPEDEF_(0x80070006L)
#define E_OUTOFMEMORY _HRESULT_TYPEDEF_(0x8007000EL)
#define E_INVALIDARG _HRESULT_TYPEDEF_(0x80070057L)
#define DISP_E_BADVARTYPE _HRESULT_TYPEDEF_(0x80020008L)
#define DISP_E_OVERFLOW _HRESULT_TYPEDEF_(0x8002000AL)
#define DISP_E_BADINDEX _HRESULT_TYPEDEF_(0x8002000BL)
#define DISP_E_ARRAYISLOCKED _HRESULT_TYPEDEF_(0x8002000DL)
#define DISP_E_TYPEMISMATCH _HRESULT_TYPEDEF_(0x80020005L)

#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#define ERROR_NOT_FOUND 1168L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_INDEX 1413L

#define INFINITE 0xFFFFFFFFu
// The index of the object is added to this. With at most 64 objects the results are 0 to 63, clear
// of WAIT_ABANDONED_0 (128) and WAIT_TIMEOUT (258).
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// The WORD cast drops higher bits, so the pointer value is at most 0xFFFF, which is how IsIntAtom
// tells it from a string. It must not be dereferenced.
#define MAKEINTATOM(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

#endif  // OVLEN_WINAPI_WINTYPES_H_
