// Cost of a log call on the caller's thread: with no sink, with the async
// file sink, and with a capture, against building the same message alone.
#include <benchmark/benchmark.h>

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logging/LogMgr.h"
#include "logging/LogSettings.h"
#include "logging/Logger.h"
#include "rpc/RPCClientWrapper.h"
#include "testing/rpc/ScriptedDaemon.h"
#include "tools/Singleton.h"

namespace {

using TALQ::Tools::CLogger;

VARIANT ThreadIdValue() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = GetCurrentThreadId();
  return v;
}

void Log() {
  CLogger::Log(CLogger::LEVEL_INFO, CLogger::CATEGORY_DATA_EXECUTION, CLogger::SUBCATEGORY_FUNCTION_BATCHER,
               L"COvlenFunctionBatcher::SendMessageSync", L" SendMessageSync threadID = %0", 1, ThreadIdValue());
}

// Baseline: the message text alone.
void BM_BuildMessageOnly(benchmark::State& state) {
  auto& mgr = TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance();
  for (auto _ : state) {
    CComBSTR text = mgr.InternalMessageBuilder(L" SendMessageSync threadID = %0", ThreadIdValue(),
                                               TALQ::Logs::CLogMgr::ENDLOGVARIANT);
    benchmark::DoNotOptimize(text.m_str);
  }
}
BENCHMARK(BM_BuildMessageOnly);

void BM_LogNoSink(benchmark::State& state) {
  TALQ::Logs::ConfigureLogging(TALQ::Logs::LogSettings{});
  for (auto _ : state) Log();
}
BENCHMARK(BM_LogNoSink);

void BM_LogAsyncFile(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "ovlen_bench_outside.log";
  TALQ::Logs::LogSettings settings;
  settings.filePath = path.string();
  TALQ::Logs::ConfigureLogging(settings);
  for (auto _ : state) Log();
  TALQ::Logs::ConfigureLogging(TALQ::Logs::LogSettings{});
  std::error_code ec;
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    std::filesystem::remove(path.parent_path() / ("ovlen_bench_outside" + std::string(suffix) + ".log"), ec);
  }
}
BENCHMARK(BM_LogAsyncFile);

// Baseline for a send: the deep copy that the scripted daemon records.
void BM_PayloadCopyOnly(benchmark::State& state) {
  VARIANT payload = ThreadIdValue();
  for (auto _ : state) {
    CComVariant copy(payload);
    benchmark::DoNotOptimize(copy.ulVal);
  }
}
BENCHMARK(BM_PayloadCopyOnly);

struct NullListener final : CRPCClientWrapper::IQXRPCClientWrapperListener {
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

// A send through the client to the scripted daemon (which records it).
void BM_SendAsyncScripted(benchmark::State& state) {
  OvlenRpc::testing::ScopedScriptedDaemon daemon;
  NullListener listener;
  wchar_t id[] = L"bench";
  CRPCClientWrapper client(&listener, id, nullptr);
  wchar_t name[] = L"Post";
  const VARIANT payload = ThreadIdValue();
  int n = 0;
  for (auto _ : state) {
    client.SendMessageAsync(name, payload);
    if (++n == 4096) {
      state.PauseTiming();
      daemon->Clear();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SendAsyncScripted);

}  // namespace
