/*
 * Joins clients in this process to an Engine through the RPC library's transport interfaces.
 * Connect wraps the client's event interface in a sink, registers it with the engine and returns a
 * transport that carries the ClientId it got back. Requests then go from the transport to
 * Engine::Post or Engine::Call, and callbacks return through the sink. Factory and transports each
 * hold a shared reference to the engine, so it outlives them.
 */
#include "refdaemon/embedded/EmbeddedDaemon.h"

#include <atlbase.h>

#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace ovlen::refdaemon {

namespace {

// Passes the engine's calls on to the client with a copy of each payload, so
// the client never holds the engine's memory.
class TransportSink final : public IClientSink {
 public:
  // The events pointer is borrowed and must stay valid while the engine can still call this sink.
  // The service id is copied, since the caller's string need not outlast Connect.
  TransportSink(OvlenRpc::ITransportEvents* events, std::wstring serviceId)
      : m_events(events), m_serviceId(std::move(serviceId)) {}

  // A failed copy goes back to the engine without the client being called. The copy is cleared
  // once the client returns, so a client must duplicate what it wants to keep.
  HRESULT OnCallback(const wchar_t* name, VARIANT& payload) override {
    VARIANT copy;
    VariantInit(&copy);
    const HRESULT copied = VariantCopy(&copy, &payload);
    if (FAILED(copied)) return copied;
    const HRESULT hr = m_events->OnCallback(m_serviceId.c_str(), name, copy);
    VariantClear(&copy);
    return hr;
  }
  HRESULT OnDaemonQuit() override { return m_events->OnDaemonQuit(); }
  HRESULT OnAgentFailed() override { return m_events->OnAgentFailed(); }
  HRESULT OnAgentInitialized() override { return m_events->OnAgentInitialized(); }

 private:
  OvlenRpc::ITransportEvents* const m_events;
  const std::wstring m_serviceId;
};

class EmbeddedTransport final : public OvlenRpc::ITransport {
 public:
  EmbeddedTransport(std::shared_ptr<Engine> engine, ClientId client) : m_engine(std::move(engine)), m_client(client) {}
  ~EmbeddedTransport() override { Close(); }
  EmbeddedTransport(const EmbeddedTransport&) = delete;
  EmbeddedTransport& operator=(const EmbeddedTransport&) = delete;

  // The engine copies what it queues.
  HRESULT SendAsync(const wchar_t* name, const VARIANT& payload) override {
    if (m_closed.load(std::memory_order_acquire)) return OvlenRpc::kDisconnected;
    uint64_t queued = 0;
    const HRESULT hr = m_engine->Post(m_client, name, payload, &queued);
    if (SUCCEEDED(hr)) {
      // Raises m_posted to the highest place seen, since concurrent senders may get here out of
      // order. If places 7 and 8 are queued and 8 is stored first, the sender of 7 finds 8 and
      // leaves it. A failed exchange reloads seen, so the test is repeated on the current value.
      uint64_t seen = m_posted.load(std::memory_order_relaxed);
      while (seen < queued && !m_posted.compare_exchange_weak(seen, queued, std::memory_order_release)) {
      }
    }
    return hr;
  }

  // As over a connection, a call is answered after every send made before
  // it: the engine serves sends on its worker and a call on this thread.
  HRESULT SendSync(const wchar_t* name, const VARIANT& payload, VARIANT* reply) override {
    if (reply == nullptr) return E_POINTER;
    if (m_closed.load(std::memory_order_acquire)) return OvlenRpc::kDisconnected;
    if (const uint64_t posted = m_posted.load(std::memory_order_acquire); posted != 0) {
      m_engine->WaitServed(m_client, posted);
    }
    VARIANT request;
    VariantInit(&request);
    HRESULT hr = VariantCopy(&request, const_cast<VARIANT*>(&payload));
    if (FAILED(hr)) return hr;
    VARIANT answer;
    VariantInit(&answer);
    hr = m_engine->Call(m_client, name, request, &answer);
    VariantClear(&request);
    // A failure without a value leaves *reply as it was.
    if (SUCCEEDED(hr) || answer.vt != VT_EMPTY) {
      // Copying into a local first keeps *reply untouched if the copy fails. The plain assignment
      // then hands ownership to the caller without clearing the old value, so *reply must own
      // nothing on entry.
      VARIANT out;
      VariantInit(&out);
      const HRESULT copied = VariantCopy(&out, &answer);
      VariantClear(&answer);
      if (FAILED(copied)) return copied;
      *reply = out;
    }
    return hr;
  }

  void Close() noexcept override {
    // The exchange lets only the first caller disconnect, so an explicit Close followed by the
    // destructor's ends the connection once.
    if (!m_closed.exchange(true, std::memory_order_acq_rel)) m_engine->Disconnect(m_client);
  }

 private:
  const std::shared_ptr<Engine> m_engine;
  const ClientId m_client;
  std::atomic<bool> m_closed{false};
  std::atomic<uint64_t> m_posted{0};  // the place of the latest send queued, 0: none
};

class EmbeddedFactory final : public OvlenRpc::ITransportFactory {
 public:
  explicit EmbeddedFactory(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}

  std::unique_ptr<OvlenRpc::ITransport> Connect(const wchar_t* serviceId, OvlenRpc::ITransportEvents* events) override {
    if (events == nullptr) AtlThrow(E_POINTER);
    ClientId client = 0;
    try {
      client = m_engine->Connect(std::make_shared<TransportSink>(events, serviceId == nullptr ? L"" : serviceId));
    } catch (const std::bad_alloc&) {
      AtlThrow(E_OUTOFMEMORY);
    } catch (const std::system_error&) {
      AtlThrow(E_FAIL);  // the engine's threads could not start
    }
    try {
      // The engine already knows the client here, but no transport exists yet whose Close would
      // end the connection, so a failure has to disconnect it by hand.
      return std::make_unique<EmbeddedTransport>(m_engine, client);
    } catch (...) {
      m_engine->Disconnect(client);
      AtlThrow(E_OUTOFMEMORY);
    }
  }

 private:
  const std::shared_ptr<Engine> m_engine;
};

const std::shared_ptr<Engine>& SharedInstance() {
  // Built on first use, under the language's guarantee that a local static is initialised once
  // even with several threads. Instance and Factory both come through here and so share one
  // engine, whichever is called first.
  static const std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  return engine;
}

}  // namespace

Engine& EmbeddedDaemon::Instance() { return *SharedInstance(); }

std::shared_ptr<OvlenRpc::ITransportFactory> EmbeddedDaemon::Factory() {
  static const std::shared_ptr<OvlenRpc::ITransportFactory> factory = MakeFactory(SharedInstance());
  return factory;
}

std::shared_ptr<OvlenRpc::ITransportFactory> EmbeddedDaemon::MakeFactory(std::shared_ptr<Engine> engine) {
  return std::make_shared<EmbeddedFactory>(std::move(engine));
}

}  // namespace ovlen::refdaemon
