// The stand-in's OLE Automation hooks: every failure injection point fails
// as documented and leaks nothing, live counts return to their baseline, and
// concurrent use of one array's lock is race-free.
#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ovlen_standin.h"

namespace {

using ovlen::standin::ClearFailures;
using ovlen::standin::GetLiveObjects;
using ovlen::standin::InjectFailure;
using ovlen::standin::PendingFailures;

// InjectionCases gives a table of small calls, each of which reports whether its API failed in the
// documented way, and one test runs the whole table with and without armed failures. The other
// tests follow the live counts through copies, threads and failed calls. The fixture compares the
// counts of strings and arrays before and after each test, so every case has to free what it made
// on both outcomes. g_text must be set before the cases run, because several of them copy it.
class OleautStandinTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearFailures();
    baseline_ = GetLiveObjects();
  }
  void TearDown() override {
    ClearFailures();
    const ovlen::standin::LiveObjects now = GetLiveObjects();
    EXPECT_EQ(now.bstrs, baseline_.bstrs);
    EXPECT_EQ(now.safearrays, baseline_.safearrays);
  }
  ovlen::standin::LiveObjects baseline_;
};

// One call of the named API: true if it failed the documented way. Whatever
// it allocates on success is freed again.
struct InjectionCase {
  const char* api;
  // Returns false for a call that succeeds and also for one that fails in some other way, such as
  // with a wrong code or a changed output.
  std::function<bool()> call_fails;
};

BSTR g_text = nullptr;  // a string for the cases to copy (set by the test)

// The cases free their results without a check, since SysFreeString and SafeArrayDestroy accept
// null. Helper calls inside a case use other names than the armed one, so the failure hits only
// the API under test.
std::vector<InjectionCase> InjectionCases() {
  return {
      {"SysAllocString",
       [] {
         BSTR s = SysAllocString(L"x");
         SysFreeString(s);
         return s == nullptr;
       }},
      {"SysAllocStringLen",
       [] {
         BSTR s = SysAllocStringLen(L"xy", 2);
         SysFreeString(s);
         return s == nullptr;
       }},
      {"SysAllocStringByteLen",
       [] {
         BSTR s = SysAllocStringByteLen("xy", 2);
         SysFreeString(s);
         return s == nullptr;
       }},
      {"SysReAllocString",
       [] {
         BSTR s = SysAllocString(L"old");
         const INT ok = SysReAllocString(&s, L"new");
         // A failed reallocation must leave the old string in place, still owned by s. Here that
         // means L"old" on failure and L"new" on success.
         const bool kept = std::wstring(s) == (ok ? L"new" : L"old");
         SysFreeString(s);
         return !ok && kept;
       }},
      {"SysReAllocStringLen",
       [] {
         BSTR s = SysAllocString(L"old");
         const INT ok = SysReAllocStringLen(&s, L"newer", 5);
         const bool kept = std::wstring(s) == (ok ? L"newer" : L"old");
         SysFreeString(s);
         return !ok && kept;
       }},
      {"VarBstrFromUI4",
       [] {
         BSTR s = nullptr;
         const HRESULT hr = VarBstrFromUI4(5, LOCALE_USER_DEFAULT, 0, &s);
         SysFreeString(s);
         return hr == E_OUTOFMEMORY && s == nullptr;
       }},
      {"VarBstrFromI4",
       [] {
         BSTR s = nullptr;
         const HRESULT hr = VarBstrFromI4(-5, LOCALE_USER_DEFAULT, 0, &s);
         SysFreeString(s);
         return hr == E_OUTOFMEMORY && s == nullptr;
       }},
      {"SafeArrayCreate",
       [] {
         SAFEARRAYBOUND b = {2, 0};
         SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &b);
         SafeArrayDestroy(a);
         return a == nullptr;
       }},
      {"SafeArrayCreateVector",
       [] {
         SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 2);
         SafeArrayDestroy(a);
         return a == nullptr;
       }},
      {"SafeArrayAccessData",
       [] {
         SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 2);
         // Starts as a non-null value, so that a null found after the failure was written by the
         // call.
         void* data = &data;
         const HRESULT hr = SafeArrayAccessData(a, &data);
         // The lock count must be 1 after a success and 0 after a failure. A lock left behind
         // would make SafeArrayDestroy refuse the array.
         const bool unlocked = a->cLocks == (SUCCEEDED(hr) ? 1u : 0u);
         if (SUCCEEDED(hr)) SafeArrayUnaccessData(a);
         SafeArrayDestroy(a);
         // The documented failure differs here: E_UNEXPECTED, not E_OUTOFMEMORY.
         return hr == E_UNEXPECTED && data == nullptr && unlocked;
       }},
      {"SafeArrayPutElement",
       [] {
         SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
         LONG i = 0;
         // The array stores its own copy of the string, so g_text stays with the test.
         const HRESULT hr = SafeArrayPutElement(a, &i, g_text);
         // Elements of a new array start as null, so a null slot shows that the failed call stored
         // nothing.
         const bool untouched = static_cast<BSTR*>(a->pvData)[0] == nullptr;
         SafeArrayDestroy(a);
         return hr == E_OUTOFMEMORY && untouched;
       }},
      {"SafeArrayGetElement",
       [] {
         SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
         LONG i = 0;
         SafeArrayPutElement(a, &i, g_text);
         BSTR out = nullptr;
         const HRESULT hr = SafeArrayGetElement(a, &i, &out);
         SysFreeString(out);
         SafeArrayDestroy(a);
         return hr == E_OUTOFMEMORY && out == nullptr;
       }},
      {"SafeArrayCopy",
       [] {
         SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
         LONG i = 0;
         SafeArrayPutElement(a, &i, g_text);
         // Starts as the source array, so null_out is true only if the call itself reset the
         // output.
         SAFEARRAY* copy = a;
         const HRESULT hr = SafeArrayCopy(a, &copy);
         const bool null_out = copy == nullptr;
         SafeArrayDestroy(copy);
         SafeArrayDestroy(a);
         return hr == E_OUTOFMEMORY && null_out;
       }},
      {"SafeArrayCopyData",
       [] {
         // Two arrays of the same type and size, as SafeArrayCopyData copies only between matching
         // arrays.
         SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
         SAFEARRAY* b = SafeArrayCreateVector(VT_BSTR, 0, 1);
         LONG i = 0;
         SafeArrayPutElement(a, &i, g_text);
         const HRESULT hr = SafeArrayCopyData(a, b);
         const bool untouched = static_cast<BSTR*>(b->pvData)[0] == nullptr;
         SafeArrayDestroy(a);
         SafeArrayDestroy(b);
         return hr == E_OUTOFMEMORY && untouched;
       }},
      {"VariantCopy",
       [] {
         VARIANT src;
         VariantInit(&src);
         src.vt = VT_BSTR;
         src.bstrVal = SysAllocString(g_text);
         VARIANT dst;
         VariantInit(&dst);
         dst.vt = VT_BSTR;
         dst.bstrVal = SysAllocString(L"previous");  // cleared even on failure
         const HRESULT hr = VariantCopy(&dst, &src);
         // An empty type alone does not show that the previous string was freed. The fixture's
         // string count covers that.
         const bool empty = dst.vt == VT_EMPTY;
         VariantClear(&dst);
         VariantClear(&src);
         return hr == E_OUTOFMEMORY && empty;
       }},
      {"VariantCopyInd",
       [] {
         BSTR s = SysAllocString(g_text);
         VARIANT ref;
         VariantInit(&ref);
         ref.vt = VT_BYREF | VT_BSTR;
         // The variant only refers to s and does not own it. That is why ref is not cleared and s
         // is freed separately below.
         ref.pbstrVal = &s;
         VARIANT dst;
         VariantInit(&dst);
         dst.vt = VT_BSTR;
         dst.bstrVal = SysAllocString(L"previous");  // cleared even on failure
         const HRESULT hr = VariantCopyInd(&dst, &ref);
         const bool empty = dst.vt == VT_EMPTY;
         VariantClear(&dst);
         SysFreeString(s);
         return hr == E_OUTOFMEMORY && empty;
       }},
  };
}

