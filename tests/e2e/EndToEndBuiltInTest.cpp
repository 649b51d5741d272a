// The built-in daemon: chosen by the environment alone, and never connected
// by a batcher whose construction failed.
#include "EndToEndTestSupport.h"

namespace {

using namespace e2e_test;
using namespace std::chrono_literals;

// Sets an environment variable for a scope (both runtimes read the CRT's).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    if (const char* was = std::getenv(name)) m_previous = was;
    Set(value);
  }
  ~ScopedEnvironment() { Set(m_previous ? m_previous->c_str() : nullptr); }

 private:
  void Set(const char* value) {
#if defined(_WIN32)
    _putenv_s(m_name, value == nullptr ? "" : value);
#else
    if (value == nullptr) unsetenv(m_name); else setenv(m_name, value, 1);
#endif
  }
  const char* const m_name;
  std::optional<std::string> m_previous;
};

// With no factory set, the local daemon's transport is the default; the
// embedded daemon is registered but used only when the environment chooses
// it, and a name nobody registered fails the construction.
TEST(EndToEndBuiltIn, TheEnvironmentChoosesTheEmbeddedDaemonAndNothingElseDoes) {
  {
    ScopedEnvironment unset(OvlenRpc::kTransportEnvironmentVariable, nullptr);
    EXPECT_EQ(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport), OvlenRpc::GetDefaultTransportFactory());
    EXPECT_EQ(EmbeddedDaemon::Factory(), OvlenRpc::FindRegisteredTransport(OvlenRpc::kEmbeddedTransport));
  }
  {
    ScopedEnvironment unknown(OvlenRpc::kTransportEnvironmentVariable, "elsewhere");
    try {
      Batcher::GetFunctionBatcher();
      ADD_FAILURE() << "constructed over an unknown transport";
    } catch (const CAtlException& e) {
      EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(e));
    }
  }
  ScopedEnvironment chosen(OvlenRpc::kTransportEnvironmentVariable, "embedded");
  ASSERT_EQ(EmbeddedDaemon::Factory(), OvlenRpc::GetDefaultTransportFactory());
  Engine& engine = EmbeddedDaemon::Instance();
  const double rate = engine.GetConfig().updatesPerSecond;
  engine.SetUpdateRate(500);
  {
    auto batcher = Batcher::GetFunctionBatcher();
    FetchingListener listener(batcher.get());
    batcher->Subscribe(&listener, Type(7), LONG{3}, Params(L"z"));
    EXPECT_TRUE(PumpUntil([&] { return listener.entries >= 2; }));
    EXPECT_EQ(1u, engine.ClientCount());
    batcher->Cancel(Type(7), LONG{3});
    EXPECT_TRUE(PumpUntil([&] { return engine.Totals().topicsLive == 0; }));
  }
  EXPECT_TRUE(WaitUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return engine.ClientCount() == 0; }));
  PumpPending();
  engine.SetUpdateRate(rate);
}

// Each allocation of the batcher's construction failing in turn, with a
// daemon installed: GetFunctionBatcher throws (CAtlException or bad_alloc,
// out of memory in either of its two spellings) or gives a batcher of the installed daemon; the
// embedded daemon is never connected instead, and a later call works.
// Needs the stand-in's failure injection.
TEST(EndToEndConstruction, AFailedAllocationNeverConnectsTheBatcherToTheEmbeddedDaemon) {
  REQUIRE_STANDIN();
#if defined(OVLEN_HAVE_STANDIN)
  OvlenRpc::testing::ScopedScriptedDaemon installed;
  Engine& builtIn = EmbeddedDaemon::Instance();
  const auto before = ovlen::standin::GetLiveObjects();
  int failures = 0;
  int atlFailures = 0;
  bool done = false;  // a construction made every allocation it needed
  for (int after = 0; after < 2000 && !done; ++after) {
    SCOPED_TRACE(after);
    std::shared_ptr<Batcher> batcher;
    HRESULT thrown = S_OK;
    ovlen::standin::InjectFailure("operator new", 1, after);
    try {
      batcher = Batcher::GetFunctionBatcher();
    } catch (const CAtlException& e) {
      thrown = e;
      ++atlFailures;
    } catch (const std::bad_alloc&) {
      thrown = E_OUTOFMEMORY;
    }
    done = ovlen::standin::PendingFailures("operator new") > 0;
    ovlen::standin::ClearFailures();
    EXPECT_EQ(0u, builtIn.ClientCount());
    if (batcher) {
      // Also when a failure was absorbed (a log line that could not be made).
      EXPECT_EQ(1, installed->LiveConnections());
      batcher.reset();
    } else {
      ++failures;
      EXPECT_TRUE(thrown == E_OUTOFMEMORY || thrown == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)) << thrown;
      EXPECT_EQ(0, installed->LiveConnections());
    }
    EXPECT_TRUE(WaitUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }));
    EXPECT_TRUE(WaitUntil([&] { return installed->LiveConnections() == 0; }));
    PumpPending();
  }
  EXPECT_TRUE(done);
  EXPECT_GT(failures, 0);
  EXPECT_GT(atlFailures, 0);
  // The failed constructions left no window and no event behind.
  EXPECT_EQ(before.windows, ovlen::standin::GetLiveObjects().windows);
  EXPECT_TRUE(WaitUntil([&] { return ovlen::standin::GetLiveObjects().events == before.events; }));

  // Nothing was left behind: the next batcher connects to the installed daemon.
  const int connections = installed->Connections();
  {
    auto batcher = Batcher::GetFunctionBatcher();
    ASSERT_TRUE(batcher);
    EXPECT_EQ(connections + 1, installed->Connections());
    EXPECT_EQ(0u, builtIn.ClientCount());
  }
  EXPECT_TRUE(WaitUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }));
  PumpPending();
#endif
}

}  // namespace
