// The programs' --log-file and --log-level options, over the logging
// library's settings (LogSettings.h).
//
// Thread safety: IsLogLevel from any thread; ConfigureLogOptions from main,
// before the program starts threads that log.
#ifndef OVLEN_LOGGING_LOGOPTIONS_H_
#define OVLEN_LOGGING_LOGOPTIONS_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "logging/LogSettings.h"

namespace TALQ::Logs {

// Whether `text` is a --log-level value: a name OVLEN_LOG_LEVEL takes.
inline bool IsLogLevel(const char* text) {
  LogLevel level{};
  return ParseLogLevel(text, &level);
}

// ConfigureLoggingFromOptions for a program's --log-file and
// --log-level; false, with the reason in *why, when --log-file names a file
// that cannot be opened for writing (the logging layer counts the sink it
// could not open; a second open finds the system's reason), or one in a
// directory that does not exist: a mistyped path is refused rather than
// made (OVLEN_LOG_FILE, the library's setting, still makes it). Call it
// before the program starts threads that log.
inline bool ConfigureLogOptions(const std::string& file, const std::string& level, std::string* why) {
  if (!file.empty()) {
    const std::filesystem::path directory = std::filesystem::path(file).parent_path();
    std::error_code error;
    if (!directory.empty() && !std::filesystem::exists(directory, error) && !error) {
      *why = "cannot open " + file + " for writing: no directory " + directory.string();
      return false;
    }
  }
  const size_t errorsBefore = LogSinkErrorCount();
  ConfigureLoggingFromOptions(file, level);
  if (file.empty() || LogSinkErrorCount() == errorsBefore) return true;
  errno = 0;
  std::FILE* probe = std::fopen(file.c_str(), "ab");
  const int error = errno;
  if (probe != nullptr) std::fclose(probe);
  *why = "cannot open " + file + " for writing";
  if (error != 0) *why += std::string(": ") + std::strerror(error);
  return false;
}

}  // namespace TALQ::Logs

#endif  // OVLEN_LOGGING_LOGOPTIONS_H_
