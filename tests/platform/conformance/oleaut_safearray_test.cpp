// SAFEARRAY: descriptor, bounds and dimension numbering, element layout,
// lock rules, element ownership and copies.
#include <windows.h>
#include <oleauto.h>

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

// Bounds given to create, first dimension first.
const SAFEARRAYBOUND kBounds3[] = {{3, 1}, {4, 10}, {2, -5}};

// Copies the bounds first because SafeArrayCreate takes a non-const pointer, so constant tables
// such as kBounds3 can be passed. A refused creation comes back as a null UniqueArray, which is
// why callers assert on it before use.
UniqueArray Create(VARTYPE vt, const SAFEARRAYBOUND* bounds, UINT dims) {
  std::vector<SAFEARRAYBOUND> b(bounds, bounds + dims);
  return UniqueArray(SafeArrayCreate(vt, dims, b.data()));
}

// Dimensions are numbered from 1 in the order their bounds were passed. With kBounds3, dimension 1
// runs 1 to 3, dimension 2 runs 10 to 13 and dimension 3 runs -5 to -4.
TEST(SafeArrayTest, DimensionOneIsTheFirstBoundGiven) {
  UniqueArray a = Create(VT_I4, kBounds3, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a.get()), 3u);
  EXPECT_EQ(SafeArrayGetElemsize(a.get()), 4u);
  for (UINT dim = 1; dim <= 3; ++dim) {
    LONG lb = 0;
    LONG ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(a.get(), dim, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(a.get(), dim, &ub), S_OK);
    EXPECT_EQ(lb, kBounds3[dim - 1].lLbound) << dim;
    // The upper bound is inclusive, hence the minus one: {4, 10} gives 10 + 4 - 1 = 13.
    EXPECT_EQ(ub, kBounds3[dim - 1].lLbound + static_cast<LONG>(kBounds3[dim - 1].cElements) - 1) << dim;
  }
  LONG x = 0;
  // Zero and one past the last dimension are the two nearest wrong numbers, and both bound getters
  // must refuse them.
  EXPECT_EQ(SafeArrayGetUBound(a.get(), 0, &x), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(a.get(), 4, &x), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(a.get(), 0, &x), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(a.get(), 4, &x), DISP_E_BADINDEX);

  // The descriptor stores the bounds last dimension first.
  const SAFEARRAY* d = a.get();
  EXPECT_EQ(d->cDims, 3);
  EXPECT_EQ(d->cbElements, 4u);
  EXPECT_EQ(d->cLocks, 0u);
  EXPECT_NE(d->pvData, nullptr);
  // The stored order mirrors the order given, so rgsabound[0] holds {2, -5}, the third bound of
  // kBounds3. Code that reads the descriptor directly has to reverse the dimension number, while
  // the bound getters do it themselves.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d->rgsabound[i].cElements, kBounds3[2 - i].cElements) << i;
    EXPECT_EQ(d->rgsabound[i].lLbound, kBounds3[2 - i].lLbound) << i;
  }
}

