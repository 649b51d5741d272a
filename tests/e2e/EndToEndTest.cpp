// The whole road of a subscription, through the public batcher API, over the
// embedded reference daemon; the test thread is the window thread and pumps
// its messages so that listener calls arrive.
#include "EndToEndTestSupport.h"

namespace {

using namespace e2e_test;
using namespace std::chrono_literals;

// The source starts at rate zero, so the topic is in place before the first update. It runs until
// three entries arrive and is stopped again before anything is compared, since a running source
// could move the sequence and value between two reads.
TEST_F(EndToEndTest, ASubscriptionDeliversDataToItsListenerAndAFetchReturnsIt) {
  FetchingListener listener(batcher.get());
  Subscribe(&listener, 2, 41, Params(L"bid"));
  ASSERT_TRUE(WaitForTopics(1));
  engine->SetUpdateRate(200);
  ASSERT_TRUE(PumpUntil([&] { return listener.entries >= 3; }));
  ASSERT_TRUE(Drain());

  // The key combines the type, this process's id and the subscription id 41, so the test can
  // rebuild it and look up the same topic in the engine.
  const RequestKey key = ovlen::ComposeRequestKey(Type(2), GetCurrentProcessId(), 41);
  EXPECT_EQ(2, listener.lastType);
  ASSERT_EQ(1u, listener.byKey.size());
  EXPECT_EQ(key, listener.byKey.begin()->first);
  EXPECT_EQ(engine->Key(key)->sequence, listener.byKey[key].lastSequence);
  EXPECT_EQ(0u, listener.failedFetches);
  EXPECT_EQ(0u, listener.outOfOrder);

  // The current value by key, as the daemon holds it.
  CComVariant byId;
  batcher->GetUpdatedDataPerId(Type(2), key, byId);
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, byId.vt);
  // The first index picks the field of the reply and the second the entry, as in the listener's
  // fetch; a lookup by one key has its entry at 0.
  LONG valueAt[2] = {ovlen::protocol::kReplyValue, 0};
  CComVariant value;
  ASSERT_EQ(S_OK, SafeArrayGetElement(byId.parray, valueAt, &value));
  EXPECT_EQ(engine->Key(key)->value, value.dblVal);

  // Nobody subscribed key + 1, so the lookup must leave the variant empty instead of returning a
  // neighbour's data.
  CComVariant unknown;
  batcher->GetUpdatedDataPerId(Type(2), key + 1, unknown);
  EXPECT_EQ(VT_EMPTY, unknown.vt);
}

// Only the smallest key's listener of a type is told, once per notice.
TEST_F(EndToEndTest, TwoSubscriptionsOfOneTypeNotifyTheSmallestKeysListenerOncePerNotice) {
  // The listener with id 9 subscribes before the one with id 4, so choosing the first subscriber
  // instead of the smallest key would fail here. The second type shows that the choice is made per
  // type.
  FetchingListener small(batcher.get()), large(batcher.get()), otherType(batcher.get());
  Subscribe(&large, 3, 9, Params(L"b"));
  Subscribe(&small, 3, 4, Params(L"a"));
  Subscribe(&otherType, 5, 1, Params(L"c"));
  ASSERT_TRUE(WaitForTopics(3));
  engine->SetUpdateRate(3000);
  ASSERT_TRUE(PumpUntil([&] { return small.entries >= 200 && otherType.entries >= 100; }));
  ASSERT_TRUE(Drain());

  EXPECT_EQ(0u, large.notices);
  EXPECT_EQ(engine->TypeTotals(3).noticesSent, small.notices);
  EXPECT_EQ(engine->TypeTotals(5).noticesSent, otherType.notices);
  EXPECT_EQ(engine->TypeTotals(3).entriesDelivered, small.entries);
  EXPECT_EQ(2u, small.byKey.size());  // the fetch returns both keys' data
  EXPECT_LT(small.notices, engine->TypeTotals(3).updatesProduced);  // notices coalesce
}

