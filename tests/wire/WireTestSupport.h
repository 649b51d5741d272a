// Helpers of the wire tests: hex bytes, VARIANTs with arrays, and a deep
// VARIANT comparison that tells the first difference.
#ifndef OVLEN_TESTS_WIRE_WIRETESTSUPPORT_H_
#define OVLEN_TESTS_WIRE_WIRETESTSUPPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ole/OleOwners.h"
#include "wire/Frame.h"

namespace wire_test {

// "94 00 c0" -> bytes (spaces ignored).
inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The body of the one whole frame in `frame`.
inline std::string_view BodyOf(const std::string& frame) {
  EXPECT_GE(frame.size(), ovlen::wire::kFrameHeaderBytes);
  EXPECT_EQ(ovlen::wire::ReadFrameHeader(frame.data()), frame.size() - ovlen::wire::kFrameHeaderBytes);
  return std::string_view(frame).substr(ovlen::wire::kFrameHeaderBytes);
}

// A VARIANT of type `vt` whose value bits are zero (a null BSTR for VT_BSTR).
inline ovlen::ole::Variant Scalar(VARTYPE vt) {
  ovlen::ole::Variant v;
  v->llVal = 0;
  v->vt = vt;
  return v;
}
inline ovlen::ole::Variant Str(const std::wstring& text) {
  ovlen::ole::Variant v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

// An array of element type `vt` with bounds {lbound, count} per dimension
// (dimension 1 first) and `elements` in memory order, each converted to the
// element type by taking its value bits (VT_VARIANT elements are copied).
inline ovlen::ole::Variant Array(VARTYPE vt, std::vector<std::pair<LONG, ULONG>> bounds,
                                 std::vector<ovlen::ole::Variant> elements) {
  std::vector<SAFEARRAYBOUND> sab;
  for (auto [lb, count] : bounds) sab.push_back({count, lb});
  ovlen::ole::SafeArray psa(SafeArrayCreate(vt, static_cast<UINT>(sab.size()), sab.data()));
  EXPECT_TRUE(psa);
  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(psa.get(), &data), S_OK);
  const UINT size = SafeArrayGetElemsize(psa.get());
  for (size_t i = 0; i < elements.size(); ++i) {
    char* slot = static_cast<char*>(data) + i * size;
    const VARIANT& e = *elements[i];
    if (vt == VT_VARIANT) {
      VariantCopy(reinterpret_cast<VARIANT*>(slot), const_cast<VARIANT*>(&e));
    } else if (vt == VT_BSTR) {
      BSTR b = SysAllocStringLen(e.bstrVal, SysStringLen(e.bstrVal));
      std::memcpy(slot, &b, sizeof b);
    } else {
      std::memcpy(slot, &e.lVal, size);
    }
  }
  SafeArrayUnaccessData(psa.get());
  ovlen::ole::Variant v;
  v->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v->parray = psa.release();
  return v;
}

inline std::vector<ovlen::ole::Variant> List(std::initializer_list<ovlen::ole::Variant*> items) {
  std::vector<ovlen::ole::Variant> out;
  for (ovlen::ole::Variant* v : items) out.push_back(std::move(*v));
  return out;
}

inline bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The first difference between two VARIANTs, or "" when they are the same
// (same types all the way down, same bits; BSTRs by length and units).
inline std::string Difference(const VARIANT& a, const VARIANT& b, const std::string& at = "value");

inline std::string ElementDifference(VARTYPE vt, const char* a, const char* b, const std::string& at) {
  switch (vt) {
    case VT_VARIANT:
      return Difference(*reinterpret_cast<const VARIANT*>(a), *reinterpret_cast<const VARIANT*>(b), at);
    case VT_BSTR: {
      BSTR x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      const UINT nx = x == nullptr ? 0 : SysStringLen(x), ny = y == nullptr ? 0 : SysStringLen(y);
      if (nx != ny || (nx > 0 && std::wmemcmp(x, y, nx) != 0)) return at + ": strings differ";
      return "";
    }
    case VT_BOOL: return SameBits(a, b, sizeof(VARIANT_BOOL)) ? "" : at + ": bools differ";
    case VT_I4: case VT_ERROR: case VT_UI4: return SameBits(a, b, 4) ? "" : at + ": 4-byte values differ";
    case VT_R8: case VT_DATE: case VT_UI8: case VT_I8: return SameBits(a, b, 8) ? "" : at + ": 8-byte values differ";
    default: return at + ": unexpected element type " + std::to_string(vt);
  }
}

inline std::string Difference(const VARIANT& a, const VARIANT& b, const std::string& at) {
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
      total *= static_cast<size_t>(static_cast<long long>(ux) - lx + 1);
    }
    const UINT size = SafeArrayGetElemsize(x);
    for (size_t i = 0; i < total; ++i) {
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
    case VT_BSTR: return ElementDifference(VT_BSTR, reinterpret_cast<const char*>(&a.bstrVal),
                                           reinterpret_cast<const char*>(&b.bstrVal), at);
    default: return ElementDifference(a.vt, reinterpret_cast<const char*>(&a.lVal),
                                      reinterpret_cast<const char*>(&b.lVal), at);
  }
}

}  // namespace wire_test

#endif  // OVLEN_TESTS_WIRE_WIRETESTSUPPORT_H_
