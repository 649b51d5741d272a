// The batcher's log lines, every one of them: through the log manager (under
// "FNBTCHER" and an 8-bit function name) and through the trace logger (under
// the batcher's category and sub-category and a wide function name). Values
// take the places %0, %1, ... of the format.
//
// Thread safety: callable from any thread.
#ifndef OVLEN_BATCHER_LOGLINES_H_
#define OVLEN_BATCHER_LOGLINES_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <initializer_list>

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
// The same with several values, borrowed for the call.
void LogLine(LogKind kind, const char* function, const wchar_t* format,
             std::initializer_list<VARIANT> values);

// An error line on a path that must not throw: a line that can't be made is
// dropped.
void LogErrorNoThrow(const char* function, const wchar_t* format,
                     const VARIANT* value = nullptr) noexcept;

enum class TraceLevel { kTrace, kError };

// Writes `format` through the trace logger at `level`, under the batcher's
// category and sub-category and `function`, with `values` (borrowed for the
// call) in place of %0, %1, ... Never throws: a line that can't be made is
// lost.
void LogTrace(TraceLevel level, const wchar_t* function, const wchar_t* format,
              std::initializer_list<VARIANT> values);

// A trace-level line with the calling thread's id (VT_UI4) in place of %0.
void LogThreadTrace(const wchar_t* function, const wchar_t* format);

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LOGLINES_H_
