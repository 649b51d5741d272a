// The process-wide transport setting, kept in the module's services registry
// as an IUnknown that holds the factory.
#include "rpc/RpcTransport.h"

#include <atlbase.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logging/LogMgr.h"
#include "module/OvlenModule.h"
#include "rpc/LocalTransport.h"
#include "tools/Singleton.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"
#include "tools/UnknownImpl.h"

namespace OvlenRpc {

namespace {

// {0D6F5B7E-2C41-4E8A-B3F2-7A91C4E06D58}
const IID kIidFactoryHolder = {0x0D6F5B7E, 0x2C41, 0x4E8A, {0xB3, 0xF2, 0x7A, 0x91, 0xC4, 0xE0, 0x6D, 0x58}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The registry entry: an IUnknown that carries the factory.
class IFactoryHolder : public IUnknown {
 public:
  virtual std::shared_ptr<ITransportFactory> Factory() const = 0;

 protected:
  ~IFactoryHolder() = default;
};

#pragma GCC diagnostic pop

class FactoryHolder final : public TALQ::Tools::CUnknownImpl<IFactoryHolder, kIidFactoryHolder> {
 public:
  explicit FactoryHolder(std::shared_ptr<ITransportFactory> factory) : m_factory(std::move(factory)) {}

  std::shared_ptr<ITransportFactory> Factory() const override { return m_factory; }

 private:
  ~FactoryHolder() override = default;

  const std::shared_ptr<ITransportFactory> m_factory;
};

// The registry of `services` (null: the module's own). Throws CAtlException
// when `services` has none.
CComPtr<OvlenModule::IOvlenServiceRegistry> RegistryOf(IUnknown* services) {
  CComPtr<IUnknown> own;
  if (services == nullptr) {
    own.Attach(TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance()->GetServices());
    services = own;
  }
  if (services == nullptr) AtlThrow(E_POINTER);
  CComPtr<OvlenModule::IOvlenServiceRegistry> registry;
  const HRESULT hr = services->QueryInterface(OvlenModule::IID_IOvlenServiceRegistry, reinterpret_cast<void**>(&registry));
  if (FAILED(hr)) AtlThrow(hr);
  if (!registry) AtlThrow(E_NOINTERFACE);
  return registry;
}

// The factory stored in `services`, or null when none is (S_FALSE), without
// the built-in default. Any other failure of the lookup throws CAtlException
// with its HRESULT: taken for "nothing set", it would connect the client to
// the built-in daemon, which nobody chose.
std::shared_ptr<ITransportFactory> StoredFactory(IUnknown* services) {
  auto registry = RegistryOf(services);
  CComPtr<IUnknown> entry;
  const HRESULT found = registry->GetService(kTransportFactoryService, &entry);
  if (FAILED(found)) AtlThrow(found);
  if (found == S_FALSE || !entry) return nullptr;
  CComPtr<IFactoryHolder> holder;
  const HRESULT cast = entry->QueryInterface(kIidFactoryHolder, reinterpret_cast<void**>(&holder));
  if (FAILED(cast)) AtlThrow(cast);  // something else is stored under the name
  if (!holder) AtlThrow(E_NOINTERFACE);
  return holder->Factory();
}

// The registered transports. Never destroyed: a factory's code may live in
// a library that is unloaded first.
struct Registered {
  TALQ::Tools::Mutex lock;
  std::map<std::wstring, std::shared_ptr<ITransportFactory>, std::less<>> factories OVLEN_GUARDED_BY(lock);
};
Registered& TheRegistered() {
  static Registered* registered = [] {
    auto* r = new Registered();
    TALQ::Tools::LockGuard lock(r->lock);  // not shared yet; taken for the analysis
    r->factories.emplace(kLocalTransport, MakeLocalTransportFactory());
    return r;
  }();
  return *registered;
}

// The name the environment chooses, else "local".
std::wstring ChosenName() {
  const char* chosen = std::getenv(kTransportEnvironmentVariable);
  if (chosen == nullptr || *chosen == '\0') return kLocalTransport;
  return std::wstring(chosen, chosen + std::strlen(chosen));
}

}  // namespace

void SetDefaultTransportFactory(std::shared_ptr<ITransportFactory> factory) {
  auto registry = RegistryOf(nullptr);
  CComPtr<IUnknown> holder;
  if (factory) holder.Attach(new FactoryHolder(std::move(factory)));
  const HRESULT hr = registry->SetService(kTransportFactoryService, holder);
  if (FAILED(hr)) AtlThrow(hr);
}

void RegisterTransport(const wchar_t* name, std::shared_ptr<ITransportFactory> factory) {
  Registered& r = TheRegistered();
  std::shared_ptr<ITransportFactory> previous;  // released outside the lock
  TALQ::Tools::LockGuard lock(r.lock);
  auto& slot = r.factories[name];
  previous = std::exchange(slot, std::move(factory));
}

std::shared_ptr<ITransportFactory> FindRegisteredTransport(const wchar_t* name) {
  Registered& r = TheRegistered();
  TALQ::Tools::LockGuard lock(r.lock);
  const auto found = r.factories.find(std::wstring_view(name));
  return found == r.factories.end() ? nullptr : found->second;
}

std::shared_ptr<ITransportFactory> GetDefaultTransportFactory() { return FindTransportFactory(nullptr); }

std::shared_ptr<ITransportFactory> FindTransportFactory(IUnknown* services) {
  if (auto factory = StoredFactory(services)) return factory;
  const std::wstring name = ChosenName();
  Registered& r = TheRegistered();
  TALQ::Tools::LockGuard lock(r.lock);
  const auto found = r.factories.find(name);
  if (found == r.factories.end()) {
    // A name nobody registered: the client is not made, and the log says why.
    std::wstring known;
    for (const auto& entry : r.factories) known += (known.empty() ? L"" : L", ") + entry.first;
    const std::wstring line = std::wstring(L"OVLEN_RPC_TRANSPORT is \"") + name +
                              L"\", which names no registered transport (" + known + L"); no client is made";
    try {
      TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance().LogError(L"RPCLOC", line.c_str(),
                                                                              L"FindTransportFactory");
    } catch (...) {
      // A line that can't be made is dropped; the failure is still thrown.
    }
    AtlThrow(E_INVALIDARG);
  }
  return found->second;
}

ScopedTransportFactory::ScopedTransportFactory(std::shared_ptr<ITransportFactory> factory)
    : m_previous(StoredFactory(nullptr)) {
  SetDefaultTransportFactory(std::move(factory));
}

ScopedTransportFactory::~ScopedTransportFactory() {
  try {
    SetDefaultTransportFactory(std::move(m_previous));
  } catch (...) {
    // Nothing to tell from a destructor: the setting stays as it is.
  }
}

}  // namespace OvlenRpc
