// OLE Automation of the Win32 stand-in: BSTR, VARIANT, SAFEARRAY, IUnknown.
// Layouts follow Windows: a BSTR is preceded by a 4-byte byte length, VARIANT
// holds vt, three reserved words and the value union, SAFEARRAY is the Windows
// descriptor. OLECHAR is the compiler's wchar_t (4 bytes on Linux).
//
// Thread safety: as on Windows, functions are safe to call concurrently on
// different objects; SafeArrayLock/SafeArrayUnlock may race on one array.
//
// Differences from Windows, by design: records (VT_RECORD, IRecordInfo) are
// not supported, nor are arrays of VT_INT_PTR or VT_UINT_PTR.
//
// Only for non-Windows builds; Windows builds use the SDK's own headers.
#ifndef OVLEN_WINAPI_OLEAUTO_H_
#define OVLEN_WINAPI_OLEAUTO_H_

#include "winapi/wintypes.h"

// ---------------------------------------------------------------------------
// Strings and scalar types

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef VARIANT_BOOL _VARIANT_BOOL;
typedef double DATE;
typedef LONG DISPID;
typedef DISPID MEMBERID;

#define VARIANT_TRUE VARIANT_BOOL(-1)
#define VARIANT_FALSE VARIANT_BOOL(0)

#ifndef OLESTR
#define OLESTR(str) L##str
#endif

#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT LCID(0x0400)
#endif
#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT LCID(0x0800)
#endif
#ifndef LOCALE_INVARIANT
#define LOCALE_INVARIANT LCID(0x007f)
#endif
#ifndef LOCALE_NOUSEROVERRIDE
#define LOCALE_NOUSEROVERRIDE 0x80000000u
#endif

// Flags of VariantChangeType and the VarXxxFromYyy conversions.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

// Currency: a 64-bit integer scaled by 10000.
typedef union tagCY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
} CY, *LPCY;

// 96-bit integer with a power-of-ten scale and a sign. Its first word lies
// under VARIANT::vt when a VARIANT holds a DECIMAL.
typedef struct tagDEC {
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
} DECIMAL, *LPDECIMAL;

#define DECIMAL_NEG BYTE(0x80)

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// GUIDs and interfaces

inline bool operator==(const GUID& a, const GUID& b) noexcept {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }
inline int IsEqualGUID(REFGUID a, REFGUID b) noexcept { return a == b ? 1 : 0; }
inline int IsEqualIID(REFIID a, REFIID b) noexcept { return a == b ? 1 : 0; }
inline int IsEqualCLSID(REFCLSID a, REFCLSID b) noexcept { return a == b ? 1 : 0; }

extern "C" OVLEN_WINAPI_EXPORT const IID IID_IUnknown;
extern "C" OVLEN_WINAPI_EXPORT const IID IID_IDispatch;
extern "C" OVLEN_WINAPI_EXPORT const IID IID_NULL;
#define GUID_NULL IID_NULL

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// The root COM interface. As in the SDK its destructor is public and not
// virtual, so a class implementing it draws the same -Wnon-virtual-dtor
// diagnostics on both builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
#pragma GCC diagnostic pop
typedef IUnknown* LPUNKNOWN;

struct ITypeInfo;
struct IRecordInfo;
struct tagVARIANT;
typedef tagVARIANT VARIANT;
typedef tagVARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

// Late-bound automation interface (declared for its vtable; the stand-in
// provides no implementation).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct IDispatch : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                  LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid,
                                           WORD wFlags, DISPPARAMS* pDispParams,
                                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                           UINT* puArgErr) = 0;
};
#pragma GCC diagnostic pop
typedef IDispatch* LPDISPATCH;

// ---------------------------------------------------------------------------
// VARTYPE values

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_FILETIME = 64,
  VT_BLOB = 65,
  VT_STREAM = 66,
  VT_STORAGE = 67,
  VT_STREAMED_OBJECT = 68,
  VT_STORED_OBJECT = 69,
  VT_BLOB_OBJECT = 70,
  VT_CF = 71,
  VT_CLSID = 72,
  VT_VERSIONED_STREAM = 73,
  VT_BSTR_BLOB = 0x0fff,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xffff,
  VT_ILLEGALMASKED = 0x0fff,
  VT_TYPEMASK = 0x0fff
};

// ---------------------------------------------------------------------------
// SAFEARRAY

typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

// rgsabound holds cDims bounds, the last dimension first (as on Windows).
typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_RESERVED 0xF008

// ---------------------------------------------------------------------------
// VARIANT

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

struct tagVARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        VARIANT_BOOL __OBSOLETE__VARIANT_BOOL;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        VARIANT_BOOL* __OBSOLETE__VARIANT_PBOOL;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        struct {
          PVOID pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    DECIMAL decVal;
  };
};

#pragma GCC diagnostic pop

