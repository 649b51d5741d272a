// Synchronous sends over the local socket to a DaemonServer in this process,
// each timed per call (p50_ns, p99_ns), beside a raw Unix-socket ping-pong of
// the same request and reply frames measured in the same run.
//
//   BM_DaemonSyncEcho64          SendMessageSync of a 64-byte BSTR; the
//                                engine echoes it. The argument is the
//                                server's I/O thread count (2 is its default).
//   BM_DaemonSyncEcho64_Levers   the same echo with each lever set by its
//                                arguments: server I/O threads, frames handled
//                                on the I/O thread that read them (1) or on
//                                the pool (0), the caller's spin before it
//                                sleeps (microseconds).
//   BM_DaemonSyncTable           a small request answered with a 103 x 6
//                                table of mixed types (618 cells).
//   BM_DaemonSyncEcho64_FixedSpin  the echo with every call spinning the
//                                whole 50 us (the spin not learned).
//   BM_..._Baseline              write the request frame, read the reply
//                                frame back, against a blocking echo thread.
//   BM_..._CodecBaseline         the same ping-pong with the codec's work on
//                                both ends: the call encoded, decoded by the
//                                echo thread, the reply encoded from its
//                                VARIANT and decoded back into one.
//   BM_..._Poll...Baseline       the same two, the raw client busy-polling
//                                for 50 us (the library's spinBeforeWait)
//                                before it blocks: it waits as the library's
//                                caller may.
//   BM_DaemonSyncSlow            SendMessageSync of the 64-byte BSTR to a
//                                daemon that answers delay_us after the call
//                                (DelayedDaemon), with the caller's spin
//                                (spin_us, learned or not); counters: p50_ns,
//                                p99_ns, and CPU per call of the process
//                                (cpu_ns) and of the calling thread
//                                (thread_cpu_ns).
//   BM_DaemonSyncSlow_Raw        the same calls from a raw socket client,
//                                polling poll_us before it blocks.
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_daemon_support.h"
#include "ole/OleOwners.h"
#include "wire/RpcMessages.h"

namespace {

using namespace ovlen_bench;
using ovlen::ole::Variant;

wchar_t kEchoName[] = L"BenchEcho";
wchar_t kTableName[] = L"BenchTable";
// The library's spin (LocalTransportOptions::spinBeforeWait's default), for
// the raw clients that wait as it does.
constexpr std::chrono::microseconds kSpin = OvlenRpc::LocalTransportOptions{}.spinBeforeWait;
constexpr LONG kTableRows = 103;
constexpr LONG kTableColumns = 6;

// The table: rows in the first dimension, columns UI8, R8, BSTR, I4, BOOL,
// DATE in the second.
Variant MakeTable() {
  Variant table;
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(kTableRows), 0}, {static_cast<ULONG>(kTableColumns), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) return table;
  table->vt = VT_ARRAY | VT_VARIANT;
  table->parray = array;
  for (LONG row = 0; row < kTableRows; ++row) {
    VARIANT cells[kTableColumns];
    cells[0].vt = VT_UI8;
    cells[0].ullVal = 0x100000000ull + static_cast<uint64_t>(row);
    cells[1].vt = VT_R8;
    cells[1].dblVal = 100.25 + row;
    const std::wstring name = L"instrument-" + std::to_wstring(row);
    cells[2].vt = VT_BSTR;
    cells[2].bstrVal = SysAllocString(name.c_str());
    cells[3].vt = VT_I4;
    cells[3].lVal = row * 7;
    cells[4].vt = VT_BOOL;
    cells[4].boolVal = row % 2 ? VARIANT_TRUE : VARIANT_FALSE;
    cells[5].vt = VT_DATE;
    cells[5].date = 45000.5 + row;
    for (LONG column = 0; column < kTableColumns; ++column) {
      LONG index[2] = {row, column};
      SafeArrayPutElement(array, index, &cells[column]);
    }
    SysFreeString(cells[2].bstrVal);
  }
  return table;
}

// The frames a call of `name` with `payload`, answered S_OK with `reply`,
// puts on the wire (what the raw baseline sends back and forth).
bool CallFrames(const wchar_t* name, const VARIANT& payload, const VARIANT& reply, std::string* request,
                std::string* answer) {
  return SUCCEEDED(ovlen::wire::AppendCall(7, name, payload, request)) &&
         SUCCEEDED(ovlen::wire::AppendCallResult(7, S_OK, reply, answer));
}

