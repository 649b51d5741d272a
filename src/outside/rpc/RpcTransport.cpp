// The process-wide transport setting, kept in the module's services registry
// as an IUnknown that holds the factory.
#include "rpc/RpcTransport.h"

#include <atlbase.h>

#include <mutex>
#include <utility>

#include "module/OvlenModule.h"
#include "tools/Singleton.h"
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

// The transport used when none is set, as the program installed it. Never
// destroyed: the factory's code may live in a library that is unloaded first.
struct BuiltIn {
  std::mutex lock;
  std::shared_ptr<ITransportFactory> factory;
};
BuiltIn& TheBuiltIn() {
  static BuiltIn* builtIn = new BuiltIn();
  return *builtIn;
}

std::shared_ptr<ITransportFactory> BuiltInFactory() {
  BuiltIn& b = TheBuiltIn();
  std::lock_guard<std::mutex> lock(b.lock);
  return b.factory;
}

}  // namespace

void SetDefaultTransportFactory(std::shared_ptr<ITransportFactory> factory) {
  auto registry = RegistryOf(nullptr);
  CComPtr<IUnknown> holder;
  if (factory) holder.Attach(new FactoryHolder(std::move(factory)));
  const HRESULT hr = registry->SetService(kTransportFactoryService, holder);
  if (FAILED(hr)) AtlThrow(hr);
}

void SetBuiltInTransportFactory(std::shared_ptr<ITransportFactory> factory) {
  BuiltIn& b = TheBuiltIn();
  std::shared_ptr<ITransportFactory> previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(b.lock);
  previous = std::exchange(b.factory, std::move(factory));
}

std::shared_ptr<ITransportFactory> GetDefaultTransportFactory() { return FindTransportFactory(nullptr); }

std::shared_ptr<ITransportFactory> FindTransportFactory(IUnknown* services) {
  auto factory = StoredFactory(services);
  return factory ? factory : BuiltInFactory();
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
