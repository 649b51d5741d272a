// Text on the daemon wire: strict UTF-8 <-> the platform's wide characters
// (UTF-16 with 2-byte wchar_t, code points with 4-byte wchar_t), and the
// UTF-16 code units of ext 7 for BSTRs that are not valid Unicode.
//
// Thread safety: pure functions.
#ifndef OVLEN_WIRE_UTF_H_
#define OVLEN_WIRE_UTF_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovlen::wire::utf {

// The number of wide characters `utf8` decodes to, or SIZE_MAX when it is not
// strict UTF-8 (bad or truncated sequences, overlong forms, surrogates, code
// points over U+10FFFF).
size_t WideLength(const char* utf8, size_t bytes);
// Writes the wide characters of `utf8`. REQUIRES: WideLength(utf8, bytes) is
// not SIZE_MAX and `out` has room for that many.
void DecodeUtf8(const char* utf8, size_t bytes, wchar_t* out);

// The UTF-8 length of `text`, or SIZE_MAX when it is not valid Unicode (an
// unpaired surrogate, or with 4-byte wchar_t a surrogate or a value over
// U+10FFFF).
size_t Utf8Length(const wchar_t* text, size_t length);
// Appends the UTF-8 form of valid `text` (Utf8Length not SIZE_MAX), calling
// sink(const char*, size_t) with chunks.
template <typename Sink>
void EncodeUtf8(const wchar_t* text, size_t length, Sink&& sink);

// The number of UTF-16 code units of `text` (pairs count two), or SIZE_MAX
// when a character has no UTF-16 form (over U+10FFFF; 4-byte wchar_t only).
size_t Utf16Length(const wchar_t* text, size_t length);
// Calls unit(uint16_t) for each UTF-16 code unit of `text`
// (Utf16Length not SIZE_MAX). Unpaired surrogates pass through.
template <typename Unit>
void ForEachUtf16(const wchar_t* text, size_t length, Unit&& unit);

// The number of wide characters WideFromUtf16Be writes for `count` units.
size_t WideLengthFromUtf16Be(const unsigned char* units, size_t count);
// The wide characters of UTF-16 code units `units` (big-endian, 2 bytes each):
// with 4-byte wchar_t, a valid pair becomes one code point and an unpaired
// surrogate stays one character. Returns the count written; `out` needs room
// for `count` characters.
size_t WideFromUtf16Be(const unsigned char* units, size_t count, wchar_t* out);

// UTF-8 of `text`, or false when it is not valid Unicode.
bool ToUtf8(const wchar_t* text, size_t length, std::string* out);
// Wide text of strict UTF-8, or false.
bool FromUtf8(const char* utf8, size_t bytes, std::wstring* out);

// --- templates -------------------------------------------------------------

inline bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool IsHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The code point at text[*i], advancing *i; with 2-byte wchar_t a valid pair
// is combined. Unpaired surrogates and out-of-range values come back as is.
inline uint32_t NextCodePoint(const wchar_t* text, size_t length, size_t* i) {
  uint32_t c = static_cast<uint32_t>(text[*i]);
  if constexpr (sizeof(wchar_t) == 2) {
    c &= 0xFFFF;
    if (IsHigh(c) && *i + 1 < length) {
      const uint32_t d = static_cast<uint32_t>(text[*i + 1]) & 0xFFFF;
      if (IsLow(d)) {
        *i += 2;
        return 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      }
    }
  }
  ++*i;
  return c;
}

template <typename Sink>
void EncodeUtf8(const wchar_t* text, size_t length, Sink&& sink) {
  char chunk[256];
  size_t used = 0;
  for (size_t i = 0; i < length;) {
    const uint32_t c = NextCodePoint(text, length, &i);
    if (used + 4 > sizeof(chunk)) {
      sink(chunk, used);
      used = 0;
    }
    if (c < 0x80) {
      chunk[used++] = static_cast<char>(c);
    } else if (c < 0x800) {
      chunk[used++] = static_cast<char>(0xC0 | (c >> 6));
      chunk[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      chunk[used++] = static_cast<char>(0xE0 | (c >> 12));
      chunk[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      chunk[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      chunk[used++] = static_cast<char>(0xF0 | (c >> 18));
      chunk[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      chunk[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      chunk[used++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (used > 0) sink(chunk, used);
}

template <typename Unit>
void ForEachUtf16(const wchar_t* text, size_t length, Unit&& unit) {
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      unit(static_cast<uint16_t>(c & 0xFFFF));
    } else {
      if (c >= 0x10000) {
        c -= 0x10000;
        unit(static_cast<uint16_t>(0xD800 + (c >> 10)));
        unit(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        unit(static_cast<uint16_t>(c));
      }
    }
  }
}

}  // namespace ovlen::wire::utf

#endif  // OVLEN_WIRE_UTF_H_
