// The RPC client's construction failures and the transport setting.
#include "rpc_test_support.h"

namespace {

using namespace rpc_test;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- construction

TEST_F(RpcClientTest, FailedConnectionThrowsAndLeavesNothingBehind) {
#if defined(OVLEN_HAVE_STANDIN)
  const auto before = ovlen::standin::GetLiveObjects();
#endif
  daemon->FailNextConnects(static_cast<HRESULT>(0x80070005L));
  try {
    MakeClient(&listener);
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException& e) {
    EXPECT_EQ(static_cast<HRESULT>(e), static_cast<HRESULT>(0x80070005L));
  }
  EXPECT_EQ(daemon->ConnectAttempts(), 1);
  EXPECT_EQ(daemon->Connections(), 0);
  EXPECT_EQ(daemon->DeliverCallback(L"Ready", I4(1)), OvlenRpc::kDisconnected);
#if defined(OVLEN_HAVE_STANDIN)
  const auto after = ovlen::standin::GetLiveObjects();
  EXPECT_EQ(after.bstrs, before.bstrs);
  EXPECT_EQ(after.handles(), before.handles());
#endif
  // The next construction succeeds.
  auto client = MakeClient(&listener);
  EXPECT_EQ(daemon->LiveConnections(), 1);
  client.reset();
  EXPECT_EQ(daemon->LiveConnections(), 0);
  EXPECT_EQ(daemon->Connections(), 1);
}

// Only "nothing stored" (S_FALSE) selects the built-in daemon: a lookup that
// fails, or finds an entry that holds no factory, fails the construction
// with its HRESULT and connects nothing.
TEST_F(RpcClientTest, AFailedTransportLookupThrowsAndNeverFallsBackToTheBuiltInDaemon) {
  Engine& builtIn = EmbeddedDaemon::Instance();
  outside_test::CountedService foreign;  // a service that is no transport factory
  struct Case {
    const char* what;
    bool hasRegistry;
    HRESULT lookup;
    IUnknown* entry;
    HRESULT thrown;
  } cases[] = {
      {"out of memory", true, E_OUTOFMEMORY, nullptr, E_OUTOFMEMORY},
      {"failure", true, E_FAIL, nullptr, E_FAIL},
      {"access denied", true, static_cast<HRESULT>(0x80070005L), nullptr, static_cast<HRESULT>(0x80070005L)},
      {"an entry that is no factory", true, S_OK, &foreign, E_NOINTERFACE},
      {"no registry", false, S_OK, nullptr, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServices services(c.hasRegistry, c.lookup, c.entry);
    wchar_t id[] = L"id";
    try {
      CRPCClientWrapper client(&listener, id, &services);
      ADD_FAILURE() << "no exception; built-in clients: " << builtIn.ClientCount();
    } catch (const CAtlException& e) {
      EXPECT_EQ(static_cast<HRESULT>(e), c.thrown);
    }
    EXPECT_EQ(builtIn.ClientCount(), 0u);
    EXPECT_EQ(services.refs, 1);
    EXPECT_EQ(foreign.refs, 1);
  }
  EXPECT_EQ(daemon->ConnectAttempts(), 0);

  // Nothing stored: the built-in daemon.
  ScriptedServices none(true, S_FALSE, nullptr);
  wchar_t id[] = L"id";
  {
    CRPCClientWrapper client(&listener, id, &none);
    EXPECT_EQ(builtIn.ClientCount(), 1u);
  }
  EXPECT_EQ(builtIn.ClientCount(), 0u);
}

// Each allocation of the construction failing in turn: the construction
// throws (the lookup's failure as CAtlException) or connects the installed
// daemon, never the built-in one. Needs the stand-in's failure injection.
TEST_F(RpcClientTest, AnAllocationFailureDuringConstructionNeverConnectsTheBuiltInDaemon) {
#if !defined(OVLEN_HAVE_STANDIN)
  GTEST_SKIP() << "needs the stand-in's failure injection";
#else
  Engine& builtIn = EmbeddedDaemon::Instance();
  IUnknown* services = TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance()->GetServices();
  wchar_t id[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";
  int lookupFailures = 0;  // thrown as CAtlException before any connection attempt
  bool done = false;  // a construction made every allocation it needed
  for (int after = 0; after < 200 && !done; ++after) {
    SCOPED_TRACE(after);
    const int attemptsBefore = daemon->ConnectAttempts();
    std::unique_ptr<CRPCClientWrapper> client;
    HRESULT thrown = S_OK;
    bool atl = false;
    ovlen::standin::InjectFailure("operator new", 1, after);
    try {
      client = std::make_unique<CRPCClientWrapper>(&listener, id, services);
    } catch (const CAtlException& e) {
      thrown = e;
      atl = true;
    } catch (const std::bad_alloc&) {
      thrown = E_OUTOFMEMORY;
    }
    done = ovlen::standin::PendingFailures("operator new") > 0;
    ovlen::standin::ClearFailures();
    EXPECT_EQ(builtIn.ClientCount(), 0u);
    if (client) {
      EXPECT_EQ(daemon->LiveConnections(), 1);
    } else {
      EXPECT_EQ(thrown, E_OUTOFMEMORY);
      EXPECT_EQ(daemon->LiveConnections(), 0);
      if (atl && daemon->ConnectAttempts() == attemptsBefore) ++lookupFailures;
    }
  }
  EXPECT_TRUE(done);
  EXPECT_GT(lookupFailures, 0);
  services->Release();
#endif
}

TEST_F(RpcClientTest, TransportSettingLivesInTheModuleServices) {
  // The setting is an entry of the module's registry, seen from this binary.
  IUnknown* services = TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance()->GetServices();
  OvlenModule::IOvlenServiceRegistry* registry = nullptr;
  ASSERT_EQ(services->QueryInterface(OvlenModule::IID_IOvlenServiceRegistry, reinterpret_cast<void**>(&registry)), S_OK);
  IUnknown* entry = nullptr;
  EXPECT_EQ(registry->GetService(OvlenRpc::kTransportFactoryService, &entry), S_OK);
  ASSERT_NE(entry, nullptr);
  entry->Release();
  EXPECT_EQ(OvlenRpc::FindTransportFactory(services), daemon.shared());
  EXPECT_EQ(OvlenRpc::GetDefaultTransportFactory(), daemon.shared());

  {
    ScopedScriptedDaemon inner;
    auto client = MakeClient(&listener);
    EXPECT_EQ(inner->Connections(), 1);
    EXPECT_EQ(daemon->Connections(), 0);
  }
  // The outer daemon is back.
  auto client = MakeClient(&listener);
  EXPECT_EQ(daemon->Connections(), 1);
  // A null services object means the module's.
  wchar_t id[] = L"other";
  CRPCClientWrapper second(&listener, id, nullptr);
  EXPECT_EQ(daemon->Connections(), 2);
  EXPECT_EQ(daemon->ServiceIds().back(), L"other");

  registry->Release();
  services->Release();
}

}  // namespace
