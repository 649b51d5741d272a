// Shared by the end-to-end tests: listeners that fetch and count, the choice
// of transport, and a fixture with a private daemon and a batcher built on the
// test thread.
#ifndef OVLEN_TESTS_E2E_ENDTOENDTESTSUPPORT_H_
#define OVLEN_TESTS_E2E_ENDTOENDTESTSUPPORT_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BatcherTestSupport.h"
#include "EngineView.h"
#include "OvlenFunctionBatcher.h"
#include "VariantDifference.h"
#include "protocol/DataReply.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "refdaemon/engine/Engine.h"
#include "rpc/RpcTransport.h"
#include "testing/process/DaemonProcess.h"

namespace e2e_test {

using namespace std::chrono_literals;
using batcher_test::PumpPending;
using batcher_test::PumpUntil;
using batcher_test::Type;
using batcher_test::WaitUntil;
using ovlen::refdaemon::EmbeddedDaemon;
using ovlen::refdaemon::Engine;
using Batcher = COvlenFunctionBatcher;

// What a listener has received for one key.
struct Received {
  uint64_t entries = 0;
  uint64_t lastSequence = 0;
};

// On every notice, fetches all updated data of the type and keeps per-key
// totals, as an add-in's data function would.
class FetchingListener final : public Batcher::IOvlenFunctionBatcherListener {
 public:
  explicit FetchingListener(Batcher* batcher) : m_batcher(batcher) {}

  LONG OnDataReady(TALQ::EFunctionType type) override {
    ++notices;
    lastType = type;
    LONG count = -1;
    SAFEARRAY* data = nullptr;
    m_batcher->GetAllUpdatedData(type, 0, &count, &data);
    if (data == nullptr) {
      ++failedFetches;
      return 0;
    }
    for (LONG e = 0; e < count; ++e) {
      CComVariant key, sequence;
      LONG keyAt[2] = {ovlen::protocol::kReplyKey, e};
      LONG sequenceAt[2] = {ovlen::protocol::kReplySequence, e};
      if (SafeArrayGetElement(data, keyAt, &key) != S_OK || key.vt != VT_UI8 ||
          SafeArrayGetElement(data, sequenceAt, &sequence) != S_OK || sequence.vt != VT_UI8) {
        ++failedFetches;
        continue;
      }
      Received& r = byKey[key.ullVal];
      ++r.entries;
      if (sequence.ullVal <= r.lastSequence) ++outOfOrder;
      r.lastSequence = sequence.ullVal;
      ++entries;
    }
    SafeArrayDestroy(data);
    return 0;
  }

  uint64_t notices = 0;
  uint64_t entries = 0;
  uint64_t failedFetches = 0;
  uint64_t outOfOrder = 0;
  LONG lastType = -1;
  std::map<uint64_t, Received> byKey;

 private:
  Batcher* const m_batcher;
};

class CountingEventsListener final : public Batcher::IOvlenFunctionBatcherNQEventsListener {
 public:
  LONG OnDaemonClosed() override { return Note(L"closed"); }
  LONG OnAgentFailed() override { return Note(L"failed"); }
  LONG OnAgentInitialized() override { return Note(L"initialized"); }
  std::vector<std::wstring> events;

 private:
  LONG Note(const wchar_t* e) {
    events.emplace_back(e);
    return 0;
  }
};

inline CComVariant Params(const wchar_t* text) { return CComVariant(text); }

// The transport of the fixture's tests: the embedded engine, or with
// OVLEN_E2E_TRANSPORT=daemon ovlen-daemon in a child process over the local
// socket or pipe.
inline bool OverDaemon() {
  const char* chosen = std::getenv("OVLEN_E2E_TRANSPORT");
  return chosen != nullptr && std::string(chosen) == "daemon";
}

// The batcher's service identifier, which the daemon must serve.
constexpr wchar_t kBatcherService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

// A private daemon installed as the process-wide transport, and the batcher
// built on the test thread.
class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() {
    if (OverDaemon()) {
      daemon = std::make_unique<ovlen::testing::DaemonProcess>(
          kBatcherService, std::vector<std::string>{"--rate", "0", "--mirq-delay", "50"});
      install.emplace(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
      if (daemon->Start()) engine = std::make_unique<e2e::RemoteView>(kBatcherService);
    } else {
      auto local = std::make_shared<Engine>(QuietConfig());
      install.emplace(EmbeddedDaemon::MakeFactory(local));
      engine = std::make_unique<e2e::EmbeddedView>(local);
    }
  }

  static ovlen::refdaemon::Config QuietConfig() {
    ovlen::refdaemon::Config c;
    c.updatesPerSecond = 0;  // tests start the source when they are ready
    c.mirqDelay = 50ms;
    return c;
  }

  void SetUp() override {
    ASSERT_TRUE(engine) << (daemon ? daemon->Error() : std::string());
    Start();
  }

  // The listener registry outlives batchers: every test cancels what it
  // subscribed before its listeners go.
  void TearDown() override {
    if (batcher) {
      for (const auto& [type, id] : subscribed) batcher->Cancel(Type(type), id);
    }
    Release();
  }

  void Subscribe(FetchingListener* listener, LONG type, LONG id, const CComVariant& params) {
    batcher->Subscribe(listener, Type(type), id, params);
    subscribed.emplace_back(type, id);
  }

  void Start() {
    batcher = Batcher::GetFunctionBatcher();
    ASSERT_TRUE(batcher);
  }

  void Release() {
    batcher.reset();
    EXPECT_TRUE(WaitUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); }));
    // The last release may have run on the request thread, whose destructor
    // disconnects a moment after the batcher expired.
    if (engine) {
      EXPECT_TRUE(WaitUntil([&] { return engine->ClientCount() == 0; }));
    }
    PumpPending();
  }

  // Pumps until the engine has taken `live` topics in.
  bool WaitForTopics(uint64_t live) {
    return PumpUntil([&] { return engine->Totals().topicsLive == live; });
  }

  // Stops the source and pumps until everything produced has been fetched
  // and every notice sent has been dispatched.
  bool Drain() {
    engine->SetUpdateRate(0);
    return PumpUntil([&] { return engine->Idle(); }, 60s) && (PumpPending(), true);
  }

  std::unique_ptr<ovlen::testing::DaemonProcess> daemon;  // over the daemon only
  std::optional<OvlenRpc::ScopedTransportFactory> install;
  std::unique_ptr<e2e::EngineView> engine;
  std::shared_ptr<Batcher> batcher;
  std::vector<std::pair<LONG, LONG>> subscribed;
};

}  // namespace e2e_test

#endif  // OVLEN_TESTS_E2E_ENDTOENDTESTSUPPORT_H_
