// Helpers for the batcher's log lines: through the log manager, and the
// trace logger's line that names the calling thread.
//
// Thread safety: callable from any thread.
#ifndef OVLEN_BATCHER_LOGLINES_H_
#define OVLEN_BATCHER_LOGLINES_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

namespace ovlen {

// The source tag of every log-manager line of the batcher.
inline constexpr const wchar_t kLogSource[] = L"FNBTCHER";

// `text` (8-bit, ANSI code page) as a BSTR.
// Throws CAtlException(E_OUTOFMEMORY) when it can't be made.
CComBSTR AnsiToBstr(const char* text);

enum class LogKind { kInfo, kError, kDebug };

// Writes `format` through the log manager under "FNBTCHER" and `function`
// (8-bit text), with %0 replaced by *value when one is given. Throws
// CAtlException(E_OUTOFMEMORY) when the texts can't be made.
void LogLine(LogKind kind, const char* function, const wchar_t* format,
             const VARIANT* value = nullptr);

// An error line on a path that must not throw: a line that can't be made is
// dropped.
void LogErrorNoThrow(const char* function, const wchar_t* format,
                     const VARIANT* value = nullptr) noexcept;

// Writes `format` through the trace logger at trace level, under the
// batcher's category and sub-category and `function`, with the calling
// thread's id (VT_UI4) in place of %0.
void LogThreadTrace(const wchar_t* function, const wchar_t* format);

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOGLINES_H_
