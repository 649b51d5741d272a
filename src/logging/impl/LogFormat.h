// Message building shared by the trace logger and the log manager: VARIANT
// values as text, "%N" substitution and wide-to-UTF-8 conversion.
#ifndef TALQ_LOGS_IMPL_LOGFORMAT_H_
#define TALQ_LOGS_IMPL_LOGFORMAT_H_

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace TALQ::Logs::impl {

// The value of `v` as log text: integers in decimal, VT_BOOL as true/false,
// VT_BSTR as its text (null as empty), VT_ERROR as 0x%08X, VT_EMPTY as empty,
// anything else as "<vt 0xNNNN>".
std::wstring VariantText(const VARIANT& v);

// `format` with each "%N" (N the longest run of digits after the '%') replaced
// by the text of values[N] when N < count; other text, and placeholders
// without a value, are kept as they are. A null format gives "".
std::wstring Substitute(const wchar_t* format, const VARIANT* values, int count);

// UTF-8 from UTF-16 (2-byte wchar_t) or UTF-32 (4-byte wchar_t); invalid code
// units become U+FFFD.
std::string ToUtf8(const wchar_t* text, size_t length);
inline std::string ToUtf8(const std::wstring& text) { return ToUtf8(text.data(), text.size()); }
std::string ToUtf8(const wchar_t* text);  // null gives ""

}  // namespace TALQ::Logs::impl

#endif  // TALQ_LOGS_IMPL_LOGFORMAT_H_
