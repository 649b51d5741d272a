// The NATS source's two pure parts, as tables: which parameters give which
// subject through which template (and why the others are refused), and
// which payloads are values.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "refdaemon/nats/Payload.h"
#include "refdaemon/nats/Subjects.h"

namespace {

using ovlen::refdaemon::nats::ParsePayload;
using ovlen::refdaemon::nats::PayloadValue;
using ovlen::refdaemon::nats::SubjectTemplates;

// A one-dimensional VARIANT array of strings, from lower bound `lower`.
CComVariant StringArray(const std::vector<const wchar_t*>& items, LONG lower = 0) {
  // An empty list still makes an array, one with no elements, which the empty-array case needs.
  SAFEARRAYBOUND bound{static_cast<ULONG>(items.size()), lower};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    CComVariant item(items[static_cast<size_t>(i)]);
    // Indices count from the array's own lower bound: two items from bound 1 go to 1 and 2, and
    // index 0 would be out of range.
    LONG index = lower + i;
    // The array takes a copy of the element, so `item` may free its own string at the end of each
    // pass.
    SafeArrayPutElement(array, &index, &item);
  }
  CComVariant v;
  // Setting type and pointer by hand gives the array to `v` without a copy; clearing the variant
  // later destroys the array with its elements.
  V_VT(&v) = VT_ARRAY | VT_VARIANT;
  V_ARRAY(&v) = array;
  return v;
}

CComVariant Empty() { return CComVariant(); }

TEST(NatsSubjects, ParametersGiveSubjectsThroughTheTemplates) {
  SubjectTemplates templates;
  std::string why;
  // Types 3, 4 and 5 get templates; 9 and 1 get none, so their cases go through the default.
  ASSERT_TRUE(templates.Add("3=quotes.{0}.bid", &why)) << why;
  ASSERT_TRUE(templates.Add("4=fixed.subject", &why)) << why;
  ASSERT_TRUE(templates.Add("5={0}.{0}", &why)) << why;
  struct Case {
    const char* name;
    LONG type;
    CComVariant params;
    const char* subject;  // null: refused
    const char* why;      // part of the reason
  };
  // One token of 300 characters, past the limit of 256 that the reason names. It has no dot, space
  // or wildcard, so only its length can be refused.
  const std::string tooLong(300, 'a');
  const std::wstring tooLongW(tooLong.begin(), tooLong.end());
  const Case cases[] = {
      {"string through a type's template", 3, CComVariant(L"ACME"), "quotes.ACME.bid", nullptr},
      {"element 0 of an array", 3, StringArray({L"ACME", L"ignored"}), "quotes.ACME.bid", nullptr},
      {"element 0 from a lower bound of 1", 3, StringArray({L"ONE", L"TWO"}, 1), "quotes.ONE.bid", nullptr},
      {"an integer's decimal form", 3, CComVariant(42L), "quotes.42.bid", nullptr},
      {"the default template: the text itself", 9, CComVariant(L"a.b.c"), "a.b.c", nullptr},
      {"the demo's parameter text", 1, CComVariant(L"field=last;id=1000"), "field=last;id=1000", nullptr},
      {"a template without {0} needs no text", 4, Empty(), "fixed.subject", nullptr},
      {"{0} twice", 5, CComVariant(L"x"), "x.x", nullptr},
      {"no text form", 3, Empty(), nullptr, "no text form"},
      {"a double has no text form", 3, CComVariant(1.5), nullptr, "no text form"},
      {"an empty string", 9, CComVariant(L""), nullptr, "empty"},
      {"an empty token", 3, CComVariant(L""), nullptr, "empty token"},
      {"a dot at the end", 9, CComVariant(L"a."), nullptr, "empty token"},
      {"a star", 3, CComVariant(L"*"), nullptr, "wildcard"},
      {"a full wildcard", 9, CComVariant(L"a.>"), nullptr, "wildcard"},
      {"a space", 3, CComVariant(L"AC ME"), nullptr, "space"},
      {"not ASCII", 3, CComVariant(L"\u00e9t\u00e9"), nullptr, "ASCII"},
      {"too long", 9, CComVariant(tooLongW.c_str()), nullptr, "longer than 256"},
      {"an empty array", 3, StringArray({}), nullptr, "empty"},
  };
  for (const Case& c : cases) {
    std::string subject;
    // `why` is shared by the cases; cleared, it cannot answer a case with the reason left by an
    // earlier one.
    why.clear();
    const bool ok = templates.SubjectOf(c.type, c.params, &subject, &why);
    if (c.subject != nullptr) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
      EXPECT_EQ(c.subject, subject) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name << " gave " << subject;
      EXPECT_NE(std::string::npos, why.find(c.why)) << c.name << ": " << why;
    }
  }
}

