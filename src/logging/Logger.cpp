#include "logging/Logger.h"

#include "logging/impl/LogBackend.h"
#include "logging/impl/LogFormat.h"

namespace TALQ::Tools {

void CLogger::LogValues(LEVEL level, CATEGORY category, SUBCATEGORY subCategory,
                        const wchar_t* function, const wchar_t* format, const VARIANT* values,
                        int count) {
  try {
    if (!Logs::impl::WouldWrite(level)) return;
    Logs::impl::Emit(Logs::LogApi::Log, level, category, subCategory, nullptr, function,
                     Logs::impl::Substitute(format, values, count));
  } catch (...) {
    // A line that cannot be built is lost; logging never fails its caller.
  }
}

}  // namespace TALQ::Tools