TEST_F(OleautStandinTest, EachInjectionPointFailsOnceAsDocumented) {
  // Allocated before any failure is armed, because the first case in the table arms SysAllocString
  // itself.
  g_text = SysAllocString(L"payload");
  ASSERT_NE(g_text, nullptr);
  for (const InjectionCase& c : InjectionCases()) {
    // Adds the API's name to any failure message, since all the cases share the same checks.
    SCOPED_TRACE(c.api);
    EXPECT_FALSE(c.call_fails()) << "fails without injection";
    // Without further arguments one failure is armed, for the very next call.
    InjectFailure(c.api);
    EXPECT_TRUE(c.call_fails());
    EXPECT_EQ(PendingFailures(c.api), 0);
    EXPECT_FALSE(c.call_fails()) << "still failing after the armed call";

    // The Kth call: one success, then a failure.
    InjectFailure(c.api, 1, 1);
    EXPECT_FALSE(c.call_fails());
    EXPECT_TRUE(c.call_fails());
  }
  SysFreeString(g_text);
  g_text = nullptr;
}

TEST_F(OleautStandinTest, InjectedFailureAffectsOnlyTheNamedApi) {
  InjectFailure("SysAllocString");
  // Internal copies do not go through the public entry point.
  BSTR a = SysAllocStringLen(L"abc", 3);
  ASSERT_NE(a, nullptr);
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = a;
  VARIANT dst;
  VariantInit(&dst);
  EXPECT_EQ(VariantCopy(&dst, &src), S_OK);
  // The copy made a new string, yet the failure is still pending. The direct call on the next line
  // then uses it up.
  EXPECT_EQ(PendingFailures("SysAllocString"), 1);
  EXPECT_EQ(SysAllocString(L"x"), nullptr);
  VariantClear(&dst);
  // Frees the string a, which src has owned since it was assigned.
  VariantClear(&src);
}

