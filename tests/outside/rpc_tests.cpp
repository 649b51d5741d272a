// The RPC client over the scripted daemon: sends, replies, callbacks and the
// closing gate.
#include "rpc_test_support.h"

namespace {

using namespace rpc_test;
using namespace std::chrono_literals;

// These tests stand the embedded reference daemon in for the local daemon,
// so that what a client falls to when nothing is set is observable without a
// daemon process.
const struct EmbeddedDaemonAsLocal {
  // Runs during static initialization, so the registration is in place before gtest starts the
  // first test.
  EmbeddedDaemonAsLocal() { OvlenRpc::RegisterTransport(OvlenRpc::kLocalTransport, EmbeddedDaemon::Factory()); }
} g_embeddedDaemonAsLocal;

// ---------------------------------------------------------------- sends

TEST_F(RpcClientTest, KeepsItsOwnCopyOfTheServiceIdentifier) {
  auto client = MakeClient(&listener);
  // MakeClient overwrites its identifier after construction, so the comparison with kServiceId
  // holds only if the text was copied. The one-element vector also shows that exactly one
  // connection was made.
  EXPECT_EQ(daemon->ServiceIds(), std::vector<std::wstring>{kServiceId});
  Variant payload = Variant::Adopt(I4(1));
  EXPECT_EQ(daemon->DeliverCallback(L"Ready", *payload), S_OK);
  ASSERT_EQ(listener.Calls().size(), 1u);
  // The first argument of a callback is the client's own service identifier, read from its copy
  // long after the temporary is gone.
  EXPECT_EQ(listener.Calls()[0].first, kServiceId);
}

TEST_F(RpcClientTest, SyncSendsReturnTheScriptedReplyAndResult) {
  auto client = MakeClient(&listener);
  Variant array = Variant::Adopt(Array({7, 8, 9}));
  Variant text = Variant::Adopt(Bstr(L"answer"));
  // Replies are chosen in this order: queued ones, one per send and first in first out, then the
  // name's standing reply, then the overall default. The three queued here serve the first three
  // Fetch sends, and the fourth gets the standing one.
  daemon->QueueReply(L"Fetch", S_OK, *array);
  daemon->QueueReply(L"Fetch", E_FAIL, *text);
  daemon->QueueReply(L"Fetch", S_FALSE);
  daemon->SetReply(L"Fetch", static_cast<HRESULT>(0x80070005L), I4(5));
  // A handler computes the reply from the recorded send: a payload of 21 comes back as 42.
  daemon->SetHandler(L"Custom", [](const SendRecord& send, VARIANT* reply) -> HRESULT {
    if (reply == nullptr) return E_UNEXPECTED;
    VariantInit(reply);
    reply->vt = VT_I4;
    reply->lVal = send.payload.lVal * 2;
    return S_FALSE;
  });
  // Writable arrays, because the send methods take wchar_t* and not string literals.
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
  // The rows run in order and depend on it: the first uses up the last queued Fetch reply, which
  // is why the next two reach the standing one.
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
    // Preset to -7, so a reply that was never written can be told from one that was.
    Variant reply = Variant::Adopt(I4(-7));
    // The message shows the length of the name, which tells the rows apart: 5 for Fetch, 6 for
    // Custom, 10 for Unscripted.
    EXPECT_EQ(client->SendMessageSync(c.name, I4(c.payload), reply.get()), c.result) << std::wstring(c.name).size();
    EXPECT_EQ(reply->vt, c.vt);
    EXPECT_EQ(reply->lVal, c.value);
  }
  // Replaces the overall default, which until now answered S_OK for names without a script.
  daemon->SetDefaultReply(E_NOTIMPL);
  Variant reply;
  EXPECT_EQ(client->SendMessageSync(unscripted, I4(0), reply.get()), E_NOTIMPL);
}

