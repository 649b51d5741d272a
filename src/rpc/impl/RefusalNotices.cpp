/*
 * Turns a refusal payload into log text and keeps the running totals. Count builds the text before
 * taking the lock, updates the totals under it, and adds the summary of held-back refusals after
 * releasing it; AddTo copies the totals out under the same lock.
 */
#include "rpc/impl/RefusalNotices.h"

#include <cwchar>
#include <utility>

namespace OvlenRpc {

namespace {

// A refusal's text for the log, and the rows it names; a payload of another
// shape still makes a line, of one row.
std::wstring DescribeRefusal(const std::wstring& name, const VARIANT& payload, uint64_t* rows) {
  *rows = 1;
  std::wstring text = L"the daemon refused part of " + name;
  // The shape is checked before any cell is read; cells beyond the fourth are ignored.
  if (payload.vt != (VT_ARRAY | VT_VARIANT) || payload.parray == nullptr || payload.parray->cDims != 1 ||
      payload.parray->rgsabound[0].cElements < 4 || payload.parray->pvData == nullptr) {
    return text + L" (a refusal of another layout)";
  }
  const auto* cells = static_cast<const VARIANT*>(payload.parray->pvData);
  if (cells[0].vt != VT_UI8 || cells[1].vt != VT_UI8 || cells[2].vt != VT_UI8 || cells[3].vt != VT_BSTR) {
    return text + L" (a refusal of another layout)";
  }
  *rows = cells[0].ullVal;
  // The text takes 49 characters and a terminator, so 64 is enough.
  wchar_t keys[64];
  std::swprintf(keys, sizeof(keys) / sizeof(keys[0]), L", keys 0x%016llX to 0x%016llX: ",
           static_cast<unsigned long long>(cells[1].ullVal), static_cast<unsigned long long>(cells[2].ullVal));
  // A null BSTR is a valid empty string; taking the length from SysStringLen keeps embedded nulls.
  const BSTR why = cells[3].bstrVal;
  return L"the daemon refused " + std::to_wstring(*rows) + L" rows of " + name + keys +
         (why != nullptr ? std::wstring(why, SysStringLen(why)) : std::wstring());
}

}  // namespace

std::wstring RefusalNotices::Count(const std::wstring& name, const VARIANT& payload, int64_t nowMs) {
  uint64_t rows = 0;
  std::wstring line;
  try {
    line = DescribeRefusal(name, payload, &rows);
  } catch (...) {
    // The row count was set to 1 before anything could throw, so the totals below still move.
    line.clear();  // counted; no line
  }
  bool logNow = false;
  uint64_t unloggedNotices = 0, unloggedRows = 0;
  {
    TALQ::Tools::LockGuard lock(m_lock);
    ++m_refusals;
    m_rowsRefused += rows;
    if (!line.empty()) {
      try {
        m_lastRefusal = line;
      } catch (...) {
      }
    }
    // After a line at 5000, refusals of 3 rows at 5400 and 2 at 5900 are held back; one at 6000 is
    // logged with "5 rows in 2 refusals" added.
    logNow = m_lastLogMs == 0 || nowMs - m_lastLogMs >= 1000;
    if (logNow) {
      m_lastLogMs = nowMs;
      unloggedNotices = std::exchange(m_unloggedRefusals, 0);
      unloggedRows = std::exchange(m_unloggedRows, 0);
    } else {
      ++m_unloggedRefusals;
      m_unloggedRows += rows;
    }
  }
  if (!logNow || line.empty()) return std::wstring();
  if (unloggedNotices > 0) {
    line += L" (and " + std::to_wstring(unloggedRows) + L" rows in " + std::to_wstring(unloggedNotices) +
            L" refusals since the last line)";
  }
  return line;
}

void RefusalNotices::AddTo(TransportFigures* figures) const {
  TALQ::Tools::LockGuard lock(m_lock);
  figures->refusals = m_refusals;
  figures->rowsRefused = m_rowsRefused;
  figures->lastRefusal = m_lastRefusal;
}

}  // namespace OvlenRpc
