/*
 * Gives the demo one DaemonControl interface over two ways of reaching an engine: direct calls on
 * an Engine object, or named synchronous requests through an RPC client. The remote form packs
 * arguments into VARIANTs, checks the type of each reply it reads, and turns failures into
 * AtlThrow, so its callers must expect exceptions. MakeRemoteControl hands out a remote control
 * only after a first ClientCount request has succeeded.
 */
#include "DaemonControl.h"

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <thread>
#include <utility>

#include "ole/OleOwners.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"

namespace ovlen_demo {

namespace {

using ovlen::refdaemon::Config;
using ovlen::refdaemon::Counters;
using ovlen::refdaemon::Engine;
using ovlen::refdaemon::control::KeyRows;
namespace control = ovlen::refdaemon::control;

// Forwards each call unchanged. It keeps only a reference, so the engine must outlive it.
class EngineControl final : public DaemonControl {
 public:
  explicit EngineControl(Engine& engine) : m_engine(engine) {}

  Config GetConfig() override { return m_engine.GetConfig(); }
  void Configure(const Config& config) override { m_engine.Configure(config); }
  void SetUpdateRate(double updatesPerSecond) override { m_engine.SetUpdateRate(updatesPerSecond); }
  void ResetCounters() override { m_engine.ResetCounters(); }
  void Simulate(Event event) override {
    switch (event) {
      case Event::AgentFailed:
        m_engine.SimulateAgentFailed();
        break;
      case Event::AgentInitialized:
        m_engine.SimulateAgentInitialized();
        break;
      case Event::DaemonQuit:
        m_engine.SimulateDaemonQuit();
        break;
    }
  }
  bool Idle() override { return m_engine.Idle(); }
  KeyRows Keys() override { return m_engine.Keys(); }
  Counters Totals() override { return m_engine.Totals(); }
  uint64_t MessageCount(const std::wstring& name) override { return m_engine.MessageCount(name); }
  size_t ClientCount() override { return m_engine.ClientCount(); }

 private:
  Engine& m_engine;
};

// The control client hears the daemon's broadcasts (it has no topics, so
// only lifecycle events, which it has no listener for) and ignores them.
class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

// The VT_EMPTY payload for requests without arguments, and the starting point for SetUpdateRate's
// number.
VARIANT None() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// Calls block until the request returns. The connection can still be lost after construction, in
// which case a later call throws the failed HRESULT.
class RemoteControl final : public DaemonControl {
 public:
  explicit RemoteControl(const std::wstring& serviceId) {
    // A local copy, because the client is given a writable pointer to the name.
    std::wstring id = serviceId;
    m_client = std::make_unique<CRPCClientWrapper>(&m_listener, id.data(), nullptr);
  }

  // Why its transport's last connection attempt failed, for the connection wait.
  std::wstring LastConnectionFailure() const { return m_client->GetConnectionStatistics().lastFailure; }

  // The result of a ClientCount request, for the connection wait.
  HRESULT TryClientCount(size_t* count) {
    ovlen::ole::Variant reply;
    const HRESULT hr = Send(control::kClientCount, None(), reply.get());
    // Returned and not thrown, so that the connection wait can tell a missing connection from
    // other failures and try again.
    if (FAILED(hr)) return hr;
    if (reply->vt != VT_UI4) return E_UNEXPECTED;
    *count = reply->ulVal;
    return S_OK;
  }

