// The module object and its services registry.
#include "module/OvlenModule.h"

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "tools/UnknownImpl.h"

namespace OvlenModule {

// {6B1E0C52-3F7A-4C1B-9D55-2A8E4F0B7C31}
const IID IID_IOvlenServiceRegistry = {
    0x6B1E0C52, 0x3F7A, 0x4C1B, {0x9D, 0x55, 0x2A, 0x8E, 0x4F, 0x0B, 0x7C, 0x31}};

namespace {

// A thread-safe map of names to counted IUnknown references. Services are
// released outside the lock, since a service's last Release may call back in.
class ServiceRegistry final
    : public TALQ::Tools::CUnknownImpl<IOvlenServiceRegistry, IID_IOvlenServiceRegistry> {
 public:
  ServiceRegistry() = default;

  HRESULT STDMETHODCALLTYPE SetService(const wchar_t* name, IUnknown* service) override {
    if (name == nullptr || *name == L'\0') return E_INVALIDARG;
    IUnknown* previous = nullptr;
    try {
      std::wstring key(name);
      // Counted before the lock is taken; on success this reference belongs to the map. Storing
      // the same object again under its name is harmless, since the new reference is added before
      // the old one is released.
      if (service != nullptr) service->AddRef();
      TALQ::Tools::LockGuard lock(m_mutex);
      if (service != nullptr) {
        try {
          // For a new name, operator[] makes a null slot, so previous stays null. It can throw
          // while allocating the entry, and the handler then gives back the reference taken above.
          IUnknown*& slot = m_services[key];
          previous = slot;
          slot = service;
        } catch (...) {
          service->Release();
          throw;
        }
      } else {
        const auto it = m_services.find(key);
        if (it != m_services.end()) {
          previous = it->second;
          m_services.erase(it);
        }
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (previous != nullptr) previous->Release();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetService(const wchar_t* name, IUnknown** service) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    if (name == nullptr || *name == L'\0') return E_INVALIDARG;
    try {
      const std::wstring key(name);
      TALQ::Tools::LockGuard lock(m_mutex);
      const auto it = m_services.find(key);
      if (it == m_services.end()) return S_FALSE;
      // Must happen under the lock: otherwise another thread could replace the service and release
      // its last reference between the lookup and this call.
      it->second->AddRef();
      *service = it->second;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ~ServiceRegistry() override {
    // No null check is needed, because a null service erases its name instead of being stored.
    // Each entry holds exactly one reference.
    for (auto& entry : m_services) entry.second->Release();
  }

  TALQ::Tools::Mutex m_mutex;
  std::map<std::wstring, IUnknown*> m_services OVLEN_GUARDED_BY(m_mutex);
};

}  // namespace

// The module keeps this first reference for its whole life and hands out further ones through
// GetServices.
COvlenModule::COvlenModule() : m_services(new ServiceRegistry()) {}

COvlenModule::~COvlenModule() {
  // Holders of the services object keep it (and its services) alive.
  m_services->Release();
}

IUnknown* COvlenModule::GetServices() {
  m_services->AddRef();
  return m_services;
}

}  // namespace OvlenModule

namespace TALQ::Tools {
OvlenModule::COvlenModule& SingletonStorage<OvlenModule::COvlenModule>::Instance() {
  // Built on the first call, and only once even when several threads make that call together.
  // Keeping the static in this source file, not in the header, gives callers one shared object.
  static OvlenModule::COvlenModule module;
  return module;
}
}  // namespace TALQ::Tools
