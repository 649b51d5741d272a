// What the end-to-end tests ask of the daemon besides the batcher's own
// traffic, over either transport: the engine in this process called
// directly, or ovlen-daemon in a child process reached through its control
// requests (refdaemon/Control.h) by an RPC client of its own.
//
// Counts are of the batcher's clients: the remote view leaves its own
// control connection out of ClientCount.
//
// Thread safety: the test thread only (the handlers SetHandler installs run
// on the engine's threads).
#ifndef OVLEN_TESTS_E2E_ENGINEVIEW_H_
#define OVLEN_TESTS_E2E_ENGINEVIEW_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ole/OleOwners.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "rpc/RPCClientWrapper.h"

namespace e2e {

using ovlen::refdaemon::Config;
using ovlen::refdaemon::Counters;
using ovlen::refdaemon::Engine;
using ovlen::refdaemon::KeyState;

class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual size_t ClientCount() = 0;
  virtual void Configure(const Config& config) = 0;
  virtual void SetUpdateRate(double updatesPerSecond) = 0;
  virtual bool Idle() = 0;
  virtual std::optional<KeyState> Key(uint64_t key) = 0;
  virtual Counters Totals() = 0;
  virtual Counters TypeTotals(LONG type) = 0;
  virtual uint64_t MessageCount(const std::wstring& name) = 0;
  virtual void SimulateAgentInitialized() = 0;
  virtual void SimulateAgentFailed() = 0;
  virtual void SimulateDaemonQuit() = 0;
  // The engine in this process, or null when it runs elsewhere.
  virtual Engine* Local() = 0;
};

class EmbeddedView final : public EngineView {
 public:
  explicit EmbeddedView(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
  size_t ClientCount() override { return m_engine->ClientCount(); }
  void Configure(const Config& config) override { m_engine->Configure(config); }
  void SetUpdateRate(double rate) override { m_engine->SetUpdateRate(rate); }
  bool Idle() override { return m_engine->Idle(); }
  std::optional<KeyState> Key(uint64_t key) override { return m_engine->Key(key); }
  Counters Totals() override { return m_engine->Totals(); }
  Counters TypeTotals(LONG type) override { return m_engine->TypeTotals(type); }
  uint64_t MessageCount(const std::wstring& name) override { return m_engine->MessageCount(name); }
  void SimulateAgentInitialized() override { m_engine->SimulateAgentInitialized(); }
  void SimulateAgentFailed() override { m_engine->SimulateAgentFailed(); }
  void SimulateDaemonQuit() override { m_engine->SimulateDaemonQuit(); }
  Engine* Local() override { return m_engine.get(); }

 private:
  const std::shared_ptr<Engine> m_engine;
};

// Every call fails the test (ADD_FAILURE) and gives a neutral value when the
// control request fails.
class RemoteView final : public EngineView {
 public:
  explicit RemoteView(std::wstring serviceId) {
    m_client = std::make_unique<CRPCClientWrapper>(&m_listener, serviceId.data(), nullptr);
  }

  size_t ClientCount() override {
    const auto reply = Call(ovlen::refdaemon::control::kClientCount, None());
    return reply->vt == VT_UI4 && reply->ulVal > 0 ? reply->ulVal - 1 : 0;
  }
  void Configure(const Config& config) override {
    Call(ovlen::refdaemon::control::kConfigure, ovlen::refdaemon::control::ConfigValue(config).value());
  }
  void SetUpdateRate(double rate) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = rate;
    Call(ovlen::refdaemon::control::kSetUpdateRate, v);
  }
  bool Idle() override {
    const auto reply = Call(ovlen::refdaemon::control::kIdle, None());
    return reply->vt == VT_BOOL && reply->boolVal != VARIANT_FALSE;
  }
  std::optional<KeyState> Key(uint64_t key) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI8;
    v.ullVal = key;
    ovlen::ole::Variant reply;
    const HRESULT hr = Send(ovlen::refdaemon::control::kKey, v, reply.get());
    if (hr == S_FALSE) return std::nullopt;
    ovlen::refdaemon::control::KeyRows rows;
    if (FAILED(hr) || !ovlen::refdaemon::control::ReadKeyTable(reply.value(), &rows) || rows.size() != 1) {
      ADD_FAILURE() << "OvlenDaemon.Key failed: 0x" << std::hex << static_cast<ULONG>(hr);
      return std::nullopt;
    }
    return rows[0].second;
  }
  Counters Totals() override { return ReadCounters(Call(ovlen::refdaemon::control::kTotals, None())); }
  Counters TypeTotals(LONG type) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = type;
    return ReadCounters(Call(ovlen::refdaemon::control::kTypeTotals, v));
  }
  uint64_t MessageCount(const std::wstring& name) override {
    const CComVariant text(name.c_str());
    const auto reply = Call(ovlen::refdaemon::control::kMessageCount, text);
    return reply->vt == VT_UI8 ? reply->ullVal : 0;
  }
  void SimulateAgentInitialized() override { Simulate(ovlen::refdaemon::control::kAgentInitialized); }
  void SimulateAgentFailed() override { Simulate(ovlen::refdaemon::control::kAgentFailed); }
  void SimulateDaemonQuit() override { Simulate(ovlen::refdaemon::control::kDaemonQuit); }
  Engine* Local() override { return nullptr; }

 private:
  // Lifecycle broadcasts reach this client too; it has no use for them.
  class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
   public:
    LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
  };

  static VARIANT None() {
    VARIANT v;
    VariantInit(&v);
    return v;
  }
  HRESULT Send(const wchar_t* name, const VARIANT& payload, VARIANT* reply) {
    std::wstring text(name);
    return m_client->SendMessageSync(text.data(), payload, reply);
  }
  ovlen::ole::Variant Call(const wchar_t* name, const VARIANT& payload) {
    ovlen::ole::Variant reply;
    const HRESULT hr = Send(name, payload, reply.get());
    if (FAILED(hr)) ADD_FAILURE() << "control request failed: 0x" << std::hex << static_cast<ULONG>(hr);
    return reply;
  }
  void Simulate(const wchar_t* event) { Call(ovlen::refdaemon::control::kSimulate, CComVariant(event)); }
  static Counters ReadCounters(const ovlen::ole::Variant& reply) {
    Counters counters;
    if (!ovlen::refdaemon::control::ReadCounters(reply.value(), &counters)) ADD_FAILURE() << "bad counters";
    return counters;
  }

  IgnoringListener m_listener;
  std::unique_ptr<CRPCClientWrapper> m_client;  // after the listener: goes first
};

}  // namespace e2e

#endif  // OVLEN_TESTS_E2E_ENGINEVIEW_H_
