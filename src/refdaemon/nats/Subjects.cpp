/*
 * Turns a topic's function type and parameter VARIANT into the subject that names it on the bus.
 * Add, directly or through AddFile, checks a template with a sample token in place of the
 * parameter and stores it; SubjectOf later picks the type's template, gets the text from
 * ParameterText if there is a placeholder, and fills it in. The result goes through ValidSubject
 * again, since real text can bring in characters, dots or length that the sample did not. Failures
 * come back as false with a reason in *why. Add changes the map without a lock, so templates
 * belong in before threads share the object.
 */
#include "refdaemon/nats/Subjects.h"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace ovlen::refdaemon::nats {

namespace {

constexpr std::string_view kPlaceholder = "{0}";

// The integer's decimal form, or false for a variant that is not one.
bool IntegerText(const VARIANT& v, std::string* text) {
  long long value = 0;
  switch (V_VT(&v)) {
    case VT_I1: value = V_I1(&v); break;
    case VT_I2: value = V_I2(&v); break;
    case VT_I4: value = V_I4(&v); break;
    case VT_INT: value = V_INT(&v); break;
    case VT_I8: value = V_I8(&v); break;
    case VT_UI1: value = V_UI1(&v); break;
    case VT_UI2: value = V_UI2(&v); break;
    case VT_UI4: value = V_UI4(&v); break;
    case VT_UINT: value = V_UINT(&v); break;
    // Converted apart from the rest, because values above 9223372036854775807 do not fit the
    // signed `value`.
    case VT_UI8:
      *text = std::to_string(V_UI8(&v));
      return true;
    default:
      return false;
  }
  *text = std::to_string(value);
  return true;
}

// A string's text: printable ASCII only, so that the subject is the same
// bytes on every side.
bool StringText(const BSTR s, std::string* text, std::string* why) {
  // A null BSTR counts as an empty string. SysStringLen also counts embedded NULs, so the loop
  // meets and refuses them.
  const UINT length = s != nullptr ? SysStringLen(s) : 0;
  text->clear();
  for (UINT i = 0; i < length; ++i) {
    const wchar_t c = s[i];
    if (c < 0x20 || c > 0x7E) {
      *why = "the parameter is not printable ASCII";
      return false;
    }
    text->push_back(static_cast<char>(c));
  }
  return true;
}

bool ScalarText(const VARIANT& v, std::string* text, std::string* why) {
  if (V_VT(&v) == VT_BSTR) return StringText(V_BSTR(&v), text, why);
  if (IntegerText(v, text)) return true;
  *why = "the parameter has no text form (vt " + std::to_string(V_VT(&v)) + ")";
  return false;
}

// Element 0 (the lower bound) of a one-dimensional array of VARIANT, BSTR
// or integers.
bool ArrayText(const VARIANT& v, std::string* text, std::string* why) {
  // A by-reference array holds a pointer to the SAFEARRAY pointer, hence the extra step.
  SAFEARRAY* const array = (V_VT(&v) & VT_BYREF) != 0 ? *V_ARRAYREF(&v) : V_ARRAY(&v);
  if (array == nullptr || SafeArrayGetDim(array) != 1) {
    *why = "the parameter array is not one-dimensional";
    return false;
  }
  // These starting bounds describe an empty array; the calls replace them.
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)) || upper < lower) {
    *why = "the parameter array is empty";
    return false;
  }
  // Strips the array and by-reference flags: 0x6008 (VT_ARRAY | VT_BYREF | VT_BSTR) leaves 8,
  // VT_BSTR.
  const VARTYPE element = static_cast<VARTYPE>(V_VT(&v) & VT_TYPEMASK);
  VARIANT first;
  VariantInit(&first);
  if (element == VT_VARIANT) {
    if (FAILED(SafeArrayGetElement(array, &lower, &first))) {
      *why = "the parameter array's element 0 cannot be read";
      return false;
    }
  } else {
    // SafeArrayGetElement writes a bare value here, so the type is set by hand; ScalarText and
    // VariantClear both go by it. The VARIANT's value members share one address, so bVal stands
    // for them.
    V_VT(&first) = element;
    if (FAILED(SafeArrayGetElement(array, &lower, &first.bVal))) {
      VariantInit(&first);
      *why = "the parameter array's element 0 cannot be read";
      return false;
    }
  }
  const bool ok = ScalarText(first, text, why);
  // The element is a copy, and a BSTR in it is owned here. ScalarText has already copied the
  // characters out.
  VariantClear(&first);
  return ok;
}

}  // namespace

