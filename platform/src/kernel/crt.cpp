// C runtime extras (swprintf_s, _wcsicmp) and the UTF-8 code page conversions.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "winapi/kernel.h"

namespace {

// Rewrites a format of the Microsoft C runtime for the host's vswprintf.
// Returns false for what the host cannot express (%n, %Z, a format too long).
bool TranslateFormat(const wchar_t* in, wchar_t* out, size_t out_size) {
  // Characters written so far. The n + 1 test in put holds back one slot for the terminator, so an
  // output of 1024 takes at most 1023 characters.
  size_t n = 0;
  auto put = [&](wchar_t c) {
    if (n + 1 >= out_size) return false;
    out[n++] = c;
    return true;
  };
  auto put_str = [&](const wchar_t* s) {
    for (; *s != L'\0'; ++s) {
      if (!put(*s)) return false;
    }
    return true;
  };
  while (*in != L'\0') {
    if (*in != L'%') {
      if (!put(*in++)) return false;
      continue;
    }
    if (!put(*in++)) return false;
    // An escaped percent sign stays doubled, since the host's formatter reads the result again.
    if (*in == L'%') {
      if (!put(*in++)) return false;
      continue;
    }
    // Flags, width, precision: the same in both dialects.
    while (*in != L'\0' && std::wcschr(L"-+ #0123456789.*", *in) != nullptr) {
      if (!put(*in++)) return false;
    }
    // Size prefix.
    enum class Size { kNone, kShort, kChar, kLong, kLongLong, kPtr, kWide, kMax, kSizeT, kPtrDiff, kLongDouble };
    Size size = Size::kNone;
    // Longer prefixes are tested before their own beginnings: I64 and I32 before I, ll before l,
    // hh before h. Reversed, the rest of the prefix would be taken for the conversion letter. I32
    // leaves size at kNone because a plain int already has 32 bits.
    if (in[0] == L'I' && in[1] == L'6' && in[2] == L'4') {
      size = Size::kLongLong;
      in += 3;
    } else if (in[0] == L'I' && in[1] == L'3' && in[2] == L'2') {
      in += 3;
    } else if (in[0] == L'I') {
      size = Size::kPtr;
      in += 1;
    } else if (in[0] == L'l' && in[1] == L'l') {
      size = Size::kLongLong;
      in += 2;
    } else if (in[0] == L'h' && in[1] == L'h') {
      size = Size::kChar;
      in += 2;
    } else if (in[0] == L'l') {
      size = Size::kLong;
      in += 1;
    } else if (in[0] == L'h') {
      size = Size::kShort;
      in += 1;
    } else if (in[0] == L'w') {
      size = Size::kWide;
      in += 1;
    } else if (in[0] == L'j') {
      size = Size::kMax;
      in += 1;
    } else if (in[0] == L'z') {
      size = Size::kSizeT;
      in += 1;
    } else if (in[0] == L't') {
      size = Size::kPtrDiff;
      in += 1;
    } else if (in[0] == L'L') {
      size = Size::kLongDouble;
      in += 1;
    }
    const wchar_t conv = *in;
    // The format ended inside a conversion, as in "%5", so there is nothing to translate.
    if (conv == L'\0') return false;
    ++in;
    const wchar_t* prefix = L"";
    wchar_t out_conv = conv;
    switch (conv) {
      case L'd': case L'i': case L'o': case L'u': case L'x': case L'X':
        // Windows long is 32 bits: the l prefix adds nothing.
        switch (size) {
          case Size::kShort: prefix = L"h"; break;
          case Size::kChar: prefix = L"hh"; break;
          case Size::kLongLong: prefix = L"ll"; break;
          case Size::kPtr: case Size::kSizeT: prefix = L"z"; break;
          case Size::kMax: prefix = L"j"; break;
          case Size::kPtrDiff: prefix = L"t"; break;
          // This also drops l: "%ld" becomes "%d", because LONG is an int here. Kept, it would
          // make a host with 64-bit long read too much from the argument list.
          default: break;
        }
        break;
      case L'c': case L'C': case L's': case L'S': {
        // In wide formats, %c/%s are wide and %C/%S narrow; h forces narrow,
        // l/w wide.
        bool wide = conv == L'c' || conv == L's';
        if (size == Size::kShort) wide = false;
        if (size == Size::kLong || size == Size::kWide) wide = true;
        // In the host's wide formatter an unprefixed %s takes a narrow string, so wide arguments
        // need an explicit l: "%s" becomes "%ls", while "%S" and "%hs" become "%s".
        prefix = wide ? L"l" : L"";
        out_conv = (conv == L'c' || conv == L'C') ? L'c' : L's';
        break;
      }
      case L'e': case L'E': case L'f': case L'F': case L'g': case L'G': case L'a': case L'A':
        // Only L changes the argument's type; a float is promoted to double when passed, so other
        // prefixes can be dropped.
        if (size == Size::kLongDouble) prefix = L"L";
        break;
      case L'p':
        break;
      default:
        return false;  // %n, %Z and unknown conversions
    }
    if (!put_str(prefix) || !put(out_conv)) return false;
  }
  out[n] = L'\0';
  return true;
}

// One code point from UTF-8 at s[0..len); *used receives the bytes taken.
// Returns -1 for an invalid sequence (then *used is its maximal prefix, >= 1).
long DecodeUtf8(const unsigned char* s, size_t len, size_t* used) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *used = 1;
    return b0;
  }
  size_t need;
  long cp;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only,
  // which rejects overlong forms, surrogates and values above 0x10FFFF without a check on the
  // finished code point.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end in
  // the invalid branch below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0, a second byte below 0xA0 would encode a value under 0x800, which has a shorter
    // form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After 0xF0, the second byte must be at least 0x90 to reach 0x10000; after 0xF4, at most 0x8F
    // to stay within 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *used = 1;
    return -1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= len) {
      *used = i;
      return -1;
    }
    const unsigned char b = s[i];
    // The offending byte is not consumed, so the caller resumes at it: for E2 28, one byte is
    // reported as invalid and 28 is then decoded as an ordinary parenthesis.
    if (b < lo || b > hi) {
      *used = i;
      return -1;
    }
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 130 to 8364, which is
    // U+20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *used = i;
  return cp;
}

