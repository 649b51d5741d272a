// A service for the outside libraries' tests: an IUnknown that answers no
// interface and only counts its references; it lives on the test's stack
// and is never deleted through Release.
#ifndef OVLEN_TESTS_OUTSIDE_COUNTEDSERVICE_H_
#define OVLEN_TESTS_OUTSIDE_COUNTEDSERVICE_H_

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace outside_test {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CountedService final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  std::atomic<long> refs{1};
};
#pragma GCC diagnostic pop

}  // namespace outside_test

#endif  // OVLEN_TESTS_OUTSIDE_COUNTEDSERVICE_H_
