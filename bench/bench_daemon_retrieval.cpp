// GetAllUpdatedData of a reply of 1e4 entries through the batcher, over the
// local socket to a DaemonServer in this process, beside two baselines of
// the same run: the same call over the embedded transport, and a raw socket
// ping-pong of the same request and reply frames (the same bytes each way).
// The raw client waits for the reply as the library's caller does (spins,
// yielding, for the local transport's default spin, then blocks), and a
// second raw row blocks at once. In the library's cases the engine answers
// from a handler with a copy of one prepared data reply. Timed per call
// (p50_ns, p99_ns). The benchmark thread is the batcher's window thread.
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "OvlenFunctionBatcher.h"
#include "bench_daemon_support.h"
#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "rpc/LocalTransport.h"
#include "wire/RpcMessages.h"

namespace {

using namespace ovlen_bench;
using ovlen::ole::SafeArray;
using ovlen::ole::Variant;
using Batcher = COvlenFunctionBatcher;

constexpr LONG kEntries = 10000;
const TALQ::EFunctionType kType = static_cast<TALQ::EFunctionType>(6);
// The batcher's service identifier, which the in-process daemon serves.
constexpr wchar_t kBatcherService[] = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";

std::vector<ovlen::protocol::DataEntry> MakeEntries() {
  std::vector<ovlen::protocol::DataEntry> entries(kEntries);
  for (LONG e = 0; e < kEntries; ++e) {
    entries[static_cast<size_t>(e)] = {static_cast<uint64_t>(e) + 1, e * 0.25, static_cast<uint64_t>(e) + 1,
                                       1700000000000000ull + static_cast<uint64_t>(e)};
  }
  return entries;
}

std::shared_ptr<Variant> MakeReply() {
  const std::vector<ovlen::protocol::DataEntry> entries = MakeEntries();
  auto reply = std::make_shared<Variant>();
  if (FAILED(ovlen::protocol::BuildDataReply(entries, reply->get()))) reply.reset();
  return reply;
}

void AnswerWith(ovlen::refdaemon::Engine& engine, std::shared_ptr<Variant> reply) {
  engine.SetHandler(ovlen::protocol::kGetUpdatedData,
                    [reply](const ovlen::refdaemon::Request&, VARIANT* out) { return VariantCopy(out, reply->get()); });
}

void PumpPending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    PumpPending();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
}

// Times GetAllUpdatedData on a batcher over the installed transport.
void RunRetrieval(benchmark::State& state) {
  std::shared_ptr<Batcher> batcher = Batcher::GetFunctionBatcher();
  const auto fetch = [&](LONG* count) {
    SAFEARRAY* data = nullptr;
    *count = 0;
    batcher->GetAllUpdatedData(kType, 0, count, &data);
    SafeArray owned(data);
    return data != nullptr && *count == kEntries;
  };
  // A daemon that is up is connected when the batcher is made; a slow hello
  // gets a little longer.
  LONG count = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool ok = false;
  while (!(ok = fetch(&count)) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ok) {
    LatencySamples samples;
    for (auto _ : state) {
      const auto start = Clock::now();
      ok = fetch(&count);
      samples.Add(Clock::now() - start);
      if (!ok) break;
    }
    samples.Report(state);
    state.SetItemsProcessed(state.iterations() * kEntries);
  }
  if (!ok) state.SkipWithError("GetAllUpdatedData did not return the reply");
  batcher.reset();
  PumpUntil([] { return Batcher::s_ovlenFunctionBatcher.expired(); });
  PumpPending();
}

void BM_DaemonGetAllUpdatedData(benchmark::State& state) {
  auto reply = MakeReply();
  InProcessDaemon daemon(kBatcherService);
  if (!reply || !daemon.ok()) {
    state.SkipWithError(("the daemon did not start: " + daemon.why).c_str());
    return;
  }
  AnswerWith(*daemon.engine, reply);
  OvlenRpc::ScopedTransportFactory install(OvlenRpc::MakeLocalTransportFactory());
  RunRetrieval(state);
}

