// What the programs (ovlen-demo, ovlen-daemon) share: numbers from their
// options (log options: logging/LogOptions.h), and a flag that Ctrl-C or SIGTERM sets (a second one ends the
// process at once).
//
// Thread safety: the parsers may be called from any thread; install the stop
// flag once, from main.
#ifndef TALQ_TOOLS_COMMANDLINE_H_
#define TALQ_TOOLS_COMMANDLINE_H_

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TALQ::Tools {

// `text` as a whole number in [low, high] (decimal, or 0x hex when `base`
// is 0); false, leaving `out`, otherwise.
inline bool ParseLong(const char* text, long low, long high, long& out, int base = 10) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// `text` as a number in [low, high]; false, leaving `out`, otherwise.
inline bool ParseDouble(const char* text, double low, double high, double& out) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) return false;
  out = v;
  return true;
}

// The flag Ctrl-C (Windows: also Ctrl-Break and closing the console) or
// SIGINT/SIGTERM sets.
inline std::atomic<bool>& StopRequested() {
  static std::atomic<bool> requested{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  return requested;
}

#if defined(_WIN32)
inline BOOL WINAPI OnConsoleStop(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    StopRequested().store(true);
    return TRUE;
  }
  return FALSE;
}
inline void InstallStopHandler() {
  StopRequested();
  SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}
#else
extern "C" inline void OnStopSignal(int signal) {
  StopRequested().store(true);
  std::signal(signal, SIG_DFL);  // a second one ends the process at once
}
inline void InstallStopHandler() {
  StopRequested();
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}
#endif

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_COMMANDLINE_H_