TEST_F(OleautStandinTest, LiveCountsFollowCreateAndDestroy) {
  const long bstrs = GetLiveObjects().bstrs;
  const long arrays = GetLiveObjects().safearrays;
  BSTR s = SysAllocString(L"one");
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 1);
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  // Each bound is the element count followed by the lower bound, so this is a 2 by 2 array and {1,
  // 1} is its last element.
  SAFEARRAYBOUND b[] = {{2, 0}, {2, 0}};
  SAFEARRAY* inner = SafeArrayCreate(VT_BSTR, 2, b);
  EXPECT_EQ(GetLiveObjects().safearrays, arrays + 2);
  LONG idx[] = {1, 1};
  ASSERT_EQ(SafeArrayPutElement(inner, idx, s), S_OK);  // a copy
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = inner;
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(a, &i, &v), S_OK);  // a deep copy of inner
  // Three strings: s, its copy in inner, and the copy of that one in the array stored in a.
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 3);
  EXPECT_EQ(GetLiveObjects().safearrays, arrays + 3);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
  // The copy of a brings a new outer array, a new inner one and one more string: 4 strings and 5
  // arrays.
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 4);
  EXPECT_EQ(GetLiveObjects().safearrays, arrays + 5);

  for (int round = 0; round < 100; ++round) {
    VARIANT w;
    VariantInit(&w);
    w.vt = VT_ARRAY | VT_VARIANT;
    // Only borrowed: w is never cleared, so the array is still there for the next round and for
    // the destroy below.
    w.parray = copy;
    VARIANT x;
    VariantInit(&x);
    ASSERT_EQ(VariantCopy(&x, &w), S_OK);
    ASSERT_EQ(VariantClear(&x), S_OK);
  }
  // A hundred deep copies were made and cleared, so the count has not moved.
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 4);

  // The next four calls undo the counts. This one frees 1 string and 2 arrays, v frees 1 and 1, a
  // frees 1 and 2, and s is the last string.
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);  // destroys inner
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
  SysFreeString(s);
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs);
  EXPECT_EQ(GetLiveObjects().safearrays, arrays);
}

// Failed copies of an array of strings: the destination is empty and the
// fixture checks that no string or array was left behind.
// The counts are kept per thread: a string made on a thread that has ended
// and freed on another still counts once, and so does one made there and
// freed by a thread that then ends.
TEST_F(OleautStandinTest, LiveCountsAddUpAcrossThreadsThatEnd) {
  const long bstrs = GetLiveObjects().bstrs;
  BSTR made = nullptr;
  // Joined at once, so the thread has ended before its string is counted.
  std::thread([&] { made = SysAllocString(L"made elsewhere"); }).join();
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 1);
  BSTR here = SysAllocString(L"made here");
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 2);
  // The allocation was counted on this thread and the release on another, so only the sum over
  // both comes out right.
  std::thread([&] { SysFreeString(here); }).join();
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs + 1);
  SysFreeString(made);
  EXPECT_EQ(GetLiveObjects().bstrs, bstrs);
}

TEST_F(OleautStandinTest, FailedCopiesLeaveNothingBehind) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  for (LONG i = 0; i < 3; ++i) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"element");
    ASSERT_EQ(SafeArrayPutElement(a, &i, &v), S_OK);
    // The array holds its own copy, so the original string is freed here.
    VariantClear(&v);
  }
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_ARRAY | VT_VARIANT;
  // src now owns the array. Clearing src at the end destroys it, so there is no separate
  // SafeArrayDestroy.
  src.parray = a;
  VARIANT dst;
  VariantInit(&dst);
  InjectFailure("VariantCopy");
  // Copying three strings inside an array takes several allocations. The fixture's counts show
  // whether any of them was left behind.
  EXPECT_EQ(VariantCopy(&dst, &src), E_OUTOFMEMORY);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  InjectFailure("SafeArrayCopy");
  SAFEARRAY* out = nullptr;
  EXPECT_EQ(SafeArrayCopy(a, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(VariantClear(&src), S_OK);
}

// Four threads make 8000 lock and unlock pairs on one array. An update lost between them would
// leave the lock count wrong at the end.
TEST_F(OleautStandinTest, ConcurrentLocksOnOneArray) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 16);
  ASSERT_NE(a, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([a] {
      for (int k = 0; k < 2000; ++k) {
        void* data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(a, &data))) SafeArrayUnaccessData(a);
        // Each thread also allocates and frees strings, so the live counts are updated at the same
        // time as the locks.
        BSTR s = SysAllocString(L"per-thread");
        SysFreeString(s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // SafeArrayDestroy returns an error for an array that is still locked, so S_OK shows that the
  // count came back to zero.
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);  // every lock was released
}

}  // namespace