// Fills the array through index pairs, then reads the raw block to prove the layout, and checks
// that SafeArrayPtrOfIndex and SafeArrayGetElement agree with that same arithmetic.
TEST(SafeArrayTest, FirstIndexVariesFastest) {
  const SAFEARRAYBOUND bounds[] = {{3, 1}, {4, 10}};
  UniqueArray a = Create(VT_I4, bounds, 2);
  ASSERT_NE(a, nullptr);
  for (LONG i1 = 10; i1 < 14; ++i1) {
    for (LONG i0 = 1; i0 < 4; ++i0) {
      LONG idx[] = {i0, i1};
      // Each cell gets a value that names its own indices, such as 211 for (2, 11), so a
      // transposed layout cannot pass by chance.
      LONG value = 100 * i0 + i1;
      ASSERT_EQ(SafeArrayPutElement(a.get(), idx, &value), S_OK);
    }
  }
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a.get(), reinterpret_cast<void**>(&data)), S_OK);
  for (LONG i1 = 10; i1 < 14; ++i1) {
    for (LONG i0 = 1; i0 < 4; ++i0) {
      // The offset is the first index less its lower bound, plus three (the first dimension's
      // count) for each step of the second index. For (2, 11) that is 1 + 3 * 1 = 4.
      EXPECT_EQ(data[(i0 - 1) + 3 * (i1 - 10)], 100 * i0 + i1) << i0 << "," << i1;
      LONG idx[] = {i0, i1};
      void* p = nullptr;
      ASSERT_EQ(SafeArrayPtrOfIndex(a.get(), idx, &p), S_OK);
      EXPECT_EQ(p, &data[(i0 - 1) + 3 * (i1 - 10)]);
      LONG got = 0;
      ASSERT_EQ(SafeArrayGetElement(a.get(), idx, &got), S_OK);
      EXPECT_EQ(got, 100 * i0 + i1);
    }
  }
  // Balances the SafeArrayAccessData above. An array that is still locked refuses to be destroyed,
  // as LockRules shows.
  ASSERT_EQ(SafeArrayUnaccessData(a.get()), S_OK);
}

TEST(SafeArrayTest, IndexElementIPairsWithBoundI) {
  const SAFEARRAYBOUND bounds[] = {{3, 1}, {4, 10}};
  UniqueArray a = Create(VT_I4, bounds, 2);
  ASSERT_NE(a, nullptr);
  struct Case {
    LONG i0, i1;
    HRESULT hr;
  };
  // Holds the two opposite corners, then {3, 13} with its indices swapped, then each index one
  // step outside each of its limits. The swapped pair would be accepted if indices were matched to
  // the bounds in the descriptor's reversed order.
  const Case cases[] = {
      {1, 10, S_OK}, {3, 13, S_OK}, {13, 3, DISP_E_BADINDEX}, {0, 10, DISP_E_BADINDEX},
      {4, 10, DISP_E_BADINDEX}, {1, 9, DISP_E_BADINDEX}, {1, 14, DISP_E_BADINDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.i0 << "," << c.i1);
    LONG idx[] = {c.i0, c.i1};
    LONG value = 7;
    void* p = nullptr;
    // Writing, reading and taking an address must all apply the same bounds check, so one expected
    // result serves the three calls.
    EXPECT_EQ(SafeArrayPutElement(a.get(), idx, &value), c.hr);
    EXPECT_EQ(SafeArrayGetElement(a.get(), idx, &value), c.hr);
    EXPECT_EQ(SafeArrayPtrOfIndex(a.get(), idx, &p), c.hr);
  }
}

struct ElementCase {
  VARTYPE vt;
  ULONG size;
  USHORT kind;  // the FADF_ flag naming the element kind, or 0
};

