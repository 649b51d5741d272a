#include "refdaemon/engine/Faults.h"

#include <atlbase.h>

#include <cwchar>
#include <new>

#include "logging/LogMgr.h"
#include "tools/ExceptionResult.h"

namespace ovlen::refdaemon {

void LogRejection(const wchar_t* function, const std::wstring& text) noexcept {
  try {
    TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance().LogError(L"REFDMN", text.c_str(), function);
  } catch (...) {
    // A line that can't be built is dropped: the rejection stands without it.
  }
}

void LogFailure(const wchar_t* function, const std::wstring& subject, const wchar_t* what, HRESULT hr) noexcept {
  try {
    wchar_t code[16];
    std::swprintf(code, 16, L" (0x%08lX)", static_cast<unsigned long>(static_cast<ULONG>(hr)));
    LogRejection(function, subject + what + code);
  } catch (...) {
    // As above: the line is dropped.
  }
}

HRESULT CurrentFailure() noexcept { return TALQ::Tools::CurrentExceptionResult(E_FAIL); }

}  // namespace ovlen::refdaemon
