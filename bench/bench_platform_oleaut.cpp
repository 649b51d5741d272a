// OLE Automation of the platform layer: BSTR allocation and deep copies of a
// 10000x3 VARIANT array, each beside a plain C++ baseline measured in the
// same run (a std::wstring copy; a std::vector<std::wstring> copy).
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr LONG kRows = 10000;
constexpr LONG kCols = 3;
const wchar_t kText[] = L"a moderately sized cell value";

void BM_SysAllocString(benchmark::State& state) {
  for (auto _ : state) {
    BSTR s = SysAllocString(kText);
    benchmark::DoNotOptimize(s);
    SysFreeString(s);
  }
}
BENCHMARK(BM_SysAllocString);
// The same on four threads at once, beside the wstring copy on four threads:
// what the stand-in's live counts cost where many threads allocate.
BENCHMARK(BM_SysAllocString)->Name("BM_SysAllocString_4Threads")->Threads(4)->UseRealTime();

void BM_Baseline_WstringCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::wstring s(kText);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Baseline_WstringCopy);
BENCHMARK(BM_Baseline_WstringCopy)->Name("BM_SysAllocString_4Threads_Baseline")->Threads(4)->UseRealTime();

// Rows x columns of VARIANTs; every third cell a string, the others numbers.
SAFEARRAY* MakeTable() {
  SAFEARRAYBOUND bounds[] = {{static_cast<ULONG>(kRows), 0}, {static_cast<ULONG>(kCols), 0}};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
  VARIANT* cells = nullptr;
  if (a == nullptr || FAILED(SafeArrayAccessData(a, reinterpret_cast<void**>(&cells)))) return a;
  for (LONG c = 0; c < kCols; ++c) {
    for (LONG r = 0; r < kRows; ++r) {
      VARIANT& v = cells[r + kRows * c];
      if (c == 0) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(kText);
      } else {
        v.vt = VT_R8;
        v.dblVal = r * 0.5;
      }
    }
  }
  SafeArrayUnaccessData(a);
  return a;
}

void BM_SafeArrayCopy_10000x3(benchmark::State& state) {
  SAFEARRAY* table = MakeTable();
  for (auto _ : state) {
    SAFEARRAY* copy = nullptr;
    if (FAILED(SafeArrayCopy(table, &copy))) state.SkipWithError("SafeArrayCopy failed");
    benchmark::DoNotOptimize(copy);
    SafeArrayDestroy(copy);
  }
  SafeArrayDestroy(table);
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_SafeArrayCopy_10000x3);

struct Cell {
  std::wstring text;
  double number = 0;
};

void BM_Baseline_VectorCopy_10000x3(benchmark::State& state) {
  std::vector<Cell> table(kRows * kCols);
  for (LONG r = 0; r < kRows; ++r) {
    table[r].text = kText;
    table[r + kRows].number = table[r + 2 * kRows].number = r * 0.5;
  }
  for (auto _ : state) {
    std::vector<Cell> copy = table;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_Baseline_VectorCopy_10000x3);

}  // namespace

BENCHMARK_MAIN();
