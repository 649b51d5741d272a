// How the engine's parts report what they reject and what fails, and how its
// threads keep exceptions in: error lines of category "REFDMN".
//
// Thread safety: every function may be called from any thread.
#ifndef OVLEN_REFDAEMON_ENGINE_FAULTS_H_
#define OVLEN_REFDAEMON_ENGINE_FAULTS_H_

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace ovlen::refdaemon {

// The error line `text`, logged as from `function`; a line that can't be
// built is dropped. Never throws.
void LogRejection(const wchar_t* function, const std::wstring& text) noexcept;

// The error line "<subject><what> (0x8007000E)"; never throws.
void LogFailure(const wchar_t* function, const std::wstring& subject, const wchar_t* what, HRESULT hr) noexcept;

// The HRESULT of the exception being handled: a CAtlException's own,
// E_OUTOFMEMORY for std::bad_alloc, E_FAIL otherwise. REQUIRES: inside a catch.
HRESULT CurrentFailure() noexcept;

// Runs one of the engine's thread loops. No exception may leave the thread
// (it would end the process): one that reaches the loop's edge is logged and
// the loop starts again, after a pause that keeps a lasting failure from
// spinning. The loop takes the engine's lock itself, so that it is released
// before the line is written.
template <class Loop>
void RunContained(const wchar_t* function, Loop loop) noexcept {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      LogFailure(function, L"", L"thread loop failed; it starts again", CurrentFailure());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_FAULTS_H_
