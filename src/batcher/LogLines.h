// Helpers for the batcher's log lines through the log manager.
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

// Writes `text` (no placeholders) through the log manager under
// "FNBTCHER" and `function` (8-bit text).
void LogPlain(LogKind kind, const char* function, const wchar_t* text);

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOGLINES_H_
