// Plain VARIANT values for tests, made the way a caller makes them
// (VariantInit, then the type and the value). A Bstr owns a new string that
// the test clears.
#ifndef OVLEN_TESTS_COMMON_TESTVARIANTS_H_
#define OVLEN_TESTS_COMMON_TESTVARIANTS_H_

#include <windows.h>
#include <oleauto.h>

namespace test_variants {

inline VARIANT OfType(VARTYPE vt) {
  VARIANT r;
  VariantInit(&r);
  r.vt = vt;
  return r;
}
inline VARIANT Empty() { return OfType(VT_EMPTY); }
inline VARIANT I4(LONG v) {
  VARIANT r = OfType(VT_I4);
  r.lVal = v;
  return r;
}
inline VARIANT UI4(ULONG v) {
  VARIANT r = OfType(VT_UI4);
  r.ulVal = v;
  return r;
}
inline VARIANT I8(LONGLONG v) {
  VARIANT r = OfType(VT_I8);
  r.llVal = v;
  return r;
}
inline VARIANT UI8(ULONGLONG v) {
  VARIANT r = OfType(VT_UI8);
  r.ullVal = v;
  return r;
}
inline VARIANT Bool(bool v) {
  VARIANT r = OfType(VT_BOOL);
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
inline VARIANT Error(SCODE v) {
  VARIANT r = OfType(VT_ERROR);
  r.scode = v;
  return r;
}
inline VARIANT Bstr(const wchar_t* text) {
  VARIANT r = OfType(VT_BSTR);
  r.bstrVal = SysAllocString(text);
  return r;
}

}  // namespace test_variants

#endif  // OVLEN_TESTS_COMMON_TESTVARIANTS_H_