TEST(SafeArrayTest, ElementTypes) {
  const ElementCase cases[] = {
      {VT_I1, 1, 0},        {VT_UI1, 1, 0},        {VT_I2, 2, 0},       {VT_UI2, 2, 0},
      {VT_BOOL, 2, 0},      {VT_I4, 4, 0},         {VT_UI4, 4, 0},      {VT_R4, 4, 0},
      {VT_ERROR, 4, 0},     {VT_INT, 4, 0},        {VT_UINT, 4, 0},     {VT_I8, 8, 0},
      {VT_UI8, 8, 0},       {VT_R8, 8, 0},         {VT_CY, 8, 0},       {VT_DATE, 8, 0},
      {VT_DECIMAL, 16, 0},  {VT_BSTR, sizeof(BSTR), FADF_BSTR},
      {VT_UNKNOWN, sizeof(IUnknown*), FADF_UNKNOWN},  {VT_DISPATCH, sizeof(IDispatch*), FADF_DISPATCH},
      {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
  };
  const SAFEARRAYBOUND bounds[] = {{3, 0}, {2, 0}};
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.vt);
    // Builds the type both ways, as a 3 by 2 array and as a vector of 6. Both hold six elements,
    // so the zero check below can use one size for either.
    UniqueArray made[] = {Create(c.vt, bounds, 2), UniqueArray(SafeArrayCreateVector(c.vt, 0, 6))};
    for (const UniqueArray& a : made) {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(SafeArrayGetElemsize(a.get()), c.size);
      VARTYPE vt = VT_EMPTY;
      ASSERT_EQ(SafeArrayGetVartype(a.get(), &vt), S_OK);
      EXPECT_EQ(vt, c.vt);
      // The features word also carries bits that say how the type is recorded, so only the four
      // kind flags are compared. Plain types must have none of them set.
      const USHORT kinds = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
      EXPECT_EQ(a->fFeatures & kinds, c.kind);
      // Elements start zeroed.
      void* data = nullptr;
      ASSERT_EQ(SafeArrayAccessData(a.get(), &data), S_OK);
      const std::vector<char> zero(6 * c.size, 0);
      // For owning types the zeroes matter: they read as null strings, null interfaces and
      // VT_EMPTY variants, so an array that was never filled has nothing to release.
      EXPECT_EQ(std::memcmp(data, zero.data(), zero.size()), 0);
      ASSERT_EQ(SafeArrayUnaccessData(a.get()), S_OK);
    }
  }
  SAFEARRAYBOUND one = {1, 0};
  // SafeArrayCreate reports refusal by returning null, with no HRESULT. The third call has a valid
  // element type and fails for its zero dimension count alone.
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &one), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &one), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &one), nullptr);
}

TEST(SafeArrayTest, Vector) {
  // The arguments are the lower bound and then the element count, so 5 and 3 give the indices 5 to
  // 7. The rejected indices below, 4 and 8, lie just outside.
  UniqueArray a(SafeArrayCreateVector(VT_I4, 5, 3));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a.get()), 1u);
  LONG lb = 0;
  LONG ub = 0;
  ASSERT_EQ(SafeArrayGetLBound(a.get(), 1, &lb), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(a.get(), 1, &ub), S_OK);
  EXPECT_EQ(lb, 5);
  EXPECT_EQ(ub, 7);
  LONG v = 1;
  LONG bad[] = {4, 8};
  EXPECT_EQ(SafeArrayPutElement(a.get(), &bad[0], &v), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayPutElement(a.get(), &bad[1], &v), DISP_E_BADINDEX);
  LONG good = 7;
  EXPECT_EQ(SafeArrayPutElement(a.get(), &good, &v), S_OK);
}

// SafeArrayAccessData and SafeArrayLock raise the same counter, and the array can be destroyed
// only once it is back at zero. The count here goes 1, 2, 1, 0.
TEST(SafeArrayTest, LockRules) {
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(a, nullptr);
  // Owns the array in case an assertion leaves the test early, while the raw pointer stays in use
  // for the calls below.
  UniqueArray owner(a);

  // With no lock held there is nothing to undo, so both calls fail instead of taking the count
  // below zero.
  EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayUnaccessData(a), E_UNEXPECTED);

  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  EXPECT_EQ(data, a->pvData);
  EXPECT_EQ(a->cLocks, 1u);
  ASSERT_EQ(SafeArrayLock(a), S_OK);
  EXPECT_EQ(a->cLocks, 2u);
  // A refused destroy must leave the array whole, since the test goes on to write an element and
  // read the lock count.
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayDestroyData(a), DISP_E_ARRAYISLOCKED);
  // Elements may still be written while locked.
  UniqueBstr s(SysAllocString(L"x"));
  LONG i = 0;
  EXPECT_EQ(SafeArrayPutElement(a, &i, s.get()), S_OK);
  ASSERT_EQ(SafeArrayUnlock(a), S_OK);
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(a), S_OK);
  EXPECT_EQ(a->cLocks, 0u);
  // Ownership is released first so that the result of the destroy can be checked without the owner
  // freeing the array a second time.
  EXPECT_EQ(SafeArrayDestroy(owner.release()), S_OK);
}

