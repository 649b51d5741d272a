// Shared by the engine's tests: a sink that records every call, batch and
// reply builders and readers, and a fixture with an engine of its own.
#ifndef OVLEN_TESTS_REFDAEMON_ENGINETESTSUPPORT_H_
#define OVLEN_TESTS_REFDAEMON_ENGINETESTSUPPORT_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Engine.h"
#include "testing/logging/LogCapture.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

// The failure tests need the stand-in's failure injection; they skip on the
// Windows build.
#if defined(OVLEN_HAVE_STANDIN)
#define REQUIRE_STANDIN() (void)0
#else
// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the code that needs the injection.
#define REQUIRE_STANDIN() GTEST_SKIP() << "needs the stand-in's failure injection"
#endif

namespace engine_test {

using namespace std::chrono_literals;
using ovlen::refdaemon::ClientId;
using ovlen::refdaemon::Config;
using ovlen::refdaemon::Engine;
using ovlen::refdaemon::MirqStep;

struct Call {
  std::wstring name;  // "" for a lifecycle event
  std::wstring event;
  CComVariant payload;
  DWORD threadId = 0;
};

// Records what the engine sends; optionally holds each call for a while.
class RecordingSink final : public ovlen::refdaemon::IClientSink {
 public:
  HRESULT OnCallback(const wchar_t* name, VARIANT& payload) override { return Record(name, L"", &payload); }
  HRESULT OnDaemonQuit() override { return Record(L"", L"quit", nullptr); }
  HRESULT OnAgentFailed() override { return Record(L"", L"failed", nullptr); }
  HRESULT OnAgentInitialized() override { return Record(L"", L"initialized", nullptr); }
  HRESULT OnRefused(const wchar_t* name, VARIANT& payload) override { return Record(name, L"refused", &payload); }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so a test can go through it while more calls come in.
    return m_calls;
  }
  std::vector<Call> Named(const std::wstring& name) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  // Counts calls of all names and events since the last Clear, not just one name. Calls already
  // recorded satisfy it at once, and on a timeout it returns false.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

  // While a call is held it is not yet in the list. `inside` is true from the start of the hold
  // until the call is recorded, so a test can act in the middle of a callback.
  std::atomic<int> holdMs{0};
  std::atomic<bool> inside{false};

 private:
  HRESULT Record(const wchar_t* name, const wchar_t* event, VARIANT* payload) {
    inside = true;
    // The sleep happens without the mutex, so readers are not blocked during a hold.
    if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs.load()));
    Call c{name, event, payload != nullptr ? CComVariant(*payload) : CComVariant(), GetCurrentThreadId()};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(c);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex straight away.
    m_changed.notify_all();
    inside = false;
    return S_OK;
  }

  // Mutable because the const readers must lock and wait as well.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

// A 2-D VARIANT batch of rows x columns from cells given row by row.
inline CComVariant Batch(LONG rows, LONG columns, const std::vector<CComVariant>& cells) {
  // Here the rows are the first dimension and the columns the second, the reverse of a data reply.
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(columns), 0}};
  CComVariant v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  for (LONG r = 0; r < rows; ++r) {
    for (LONG c = 0; c < columns; ++c) {
      LONG index[2] = {r, c};
      // `cells` must hold rows x columns values. Row 1, column 2 of a batch with 3 columns is cell
      // 5. SafeArrayPutElement stores a copy, so the caller's cells remain its own.
      SafeArrayPutElement(v.parray, index, const_cast<VARIANT*>(static_cast<const VARIANT*>(&cells[r * columns + c])));
    }
  }
  return v;
}

inline CComVariant UI8(uint64_t v) {
  CComVariant r;
  // The type is set by hand so that it is exactly VT_UI8; the engine refuses a key of another
  // integer type.
  r.vt = VT_UI8;
  r.ullVal = v;
  return r;
}

inline CComVariant Bool(bool b) {
  CComVariant r;
  r.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the bool cannot be stored as it is.
  r.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

// The batches and envelopes a client sends, built by the protocol's writers.
inline CComVariant Subscriptions(LONG type, const std::vector<uint64_t>& keys) {
  // The writer is sized for one row per key, and rows are put at 0 to size - 1. All rows share the
  // type and the parameter text.
  ovlen::protocol::GetDataWriter writer(keys.size());
  const CComVariant params(L"params");
  for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), type, keys[r], params);
  CComVariant batch;
  EXPECT_TRUE(writer.Finish(&batch));
  return batch;
}

