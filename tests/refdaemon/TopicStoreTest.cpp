// The engine's topic store alone, on one thread: subscriptions, cancels and
// replacements, the source's round robin, limited fetches, coalescing
// notices, the current entry, the counters, and a failed notice that must
// leave everything as it was.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ole/OleOwners.h"
#include "refdaemon/engine/TopicStore.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::protocol::DataEntry;
using ovlen::refdaemon::ClientId;
using ovlen::refdaemon::TopicStore;

using Sent = std::pair<ClientId, LONG>;

// Records the notices asked for (client, type); refuses the next `failures` of them.
class RecordingNotices final : public ovlen::refdaemon::NoticeSink {
 public:
  void Notice(ClientId client, LONG type) override {
    if (failures > 0) {
      --failures;
      throw std::bad_alloc();
    }
    sent.emplace_back(client, type);
  }
  std::vector<Sent> Take() { return std::exchange(sent, {}); }

  std::vector<Sent> sent;
  int failures = 0;
};

std::vector<uint64_t> KeysOf(const std::vector<DataEntry>& entries) {
  std::vector<uint64_t> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

class TopicStoreTest : public ::testing::Test {
 protected:
  TopicStoreTest() : store(notices) {
    store.AddClient(kFirst);
    store.AddClient(kSecond);
  }

  void Subscribe(ClientId client, LONG type, const std::vector<uint64_t>& keys) {
    for (uint64_t key : keys) store.Subscribe(client, type, key, ovlen::ole::Variant());
  }

  // Makes `count` updates one by one and names the key each went to (the
  // tests give each key to one client only).
  std::vector<uint64_t> ProduceEach(int count) {
    std::vector<uint64_t> order;
    for (int i = 0; i < count; ++i) {
      const auto before = store.Counts().Keys();
      store.Produce(1, kNow);
      const auto after = store.Counts().Keys();  // the same keys
      for (size_t k = 0; k < after.size(); ++k) {
        if (after[k].second.updatesProduced != before[k].second.updatesProduced) order.push_back(after[k].first);
      }
    }
    return order;
  }

  uint64_t Sequence(ClientId client, uint64_t key) const { return store.Current(client, key).value().sequence; }

  static constexpr ClientId kFirst = 1;
  static constexpr ClientId kSecond = 2;
  static constexpr uint64_t kNow = 1'700'000'000'000'000ull;

  RecordingNotices notices;
  TopicStore store;
};

TEST_F(TopicStoreTest, TheSourceGoesRoundRobinOverClientsAndKeys) {
  Subscribe(kFirst, 3, {30, 10});
  Subscribe(kSecond, 3, {20});
  store.AddClient(3);  // no topics: skipped
  EXPECT_EQ((std::vector<uint64_t>{10, 30, 20, 10, 30, 20}), ProduceEach(6));

  // The cursor survives removals: after 10 the next is the key after 10,
  // whether 10 itself or a whole client went meanwhile.
  EXPECT_EQ((std::vector<uint64_t>{10}), ProduceEach(1));
  store.Cancel(kFirst, 10);
  EXPECT_EQ((std::vector<uint64_t>{30, 20, 30}), ProduceEach(3));
  store.RemoveClient(kFirst);
  EXPECT_EQ((std::vector<uint64_t>{20, 20}), ProduceEach(2));
  store.RemoveClient(kSecond);
  store.Produce(5, kNow);  // nothing live: nothing made
  EXPECT_EQ(0u, store.LiveTopics());
  EXPECT_EQ(12u, store.Counts().Totals().updatesProduced);
}

TEST_F(TopicStoreTest, NoticesCoalescePerClientAndTypeUntilTheTypeIsFetched) {
  Subscribe(kFirst, 3, {1, 2});
  Subscribe(kFirst, 5, {3});
  Subscribe(kSecond, 3, {4});
  store.Produce(8, kNow);  // every topic twice
  EXPECT_EQ((std::vector<Sent>{{kFirst, 3}, {kFirst, 5}, {kSecond, 3}}), notices.Take());

  const auto entries = store.Fetch(kFirst, 3, 0);
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), KeysOf(entries));  // conflated, ascending
  EXPECT_EQ(2u, entries[0].sequence);
  EXPECT_EQ(kNow, entries[0].micros);
  EXPECT_TRUE(store.Fetch(kFirst, 3, 0).empty());

  // Only the fetched type of that client is announced again.
  store.Produce(4, kNow);
  EXPECT_EQ((std::vector<Sent>{{kFirst, 3}}), notices.Take());
  EXPECT_EQ(4u, store.Counts().Totals().noticesSent);
  EXPECT_EQ(3u, store.Counts().TypeTotals(3).noticesSent);
  EXPECT_EQ(1u, store.Counts().TypeTotals(5).noticesSent);
  EXPECT_TRUE(store.AnyPending());
}