TEST(SafeArrayTest, LockCountIsLimited) {
  UniqueArray a(SafeArrayCreateVector(VT_I4, 0, 1));
  ASSERT_NE(a, nullptr);
  // Counts successful locks only, so the failing call is not included and the total equals the
  // limit of 65535. The cap of 100000 in the loop ends it even if no limit is enforced.
  int locks = 0;
  while (SUCCEEDED(SafeArrayLock(a.get())) && locks < 100000) ++locks;
  EXPECT_EQ(locks, 0xFFFF);
  // Starts as a non-null pointer so that the null seen afterwards proves the failed call cleared
  // it.
  void* data = &locks;
  EXPECT_EQ(SafeArrayAccessData(a.get(), &data), E_UNEXPECTED);
  EXPECT_EQ(data, nullptr);
  // Unlocks until the call fails, which it does at zero. Without this the array would still be
  // locked when its owner tries to destroy it.
  while (SUCCEEDED(SafeArrayUnlock(a.get()))) {
  }
  EXPECT_EQ(a->cLocks, 0u);
}

TEST(SafeArrayTest, StringElementsAreCopiedInAndOut) {
  UniqueArray a(SafeArrayCreateVector(VT_BSTR, 0, 2));
  ASSERT_NE(a, nullptr);
  // The embedded null shows that strings are copied by their stored length: a copy that stopped at
  // the terminator would have length 1, not 3.
  const OLECHAR text[] = {L'p', L'\0', L'q'};
  UniqueBstr in(SysAllocStringLen(text, 3));
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(a.get(), &i, in.get()), S_OK);
  // The lower bound is 0, so index 1 is the second slot of the raw block. The slot must hold a
  // string of its own, because the test still owns and frees the one it passed in.
  BSTR stored = static_cast<BSTR*>(a->pvData)[1];
  EXPECT_NE(stored, in.get());
  EXPECT_EQ(SysStringLen(stored), 3u);

  BSTR out_raw = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &i, &out_raw), S_OK);
  // The string read out is a fresh copy that the caller must free, so it goes straight into an
  // owner.
  UniqueBstr out(out_raw);
  EXPECT_NE(out.get(), stored);
  ASSERT_EQ(SysStringLen(out.get()), 3u);
  // Compares bytes because a string comparison would stop at the embedded null and miss the last
  // character.
  EXPECT_EQ(std::memcmp(out.get(), text, sizeof text), 0);

  // Replacing an element frees the old string (checked by the sanitizers
  // and the live counts of the stand-in tests).
  UniqueBstr next(SysAllocString(L"next"));
  ASSERT_EQ(SafeArrayPutElement(a.get(), &i, next.get()), S_OK);
  EXPECT_STREQ(static_cast<BSTR*>(a->pvData)[1], L"next");
}

TEST(SafeArrayTest, InterfaceElementsAreCounted) {
  CountedUnknown first;
  CountedUnknown second;
  {
    UniqueArray a(SafeArrayCreateVector(VT_UNKNOWN, 0, 2));
    ASSERT_NE(a, nullptr);
    LONG i = 0;
    // For interface elements the pointer itself is passed, not its address. The array takes its
    // own reference, seen as the count of 1 below.
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, static_cast<IUnknown*>(&first)), S_OK);
    EXPECT_EQ(first.refs(), 1u);
    IUnknown* got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &i, &got), S_OK);
    EXPECT_EQ(got, &first);
    EXPECT_EQ(first.refs(), 2u);
    // Reading an element out hands the caller a reference, which must be given back or the final
    // count would not reach zero.
    got->Release();
    // Overwriting a slot takes a reference on the new object and drops the one on the old, so the
    // counts swap to 0 and 1.
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, static_cast<IUnknown*>(&second)), S_OK);
    EXPECT_EQ(first.refs(), 0u);
    EXPECT_EQ(second.refs(), 1u);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(a.get(), &i, static_cast<IUnknown*>(&first)), S_OK);

    SAFEARRAY* copy_raw = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.get(), &copy_raw), S_OK);
    UniqueArray copy(copy_raw);
    // Each object now sits in one slot of the original and one of the copy, which makes two
    // references apiece. Both arrays are destroyed at the end of this block, so both counts then
    // return to zero.
    EXPECT_EQ(first.refs(), 2u);
    EXPECT_EQ(second.refs(), 2u);
  }
  EXPECT_EQ(first.refs(), 0u);
  EXPECT_EQ(second.refs(), 0u);
}

