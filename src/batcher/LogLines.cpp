/*
 * Formats the batcher's messages and passes them to two separate sinks. The LogLine overloads and
 * LogErrorNoThrow meet in Write, which builds BSTRs for the log manager; LogTrace hands its wide
 * texts and values straight to the trace logger, and LogThreadTrace goes through it.
 */
#include "batcher/LogLines.h"

#include "logging/LogMgr.h"
#include "logging/Logger.h"

namespace ovlen {

CComBSTR AnsiToBstr(const char* text) {
  CComBSTR result;
  if (text == nullptr) return result;
  // Length -1 makes the count include the terminator: "abc" gives 4. SysAllocStringLen adds room
  // for a terminator itself, so it is asked for 3, and the second conversion fills all 4. Empty
  // text gives 1, hence a zero-length BSTR, while null text returned a null one above.
  const int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (chars <= 0) AtlThrow(E_OUTOFMEMORY);
  BSTR raw = SysAllocStringLen(nullptr, static_cast<UINT>(chars - 1));
  if (raw == nullptr) AtlThrow(E_OUTOFMEMORY);
  result.Attach(raw);
  MultiByteToWideChar(CP_ACP, 0, text, -1, result.m_str, chars);
  return result;
}

namespace {

void Write(LogKind kind, const char* function, const wchar_t* format, const VARIANT* values, int count) {
  TALQ::Logs::CLogMgr& logMgr = TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance();
  CComBSTR functionName = AnsiToBstr(function);
  CComBSTR message = logMgr.BuildMessage(format, values, count);
  switch (kind) {
    case LogKind::kInfo:
      logMgr.LogInfo(kLogSource, message, functionName);
      break;
    case LogKind::kError:
      logMgr.LogError(kLogSource, message, functionName);
      break;
    case LogKind::kDebug:
      logMgr.LogDebug(kLogSource, message, functionName);
      break;
  }
}

}  // namespace

void LogLine(LogKind kind, const char* function, const wchar_t* format, const VARIANT* value) {
  // A null value becomes a count of zero, so BuildMessage is told of no values.
  Write(kind, function, format, value, value != nullptr ? 1 : 0);
}

void LogLine(LogKind kind, const char* function, const wchar_t* format,
             std::initializer_list<VARIANT> values) {
  Write(kind, function, format, values.begin(), static_cast<int>(values.size()));
}

// Callable from a catch handler or during cleanup, since even a failed allocation in Write ends
// here.
void LogErrorNoThrow(const char* function, const wchar_t* format, const VARIANT* value) noexcept {
  try {
    LogLine(LogKind::kError, function, format, value);
  } catch (...) {
    // Without memory for the line there is nothing more to do.
  }
}

void LogTrace(TraceLevel level, const wchar_t* function, const wchar_t* format,
              std::initializer_list<VARIANT> values) {
  TALQ::Tools::CLogger::LogValues(
      level == TraceLevel::kError ? TALQ::Tools::CLogger::LEVEL_ERROR : TALQ::Tools::CLogger::LEVEL_TRACE,
      TALQ::Tools::CLogger::CATEGORY_DATA_EXECUTION, TALQ::Tools::CLogger::SUBCATEGORY_FUNCTION_BATCHER,
      function, format, values.begin(), static_cast<int>(values.size()));
}

void LogThreadTrace(const wchar_t* function, const wchar_t* format) {
  VARIANT threadId;
  VariantInit(&threadId);
  // VT_UI4 owns no memory, so the copy in the list needs no VariantClear.
  threadId.vt = VT_UI4;
  threadId.ulVal = GetCurrentThreadId();
  LogTrace(TraceLevel::kTrace, function, format, {threadId});
}

}  // namespace ovlen