// Id 1 is the smaller key, so keeper is told for both subscriptions and fetches both keys' data.
// That is why the cancelled key is followed through keeper.byKey, and why the other listener's
// notices stay at zero to the end.
TEST_F(EndToEndTest, CancelStopsThatKeysDataAndAResubscriptionBringsItBack) {
  FetchingListener keeper(batcher.get()), cancelled(batcher.get());
  Subscribe(&keeper, 1, 1, Params(L"kept"));
  Subscribe(&cancelled, 1, 2, Params(L"gone"));
  ASSERT_TRUE(WaitForTopics(2));
  const RequestKey gone = ovlen::ComposeRequestKey(Type(1), GetCurrentProcessId(), 2);
  engine->SetUpdateRate(1000);
  ASSERT_TRUE(PumpUntil([&] { return keeper.byKey[gone].entries >= 2; }));

  // The order matters: the topic count falling to one shows that the daemon took the cancellation
  // in, and the drain then fetches what was produced before it. Only after both is the count of
  // the cancelled key final and fit to be kept as the reference.
  batcher->Cancel(Type(1), LONG{2});
  ASSERT_TRUE(WaitForTopics(1));
  ASSERT_TRUE(Drain());
  const uint64_t before = keeper.byKey[gone].entries;
  EXPECT_FALSE(engine->Key(gone)->live);
  engine->SetUpdateRate(1000);
  const RequestKey kept = ovlen::ComposeRequestKey(Type(1), GetCurrentProcessId(), 1);
  const uint64_t keptBefore = keeper.byKey[kept].entries;
  // Five more entries of the kept key prove that the source ran and notices were fetched, so an
  // unchanged count for the cancelled key means that its data stopped, not that nothing happened.
  ASSERT_TRUE(PumpUntil([&] { return keeper.byKey[kept].entries >= keptBefore + 5; }));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(before, keeper.byKey[gone].entries);

  // Subscribed again: a fresh series of that key reaches the listener.
  Subscribe(&cancelled, 1, 2, Params(L"back"));
  ASSERT_TRUE(WaitForTopics(2));
  // Cleared while the source is stopped, so no entry of the new series is lost. With an old
  // lastSequence of 40, a new series starting at 1 would be counted as out of order; from 0 it is
  // not.
  keeper.byKey[gone] = Received{};
  engine->SetUpdateRate(1000);
  ASSERT_TRUE(PumpUntil([&] { return keeper.byKey[gone].entries >= 2; }));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(engine->Key(gone)->sequence, keeper.byKey[gone].lastSequence);
  EXPECT_EQ(0u, keeper.outOfOrder);
  EXPECT_EQ(0u, cancelled.notices);
}

TEST_F(EndToEndTest, TheMirqStatusGoesFromUnknownToPendingToSucceeded) {
  // The fixture's batcher is released first, so that the new delay is configured with no client
  // connected and applies to the batcher that Start creates. The 400 ms leave the pump time to
  // observe the pending state before success replaces it.
  Release();
  ovlen::refdaemon::Config c = QuietConfig();
  c.mirqDelay = 400ms;
  engine->Configure(c);
  Start();
  EXPECT_EQ(Batcher::MIRQ_STATUS_UNKNOWN, batcher->GetMirqStatus());  // nothing dispatched yet
  ASSERT_TRUE(PumpUntil([&] { return batcher->GetMirqStatus() != Batcher::MIRQ_STATUS_UNKNOWN; }));
  EXPECT_EQ(Batcher::MIRQ_STATUS_PENDING, batcher->GetMirqStatus());
  ASSERT_TRUE(PumpUntil([&] { return batcher->GetMirqStatus() == Batcher::MIRQ_STATUS_SUCCEEDED; }));
}