// Times SendMessageSync(name, payload) per call; `check` validates a reply.
template <class Daemon, class Check>
void RunSync(benchmark::State& state, Daemon& daemon, wchar_t* name, const VARIANT& payload, Check check,
             OvlenRpc::LocalTransportOptions options = {}) {
  if (!daemon.ok()) {
    state.SkipWithError(("the daemon did not start: " + daemon.why).c_str());
    return;
  }
  LocalClient local(daemon.service, options);
  if (!local.WaitConnected()) {
    state.SkipWithError("the client did not connect");
    return;
  }
  TimeRoundTrips(
      state,
      [&] {
        Variant reply;
        const HRESULT hr = local.client->SendMessageSync(name, payload, reply.get());
        return hr == S_OK && check(*reply.get());
      },
      "the call failed or its reply is wrong");
}

void RunRaw(benchmark::State& state, const std::string& request, const std::string& answer,
            std::chrono::microseconds spin) {
  PlaceClient();
  RawEcho echo(request, answer, spin);
  if (!echo.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  TimeRoundTrips(state, [&] { return echo.RoundTrip(); }, "the raw round trip failed");
}

void RunCodec(benchmark::State& state, const wchar_t* name, const VARIANT& payload, const VARIANT& reply,
              std::chrono::microseconds spin) {
  PlaceClient();
  CodecEcho echo(name, payload, reply, spin);
  if (!echo.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  TimeRoundTrips(
      state,
      [&] {
        ovlen::wire::Message answer;
        return echo.RoundTrip(&answer) && answer.payload->vt == reply.vt;
      },
      "the codec round trip failed");
}

void BM_DaemonSyncEcho64(benchmark::State& state) {
  PlaceClient();
  InProcessDaemon daemon(UniqueService(L"echo"), static_cast<unsigned>(state.range(0)));
  Variant payload = Variant::Adopt(AsciiBstr(64));
  RunSync(state, daemon, kEchoName, *payload.get(), [&](const VARIANT& reply) {
    return reply.vt == VT_BSTR && SysStringLen(reply.bstrVal) == 64;
  });
}

void BM_DaemonSyncEcho64_Levers(benchmark::State& state) {
  PlaceClient();
  InProcessDaemon daemon(UniqueService(L"levers"), static_cast<unsigned>(state.range(0)), state.range(1) != 0);
  OvlenRpc::LocalTransportOptions options;
  options.spinBeforeWait = std::chrono::microseconds(state.range(2));
  Variant payload = Variant::Adopt(AsciiBstr(64));
  RunSync(
      state, daemon, kEchoName, *payload.get(),
      [&](const VARIANT& reply) { return reply.vt == VT_BSTR && SysStringLen(reply.bstrVal) == 64; }, options);
}

void BM_DaemonSyncEcho64_FixedSpin(benchmark::State& state) {
  PlaceClient();
  InProcessDaemon daemon(UniqueService(L"fixed"));
  OvlenRpc::LocalTransportOptions options;
  options.learnSpin = false;
  Variant payload = Variant::Adopt(AsciiBstr(64));
  RunSync(
      state, daemon, kEchoName, *payload.get(),
      [&](const VARIANT& reply) { return reply.vt == VT_BSTR && SysStringLen(reply.bstrVal) == 64; }, options);
}

void RawEcho64(benchmark::State& state, std::chrono::microseconds spin) {
  Variant payload = Variant::Adopt(AsciiBstr(64));
  std::string request, answer;
  if (!CallFrames(kEchoName, *payload.get(), *payload.get(), &request, &answer)) {
    state.SkipWithError("the frames could not be made");
    return;
  }
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["reply_bytes"] = static_cast<double>(answer.size());
  RunRaw(state, request, answer, spin);
}

void BM_DaemonSyncEcho64_Baseline(benchmark::State& state) { RawEcho64(state, {}); }
void BM_DaemonSyncEcho64_PollBaseline(benchmark::State& state) { RawEcho64(state, kSpin); }

void BM_DaemonSyncEcho64_CodecBaseline(benchmark::State& state) {
  Variant payload = Variant::Adopt(AsciiBstr(64));
  RunCodec(state, kEchoName, *payload.get(), *payload.get(), {});
}
void BM_DaemonSyncEcho64_CodecPollBaseline(benchmark::State& state) {
  Variant payload = Variant::Adopt(AsciiBstr(64));
  RunCodec(state, kEchoName, *payload.get(), *payload.get(), kSpin);
}

void BM_DaemonSyncTable(benchmark::State& state) {
  PlaceClient();
  InProcessDaemon daemon(UniqueService(L"table"));
  // The table is built once and shared: each reply is encoded from it.
  const ovlen::refdaemon::Engine::SharedReply table = std::make_shared<const Variant>(MakeTable());
  daemon.engine->SetSharedHandler(kTableName, [table](const ovlen::refdaemon::Request&,
                                                      ovlen::refdaemon::Engine::SharedReply* reply) {
    if (reply != nullptr) *reply = table;
    return S_OK;
  });
  VARIANT payload;
  VariantInit(&payload);
  payload.vt = VT_I4;
  payload.lVal = 6;
  RunSync(state, daemon, kTableName, payload, [](const VARIANT& reply) {
    LONG rows = -1;
    return reply.vt == (VT_ARRAY | VT_VARIANT) && SUCCEEDED(SafeArrayGetUBound(reply.parray, 1, &rows)) &&
           rows == kTableRows - 1;
  });
}

void RawTable(benchmark::State& state, std::chrono::microseconds spin) {
  Variant table = MakeTable();
  VARIANT payload;
  VariantInit(&payload);
  payload.vt = VT_I4;
  payload.lVal = 6;
  std::string request, answer;
  if (!CallFrames(kTableName, payload, *table.get(), &request, &answer)) {
    state.SkipWithError("the frames could not be made");
    return;
  }
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["reply_bytes"] = static_cast<double>(answer.size());
  RunRaw(state, request, answer, spin);
}

void BM_DaemonSyncTable_Baseline(benchmark::State& state) { RawTable(state, {}); }
void BM_DaemonSyncTable_PollBaseline(benchmark::State& state) { RawTable(state, kSpin); }

void CodecTable(benchmark::State& state, std::chrono::microseconds spin) {
  Variant table = MakeTable();
  VARIANT payload;
  VariantInit(&payload);
  payload.vt = VT_I4;
  payload.lVal = 6;
  RunCodec(state, kTableName, payload, *table.get(), spin);
}
void BM_DaemonSyncTable_CodecBaseline(benchmark::State& state) { CodecTable(state, {}); }
void BM_DaemonSyncTable_CodecPollBaseline(benchmark::State& state) { CodecTable(state, kSpin); }

// Arguments: delay_us, spin_us, learn (the spin learned: 1, or fixed: 0).
void BM_DaemonSyncSlow(benchmark::State& state) {
  PlaceClient();
  DelayedDaemon daemon(UniqueService(L"slow"), std::chrono::microseconds(state.range(0)));
  OvlenRpc::LocalTransportOptions options;
  options.spinBeforeWait = std::chrono::microseconds(state.range(1));
  options.learnSpin = state.range(2) != 0;
  Variant payload = Variant::Adopt(AsciiBstr(64));
  RunSync(
      state, daemon, kEchoName, *payload.get(), [](const VARIANT& reply) { return reply.vt == VT_BSTR; }, options);
}

// Arguments: delay_us, poll_us.
void BM_DaemonSyncSlow_Raw(benchmark::State& state) {
  PlaceClient();
  DelayedDaemon daemon(UniqueService(L"slowraw"), std::chrono::microseconds(state.range(0)));
  Variant payload = Variant::Adopt(AsciiBstr(64));
  std::string request;
  if (!daemon.ok() || FAILED(ovlen::wire::AppendCall(7, kEchoName, *payload.get(), &request))) {
    state.SkipWithError(("the delayed daemon did not start: " + daemon.why).c_str());
    return;
  }
  RawDaemonClient raw(daemon.service, request, std::chrono::microseconds(state.range(1)));
  if (!raw.ok()) {
    state.SkipWithError("the raw client did not connect");
    return;
  }
  TimeRoundTrips(state, [&] { return raw.RoundTrip(); }, "the raw round trip failed");
}

BENCHMARK(BM_DaemonSyncEcho64)->Arg(2)->Arg(1)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncEcho64_Levers)
    ->ArgNames({"io", "inline", "spin_us"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Args({3, 1, 0})
    ->Args({1, 0, 20})
    ->Args({2, 1, 20})
    ->Args({2, 1, 50})
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_DaemonSyncEcho64_FixedSpin)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncEcho64_Baseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncEcho64_PollBaseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncTable)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncTable_Baseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncTable_PollBaseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncEcho64_CodecBaseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncEcho64_CodecPollBaseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncTable_CodecBaseline)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncTable_CodecPollBaseline)->MinTime(0.5)->UseRealTime();
// Replies at once, after 100 us and after 1 ms; then 100 ms, fewer calls.
BENCHMARK(BM_DaemonSyncSlow)
    ->ArgNames({"delay_us", "spin_us", "learn"})
    ->ArgsProduct({{0, 100, 1000}, {0, 50}, {1}})
    ->Args({0, 50, 0})
    ->Args({100, 50, 0})
    ->Args({1000, 50, 0})
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_DaemonSyncSlow)
    ->ArgNames({"delay_us", "spin_us", "learn"})
    ->Args({100000, 0, 1})
    ->Args({100000, 50, 1})
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_DaemonSyncSlow_Raw)
    ->ArgNames({"delay_us", "poll_us"})
    ->ArgsProduct({{0, 100, 1000}, {0, 50}})
    ->MinTime(0.5)
    ->UseRealTime();

}  // namespace
