/*
 * Supplies a transport factory whose connections answer both kinds of send with kNotConnected, so
 * callers meet an error result, not an exception, when they send.
 */
#include "rpc/LocalTransport.h"

#include <atlbase.h>

namespace OvlenRpc {

namespace {

// Placeholder until the socket transport lands: never connected.
class Unconnected final : public ITransport {
 public:
  HRESULT SendAsync(const wchar_t*, const VARIANT&) override { return kNotConnected; }
  HRESULT SendSync(const wchar_t*, const VARIANT&, VARIANT*) override { return kNotConnected; }
  void Close() noexcept override {}
};

class LocalFactory final : public ITransportFactory {
 public:
  explicit LocalFactory(LocalTransportOptions options) : m_options(options) {}
  std::unique_ptr<ITransport> Connect(const wchar_t*, ITransportEvents* events) override {
    // A null events pointer is the one input refused, by exception. A valid one is neither called
    // nor kept here.
    if (events == nullptr) AtlThrow(E_POINTER);
    return std::make_unique<Unconnected>();
  }

 private:
  const LocalTransportOptions m_options;
};

}  // namespace

std::shared_ptr<ITransportFactory> MakeLocalTransportFactory(LocalTransportOptions options) {
  return std::make_shared<LocalFactory>(options);
}

}  // namespace OvlenRpc
