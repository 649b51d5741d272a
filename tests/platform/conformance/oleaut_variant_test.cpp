// VARIANT ownership: what VariantClear frees, what VariantCopy and
// VariantCopyInd copy deeply, and which types they refuse.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
  // The string is built by hand because SetBstr uses SysAllocString, which would stop at the
  // embedded NUL and store only "a".
  src.v.vt = VT_BSTR;
  src.v.bstrVal = SysAllocStringLen(text, 3);
  ScopedVariant dst;
  ASSERT_EQ(VariantCopy(&dst.v, &src.v), S_OK);
  EXPECT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_NE(dst.v.bstrVal, src.v.bstrVal);
  ASSERT_EQ(SysStringLen(dst.v.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.v.bstrVal, text, sizeof text), 0);

  ASSERT_EQ(VariantClear(&dst.v), S_OK);
  // After a clear the type is VT_EMPTY, so the destructor's second VariantClear finds nothing left
  // to free.
  EXPECT_EQ(dst.v.vt, VT_EMPTY);
  EXPECT_EQ(SysStringLen(src.v.bstrVal), 3u);  // the source is untouched
}

TEST(VariantTest, InterfacesAreAddRefdOnCopyAndReleasedOnClear) {
  // obj is declared before the block so that its count can be read after both VARIANTs are gone.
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
    // Clearing a gives back only its own reference; b keeps the other one until the block ends.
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
  // Writing punkVal directly takes no reference, so this one is added by hand for dst to give back
  // when it is overwritten.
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
  BSTR before = dst.v.bstrVal;
  ASSERT_EQ(VariantCopy(&dst.v, &dst.v), S_OK);
  // The pointer must be the same, not just the text: clearing the destination first would free the
  // very string that is about to be copied.
  EXPECT_EQ(dst.v.bstrVal, before);
  EXPECT_STREQ(dst.v.bstrVal, L"self");
}

// Types no VARIANT may hold. Copying such a VARIANT onto itself is refused
// too: the type is checked before the same-object shortcut.
std::vector<VARTYPE> InvalidTypes() {
  std::vector<VARTYPE> vts = {15};
  // The ranges go round 36, which is VT_RECORD and a valid type. The last one ends at 4095, the
  // highest value below the flag bits.
  for (VARTYPE vt = 24; vt <= 35; ++vt) vts.push_back(vt);
  for (VARTYPE vt = 37; vt <= 82; ++vt) vts.push_back(vt);
  for (VARTYPE vt = 4085; vt <= 4095; ++vt) vts.push_back(vt);
  // These base types are valid alone, so a refusal here must come from the VT_VECTOR or
  // VT_RESERVED flag added to them.
  for (VARTYPE vt : {VT_I4, VT_BSTR, VT_VARIANT}) {
    vts.push_back(static_cast<VARTYPE>(VT_VECTOR | vt));
    vts.push_back(static_cast<VARTYPE>(VT_RESERVED | vt));
    vts.push_back(static_cast<VARTYPE>(VT_VECTOR | VT_RESERVED | vt));
  }
  return vts;
}

std::string VartypeName(const testing::TestParamInfo<VARTYPE>& param) {
  char name[16];
  // Four hex digits hold any VARTYPE, so a name is always eight characters long and fits the
  // buffer; type 15 becomes vt0x000F. Letters and digits alone also keep it valid as a test name.
  std::snprintf(name, sizeof name, "vt0x%04X", static_cast<unsigned>(param.param));
  return name;
}

class VariantInvalidType : public testing::TestWithParam<VARTYPE> {};