TEST(NatsSubjects, MalformedTemplatesAreRefusedWithTheReason) {
  struct Case {
    const char* entry;
    const char* why;
  };
  // The part before `=` must be a decimal type that fits: 99999999999 is all digits but more than
  // 32 bits hold, and is refused just as `x` and the empty type are.
  const Case cases[] = {
      {"quotes.{0}", "TYPE=TEMPLATE"},
      {"x=quotes.{0}", "decimal"},
      {"=quotes.{0}", "decimal"},
      {"3=", "empty"},
      {"3=quotes..{0}", "empty token"},
      {"3=quotes.*", "wildcard"},
      {"3=quotes.{1}", "placeholder"},
      {"3=quotes.{0", "placeholder"},
      {"3=quo tes", "space"},
      {"99999999999=a", "decimal"},
  };
  for (const Case& c : cases) {
    SubjectTemplates templates;
    std::string why;
    EXPECT_FALSE(templates.Add(c.entry, &why)) << c.entry;
    EXPECT_NE(std::string::npos, why.find(c.why)) << c.entry << ": " << why;
  }
  SubjectTemplates templates;
  std::string why;
  // `*` as the type sets the default template: type 7 has no entry of its own, so `x` goes through
  // `all.{0}` and gives `all.x`.
  EXPECT_TRUE(templates.Add("*=all.{0}", &why)) << why;
  std::string subject;
  EXPECT_TRUE(templates.SubjectOf(7, CComVariant(L"x"), &subject, &why)) << why;
  EXPECT_EQ("all.x", subject);
}

TEST(NatsSubjects, AFileOfTemplatesNamesTheLineOfAnError) {
  // mkstemp writes the name it picked over the X's, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/ovlen-nats-templates-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner block closes the stream, so the text is in the file before AddFile reads it. A
    // comment line, a comment after an entry, an empty line and leading spaces must all be
    // accepted.
    std::ofstream out(path);
    out << "# quotes\n3=quotes.{0}.bid   # the bid\n\n  4=trades.{0}\n";
  }
  SubjectTemplates templates;
  std::string why, subject;
  EXPECT_TRUE(templates.AddFile(path, &why)) << why;
  EXPECT_TRUE(templates.SubjectOf(4, CComVariant(L"X"), &subject, &why)) << why;
  EXPECT_EQ("trades.X", subject);
  {
    std::ofstream out(path);
    out << "3=quotes.{0}\n4=bad.*\n";
  }
  EXPECT_FALSE(templates.AddFile(path, &why));
  EXPECT_NE(std::string::npos, why.find(std::string(path) + ":2: ")) << why;
  std::remove(path);
  EXPECT_FALSE(templates.AddFile(path, &why));
  EXPECT_NE(std::string::npos, why.find("cannot be read")) << why;
}

TEST(NatsPayload, TheThreeFormsAreValuesAndNothingElseIs) {
  struct Case {
    const char* payload;
    bool good;
    double value;
    uint64_t micros;
  };
  // Numbers follow JSON's grammar, so `012`, `.5` and `+1` are refused though C's strtod would
  // take them; `1e999` is well formed but too large for a double. Members other than `value` and
  // `time` are passed over, even with an object or array inside, while the last case nests far
  // deeper and is refused.
  const Case cases[] = {
      {"12.5", true, 12.5, 0},
      {"-3", true, -3, 0},
      {" 1e3\r\n", true, 1000, 0},
      {"0", true, 0, 0},
      {"{\"value\": 7.25}", true, 7.25, 0},
      {"{\"value\":7,\"time\":1700000000000000}", true, 7, 1700000000000000ull},
      {"{\"time\": 5, \"value\": -1}", true, -1, 5},
      {"{\"value\": 1, \"source\": {\"a\": [1, \"x\\\"y\", null, true]}}", true, 1, 0},
      {"", false, 0, 0},
      {"abc", false, 0, 0},
      {"12abc", false, 0, 0},
      {"1 2", false, 0, 0},
      {"012", false, 0, 0},
      {".5", false, 0, 0},
      {"+1", false, 0, 0},
      {"1e999", false, 0, 0},
      {"NaN", false, 0, 0},
      {"\"12\"", false, 0, 0},
      {"{}", false, 0, 0},
      {"{\"value\": \"12\"}", false, 0, 0},
      {"{\"value\": 1, \"value\": 2}", false, 0, 0},
      {"{\"value\": 1, \"time\": -5}", false, 0, 0},
      {"{\"value\": 1, \"time\": 1.5}", false, 0, 0},
      {"{\"value\": 1, \"time\": 1e30}", false, 0, 0},
      {"{\"value\": 1,}", false, 0, 0},
      {"{\"value\": 1} x", false, 0, 0},
      {"{\"value\": 1", false, 0, 0},
      {"[1]", false, 0, 0},
      {"{\"value\": 1, \"x\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts from values no good case expects, so a field that ParsePayload leaves unwritten shows
    // up: `12.5` has no time and must turn 99 into 0.
    PayloadValue out{-99, 99};
    const bool good = ParsePayload(c.payload, &out);
    EXPECT_EQ(c.good, good) << c.payload;
    if (good && c.good) {
      EXPECT_EQ(c.value, out.value) << c.payload;
      EXPECT_EQ(c.micros, out.micros) << c.payload;
    }
  }
}

}  // namespace
