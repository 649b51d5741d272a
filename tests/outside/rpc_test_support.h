// Shared by the RPC client's tests: VARIANT array builders and readers,
// listeners that record callbacks and daemon events, a scripted service
// registry, and a fixture over the scripted daemon.
#ifndef OVLEN_TESTS_OUTSIDE_RPC_TEST_SUPPORT_H_
#define OVLEN_TESTS_OUTSIDE_RPC_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CountedService.h"
#include "TestVariants.h"
#include "module/OvlenModule.h"
#include "ole/OleOwners.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "testing/rpc/ScriptedDaemon.h"
#include "tools/Singleton.h"

#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

namespace rpc_test {

using namespace std::chrono_literals;
using OvlenRpc::testing::ScopedScriptedDaemon;
using OvlenRpc::testing::ScriptedDaemon;
using OvlenRpc::testing::SendRecord;
using namespace test_variants;
using ovlen::refdaemon::EmbeddedDaemon;
using ovlen::refdaemon::Engine;
using ovlen::ole::Variant;

constexpr wchar_t kServiceId[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";


// A 1-D VT_VARIANT array of VT_I4 values.
inline VARIANT Array(std::initializer_list<LONG> values) {
  // The element count comes first and the lower bound second, so three values get the indexes 0 to
  // 2.
  SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), 0};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
  LONG i = 0;
  for (LONG value : values) {
    VARIANT element = I4(value);
    // The array stores a copy of the element. A VT_I4 owns no memory, so the local needs no
    // clearing.
    SafeArrayPutElement(array, &i, &element);
    ++i;
  }
  VARIANT r;
  VariantInit(&r);
  // The caller owns the array from here on and must clear the VARIANT or hand it to
  // Variant::Adopt.
  r.vt = VT_ARRAY | VT_VARIANT;
  r.parray = array;
  return r;
}

// Reads such an array back. Anything that is not a VARIANT array gives an empty vector, and an
// element that is not VT_I4 reads as -999, so a mismatch shows up in the comparison.
inline std::vector<LONG> ArrayValues(const VARIANT& v) {
  std::vector<LONG> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr) return out;
  LONG lo = 0;
  // With lo = 0 and hi = -1 the loop runs zero times if the bounds cannot be read. An empty array
  // has the same shape.
  LONG hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    // SafeArrayGetElement hands out a copy, so each pass has its own Variant to hold it.
    Variant element;
    SafeArrayGetElement(v.parray, &i, element.get());
    out.push_back(element->vt == VT_I4 ? element->lVal : -999);
  }
  return out;
}

inline std::wstring BstrText(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal != nullptr ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"<none>";
}

// Hands out rising tickets across threads: whoever holds the lower number got there first. Tests
// compare tickets and do not rely on their absolute values, as the counter runs on from test to
// test.
inline std::atomic<int> g_order{0};

// Records callbacks; can hold a callback of one name until released.
class RecordingListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  // One recorded callback. The strings and the payload are copies, so the record stays readable
  // after the caller frees its arguments.
  struct Call {
    std::wstring first;
    std::wstring name;
    CComVariant payload;
    DWORD threadId;
  };

  // Records the call before any hold, so a held callback is already visible in Calls().
  LONG OnCallbackAsync(wchar_t* first, wchar_t* message, VARIANT& payload) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_calls.push_back(Call{first, message, CComVariant(payload), GetCurrentThreadId()});
    m_changed.notify_all();
    if (m_holdName == message) {
      m_holding = true;
      m_changed.notify_all();
      // Waiting gives up m_mutex, so other callbacks, Calls() and Release() still get through
      // while this one is held.
      m_changed.wait(lock, [this] { return m_released; });
      m_holding = false;
    }
    // Taken after the hold ends, so the ticket marks when the callback is about to leave.
    leftAt = ++g_order;
    return m_result;
  }

  void HoldCallbacksNamed(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdName = name;
  }
  // Returns false if no callback is being held within the timeout.
  bool WaitUntilHolding(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_holding; });
  }
  // Opens the hold for good: m_released is not reset, so later callbacks of the held name pass
  // straight through. This is no COM reference count.
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  void SetResult(LONG result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
  }
  // Returns a copy, so the caller can walk it while more callbacks arrive.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

  // Ticket of the last callback that left, or 0 if none has.
  std::atomic<int> leftAt{0};

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  std::wstring m_holdName;
  bool m_holding = false;
  bool m_released = false;
  LONG m_result = S_OK;
};

