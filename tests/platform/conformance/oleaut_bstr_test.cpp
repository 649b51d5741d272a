// BSTR layout and lengths, and the integer-to-string conversions.
#include <windows.h>
#include <oleauto.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "platform_differences.h"

namespace {

using platform_differences::kWcharSize;

// The 4-byte length prefix stored before the characters.
ULONG PrefixOf(BSTR s) {
  // The prefix ends exactly where the characters begin, so this steps back sizeof len bytes from
  // s. Copying the bytes out avoids reading the prefix through a differently typed pointer. s must
  // not be null.
  ULONG len;
  std::memcpy(&len, reinterpret_cast<const char*>(s) - sizeof len, sizeof len);
  return len;
}

TEST(BstrTest, PrefixHoldsByteLengthAndStringIsTerminated) {
  BSTR s = SysAllocString(L"hello");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sizeof(OLECHAR), kWcharSize);
  // The prefix counts bytes and leaves out the terminator: with 2-byte characters "hello" gives
  // 10, not 12.
  EXPECT_EQ(PrefixOf(s), 5 * kWcharSize);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 5 * kWcharSize);
  EXPECT_EQ(std::wmemcmp(s, L"hello", 5), 0);
  EXPECT_EQ(s[5], L'\0');
  SysFreeString(s);
}

TEST(BstrTest, NullAndEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);

  BSTR empty = SysAllocString(L"");
  ASSERT_NE(empty, nullptr);  // an empty string is not a null BSTR
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(PrefixOf(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  SysFreeString(empty);
}

TEST(BstrTest, AllocStringLenKeepsEmbeddedNuls) {
  const OLECHAR text[] = {L'a', L'\0', L'b', L'\0', L'c'};
  // The count comes from the caller, so all five characters are copied; SysAllocString would have
  // stopped at the NUL after 'a'.
  BSTR s = SysAllocStringLen(text, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(PrefixOf(s), 5 * kWcharSize);
  EXPECT_EQ(std::wmemcmp(s, text, 5), 0);
  EXPECT_EQ(s[5], L'\0');
  EXPECT_EQ(std::wcslen(s), 1u);  // C functions stop at the first NUL
  SysFreeString(s);

  // No source: a string of that length, still terminated.
  BSTR blank = SysAllocStringLen(nullptr, 4);
  // Only the length and the terminator are checked, because without a source nothing defines the
  // four characters.
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 4u);
  EXPECT_EQ(blank[4], L'\0');
  SysFreeString(blank);
}

TEST(BstrTest, AllocStringByteLenCountsBytes) {
  BSTR s = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringByteLen(s), 3u);
  // The division rounds down: three bytes are one whole character when characters take 2 bytes and
  // none when they take 4. Only the byte length keeps the odd byte.
  EXPECT_EQ(SysStringLen(s), 3 / kWcharSize);
  const char* bytes = reinterpret_cast<const char*>(s);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  // The terminator follows the last byte even at an odd offset, so both bytes 3 and 4 must be
  // zero.
  EXPECT_EQ(bytes[3], '\0');
  EXPECT_EQ(bytes[4], '\0');
  SysFreeString(s);
}

TEST(BstrTest, ReAlloc) {
  BSTR s = SysAllocString(L"ab");
  ASSERT_NE(s, nullptr);
  // The call may move the string and writes the new address through &s, so a pointer saved from
  // before must not be used afterwards.
  ASSERT_TRUE(SysReAllocString(&s, L"a longer string"));
  EXPECT_EQ(SysStringLen(s), 15u);
  EXPECT_STREQ(s, L"a longer string");

  // Shrinking with no source keeps the leading characters.
  ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 3));
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(std::wmemcmp(s, L"a l", 3), 0);
  EXPECT_EQ(s[3], L'\0');

  const OLECHAR with_nul[] = {L'x', L'\0', L'y'};
  ASSERT_TRUE(SysReAllocStringLen(&s, with_nul, 3));
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(std::wmemcmp(s, with_nul, 3), 0);

  // A null source frees the string and leaves a null BSTR.
  ASSERT_TRUE(SysReAllocString(&s, nullptr));
  // The string is already freed here, which is why this test ends without SysFreeString.
  EXPECT_EQ(s, nullptr);
}