// A fetch takes at most `limit` entries in key order (limit <= 0: all); the
// ones it leaves get a fresh notice although one is outstanding.
TEST_F(TopicStoreTest, ALimitedFetchLeavesTheRestPendingWithAFreshNotice) {
  const struct {
    LONG limit;
    std::vector<uint64_t> taken;
  } cases[] = {{0, {1, 2, 3, 4, 5}}, {-1, {1, 2, 3, 4, 5}}, {5, {1, 2, 3, 4, 5}}, {9, {1, 2, 3, 4, 5}}, {2, {1, 2}}};
  Subscribe(kFirst, 2, {5, 4, 3, 2, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    store.Produce(5, kNow);
    ASSERT_EQ((std::vector<Sent>{{kFirst, 2}}), notices.Take());
    EXPECT_EQ(c.taken, KeysOf(store.Fetch(kFirst, 2, c.limit)));
    const bool rest = c.taken.size() < 5;
    const std::vector<Sent> fresh = rest ? std::vector<Sent>{{kFirst, 2}} : std::vector<Sent>{};
    EXPECT_EQ(fresh, notices.Take());
    if (rest) {
      EXPECT_EQ((std::vector<uint64_t>{3, 4, 5}), KeysOf(store.Fetch(kFirst, 2, 0)));
    }
    EXPECT_FALSE(store.AnyPending());
  }
  EXPECT_EQ(6u, store.Counts().Totals().fetches);
  EXPECT_EQ(25u, store.Counts().Totals().entriesDelivered);
  EXPECT_EQ(5u, store.Counts().KeyOf(3)->entriesDelivered);
}

// The pending sets against a plain model: random subscriptions (some
// changing a topic's type), updates, cancels, disconnects and fetches with
// and without a limit. Every fetch must give the model's entries, and every
// key's delivered count must add up.
TEST_F(TopicStoreTest, PendingSetsMatchAPlainModelUnderRandomTraffic) {
  struct ModelTopic {
    LONG type = 0;
    DataEntry latest;
  };
  struct ModelClient {
    std::map<uint64_t, ModelTopic> topics;
    std::map<LONG, std::set<uint64_t>> pending;
  };
  std::map<ClientId, ModelClient> model{{kFirst, {}}, {kSecond, {}}};
  std::map<uint64_t, uint64_t> delivered;
  std::mt19937_64 random(7);
  const auto pick = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };
  for (int step = 0; step < 40000; ++step) {
    const ClientId id = pick(2) == 0 ? kFirst : kSecond;
    ModelClient& m = model[id];
    const uint64_t key = pick(48);
    const LONG type = static_cast<LONG>(1 + pick(3));
    switch (pick(10)) {
      case 0:
      case 1: {  // subscribe or replace
        store.Subscribe(id, type, key, ovlen::ole::Variant());
        auto [t, added] = m.topics.try_emplace(key);
        if (added) t->second.latest = DataEntry{key, TopicStore::InitialValue(key), 0, 0};
        if (!added && t->second.type != type && m.pending[t->second.type].erase(key) != 0) m.pending[type].insert(key);
        t->second.type = type;
        break;
      }
      case 2:  // cancel
        store.Cancel(id, key);
        if (const auto t = m.topics.find(key); t != m.topics.end()) {
          m.pending[t->second.type].erase(key);
          m.topics.erase(t);
        }
        break;
      case 3:
      case 4:
      case 5:
      case 6: {  // an update
        const double value = static_cast<double>(step);
        store.Update(id, key, value, kNow + static_cast<uint64_t>(step));
        if (const auto t = m.topics.find(key); t != m.topics.end()) {
          DataEntry& e = t->second.latest;
          e = DataEntry{key, value, e.sequence + 1, kNow + static_cast<uint64_t>(step)};
          m.pending[t->second.type].insert(key);
        }
        break;
      }
      case 7:
      case 8: {  // a fetch, limited or not
        const LONG limit = static_cast<LONG>(pick(6));
        std::vector<DataEntry> expected;
        std::set<uint64_t>& keys = m.pending[type];
        while (!keys.empty() && (limit == 0 || expected.size() < static_cast<size_t>(limit))) {
          expected.push_back(m.topics.at(*keys.begin()).latest);
          ++delivered[*keys.begin()];
          keys.erase(keys.begin());
        }
        ASSERT_EQ(expected, store.Fetch(id, type, limit)) << "step " << step;
        break;
      }
      default:  // a disconnect now and then
        if (pick(20) == 0) {
          store.RemoveClient(id);
          store.AddClient(id);
          m = ModelClient{};
        }
        break;
    }
  }
  bool anyPending = false;
  for (const auto& [id, m] : model) {
    for (const auto& [type, keys] : m.pending) anyPending = anyPending || !keys.empty();
  }
  EXPECT_EQ(anyPending, store.AnyPending());
  for (const auto& [key, state] : store.Counts().Keys()) EXPECT_EQ(delivered[key], state.entriesDelivered) << key;
}

