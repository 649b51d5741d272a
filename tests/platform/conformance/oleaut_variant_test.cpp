// VARIANT ownership: what VariantClear frees, what VariantCopy and
// VariantCopyInd copy deeply, and which types they refuse.
#include <windows.h>
#include <oleauto.h>

#include <cstring>

#include <gtest/gtest.h>

#include "oleaut_test_util.h"

namespace {

using oleaut_test::CountedUnknown;
using oleaut_test::ScopedVariant;
using oleaut_test::SetBstr;
using oleaut_test::UniqueArray;
using oleaut_test::UniqueBstr;

TEST(VariantTest, CopyOfStringIsDeepAndKeepsLength) {
  const OLECHAR text[] = {L'a', L'\0', L'b'};
  ScopedVariant src;
  src.v.vt = VT_BSTR;
  src.v.bstrVal = SysAllocStringLen(text, 3);
  ScopedVariant dst;
  ASSERT_EQ(VariantCopy(&dst.v, &src.v), S_OK);
  EXPECT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_NE(dst.v.bstrVal, src.v.bstrVal);
  ASSERT_EQ(SysStringLen(dst.v.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.v.bstrVal, text, sizeof text), 0);

  ASSERT_EQ(VariantClear(&dst.v), S_OK);
  EXPECT_EQ(dst.v.vt, VT_EMPTY);
  EXPECT_EQ(SysStringLen(src.v.bstrVal), 3u);  // the source is untouched
}

TEST(VariantTest, InterfacesAreAddRefdOnCopyAndReleasedOnClear) {
  CountedUnknown obj;
  {
    ScopedVariant a;
    a.v.vt = VT_UNKNOWN;
    a.v.punkVal = &obj;
    obj.AddRef();  // a's reference
    ScopedVariant b;
    ASSERT_EQ(VariantCopy(&b.v, &a.v), S_OK);
    EXPECT_EQ(b.v.punkVal, &obj);
    EXPECT_EQ(obj.refs(), 2u);
    ASSERT_EQ(VariantClear(&a.v), S_OK);
    EXPECT_EQ(obj.refs(), 1u);
  }
  EXPECT_EQ(obj.refs(), 0u);

  // A null interface is fine in both directions.
  ScopedVariant n;
  n.v.vt = VT_UNKNOWN;
  n.v.punkVal = nullptr;
  ScopedVariant m;
  EXPECT_EQ(VariantCopy(&m.v, &n.v), S_OK);
  EXPECT_EQ(m.v.punkVal, nullptr);
}

TEST(VariantTest, CopyClearsTheDestinationFirst) {
  CountedUnknown obj;
  ScopedVariant dst;
  dst.v.vt = VT_UNKNOWN;
  dst.v.punkVal = &obj;
  obj.AddRef();
  ScopedVariant src;
  src.v.vt = VT_I4;
  src.v.lVal = 17;
  ASSERT_EQ(VariantCopy(&dst.v, &src.v), S_OK);
  EXPECT_EQ(obj.refs(), 0u);
  EXPECT_EQ(dst.v.vt, VT_I4);
  EXPECT_EQ(dst.v.lVal, 17);

  // Copying onto itself changes nothing.
  SetBstr(&dst.v, L"self");
  ASSERT_EQ(VariantCopy(&dst.v, &dst.v), S_OK);
  EXPECT_STREQ(dst.v.bstrVal, L"self");
}

TEST(VariantTest, ByReferenceValuesAreNeitherFreedNorDeepCopied) {
  UniqueBstr owned(SysAllocString(L"owned elsewhere"));
  BSTR raw = owned.get();
  ScopedVariant ref;
  ref.v.vt = VT_BYREF | VT_BSTR;
  ref.v.pbstrVal = &raw;
  ScopedVariant copy;
  ASSERT_EQ(VariantCopy(&copy.v, &ref.v), S_OK);
  EXPECT_EQ(copy.v.vt, VT_BYREF | VT_BSTR);
  EXPECT_EQ(copy.v.pbstrVal, &raw);
  ASSERT_EQ(VariantClear(&copy.v), S_OK);
  ASSERT_EQ(VariantClear(&ref.v), S_OK);
  EXPECT_EQ(raw, owned.get());
  EXPECT_STREQ(owned.get(), L"owned elsewhere");  // still alive
}

// A VARIANT array holding a string, an array of strings and an interface.
TEST(VariantTest, NestedArraysAreCopiedAndFreedDeeply) {
  CountedUnknown obj;
  {
    ScopedVariant outer;
    outer.v.vt = VT_ARRAY | VT_VARIANT;
    outer.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    ASSERT_NE(outer.v.parray, nullptr);
    {
      ScopedVariant s;
      SetBstr(&s.v, L"top");
      LONG i = 0;
      ASSERT_EQ(SafeArrayPutElement(outer.v.parray, &i, &s.v), S_OK);

      ScopedVariant inner;
      inner.v.vt = VT_ARRAY | VT_BSTR;
      inner.v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
      ASSERT_NE(inner.v.parray, nullptr);
      UniqueBstr deep(SysAllocString(L"deep"));
      LONG j = 1;
      ASSERT_EQ(SafeArrayPutElement(inner.v.parray, &j, deep.get()), S_OK);
      i = 1;
      ASSERT_EQ(SafeArrayPutElement(outer.v.parray, &i, &inner.v), S_OK);

      ScopedVariant u;
      u.v.vt = VT_UNKNOWN;
      u.v.punkVal = &obj;
      obj.AddRef();
      i = 2;
      ASSERT_EQ(SafeArrayPutElement(outer.v.parray, &i, &u.v), S_OK);
    }
    EXPECT_EQ(obj.refs(), 1u);  // held by the outer array only

    ScopedVariant copy;
    ASSERT_EQ(VariantCopy(&copy.v, &outer.v), S_OK);
    ASSERT_EQ(copy.v.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_NE(copy.v.parray, outer.v.parray);
    EXPECT_EQ(obj.refs(), 2u);

    VARIANT* a = nullptr;
    VARIANT* b = nullptr;
    ASSERT_EQ(SafeArrayAccessData(outer.v.parray, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(SafeArrayAccessData(copy.v.parray, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_NE(a[0].bstrVal, b[0].bstrVal);
    EXPECT_STREQ(b[0].bstrVal, L"top");
    ASSERT_EQ(b[1].vt, VT_ARRAY | VT_BSTR);
    EXPECT_NE(a[1].parray, b[1].parray);
    BSTR* sa = static_cast<BSTR*>(a[1].parray->pvData);
    BSTR* sb = static_cast<BSTR*>(b[1].parray->pvData);
    EXPECT_EQ(sb[0], nullptr);
    EXPECT_NE(sa[1], sb[1]);
    EXPECT_STREQ(sb[1], L"deep");
    EXPECT_EQ(b[2].punkVal, &obj);
    ASSERT_EQ(SafeArrayUnaccessData(copy.v.parray), S_OK);
    ASSERT_EQ(SafeArrayUnaccessData(outer.v.parray), S_OK);

    ASSERT_EQ(VariantClear(&copy.v), S_OK);
    EXPECT_EQ(obj.refs(), 1u);
  }
  EXPECT_EQ(obj.refs(), 0u);
}

TEST(VariantTest, ClearOfLockedArrayFails) {
  SAFEARRAY* arr = SafeArrayCreateVector(VT_I4, 0, 2);
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(SafeArrayLock(arr), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = arr;
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  // The array is still alive and owned by the test.
  EXPECT_EQ(SafeArrayUnlock(arr), S_OK);
  EXPECT_EQ(SafeArrayDestroy(arr), S_OK);
}

struct TypeCase {
  VARTYPE vt;
  HRESULT clear;
  HRESULT copy;
};

// Each VARIANT starts zeroed (null pointers), which every valid type accepts.
TEST(VariantTest, TypeValidation) {
  const TypeCase cases[] = {
      {VT_EMPTY, S_OK, S_OK},
      {VT_NULL, S_OK, S_OK},
      {VT_I4, S_OK, S_OK},
      {VT_UI8, S_OK, S_OK},
      {VT_DECIMAL, S_OK, S_OK},
      {VT_BSTR, S_OK, S_OK},
      {VT_UNKNOWN, S_OK, S_OK},
      {VT_BYREF | VT_I4, S_OK, S_OK},
      {VT_BYREF | VT_VARIANT, S_OK, S_OK},
      {VT_ARRAY | VT_I4, S_OK, S_OK},
      {VT_ARRAY | VT_VARIANT, S_OK, S_OK},
      {VT_ARRAY | VT_BYREF | VT_I4, S_OK, S_OK},
      {15, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_VOID, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_HRESULT, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_LPWSTR, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_INT_PTR, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_FILETIME, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {0x0fff, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_BYREF | VT_EMPTY, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_BYREF | VT_NULL, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_ARRAY | VT_EMPTY, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_VECTOR | VT_I4, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
      {VT_RESERVED | VT_I4, DISP_E_BADVARTYPE, DISP_E_BADVARTYPE},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt=0x" << std::hex << c.vt);
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = c.vt;
    VARIANT dst;
    VariantInit(&dst);
    dst.vt = VT_I4;
    dst.lVal = 5;
    EXPECT_EQ(VariantCopy(&dst, &v), c.copy);
    if (FAILED(c.copy)) {
      EXPECT_EQ(dst.vt, VT_I4);  // refused before the destination is touched
      EXPECT_EQ(dst.lVal, 5);
    } else {
      EXPECT_EQ(dst.vt, c.vt);
    }
    VariantClear(&dst);
    EXPECT_EQ(VariantClear(&v), c.clear);
    EXPECT_EQ(v.vt, SUCCEEDED(c.clear) ? VARTYPE{VT_EMPTY} : c.vt);
  }
}

TEST(VariantTest, CopyIndOfScalars) {
  LONG l = -42;
  DOUBLE d = 2.5;
  VARIANT_BOOL b = VARIANT_TRUE;
  LONGLONG ll = -(1LL << 40);
  BYTE by = 0xAB;
  struct Case {
    VARTYPE vt;
    void* ref;
  };
  const Case cases[] = {{VT_I4, &l}, {VT_R8, &d}, {VT_BOOL, &b}, {VT_I8, &ll}, {VT_UI1, &by}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    VARIANT src;
    VariantInit(&src);
    src.vt = static_cast<VARTYPE>(VT_BYREF | c.vt);
    src.byref = c.ref;
    ScopedVariant dst;
    ASSERT_EQ(VariantCopyInd(&dst.v, &src), S_OK);
    EXPECT_EQ(dst.v.vt, c.vt);
    switch (c.vt) {
      case VT_I4: EXPECT_EQ(dst.v.lVal, l); break;
      case VT_R8: EXPECT_EQ(dst.v.dblVal, d); break;
      case VT_BOOL: EXPECT_EQ(dst.v.boolVal, VARIANT_TRUE); break;
      case VT_I8: EXPECT_EQ(dst.v.llVal, ll); break;
      default: EXPECT_EQ(dst.v.bVal, by); break;
    }
    // In place: the reference is replaced by the value.
    ASSERT_EQ(VariantCopyInd(&src, &src), S_OK);
    EXPECT_EQ(src.vt, c.vt);
  }
}

TEST(VariantTest, CopyIndCopiesReferencedValuesDeeply) {
  CountedUnknown obj;
  UniqueBstr text(SysAllocString(L"by ref"));
  BSTR raw = text.get();
  ScopedVariant inner;
  SetBstr(&inner.v, L"inner");
  IUnknown* punk = &obj;
  UniqueArray arr(SafeArrayCreateVector(VT_I4, 0, 4));
  ASSERT_NE(arr, nullptr);
  SAFEARRAY* parr = arr.get();

  ScopedVariant out;
  VARIANT ref;
  VariantInit(&ref);

  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &raw;
  ASSERT_EQ(VariantCopyInd(&out.v, &ref), S_OK);
  EXPECT_EQ(out.v.vt, VT_BSTR);
  EXPECT_NE(out.v.bstrVal, raw);
  EXPECT_STREQ(out.v.bstrVal, L"by ref");

  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &inner.v;
  ASSERT_EQ(VariantCopyInd(&out.v, &ref), S_OK);
  EXPECT_EQ(out.v.vt, VT_BSTR);
  EXPECT_NE(out.v.bstrVal, inner.v.bstrVal);
  EXPECT_STREQ(out.v.bstrVal, L"inner");

  ref.vt = VT_BYREF | VT_ARRAY | VT_I4;
  ref.pparray = &parr;
  ASSERT_EQ(VariantCopyInd(&out.v, &ref), S_OK);
  EXPECT_EQ(out.v.vt, VT_ARRAY | VT_I4);
  EXPECT_NE(out.v.parray, parr);
  EXPECT_EQ(SafeArrayGetDim(out.v.parray), 1u);

  ref.vt = VT_BYREF | VT_UNKNOWN;
  ref.ppunkVal = &punk;
  ASSERT_EQ(VariantCopyInd(&out.v, &ref), S_OK);
  EXPECT_EQ(out.v.vt, VT_UNKNOWN);
  EXPECT_EQ(out.v.punkVal, &obj);
  EXPECT_EQ(obj.refs(), 1u);
  ASSERT_EQ(VariantClear(&out.v), S_OK);
  EXPECT_EQ(obj.refs(), 0u);

  // Not by reference: a plain deep copy.
  ASSERT_EQ(VariantCopyInd(&out.v, &inner.v), S_OK);
  EXPECT_NE(out.v.bstrVal, inner.v.bstrVal);
  EXPECT_STREQ(out.v.bstrVal, L"inner");
}

}  // namespace