TEST(SafeArrayTest, VariantElementsAreCopiedDeeply) {
  UniqueArray a(SafeArrayCreateVector(VT_VARIANT, 0, 1));
  ASSERT_NE(a, nullptr);
  ScopedVariant in;
  SetBstr(&in.v, L"value");
  LONG i = 0;
  // A VARIANT element is passed by address, unlike a string or an interface pointer. The input,
  // the stored element and the value read out end up with three separate strings, each freed by
  // its own holder.
  ASSERT_EQ(SafeArrayPutElement(a.get(), &i, &in.v), S_OK);
  const VARIANT* stored = static_cast<const VARIANT*>(a->pvData);
  EXPECT_EQ(stored->vt, VT_BSTR);
  EXPECT_NE(stored->bstrVal, in.v.bstrVal);

  ScopedVariant out;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &i, &out.v), S_OK);
  EXPECT_EQ(out.v.vt, VT_BSTR);
  EXPECT_NE(out.v.bstrVal, stored->bstrVal);
  EXPECT_STREQ(out.v.bstrVal, L"value");
}

// An array of VARIANTs mixing each kind that owns something (a string, an
// interface, an array) with plain values between them: a copy copies each
// owner deeply and the plain ones as they are, and destroying the copy and
// then the original releases each owner once.
TEST(SafeArrayTest, VariantArraysMixingOwnersAndPlainValuesCopyAndFreeEachOwner) {
  CountedUnknown unknown;
  const SAFEARRAYBOUND bounds[] = {{4, 0}, {3, 1}};
  UniqueArray a = Create(VT_VARIANT, bounds, 2);
  ASSERT_NE(a, nullptr);
  VARIANT* cells = static_cast<VARIANT*>(a->pvData);
  // Gives all twelve cells (4 by 3) a plain value with its own bit pattern, and then some are
  // overwritten with owners. The cells left alone keep plain values next to the owners.
  for (int i = 0; i < 12; ++i) {
    cells[i].vt = i % 2 == 0 ? VT_UI8 : VT_R8;
    cells[i].ullVal = 0x0102030405060708ull + static_cast<ULONGLONG>(i);
  }
  SetBstr(&cells[1], L"text");
  cells[4].vt = VT_UNKNOWN;
  cells[4].punkVal = &unknown;
  // The cell is written directly, not through SafeArrayPutElement, so the reference that the array
  // will later release has to be added by hand.
  unknown.AddRef();
  cells[7].vt = VT_DISPATCH;
  cells[7].pdispVal = nullptr;  // a null interface is copied as null
  cells[9].vt = VT_ARRAY | VT_BSTR;
  const SAFEARRAYBOUND one = {1, 0};
  // The inner array belongs to cell 9 from here on and is freed with the outer one. The cast is
  // needed because the parameter is not const.
  cells[9].parray = SafeArrayCreate(VT_BSTR, 1, const_cast<SAFEARRAYBOUND*>(&one));
  ASSERT_NE(cells[9].parray, nullptr);
  LONG zero = 0;
  UniqueBstr inner(SysAllocString(L"inner"));
  ASSERT_EQ(SafeArrayPutElement(cells[9].parray, &zero, inner.get()), S_OK);
  cells[11].vt = VT_NULL;

  SAFEARRAY* raw = nullptr;
  ASSERT_EQ(SafeArrayCopy(a.get(), &raw), S_OK);
  UniqueArray copy(raw);
  const VARIANT* copied = static_cast<const VARIANT*>(copy->pvData);
  // One reference is held by the original's cell 4 and one by the copy's.
  EXPECT_EQ(unknown.refs(), 2u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copied[i].vt, cells[i].vt);
    if (i == 1) {
      EXPECT_NE(copied[i].bstrVal, cells[i].bstrVal);
      EXPECT_STREQ(copied[i].bstrVal, L"text");
    } else if (i == 4) {
      EXPECT_EQ(copied[i].punkVal, &unknown);
    } else if (i == 7) {
      EXPECT_EQ(copied[i].pdispVal, nullptr);
    } else if (i == 9) {
      ASSERT_NE(copied[i].parray, cells[i].parray);
      const BSTR* strings = static_cast<const BSTR*>(copied[i].parray->pvData);
      EXPECT_NE(strings[0], inner.get());
      EXPECT_STREQ(strings[0], L"inner");
    } else if (i != 11) {
      // Reads the VT_R8 cells through the integer member too, so the comparison is on raw bits and
      // not on floating-point values. Cell 11 is left out because VT_NULL carries no value.
      EXPECT_EQ(copied[i].ullVal, cells[i].ullVal);
    }
  }
  // The copy goes first, so the checks that follow show that freeing it released only its own
  // reference and left the original's string readable.
  copy.reset();
  EXPECT_EQ(unknown.refs(), 1u);
  EXPECT_STREQ(cells[1].bstrVal, L"text");
  a.reset();
  EXPECT_EQ(unknown.refs(), 0u);
}

