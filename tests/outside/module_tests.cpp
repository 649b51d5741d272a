// The module object and its services registry.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CountedService.h"
#include "module/OvlenModule.h"
#include "tools/Singleton.h"

namespace {

using OvlenModule::COvlenModule;
using OvlenModule::IID_IOvlenServiceRegistry;
using OvlenModule::IOvlenServiceRegistry;

// The standard IID of IUnknown, spelled out so that the identity checks below need no import
// library.
const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// An interface the services object does not offer, for the refusal path.
const IID kIidOther = {0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};

using outside_test::CountedService;

// The module's registry, as a counted reference.
class RegistryRef {
 public:
  RegistryRef() {
    IUnknown* services = TALQ::Tools::CSingleton<COvlenModule>::GetInstance()->GetServices();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(services->QueryInterface(IID_IOvlenServiceRegistry, reinterpret_cast<void**>(&m_registry)), S_OK);
    // QueryInterface gave m_registry a reference of its own, so the one from GetServices goes back
    // here. The destructor releases the other.
    services->Release();
  }
  ~RegistryRef() {
    if (m_registry != nullptr) m_registry->Release();
  }
  // A copy would release the same single reference a second time.
  RegistryRef(const RegistryRef&) = delete;
  RegistryRef& operator=(const RegistryRef&) = delete;
  IOvlenServiceRegistry* operator->() const { return m_registry; }

 private:
  IOvlenServiceRegistry* m_registry = nullptr;
};

TEST(OvlenModuleTest, ServicesObjectIsOneCountedComObject) {
  COvlenModule* module = TALQ::Tools::CSingleton<COvlenModule>::GetInstance();
  IUnknown* a = module->GetServices();
  IUnknown* b = module->GetServices();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The module keeps its own reference: releasing ours leaves it alive.
  EXPECT_GE(b->Release(), 2u);

  // COM identity: asking for IUnknown has to give the same pointer each time, so it can be
  // compared with a.
  void* unknown = nullptr;
  EXPECT_EQ(a->QueryInterface(kIidUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(a));
  static_cast<IUnknown*>(unknown)->Release();

  void* registry = nullptr;
  EXPECT_EQ(a->QueryInterface(IID_IOvlenServiceRegistry, &registry), S_OK);
  ASSERT_NE(registry, nullptr);
  static_cast<IUnknown*>(registry)->Release();

  // Starts as a non-null marker, so the null check below shows that a refused QueryInterface
  // clears the out pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(a->QueryInterface(kIidOther, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(a->QueryInterface(kIidUnknown, nullptr), E_POINTER);
  // A lower bound only, since other holders in the process may add to the module's own reference.
  EXPECT_GE(a->Release(), 1u);

  // The singleton is one per process, not one per thread.
  std::thread t([&] { EXPECT_EQ(TALQ::Tools::CSingleton<COvlenModule>::GetInstance(), module); });
  t.join();
}

TEST(OvlenModuleTest, RegistryHoldsOneReferencePerStoredService) {
  RegistryRef registry;
  // Each service counts 1 for itself, 1 more while a name stores it and 1 for each reference
  // GetService hands out. Both live on this stack, so the name must be removed before the test
  // ends.
  CountedService first;
  CountedService second;

  EXPECT_EQ(registry->SetService(L"Test.Service", &first), S_OK);
  EXPECT_EQ(first.refs, 2);

  IUnknown* got = nullptr;
  EXPECT_EQ(registry->GetService(L"Test.Service", &got), S_OK);
  EXPECT_EQ(got, &first);
  EXPECT_EQ(first.refs, 3);
  got->Release();

  // Replacing releases the previous service.
  EXPECT_EQ(registry->SetService(L"Test.Service", &second), S_OK);
  EXPECT_EQ(first.refs, 1);
  EXPECT_EQ(second.refs, 2);

  // Names are exact.
  got = &first;
  // got was set to a non-null pointer first, so this also shows that a miss clears it.
  EXPECT_EQ(registry->GetService(L"test.service", &got), S_FALSE);
  EXPECT_EQ(got, nullptr);

  // A null service removes the name.
  EXPECT_EQ(registry->SetService(L"Test.Service", nullptr), S_OK);
  EXPECT_EQ(second.refs, 1);
  EXPECT_EQ(registry->GetService(L"Test.Service", &got), S_FALSE);
  // Removing a name that is already gone still succeeds.
  EXPECT_EQ(registry->SetService(L"Test.Service", nullptr), S_OK);

  // Null and empty names are refused without taking a reference; the count of 1 at the end
  // confirms it.
  EXPECT_EQ(registry->SetService(nullptr, &first), E_INVALIDARG);
  EXPECT_EQ(registry->SetService(L"", &first), E_INVALIDARG);
  EXPECT_EQ(registry->GetService(L"", &got), E_INVALIDARG);
  EXPECT_EQ(registry->GetService(L"Test.Service", nullptr), E_POINTER);
  EXPECT_EQ(first.refs, 1);
}

TEST(OvlenModuleTest, RegistryIsSafeUnderConcurrentUse) {
  constexpr int kThreads = 6;
  // Sized once and never grown, so the element addresses stored in the registry stay valid.
  std::vector<CountedService> services(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RegistryRef registry;
      const std::wstring own = L"Test.Own." + std::to_wstring(t);
      for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(registry->SetService(own.c_str(), &services[t]), S_OK);
        // All threads overwrite this one name with changing services: thread 2 at i = 5 stores
        // services[1], as (2 + 5) % 6 = 1.
        EXPECT_EQ(registry->SetService(L"Test.Shared", &services[(t + i) % kThreads]), S_OK);
        IUnknown* got = nullptr;
        EXPECT_EQ(registry->GetService(own.c_str(), &got), S_OK);
        // No other thread uses this name, so the answer is exact.
        EXPECT_EQ(got, &services[t]);
        if (got != nullptr) got->Release();
        // Another thread may have replaced the shared entry by now, so only the reference is
        // balanced and the pointer is not compared.
        if (registry->GetService(L"Test.Shared", &got) == S_OK) got->Release();
        EXPECT_EQ(registry->SetService(own.c_str(), nullptr), S_OK);
      }
    });
  }
  for (auto& t : threads) t.join();
  RegistryRef registry;
  // The loops leave the last shared service stored. Dropping it must bring every count back to 1;
  // a lost or doubled reference under contention would show here.
  EXPECT_EQ(registry->SetService(L"Test.Shared", nullptr), S_OK);
  for (const auto& s : services) EXPECT_EQ(s.refs, 1);
}

}  // namespace
