/*
 * Converts between UTF-8, wide characters and big-endian UTF-16 in two passes: a length function
 * validates or counts, then a writer fills a buffer of that size. The writers do not report bad
 * input, so the length call must come first and its SIZE_MAX must be heeded. ToUtf8 and FromUtf8
 * wrap both passes for callers who want a string.
 */
#include "wire/Utf.h"

namespace ovlen::wire::utf {
namespace {

// Decodes one strict UTF-8 sequence at s[*i], or returns false.
bool NextUtf8(const unsigned char* s, size_t bytes, size_t* i, uint32_t* cp) {
  // Needs *i < bytes. On failure *i and *cp stay as they were.
  const unsigned char b0 = s[*i];
  if (b0 < 0x80) {
    *cp = b0;
    ++*i;
    return true;
  }
  size_t extra;
  uint32_t c;
  uint32_t min;
  // min is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
  // decodes to 0, below 0x80, and is refused.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07u, min = 0x10000;
  } else {
    return false;  // a continuation byte first, or 0xF8..0xFF
  }
  // The sequence takes extra + 1 bytes, so with 2 bytes left a three-byte lead (extra 2) is cut
  // short.
  if (bytes - *i <= extra) return false;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char b = s[*i + k];
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3Fu);
  }
  if (c < min || c > 0x10FFFF || IsSurrogate(c)) return false;
  *cp = c;
  *i += extra + 1;
  return true;
}

}  // namespace

size_t WideLength(const char* utf8, size_t bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  size_t count = 0;
  for (size_t i = 0; i < bytes;) {
    uint32_t c;
    if (!NextUtf8(s, bytes, &i, &c)) return SIZE_MAX;
    // No sequence yields more wide characters than it has bytes, so a real count never reaches
    // SIZE_MAX.
    count += (sizeof(wchar_t) == 2 && c >= 0x10000) ? 2 : 1;
  }
  return count;
}

void DecodeUtf8(const char* utf8, size_t bytes, wchar_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  for (size_t i = 0; i < bytes;) {
    uint32_t c = 0;
    // The result is ignored because WideLength has accepted the text. On invalid bytes i would not
    // advance and the loop would not end.
    NextUtf8(s, bytes, &i, &c);
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      c -= 0x10000;
      *out++ = static_cast<wchar_t>(0xD800 + (c >> 10));
      *out++ = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<wchar_t>(c);
    }
  }
}

size_t Utf8Length(const wchar_t* text, size_t length) {
  size_t bytes = 0;
  for (size_t i = 0; i < length;) {
    const uint32_t c = NextCodePoint(text, length, &i);
    // NextCodePoint has already joined valid pairs where wchar_t has 2 bytes, so a surrogate seen
    // here is unpaired.
    if (IsSurrogate(c) || c > 0x10FFFF) return SIZE_MAX;
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return bytes;
}

// Unlike Utf8Length, this accepts unpaired surrogates, which is what lets PackText fall back to
// UTF-16.
size_t Utf16Length(const wchar_t* text, size_t length) {
  if constexpr (sizeof(wchar_t) == 2) {
    return length;
  } else {
    size_t units = 0;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t c = static_cast<uint32_t>(text[i]);
      if (c > 0x10FFFF) return SIZE_MAX;
      units += c >= 0x10000 ? 2 : 1;
    }
    return units;
  }
}

size_t WideLengthFromUtf16Be(const unsigned char* units, size_t count) {
  if constexpr (sizeof(wchar_t) == 2) {
    return count;
  } else {
    auto at = [units](size_t k) { return static_cast<uint32_t>((units[2 * k] << 8) | units[2 * k + 1]); };
    size_t length = 0;
    for (size_t k = 0; k < count; ++k, ++length) {
      // Must pair exactly as WideFromUtf16Be does, or the buffer size would be wrong: D83D DE00
      // 0041 counts as 2.
      if (IsHigh(at(k)) && k + 1 < count && IsLow(at(k + 1))) ++k;
    }
    return length;
  }
}

size_t WideFromUtf16Be(const unsigned char* units, size_t count, wchar_t* out) {
  auto at = [units](size_t k) {
    return static_cast<uint32_t>((units[2 * k] << 8) | units[2 * k + 1]);
  };
  size_t written = 0;
  for (size_t k = 0; k < count; ++k) {
    uint32_t c = at(k);
    if constexpr (sizeof(wchar_t) != 2) {
      if (IsHigh(c) && k + 1 < count && IsLow(at(k + 1))) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (at(k + 1) - 0xDC00);
        ++k;
      }
    }
    out[written++] = static_cast<wchar_t>(c);
  }
  return written;
}

bool ToUtf8(const wchar_t* text, size_t length, std::string* out) {
  const size_t bytes = Utf8Length(text, length);
  // *out is still untouched here, so invalid text leaves its old content.
  if (bytes == SIZE_MAX) return false;
  out->clear();
  out->reserve(bytes);
  EncodeUtf8(text, length, [out](const char* p, size_t n) { out->append(p, n); });
  return true;
}

bool FromUtf8(const char* utf8, size_t bytes, std::wstring* out) {
  const size_t length = WideLength(utf8, bytes);
  if (length == SIZE_MAX) return false;
  out->assign(length, L'\0');
  DecodeUtf8(utf8, bytes, out->data());
  return true;
}

}  // namespace ovlen::wire::utf