TEST(SafeArrayTest, CopyIsDeep) {
  const SAFEARRAYBOUND bounds[] = {{2, 3}, {2, -1}};
  UniqueArray a = Create(VT_BSTR, bounds, 2);
  ASSERT_NE(a, nullptr);
  const wchar_t* texts[] = {L"a", L"bb", L"ccc", L"dddd"};
  for (int k = 0; k < 4; ++k) {
    // Walks the cells in storage order, first index fastest: k = 0 to 3 gives (3, -1), (4, -1),
    // (3, 0), (4, 0). That is why the raw blocks can later be compared with texts[k] directly.
    LONG idx[] = {3 + k % 2, -1 + k / 2};
    UniqueBstr s(SysAllocString(texts[k]));
    ASSERT_EQ(SafeArrayPutElement(a.get(), idx, s.get()), S_OK);
  }
  // Seeds the output with a non-null value, so that a call which never wrote to it could not be
  // mistaken for one that did.
  SAFEARRAY* copy_raw = reinterpret_cast<SAFEARRAY*>(&copy_raw);
  ASSERT_EQ(SafeArrayCopy(a.get(), &copy_raw), S_OK);
  UniqueArray copy(copy_raw);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pvData, a->pvData);
  EXPECT_EQ(copy->cDims, 2);
  EXPECT_EQ(copy->cbElements, a->cbElements);
  EXPECT_EQ(copy->cLocks, 0u);
  EXPECT_EQ(copy->fFeatures & FADF_BSTR, FADF_BSTR);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(copy->rgsabound[d].cElements, a->rgsabound[d].cElements);
    EXPECT_EQ(copy->rgsabound[d].lLbound, a->rgsabound[d].lLbound);
  }
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(SafeArrayGetVartype(copy.get(), &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  const BSTR* from = static_cast<const BSTR*>(a->pvData);
  const BSTR* to = static_cast<const BSTR*>(copy->pvData);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NE(to[k], from[k]);
    EXPECT_STREQ(to[k], texts[k]);
  }
  // Destroying the original leaves the copy intact.
  a.reset();
  // This pointer leads into the copy's own block, so it stays valid after the reset. The pointer
  // into the original's block must not be used from here on.
  EXPECT_STREQ(to[3], L"dddd");

  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(&none);
  // A null source counts as success, and the output must still be set to null.
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

// A descriptor whose element size was never set cannot be copied.
TEST(SafeArrayTest, CopyOfDescriptorWithoutElementSizeFails) {
  SAFEARRAY* bare = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &bare), S_OK);
  bare->rgsabound[0].cElements = 2;
  SAFEARRAY* out = reinterpret_cast<SAFEARRAY*>(&out);
  EXPECT_EQ(SafeArrayCopy(bare, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);

  // A VARIANT holding it cannot be copied either.
  VARIANT v;
  VariantInit(&v);
  // This is a plain VARIANT with no owner because it only borrows the descriptor, which is freed
  // once at the end of the test.
  v.vt = VT_ARRAY | VT_I4;
  v.parray = bare;
  ScopedVariant copy;
  EXPECT_EQ(VariantCopy(&copy.v, &v), E_INVALIDARG);
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_ARRAY | VT_I4;
  // The by-reference form points at the variable that holds the array pointer. VariantCopyInd
  // follows it to the same descriptor and has to report the same error.
  ref.pparray = &bare;
  EXPECT_EQ(VariantCopyInd(&copy.v, &ref), E_INVALIDARG);
  // No data block was ever attached, so freeing the descriptor is enough.
  EXPECT_EQ(SafeArrayDestroyDescriptor(bare), S_OK);
}

