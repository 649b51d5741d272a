// The log manager: TALQ::Logs::CLogMgr, reached through
// TALQ::Tools::CNQSingleton<TALQ::Logs::CLogMgr>::GetInstance(). It builds
// messages from a format and VARIANTs and writes information, error and debug
// lines tagged with a source and a function name.
//
// Where lines go and at which level: logging/LogSettings.h. Observers of every
// line: logging/LogObserver.h.
//
// Thread safety: every member may be called from any thread. Logging never
// throws out of a sink; building a message throws CAtlException(E_OUTOFMEMORY)
// when its text cannot be allocated.
#ifndef TALQ_LOGS_LOGMGR_H_
#define TALQ_LOGS_LOGMGR_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <type_traits>

#include "tools/Singleton.h"

namespace TALQ::Logs {

class CLogMgr {
 public:
  // Ends the VARIANT list of InternalMessageBuilder: VT_ERROR with
  // DISP_E_PARAMNOTFOUND, OLE Automation's "missing argument".
  static const VARIANT ENDLOGVARIANT;

  CLogMgr();
  CLogMgr(const CLogMgr&) = delete;
  CLogMgr& operator=(const CLogMgr&) = delete;

  // Returns `format` with "%0", "%1", ... replaced by the VARIANTs that
  // follow, by value, up to a copy of ENDLOGVARIANT.
  // REQUIRES: the last argument is ENDLOGVARIANT.
  template <class... Variants>
  CComBSTR InternalMessageBuilder(const wchar_t* format, Variants... args) {
    static_assert((std::is_same_v<Variants, VARIANT> && ...),
                  "InternalMessageBuilder takes VARIANTs by value");
    const VARIANT values[sizeof...(Variants) + 1] = {args..., VARIANT{}};
    return BuildMessage(format, values, static_cast<int>(sizeof...(Variants)));
  }

  // Non-template form: `count` values, of which the first ENDLOGVARIANT (if
  // any) ends the list.
  CComBSTR BuildMessage(const wchar_t* format, const VARIANT* values, int count);

  void LogInfo(const wchar_t* source, const wchar_t* message, const wchar_t* function);
  void LogError(const wchar_t* source, const wchar_t* message, const wchar_t* function);
  void LogDebug(const wchar_t* source, const wchar_t* message, const wchar_t* function);

  // True when `v` is the end marker.
  static bool IsEndMarker(const VARIANT& v);
};

}  // namespace TALQ::Logs

namespace TALQ::Tools {
// One log manager per process, whichever module asks.
template <>
struct NQSingletonStorage<TALQ::Logs::CLogMgr> {
  static TALQ::Logs::CLogMgr& Instance();
};
}  // namespace TALQ::Tools

#endif  // TALQ_LOGS_LOGMGR_H_