TEST_F(TopicStoreTest, CancelAndDisconnectRemoveTopicsAndTheirPendingEntries) {
  Subscribe(kFirst, 1, {7, 8});
  Subscribe(kSecond, 1, {8});
  store.Produce(3, kNow);
  store.Cancel(kFirst, 7);
  store.Cancel(kFirst, 99);  // unknown: ignored
  EXPECT_FALSE(store.Counts().KeyOf(7)->live);
  EXPECT_EQ(2u, store.Counts().Totals().topicsLive);
  EXPECT_EQ((std::vector<uint64_t>{8}), KeysOf(store.Fetch(kFirst, 1, 0)));

  // A key stays live while another client has it.
  store.RemoveClient(kFirst);
  EXPECT_FALSE(store.HasClient(kFirst));
  EXPECT_TRUE(store.Counts().KeyOf(8)->live);
  EXPECT_EQ(1u, store.Counts().TypeTotals(1).topicsLive);
  store.Subscribe(kFirst, 1, 9, ovlen::ole::Variant());  // unknown client: ignored
  EXPECT_FALSE(store.Counts().KeyOf(9).has_value());
  EXPECT_TRUE(store.Fetch(kFirst, 1, 0).empty());
  EXPECT_EQ(1u, store.Counts().Totals().fetches);  // the unknown client's not counted

  // A re-subscription starts a fresh series.
  store.AddClient(kFirst);
  Subscribe(kFirst, 1, {7});
  const DataEntry fresh = store.Current(kFirst, 7).value();
  EXPECT_EQ((DataEntry{7, TopicStore::InitialValue(7), 0, 0}), fresh);
}