TEST_P(VariantInvalidType, CopyOntoItselfIsRefused) {
  VARIANT v;
  // Zeroing the whole VARIANT leaves no stray pointer in the value part, so the outcome depends on
  // the type alone.
  std::memset(&v, 0, sizeof v);
  v.vt = GetParam();
  EXPECT_EQ(VariantCopy(&v, &v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, GetParam());
  // Not by reference: VariantCopyInd is VariantCopy.
  EXPECT_EQ(VariantCopyInd(&v, &v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Types, VariantInvalidType, testing::ValuesIn(InvalidTypes()), VartypeName);

// By reference, VariantCopyInd refuses what cannot be dereferenced with
// E_INVALIDARG (not DISP_E_BADVARTYPE), before touching the destination.
std::vector<VARTYPE> InvalidReferenceTypes() {
  std::vector<VARTYPE> vts = {VT_EMPTY, VT_NULL, 15};
  for (VARTYPE vt = 24; vt <= 35; ++vt) vts.push_back(vt);
  // The loop variable is a reference, so this adds VT_BYREF in place to the fifteen entries
  // present so far; 15 becomes 0x400F. The entries pushed afterwards bring the flag themselves, so
  // the order of the two loops matters.
  for (VARTYPE& vt : vts) vt = static_cast<VARTYPE>(VT_BYREF | vt);
  for (VARTYPE vt : {VT_I4, VT_BSTR, VT_VARIANT}) {
    vts.push_back(static_cast<VARTYPE>(VT_BYREF | VT_VECTOR | vt));
    vts.push_back(static_cast<VARTYPE>(VT_BYREF | VT_RESERVED | vt));
  }
  return vts;
}

class VariantInvalidReference : public testing::TestWithParam<VARTYPE> {};

TEST_P(VariantInvalidReference, CopyIndRefusesWithInvalidArg) {
  LONGLONG storage[4] = {};  // something to point at
  VARIANT src;
  std::memset(&src, 0, sizeof src);
  src.vt = GetParam();
  // The reference points at real memory, so the refusal comes from the type and not from a null
  // pointer.
  src.byref = storage;
  VARIANT dst;
  VariantInit(&dst);
  dst.vt = VT_I4;
  dst.lVal = 5;
  EXPECT_EQ(VariantCopyInd(&dst, &src), E_INVALIDARG);
  // The old value must survive a refusal, which shows that the destination is not cleared until
  // the source has been accepted.
  EXPECT_EQ(dst.vt, VT_I4);
  EXPECT_EQ(dst.lVal, 5);
  EXPECT_EQ(VariantCopyInd(&src, &src), E_INVALIDARG);
  EXPECT_EQ(src.vt, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Types, VariantInvalidReference, testing::ValuesIn(InvalidReferenceTypes()),
                         VartypeName);

// A null BSTR is the empty string: a VARIANT copy of one holds a real empty
// string, not null. Arrays of BSTR (not VARIANT) keep null elements null.
TEST(VariantTest, NullStringIsCopiedAsEmptyString) {
  // null_text is a plain VARIANT because it holds no memory, and the null pointer in it must stay
  // as it is for all the copies below.
  VARIANT null_text;
  VariantInit(&null_text);
  null_text.vt = VT_BSTR;
  null_text.bstrVal = nullptr;
  BSTR null_bstr = nullptr;

  ScopedVariant copy;
  ASSERT_EQ(VariantCopy(&copy.v, &null_text), S_OK);
  EXPECT_EQ(copy.v.vt, VT_BSTR);
  ASSERT_NE(copy.v.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(copy.v.bstrVal), 0u);
  EXPECT_EQ(copy.v.bstrVal[0], L'\0');

  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  // The reference itself is valid and the BSTR it leads to is null, which is a different case from
  // a null pbstrVal.
  ref.pbstrVal = &null_bstr;
  ScopedVariant by_ref;
  ASSERT_EQ(VariantCopyInd(&by_ref.v, &ref), S_OK);
  EXPECT_EQ(by_ref.v.vt, VT_BSTR);
  ASSERT_NE(by_ref.v.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(by_ref.v.bstrVal), 0u);

  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &null_text;
  ScopedVariant by_variant_ref;
  ASSERT_EQ(VariantCopyInd(&by_variant_ref.v, &ref), S_OK);
  EXPECT_EQ(by_variant_ref.v.vt, VT_BSTR);
  EXPECT_NE(by_variant_ref.v.bstrVal, nullptr);

  // Elements of VARIANT arrays are copied the same way, in and out.
  UniqueArray variants(SafeArrayCreateVector(VT_VARIANT, 0, 1));
  ASSERT_NE(variants, nullptr);
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(variants.get(), &i, &null_text), S_OK);
  VARIANT* stored = static_cast<VARIANT*>(variants->pvData);
  EXPECT_EQ(stored->vt, VT_BSTR);
  EXPECT_NE(stored->bstrVal, nullptr);
  // The put call has already turned the null into an empty string, so that string is freed and a
  // null is written into the slot by hand. Only then do the get and copy calls below meet a null
  // inside the array.
  ASSERT_EQ(VariantClear(stored), S_OK);
  stored->vt = VT_BSTR;
  stored->bstrVal = nullptr;
  ScopedVariant element;
  ASSERT_EQ(SafeArrayGetElement(variants.get(), &i, &element.v), S_OK);
  EXPECT_NE(element.v.bstrVal, nullptr);
  SAFEARRAY* copied_raw = nullptr;
  // Reading the element left the slot alone, so the array copy still starts from the null and must
  // make the empty string itself.
  ASSERT_EQ(SafeArrayCopy(variants.get(), &copied_raw), S_OK);
  UniqueArray copied(copied_raw);
  EXPECT_NE(static_cast<const VARIANT*>(copied->pvData)->bstrVal, nullptr);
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
  // VariantCopy does not follow the reference: the copy holds the same address, &raw, so it is
  // only usable while raw exists.
  EXPECT_EQ(copy.v.pbstrVal, &raw);
  // Clearing either VARIANT drops just the address. If it freed the string, owned would free it
  // again at the end of the test.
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
      // The inner block ends the life of the temporary VARIANTs once they are stored. From there
      // on outer alone keeps the three values alive, through the copies made by
      // SafeArrayPutElement.
      ScopedVariant s;
      SetBstr(&s.v, L"top");
      LONG i = 0;
      ASSERT_EQ(SafeArrayPutElement(outer.v.parray, &i, &s.v), S_OK);

      ScopedVariant inner;
      inner.v.vt = VT_ARRAY | VT_BSTR;
      inner.v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
      ASSERT_NE(inner.v.parray, nullptr);
      UniqueBstr deep(SysAllocString(L"deep"));
      // Only slot 1 of the inner array is filled; slot 0 stays null, to be checked in the copy
      // further down.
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
    // The copy takes its own reference to the object, while strings and inner arrays are
    // duplicated outright.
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
    // Inside an array of BSTR a null element is copied as null, unlike a null string held by a
    // VARIANT, which becomes an empty string.
    EXPECT_EQ(sb[0], nullptr);
    EXPECT_NE(sa[1], sb[1]);
    EXPECT_STREQ(sb[1], L"deep");
    EXPECT_EQ(b[2].punkVal, &obj);
    // Both locks must be released before the arrays are cleared, because a locked array refuses to
    // be destroyed.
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
  // A plain VARIANT is used because the test destroys arr itself; a ScopedVariant would destroy it
  // once more on leaving the scope.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = arr;
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  // The array is still alive and owned by the test.
  EXPECT_EQ(SafeArrayUnlock(arr), S_OK);
  EXPECT_EQ(SafeArrayDestroy(arr), S_OK);
}

// Expected results for one type: clear is what VariantClear returns and copy what VariantCopy into
// another VARIANT returns.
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
    // The destination starts with a known integer, so a refused copy can be told from one that
    // cleared it before failing.
    dst.vt = VT_I4;
    dst.lVal = 5;
    EXPECT_EQ(VariantCopy(&dst, &v), c.copy);
    if (FAILED(c.copy)) {
      EXPECT_EQ(dst.vt, VT_I4);  // refused before the destination is touched
      EXPECT_EQ(dst.lVal, 5);
    } else {
      // The type is kept whole, including VT_BYREF, because VariantCopy does not dereference.
      EXPECT_EQ(dst.vt, c.vt);
    }
    VariantClear(&dst);
    EXPECT_EQ(VariantClear(&v), c.clear);
    // A successful clear resets the type to VT_EMPTY, while a refused one must leave the bad type
    // in place. The explicit VARTYPE gives both arms of the conditional a type to compare with
    // v.vt.
    EXPECT_EQ(v.vt, SUCCEEDED(c.clear) ? VARTYPE{VT_EMPTY} : c.vt);
  }
}

TEST(VariantTest, CopyIndOfScalars) {
  LONG l = -42;
  DOUBLE d = 2.5;
  VARIANT_BOOL b = VARIANT_TRUE;
  // The value needs more than 32 bits, so a copy that moved only the low half would give 0.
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
      // The default branch stands for VT_UI1, the one remaining type in the table; a type added
      // there needs its own case, or it would be compared with by.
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
  // punk takes no reference, so obj starts at 0 and the copy's own reference is the only one
  // counted below.
  IUnknown* punk = &obj;
  UniqueArray arr(SafeArrayCreateVector(VT_I4, 0, 4));
  ASSERT_NE(arr, nullptr);
  SAFEARRAY* parr = arr.get();

  // out is reused for every step without being cleared, so each call must also free the result of
  // the one before.
  ScopedVariant out;
  // ref only points at values owned elsewhere, so it is a plain VARIANT that is changed from step
  // to step and never cleared.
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
  // The copy adds a reference even though ref held none; clearing out then brings the count back
  // to 0.
  EXPECT_EQ(obj.refs(), 1u);
  ASSERT_EQ(VariantClear(&out.v), S_OK);
  EXPECT_EQ(obj.refs(), 0u);

  // Not by reference: a plain deep copy.
  ASSERT_EQ(VariantCopyInd(&out.v, &inner.v), S_OK);
  EXPECT_NE(out.v.bstrVal, inner.v.bstrVal);
  EXPECT_STREQ(out.v.bstrVal, L"inner");
}

// Values a VT_BYREF VARIANT may refer to. Each case points a VARIANT at one of them and says what a deep copy
// holds; Scramble() then changes or frees every referenced value, so a copy
// that still refers to the caller's memory is caught.
struct Referenced {
  Referenced() {
    const OLECHAR text[] = {L't', L'\0', L'x', L't'};
    bstr = SysAllocStringLen(text, 4);
    VariantInit(&variant);
    SetBstr(&variant, L"inner");
    array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    // A constructor cannot return an error here, so a failed allocation just leaves array null,
    // and the test checks for that before using it.
    if (array != nullptr) {
      // The slots are filled directly through pvData. They start zeroed, so writing over them
      // loses nothing, and the array owns the "cell" string from then on.
      VARIANT* data = static_cast<VARIANT*>(array->pvData);
      data[0].vt = VT_I4;
      data[0].lVal = 7;
      SetBstr(&data[1], L"cell");
    }
  }
  // This also works after Scramble(): by then bstr and variant hold replacement values and array
  // is null, which SafeArrayDestroy accepts.
  ~Referenced() {
    SysFreeString(bstr);
    VariantClear(&variant);
    SafeArrayDestroy(array);
  }
  Referenced(const Referenced&) = delete;
  Referenced& operator=(const Referenced&) = delete;

  // Overwrites each scalar with a value other than its initial one and frees or replaces
  // everything allocated. It must run after the copies are made and before they are checked.
  void Scramble() {
    i4 = 0;
    ui4 = 0;
    i8 = 0;
    ui8 = 0;
    r8 = 0;
    boolean = VARIANT_FALSE;
    error = S_OK;
    date = 0;
    SysFreeString(bstr);
    bstr = SysAllocString(L"changed");
    VariantClear(&variant);
    variant.vt = VT_I4;
    variant.lVal = 0;
    SafeArrayDestroy(array);
    // The pointer is reset so that the destructor does not destroy the same array again.
    array = nullptr;
  }

  LONG i4 = -123456789;
  ULONG ui4 = 0xF0000001u;
  // Both halves of the number are significant: losing the upper one would leave -7, and losing the
  // lower bits would drop the 7.
  LONGLONG i8 = -(1LL << 40) - 7;
  ULONGLONG ui8 = 0xF000000000000001ull;
  DOUBLE r8 = 2.5e-3;
  VARIANT_BOOL boolean = VARIANT_TRUE;
  SCODE error = DISP_E_BADINDEX;
  DATE date = 45000.75;
  BSTR bstr = nullptr;
  VARIANT variant;
  SAFEARRAY* array = nullptr;
};

// copied_vt differs from vt only for VT_VARIANT, where the copy takes the type of the VARIANT
// referred to, here VT_BSTR. check receives the copy after Scramble() and compares it with the
// values Referenced started with.
struct ByRefCase {
  const char* name;
  VARTYPE vt;         // referenced type (VT_BYREF is added)
  VARTYPE copied_vt;  // type of the copy
  void (*check)(const VARIANT& copy);
};

// Where a reference of type VT_BYREF | vt points.
void* Target(Referenced& r, VARTYPE vt) {
  switch (vt) {
    case VT_I4: return &r.i4;
    case VT_UI4: return &r.ui4;
    case VT_I8: return &r.i8;
    case VT_UI8: return &r.ui8;
    case VT_R8: return &r.r8;
    case VT_BOOL: return &r.boolean;
    case VT_ERROR: return &r.error;
    case VT_DATE: return &r.date;
    case VT_BSTR: return &r.bstr;
    case VT_VARIANT: return &r.variant;
    // An unlisted type also ends up here, so a new entry in kByRefCases needs its own case or it
    // would point at the array.
    default: return &r.array;  // VT_ARRAY | VT_VARIANT
  }
}

void CheckVariantArray(const VARIANT& copy) {
  ASSERT_NE(copy.parray, nullptr);
  EXPECT_EQ(copy.parray->cLocks, 0u);
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(SafeArrayGetVartype(copy.parray, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  LONG ub = -1;
  ASSERT_EQ(SafeArrayGetUBound(copy.parray, 1, &ub), S_OK);
  // This is an assertion rather than an expectation because data[0] and data[1] are read below and
  // need both elements to exist.
  ASSERT_EQ(ub, 1);
  const VARIANT* data = static_cast<const VARIANT*>(copy.parray->pvData);
  EXPECT_EQ(data[0].vt, VT_I4);
  EXPECT_EQ(data[0].lVal, 7);
  EXPECT_EQ(data[1].vt, VT_BSTR);
  EXPECT_STREQ(data[1].bstrVal, L"cell");
}

// The expected numbers and texts repeat the initial values of Referenced, so a change there has to
// be made here as well.
const ByRefCase kByRefCases[] = {
    {"I4", VT_I4, VT_I4, [](const VARIANT& c) { EXPECT_EQ(c.lVal, -123456789); }},
    {"UI4", VT_UI4, VT_UI4, [](const VARIANT& c) { EXPECT_EQ(c.ulVal, 0xF0000001u); }},
    {"I8", VT_I8, VT_I8, [](const VARIANT& c) { EXPECT_EQ(c.llVal, -(1LL << 40) - 7); }},
    {"UI8", VT_UI8, VT_UI8, [](const VARIANT& c) { EXPECT_EQ(c.ullVal, 0xF000000000000001ull); }},
    {"R8", VT_R8, VT_R8, [](const VARIANT& c) { EXPECT_EQ(c.dblVal, 2.5e-3); }},
    {"BOOL", VT_BOOL, VT_BOOL, [](const VARIANT& c) { EXPECT_EQ(c.boolVal, VARIANT_TRUE); }},
    {"ERROR", VT_ERROR, VT_ERROR, [](const VARIANT& c) { EXPECT_EQ(c.scode, DISP_E_BADINDEX); }},
    {"DATE", VT_DATE, VT_DATE, [](const VARIANT& c) { EXPECT_EQ(c.date, 45000.75); }},
    {"BSTR", VT_BSTR, VT_BSTR,
     [](const VARIANT& c) {
       const OLECHAR text[] = {L't', L'\0', L'x', L't'};
       // The length is asserted first, since the comparison reads four characters and the embedded
       // NUL rules out a plain string compare.
       ASSERT_EQ(SysStringLen(c.bstrVal), 4u);
       EXPECT_EQ(std::memcmp(c.bstrVal, text, sizeof text), 0);
     }},
    // One level: the copy is a deep copy of the VARIANT referred to.
    {"VARIANT", VT_VARIANT, VT_BSTR, [](const VARIANT& c) { EXPECT_STREQ(c.bstrVal, L"inner"); }},
    {"ARRAY_VARIANT", VT_ARRAY | VT_VARIANT, VT_ARRAY | VT_VARIANT, CheckVariantArray},
};

class VariantCopyIndByRef : public testing::TestWithParam<ByRefCase> {};

TEST_P(VariantCopyIndByRef, CopyHoldsTheValueNotTheReference) {
  const ByRefCase& c = GetParam();
  Referenced referenced;
  ASSERT_NE(referenced.array, nullptr);
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = static_cast<VARTYPE>(VT_BYREF | c.vt);
  ref.byref = Target(referenced, c.vt);

  ScopedVariant copy;
  ASSERT_EQ(VariantCopyInd(&copy.v, &ref), S_OK);
  ScopedVariant in_place;
  // A plain structure assignment is enough because ref holds only an address and owns nothing.
  // After the next call in_place owns a real copy, which its destructor clears.
  in_place.v = ref;
  ASSERT_EQ(VariantCopyInd(&in_place.v, &in_place.v), S_OK);

  // Both copies exist by now, so changing the originals affects neither unless one of them still
  // refers to the caller's memory.
  referenced.Scramble();
  for (const VARIANT* v : {&copy.v, &in_place.v}) {
    SCOPED_TRACE(v == &copy.v ? "into another VARIANT" : "in place");
    ASSERT_EQ(v->vt, c.copied_vt);
    c.check(*v);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, VariantCopyIndByRef, testing::ValuesIn(kByRefCases),
                         [](const testing::TestParamInfo<ByRefCase>& param) { return std::string(param.param.name); });

// A VARIANT referred to may itself refer to a value, which is copied too;
// a reference to a reference to a VARIANT is refused.
TEST(VariantTest, CopyIndDereferencesAtMostOneVariantLevel) {
  LONG value = 41;
  VARIANT to_long;
  VariantInit(&to_long);
  to_long.vt = VT_BYREF | VT_I4;
  to_long.plVal = &value;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  // The chain is ref to to_long to value. Both steps are followed, so the copy holds the plain
  // number 41 and not a reference to value.
  ref.pvarVal = &to_long;
  ScopedVariant copy;
  ASSERT_EQ(VariantCopyInd(&copy.v, &ref), S_OK);
  EXPECT_EQ(copy.v.vt, VT_I4);
  EXPECT_EQ(copy.v.lVal, 41);

  VARIANT to_variant;
  VariantInit(&to_variant);
  to_variant.vt = VT_BYREF | VT_VARIANT;
  to_variant.pvarVal = &to_long;
  // Now the chain has one VARIANT more: ref to to_variant to to_long. The VARIANT found behind ref
  // is itself a reference to a VARIANT, and that is where the call gives up.
  ref.pvarVal = &to_variant;
  EXPECT_EQ(VariantCopyInd(&copy.v, &ref), E_INVALIDARG);

  // The VARIANT referred to is checked as VariantCopyInd checks its argument.
  VARIANT bad;
  std::memset(&bad, 0, sizeof bad);
  // Type 15 gives a different error depending on the flag: alone it is a bad type, and with
  // VT_BYREF, as set below, it is an invalid argument. These are the same two results as when such
  // a VARIANT is passed directly.
  bad.vt = 15;
  ref.pvarVal = &bad;
  EXPECT_EQ(VariantCopyInd(&copy.v, &ref), DISP_E_BADVARTYPE);
  bad.vt = VT_BYREF | 15;
  // The address is valid, so the error that follows can only come from the type.
  bad.byref = &value;
  EXPECT_EQ(VariantCopyInd(&copy.v, &ref), E_INVALIDARG);
}

}  // namespace
