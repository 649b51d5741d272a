// The logging libraries' back end: level filter, observer hand-off and the
// spdlog sinks behind both loggers.
#ifndef TALQ_LOGS_IMPL_LOGBACKEND_H_
#define TALQ_LOGS_IMPL_LOGBACKEND_H_

#include <string>

#include "logging/LogObserver.h"

namespace TALQ::Logs::impl {

// True when a line of `level` (1..4) would go anywhere: to a capture or to a
// sink whose level admits it. Reads the environment settings on first use.
bool WouldWrite(int level) noexcept;

// Writes one line; never throws.
void Emit(LogApi api, int level, int category, int subCategory, const wchar_t* source,
          const wchar_t* function, const std::wstring& message) noexcept;

void AddObserver(ILogObserver* observer);
void RemoveObserver(ILogObserver* observer) noexcept;

}  // namespace TALQ::Logs::impl

#endif  // TALQ_LOGS_IMPL_LOGBACKEND_H_
