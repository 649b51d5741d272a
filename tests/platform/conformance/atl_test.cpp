// Ownership rules of the ATL subset: CComBSTR, CComVariant, CComPtr and
// CAtlException, over the platform's OLE Automation.
#include <atlbase.h>
#include <atlcomcli.h>

#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "oleaut_test_util.h"

namespace {

using oleaut_test::CountedUnknown;
using oleaut_test::UniqueArray;

// Pins down who owns what in the ATL wrappers: when a string, variant or interface pointer is
// copied, handed over or freed. The string and variant tests compare raw pointers, where a
// different address shows a deep copy and an equal one a transfer. The interface tests read the
// object's reference count after each step, and inner scopes let the wrappers' destructors run
// before the final count is checked. The last test covers the exception that carries an HRESULT.
TEST(CComBSTRTest, ConstructionAndOwnership) {
  CComBSTR empty;
  EXPECT_EQ(empty.m_str, nullptr);
  EXPECT_EQ(empty.Length(), 0u);
  // The cast picks the string constructor, and a null string yields a null BSTR instead of an
  // allocated empty one.
  CComBSTR from_null(static_cast<LPCOLESTR>(nullptr));
  EXPECT_EQ(from_null.m_str, nullptr);

  CComBSTR s(L"hello");
  ASSERT_NE(s.m_str, nullptr);
  EXPECT_EQ(s.Length(), 5u);
  EXPECT_EQ(SysStringLen(s), 5u);  // operator BSTR
  EXPECT_STREQ(s, L"hello");

  // Only the length is checked, since this constructor reserves characters without giving them a
  // defined content.
  CComBSTR sized(4);
  EXPECT_EQ(sized.Length(), 4u);
  const OLECHAR text[] = {L'a', L'\0', L'b'};
  // The length is passed explicitly because a search for the terminator would stop after the first
  // character.
  CComBSTR with_nul(3, text);
  EXPECT_EQ(with_nul.Length(), 3u);

  CComBSTR copy(with_nul);
  EXPECT_NE(copy.m_str, with_nul.m_str);
  EXPECT_EQ(copy.Length(), 3u);  // embedded NULs survive the copy
  EXPECT_EQ(std::memcmp(copy.m_str, text, sizeof text), 0);
  EXPECT_TRUE(copy == with_nul);

  // Saved before the move, so that the equal address below shows the same buffer changing hands.
  BSTR raw = copy.m_str;
  CComBSTR moved(std::move(copy));
  EXPECT_EQ(moved.m_str, raw);
  EXPECT_EQ(copy.m_str, nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is specified

  CComBSTR assigned;
  assigned = moved;
  EXPECT_NE(assigned.m_str, moved.m_str);
  assigned = L"other";
  EXPECT_STREQ(assigned, L"other");
  assigned = static_cast<LPCOLESTR>(nullptr);
  EXPECT_EQ(assigned.m_str, nullptr);
}

TEST(CComBSTRTest, AttachDetachCopy) {
  CComBSTR s(L"abc");
  // From here until Attach the string belongs to the test. Attach gives it back to s, whose
  // destructor frees it, so no SysFreeString is needed.
  BSTR detached = s.Detach();
  EXPECT_EQ(s.m_str, nullptr);
  ASSERT_NE(detached, nullptr);
  s.Attach(detached);
  EXPECT_EQ(s.m_str, detached);

  // Copy and CopyTo both allocate a new BSTR that the caller must free.
  BSTR dup = s.Copy();
  EXPECT_NE(dup, s.m_str);
  EXPECT_STREQ(dup, L"abc");
  SysFreeString(dup);
  EXPECT_EQ(CComBSTR().Copy(), nullptr);

  BSTR out = nullptr;
  ASSERT_EQ(s.CopyTo(&out), S_OK);
  EXPECT_STREQ(out, L"abc");
  SysFreeString(out);

  CComBSTR target;
  // The function writes a new BSTR straight into the wrapper's pointer without freeing an old one,
  // so target has to be null at this point.
  ASSERT_EQ(VarBstrFromUI4(77, LOCALE_USER_DEFAULT, 0, &target), S_OK);  // operator&
  EXPECT_STREQ(target, L"77");

  s.Empty();
  EXPECT_EQ(s.m_str, nullptr);
  EXPECT_TRUE(!s);
}

TEST(CComBSTRTest, AppendAndCompare) {
  CComBSTR s(L"ab");
  ASSERT_EQ(s.Append(L"cd"), S_OK);
  ASSERT_EQ(s.Append(L'e'), S_OK);
  const OLECHAR tail[] = {L'\0', L'f'};
  ASSERT_EQ(s.Append(CComBSTR(2, tail)), S_OK);
  // 2 + 2 + 1 + 2 characters: the embedded NUL counts like the others.
  ASSERT_EQ(s.Length(), 7u);
  const OLECHAR expect[] = {L'a', L'b', L'c', L'd', L'e', L'\0', L'f'};
  EXPECT_EQ(std::memcmp(s.m_str, expect, sizeof expect), 0);
  // Source and destination are the same buffer, so the 7 old characters must stay readable until
  // they have been copied; the length doubles to 14.
  ASSERT_EQ(s.Append(s), S_OK);  // appending itself
  EXPECT_EQ(s.Length(), 14u);

  CComBSTR grow;
  grow += L"x";
  grow += CComBSTR(L"y");
  EXPECT_STREQ(grow, L"xy");

  EXPECT_TRUE(CComBSTR(L"abc") == L"abc");
  EXPECT_TRUE(CComBSTR(L"abc") != L"abd");
  EXPECT_TRUE(CComBSTR(L"abc") < CComBSTR(L"abd"));
  EXPECT_TRUE(CComBSTR(L"ab") < CComBSTR(L"abc"));
  // Comparing with nullptr looks at the pointer, not the text: an unset string matches, while an
  // allocated empty one does not.
  EXPECT_TRUE(CComBSTR() == nullptr);
  EXPECT_TRUE(CComBSTR(L"") != nullptr);
  EXPECT_TRUE(CComBSTR() == CComBSTR(L""));  // a null BSTR is the empty string
}

TEST(CComVariantTest, ConstructorsPickTheVariantType) {
  EXPECT_EQ(CComVariant().vt, VT_EMPTY);
  // The braces fix the exact Windows type and with it the overload: LONG and int both give VT_I4,
  // ULONG gives VT_UI4.
  EXPECT_EQ(CComVariant(LONG{-5}).vt, VT_I4);
  EXPECT_EQ(CComVariant(LONG{-5}).lVal, -5);
  EXPECT_EQ(CComVariant(7).vt, VT_I4);
  EXPECT_EQ(CComVariant(ULONG{7}).vt, VT_UI4);
  EXPECT_EQ(CComVariant(ULONG{7}).ulVal, 7u);
  // -(2^40) does not fit in 32 bits, so a truncated value would show. Likewise 2^63 below sets the
  // top bit and would read as negative if taken as signed.
  EXPECT_EQ(CComVariant(LONGLONG{-(1LL << 40)}).vt, VT_I8);
  EXPECT_EQ(CComVariant(LONGLONG{-(1LL << 40)}).llVal, -(1LL << 40));
  EXPECT_EQ(CComVariant(ULONGLONG{1ULL << 63}).vt, VT_UI8);
  EXPECT_EQ(CComVariant(ULONGLONG{1ULL << 63}).ullVal, 1ULL << 63);
  EXPECT_EQ(CComVariant(true).vt, VT_BOOL);
  // VARIANT_TRUE is -1, so a C++ true has to be translated and not just stored as 1.
  EXPECT_EQ(CComVariant(true).boolVal, VARIANT_TRUE);
  EXPECT_EQ(CComVariant(false).boolVal, VARIANT_FALSE);
  EXPECT_EQ(CComVariant(2.5).vt, VT_R8);
  EXPECT_EQ(CComVariant(2.5).dblVal, 2.5);

  CComVariant s(L"text");
  EXPECT_EQ(s.vt, VT_BSTR);
  EXPECT_STREQ(s.bstrVal, L"text");
  CComBSTR b(L"bstr");
  CComVariant from_bstr(b.m_str);
  EXPECT_EQ(from_bstr.vt, VT_BSTR);
  EXPECT_NE(from_bstr.bstrVal, b.m_str);  // its own copy
  EXPECT_STREQ(from_bstr.bstrVal, L"bstr");
}

TEST(CComVariantTest, CopiesAreDeepAndMovesTransfer) {
  CComVariant a(L"shared?");
  CComVariant b(a);
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_TRUE(b == a);
  // The cast selects the constructor for a plain VARIANT instead of the copy constructor used for
  // b.
  CComVariant c(static_cast<const VARIANT&>(a));
  EXPECT_NE(c.bstrVal, a.bstrVal);

  BSTR raw = a.bstrVal;
  CComVariant moved(std::move(a));
  EXPECT_EQ(moved.bstrVal, raw);
  EXPECT_EQ(a.vt, VT_EMPTY);  // NOLINT(bugprone-use-after-move): moved-from state is specified

  // c still owns a string here, so the assignment has to free it as well as change the type.
  c = 42;
  EXPECT_EQ(c.vt, VT_I4);
  c = moved;
  EXPECT_EQ(c.vt, VT_BSTR);
  EXPECT_NE(c.bstrVal, moved.bstrVal);
  ASSERT_EQ(c.Clear(), S_OK);
  EXPECT_EQ(c.vt, VT_EMPTY);
  ASSERT_EQ(c.Copy(&moved), S_OK);
  EXPECT_STREQ(c.bstrVal, L"shared?");
}

TEST(CComVariantTest, AttachDetach) {
  VARIANT raw;
  // A plain VARIANT has no constructor; its type must be set before anything reads or clears it.
  VariantInit(&raw);
  raw.vt = VT_BSTR;
  raw.bstrVal = SysAllocString(L"given");
  BSTR s = raw.bstrVal;
  CComVariant v(1);
  // Attach replaces the number v held and takes over the string. raw becomes VT_EMPTY, which
  // leaves a single owner to free it.
  ASSERT_EQ(v.Attach(&raw), S_OK);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(v.bstrVal, s);

  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(v.Detach(&out), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(out.bstrVal, s);
  // After Detach the plain VARIANT is the only owner and has no destructor, so it is cleared by
  // hand.
  EXPECT_EQ(VariantClear(&out), S_OK);
}

TEST(CComVariantTest, InterfacesAndArraysAreOwned) {
  CountedUnknown obj;
  {
    CComVariant v(static_cast<IUnknown*>(&obj));
    EXPECT_EQ(v.vt, VT_UNKNOWN);
    EXPECT_EQ(obj.refs(), 1u);
    CComVariant w(v);
    EXPECT_EQ(obj.refs(), 2u);
    // Overwriting the interface with a number must release w's reference, leaving only v's.
    w = 3;
    EXPECT_EQ(obj.refs(), 1u);
  }
  EXPECT_EQ(obj.refs(), 0u);

  UniqueArray arr(SafeArrayCreateVector(VT_I4, 0, 3));
  ASSERT_NE(arr, nullptr);
  CComVariant holds(arr.get());
  EXPECT_EQ(holds.vt, VT_ARRAY | VT_I4);
  // arr and holds each destroy their own array; a shared one would be destroyed twice.
  EXPECT_NE(holds.parray, arr.get());  // a copy
}

TEST(CComPtrTest, ReferenceCounting) {
  CountedUnknown obj;
  {
    CComPtr<IUnknown> p(&obj);
    EXPECT_EQ(obj.refs(), 1u);
    EXPECT_EQ(p.p, &obj);
    {
      CComPtr<IUnknown> q(p);
      EXPECT_EQ(obj.refs(), 2u);
      CComPtr<IUnknown> r(std::move(q));
      // The move passes q's reference to r, so the count stays at 2 and falls to 1 only when r
      // goes out of scope.
      EXPECT_EQ(obj.refs(), 2u);
      EXPECT_EQ(q.p, nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is specified
    }
    EXPECT_EQ(obj.refs(), 1u);

    IUnknown* out = nullptr;
    // CopyTo adds a reference for the receiver, which the explicit Release below gives back.
    ASSERT_EQ(p.CopyTo(&out), S_OK);
    EXPECT_EQ(obj.refs(), 2u);
    out->Release();

    IUnknown* raw = p.Detach();
    EXPECT_EQ(p.p, nullptr);
    EXPECT_EQ(obj.refs(), 1u);  // Detach hands over the reference
    p.Attach(raw);
    EXPECT_EQ(obj.refs(), 1u);  // Attach takes it without AddRef

    CComPtr<IUnknown> via_out;
    // QueryInterface stores an already counted pointer directly in via_out, which then owns that
    // reference and drops it when set to null.
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&via_out)), S_OK);
    EXPECT_EQ(obj.refs(), 2u);
    EXPECT_TRUE(via_out.IsEqualObject(p));
    via_out = nullptr;
    EXPECT_EQ(obj.refs(), 1u);
    p.Release();
    EXPECT_EQ(obj.refs(), 0u);
    EXPECT_TRUE(!p);
    p = &obj;
    EXPECT_EQ(obj.refs(), 1u);
  }
  EXPECT_EQ(obj.refs(), 0u);
}

TEST(CAtlExceptionTest, AtlThrowCarriesTheHresult) {
  try {
    AtlThrow(E_OUTOFMEMORY);
  } catch (const CAtlException& e) {
    EXPECT_EQ(e.m_hr, E_OUTOFMEMORY);
    EXPECT_EQ(static_cast<HRESULT>(e), E_OUTOFMEMORY);
    // Returning from the handler is how the test passes; FAIL is reached only if nothing was
    // thrown.
    return;
  }
  FAIL() << "AtlThrow returned";
}

}  // namespace
