// The logging libraries' observer seam: while an observer is added it is
// given every line written through CLogger::Log and CLogMgr's LogInfo,
// LogError and LogDebug, in call order, whatever the configured level or
// sinks, on the caller's thread before the call returns. Test support
// (src/testing/logging/LogCapture.h) records lines through it.
//
// Thread safety: every function may be called from any thread; OnLine may
// run on several threads at once, and must neither log nor add or remove
// observers.
#ifndef TALQ_LOGS_LOGOBSERVER_H_
#define TALQ_LOGS_LOGOBSERVER_H_

#include <windows.h>

#include <string>

namespace TALQ::Logs {

// Which entry point wrote a line.
enum class LogApi { Log, LogInfo, LogError, LogDebug };

struct CapturedLine {
  LogApi api = LogApi::Log;
  // The CLogger level (1 trace, 2 debug, 3 info, 4 error); the log manager's
  // lines carry 2 (LogDebug), 3 (LogInfo) or 4 (LogError).
  int level = 0;
  int category = 0;     // CLogger lines only, else 0
  int subCategory = 0;  // CLogger lines only, else 0
  std::wstring source;  // CLogMgr lines only, else empty
  std::wstring function;
  std::wstring message;  // placeholders substituted
  DWORD threadId = 0;    // GetCurrentThreadId() of the caller
  std::string text;      // the line as the sinks get it, after timestamp and level
};

class ILogObserver {
 public:
  virtual void OnLine(const CapturedLine& line) = 0;

 protected:
  ~ILogObserver() = default;
};

// Adds or removes an observer (which stays the caller's). AddLogObserver
// throws std::bad_alloc when it can't be stored.
void AddLogObserver(ILogObserver* observer);
void RemoveLogObserver(ILogObserver* observer) noexcept;

}  // namespace TALQ::Logs

#endif  // TALQ_LOGS_LOGOBSERVER_H_