TEST_F(EndToEndTest, TheThreeLifecycleEventsReachEveryLifecycleListener) {
  CountingEventsListener first, second;
  batcher->AddNQEventsListener(&first);
  batcher->AddNQEventsListener(&second);
  engine->SimulateAgentInitialized();
  engine->SimulateAgentFailed();
  engine->SimulateDaemonQuit();
  ASSERT_TRUE(PumpUntil([&] { return first.events.size() == 3 && second.events.size() == 3; }));
  // The expected order is the order of the three Simulate calls, so this checks sequence as well
  // as arrival. The batcher holds plain pointers to these locals, hence their removal before the
  // test body ends.
  const std::vector<std::wstring> expected{L"initialized", L"failed", L"closed"};
  EXPECT_EQ(expected, first.events);
  EXPECT_EQ(expected, second.events);
  batcher->RemoveNQEventsListener(&first);
  batcher->RemoveNQEventsListener(&second);
}

TEST_F(EndToEndTest, PassThroughMessagesRoundTrip) {
  // Sync, unhandled: the daemon echoes the envelope {type, payload}.
  wchar_t echo[] = L"Echo";
  VARIANT result;
  VariantInit(&result);
  CComVariant text(L"hello");
  batcher->SendMessageSync(Type(6), echo, text, result);
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, result.vt);
  // Element 0 is the type and element 1 the payload. Comparing CComVariants compares their vt
  // first, so the type must come back as VT_I4, not just as some number equal to 6.
  CComVariant type = batcher_test::Element(result.parray, 0);
  CComVariant payload = batcher_test::Element(result.parray, 1);
  EXPECT_EQ(CComVariant(6), type);
  EXPECT_EQ(text, payload);
  VariantClear(&result);
}

// A scalar of every by-value type, with value bits that tell the type's
// width (a sign bit, a high byte) apart from a narrower or wider one.
std::vector<CComVariant> EveryByValueScalar() {
  std::vector<CComVariant> out;
  // Writes all eight bytes of the union and then sets the type. On a little-endian machine the
  // narrower members read the low bytes: VT_I2 with 0x8001 is -32767, but would be 32769 if
  // widened without its sign and 1 if cut to a byte. Attach moves the variant into the vector's
  // element without a copy.
  auto bits = [&out](VARTYPE vt, uint64_t value) {
    VARIANT v;
    VariantInit(&v);
    std::memcpy(&v.llVal, &value, sizeof value);
    v.vt = vt;
    out.emplace_back();
    out.back().Attach(&v);
  };
  bits(VT_EMPTY, 0);
  bits(VT_NULL, 0);
  bits(VT_BOOL, 0xFFFF);
  bits(VT_I1, 0x80);
  bits(VT_UI1, 0xFE);
  bits(VT_I2, 0x8001);
  bits(VT_UI2, 0xFFFE);
  bits(VT_I4, 0x80000001u);
  bits(VT_UI4, 0xFFFFFFFEu);
  bits(VT_INT, 0x80000001u);
  bits(VT_UINT, 0xFFFFFFFEu);
  bits(VT_I8, 0x8000000000000001ull);
  bits(VT_UI8, 0xFFFFFFFFFFFFFFFEull);
  bits(VT_R4, 0xC0100000u);               // -2.25f
  bits(VT_R8, 0x3FF8000000000000ull);     // 1.5
  bits(VT_CY, 0xFFFFFFFFFFFFFF9Cull);     // -0.01
  bits(VT_DATE, 0x40E5F90800000000ull);   // 45000.25
  bits(VT_ERROR, 0x8002000Au);
  out.emplace_back(L"text \u00e9");
  VARIANT d;
  VariantInit(&d);
  // A DECIMAL covers the whole VARIANT, and its reserved word lies where vt is, so the type is
  // written after the other fields. The scale of 28 is the largest allowed, and the set top bit of
  // Hi32 makes all 96 bits count.
  d.decVal.scale = 28;
  d.decVal.sign = DECIMAL_NEG;
  d.decVal.Hi32 = 0x80000001u;
  d.decVal.Lo64 = 0x0123456789ABCDEFull;
  d.vt = VT_DECIMAL;  // over the DECIMAL's reserved word
  out.emplace_back();
  out.back().Attach(&d);
  return out;
}

