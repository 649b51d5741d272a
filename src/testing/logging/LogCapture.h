// Test support of the logging libraries: while a LogCapture is alive it
// records, through the observer seam (logging/LogObserver.h), every line written through CLogger::Log and CLogMgr's LogInfo,
// LogError and LogDebug, in call order, whatever the configured level or
// sinks. Lines are recorded on the caller's thread before the call returns.
//
// Thread safety: every member may be called from any thread; several
// captures may be alive at once (each records every line).
#ifndef TALQ_LOGS_LOGCAPTURE_H_
#define TALQ_LOGS_LOGCAPTURE_H_

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logging/LogObserver.h"

namespace TALQ::Logs {

class LogCapture final : public ILogObserver {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Lines() const;
  size_t Count() const;
  void Clear();

  // Waits until `predicate` holds for the lines recorded so far; false on
  // timeout. The predicate runs under the capture's lock: it must not log.
  bool WaitFor(const std::function<bool(const std::vector<CapturedLine>&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // Waits until at least `count` lines are recorded.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;

  // Called by the logging library for each line.
  void OnLine(const CapturedLine& line) override;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<CapturedLine> m_lines;
};

}  // namespace TALQ::Logs

#endif  // TALQ_LOGS_LOGCAPTURE_H_
