// The trace logger: TALQ::Tools::CLogger::Log writes one line with a level,
// a category and sub-category, the calling function and a message whose
// "%0", "%1", ... placeholders are replaced by the given VARIANTs' values.
//
// Values are written as text: integers in decimal, VT_BOOL as true/false,
// VT_BSTR as its text, VT_ERROR as 0x%08X, VT_EMPTY as nothing, other types as
// "<vt 0xNNNN>". A placeholder without a value stays as it is; "%10" is the
// eleventh value, not the second followed by 0. Where lines go and at which
// level: logging/LogSettings.h.
//
// Thread safety: Log may be called from any thread; it never throws out of a
// sink and never blocks the caller on disk for long.
#ifndef TALQ_TOOLS_LOGGER_H_
#define TALQ_TOOLS_LOGGER_H_

#include <windows.h>
#include <oleauto.h>

#include <type_traits>

namespace TALQ::Tools {

class CLogger {
 public:
  // Level 1 is routine tracing; 4 reports a failure.
  enum LEVEL : int {
    LEVEL_TRACE = 1,
    LEVEL_DEBUG = 2,
    LEVEL_INFO = 3,
    LEVEL_ERROR = 4,
  };
  // Categories and sub-categories group lines by component; the function
  // batcher logs under category 4, sub-category 5.
  enum CATEGORY : int { CATEGORY_DATA_EXECUTION = 4 };
  enum SUBCATEGORY : int { SUBCATEGORY_FUNCTION_BATCHER = 5 };

  // Writes one line. `count` VARIANTs follow, by value; they stay the
  // caller's (the caller clears them afterwards).
  // REQUIRES: count == number of VARIANTs passed.
  template <class... Variants>
  static void Log(LEVEL level, CATEGORY category, SUBCATEGORY subCategory,
                  const wchar_t* function, const wchar_t* format, int count,
                  Variants... args) {
    static_assert((std::is_same_v<Variants, VARIANT> && ...),
                  "CLogger::Log takes VARIANTs by value");
    const VARIANT values[sizeof...(Variants) + 1] = {args..., VARIANT{}};
    const int given = static_cast<int>(sizeof...(Variants));
    LogValues(level, category, subCategory, function, format, values,
              count < given ? count : given);
  }

  // Non-template form of Log.
  static void LogValues(LEVEL level, CATEGORY category, SUBCATEGORY subCategory,
                        const wchar_t* function, const wchar_t* format,
                        const VARIANT* values, int count);
};

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_LOGGER_H_
