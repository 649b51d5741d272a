// Helpers of the OLE Automation tests: a reference-counting COM object and
// RAII owners for BSTRs, arrays and VARIANTs.
#ifndef OVLEN_TESTS_PLATFORM_OLEAUT_TEST_UTIL_H_
#define OVLEN_TESTS_PLATFORM_OLEAUT_TEST_UTIL_H_

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <memory>

namespace oleaut_test {

// A COM object that counts references and never deletes itself, so a test
// can check the count after the code under test is done. (IUnknown has a
// public non-virtual destructor, which -Wnon-virtual-dtor reports.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CountedUnknown final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

  // References held by others (the test's own reference is not counted).
  ULONG refs() const { return refs_.load() - 1; }

 private:
  std::atomic<ULONG> refs_{1};
};
#pragma GCC diagnostic pop

struct BstrFree {
  void operator()(OLECHAR* s) const { SysFreeString(s); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFree>;

struct ArrayDestroy {
  void operator()(SAFEARRAY* a) const { SafeArrayDestroy(a); }
};
using UniqueArray = std::unique_ptr<SAFEARRAY, ArrayDestroy>;

// A VARIANT cleared when it goes out of scope.
struct ScopedVariant {
  ScopedVariant() { VariantInit(&v); }
  ~ScopedVariant() { VariantClear(&v); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT v;
};

// A VARIANT holding its own copy of text.
inline void SetBstr(VARIANT* v, const OLECHAR* text) {
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(text);
}

}  // namespace oleaut_test

#endif  // OVLEN_TESTS_PLATFORM_OLEAUT_TEST_UTIL_H_