struct DescriptorCase {
  VARTYPE vt;
  VARTYPE reported;  // what SafeArrayGetVartype gives
  ULONG size;        // element size, or 0 where not checked
};

std::vector<DescriptorCase> DescriptorCases() {
  std::vector<DescriptorCase> cases = {
      {VT_I4, VT_I4, 4},
      {VT_R8, VT_R8, 8},
      {VT_BSTR, VT_BSTR, sizeof(BSTR)},
      {VT_VARIANT, VT_VARIANT, sizeof(VARIANT)},
      {VT_UNKNOWN, VT_UNKNOWN, sizeof(IUnknown*)},
      // Only the interface's IID is recorded, and the array is not marked as
      // holding IDispatch: it reads back as VT_UNKNOWN.
      {VT_DISPATCH, VT_UNKNOWN, sizeof(IDispatch*)},
      {VT_RECORD, VT_RECORD, 0},
      {VT_EMPTY, VT_EMPTY, 0},
      {VT_NULL, VT_NULL, 0},
      {15, 15, 0},
      {0xFFFF, 0xFFFF, 0},
  };
  // Adds whole ranges of type codes that no array would normally hold, to show that the descriptor
  // call stores the code without judging it.
  for (VARTYPE vt = VT_VOID; vt <= VT_LPWSTR; ++vt) cases.push_back({vt, vt, 0});
  for (VARTYPE vt = VT_FILETIME; vt <= VT_CLSID; ++vt) cases.push_back({vt, vt, 0});
  return cases;
}

class SafeArrayDescriptorEx : public testing::TestWithParam<DescriptorCase> {};

// SafeArrayAllocDescriptorEx records the element type whatever it is, but
// only SafeArrayCreate marks the kind of element (FADF_BSTR...) that the
// array then owns.
TEST_P(SafeArrayDescriptorEx, RecordsTheTypeButNotTheElementKind) {
  const DescriptorCase c = GetParam();
  SAFEARRAY* d = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptorEx(c.vt, 1, &d), S_OK);
  ASSERT_NE(d, nullptr);
  // SafeArrayCreate sets one of these flags for strings, interfaces and variants, as ElementTypes
  // checks. Here they must stay clear for those same types.
  EXPECT_EQ(d->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT), 0);
  EXPECT_EQ(d->pvData, nullptr);
  if (c.size != 0) {
    EXPECT_EQ(d->cbElements, c.size);
  }
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(d, &vt), S_OK);
  EXPECT_EQ(vt, c.reported);
  EXPECT_EQ(SafeArrayDestroyDescriptor(d), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Types, SafeArrayDescriptorEx, testing::ValuesIn(DescriptorCases()),
                         [](const testing::TestParamInfo<DescriptorCase>& param) {
                           // Test names must be unique within the suite, so a type code may appear
                           // only once in the case list. VT_BSTR, for example, becomes vt8.
                           return "vt" + std::to_string(param.param.vt);
                         });