// Every case starts from the eight characters "abcdefgh", so len must not exceed 8, and from + len
// must not either when from is an offset.
struct ShrinkCase {
  const char* name;
  int from;  // source: -1 none, -2 a separate string, else an offset into the old one
  UINT len;
  const wchar_t* expected;
};

class BstrShrink : public testing::TestWithParam<ShrinkCase> {};

// Reallocating to a length that fits keeps the string where it is.
TEST_P(BstrShrink, ReAllocStringLenReusesTheString) {
  const ShrinkCase c = GetParam();
  BSTR s = SysAllocString(L"abcdefgh");
  ASSERT_NE(s, nullptr);
  BSTR const before = s;
  // With an offset the source lies inside the string being rewritten. OwnMiddle takes characters 2
  // to 5 and puts them at 0 to 3; the two ranges overlap, so a plain forward-or-backward guess in
  // the copy could spoil "cdef".
  const OLECHAR* src = c.from == -1 ? nullptr : c.from == -2 ? L"XYZWVUTS" : s + c.from;
  ASSERT_TRUE(SysReAllocStringLen(&s, src, c.len));
  EXPECT_EQ(s, before);
  EXPECT_EQ(SysStringLen(s), c.len);
  EXPECT_EQ(PrefixOf(s), c.len * kWcharSize);
  // Building the wstring from pointer and length compares exactly len characters, without relying
  // on the terminator that the next line checks.
  EXPECT_EQ(std::wstring(s, c.len), c.expected);
  EXPECT_EQ(s[c.len], L'\0');
  SysFreeString(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, BstrShrink,
                         testing::Values(ShrinkCase{"KeepHead", -1, 3, L"abc"},
                                         ShrinkCase{"NewText", -2, 4, L"XYZW"},
                                         ShrinkCase{"OwnTail", 5, 3, L"fgh"},
                                         ShrinkCase{"OwnMiddle", 2, 4, L"cdef"},
                                         ShrinkCase{"SameLength", -2, 8, L"XYZWVUTS"},
                                         ShrinkCase{"Itself", 0, 8, L"abcdefgh"},
                                         ShrinkCase{"Empty", -1, 0, L""}),
                         [](const testing::TestParamInfo<ShrinkCase>& param) {
                           return std::string(param.param.name);
                         });

struct UI4Case {
  ULONG value;
  const wchar_t* text;
};

TEST(VarBstrTest, FromUI4) {
  // The last two values are above 2147483647, so a conversion that went through a signed 32-bit
  // type would print a minus sign.
  const UI4Case cases[] = {{0, L"0"}, {7, L"7"}, {1234567, L"1234567"}, {4000000000u, L"4000000000"},
                           {0xFFFFFFFFu, L"4294967295"}};
  for (const UI4Case& c : cases) {
    BSTR out = nullptr;
    ASSERT_EQ(VarBstrFromUI4(c.value, LOCALE_USER_DEFAULT, 0, &out), S_OK) << c.value;
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(SysStringLen(out), std::wcslen(c.text));
    SysFreeString(out);
  }
}

struct I4Case {
  LONG value;
  const wchar_t* text;
};

TEST(VarBstrTest, FromI4) {
  // INT_MIN is the edge case: its magnitude, 2147483648, does not fit in a LONG, so negating first
  // and then printing digits would overflow.
  const I4Case cases[] = {{0, L"0"}, {-123, L"-123"}, {2147483647, L"2147483647"}, {INT_MIN, L"-2147483648"}};
  for (const I4Case& c : cases) {
    BSTR out = nullptr;
    ASSERT_EQ(VarBstrFromI4(c.value, LOCALE_USER_DEFAULT, 0, &out), S_OK) << c.value;
    EXPECT_STREQ(out, c.text);
    SysFreeString(out);
  }
  // A null output pointer is reported as an error by both conversions instead of being written
  // through.
  EXPECT_EQ(VarBstrFromI4(1, LOCALE_USER_DEFAULT, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(VarBstrFromUI4(1, LOCALE_USER_DEFAULT, 0, nullptr), E_INVALIDARG);
}

}  // namespace