  Config GetConfig() override {
    const ovlen::ole::Variant reply = Call(control::kGetConfig, None());
    Config config;
    // The request itself succeeded here; E_UNEXPECTED means that its reply could not be read as a
    // Config. The other readers below follow the same rule.
    if (!control::ReadConfig(*reply, &config)) AtlThrow(E_UNEXPECTED);
    return config;
  }
  void Configure(const Config& config) override {
    // The owner must stay alive through the call, which only borrows the VARIANT.
    const ovlen::ole::Variant payload = control::ConfigValue(config);
    Call(control::kConfigure, *payload);
  }
  void SetUpdateRate(double updatesPerSecond) override {
    VARIANT rate = None();
    rate.vt = VT_R8;
    rate.dblVal = updatesPerSecond;
    Call(control::kSetUpdateRate, rate);
  }
  void ResetCounters() override { Call(control::kResetCounters, None()); }
  void Simulate(Event event) override {
    // The last branch takes whatever is not one of the two agent events, so a new Event value
    // would be sent as kDaemonQuit unless it gets a branch here.
    const wchar_t* name = event == Event::AgentFailed        ? control::kAgentFailed
                          : event == Event::AgentInitialized ? control::kAgentInitialized
                                                             : control::kDaemonQuit;
    const CComVariant payload(name);
    // If the string could not be allocated the variant has another type, and this stops it from
    // being sent as the event name.
    if (payload.vt != VT_BSTR) AtlThrow(E_OUTOFMEMORY);
    Call(control::kSimulate, payload);
  }
  bool Idle() override {
    const ovlen::ole::Variant reply = Call(control::kIdle, None());
    if (reply->vt != VT_BOOL) AtlThrow(E_UNEXPECTED);
    // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
    return reply->boolVal != VARIANT_FALSE;
  }
  KeyRows Keys() override {
    const ovlen::ole::Variant reply = Call(control::kKeys, None());
    KeyRows rows;
    if (!control::ReadKeyTable(*reply, &rows)) AtlThrow(E_UNEXPECTED);
    return rows;
  }
  Counters Totals() override {
    const ovlen::ole::Variant reply = Call(control::kTotals, None());
    Counters counters;
    if (!control::ReadCounters(*reply, &counters)) AtlThrow(E_UNEXPECTED);
    return counters;
  }
  uint64_t MessageCount(const std::wstring& name) override {
    const CComVariant payload(name.c_str());
    if (payload.vt != VT_BSTR) AtlThrow(E_OUTOFMEMORY);
    const ovlen::ole::Variant reply = Call(control::kMessageCount, payload);
    // Message counts travel as 64-bit VT_UI8, while the client count above is a 32-bit VT_UI4; the
    // type must match exactly.
    if (reply->vt != VT_UI8) AtlThrow(E_UNEXPECTED);
    return reply->ullVal;
  }
  size_t ClientCount() override {
    size_t count = 0;
    // Shares the request with the connection wait, but throws where the wait would look at the
    // HRESULT.
    const HRESULT hr = TryClientCount(&count);
    if (FAILED(hr)) AtlThrow(hr);
    return count;
  }

 private:
  HRESULT Send(const wchar_t* name, const VARIANT& payload, VARIANT* reply) {
    // SendMessageSync takes a writable name, and the control names are constants, so each send
    // uses its own copy.
    std::wstring text(name);
    return m_client->SendMessageSync(text.data(), payload, reply);
  }
  // A request that must succeed; its reply.
  ovlen::ole::Variant Call(const wchar_t* name, const VARIANT& payload) {
    ovlen::ole::Variant reply;
    const HRESULT hr = Send(name, payload, reply.get());
    // Only failure codes throw; a success code such as S_FALSE still returns the reply, whose type
    // the caller then checks.
    if (FAILED(hr)) AtlThrow(hr);
    return reply;
  }

  IgnoringListener m_listener;
  std::unique_ptr<CRPCClientWrapper> m_client;  // after the listener: goes first
};

}  // namespace

std::unique_ptr<DaemonControl> MakeEngineControl(Engine& engine) { return std::make_unique<EngineControl>(engine); }

// Tries at least once, even with a wait of zero, then about every 50 ms. If attempts return at
// once and wait is 120 ms, they fall at 0, 50, 100 and 150 ms, and the last one throws because the
// deadline has passed.
std::unique_ptr<DaemonControl> MakeRemoteControl(const std::wstring& serviceId, std::chrono::milliseconds wait,
                                                 const std::atomic<bool>& interrupted, std::wstring* whyNot) {
  auto remote = std::make_unique<RemoteControl>(serviceId);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    size_t count = 0;
    const HRESULT hr = remote->TryClientCount(&count);
    if (SUCCEEDED(hr)) return remote;
    // Only kNotConnected is worth another try. Any other failure ends the wait at once, as does
    // the interrupted flag, which is looked at after each failed attempt.
    if (hr != OvlenRpc::kNotConnected || interrupted.load() || std::chrono::steady_clock::now() >= deadline) {
      // Read before the throw, because unwinding destroys remote and its statistics. On success
      // whyNot is left untouched.
      if (whyNot != nullptr) *whyNot = remote->LastConnectionFailure();
      AtlThrow(hr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ovlen_demo