// The element type is read from the type record (FADF_HAVEVARTYPE, or the
// IID with FADF_HAVEIID), never guessed from the element kind alone.
TEST(SafeArrayTest, VartypeComesFromTheTypeRecordOnly) {
  // One descriptor serves all the cases. Each overwrites the whole features word, so no flag
  // carries over from the case before.
  SAFEARRAY* d = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &d), S_OK);
  struct Case {
    USHORT features;
    HRESULT hr;
    VARTYPE vt;
  };
  const Case cases[] = {
      {0, E_INVALIDARG, VT_EMPTY},
      {FADF_BSTR, E_INVALIDARG, VT_EMPTY},
      {FADF_VARIANT, E_INVALIDARG, VT_EMPTY},
      {FADF_UNKNOWN, E_INVALIDARG, VT_EMPTY},
      {FADF_DISPATCH, E_INVALIDARG, VT_EMPTY},
      {FADF_HAVEIID, S_OK, VT_UNKNOWN},
      {FADF_HAVEIID | FADF_DISPATCH, S_OK, VT_DISPATCH},
  };
  // With an IID recorded, the FADF_DISPATCH flag decides between VT_DISPATCH and VT_UNKNOWN. This
  // is why a VT_DISPATCH descriptor made without that flag reads back as VT_UNKNOWN in the cases
  // above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    d->fFeatures = c.features;
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(d, &vt), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(vt, c.vt);
    }
  }
  // The last case leaves flags set by hand that describe nothing real, so they are cleared before
  // the descriptor is freed.
  d->fFeatures = 0;
  EXPECT_EQ(SafeArrayDestroyDescriptor(d), S_OK);
}

// SafeArrayCopyData fills an existing array and never reshapes it, so the target must already
// match the source in bounds and element type.
TEST(SafeArrayTest, CopyDataNeedsTheSameShape) {
  const SAFEARRAYBOUND three = {3, 0};
  const SAFEARRAYBOUND four = {4, 0};
  UniqueArray src = Create(VT_BSTR, &three, 1);
  UniqueArray same = Create(VT_BSTR, &three, 1);
  UniqueArray longer = Create(VT_BSTR, &four, 1);
  UniqueArray other_type = Create(VT_I2, &three, 1);
  ASSERT_TRUE(src && same && longer && other_type);
  LONG i = 2;
  UniqueBstr s(SysAllocString(L"copied"));
  ASSERT_EQ(SafeArrayPutElement(src.get(), &i, s.get()), S_OK);
  UniqueBstr old(SysAllocString(L"replaced"));
  // Puts a string in the target slot beforehand, so the copy has to replace an element that
  // already owns something.
  ASSERT_EQ(SafeArrayPutElement(same.get(), &i, old.get()), S_OK);

  ASSERT_EQ(SafeArrayCopyData(src.get(), same.get()), S_OK);
  const BSTR* to = static_cast<const BSTR*>(same->pvData);
  EXPECT_STREQ(to[2], L"copied");
  EXPECT_NE(to[2], static_cast<const BSTR*>(src->pvData)[2]);
  // These three targets fail for different reasons: four elements instead of three, a different
  // element type, and no target at all.
  EXPECT_EQ(SafeArrayCopyData(src.get(), longer.get()), E_INVALIDARG);
  EXPECT_EQ(SafeArrayCopyData(src.get(), other_type.get()), E_INVALIDARG);
  EXPECT_EQ(SafeArrayCopyData(src.get(), nullptr), E_INVALIDARG);
}

}  // namespace