TEST_F(RpcClientTest, SendsAreRecordedAsDeepCopiesAndPayloadsStayTheCallers) {
  auto client = MakeClient(&listener);
  wchar_t async[] = L"Post";
  wchar_t sync[] = L"FetchOne";

  // Raw VARIANTs and not owning Variants, because the test decides itself when they are freed.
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
  // Both values are freed before the records are read, so the checks below pass only if the daemon
  // made deep copies of the string and the array.
  VariantClear(&array);

  const auto sends = daemon->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].name, L"Post");
  EXPECT_FALSE(sends[0].sync);
  EXPECT_EQ(BstrText(sends[0].payload), L"payload text");
  EXPECT_EQ(sends[1].name, L"FetchOne");
  EXPECT_TRUE(sends[1].sync);
  EXPECT_EQ(ArrayValues(sends[1].payload), (std::vector<LONG>{1, 2, 3}));
  // Sequence numbers follow the order in which the sends came in, whether sync or async.
  EXPECT_LT(sends[0].sequence, sends[1].sequence);
  // Even an async send reaches the daemon on the caller's own thread.
  EXPECT_EQ(sends[0].threadId, GetCurrentThreadId());
  // Connections are numbered from 1.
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
      // Each thread writes only its own slot, and the slots are read after the join, so no lock is
      // needed.
      ids[t] = GetCurrentThreadId();
      wchar_t async[] = L"Async";
      wchar_t sync[] = L"Sync";
      for (int i = 0; i < kSends; ++i) {
        if (i % 2 == 0) {
          // The value encodes its origin: thread 3 at i = 7 sends 3007. As i stays below 1000 no
          // two sends share a value, and 1000 being even keeps the parity of i.
          client->SendMessageAsync(async, I4(t * 1000 + i));
        } else {
          Variant reply;
          client->SendMessageSync(sync, I4(t * 1000 + i), reply.get());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The empty name counts sends of every name, here 8 * 200 = 1600.
  EXPECT_TRUE(daemon->WaitForSends(L"", kThreads * kSends, 1s));
  const auto sends = daemon->Sends();
  ASSERT_EQ(sends.size(), static_cast<size_t>(kThreads * kSends));
  std::set<LONG> values;
  uint64_t last = 0;
  for (const auto& s : sends) {
    // Starting from 0, this requires the list to be in strictly rising sequence order, with no
    // number used twice.
    EXPECT_GT(s.sequence, last);
    last = s.sequence;
    const LONG value = s.payload.lVal;
    // insert reports false for a value already seen. Together with the size check above, this
    // proves that each send was recorded once and none was lost.
    EXPECT_TRUE(values.insert(value).second) << value;
    // Decoding the value gives the sender back: 3007 / 1000 = 3 selects the thread, and the odd
    // value means it was a sync send.
    EXPECT_EQ(s.threadId, ids[static_cast<size_t>(value / 1000)]);
    EXPECT_EQ(s.sync, value % 2 == 1);
    EXPECT_EQ(s.name, s.sync ? L"Sync" : L"Async");
  }
}

TEST_F(RpcClientTest, HeldSendsWaitUntilReleased) {
  auto client = MakeClient(&listener);
  daemon->BlockSends(L"Fetch");
  daemon->QueueReply(L"Fetch", S_FALSE, I4(3));
  // Only this flag is read while the sender runs, so only it is atomic. result and reply are read
  // after the join.
  std::atomic<bool> returned{false};
  HRESULT result = E_FAIL;
  Variant reply;
  std::thread sender([&] {
    wchar_t name[] = L"Fetch";
    result = client->SendMessageSync(name, I4(0), reply.get());
    returned = true;
  });
  // Without this wait the checks below could run before the send has even reached the daemon, and
  // would prove nothing.
  ASSERT_TRUE(daemon->WaitUntilBlocked(L"Fetch", 1, 5s));
  // Other names pass.
  wchar_t other[] = L"Other";
  EXPECT_EQ(client->SendMessageAsync(other, I4(0)), S_OK);
  // The send for Other has come and gone while Fetch is still held.
  EXPECT_FALSE(returned.load());
  daemon->ReleaseSends(L"Fetch");
  // The join makes the sender's writes to result and reply visible here.
  sender.join();
  EXPECT_EQ(result, S_FALSE);
  EXPECT_EQ(reply->lVal, 3);
  // Recorded when it came in, before the one that overtook it.
  const auto sends = daemon->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].name, L"Fetch");
}

