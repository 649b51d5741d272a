// The demo's whole scenario, with its loss check, driven through the remote
// daemon control (the daemon's control requests sent by an RPC client) over
// the embedded transport, so that it needs no daemon process: the test
// thread is the window thread, as the demo's main thread is.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "DaemonControl.h"
#include "Options.h"
#include "Scenario.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "rpc/RpcTransport.h"

namespace {

using namespace std::chrono_literals;
namespace control = ovlen::refdaemon::control;
using ovlen::refdaemon::Engine;

struct ScenarioCase {
  const char* name;
  bool cancelHalf;
  long stallWindowMs = 0;  // the window thread stops pumping once a second
};

class RemoteScenarioTest : public ::testing::Test {
 protected:
  RemoteScenarioTest()
      : m_engine(std::make_shared<Engine>()), m_use(ovlen::refdaemon::EmbeddedDaemon::MakeFactory(m_engine)) {
    ovlen::refdaemon::InstallControlHandlers(*m_engine);
    m_options.ids = 200;
    m_options.types = 4;
    m_options.rate = 50;
    m_options.duration = 1.0;
    m_options.mirqDelayMs = 100;
    m_options.quiet = true;
  }

  int Run() {
    std::unique_ptr<ovlen_demo::DaemonControl> daemon = ovlen_demo::MakeRemoteControl(m_options.serviceId, 5s, m_interrupted);
    return ovlen_demo::RunScenario(m_options, *daemon, stdout, m_interrupted);
  }

  std::shared_ptr<Engine> m_engine;
  OvlenRpc::ScopedTransportFactory m_use;
  ovlen_demo::Options m_options;
  std::atomic<bool> m_interrupted{false};
};

class RemoteScenarioCases : public RemoteScenarioTest, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(RemoteScenarioCases, LosesNothing) {
  m_options.cancelHalf = GetParam().cancelHalf;
  m_options.stallWindowMs = GetParam().stallWindowMs;
  if (m_options.stallWindowMs > 0) m_options.duration = 2.5;  // two stalls
  EXPECT_EQ(0, Run());
  // The scenario drove this engine: it stopped the source and left no topic.
  EXPECT_EQ(0.0, m_engine->GetConfig().updatesPerSecond);
  EXPECT_GT(m_engine->Totals().updatesProduced, 0u);
  EXPECT_EQ(0u, m_engine->Totals().topicsLive);
  EXPECT_EQ(0u, m_engine->ClientCount());
}

// A daemon whose key table claims one update more per key than it made: the
// loss check, fed by the remote control, must fail the run.
TEST_F(RemoteScenarioTest, FailsWhenTheDaemonClaimsMoreThanItDelivered) {
  Engine* const engine = m_engine.get();
  m_engine->SetHandler(control::kKeys, [engine](const ovlen::refdaemon::Request&, VARIANT* reply) {
    control::KeyRows rows = engine->Keys();
    for (auto& row : rows) {
      ++row.second.updatesProduced;
      ++row.second.sequence;
    }
    *reply = control::KeyTable(rows).Release();
    return S_OK;
  });
  EXPECT_EQ(1, Run());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RemoteScenarioCases,
                         ::testing::Values(ScenarioCase{"Plain", false}, ScenarioCase{"CancelHalf", true},
                                           ScenarioCase{"StalledWindow", false, 300}),
                         [](const ::testing::TestParamInfo<ScenarioCase>& param) { return param.param.name; });

}  // namespace
