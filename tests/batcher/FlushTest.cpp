// The flush's sending step over a channel of the test's: batches cut under a
// message limit, rows no message can carry refused alone, sends that fail
// part way, and put-back records after failed builds.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "BatcherTestSupport.h"
#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "batcher/Flush.h"
#include "protocol/Messages.h"

namespace batcher_test {
namespace {

using Sent = ovlen::IBatchChannel::Sent;

// Every scalar cell costs 10 bytes, a BSTR 10 plus 1 per character (so a
// row may cost an odd number); VT_I2 has no form here. Sends are answered
// from a script, kTaken once it ends.
class TestChannel final : public ovlen::IBatchChannel {
 public:
  explicit TestChannel(size_t limit, size_t rows = SIZE_MAX) : m_limit(limit), m_rows(rows) {}
  size_t MaxElementBytes() const override { return m_limit; }
  size_t MaxRowsPerBatch() const override { return m_rows; }
  HRESULT MeasureElement(const VARIANT& cell, size_t* bytes) const override {
    if (cell.vt == VT_I2) {
#if defined(OVLEN_HAVE_STANDIN)
      // From the refusal on, every allocation fails until the next send.
      if (failAllocationsOnRefusal) ovlen::standin::InjectFailure("operator new", 1000000);
#endif
      return DISP_E_BADVARTYPE;
    }
    *bytes = 10 + (cell.vt == VT_BSTR ? SysStringLen(cell.bstrVal) : 0);
    return S_OK;
  }
  Sent Send(const wchar_t* name, VARIANT& batch, size_t rows) override {
#if defined(OVLEN_HAVE_STANDIN)
    if (failAllocationsOnRefusal) ovlen::standin::ClearFailures();
#endif
    const Sent answer = script.empty() ? Sent::kTaken : script.front();
    if (!script.empty()) script.erase(script.begin());
    Batch b{name, {}, {}};
    if (b.name == ovlen::protocol::kGetData) b.data = GetDataRows(batch);
    if (b.name == ovlen::protocol::kCancelTopics) b.cancels = CancelRows(batch);
    EXPECT_EQ(rows, b.name == ovlen::protocol::kGetData ? b.data.size() : b.cancels.size());
    if (answer == Sent::kTaken) taken.push_back(std::move(b));
    return answer;
  }

  struct Batch {
    std::wstring name;
    std::vector<DataRow> data;
    std::vector<CancelRow> cancels;
  };
  std::vector<Sent> script;
  std::vector<Batch> taken;
  bool failAllocationsOnRefusal = false;

