// A deep, type-exact VARIANT comparison that tells the first difference:
// same types all the way down, same value bits, BSTRs by length and units.
// For tests that check a value came back as itself.
#ifndef OVLEN_TESTS_COMMON_VARIANTDIFFERENCE_H_
#define OVLEN_TESTS_COMMON_VARIANTDIFFERENCE_H_

#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace variant_test {

// Two VARIANTs are compared recursively, and the result is a text naming the first difference, or
// an empty string when there is none. Difference checks the type, then either walks the elements
// of an array or hands the address of the value to ElementDifference, which picks the width to
// compare. An element that is itself a VARIANT goes back into Difference, which is why that is
// declared ahead of its body. The path grows by one index per array level, as in "value[2][0]:
// 4-byte values differ". Numbers are compared as bits, so 0.0 and -0.0 differ while two identical
// NaNs match.
inline bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The first difference between two VARIANTs, or "" when they are the same.
inline std::string Difference(const VARIANT& a, const VARIANT& b, const std::string& at = "value");

// Both pointers address the storage of a value, so for a BSTR they point at the pointer and not at
// the text. A type without a case here is reported as a difference even when its bits agree, so a
// test that uses a new type needs a case first.
inline std::string ElementDifference(VARTYPE vt, const char* a, const char* b, const std::string& at) {
  switch (vt) {
    case VT_VARIANT:
      return Difference(*reinterpret_cast<const VARIANT*>(a), *reinterpret_cast<const VARIANT*>(b), at);
    case VT_BSTR: {
      BSTR x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      // A null BSTR counts as length 0 and so equals an empty one. The length comes from the BSTR
      // itself, so text after an embedded zero is compared too.
      const UINT nx = x == nullptr ? 0 : SysStringLen(x), ny = y == nullptr ? 0 : SysStringLen(y);
      if (nx != ny || (nx > 0 && std::wmemcmp(x, y, nx) != 0)) return at + ": strings differ";
      return "";
    }
    case VT_I1: case VT_UI1: return SameBits(a, b, 1) ? "" : at + ": 1-byte values differ";
    case VT_BOOL: return SameBits(a, b, sizeof(VARIANT_BOOL)) ? "" : at + ": bools differ";
    case VT_I2: case VT_UI2: return SameBits(a, b, 2) ? "" : at + ": 2-byte values differ";
    case VT_I4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4:
      return SameBits(a, b, 4) ? "" : at + ": 4-byte values differ";
    case VT_R8: case VT_DATE: case VT_UI8: case VT_I8: case VT_CY:
      return SameBits(a, b, 8) ? "" : at + ": 8-byte values differ";
    case VT_DECIMAL: return SameBits(a, b, sizeof(DECIMAL)) ? "" : at + ": decimals differ";
    default: return at + ": unexpected element type " + std::to_string(vt);
  }
}

inline std::string Difference(const VARIANT& a, const VARIANT& b, const std::string& at) {
  // The whole vt is compared, flags included, so from here on a.vt describes both values.
  if (a.vt != b.vt) return at + ": vt " + std::to_string(a.vt) + " vs " + std::to_string(b.vt);
  if ((a.vt & VT_ARRAY) != 0) {
    SAFEARRAY* x = a.parray;
    SAFEARRAY* y = b.parray;
    const UINT dims = SafeArrayGetDim(x);
    if (dims != SafeArrayGetDim(y)) return at + ": dimensions differ";
    size_t total = 1;
    for (UINT d = 1; d <= dims; ++d) {
      LONG lx, ly, ux, uy;
      SafeArrayGetLBound(x, d, &lx);
      SafeArrayGetLBound(y, d, &ly);
      SafeArrayGetUBound(x, d, &ux);
      SafeArrayGetUBound(y, d, &uy);
      if (lx != ly || ux != uy) return at + ": bounds of dimension " + std::to_string(d) + " differ";
      // Bounds are inclusive, hence the + 1: dimensions 0..2 and 1..4 give 3 * 4 = 12 elements. An
      // empty dimension (upper bound one below the lower) makes the total 0 and the loop below
      // does not run. Widening before the subtraction keeps extreme LONG bounds from overflowing.
      total *= static_cast<size_t>(static_cast<long long>(ux) - lx + 1);
    }
    const UINT size = SafeArrayGetElemsize(x);
    for (size_t i = 0; i < total; ++i) {
      // The index in the path is the element's position in storage, not its subscripts: in a 3 by
      // 4 array the sixth element is "[5]".
      const std::string d = ElementDifference(static_cast<VARTYPE>(a.vt & VT_TYPEMASK),
                                              static_cast<const char*>(x->pvData) + i * size,
                                              static_cast<const char*>(y->pvData) + i * size,
                                              at + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return "";
  }
  switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return "";
    case VT_DECIMAL: {
      // The reserved word is the vt, compared above.
      DECIMAL x = a.decVal, y = b.decVal;
      // Clearing the word works on copies, because the inputs are const.
      x.wReserved = y.wReserved = 0;
      return ElementDifference(VT_DECIMAL, reinterpret_cast<const char*>(&x), reinterpret_cast<const char*>(&y), at);
    }
    case VT_BSTR: return ElementDifference(VT_BSTR, reinterpret_cast<const char*>(&a.bstrVal),
                                           reinterpret_cast<const char*>(&b.bstrVal), at);
    // The members of the VARIANT's union share one address, so &lVal also serves the 1-, 2- and
    // 8-byte types; a.vt decides how much is read.
    default: return ElementDifference(a.vt, reinterpret_cast<const char*>(&a.lVal),
                                      reinterpret_cast<const char*>(&b.lVal), at);
  }
}

}  // namespace variant_test

#endif  // OVLEN_TESTS_COMMON_VARIANTDIFFERENCE_H_