TEST_F(TopicStoreTest, AReplacedTopicKeepsItsSeriesAndMovesItsPendingEntry) {
  Subscribe(kFirst, 1, {7});
  store.Produce(3, kNow);
  notices.Take();
  Subscribe(kFirst, 2, {7});
  EXPECT_EQ((std::vector<Sent>{{kFirst, 2}}), notices.Take());
  EXPECT_EQ(0u, store.Counts().TypeTotals(1).topicsLive);
  EXPECT_EQ(1u, store.Counts().TypeTotals(2).topicsLive);
  EXPECT_EQ(1u, store.Counts().Totals().topicsLive);
  EXPECT_EQ(2, store.Counts().KeyOf(7)->type);
  EXPECT_TRUE(store.Fetch(kFirst, 1, 0).empty());
  const auto entries = store.Fetch(kFirst, 2, 0);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(3u, entries[0].sequence);

  // The same type again changes nothing but the parameters.
  Subscribe(kFirst, 2, {7});
  EXPECT_TRUE(notices.Take().empty());
  EXPECT_EQ(3u, Sequence(kFirst, 7));

  // Fetched, then moved to a type never used: its next update is pending there.
  Subscribe(kFirst, 3, {7});
  EXPECT_FALSE(store.AnyPending());
  store.Update(kFirst, 7, 1.5, kNow);
  EXPECT_EQ((std::vector<Sent>{{kFirst, 3}}), notices.Take());
  EXPECT_EQ((std::vector<DataEntry>{{7, 1.5, 4, kNow}}), store.Fetch(kFirst, 3, 0));
}

TEST_F(TopicStoreTest, TheCurrentEntryLeavesPendingEntriesAlone) {
  Subscribe(kFirst, 4, {5});
  EXPECT_EQ((DataEntry{5, TopicStore::InitialValue(5), 0, 0}), store.Current(kFirst, 5).value());
  store.Produce(1, kNow);
  const DataEntry current = store.Current(kFirst, 5).value();
  EXPECT_EQ(1u, current.sequence);
  EXPECT_EQ(kNow, current.micros);
  EXPECT_EQ(current.value, store.Counts().KeyOf(5)->value);
  EXPECT_FALSE(store.Current(kFirst, 6).has_value());
  EXPECT_FALSE(store.Current(kSecond, 5).has_value());
  EXPECT_EQ((std::vector<DataEntry>{current}), store.Fetch(kFirst, 4, 0));
}

TEST_F(TopicStoreTest, ResetZeroesTheCountsButTheLiveTopicsAndForgetsGoneKeys) {
  Subscribe(kFirst, 1, {1, 2});
  store.Produce(4, kNow);
  store.Fetch(kFirst, 1, 0);
  store.Cancel(kFirst, 2);
  store.ResetCounters();
  const auto totals = store.Counts().Totals();
  EXPECT_EQ(0u, totals.updatesProduced + totals.noticesSent + totals.fetches + totals.entriesDelivered);
  EXPECT_EQ(1u, totals.topicsLive);
  EXPECT_EQ(1u, store.Counts().TypeTotals(1).topicsLive);
  EXPECT_EQ(0u, store.Counts().TypeTotals(1).updatesProduced);
  ASSERT_EQ(1u, store.Counts().Keys().size());
  EXPECT_EQ(0u, store.Counts().KeyOf(1)->updatesProduced);
  EXPECT_EQ(2u, store.Counts().KeyOf(1)->sequence);  // the series goes on
  EXPECT_FALSE(store.Counts().KeyOf(2).has_value());
  // The live topic still counts into its key's node.
  store.Produce(1, kNow);
  EXPECT_EQ(1u, store.Counts().KeyOf(1)->updatesProduced);
}