void BM_DaemonGetAllUpdatedData_Baseline(benchmark::State& state) {
  auto reply = MakeReply();
  ovlen::refdaemon::Config config;
  config.updatesPerSecond = 0;
  auto engine = std::make_shared<ovlen::refdaemon::Engine>(config);
  if (!reply) {
    state.SkipWithError("the reply could not be made");
    return;
  }
  AnswerWith(*engine, reply);
  OvlenRpc::ScopedTransportFactory install(ovlen::refdaemon::EmbeddedDaemon::MakeFactory(engine));
  RunRetrieval(state);
}

// The request and reply frames of the call, as the library sends them.
bool MakeFrames(std::string* request, std::string* answer) {
  auto reply = MakeReply();
  VARIANT limit;
  VariantInit(&limit);
  limit.vt = VT_I4;
  limit.lVal = 0;
  ovlen::protocol::OwnedEnvelope envelope(kType, limit);
  return reply && SUCCEEDED(ovlen::wire::AppendCall(7, ovlen::protocol::kGetUpdatedData, envelope.value(), request)) &&
         SUCCEEDED(ovlen::wire::AppendCallResult(7, S_OK, *reply->get(), answer));
}

// The raw ping-pong of the call's frames; range(0): the client's spin in
// microseconds before it blocks.
void BM_DaemonGetAllUpdatedData_RawSocket(benchmark::State& state) {
  std::string request, answer;
  if (!MakeFrames(&request, &answer)) {
    state.SkipWithError("the frames could not be made");
    return;
  }
  RawEcho echo(request, answer, std::chrono::microseconds(state.range(0)));
  if (!echo.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  LatencySamples samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = echo.RoundTrip();
    samples.Add(Clock::now() - start);
    if (!ok) {
      state.SkipWithError("the raw round trip failed");
      break;
    }
  }
  samples.Report(state);
  state.counters["reply_bytes"] = static_cast<double>(answer.size());
  state.counters["request_bytes"] = static_cast<double>(request.size());
}

// The daemon's side of the reply alone: the frame of 1e4 entries written
// from the entries (range(0) 0), or through their reply VARIANT, built,
// encoded and freed (1).
void BM_DaemonDataReplyFrame(benchmark::State& state) {
  const std::vector<ovlen::protocol::DataEntry> entries = MakeEntries();
  const bool throughVariant = state.range(0) != 0;
  ovlen::wire::DataReplyEntries columns;
  columns.key = &entries[0].key;
  columns.value = &entries[0].value;
  columns.sequence = &entries[0].sequence;
  columns.micros = &entries[0].micros;
  columns.count = entries.size();
  columns.stride = sizeof(ovlen::protocol::DataEntry);
  for (auto _ : state) {
    std::string frame;
    HRESULT hr = S_OK;
    if (throughVariant) {
      Variant reply;
      hr = ovlen::protocol::BuildDataReply(entries, reply.get());
      if (SUCCEEDED(hr)) hr = ovlen::wire::AppendCallResult(7, S_OK, *reply, &frame);
    } else {
      hr = ovlen::wire::AppendDataReplyResult(7, S_OK, columns, &frame);
    }
    if (FAILED(hr)) {
      state.SkipWithError("the reply frame could not be made");
      break;
    }
    benchmark::DoNotOptimize(frame.data());
  }
}

BENCHMARK(BM_DaemonGetAllUpdatedData)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonGetAllUpdatedData_Baseline)->MinTime(0.5)->UseRealTime();
// The library's wait (its default spin), then a client that blocks at once.
BENCHMARK(BM_DaemonGetAllUpdatedData_RawSocket)
    ->ArgName("spin_us")
    ->Arg(OvlenRpc::LocalTransportOptions{}.spinBeforeWait.count())
    ->Arg(0)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_DaemonDataReplyFrame)->ArgName("variant")->Arg(0)->Arg(1)->MinTime(0.5);

}  // namespace