// A one-dimensional array of `vt` whose two elements are copies of `value`.
CComVariant ArrayOfTwo(const VARIANT& value) {
  // Two elements from lower bound -1, so the valid indexes are -1 and 0; a bound that was reset to
  // 0 on the way would show.
  SAFEARRAYBOUND bound{2, -1};
  SAFEARRAY* psa = SafeArrayCreate(value.vt, 1, &bound);
  EXPECT_NE(nullptr, psa);
  for (LONG i = -1; i <= 0; ++i) {
    if (value.vt == VT_DECIMAL) {
      DECIMAL d = value.decVal;
      // In the copy this word still holds VT_DECIMAL from the variant, and an array element is a
      // plain DECIMAL without a type.
      d.wReserved = 0;
      EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, &d));
    } else if (value.vt == VT_BSTR) {
      // For strings SafeArrayPutElement takes the BSTR itself, not its address, and stores its own
      // copy.
      EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, value.bstrVal));
    } else {
      // The union's members share one address, and the array's element size decides how many bytes
      // are copied from it, from one for VT_I1 to eight for VT_I8.
      EXPECT_EQ(S_OK, SafeArrayPutElement(psa, &i, const_cast<LONG*>(&value.lVal)));
    }
  }
  VARIANT v;
  v.vt = static_cast<VARTYPE>(VT_ARRAY | value.vt);
  v.parray = psa;
  CComVariant owner;
  owner.Attach(&v);
  return owner;
}

TEST_F(EndToEndTest, EveryByValueTypeRoundTripsAsItself) {
  // Scalars, an array of each, and all the scalars in one VT_VARIANT array:
  // the daemon's echo of {type, payload} gives each back with its own type.
  std::vector<CComVariant> payloads = EveryByValueScalar();
  const size_t scalars = payloads.size();
  SAFEARRAYBOUND bound{static_cast<ULONG>(scalars), 0};
  SAFEARRAY* mixed = SafeArrayCreate(VT_VARIANT, 1, &bound);
  ASSERT_NE(nullptr, mixed);
  for (LONG i = 0; i < static_cast<LONG>(scalars); ++i) {
    // Putting a VARIANT copies it deeply, so the mixed array does not depend on the vector, which
    // grows below.
    ASSERT_EQ(S_OK, SafeArrayPutElement(mixed, &i, &payloads[static_cast<size_t>(i)]));
  }
  for (size_t i = 0; i < scalars; ++i) {
    // The bound was taken before the loop, so the appended arrays are not wrapped again. VT_EMPTY
    // and VT_NULL cannot be element types: 20 scalars give 18 arrays, and with the mixed array 39
    // payloads are sent.
    if (payloads[i].vt != VT_EMPTY && payloads[i].vt != VT_NULL) payloads.push_back(ArrayOfTwo(payloads[i]));
  }
  VARIANT all;
  all.vt = VT_ARRAY | VT_VARIANT;
  all.parray = mixed;
  payloads.emplace_back();
  payloads.back().Attach(&all);
  wchar_t echo[] = L"Echo";
  for (const CComVariant& sent : payloads) {
    SCOPED_TRACE("vt " + std::to_string(sent.vt));
    VARIANT result;
    VariantInit(&result);
    batcher->SendMessageSync(Type(6), echo, sent, result);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, result.vt);
    const CComVariant payload = batcher_test::Element(result.parray, 1);
    // An empty string means no difference; otherwise the failure prints what differs.
    EXPECT_EQ("", variant_test::Difference(sent, payload));
    VariantClear(&result);
  }
}