TEST_F(RpcClientTest, SendsWithoutATransportFailAndNoCallbackComes) {
  // Hides the fixture's daemon. The next line removes the local transport as well, since a client
  // with no factory set would otherwise fall back to it.
  OvlenRpc::ScopedTransportFactory none(nullptr);
  OvlenRpc::RegisterTransport(OvlenRpc::kLocalTransport, nullptr);
  struct Restore {
    // The local registration outlives the test, so it is put back on every way out, including the
    // early return of a failed ASSERT. The client is declared later and is therefore destroyed
    // first.
    ~Restore() { OvlenRpc::RegisterTransport(OvlenRpc::kLocalTransport, EmbeddedDaemon::Factory()); }
  } restore;
  ASSERT_EQ(OvlenRpc::GetDefaultTransportFactory(), nullptr);
  // A missing transport does not fail the construction; the sends report it.
  auto client = MakeClient(&listener);
  wchar_t name[] = L"Post";
  EXPECT_EQ(client->SendMessageAsync(name, I4(0)), OvlenRpc::kNoTransport);
  Variant reply = Variant::Adopt(I4(-7));
  EXPECT_EQ(client->SendMessageSync(name, I4(0), reply.get()), OvlenRpc::kNoTransport);
  // The preset value shows that a failed sync send leaves the reply alone.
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
  // Events may arrive on a thread that the client has never seen.
  EXPECT_EQ(ScriptedDaemon::RunOnNewThread([&] { return daemon->DeliverAgentInitialized(); }), S_OK);
  EXPECT_EQ(events.quit, 1);
  EXPECT_EQ(events.failed, 1);
  EXPECT_EQ(events.initialized, 1);
  // Null detaches the listener. This has to happen before the client goes away, because events is
  // declared after it and is destroyed first.
  client->SetDaemonEventsListener(nullptr);
  EXPECT_EQ(daemon->DeliverAgentFailed(), S_OK);
  EXPECT_EQ(events.failed, 1);

  Variant text = Variant::Adopt(Bstr(L"status"));
  EXPECT_EQ(daemon->DeliverCallback(L"Ready", I4(2)), S_OK);
  listener.SetResult(E_FAIL);
  // The listener's result travels back through the client to the daemon. Only this second callback
  // sees E_FAIL, as the first was delivered before SetResult.
  EXPECT_EQ(daemon->DeliverCallbackOnNewThread(L"Status", *text), E_FAIL);
  const auto calls = listener.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, L"Ready");
  EXPECT_EQ(calls[0].payload.vt, VT_I4);
  EXPECT_EQ(calls[0].payload.lVal, 2);
  // Callbacks run on the thread that delivers them and are not moved to another one.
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
    // Cycles through a, b and none. The last pass is i = 299, and 299 % 3 = 2 leaves null set, so
    // the client holds no pointer to a or b when they are destroyed ahead of it.
    client->SetDaemonEventsListener(i % 3 == 0 ? &a : (i % 3 == 1 ? &b : nullptr));
    std::this_thread::yield();
  }
  stop = true;
  // Only after the join are the totals and delivered final.
  deliverer.join();
  // An upper bound, not an equality: each event reaches at most one listener, and those that
  // arrive while null is set are counted by neither.
  EXPECT_LE(a.Total() + b.Total(), delivered.load());
}

TEST_F(RpcClientTest, DestructorWaitsForTheCallbackInFlightAndDropsLaterOnes) {
  auto client = MakeClient(&listener);
  listener.HoldCallbacksNamed(L"Hold");
  std::thread inFlight([&] { daemon->DeliverCallback(L"Hold", I4(1)); });
  // The callback has to be inside the listener before the destructor starts, or there would be
  // nothing for it to wait for.
  ASSERT_TRUE(listener.WaitUntilHolding(5s));

  std::atomic<int> destroyedAt{0};
  std::thread destroyer([&] {
    client.reset();
    // Takes its ticket once the destructor has returned. Until then destroyedAt stays 0.
    destroyedAt = ++g_order;
  });
  // Once the gate is closed, callbacks are refused without reaching the
  // listener, while the destructor still waits for the one in flight.
  HRESULT probe = S_OK;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // It is not known when the destroyer thread gets to run, so probes are sent until one is
  // refused. The deadline keeps the test from looping forever if the gate never closes.
  while ((probe = daemon->DeliverCallback(L"Probe", I4(2))) == S_OK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(probe, OvlenRpc::kDisconnected);
  // Probes accepted before the close were recorded too, so the number varies from run to run and
  // is noted here for the later comparisons.
  const size_t callsAtClose = listener.Calls().size();
  EXPECT_EQ(daemon->DeliverCallback(L"Probe", I4(3)), OvlenRpc::kDisconnected);
  // Gives a destructor that does not wait time to return and be caught by the next check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(destroyedAt.load(), 0);

  // Must come before the joins: the callback waits for this release and the destructor waits for
  // the callback, so neither thread could end otherwise.
  listener.Release();
  inFlight.join();
  destroyer.join();
  // The held callback is the last to leave, so leftAt holds its ticket. A lower number than
  // destroyedAt means it left before the destructor returned.
  EXPECT_LT(listener.leftAt.load(), destroyedAt.load());
  EXPECT_EQ(listener.Calls().size(), callsAtClose);
  for (const auto& call : listener.Calls()) {
    if (call.name == L"Probe") {
      // The payload tells the probes apart: 2 was sent while polling, 3 after the first refusal.
      EXPECT_EQ(call.payload.lVal, 2);  // only probes before the close
    }
  }
  // After the destructor, nothing is connected and nothing arrives.
  EXPECT_EQ(daemon->LiveConnections(), 0);
  EXPECT_EQ(daemon->DeliverCallback(L"Late", I4(4)), OvlenRpc::kDisconnected);
  // Daemon events are refused in the same way as callbacks once the connection is gone.
  EXPECT_EQ(daemon->DeliverDaemonQuit(), OvlenRpc::kDisconnected);
  EXPECT_EQ(listener.Calls().size(), callsAtClose);
}

}  // namespace
