// The handler pool's cost on a synchronous call: the same 64-byte echo over
// the local socket to a DaemonServer in this process, its frames handled on
// the pool (the daemon's way: the I/O thread hands each frame to a handler
// thread and the reply goes out from there) or inline on the I/O thread
// (ServerOptions::handlerThreads 0, the baseline of this run). Per call
// p50_ns and p99_ns; the difference is the hand-off.
//
//   BM_DaemonSyncEchoPool      handler threads as the argument (4: default)
//   BM_DaemonSyncEchoInline    no pool: handled on the I/O strand
#include <windows.h>
#include <oleauto.h>

#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_daemon_support.h"
#include "ole/OleOwners.h"

namespace {

using namespace ovlen_bench;
using ovlen::ole::Variant;

wchar_t kEchoName[] = L"BenchEcho";

void RunEcho(benchmark::State& state, unsigned handlerThreads) {
  PrivateRuntimeDir runtime;
  if (!runtime.ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ovlen::refdaemon::Config config;
  config.updatesPerSecond = 0;
  auto engine = std::make_shared<ovlen::refdaemon::Engine>(config);
  ovlen::server::ServerOptions options;
  options.service = UniqueService(handlerThreads == 0 ? L"inline" : L"pool");
  options.handlerThreads = handlerThreads;
  ovlen::server::DaemonServer server(engine, options);
  std::string why;
  if (FAILED(server.Start(&why))) {
    state.SkipWithError(("the daemon did not start: " + why).c_str());
    return;
  }
  {
    LocalClient local(options.service);
    if (!local.WaitConnected()) {
      state.SkipWithError("the client did not connect");
      return;
    }
    Variant payload = Variant::Adopt(AsciiBstr(64));
    LatencySamples samples;
    for (auto _ : state) {
      VARIANT reply;
      VariantInit(&reply);
      const auto start = Clock::now();
      const HRESULT hr = local.client->SendMessageSync(kEchoName, *payload.get(), &reply);
      samples.Add(Clock::now() - start);
      Variant owned = Variant::Adopt(reply);
      if (hr != S_OK || owned->vt != VT_BSTR || SysStringLen(owned->bstrVal) != 64) {
        state.SkipWithError("the call failed or its reply is wrong");
        break;
      }
    }
    samples.Report(state);
  }
  server.Stop("benchmark done");
}

void BM_DaemonSyncEchoPool(benchmark::State& state) { RunEcho(state, static_cast<unsigned>(state.range(0))); }
void BM_DaemonSyncEchoInline(benchmark::State& state) { RunEcho(state, 0); }

BENCHMARK(BM_DaemonSyncEchoPool)->Arg(4)->Arg(1)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DaemonSyncEchoInline)->MinTime(0.5)->UseRealTime();

}  // namespace