TEST_F(EndToEndTest, PassThroughMessagesReachTheDaemonsHandlers) {
  if (engine->Local() == nullptr) GTEST_SKIP() << "handlers are set on an engine in this process";
  // Handled by name, both ways; the handler sees a copy of the envelope.
  VARIANT result;
  std::mutex mutex;
  std::vector<std::wstring> seen;
  // The handler captures the test's locals by reference and guards the list with the mutex. The
  // text is element 1 of the envelope, and reply is null when no answer is wanted, so it is
  // checked before the answer is moved into it.
  engine->Local()->SetHandler(L"Quote", [&](const ovlen::refdaemon::Request& r, VARIANT* reply) -> HRESULT {
    CComVariant inner;
    LONG one = 1;
    if (r.payload.vt == (VT_ARRAY | VT_VARIANT)) SafeArrayGetElement(r.payload.parray, &one, &inner);
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::wstring(r.sync ? L"sync:" : L"async:") + (inner.vt == VT_BSTR ? inner.bstrVal : L"?"));
    }
    if (reply != nullptr) return CComVariant(L"quoted").Detach(reply);
    return S_OK;
  });
  wchar_t quote[] = L"Quote";
  CComVariant async(L"first");
  batcher->SendMessageAsync(Type(6), quote, async);
  VariantInit(&result);
  batcher->SendMessageSync(Type(6), quote, CComVariant(L"second"), result);
  EXPECT_EQ(CComVariant(L"quoted"), CComVariant(result));
  VariantClear(&result);
  // An asynchronous send gives no answer to wait for, so the engine's message count tells when
  // both have arrived.
  ASSERT_TRUE(WaitUntil([&] { return engine->MessageCount(L"Quote") == 2; }));

  // No handler is set under this name; the message must still be counted, and must not show up in
  // the list.
  wchar_t note[] = L"Note";
  batcher->SendMessageAsync(Type(6), note, async);
  ASSERT_TRUE(WaitUntil([&] { return engine->MessageCount(L"Note") == 1; }));
  std::lock_guard<std::mutex> lock(mutex);
  // The two sends may be handled in either order, so the list is sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::wstring>{L"async:first", L"sync:second"}), seen);
}

TEST_F(EndToEndTest, ABatcherIsReleasedAndANewOneCreatedWhileTheDaemonRuns) {
  {
    FetchingListener listener(batcher.get());
    Subscribe(&listener, 4, 1, Params(L"x"));
    ASSERT_TRUE(WaitForTopics(1));
    engine->SetUpdateRate(500);
    ASSERT_TRUE(PumpUntil([&] { return listener.entries >= 2; }));
    // Released with a live subscription and the source running (the
    // listener's registry entry goes first: it outlives the batcher).
    batcher->Cancel(Type(4), LONG{1});
    Release();
  }
  EXPECT_EQ(0u, engine->ClientCount());
  EXPECT_EQ(0u, engine->Totals().topicsLive);

  Start();
  // A new listener is needed because it keeps a raw pointer to the batcher it fetches from. The
  // source still runs at 500, so data flows without another SetUpdateRate.
  FetchingListener listener(batcher.get());
  Subscribe(&listener, 4, 1, Params(L"y"));
  ASSERT_TRUE(WaitForTopics(1));
  ASSERT_TRUE(PumpUntil([&] { return listener.entries >= 2; }));
  ASSERT_TRUE(PumpUntil([&] { return batcher->GetMirqStatus() == Batcher::MIRQ_STATUS_SUCCEEDED; }));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(1u, listener.byKey.size());
  EXPECT_EQ(0u, listener.outOfOrder);
}

// Sanitizers and wine run slower: the soak is scaled down there, and
// OVLEN_E2E_SOAK_KEYS / OVLEN_E2E_SOAK_MS override it.
struct SoakSize {
  LONG keys;
  int milliseconds;
  double rate;
};

// The sanitizer case is tested first, so it also wins on Windows. Nominally the sizes give
// 150,000, 400,000 and 1,500,000 updates, or 15, 40 and 150 for each of 10,000 keys. An override
// must still leave time for every key to be updated, which the soak expects.
SoakSize SoakSizeFor() {
#if defined(OVLEN_SANITIZER_thread) || defined(OVLEN_SANITIZER_address)
  SoakSize size{10000, 1500, 100000};
#elif defined(_WIN32)
  SoakSize size{10000, 2000, 200000};
#else
  SoakSize size{10000, 3000, 500000};
#endif
  if (const char* keys = std::getenv("OVLEN_E2E_SOAK_KEYS")) size.keys = std::atoi(keys);
  if (const char* ms = std::getenv("OVLEN_E2E_SOAK_MS")) size.milliseconds = std::atoi(ms);
  return size;
}

