// Helpers shared by the fuzz targets: a deep, type-exact VARIANT comparison
// and the abort that reports a broken property.
#ifndef OVLEN_FUZZ_FUZZSUPPORT_H_
#define OVLEN_FUZZ_FUZZSUPPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovlen::fuzz {

// Aborts the process when a checked property is false, which libFuzzer reports as a crash, and
// compares two VARIANTs deeply with no type conversion. SameVariant and SameArray call each other:
// a VARIANT that holds an array goes to SameArray, which hands VARIANT and BSTR elements back to
// SameVariant, so nested arrays are compared down to their scalars. Both only read their
// arguments, and ownership stays with the caller.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

#define OVLEN_FUZZ_CHECK(condition) \
  do {                              \
    if (!(condition)) ::ovlen::fuzz::Broken(#condition); \
  } while (0)

// Declared ahead of its body because SameArray, defined first, calls it for VARIANT and BSTR
// elements.
bool SameVariant(const VARIANT& a, const VARIANT& b);

// Same type, dimensions, bounds and elements (element by element, exact).
inline bool SameArray(VARTYPE vt, SAFEARRAY* a, SAFEARRAY* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->cDims != b->cDims || a->cbElements != b->cbElements) return false;
  VARTYPE ta = VT_EMPTY, tb = VT_EMPTY;
  // The arrays must agree with each other and with the tag of the VARIANT that holds them; a type
  // that cannot be read counts as a difference.
  if (FAILED(SafeArrayGetVartype(a, &ta)) || FAILED(SafeArrayGetVartype(b, &tb)) || ta != tb || ta != vt) return false;
  ULONG cells = 1;
  for (USHORT d = 0; d < a->cDims; ++d) {
    if (a->rgsabound[d].cElements != b->rgsabound[d].cElements || a->rgsabound[d].lLbound != b->rgsabound[d].lLbound) {
      return false;
    }
    // Bounds of 2, 1 and 2 give 4 cells; one empty dimension makes the product 0, so the element
    // loop never touches the data pointers.
    cells *= a->rgsabound[d].cElements;
  }
  const char* pa = static_cast<const char*>(a->pvData);
  const char* pb = static_cast<const char*>(b->pvData);
  for (ULONG i = 0; i < cells; ++i) {
    const char* ea = pa + static_cast<size_t>(i) * a->cbElements;
    const char* eb = pb + static_cast<size_t>(i) * b->cbElements;
    if (vt == VT_VARIANT) {
      if (!SameVariant(*reinterpret_cast<const VARIANT*>(ea), *reinterpret_cast<const VARIANT*>(eb))) return false;
    } else if (vt == VT_BSTR) {
      // These are borrowed shells around the array's own strings, so they must not be cleared:
      // VariantClear would free strings the arrays still own.
      VARIANT va, vb;
      VariantInit(&va);
      VariantInit(&vb);
      va.vt = vb.vt = VT_BSTR;
      std::memcpy(&va.bstrVal, ea, sizeof(BSTR));
      std::memcpy(&vb.bstrVal, eb, sizeof(BSTR));
      if (!SameVariant(va, vb)) return false;
    } else if (std::memcmp(ea, eb, a->cbElements) != 0) {
      return false;
    }
  }
  return true;
}

inline bool SameVariant(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if ((a.vt & VT_ARRAY) != 0) return SameArray(static_cast<VARTYPE>(a.vt & VT_TYPEMASK), a.parray, b.parray);
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BOOL: return a.boolVal == b.boolVal;
    case VT_I4: return a.lVal == b.lVal;
    case VT_UI4: return a.ulVal == b.ulVal;
    case VT_ERROR: return a.scode == b.scode;
    case VT_I8: return a.llVal == b.llVal;
    case VT_UI8: return a.ullVal == b.ullVal;
    // Comparing bits lets a NaN equal an identical NaN and keeps 0.0 apart from -0.0, both of
    // which == would get wrong for an exact round trip.
    case VT_R8: return std::memcmp(&a.dblVal, &b.dblVal, sizeof(double)) == 0;
    case VT_DATE: return std::memcmp(&a.date, &b.date, sizeof(DATE)) == 0;
    case VT_R4: return std::memcmp(&a.fltVal, &b.fltVal, sizeof(FLOAT)) == 0;
    case VT_I1: return a.cVal == b.cVal;
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2: return a.iVal == b.iVal;
    case VT_UI2: return a.uiVal == b.uiVal;
    case VT_INT: return a.intVal == b.intVal;
    case VT_UINT: return a.uintVal == b.uintVal;
    case VT_CY: return a.cyVal.int64 == b.cyVal.int64;
    case VT_DECIMAL:
      // Compared field by field because a DECIMAL overlays the whole VARIANT, its reserved word
      // sharing the bytes of vt.
      return a.decVal.scale == b.decVal.scale && a.decVal.sign == b.decVal.sign && a.decVal.Hi32 == b.decVal.Hi32 &&
             a.decVal.Lo64 == b.decVal.Lo64;
    case VT_BSTR: {
      // A null BSTR differs from an allocated empty one here, although SysStringLen returns 0 for
      // both.
      if (a.bstrVal == nullptr || b.bstrVal == nullptr) return a.bstrVal == b.bstrVal;
      const UINT n = SysStringLen(a.bstrVal);
      return n == SysStringLen(b.bstrVal) && std::memcmp(a.bstrVal, b.bstrVal, n * sizeof(wchar_t)) == 0;
    }
    // An unlisted type is unequal even to itself, so it fails a check instead of passing
    // uncompared.
    default: return false;
  }
}

}  // namespace ovlen::fuzz

#endif  // OVLEN_FUZZ_FUZZSUPPORT_H_