 private:
  size_t m_limit;
  size_t m_rows;
};

std::vector<RequestKey> KeysOf(const std::vector<TestChannel::Batch>& batches) {
  std::vector<RequestKey> keys;
  for (const auto& b : batches) {
    for (const auto& r : b.data) keys.push_back(r.key);
    for (const auto& r : b.cancels) keys.push_back(r.key);
  }
  return keys;
}

void Flush(CPendingRequests& q, TestChannel& channel, ovlen::FlushTally* tally) {
  if (ovlen::SendCancellations(q, channel, tally)) ovlen::SendSubscriptions(q, channel, tally);
}

// Rows of 3 scalar cells cost 30 bytes: a limit of 100 holds 3 rows.
// The request thread lingers before a take only while a burst or a stream is
// under way: a lone request, or the first of a stream after a pause, goes at
// once.
TEST(BurstLinger, LingersForBurstsAndStreamsNeverForALoneRequest) {
  using ovlen::CBurstLinger;
  using std::chrono::microseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    size_t lastTaken;
    std::chrono::steady_clock::duration sinceFlush;
    bool lingers;
  };
  const Case cases[] = {
      {"a lone request right after a flush of one", 1, microseconds(1), false},
      {"the first request after an idle queue", 0, microseconds(1), false},
      {"a stream: a few records, the flush before just ended", CBurstLinger::kStreamRows, microseconds(10), true},
      {"a few records long ago", CBurstLinger::kStreamRows, CBurstLinger::kLinger, false},
      {"a large take, however long ago", CBurstLinger::kBurstRows, seconds(10), true},
      {"just under a large take, long ago", CBurstLinger::kBurstRows - 1, seconds(10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lingers, CBurstLinger::IsBurst(c.lastTaken, c.sinceFlush)) << c.name;
  }
}

TEST(Flush, CutsBatchesUnderTheLimitInKeyOrder) {
  CPendingRequests q;
  std::vector<RequestKey> want;
  for (RequestKey k = 20; k > 0; --k) {
    VARIANT p = I4(static_cast<LONG>(k));
    q.AddSubscription(Type(1), k * 7 % 23, &p);
  }
  for (RequestKey k = 1; k <= 20; ++k) want.push_back(k * 7 % 23);
  std::sort(want.begin(), want.end());
  for (RequestKey k = 100; k < 107; ++k) q.AddCancellation(k, true);
  TestChannel channel(100);
  ovlen::FlushTally tally;
  Flush(q, channel, &tally);
  // Cancellations (two cells, 20 bytes): five to a batch.
  ASSERT_EQ(2u + 7u, channel.taken.size());
  EXPECT_EQ(5u, channel.taken[0].cancels.size());
  EXPECT_EQ(2u, channel.taken[1].cancels.size());
  std::vector<RequestKey> keys = KeysOf({channel.taken.begin() + 2, channel.taken.end()});
  EXPECT_EQ(want, keys);
  for (size_t i = 2; i < channel.taken.size(); ++i) EXPECT_LE(channel.taken[i].data.size(), 3u);
  EXPECT_FALSE(tally.putBack);
  EXPECT_EQ(0u, q.QueuedSubscriptions());
}

// The row cap holds whether or not bytes are counted too (a limit far above
// what the rows take): cancellations first, then subscriptions.
TEST(Flush, CutsBatchesByRowCount) {
  for (const size_t limit : {SIZE_MAX, size_t{1000}}) {
    SCOPED_TRACE(limit);
    CPendingRequests q;
    VARIANT p = I4(1);
    for (RequestKey k = 1; k <= 10; ++k) q.AddSubscription(Type(1), k, &p);
    for (RequestKey k = 20; k < 25; ++k) q.AddCancellation(k, true);
    TestChannel channel(limit, 4);
    ovlen::FlushTally tally;
    Flush(q, channel, &tally);
    std::vector<size_t> sizes;
    for (const auto& b : channel.taken) sizes.push_back(b.data.size() + b.cancels.size());
    EXPECT_EQ((std::vector<size_t>{4, 1, 4, 4, 2}), sizes);
  }
}

// A batch may take the limit to the byte, never one byte more; a row alone
// may too, and one byte more is refused. Rows take 20 bytes of type and key
// and 10 plus its length for a BSTR: two rows of 20 and 20 characters total
// exactly 100.
TEST(Flush, ABatchTakesTheLimitToTheByte) {
  struct Case {
    const char* name;
    std::vector<size_t> chars;  // one row each
    std::vector<size_t> sizes;  // rows of each batch sent
    uint64_t refused;
  };
  const Case cases[] = {
      {"two rows of exactly the limit", {20, 20}, {2}, 0},
      {"two rows one byte over", {20, 21}, {1, 1}, 0},
      {"one row of exactly the limit", {70}, {1}, 0},
      {"one row one byte over", {71}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPendingRequests q;
    for (size_t i = 0; i < c.chars.size(); ++i) {
      CComVariant text(std::wstring(c.chars[i], L'x').c_str());
      q.AddSubscription(Type(1), i + 1, &text);
    }
    TestChannel channel(100);
    ovlen::FlushTally tally;
    Flush(q, channel, &tally);
    std::vector<size_t> sizes;
    for (const auto& b : channel.taken) sizes.push_back(b.data.size());
    EXPECT_EQ(c.sizes, sizes);
    EXPECT_EQ(c.refused, tally.refused);
  }
}

// A value without a wire form, or too large for a message, is refused on its
// own; its neighbours go, and a restore does not send it again.
TEST(Flush, RefusesRowsNoMessageCanCarryAlone) {
  TALQ::Logs::LogCapture log;
  CPendingRequests q;
  VARIANT i2;
  i2.vt = VT_I2;
  i2.iVal = 3;
  CComVariant big(std::wstring(100, L'x').c_str());
  VARIANT ok = I4(1);
  q.AddSubscription(Type(1), 1, &ok);
  q.AddSubscription(Type(2), 2, &i2);
  q.AddSubscription(Type(1), 3, &big);
  q.AddSubscription(Type(1), 4, &ok);
  TestChannel channel(100);
  ovlen::FlushTally tally;
  Flush(q, channel, &tally);
  EXPECT_EQ((std::vector<RequestKey>{1, 4}), KeysOf(channel.taken));
  EXPECT_EQ(2u, tally.refused);
  ASSERT_EQ(2u, log.Count());
  EXPECT_EQ(TALQ::Logs::LogApi::LogError, log.Lines()[0].api);
  EXPECT_NE(std::wstring::npos, log.Lines()[0].message.find(L"key 0x0000000000000002"));
  EXPECT_EQ(2u, q.LiveSubscriptions());
  size_t restored = 0;
  q.RestoreLive(&restored);
  EXPECT_EQ(2u, restored);
}

// A send that fails part way: while connected the failed batch and every
// later one go back, in order; for want of a daemon the rest is dropped (the
// restore brings it back).
TEST(Flush, ASendFailingPartWayPutsBackOrDropsTheRest) {
  struct Case {
    const char* name;
    Sent answer;
    bool putBack;
    std::vector<RequestKey> next;  // what the next flush sends
  };
  const Case cases[] = {
      {"refused while connected", Sent::kFailed, true, {4, 5, 6, 7}},
      {"no daemon", Sent::kNotConnected, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPendingRequests q;
    VARIANT p = I4(1);
    for (RequestKey k = 1; k <= 7; ++k) q.AddSubscription(Type(1), k, &p);
    TestChannel channel(100);
    channel.script = {Sent::kTaken, c.answer};
    ovlen::FlushTally tally;
    Flush(q, channel, &tally);
    EXPECT_EQ((std::vector<RequestKey>{1, 2, 3}), KeysOf(channel.taken));
    EXPECT_EQ(c.putBack, tally.putBack);
    EXPECT_EQ(c.putBack, q.TakeRetryPending());
    channel.taken.clear();
    Flush(q, channel, &tally);
    EXPECT_EQ(c.next, KeysOf(channel.taken));
    EXPECT_EQ(7u, q.LiveSubscriptions());
  }
}

// A cancellation batch refused while connected holds the subscriptions back
// with it; the next flush sends both, cancellations first.
TEST(Flush, RefusedCancellationsHoldTheSubscriptionsBack) {
  CPendingRequests q;
  VARIANT p = I4(1);
  q.AddCancellation(9, false);
  q.AddSubscription(Type(1), 9, &p);
  TestChannel channel(SIZE_MAX);
  channel.script = {Sent::kFailed};
  ovlen::FlushTally tally;
  Flush(q, channel, &tally);
  EXPECT_TRUE(channel.taken.empty());
  EXPECT_TRUE(tally.putBack);
  Flush(q, channel, &tally);
  ASSERT_EQ(2u, channel.taken.size());
  EXPECT_EQ(ovlen::protocol::kCancelTopics, channel.taken[0].name);
  EXPECT_EQ(ovlen::protocol::kGetData, channel.taken[1].name);
}

#if defined(OVLEN_HAVE_STANDIN)
// Memory runs out while a refusal is noted, after the subscriptions were
// taken: the refused key is still refused alone, and its neighbour goes now
// or, put back, with the next flush.
TEST(Flush, AFailedAllocationAfterTheTakeLosesNothing) {
  CPendingRequests q;
  VARIANT i2;
  i2.vt = VT_I2;
  i2.iVal = 3;
  VARIANT ok = I4(1);
  q.AddSubscription(Type(1), 1, &i2);
  q.AddSubscription(Type(1), 2, &ok);
  TestChannel channel(100);
  channel.failAllocationsOnRefusal = true;
  ovlen::FlushTally tally;
  bool threw = false;
  try {
    Flush(q, channel, &tally);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  ovlen::standin::ClearFailures();
  EXPECT_FALSE(threw);
  EXPECT_EQ(1u, tally.refused);
  EXPECT_EQ(tally.putBack, q.TakeRetryPending());
  channel.failAllocationsOnRefusal = false;
  Flush(q, channel, &tally);
  EXPECT_EQ((std::vector<RequestKey>{2}), KeysOf(channel.taken));
  EXPECT_EQ(0u, q.QueuedSubscriptions());
}

// After any number of failed builds a key is held once: its last request
// decides what the daemon gets.
TEST(Flush, PutBackRecordsHoldAKeyOnceAfterRepeatedFailures) {
  constexpr RequestKey J = 1, K = 2;
  struct Case {
    const char* name;
    bool endWithCancel;
    std::vector<RequestKey> sent;  // GetData keys of the final flush
    std::vector<CancelRow> cancels;
  };
  const Case cases[] = {
      {"ends cancelled", true, {J}, {{K, VARIANT_FALSE}}},
      {"ends subscribed", false, {J, K}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPendingRequests q;
    VARIANT p = I4(1);
    q.AddSubscription(Type(1), J, &p);
    q.AddSubscription(Type(1), K, &p);
    CComVariant out;
    ovlen::standin::InjectFailure("SafeArrayCreate");
    ASSERT_EQ(-1, ovlen::DrainSubscriptions(q, &out));
    q.AddCancellation(K, false);
    q.AddSubscription(Type(1), K, &p);
    // The cancellation goes; the subscriptions, merged with the put-back
    // records, fail to build again.
    ASSERT_EQ(1, ovlen::DrainCancellations(q, &out));
    ovlen::standin::InjectFailure("SafeArrayCreate");
    ASSERT_EQ(-1, ovlen::DrainSubscriptions(q, &out));
    if (c.endWithCancel) {
      q.AddCancellation(K, false);
    } else {
      VARIANT newer = I4(2);
      q.AddSubscription(Type(1), K, &newer);
    }
    TestChannel channel(SIZE_MAX);
    ovlen::FlushTally tally;
    Flush(q, channel, &tally);
    std::vector<RequestKey> sent;
    std::vector<CancelRow> cancels;
    for (const auto& b : channel.taken) {
      for (const auto& r : b.data) sent.push_back(r.key);
      cancels.insert(cancels.end(), b.cancels.begin(), b.cancels.end());
    }
    EXPECT_EQ(c.sent, sent);
    EXPECT_EQ(c.cancels, cancels);
    EXPECT_EQ(0u, q.QueuedSubscriptions());
  }
}
#endif

}  // namespace
}  // namespace batcher_test
