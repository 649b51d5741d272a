// The ATL subset under injected allocation failures: CComBSTR and
// CComVariant raise CAtlException(E_OUTOFMEMORY) and leak nothing.
#include <atlbase.h>
#include <atlcomcli.h>

#include <gtest/gtest.h>

#include "ovlen_standin.h"

namespace {

using ovlen::standin::ClearFailures;
using ovlen::standin::GetLiveObjects;
using ovlen::standin::InjectFailure;

// Each test arms one named OLE Automation call with InjectFailure and then runs a single ATL
// operation, mostly through ThrownHresult, which turns a thrown CAtlException into an HRESULT that
// can be compared. The fixture takes the live BSTR count before the test body and compares it
// afterwards, so a string lost on an error path fails the test even when the error codes match.
class AtlStandinTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearFailures();
    bstrs_ = GetLiveObjects().bstrs;
  }
  // Runs after the locals of the test body are destroyed, so their strings are already released.
  // Arrays are not counted here.
  void TearDown() override {
    ClearFailures();
    EXPECT_EQ(GetLiveObjects().bstrs, bstrs_);
  }
  long bstrs_ = 0;
};

template <class F>
HRESULT ThrownHresult(F&& f) {
  // Only CAtlException is caught. S_OK means that nothing was thrown, so an HRESULT returned by f
  // itself is lost.
  try {
    f();
  } catch (const CAtlException& e) {
    return e.m_hr;
  }
  return S_OK;
}

TEST_F(AtlStandinTest, CComBSTRRaisesOutOfMemory) {
  // Made before anything is armed, or it would take the failure itself.
  CComBSTR source(L"source");
  InjectFailure("SysAllocString");
  EXPECT_EQ(ThrownHresult([] { CComBSTR s(L"x"); }), E_OUTOFMEMORY);
  CComBSTR target(L"kept");
  InjectFailure("SysAllocString");
  EXPECT_EQ(ThrownHresult([&] { target = L"new"; }), E_OUTOFMEMORY);
  EXPECT_STREQ(target, L"kept");  // unchanged by the failed assignment

  // The copy constructor allocates through a different call than the one from a literal, so
  // another name is armed.
  InjectFailure("SysAllocStringByteLen");
  EXPECT_EQ(ThrownHresult([&] { CComBSTR copy(source); }), E_OUTOFMEMORY);
  InjectFailure("SysAllocStringLen");
  EXPECT_EQ(ThrownHresult([] { CComBSTR sized(8); }), E_OUTOFMEMORY);
  InjectFailure("SysAllocStringLen");
  EXPECT_EQ(source.Append(L"tail"), E_OUTOFMEMORY);  // reported, not thrown
  EXPECT_STREQ(source, L"source");
  InjectFailure("SysAllocStringLen");
  EXPECT_EQ(ThrownHresult([&] { source += L"tail"; }), E_OUTOFMEMORY);

  // A null source is not a failure.
  InjectFailure("SysAllocString");
  // No allocation happens, so the failure stays armed until TearDown clears it.
  EXPECT_EQ(ThrownHresult([] { CComBSTR s(static_cast<LPCOLESTR>(nullptr)); }), S_OK);
}

TEST_F(AtlStandinTest, CComVariantRaisesOutOfMemory) {
  CComVariant text(L"text");
  InjectFailure("SysAllocString");
  EXPECT_EQ(ThrownHresult([] { CComVariant v(L"x"); }), E_OUTOFMEMORY);
  InjectFailure("VariantCopy");
  EXPECT_EQ(ThrownHresult([&] { CComVariant v(text); }), E_OUTOFMEMORY);
  InjectFailure("VariantCopy");
  EXPECT_EQ(ThrownHresult([&] { CComVariant v(static_cast<const VARIANT&>(text)); }), E_OUTOFMEMORY);
  CComVariant target(5);
  InjectFailure("VariantCopy");
  EXPECT_EQ(ThrownHresult([&] { target = text; }), E_OUTOFMEMORY);
  EXPECT_EQ(target.vt, VT_I4);  // the old value stays
  InjectFailure("VariantCopy");
  EXPECT_EQ(target.Copy(&text), E_OUTOFMEMORY);  // reported, not thrown
  InjectFailure("SafeArrayCopy");
  // Creating the array does not use up the failure armed for SafeArrayCopy.
  SAFEARRAY* arr = SafeArrayCreateVector(VT_I4, 0, 2);
  EXPECT_EQ(ThrownHresult([&] { CComVariant v(arr); }), E_OUTOFMEMORY);
  // The variant was to hold a copy, so the array still belongs to the test.
  SafeArrayDestroy(arr);
  InjectFailure("SysAllocString");
  EXPECT_EQ(ThrownHresult([] { CComVariant v(static_cast<LPCOLESTR>(nullptr)); }), S_OK);
}

}  // namespace
