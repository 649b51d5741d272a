// C runtime string extras and code page conversions, against the Windows API.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks wide formatting, case-blind comparison, string length and conversion between byte strings
// and wide strings, looking at return values as well as buffers. The comparison and round-trip
// tests are table-driven: a case struct holds inputs and expected results, and one test body runs
// over all its cases. The round trip first asks for the size with no buffer, then converts, and
// both answers must agree.
TEST(SwprintfS, FormatsTheConversionsTheSystemUses) {
  wchar_t buffer[64];
  const DWORD pid = 812;
  // The result is the number of characters written, without the terminator.
  EXPECT_EQ(swprintf_s(buffer, L"%lu", pid), 3);
  EXPECT_STREQ(buffer, L"812");
  // Reading the argument as signed would print -1 instead of these 10 digits.
  EXPECT_EQ(swprintf_s(buffer, L"%lu", static_cast<DWORD>(0xFFFFFFFFu)), 10);
  EXPECT_STREQ(buffer, L"4294967295");
  // 13 characters for the name, one space and 5 for "(-12)" make 19.
  EXPECT_EQ(swprintf_s(buffer, L"DE_WM_USER_DE (%i)", -12), 19);
  EXPECT_STREQ(buffer, L"DE_WM_USER_DE (-12)");
  EXPECT_EQ(swprintf_s(buffer, L"%d|%u|%ls", -3, 3000000000u, L"wide"), 18);
  EXPECT_STREQ(buffer, L"-3|3000000000|wide");
  const LONG negative = -7;
  EXPECT_EQ(swprintf_s(buffer, L"%ld", negative), 2);
  EXPECT_STREQ(buffer, L"-7");
}

TEST(SwprintfS, PointerAndCountForm) {
  wchar_t buffer[16];
  // The size is a count of characters, not bytes, hence the division.
  EXPECT_EQ(swprintf_s(buffer, sizeof(buffer) / sizeof(buffer[0]), L"%ls::%lu", L"Ev", 5ul), 5);
  EXPECT_STREQ(buffer, L"Ev::5");
  // Exactly filling the buffer (terminator included) is allowed.
  wchar_t tight[4];
  EXPECT_EQ(swprintf_s(tight, 4, L"%u", 123u), 3);
  EXPECT_STREQ(tight, L"123");
}

// sign is -1, 0 or 1, because only the sign of _wcsicmp's result has a meaning.
struct IcmpCase {
  const wchar_t* a;
  const wchar_t* b;
  int sign;
};

class Wcsicmp : public ::testing::TestWithParam<IcmpCase> {};

TEST_P(Wcsicmp, ComparesIgnoringAsciiCase) {
  const IcmpCase c = GetParam();
  const int r = _wcsicmp(c.a, c.b);
  // Reduces any result to its sign: 5 gives 1 - 0 = 1 and -5 gives 0 - 1 = -1.
  EXPECT_EQ((r > 0) - (r < 0), c.sign) << "a=" << std::wstring(c.a).size();
  const int reversed = _wcsicmp(c.b, c.a);
  EXPECT_EQ((reversed > 0) - (reversed < 0), -c.sign);
}

// The '[' case shows the direction of folding: it lies between 'Z' and 'a', so folding to upper
// case would give the opposite sign.
INSTANTIATE_TEST_SUITE_P(Cases, Wcsicmp,
                         ::testing::Values(IcmpCase{L"Request", L"rEQUEST", 0},
                                           IcmpCase{L"", L"", 0},
                                           IcmpCase{L"abc", L"ABD", -1},
                                           IcmpCase{L"B", L"a", 1},
                                           IcmpCase{L"abc", L"ab", 1},
                                           IcmpCase{L"[", L"a", -1}));  // '[' < 'a' once folded

// With -1 the terminator is converted and counted, so "Request" gives 8. With an explicit length
// it is not: 3 bytes of "GetData" give 3 characters and no terminator.
struct Utf8Case {
  const char* utf8;
  int bytes;  // -1: NUL-terminated
  std::wstring wide;
  int count;  // MultiByteToWideChar's result (terminator included for -1)
};

class CodePageRoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(CodePageRoundTrip, ConvertsAndQueriesSizes) {
  const Utf8Case c = GetParam();
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, c.bytes, nullptr, 0), c.count);
  wchar_t wide[32];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, c.bytes, wide, 32), c.count);
  // Built from a range because the explicit-length case leaves wide unterminated.
  EXPECT_EQ(std::wstring(wide, wide + c.wide.size()), c.wide);
  if (c.bytes == -1) {
    EXPECT_EQ(wide[c.count - 1], L'\0');
  }

  // The size expected on the way back is in bytes: the accented case has 1 + 2 + 3 plus a
  // terminator, so 7 bytes for 4 wide characters.
  const int nbytes = c.bytes == -1 ? static_cast<int>(std::strlen(c.utf8)) + 1 : c.bytes;
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, c.count, nullptr, 0, nullptr, nullptr), nbytes);
  char back[64];
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, c.count, back, 64, nullptr, nullptr), nbytes);
  EXPECT_EQ(std::memcmp(back, c.utf8, static_cast<size_t>(nbytes)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodePageRoundTrip,
    ::testing::Values(Utf8Case{"Request", -1, L"Request", 8},
                      Utf8Case{"GetData", 3, L"Get", 3},
                      Utf8Case{"h\xc3\xa9\xe2\x82\xac", -1, L"h\u00e9\u20ac", 4},  // BMP only: same count on both
                      Utf8Case{"", -1, L"", 1}));

TEST(MultiByteToWideChar, AnsiCodePageHandlesAscii) {
  wchar_t wide[16];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "Batcher", -1, wide, 16), 8);
  EXPECT_STREQ(wide, L"Batcher");
}

TEST(MultiByteToWideChar, Errors) {
  wchar_t wide[8];
  // Cleared first, so that the code read afterwards must come from the call under test.
  SetLastError(0);
  // "hello" needs 6 characters with its terminator, and only 3 are offered.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0);
  // A length of 0 is an error, not an empty conversion.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", 0, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  // The byte 0xFF never occurs in valid UTF-8, so the strict flag makes the whole call fail.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // Without the flag an invalid byte becomes U+FFFD.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xffz", 3, wide, 8), 3);
  EXPECT_EQ(wide[0], L'a');
  EXPECT_EQ(static_cast<unsigned>(wide[1]), 0xFFFDu);
  EXPECT_EQ(wide[2], L'z');
}

TEST(Strings, LstrlenW) {
  EXPECT_EQ(lstrlenW(L"abc"), 3);
  EXPECT_EQ(lstrlenW(L""), 0);
  // Unlike wcslen, lstrlenW accepts null and reports 0.
  EXPECT_EQ(lstrlenW(nullptr), 0);
}

}  // namespace
