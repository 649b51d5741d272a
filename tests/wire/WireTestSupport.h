// Helpers of the wire tests: hex bytes and VARIANTs with arrays; the deep
// VARIANT comparison is VariantDifference.h's.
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

#include "VariantDifference.h"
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
// element type by taking its value bits (VT_VARIANT elements are copied; a
// DECIMAL's reserved word is zeroed, as it never travels).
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
    } else if (vt == VT_DECIMAL) {
      DECIMAL d = e.decVal;
      d.wReserved = 0;
      std::memcpy(slot, &d, sizeof d);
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

using variant_test::Difference;
using variant_test::ElementDifference;

}  // namespace wire_test

#endif  // OVLEN_TESTS_WIRE_WIRETESTSUPPORT_H_