bool ParameterText(const VARIANT& params, std::string* text, std::string* why) {
  if ((V_VT(&params) & VT_ARRAY) != 0) return ArrayText(params, text, why);
  // Follows one level of reference. A null reference falls through to ScalarText, which refuses it
  // as vt 16396.
  if (V_VT(&params) == (VT_VARIANT | VT_BYREF) && V_VARIANTREF(&params) != nullptr) {
    return ScalarText(*V_VARIANTREF(&params), text, why);
  }
  return ScalarText(params, text, why);
}

bool ValidSubject(std::string_view subject, std::string* why) {
  if (subject.empty()) {
    *why = "the subject is empty";
    return false;
  }
  if (subject.size() > kMaxSubject) {
    *why = "the subject is longer than " + std::to_string(kMaxSubject) + " bytes";
    return false;
  }
  size_t tokenStart = 0;
  // Runs one step past the end so that the last token is checked like the others: "a." fails there
  // on its empty second token.
  for (size_t i = 0; i <= subject.size(); ++i) {
    if (i == subject.size() || subject[i] == '.') {
      const std::string_view token = subject.substr(tokenStart, i - tokenStart);
      if (token.empty()) {
        *why = "the subject has an empty token";
        return false;
      }
      if (token.find_first_of("*>") != std::string_view::npos) {
        *why = "the subject has a wildcard";
        return false;
      }
      tokenStart = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(subject[i]);
    if (c <= 0x20 || c > 0x7E) {
      *why = "the subject has a space or a character that is not printable ASCII";
      return false;
    }
  }
  return true;
}

bool SubjectTemplates::Add(std::string_view entry, std::string* why) {
  // Splits at the first '='; a later one belongs to the template.
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) {
    *why = "expected TYPE=TEMPLATE";
    return false;
  }
  const std::string_view typeText = entry.substr(0, equals);
  const std::string_view pattern = entry.substr(equals + 1);
  bool isDefault = typeText == "*";
  long type = 0;
  if (!isDefault) {
    // from_chars takes no leading space or plus sign, and `end` must reach the end of the text, so
    // "12x" is refused.
    const auto [end, error] = std::from_chars(typeText.data(), typeText.data() + typeText.size(), type);
    if (error != std::errc() || end != typeText.data() + typeText.size() || typeText.empty() || type < INT32_MIN ||
        type > INT32_MAX) {
      *why = "the type is not a decimal number or '*'";
      return false;
    }
  }
  // Checked with a token in place of each {0}; no other braces.
  std::string sample(pattern);
  for (size_t at = sample.find(kPlaceholder); at != std::string::npos; at = sample.find(kPlaceholder, at + 1)) {
    sample.replace(at, kPlaceholder.size(), "x");
  }
  if (sample.find_first_of("{}") != std::string::npos) {
    *why = "the template has a placeholder other than {0}";
    return false;
  }
  std::string problem;
  if (!ValidSubject(sample, &problem)) {
    *why = "the template gives no valid subject: " + problem;
    return false;
  }
  if (isDefault) {
    m_default.assign(pattern);
  } else {
    // A later entry for the same type replaces the earlier one.
    m_byType[static_cast<LONG>(type)].assign(pattern);
  }
  return true;
}

bool SubjectTemplates::AddFile(const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t\r");
    std::string problem;
    // Entries from lines before a bad one stay added when this fails.
    if (!Add(std::string_view(line).substr(first, last - first + 1), &problem)) {
      *why = path + ":" + std::to_string(number) + ": " + problem;
      return false;
    }
  }
  // getline stops in the same way at the end of the file and on a read error; bad() tells them
  // apart.
  if (in.bad()) {
    *why = path + ": cannot be read";
    return false;
  }
  return true;
}

bool SubjectTemplates::SubjectOf(LONG type, const VARIANT& params, std::string* subject, std::string* why) const {
  const auto it = m_byType.find(type);
  const std::string& pattern = it != m_byType.end() ? it->second : m_default;
  std::string text;
  // A template without {0} ignores the parameter, even one that has no text form.
  if (pattern.find(kPlaceholder) != std::string::npos && !ParameterText(params, &text, why)) return false;
  subject->clear();
  size_t from = 0;
  // With "quotes.{0}.bid" and "EURUSD", `at` is 7 and `from` becomes 10, giving
  // "quotes.EURUSD.bid". The search runs over the template, so a "{0}" inside the parameter text
  // is not expanded.
  for (size_t at = pattern.find(kPlaceholder); at != std::string::npos; at = pattern.find(kPlaceholder, from)) {
    subject->append(pattern, from, at - from);
    subject->append(text);
    from = at + kPlaceholder.size();
  }
  subject->append(pattern, from, std::string::npos);
  return ValidSubject(*subject, why);
}

}  // namespace ovlen::refdaemon::nats
