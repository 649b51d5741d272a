// The parts of a synchronous send over the local socket, to see where its
// time goes beside the raw round trip (bench_daemon_sync.cpp):
//
//   BM_DaemonPart_Encode/Decode...   the wire codec alone: one call frame and
//                                    its result frame made (Append*) or read
//                                    (DecodeMessage), for the 64-byte echo,
//                                    the 618-cell table and a 1e4-entry data
//                                    reply.
//   BM_DaemonPart_CondVarRoundTrip   one thread wakes another through a
//                                    condition variable and is woken back:
//                                    two thread handoffs.
//   BM_DaemonPart_RawViaIoThread     the raw ping-pong of the echo frames
//                                    when, as in the client, the caller hands
//                                    the request to an I/O thread and that
//                                    thread hands the reply back.
#include <windows.h>
#include <oleauto.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon_support.h"
#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "wire/RpcMessages.h"

namespace {

using namespace ovlen_bench;
using ovlen::ole::Variant;

const wchar_t kName[] = L"BenchEcho";

Variant Table() {
  SAFEARRAYBOUND bounds[2] = {{103, 0}, {6, 0}};
  Variant table;
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) return table;
  table->vt = VT_ARRAY | VT_VARIANT;
  table->parray = array;
  for (LONG row = 0; row < 103; ++row) {
    VARIANT cells[6];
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
    for (LONG column = 0; column < 6; ++column) {
      LONG index[2] = {row, column};
      SafeArrayPutElement(array, index, &cells[column]);
    }
    SysFreeString(cells[2].bstrVal);
  }
  return table;
}

Variant DataReply() {
  std::vector<ovlen::protocol::DataEntry> entries(10000);
  for (size_t e = 0; e < entries.size(); ++e) entries[e] = {e + 1, e * 0.25, e + 1, 1700000000000000ull + e};
  Variant reply;
  ovlen::protocol::BuildDataReply(entries, reply.get());
  return reply;
}

Variant Small() {
  Variant v;
  v->vt = VT_I4;
  v->lVal = 6;
  return v;
}

// The value a case sends and the one it gets back.
struct Case {
  Variant request;
  Variant reply;
};

Case Make(int which) {
  switch (which) {
    case 0: return {Variant::Adopt(AsciiBstr(64)), Variant::Adopt(AsciiBstr(64))};
    case 1: return {Small(), Table()};
    default: return {Small(), DataReply()};
  }
}

void SetLabel(benchmark::State& state) {
  static const char* const kLabels[] = {"echo 64 B", "table 103x6", "data reply 1e4x4"};
  state.SetLabel(kLabels[state.range(0)]);
}

// Both frames of a call made: the client's request and the daemon's result.
void BM_DaemonPart_Encode(benchmark::State& state) {
  Case c = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string request, result;
    if (FAILED(ovlen::wire::AppendCall(7, kName, *c.request.get(), &request)) ||
        FAILED(ovlen::wire::AppendCallResult(7, S_OK, *c.reply.get(), &result))) {
      state.SkipWithError("encoding failed");
      break;
    }
    benchmark::DoNotOptimize(result.data());
  }
  SetLabel(state);
}

// Both frames of a call read: the daemon's decode of the request and the
// client's of the result.
void BM_DaemonPart_Decode(benchmark::State& state) {
  Case c = Make(static_cast<int>(state.range(0)));
  std::string request, result;
  if (FAILED(ovlen::wire::AppendCall(7, kName, *c.request.get(), &request)) ||
      FAILED(ovlen::wire::AppendCallResult(7, S_OK, *c.reply.get(), &result))) {
    state.SkipWithError("encoding failed");
    return;
  }
  const std::string_view requestBody(request.data() + ovlen::wire::kFrameHeaderBytes,
                                     request.size() - ovlen::wire::kFrameHeaderBytes);
  const std::string_view resultBody(result.data() + ovlen::wire::kFrameHeaderBytes,
                                    result.size() - ovlen::wire::kFrameHeaderBytes);
  for (auto _ : state) {
    ovlen::wire::Message in, out;
    std::string why;
    if (!ovlen::wire::DecodeMessage(requestBody, &in, &why) || !ovlen::wire::DecodeMessage(resultBody, &out, &why)) {
      state.SkipWithError(("decoding failed: " + why).c_str());
      break;
    }
    benchmark::DoNotOptimize(out.payload.get());
  }
  SetLabel(state);
}

// The deep copies around a call: the client's copy of the payload it
// queues, and the engine's copies of the reply (the handler's and the
// transport's hand-over are VariantCopy in the sync benchmarks).
void BM_DaemonPart_ReplyCopy(benchmark::State& state) {
  Case c = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Variant copy = Variant::CopyOf(*c.reply.get());
    benchmark::DoNotOptimize(copy.get());
  }
  SetLabel(state);
}

void BM_DaemonPart_CondVarRoundTrip(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t ping = 0, pong = 0;
  bool stop = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      changed.wait(l, [&] { return stop || ping != pong; });
      if (stop) return;
      pong = ping;
      changed.notify_all();
    }
  });
  LatencySamples samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> l(lock);
    ++ping;
    changed.notify_all();
    changed.wait(l, [&] { return pong == ping; });
    l.unlock();
    samples.Add(Clock::now() - start);
  }
  {
    std::lock_guard<std::mutex> l(lock);
    stop = true;
  }
  changed.notify_all();
  other.join();
  samples.Report(state);
}

void BM_DaemonPart_RawViaIoThread(benchmark::State& state) {
  Case c = Make(0);
  std::string request, result;
  if (FAILED(ovlen::wire::AppendCall(7, kName, *c.request.get(), &request)) ||
      FAILED(ovlen::wire::AppendCallResult(7, S_OK, *c.reply.get(), &result))) {
    state.SkipWithError("encoding failed");
    return;
  }
  RawEcho echo(request, result);
  std::mutex lock;
  std::condition_variable changed;
  uint64_t asked = 0, answered = 0;
  bool stop = false, failed = false;
  std::thread io([&] {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      changed.wait(l, [&] { return stop || asked != answered; });
      if (stop) return;
      l.unlock();
      const bool ok = echo.RoundTrip();
      l.lock();
      failed = failed || !ok;
      answered = asked;
      changed.notify_all();
    }
  });
  LatencySamples samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> l(lock);
    ++asked;
    changed.notify_all();
    changed.wait(l, [&] { return answered == asked; });
    const bool ok = !failed;
    l.unlock();
    samples.Add(Clock::now() - start);
    if (!ok) {
      state.SkipWithError("the raw round trip failed");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> l(lock);
    stop = true;
  }
  changed.notify_all();
  io.join();
  samples.Report(state);
}

BENCHMARK(BM_DaemonPart_Encode)->DenseRange(0, 2)->MinTime(0.2);
BENCHMARK(BM_DaemonPart_Decode)->DenseRange(0, 2)->MinTime(0.2);
BENCHMARK(BM_DaemonPart_ReplyCopy)->DenseRange(0, 2)->MinTime(0.2);
BENCHMARK(BM_DaemonPart_CondVarRoundTrip)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonPart_RawViaIoThread)->MinTime(0.5)->UseRealTime();

}  // namespace