// A notice that can't be sent fails the call that needed it, which then
// changes nothing: no update made, no type moved, no entry taken. So a
// pending topic always has its type's notice outstanding.
TEST_F(TopicStoreTest, AFailedNoticeLeavesTheStoreAsItWas) {
  Subscribe(kFirst, 1, {1});
  notices.failures = 1;
  EXPECT_THROW(store.Produce(1, kNow), std::bad_alloc);
  EXPECT_EQ(0u, Sequence(kFirst, 1));
  EXPECT_EQ(0u, store.Counts().Totals().updatesProduced);
  EXPECT_EQ(0u, store.Counts().Totals().noticesSent);
  EXPECT_FALSE(store.AnyPending());
  store.Produce(1, kNow);  // the next update is made and announced
  EXPECT_EQ((std::vector<Sent>{{kFirst, 1}}), notices.Take());

  // A pending topic that can't announce its new type keeps its old one.
  notices.failures = 1;
  EXPECT_THROW(store.Subscribe(kFirst, 2, 1, ovlen::ole::Variant()), std::bad_alloc);
  EXPECT_EQ(1u, store.Counts().TypeTotals(1).topicsLive);
  EXPECT_EQ(0u, store.Counts().TypeTotals(2).topicsLive);
  EXPECT_EQ(1, store.Counts().KeyOf(1)->type);

  // A limited fetch that can't announce the rest takes nothing.
  Subscribe(kFirst, 1, {2, 3});
  store.Produce(3, kNow);
  notices.failures = 1;
  EXPECT_THROW(store.Fetch(kFirst, 1, 1), std::bad_alloc);
  EXPECT_EQ(0u, store.Counts().Totals().fetches);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), KeysOf(store.Fetch(kFirst, 1, 0)));
}

ovlen::ole::Variant Text(const wchar_t* text) {
  ovlen::ole::Variant value;
  value->vt = VT_BSTR;
  value->bstrVal = SysAllocString(text);
  return value;
}

// A topic is counted as the store's share and what its parameters hold
// beyond the VARIANT: a string's bytes, an array's cells and what they hold.
// A fetch of everything when more is pending than one reply frame holds:
// the fetch takes what fits, its reply encodes, and the rest stays pending
// with a fresh notice, so that no entry is lost to a reply that can't be sent.
TEST(FetchOverAFrame, TakesWhatOneFrameHoldsAndLeavesTheRestPending) {
  RecordingNotices notices;
  TopicStore store(notices);
  store.AddClient(1);
  const uint64_t total = TopicStore::kMaxFetchEntries + 1000;
  for (uint64_t key = 0; key < total; ++key) {
    store.Subscribe(1, 3, key, ovlen::ole::Variant());
    store.Update(1, key, -1.0e300, UINT64_MAX);
  }
  ASSERT_EQ((std::vector<Sent>{{1, 3}}), notices.Take());

  std::vector<DataEntry> first = store.Fetch(1, 3, 0);
  ASSERT_EQ(TopicStore::kMaxFetchEntries, first.size());
  EXPECT_EQ((std::vector<Sent>{{1, 3}}), notices.Take());
  ovlen::ole::Variant reply;
  ASSERT_EQ(S_OK, ovlen::protocol::BuildDataReply(first, reply.get()));
  std::string frame;
  EXPECT_EQ(S_OK, ovlen::wire::AppendCallResult(UINT32_MAX, S_OK, *reply, &frame));

  const std::vector<DataEntry> rest = store.Fetch(1, 3, 0);
  ASSERT_EQ(1000u, rest.size());
  EXPECT_TRUE(notices.Take().empty());
  EXPECT_FALSE(store.AnyPending());
  for (uint64_t i = 0; i < total; ++i) {
    const DataEntry& e = i < first.size() ? first[i] : rest[i - first.size()];
    ASSERT_EQ((DataEntry{i, -1.0e300, 1, UINT64_MAX}), e);
  }
}

