/*
 * Turns a format with VARIANTs into a BSTR, and passes lines tagged with a source and function to
 * the backend that CLogger also uses. The Log calls differ only in the API tag and level they give
 * Write, which skips lines nobody wants and swallows exceptions. Building a message is separate
 * from writing one: the caller passes the finished text on, and allocation failure there is thrown
 * as an ATL exception.
 */
#include "logging/LogMgr.h"

#include <string>

#include "logging/impl/LogBackend.h"
#include "logging/impl/LogFormat.h"

namespace TALQ::Logs {

namespace {

// The end marker is the value OLE Automation uses for a missing argument.
constexpr SCODE kEndMarkerCode = static_cast<SCODE>(0x80020004);  // DISP_E_PARAMNOTFOUND

VARIANT MakeEndMarker() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = kEndMarkerCode;
  return v;
}

void Write(LogApi api, int level, const wchar_t* source, const wchar_t* message,
           const wchar_t* function) noexcept {
  // The level test comes first so that an unwanted line costs no string copy. A null message
  // becomes an empty one.
  try {
    if (!impl::WouldWrite(level)) return;
    impl::Emit(api, level, 0, 0, source, function, message == nullptr ? std::wstring() : std::wstring(message));
  } catch (...) {
  }
}

}  // namespace

const VARIANT CLogMgr::ENDLOGVARIANT = MakeEndMarker();

CLogMgr::CLogMgr() = default;

bool CLogMgr::IsEndMarker(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == kEndMarkerCode; }

CComBSTR CLogMgr::BuildMessage(const wchar_t* format, const VARIANT* values, int count) {
  // For (format, a, b, ENDLOGVARIANT) the count is 3 and used stops at 2, so the marker itself is
  // never substituted.
  int used = 0;
  if (values != nullptr) {
    while (used < count && !IsEndMarker(values[used])) ++used;
  }
  std::wstring text;
  try {
    text = impl::Substitute(format, values, used);
  } catch (const std::bad_alloc&) {
    AtlThrow(E_OUTOFMEMORY);
  }
  BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (bstr == nullptr) AtlThrow(E_OUTOFMEMORY);
  CComBSTR result;
  // Attach takes ownership without copying, so bstr must not be freed here.
  result.Attach(bstr);
  return result;
}

void CLogMgr::LogInfo(const wchar_t* source, const wchar_t* message, const wchar_t* function) {
  Write(LogApi::LogInfo, 3, source, message, function);
}

void CLogMgr::LogError(const wchar_t* source, const wchar_t* message, const wchar_t* function) {
  Write(LogApi::LogError, 4, source, message, function);
}

void CLogMgr::LogDebug(const wchar_t* source, const wchar_t* message, const wchar_t* function) {
  Write(LogApi::LogDebug, 2, source, message, function);
}

}  // namespace TALQ::Logs

namespace TALQ::Tools {
TALQ::Logs::CLogMgr& NQSingletonStorage<TALQ::Logs::CLogMgr>::Instance() {
  static TALQ::Logs::CLogMgr* instance = new TALQ::Logs::CLogMgr();  // never destroyed
  return *instance;
}
}  // namespace TALQ::Tools
