// The RPC client over the scripted daemon: sends, replies, callbacks, the
// closing gate, construction failures and the transport setting.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CountedService.h"
#include "TestVariants.h"
#include "module/OvlenModule.h"
#include "ole/OleOwners.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "testing/rpc/ScriptedDaemon.h"
#include "tools/Singleton.h"

#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

namespace {

using namespace std::chrono_literals;
using OvlenRpc::testing::ScopedScriptedDaemon;
using OvlenRpc::testing::ScriptedDaemon;
using OvlenRpc::testing::SendRecord;
using namespace test_variants;
using ovlen::refdaemon::EmbeddedDaemon;
using ovlen::refdaemon::Engine;
using ovlen::ole::Variant;

constexpr wchar_t kServiceId[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

// These tests stand the embedded reference daemon in for the local daemon,
// so that what a client falls to when nothing is set is observable without a
// daemon process.
const struct EmbeddedDaemonAsLocal {
  EmbeddedDaemonAsLocal() { OvlenRpc::RegisterTransport(OvlenRpc::kLocalTransport, EmbeddedDaemon::Factory()); }
} g_embeddedDaemonAsLocal;


// A 1-D VT_VARIANT array of VT_I4 values.
VARIANT Array(std::initializer_list<LONG> values) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), 0};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
  LONG i = 0;
  for (LONG value : values) {
    VARIANT element = I4(value);
    SafeArrayPutElement(array, &i, &element);
    ++i;
  }
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_ARRAY | VT_VARIANT;
  r.parray = array;
  return r;
}

std::vector<LONG> ArrayValues(const VARIANT& v) {
  std::vector<LONG> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr) return out;
  LONG lo = 0;
  LONG hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    Variant element;
    SafeArrayGetElement(v.parray, &i, element.get());
    out.push_back(element->vt == VT_I4 ? element->lVal : -999);
  }
  return out;
}

std::wstring BstrText(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal != nullptr ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"<none>";
}

std::atomic<int> g_order{0};

// Records callbacks; can hold a callback of one name until released.
class RecordingListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  struct Call {
    std::wstring first;
    std::wstring name;
    CComVariant payload;
    DWORD threadId;
  };

  LONG OnCallbackAsync(wchar_t* first, wchar_t* message, VARIANT& payload) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_calls.push_back(Call{first, message, CComVariant(payload), GetCurrentThreadId()});
    m_changed.notify_all();
    if (m_holdName == message) {
      m_holding = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
      m_holding = false;
    }
    leftAt = ++g_order;
    return m_result;
  }

  void HoldCallbacksNamed(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdName = name;
  }
  bool WaitUntilHolding(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_holding; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  void SetResult(LONG result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

  std::atomic<int> leftAt{0};

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  std::wstring m_holdName;
  bool m_holding = false;
  bool m_released = false;
  LONG m_result = S_OK;
};

class CountingEvents final : public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  LONG OnDaemonQuit() override { return ++quit, 0; }
  LONG OnAgentFailed() override { return ++failed, 0; }
  LONG OnAgentInitialized() override { return ++initialized, 0; }
  int Total() const { return quit + failed + initialized; }
  std::atomic<int> quit{0};
  std::atomic<int> failed{0};
  std::atomic<int> initialized{0};
};