// Accessors of the SDK.
#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_ISVECTOR(X) (V_VT(X) & VT_VECTOR)
#define V_NONE(X) V_I2(X)
#define V_UI1(X) ((X)->bVal)
#define V_UI1REF(X) ((X)->pbVal)
#define V_I1(X) ((X)->cVal)
#define V_I1REF(X) ((X)->pcVal)
#define V_I2(X) ((X)->iVal)
#define V_I2REF(X) ((X)->piVal)
#define V_UI2(X) ((X)->uiVal)
#define V_UI2REF(X) ((X)->puiVal)
#define V_I4(X) ((X)->lVal)
#define V_I4REF(X) ((X)->plVal)
#define V_UI4(X) ((X)->ulVal)
#define V_UI4REF(X) ((X)->pulVal)
#define V_I8(X) ((X)->llVal)
#define V_I8REF(X) ((X)->pllVal)
#define V_UI8(X) ((X)->ullVal)
#define V_UI8REF(X) ((X)->pullVal)
#define V_INT(X) ((X)->intVal)
#define V_INTREF(X) ((X)->pintVal)
#define V_UINT(X) ((X)->uintVal)
#define V_UINTREF(X) ((X)->puintVal)
#define V_R4(X) ((X)->fltVal)
#define V_R4REF(X) ((X)->pfltVal)
#define V_R8(X) ((X)->dblVal)
#define V_R8REF(X) ((X)->pdblVal)
#define V_CY(X) ((X)->cyVal)
#define V_CYREF(X) ((X)->pcyVal)
#define V_DATE(X) ((X)->date)
#define V_DATEREF(X) ((X)->pdate)
#define V_BSTR(X) ((X)->bstrVal)
#define V_BSTRREF(X) ((X)->pbstrVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_DISPATCHREF(X) ((X)->ppdispVal)
#define V_ERROR(X) ((X)->scode)
#define V_ERRORREF(X) ((X)->pscode)
#define V_BOOL(X) ((X)->boolVal)
#define V_BOOLREF(X) ((X)->pboolVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_UNKNOWNREF(X) ((X)->ppunkVal)
#define V_VARIANTREF(X) ((X)->pvarVal)
#define V_ARRAY(X) ((X)->parray)
#define V_ARRAYREF(X) ((X)->pparray)
#define V_BYREF(X) ((X)->byref)
#define V_DECIMAL(X) ((X)->decVal)
#define V_DECIMALREF(X) ((X)->pdecVal)
#define V_RECORD(X) ((X)->pvRecord)
#define V_RECORDINFO(X) ((X)->pRecInfo)

// ---------------------------------------------------------------------------
// Functions

extern "C" {

// BSTR: [ULONG byte length][characters][NUL OLECHAR]; the BSTR points at the
// characters. A null BSTR is the empty string.
OVLEN_WINAPI_EXPORT BSTR SysAllocString(const OLECHAR* psz);
OVLEN_WINAPI_EXPORT BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
OVLEN_WINAPI_EXPORT BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
OVLEN_WINAPI_EXPORT INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
// A length that fits the current string reuses it where it is (psz may
// point into it); a longer one moves it. A null psz keeps the leading
// characters.
OVLEN_WINAPI_EXPORT INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
OVLEN_WINAPI_EXPORT void SysFreeString(BSTR bstrString);
OVLEN_WINAPI_EXPORT UINT SysStringLen(BSTR pbstr);
OVLEN_WINAPI_EXPORT UINT SysStringByteLen(BSTR bstr);

OVLEN_WINAPI_EXPORT void VariantInit(VARIANTARG* pvarg);
OVLEN_WINAPI_EXPORT HRESULT VariantClear(VARIANTARG* pvarg);
// Deep copy: strings and arrays are copied, interfaces AddRef'd, and a
// by-reference VARIANT is copied as the reference. The source's type is
// checked first (DISP_E_BADVARTYPE), even when source and destination are
// one VARIANT, which is then left as it is. The destination is cleared
// before the copy, and is VT_EMPTY if the copy then fails. A VT_BSTR holding
// null is copied as an empty string.
// The source is not const, as in the SDK that the Windows build uses.
OVLEN_WINAPI_EXPORT HRESULT VariantCopy(VARIANTARG* pvargDest, VARIANTARG* pvargSrc);
// VariantCopy for a source not held by reference. For VT_BYREF | T: a deep
// copy of the value referred to, as a T (VT_BYREF | VT_ARRAY | T copies the
// array). VT_BYREF | VT_VARIANT gives a copy of the VARIANT referred to,
// made the same way: it may refer to a value in turn, but a reference to a
// VARIANT reference is E_INVALIDARG. A type that cannot be dereferenced
// (VT_EMPTY, VT_NULL, VT_VECTOR, an unknown type...) is E_INVALIDARG with
// the destination untouched; after any other failure the destination is
// VT_EMPTY. pvarDest may be pvargSrc: the reference is replaced by the
// value. The stand-in returns E_INVALIDARG for a null reference.
OVLEN_WINAPI_EXPORT HRESULT VariantCopyInd(VARIANT* pvarDest, VARIANTARG* pvargSrc);

OVLEN_WINAPI_EXPORT HRESULT VarBstrFromUI4(ULONG ulIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
OVLEN_WINAPI_EXPORT HRESULT VarBstrFromI4(LONG lIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);

OVLEN_WINAPI_EXPORT SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
OVLEN_WINAPI_EXPORT SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
// Accepts any vt and records it (VT_UNKNOWN and VT_DISPATCH as an IID with
// FADF_HAVEIID, which reads back as VT_UNKNOWN), with its element size (0
// for a type the stand-in cannot hold). Unlike SafeArrayCreate it does not
// set FADF_BSTR, FADF_UNKNOWN, FADF_DISPATCH or FADF_VARIANT, so the
// elements of such an array are neither freed nor deeply copied.
OVLEN_WINAPI_EXPORT HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayAllocData(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayDestroy(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayLock(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayUnlock(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
OVLEN_WINAPI_EXPORT UINT SafeArrayGetDim(SAFEARRAY* psa);
OVLEN_WINAPI_EXPORT UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// Read from the type record (FADF_RECORD, FADF_HAVEIID with FADF_DISPATCH or
// not, FADF_HAVEVARTYPE); E_INVALIDARG without one.
OVLEN_WINAPI_EXPORT HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// Deep copy. *ppsaOut is set to null first: it stays null for a null psa
// (S_OK) and on failure, E_INVALIDARG for a descriptor whose element size
// was never set.
OVLEN_WINAPI_EXPORT HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
OVLEN_WINAPI_EXPORT HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);

}  // extern "C"

#endif  // OVLEN_WINAPI_OLEAUTO_H_
