// The local transport's count of the daemon's refusals, on its own clock: a
// sequence of refusals, the line each one makes (at most one a second, the
// ones between counted into the next) and the figures after it.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rpc/impl/RefusalNotices.h"

namespace {

// A refusal's payload: {VT_UI8 rows, VT_UI8 lowest key, VT_UI8 highest key,
// VT_BSTR why}.
CComVariant Refusal(uint64_t rows, uint64_t lowest, uint64_t highest, const wchar_t* why) {
  CComVariant payload;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 4);
  auto* cells = static_cast<VARIANT*>(array->pvData);
  cells[0].vt = cells[1].vt = cells[2].vt = VT_UI8;
  cells[0].ullVal = rows;
  cells[1].ullVal = lowest;
  cells[2].ullVal = highest;
  cells[3].vt = VT_BSTR;
  cells[3].bstrVal = SysAllocString(why);
  payload.vt = VT_ARRAY | VT_VARIANT;
  payload.parray = array;
  return payload;
}

TEST(RpcRefusalTest, CountsEveryRefusalAndLogsAtMostALineASecond) {
  const std::wstring first =
      L"the daemon refused 2 rows of Subscribe.Rows, keys 0x0000000000000202 to 0x00000000000002AB: over budget";
  const std::wstring odd = L"the daemon refused part of Subscribe.Rows (a refusal of another layout)";
  const std::wstring last = L"the daemon refused 1 rows of Subscribe.Rows, keys 0x0000000000000001 to 0x0000000000000001: ";
  const struct {
    int64_t nowMs;
    CComVariant payload;
    std::wstring line;  // logged now; empty: none
    uint64_t refusals, rows;
    std::wstring lastRefusal;
  } steps[] = {
      {1000, Refusal(2, 0x202, 0x2AB, L"over budget"), first, 1, 2, first},
      {1500, Refusal(3, 0x300, 0x302, L"over budget"), L"", 2, 5,
       L"the daemon refused 3 rows of Subscribe.Rows, keys 0x0000000000000300 to 0x0000000000000302: over budget"},
      // Another shape counts as one row, with a line of its own kind.
      {1999, CComVariant(7), L"", 3, 6, odd},
      {2000, Refusal(1, 1, 1, L""), last + L" (and 4 rows in 2 refusals since the last line)", 4, 7, last},
      {2500, Refusal(1, 1, 1, L""), L"", 5, 8, last},
      // The count since the last line starts again after each line.
      {3000, Refusal(1, 1, 1, L""), last + L" (and 1 rows in 1 refusals since the last line)", 6, 9, last},
  };
  OvlenRpc::RefusalNotices notices;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.nowMs);
    EXPECT_EQ(step.line, notices.Count(L"Subscribe.Rows", step.payload, step.nowMs));
    OvlenRpc::TransportFigures figures;
    notices.AddTo(&figures);
    EXPECT_EQ(step.refusals, figures.refusals);
    EXPECT_EQ(step.rows, figures.rowsRefused);
    EXPECT_EQ(step.lastRefusal, figures.lastRefusal);
  }
}

}  // namespace