TEST(TopicBytes, CountWhatTheParametersHold) {
  const uint64_t bare = TopicStore::kTopicOverheadBytes;
  ovlen::ole::Variant number;
  number->vt = VT_I4;
  EXPECT_EQ(bare, TopicStore::TopicBytes(ovlen::ole::Variant().value()));
  EXPECT_EQ(bare, TopicStore::TopicBytes(number.value()));
  ovlen::ole::Variant text = Text(L"sixteen chars..."), empty = Text(L"");
  EXPECT_EQ(bare + SysStringByteLen(text->bstrVal) + 6, TopicStore::TopicBytes(text.value()));
  EXPECT_EQ(bare + 6, TopicStore::TopicBytes(empty.value()));

  // {text, {text}}: each string is counted inside its array.
  SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  ASSERT_NE(nullptr, inner);
  ASSERT_EQ(S_OK, VariantCopy(&static_cast<VARIANT*>(inner->pvData)[0], text.get()));
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  ASSERT_NE(nullptr, outer);
  auto* cells = static_cast<VARIANT*>(outer->pvData);
  ASSERT_EQ(S_OK, VariantCopy(&cells[0], text.get()));
  cells[1].vt = VT_ARRAY | VT_VARIANT;
  cells[1].parray = inner;
  ovlen::ole::Variant nested;
  nested->vt = VT_ARRAY | VT_VARIANT;
  nested->parray = outer;
  const uint64_t array = sizeof(SAFEARRAY) + sizeof(SAFEARRAYBOUND);
  const uint64_t string = SysStringByteLen(text->bstrVal) + 6;
  EXPECT_EQ(bare + (array + 2 * sizeof(VARIANT) + string) + (array + sizeof(VARIANT) + string),
            TopicStore::TopicBytes(nested.value()));
}

// The budget covers the topics of all the store's clients together; a
// subscription past it is refused and leaves everything as it was, and
// what cancels and disconnects free is taken again.
TEST_F(TopicStoreTest, ABudgetRefusesTopicsPastItAndTheRefusedChangeNothing) {
  const uint64_t bare = TopicStore::kTopicOverheadBytes;
  store.SetBudget(3 * bare);
  EXPECT_TRUE(store.Subscribe(kFirst, 1, 1, ovlen::ole::Variant()));
  EXPECT_TRUE(store.Subscribe(kFirst, 1, 2, ovlen::ole::Variant()));
  EXPECT_TRUE(store.Subscribe(kSecond, 1, 3, ovlen::ole::Variant()));
  EXPECT_EQ(3 * bare, store.HeldBytes());
  EXPECT_FALSE(store.Subscribe(kSecond, 1, 4, ovlen::ole::Variant()));
  EXPECT_EQ(3u, store.LiveTopics());
  EXPECT_FALSE(store.Counts().KeyOf(4).has_value());
  EXPECT_FALSE(store.Current(kSecond, 4).has_value());

  // At the budget a replacement is taken unless its parameters hold more.
  EXPECT_TRUE(store.Subscribe(kFirst, 2, 1, ovlen::ole::Variant()));
  EXPECT_EQ(2, store.Counts().KeyOf(1)->type);
  EXPECT_FALSE(store.Subscribe(kFirst, 3, 1, Text(L"longer")));
  EXPECT_EQ(2, store.Counts().KeyOf(1)->type);
  EXPECT_EQ(1u, store.Counts().TypeTotals(2).topicsLive);
  EXPECT_EQ(3 * bare, store.HeldBytes());

  store.Cancel(kFirst, 2);
  EXPECT_EQ(2 * bare, store.HeldBytes());
  EXPECT_TRUE(store.Subscribe(kSecond, 1, 4, ovlen::ole::Variant()));
  store.RemoveClient(kSecond);
  EXPECT_EQ(bare, store.HeldBytes());
  EXPECT_TRUE(store.Subscribe(kFirst, 1, 5, ovlen::ole::Variant()));
  EXPECT_TRUE(store.Subscribe(kFirst, 1, 6, ovlen::ole::Variant()));
  EXPECT_FALSE(store.Subscribe(kFirst, 1, 7, ovlen::ole::Variant()));

  store.SetBudget(0);  // none
  EXPECT_TRUE(store.Subscribe(kFirst, 1, 7, Text(L"anything")));
  EXPECT_EQ(4u, store.LiveTopics());
}

}  // namespace
