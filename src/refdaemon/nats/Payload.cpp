/*
 * Reads a payload once from left to right, without copying the text. ParsePayload picks the form
 * by the first character that is not whitespace: a bare number goes straight to Reader::Number,
 * while an object is read member by member, "value" and "time" being kept and other values passed
 * over by Skip. Reader's methods share one position, and a failed Number, String or Skip does not
 * put it back, so the caller must give the payload up at once. The result is handed over only at
 * the end: a bad payload leaves the caller's value as it was.
 */
#include "refdaemon/nats/Payload.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace ovlen::refdaemon::nats {

namespace {

// A cursor over the payload with the little JSON the forms need.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool AtEnd() {
    SkipSpace();
    return m_at == m_text.size();
  }
  // Moves past c only when it is there, so a caller can try ',' and then '}' at the same place.
  bool Take(char c) {
    SkipSpace();
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    SkipSpace();
    return m_at < m_text.size() && m_text[m_at] == c;
  }

  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, finite.
  bool Number(double* out) {
    SkipSpace();
    const size_t begin = m_at;
    if (Is('-')) ++m_at;
    // A leading zero is the whole integer part: of 007 only the first 0 is taken, and the 07 left
    // over fails the caller's next check.
    if (Is('0')) {
      ++m_at;
    } else if (!Digits()) {
      return false;
    }
    if (Is('.')) {
      ++m_at;
      if (!Digits()) return false;
    }
    if (Is('e') || Is('E')) {
      ++m_at;
      if (Is('+') || Is('-')) ++m_at;
      if (!Digits()) return false;
    }
    const char* const first = m_text.data() + begin;
    const char* const last = m_text.data() + m_at;
    double value = 0.0;
    // The scan above comes first because from_chars alone would also take "inf" and "nan". It
    // needs no terminating zero and ignores the locale; 1e999 is an error here.
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || !std::isfinite(value)) return false;
    *out = value;
    return true;
  }

  // A JSON string with its escapes checked; *raw is its text between the
  // quotes, escapes not decoded (the member names that matter have none).
  bool String(std::string_view* raw) {
    SkipSpace();
    if (!Is('"')) return false;
    const size_t begin = ++m_at;
    while (m_at < m_text.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
      // characters below.
      const unsigned char c = static_cast<unsigned char>(m_text[m_at]);
      if (c == '"') {
        *raw = m_text.substr(begin, m_at - begin);
        ++m_at;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++m_at >= m_text.size()) return false;
        const char e = m_text[m_at];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            // Ends on the fourth hex digit; the common ++m_at below steps past it.
            if (++m_at >= m_text.size() || !IsHex(m_text[m_at])) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++m_at;
    }
    return false;
  }

  // Any JSON value, skipped; nesting is bounded.
  bool Skip(int depth) {
    // Bounds the recursion, and so the stack a payload can use. A member's value starts at depth
    // 1, so a number inside 31 arrays (depth 32) passes and one inside 32 does not.
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (m_at >= m_text.size()) return false;
    std::string_view ignored;
    double number = 0.0;
    switch (m_text[m_at]) {
      case '"':
        return String(&ignored);
      case '{':
        ++m_at;
        if (Take('}')) return true;
        do {
          if (!String(&ignored) || !Take(':') || !Skip(depth + 1)) return false;
        } while (Take(','));
        return Take('}');
      case '[':
        ++m_at;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        // An ignored member's number must be finite too: 1e999 there makes the whole payload bad.
        return Number(&number);
    }
  }

 private:
  static constexpr int kMaxDepth = 32;

  void SkipSpace() {
    while (m_at < m_text.size() &&
           (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
      ++m_at;
    }
  }
  bool Is(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool Digits() {
    const size_t begin = m_at;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    return m_at > begin;
  }
  bool Word(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }

  // Not owned: the text must outlive the Reader and the names String returns.
  std::string_view m_text;
  size_t m_at = 0;
};

// 2^64 as a double: times at or past it do not fit.
constexpr double kMicrosLimit = 18446744073709551616.0;

}  // namespace

bool ParsePayload(std::string_view payload, PayloadValue* out) {
  Reader reader(payload);
  PayloadValue parsed;
  if (!reader.Peek('{')) {
    if (!reader.Number(&parsed.value) || !reader.AtEnd()) return false;
    *out = parsed;
    return true;
  }
  reader.Take('{');
  bool haveValue = false, haveTime = false;
  if (!reader.Take('}')) {
    do {
      std::string_view name;
      if (!reader.String(&name) || !reader.Take(':')) return false;
      if (name == "value" || name == "time") {
        // One flag per name, so a second "value" is refused rather than replacing the first.
        bool& seen = name == "value" ? haveValue : haveTime;
        double number = 0.0;
        if (seen || !reader.Number(&number)) return false;  // twice, or not a number
        seen = true;
        if (name == "value") {
          parsed.value = number;
        } else {
          // Whole microseconds, not negative.
          if (number < 0 || number >= kMicrosLimit || std::floor(number) != number) return false;
          // The range check keeps this cast defined. A time of 0 is accepted and reads as "not
          // given".
          parsed.micros = static_cast<uint64_t>(number);
        }
      } else if (!reader.Skip(1)) {
        return false;
      }
    } while (reader.Take(','));
    if (!reader.Take('}')) return false;
  }
  // Catches {} and {"time": 5}, which have no value, and text after the closing brace.
  if (!haveValue || !reader.AtEnd()) return false;
  *out = parsed;
  return true;
}

}  // namespace ovlen::refdaemon::nats