// Writes one to four bytes without a terminator and returns their number. It checks nothing: out
// needs room for four bytes, and the caller must already have replaced surrogates and values above
// 0x10FFFF.
size_t EncodeUtf8(unsigned long cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The ANSI and OEM code pages are treated as UTF-8 too; other code pages make both conversions
// fail.
bool IsUtf8CodePage(UINT code_page) {
  return code_page == CP_ACP || code_page == CP_OEMCP || code_page == CP_UTF8;
}

// Folds to lower case, and only A to Z, so the result doesn't depend on the locale. The direction
// affects ordering: an underscore sorts before letters of either case.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }

// Lies outside the -1, 0 and 1 of a real comparison, so callers can tell an error from an
// ordering.
constexpr int kNlsCompareError = INT_MAX;  // _NLSCMPERROR

}  // namespace

int vswprintf_s(wchar_t* buffer, size_t numberOfElements, const wchar_t* format, va_list argptr) {
  if (buffer == nullptr || numberOfElements == 0) {
    errno = EINVAL;
    return -1;
  }
  wchar_t translated[1024];
  if (format == nullptr || !TranslateFormat(format, translated, sizeof(translated) / sizeof(translated[0]))) {
    // From here on a failure leaves an empty string, so a caller that ignores the result doesn't
    // read stale or partial text.
    buffer[0] = L'\0';
    errno = EINVAL;
    return -1;
  }
  // The count comes back as an int, so the size passed on is capped at what an int can hold.
  const size_t limit = numberOfElements > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX)
                                                                      : numberOfElements;
  const int written = std::vswprintf(buffer, limit, translated, argptr);
  // vswprintf returns a negative value when the text and its terminator don't fit, not the length
  // needed, so the required size can't be learned from this call.
  if (written < 0) {
    buffer[0] = L'\0';
    errno = ERANGE;
    return -1;
  }
  return written;
}

int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vswprintf_s(buffer, sizeOfBuffer, format, args);
  va_end(args);
  return written;
}

int __cdecl _wcsicmp(const wchar_t* string1, const wchar_t* string2) {
  if (string1 == nullptr || string2 == nullptr) {
    errno = EINVAL;
    return kNlsCompareError;
  }
  for (;; ++string1, ++string2) {
    const wchar_t a = FoldAscii(*string1);
    const wchar_t b = FoldAscii(*string2);
    // The sign comes from the first differing folded character. A shorter string sorts first,
    // since its terminator is less than the other's character.
    if (a != b) return a < b ? -1 : 1;
    if (a == L'\0') return 0;
  }
}

int __cdecl _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count) {
  // Checked before the pointers: comparing zero characters gives equality even for null strings.
  if (count == 0) return 0;
  if (string1 == nullptr || string2 == nullptr) {
    errno = EINVAL;
    return kNlsCompareError;
  }
  for (; count > 0; --count, ++string1, ++string2) {
    const wchar_t a = FoldAscii(*string1);
    const wchar_t b = FoldAscii(*string2);
    if (a != b) return a < b ? -1 : 1;
    if (a == L'\0') return 0;
  }
  return 0;
}

int WINAPI lstrlenW(LPCWSTR lpString) {
  return lpString == nullptr ? 0 : static_cast<int>(std::wcslen(lpString));
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                               int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
  // A zero cchWideChar asks only for the required size, so the output pointer may be null in that
  // case alone.
  if (!IsUtf8CodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  // With -1 the terminator is converted and counted: "ab" yields 3. With an explicit length
  // nothing is appended, so the output is terminated only if the input range contains a zero.
  const size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  size_t produced = 0;
  for (size_t i = 0; i < len;) {
    size_t used = 0;
    long cp = DecodeUtf8(in + i, len - i, &used);
    if (cp < 0) {
      if ((dwFlags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      // Without the strict flag, each invalid prefix found by DecodeUtf8 becomes one replacement
      // character, and conversion goes on behind it.
      cp = 0xFFFD;
    }
    i += used;
    if (cchWideChar > 0) {
      // Found only while writing, so the characters that fit are already in the buffer when the
      // call fails.
      if (produced >= static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      // Each code point takes one wchar_t, so the result counts code points and not UTF-16 units.
      lpWideCharStr[produced] = static_cast<wchar_t>(cp);
    }
    ++produced;
  }
  if (produced > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(produced);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                               int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                               LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  // For CP_UTF8 the default-character arguments must both be null, as on Windows; with CP_ACP and
  // CP_OEMCP they are accepted.
  if (!IsUtf8CodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const size_t len = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  bool used_default = false;
  size_t produced = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned long cp = static_cast<unsigned long>(lpWideCharStr[i]);
    // UTF-16 surrogate pairs are accepted too; a lone surrogate is invalid.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len) {
      const auto low = static_cast<unsigned long>(lpWideCharStr[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra increment skips the low half, which would otherwise be seen as a lone surrogate.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
      used_default = true;
    }
    char bytes[4];
    const size_t n = EncodeUtf8(cp, bytes);
    if (cbMultiByte > 0) {
      // Tested for the whole sequence before copying, so a full buffer never ends in part of a
      // character.
      if (produced + n > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::memcpy(lpMultiByteStr + produced, bytes, n);
    }
    produced += n;
  }
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
  if (produced > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(produced);
}