// Many keys over eight types at a high rate: once the source stops and every
// notice is fetched, the listeners hold exactly what the daemon produced.
TEST_F(EndToEndTest, ASoakLosesNoUpdate) {
  const SoakSize size = SoakSizeFor();
  constexpr LONG kTypes = 8;
  std::vector<std::unique_ptr<FetchingListener>> listeners;
  for (LONG t = 0; t < kTypes; ++t) listeners.push_back(std::make_unique<FetchingListener>(batcher.get()));
  for (LONG id = 0; id < size.keys; ++id) {
    // Ids are dealt out in turn: id 0 goes to type 1, id 9 to type 2, and 10,000 keys make 1,250
    // per type. With one listener per type, it is the one told whichever of its keys is smallest.
    const LONG type = 1 + id % kTypes;
    Subscribe(listeners[type - 1].get(), type, id, CComVariant(static_cast<LONG>(id * 3)));
  }
  ASSERT_TRUE(WaitForTopics(static_cast<uint64_t>(size.keys)));

  engine->SetUpdateRate(size.rate);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(size.milliseconds);
  // Used as a timed pump: reaching the deadline is the aim, so the result is not checked.
  PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::milliseconds(size.milliseconds));
  ASSERT_TRUE(Drain());

  const auto totals = engine->Totals();
  uint64_t notices = 0, entries = 0, sequences = 0, failed = 0, outOfOrder = 0;
  size_t keysSeen = 0;
  for (const auto& l : listeners) {
    notices += l->notices;
    entries += l->entries;
    failed += l->failedFetches;
    outOfOrder += l->outOfOrder;
    keysSeen += l->byKey.size();
    for (const auto& [key, r] : l->byKey) {
      sequences += r.lastSequence;
      const auto state = engine->Key(key);
      ASSERT_TRUE(state.has_value());
      ASSERT_EQ(state->sequence, r.lastSequence) << std::hex << key;
      ASSERT_EQ(state->entriesDelivered, r.entries) << std::hex << key;
    }
  }
  RecordProperty("updates", std::to_string(totals.updatesProduced));
  EXPECT_GT(totals.updatesProduced, static_cast<uint64_t>(size.keys));
  EXPECT_EQ(static_cast<size_t>(size.keys), keysSeen);  // every key got data
  // Sequences count a key's updates from 1, so the last ones add up to the total: keys ending at
  // 15, 14 and 16 stand for 45 updates. Entries are compared separately, with what the daemon says
  // it delivered.
  EXPECT_EQ(totals.updatesProduced, sequences);         // every update is accounted for
  EXPECT_EQ(totals.entriesDelivered, entries);
  EXPECT_EQ(0u, failed);
  EXPECT_EQ(0u, outOfOrder);

  // The host's view of the same run.
  OvlenDeliveryStatistics stats;
  // Read after the drain and before TearDown cancels anything, so every subscription is still live
  // and no posted record is waiting to be dispatched.
  batcher->GetDeliveryStatistics(&stats);
  EXPECT_EQ(static_cast<ULONGLONG>(size.keys), stats.subscriptionsLive);
  EXPECT_EQ(0u, stats.subscriptionsQueued);
  EXPECT_GE(stats.flushes, 1u);
  EXPECT_GE(stats.rowsPerBatchMean, 1.0);
  EXPECT_EQ(0u, stats.failedSends);
  EXPECT_EQ(0u, stats.recordsDropped);
  EXPECT_EQ(stats.recordsPosted, stats.recordsDispatched);
  EXPECT_EQ(notices, stats.dataReadySamples);
  // A notice whose type's record still waited was folded into it.
  EXPECT_EQ(totals.noticesSent, notices + stats.recordsFolded);
  EXPECT_GT(stats.dataReadyP99Us, 0.0);
  EXPECT_LE(stats.dataReadyP50Us, stats.dataReadyP99Us);
  EXPECT_TRUE(stats.connected);
  EXPECT_EQ(0u, stats.connectionLosses);
}

}  // namespace
