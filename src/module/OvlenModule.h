// The module services library: OvlenModule::COvlenModule is the process-wide
// module object, reached through
// TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance(). Its
// services object is a small COM-style registry of named services that the
// in-process libraries share (for example the RPC library's transport).
//
// Thread safety: every member may be called from any thread.
#ifndef OVLEN_MODULE_OVLENMODULE_H_
#define OVLEN_MODULE_OVLENMODULE_H_

#include <windows.h>
#include <oleauto.h>

#include "tools/Singleton.h"

namespace OvlenModule {

// {6B1E0C52-3F7A-4C1B-9D55-2A8E4F0B7C31}
extern const IID IID_IOvlenServiceRegistry;

// COM interfaces are released, never deleted through a base pointer: their
// destructors are not virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Named services, each an IUnknown. QueryInterface the services object for
// IID_IOvlenServiceRegistry to reach it.
class IOvlenServiceRegistry : public IUnknown {
 public:
  // Stores `service` (AddRef'd) under `name`, replacing and releasing any
  // previous one; a null service removes the name.
  // Returns S_OK, or E_INVALIDARG for a null or empty name.
  virtual HRESULT STDMETHODCALLTYPE SetService(const wchar_t* name, IUnknown* service) = 0;
  // Gives an AddRef'd reference to the service under `name` in *service.
  // Returns S_OK, S_FALSE with null when there is none, E_POINTER for a
  // null out pointer, or E_INVALIDARG for a null or empty name.
  virtual HRESULT STDMETHODCALLTYPE GetService(const wchar_t* name, IUnknown** service) = 0;

 protected:
  ~IOvlenServiceRegistry() = default;
};

#pragma GCC diagnostic pop

class COvlenModule {
 public:
  COvlenModule();
  ~COvlenModule();
  COvlenModule(const COvlenModule&) = delete;
  COvlenModule& operator=(const COvlenModule&) = delete;

  // Returns a counted reference to the module's services object; the caller
  // releases it. Never null.
  IUnknown* GetServices();

 private:
  IUnknown* m_services;  // owned reference
};

}  // namespace OvlenModule

namespace TALQ::Tools {
// One module object per process, whichever module asks.
template <>
struct SingletonStorage<OvlenModule::COvlenModule> {
  static OvlenModule::COvlenModule& Instance();
};
}  // namespace TALQ::Tools

#endif  // OVLEN_MODULE_OVLENMODULE_H_