inline CComVariant Cancellations(const std::vector<uint64_t>& keys) {
  ovlen::protocol::CancelTopicsWriter writer(keys.size());
  for (size_t r = 0; r < keys.size(); ++r) writer.Put(static_cast<LONG>(r), keys[r], false);
  CComVariant batch;
  EXPECT_TRUE(writer.Finish(&batch));
  return batch;
}

inline CComVariant Envelope(LONG type, const CComVariant& value) {
  const ovlen::protocol::OwnedEnvelope envelope(static_cast<TALQ::EFunctionType>(type), value);
  // The envelope is destroyed on return, so the result has to be a copy of its own.
  return CComVariant(envelope.value());
}

struct Entry {
  uint64_t key;
  double value;
  uint64_t sequence;
  uint64_t micros;
};

// Reads a data reply: dimension 1 the 4 columns, dimension 2 the entries.
inline std::vector<Entry> Entries(const VARIANT& reply) {
  std::vector<Entry> out;
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, reply.vt);
  if (reply.vt != (VT_ARRAY | VT_VARIANT)) return out;
  EXPECT_EQ(2u, SafeArrayGetDim(reply.parray));
  // The start values make a failed read visible. With `ehi` at -2 or, for a reply without entries,
  // at -1, the loop below does not run.
  LONG lo = -1, hi = -1, elo = -1, ehi = -2;
  SafeArrayGetLBound(reply.parray, 1, &lo);
  SafeArrayGetUBound(reply.parray, 1, &hi);
  SafeArrayGetLBound(reply.parray, 2, &elo);
  SafeArrayGetUBound(reply.parray, 2, &ehi);
  EXPECT_EQ(0, lo);
  EXPECT_EQ(3, hi);
  EXPECT_EQ(0, elo);
  for (LONG e = 0; e <= ehi; ++e) {
    // Fresh cells for each entry, because SafeArrayGetElement writes over its target without
    // clearing it.
    CComVariant cells[4];
    for (LONG c = 0; c < 4; ++c) {
      // The column comes first and the entry second, following the reply's dimensions.
      LONG index[2] = {c, e};
      EXPECT_EQ(S_OK, SafeArrayGetElement(reply.parray, index, &cells[c]));
    }
    EXPECT_EQ(VT_UI8, cells[0].vt);
    EXPECT_EQ(VT_R8, cells[1].vt);
    EXPECT_EQ(VT_UI8, cells[2].vt);
    EXPECT_EQ(VT_UI8, cells[3].vt);
    out.push_back(Entry{cells[0].ullVal, cells[1].dblVal, cells[2].ullVal, cells[3].ullVal});
  }
  return out;
}

inline std::vector<uint64_t> KeysOf(const std::vector<Entry>& entries) {
  std::vector<uint64_t> keys;
  // Order and duplicates are kept, so comparing the result also checks the order of the entries.
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

class EngineTest : public ::testing::Test {
 protected:
  // The members are initialized before this body runs, although `sink` is declared after `engine`,
  // so the sink exists when it is connected.
  EngineTest() : engine(Quiet()) { client = engine.Connect(sink); }

  // No source and no MIRQ delay unless a test asks.
  static Config Quiet() {
    Config c;
    // At 0 the updates come only from Produce, which lets the tests state exact counts and
    // sequences.
    c.updatesPerSecond = 0;
    c.mirqDelay = 20ms;
    return c;
  }

  // Posts, then waits until the worker has served it: the worker serves in
  // order, so a marker counted after it means it is done.
  void PostAndSettle(const wchar_t* name, const VARIANT& payload, ClientId to = 0) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(S_OK, engine.Post(to == 0 ? client : to, name, payload));
    ASSERT_EQ(S_OK, engine.Post(to == 0 ? client : to, L"Marker", CComVariant()));
    // The marker count is shared by all clients, so one running total works whichever client
    // posts.
    ++markers;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (engine.MessageCount(L"Marker") < markers) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }

  HRESULT Fetch(LONG type, LONG limit, CComVariant* reply, ClientId from = 0) {
    // 0 stands for the fixture's own client. The limit travels as the envelope's value, and the
    // call's result goes back unchanged, so S_FALSE still tells that nothing was pending.
    return engine.Call(from == 0 ? client : from, ovlen::protocol::kGetUpdatedData, Envelope(type, CComVariant(limit)), reply);
  }

  // Declared before the engine and so destroyed after it, which keeps the capture in place while
  // the engine shuts down.
  TALQ::Logs::LogCapture log;
  Engine engine;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ClientId client = 0;
  uint64_t markers = 0;
};

}  // namespace engine_test

#endif  // OVLEN_TESTS_REFDAEMON_ENGINETESTSUPPORT_H_