// Constructs a client as the batcher does: from a temporary identifier and a
// services reference that are both given up right after.
std::unique_ptr<CRPCClientWrapper> MakeClient(CRPCClientWrapper::IQXRPCClientWrapperListener* listener,
                                              const wchar_t* serviceId = kServiceId) {
  std::wstring id(serviceId);
  IUnknown* services = TALQ::Tools::CSingleton<OvlenModule::COvlenModule>::GetInstance()->GetServices();
  std::unique_ptr<CRPCClientWrapper> client;
  try {
    client = std::make_unique<CRPCClientWrapper>(listener, id.data(), services);
  } catch (...) {
    services->Release();
    throw;
  }
  services->Release();
  std::fill(id.begin(), id.end(), L'X');
  return client;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// A services object whose transport lookup answers as told; it lives on the
// test's stack. Without a registry it answers only IUnknown.
class ScriptedServices final : public OvlenModule::IOvlenServiceRegistry {
 public:
  ScriptedServices(bool hasRegistry, HRESULT lookup, IUnknown* entry)
      : m_hasRegistry(hasRegistry), m_lookup(lookup), m_entry(entry) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    static const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    const bool registry = std::memcmp(&riid, &OvlenModule::IID_IOvlenServiceRegistry, sizeof(IID)) == 0;
    if (std::memcmp(&riid, &kIidUnknown, sizeof(IID)) == 0 || (registry && m_hasRegistry)) {
      *object = static_cast<OvlenModule::IOvlenServiceRegistry*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE SetService(const wchar_t*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetService(const wchar_t*, IUnknown** service) override {
    *service = m_entry;
    if (m_entry != nullptr) m_entry->AddRef();
    return m_lookup;
  }

  std::atomic<long> refs{1};

 private:
  const bool m_hasRegistry;
  const HRESULT m_lookup;
  IUnknown* const m_entry;
};
#pragma GCC diagnostic pop

class RpcClientTest : public ::testing::Test {
 protected:
  ScopedScriptedDaemon daemon;
  RecordingListener listener;
};

// ---------------------------------------------------------------- sends

TEST_F(RpcClientTest, KeepsItsOwnCopyOfTheServiceIdentifier) {
  auto client = MakeClient(&listener);
  EXPECT_EQ(daemon->ServiceIds(), std::vector<std::wstring>{kServiceId});
  Variant payload = Variant::Adopt(I4(1));
  EXPECT_EQ(daemon->DeliverCallback(L"Ready", *payload), S_OK);
  ASSERT_EQ(listener.Calls().size(), 1u);
  EXPECT_EQ(listener.Calls()[0].first, kServiceId);
}

TEST_F(RpcClientTest, SyncSendsReturnTheScriptedReplyAndResult) {
  auto client = MakeClient(&listener);
  Variant array = Variant::Adopt(Array({7, 8, 9}));
  Variant text = Variant::Adopt(Bstr(L"answer"));
  daemon->QueueReply(L"Fetch", S_OK, *array);
  daemon->QueueReply(L"Fetch", E_FAIL, *text);
  daemon->QueueReply(L"Fetch", S_FALSE);
  daemon->SetReply(L"Fetch", static_cast<HRESULT>(0x80070005L), I4(5));
  daemon->SetHandler(L"Custom", [](const SendRecord& send, VARIANT* reply) -> HRESULT {
    if (reply == nullptr) return E_UNEXPECTED;
    VariantInit(reply);
    reply->vt = VT_I4;
    reply->lVal = send.payload.lVal * 2;
    return S_FALSE;
  });
  wchar_t name[] = L"Fetch";
  wchar_t custom[] = L"Custom";
  wchar_t unscripted[] = L"Unscripted";

  {
    Variant reply;
    EXPECT_EQ(client->SendMessageSync(name, I4(0), reply.get()), S_OK);
    EXPECT_EQ(ArrayValues(*reply), (std::vector<LONG>{7, 8, 9}));
  }
  // The script keeps its own copy: the first reply's array is gone, the
  // second reply is intact.
  {
    Variant reply;
    EXPECT_EQ(client->SendMessageSync(name, I4(0), reply.get()), E_FAIL);
    EXPECT_EQ(BstrText(*reply), L"answer");
  }
  struct Case {
    wchar_t* name;
    LONG payload;
    HRESULT result;
    VARTYPE vt;
    LONG value;
  } cases[] = {
      {name, 0, S_FALSE, VT_I4, -7},                            // no value: reply untouched
      {name, 0, static_cast<HRESULT>(0x80070005L), VT_I4, 5},   // the name's default
      {name, 0, static_cast<HRESULT>(0x80070005L), VT_I4, 5},   // ... every time
      {custom, 21, S_FALSE, VT_I4, 42},                         // handler
      {unscripted, 0, S_OK, VT_I4, -7},                         // overall default
  };
  for (const auto& c : cases) {
    Variant reply = Variant::Adopt(I4(-7));
    EXPECT_EQ(client->SendMessageSync(c.name, I4(c.payload), reply.get()), c.result) << std::wstring(c.name).size();
    EXPECT_EQ(reply->vt, c.vt);
    EXPECT_EQ(reply->lVal, c.value);
  }
  daemon->SetDefaultReply(E_NOTIMPL);
  Variant reply;
  EXPECT_EQ(client->SendMessageSync(unscripted, I4(0), reply.get()), E_NOTIMPL);
}

TEST_F(RpcClientTest, SendsAreRecordedAsDeepCopiesAndPayloadsStayTheCallers) {
  auto client = MakeClient(&listener);
  wchar_t async[] = L"Post";
  wchar_t sync[] = L"FetchOne";

  VARIANT text = Bstr(L"payload text");
  VARIANT array = Array({1, 2, 3});
  EXPECT_EQ(client->SendMessageAsync(async, text), S_OK);
  Variant reply;
  EXPECT_EQ(client->SendMessageSync(sync, array, reply.get()), S_OK);
  // The client freed nothing: the caller's values are intact...
  EXPECT_EQ(BstrText(text), L"payload text");
  EXPECT_EQ(ArrayValues(array), (std::vector<LONG>{1, 2, 3}));
  // ... and the caller clears them right away.
  VariantClear(&text);
  VariantClear(&array);

  const auto sends = daemon->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].name, L"Post");
  EXPECT_FALSE(sends[0].sync);
  EXPECT_EQ(BstrText(sends[0].payload), L"payload text");
  EXPECT_EQ(sends[1].name, L"FetchOne");
  EXPECT_TRUE(sends[1].sync);
  EXPECT_EQ(ArrayValues(sends[1].payload), (std::vector<LONG>{1, 2, 3}));
  EXPECT_LT(sends[0].sequence, sends[1].sequence);
  EXPECT_EQ(sends[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(sends[0].connection, 1);
  EXPECT_EQ(daemon->SendsNamed(L"Post").size(), 1u);
}

TEST_F(RpcClientTest, ConcurrentSendsAreRecordedExactlyOnceEach) {
  auto client = MakeClient(&listener);
  constexpr int kThreads = 8;
  constexpr int kSends = 200;
  std::vector<DWORD> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = GetCurrentThreadId();
      wchar_t async[] = L"Async";
      wchar_t sync[] = L"Sync";
      for (int i = 0; i < kSends; ++i) {
        if (i % 2 == 0) {
          client->SendMessageAsync(async, I4(t * 1000 + i));
        } else {
          Variant reply;
          client->SendMessageSync(sync, I4(t * 1000 + i), reply.get());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(daemon->WaitForSends(L"", kThreads * kSends, 1s));
  const auto sends = daemon->Sends();
  ASSERT_EQ(sends.size(), static_cast<size_t>(kThreads * kSends));
  std::set<LONG> values;
  uint64_t last = 0;
  for (const auto& s : sends) {
    EXPECT_GT(s.sequence, last);
    last = s.sequence;
    const LONG value = s.payload.lVal;
    EXPECT_TRUE(values.insert(value).second) << value;
    EXPECT_EQ(s.threadId, ids[static_cast<size_t>(value / 1000)]);
    EXPECT_EQ(s.sync, value % 2 == 1);
    EXPECT_EQ(s.name, s.sync ? L"Sync" : L"Async");
  }
}

TEST_F(RpcClientTest, HeldSendsWaitUntilReleased) {
  auto client = MakeClient(&listener);
  daemon->BlockSends(L"Fetch");
  daemon->QueueReply(L"Fetch", S_FALSE, I4(3));
  std::atomic<bool> returned{false};
  HRESULT result = E_FAIL;
  Variant reply;
  std::thread sender([&] {
    wchar_t name[] = L"Fetch";
    result = client->SendMessageSync(name, I4(0), reply.get());
    returned = true;
  });
  ASSERT_TRUE(daemon->WaitUntilBlocked(L"Fetch", 1, 5s));
  // Other names pass.
  wchar_t other[] = L"Other";
  EXPECT_EQ(client->SendMessageAsync(other, I4(0)), S_OK);
  EXPECT_FALSE(returned.load());
  daemon->ReleaseSends(L"Fetch");
  sender.join();
  EXPECT_EQ(result, S_FALSE);
  EXPECT_EQ(reply->lVal, 3);
  // Recorded when it came in, before the one that overtook it.
  const auto sends = daemon->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].name, L"Fetch");
}

TEST_F(RpcClientTest, SendsWithoutATransportFailAndNoCallbackComes) {
  OvlenRpc::ScopedTransportFactory none(nullptr);
  OvlenRpc::RegisterTransport(OvlenRpc::kLocalTransport, nullptr);
  struct Restore {
    ~Restore() { OvlenRpc::RegisterTransport(OvlenRpc::kLocalTransport, EmbeddedDaemon::Factory()); }
  } restore;
  ASSERT_EQ(OvlenRpc::GetDefaultTransportFactory(), nullptr);
  auto client = MakeClient(&listener);
  wchar_t name[] = L"Post";
  EXPECT_EQ(client->SendMessageAsync(name, I4(0)), OvlenRpc::kNoTransport);
  Variant reply = Variant::Adopt(I4(-7));
  EXPECT_EQ(client->SendMessageSync(name, I4(0), reply.get()), OvlenRpc::kNoTransport);
  EXPECT_EQ(reply->lVal, -7);
  EXPECT_EQ(daemon->Connections(), 0);
}

// ---------------------------------------------------------------- callbacks

TEST_F(RpcClientTest, CallbacksAndDaemonEventsReachTheListeners) {
  auto client = MakeClient(&listener);
  CountingEvents events;

  // Daemon events before a listener is set go nowhere.
  EXPECT_EQ(daemon->DeliverDaemonQuit(), S_OK);
  client->SetDaemonEventsListener(&events);
  EXPECT_EQ(daemon->DeliverDaemonQuit(), S_OK);
  EXPECT_EQ(daemon->DeliverAgentFailed(), S_OK);
  EXPECT_EQ(ScriptedDaemon::RunOnNewThread([&] { return daemon->DeliverAgentInitialized(); }), S_OK);
  EXPECT_EQ(events.quit, 1);
  EXPECT_EQ(events.failed, 1);
  EXPECT_EQ(events.initialized, 1);
  client->SetDaemonEventsListener(nullptr);
  EXPECT_EQ(daemon->DeliverAgentFailed(), S_OK);
  EXPECT_EQ(events.failed, 1);

  Variant text = Variant::Adopt(Bstr(L"status"));
  EXPECT_EQ(daemon->DeliverCallback(L"Ready", I4(2)), S_OK);
  listener.SetResult(E_FAIL);
  EXPECT_EQ(daemon->DeliverCallbackOnNewThread(L"Status", *text), E_FAIL);
  const auto calls = listener.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, L"Ready");
  EXPECT_EQ(calls[0].payload.vt, VT_I4);
  EXPECT_EQ(calls[0].payload.lVal, 2);
  EXPECT_EQ(calls[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(calls[1].name, L"Status");
  EXPECT_EQ(BstrText(calls[1].payload), L"status");
  EXPECT_NE(calls[1].threadId, GetCurrentThreadId());
}

TEST_F(RpcClientTest, DaemonEventsListenerMayChangeWhileEventsFlow) {
  auto client = MakeClient(&listener);
  CountingEvents a;
  CountingEvents b;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread deliverer([&] {
    while (!stop) {
      daemon->DeliverAgentInitialized();
      ++delivered;
    }
  });
  for (int i = 0; i < 300; ++i) {
    client->SetDaemonEventsListener(i % 3 == 0 ? &a : (i % 3 == 1 ? &b : nullptr));
    std::this_thread::yield();
  }
  stop = true;
  deliverer.join();
  EXPECT_LE(a.Total() + b.Total(), delivered.load());
}

TEST_F(RpcClientTest, DestructorWaitsForTheCallbackInFlightAndDropsLaterOnes) {
  auto client = MakeClient(&listener);
  listener.HoldCallbacksNamed(L"Hold");
  std::thread inFlight([&] { daemon->DeliverCallback(L"Hold", I4(1)); });
  ASSERT_TRUE(listener.WaitUntilHolding(5s));

  std::atomic<int> destroyedAt{0};
  std::thread destroyer([&] {
    client.reset();
    destroyedAt = ++g_order;
  });
  // Once the gate is closed, callbacks are refused without reaching the
  // listener, while the destructor still waits for the one in flight.
  HRESULT probe = S_OK;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((probe = daemon->DeliverCallback(L"Probe", I4(2))) == S_OK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(probe, OvlenRpc::kDisconnected);
  const size_t callsAtClose = listener.Calls().size();
  EXPECT_EQ(daemon->DeliverCallback(L"Probe", I4(3)), OvlenRpc::kDisconnected);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(destroyedAt.load(), 0);

  listener.Release();
  inFlight.join();
  destroyer.join();
  EXPECT_LT(listener.leftAt.load(), destroyedAt.load());
  EXPECT_EQ(listener.Calls().size(), callsAtClose);
  for (const auto& call : listener.Calls()) {
    if (call.name == L"Probe") {
      EXPECT_EQ(call.payload.lVal, 2);  // only probes before the close
    }
  }
  // After the destructor, nothing is connected and nothing arrives.
  EXPECT_EQ(daemon->LiveConnections(), 0);
  EXPECT_EQ(daemon->DeliverCallback(L"Late", I4(4)), OvlenRpc::kDisconnected);
  EXPECT_EQ(daemon->DeliverDaemonQuit(), OvlenRpc::kDisconnected);
  EXPECT_EQ(listener.Calls().size(), callsAtClose);
}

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
