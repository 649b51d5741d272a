/*
 * Turns log values and text into the strings that a log line needs. Substitute walks a format once
 * and calls VariantText for the placeholders it can fill, and VariantText leans on Hex and Real
 * for the values that std::to_wstring doesn't suit. ToUtf8 is a separate last step that decodes
 * wide text to code points and hands each to AppendCodePoint. The functions share no state.
 */
#include "logging/impl/LogFormat.h"

#include <cstdio>
#include <cwchar>

namespace TALQ::Logs::impl {

namespace {

std::wstring Hex(unsigned value, int digits) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"0x%0*X", digits, value);
  return buffer;
}

// Seventeen significant digits are enough to tell any two doubles apart, at the price of output
// such as 0.10000000000000001 for 0.1.
std::wstring Real(double value) {
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"%.17g", value);
  return buffer;
}

// Expects a valid code point, since surrogates and values above 0x10FFFF are not checked here;
// ToUtf8 replaces them first. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::wstring VariantText(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return std::wstring();
    case VT_NULL: return L"null";
    case VT_I1: return std::to_wstring(static_cast<int>(v.cVal));
    case VT_UI1: return std::to_wstring(static_cast<unsigned>(v.bVal));
    case VT_I2: return std::to_wstring(v.iVal);
    case VT_UI2: return std::to_wstring(v.uiVal);
    case VT_I4: return std::to_wstring(v.lVal);
    case VT_UI4: return std::to_wstring(v.ulVal);
    case VT_INT: return std::to_wstring(v.intVal);
    case VT_UINT: return std::to_wstring(v.uintVal);
    case VT_I8: return std::to_wstring(v.llVal);
    case VT_UI8: return std::to_wstring(v.ullVal);
    case VT_R4: return Real(v.fltVal);
    case VT_R8: return Real(v.dblVal);
    case VT_BOOL: return v.boolVal != VARIANT_FALSE ? L"true" : L"false";
    case VT_ERROR: return Hex(static_cast<unsigned>(v.scode), 8);
    case VT_BSTR:
      // The length comes from the BSTR itself, so text after an embedded null is kept.
      return v.bstrVal == nullptr ? std::wstring() : std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
    // Arrays and by-reference values land here too: VT_ARRAY | VT_VARIANT gives "<vt 0x200C>".
    default: return L"<vt " + Hex(v.vt, 4) + L">";
  }
}

std::wstring Substitute(const wchar_t* format, const VARIANT* values, int count) {
  std::wstring out;
  if (format == nullptr) return out;
  for (const wchar_t* p = format; *p != L'\0';) {
    if (*p != L'%' || p[1] < L'0' || p[1] > L'9') {
      out += *p++;
      continue;
    }
    const wchar_t* digits = p + 1;
    const wchar_t* end = digits;
    unsigned long index = 0;
    bool huge = false;
    for (; *end >= L'0' && *end <= L'9'; ++end) {
      index = index * 10 + static_cast<unsigned long>(*end - L'0');
      // The flag stays set once raised, so a long digit run that wraps index round can't pass for
      // a small, valid one.
      if (index > 1000000) huge = true;
    }
    // Indexes count from zero. With two values, "%1" gives values[1], while "%12" is read as 12,
    // not as "%1" and a 2, and stays as written. A negative count is taken as 0, because the cast
    // would otherwise make it huge.
    if (!huge && values != nullptr && index < static_cast<unsigned long>(count < 0 ? 0 : count)) {
      out += VariantText(values[index]);
    } else {
      out.append(p, end);
    }
    // Scanning resumes after the digits in the format, so a "%N" inside a substituted value is
    // never expanded.
    p = end;
  }
  return out;
}

std::string ToUtf8(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      cp &= 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
        const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
          // ++i skips the low half.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    // A surrogate still here had no partner, for instance a high one at the end of the text.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    AppendCodePoint(out, cp);
  }
  return out;
}

std::string ToUtf8(const wchar_t* text) {
  return text == nullptr ? std::string() : ToUtf8(text, std::wcslen(text));
}

}  // namespace TALQ::Logs::impl
