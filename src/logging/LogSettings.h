// Where the logging libraries write. The settings come from the process
// environment, read at the first log call:
//   OVLEN_LOG_FILE=<path>   rotating file (5 MB per file, 3 files kept)
//   OVLEN_LOG_STDERR=1      standard error
//   OVLEN_LOG_LEVEL=trace|debug|info|error|off   minimum level (default info)
// CLogger's levels 1 to 4 are trace, debug, info and error; CLogMgr's
// LogDebug, LogInfo and LogError write at debug, info and error.
// With neither OVLEN_LOG_FILE nor OVLEN_LOG_STDERR set nothing is written: a
// library inside a GUI host has no console to write to, and the host decides.
// Lines are written by a background thread (bounded queue; when it is full
// the oldest queued lines are dropped), so a caller never waits for the disk.
// A sink that fails (an unwritable path, a full disk) loses lines; no error
// leaves a logging call. Paths are UTF-8 (on Windows, ANSI code page text).
// At process exit the queue is written out on Linux; on Windows the process's
// end stops the writer thread first, so lines logged in the last moments may
// be lost unless FlushLogs is called before exit.
//
// Thread safety: every function may be called from any thread.
#ifndef TALQ_LOGS_LOGSETTINGS_H_
#define TALQ_LOGS_LOGSETTINGS_H_

#include <cstddef>
#include <string>

namespace TALQ::Logs {

enum class LogLevel : int { Trace = 1, Debug = 2, Info = 3, Error = 4, Off = 5 };

struct LogSettings {
  std::string filePath;  // empty: no file
  bool toStderr = false;
  LogLevel minLevel = LogLevel::Info;
  size_t maxFileBytes = 5 * 1024 * 1024;
  size_t maxFiles = 3;
  size_t queueLines = 8192;
  // Adds a sink whose every write throws, to exercise the error path.
  bool throwingSinkForTesting = false;
};

// The settings that the environment gives now.
LogSettings SettingsFromEnvironment();

// A level's name as OVLEN_LOG_LEVEL takes it (trace, debug, info, error,
// off, or 1 to 4; any case); false, leaving *level, for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);

// The environment's settings, with a program's --log-file and --log-level
// over them (empty: as the environment says), then ConfigureLogging. Does
// nothing when both are empty. An unknown level turns logging off.
void ConfigureLoggingFromOptions(const std::string& filePath, const std::string& level);

// Replaces the sinks: lines queued for the old ones are written first.
void ConfigureLogging(const LogSettings& settings);

// ConfigureLogging(SettingsFromEnvironment()).
void ReloadLogSettings();

// Waits until every line logged before the call has reached the sinks.
void FlushLogs();

// Number of sink failures (open or write) since the process started.
size_t LogSinkErrorCount();

}  // namespace TALQ::Logs

#endif  // TALQ_LOGS_LOGSETTINGS_H_