class CountingEvents final : public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  // The comma expression counts the event and then returns 0, which is S_OK.
  LONG OnDaemonQuit() override { return ++quit, 0; }
  LONG OnAgentFailed() override { return ++failed, 0; }
  LONG OnAgentInitialized() override { return ++initialized, 0; }
  // Three separate reads, so the sum is exact only once no more events are coming.
  int Total() const { return quit + failed + initialized; }
  std::atomic<int> quit{0};
  std::atomic<int> failed{0};
  std::atomic<int> initialized{0};
};

// Constructs a client as the batcher does: from a temporary identifier and a
// services reference that are both given up right after.
inline std::unique_ptr<CRPCClientWrapper> MakeClient(CRPCClientWrapper::IQXRPCClientWrapperListener* listener,
                                              const wchar_t* serviceId = kServiceId) {
  // A writable copy, because the constructor takes a non-const wchar_t*.
  std::wstring id(serviceId);
  IUnknown* services = TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance()->GetServices();
  std::unique_ptr<CRPCClientWrapper> client;
  try {
    client = std::make_unique<CRPCClientWrapper>(listener, id.data(), services);
  } catch (...) {
    // The services reference is given back on the failure path too, and the rethrow keeps the
    // original exception for tests that inspect it.
    services->Release();
    throw;
  }
  services->Release();
  // A client that had kept the pointer and not the text would now see only X characters.
  std::fill(id.begin(), id.end(), L'X');
  return client;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// A services object whose transport lookup answers as told; it lives on the
// test's stack. Without a registry it answers only IUnknown.
class ScriptedServices final : public OvlenModule::IOvlenServiceRegistry {
 public:
  // Takes no reference on entry, so the entry has to outlive this object.
  ScriptedServices(bool hasRegistry, HRESULT lookup, IUnknown* entry)
      : m_hasRegistry(hasRegistry), m_lookup(lookup), m_entry(entry) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    static const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    const bool registry = std::memcmp(&riid, &OvlenModule::IID_IOvlenServiceRegistry, sizeof(IID)) == 0;
    // With hasRegistry false, the registry interface falls through to E_NOINTERFACE and only
    // IUnknown is answered.
    if (std::memcmp(&riid, &kIidUnknown, sizeof(IID)) == 0 || (registry && m_hasRegistry)) {
      *object = static_cast<OvlenModule::IOvlenServiceRegistry*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  // Never deletes, as the object is on the stack. The count starts at 1 for the test itself, and a
  // test can check that it has come back to 1.
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE SetService(const wchar_t*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetService(const wchar_t*, IUnknown** service) override {
    *service = m_entry;
    // The caller receives its own reference and must release it. The result returned next is
    // whatever was scripted, independent of the entry.
    if (m_entry != nullptr) m_entry->AddRef();
    return m_lookup;
  }

  std::atomic<long> refs{1};

 private:
  const bool m_hasRegistry;
  const HRESULT m_lookup;
  IUnknown* const m_entry;
};
#pragma GCC diagnostic pop

class RpcClientTest : public ::testing::Test {
 protected:
  // Declared before the listener, so it is destroyed after it. Clients made in a test body are
  // locals and are gone before either.
  ScopedScriptedDaemon daemon;
  RecordingListener listener;
};

}  // namespace rpc_test

#endif  // OVLEN_TESTS_OUTSIDE_RPC_TEST_SUPPORT_H_
