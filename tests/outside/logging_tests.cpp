// The trace logger and the log manager: message building, the capture sink,
// the file sink and its settings, and failing sinks.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestVariants.h"
#include "logging/LogMgr.h"
#include "logging/LogSettings.h"
#include "logging/Logger.h"
#include "testing/logging/LogCapture.h"
#include "tools/Singleton.h"

#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using namespace std::chrono_literals;
using TALQ::Logs::CapturedLine;
using TALQ::Logs::CLogMgr;
using TALQ::Logs::ConfigureLogging;
using TALQ::Logs::LogApi;
using TALQ::Logs::LogCapture;
using TALQ::Logs::LogSettings;
using TALQ::Tools::CLogger;
namespace fs = std::filesystem;
using namespace test_variants;

// The one manager of the process, shared by all tests here; what a test configures stays until
// something configures it again, hence the resets in the fixture.
CLogMgr& Mgr() { return TALQ::Tools::CNQSingleton<CLogMgr>::GetInstance(); }


// A null BSTR counts as the empty string. The length comes from the BSTR and not from a
// terminator, so a zero character inside the text would be kept.
std::wstring Text(const CComBSTR& b) { return b.m_str == nullptr ? std::wstring() : std::wstring(b.m_str, b.Length()); }

// An empty value removes the variable instead of setting it to nothing, so the tests undo a
// setting by passing "".
void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
  const std::wstring n(name, name + std::strlen(name));
  const std::wstring v(value.begin(), value.end());
  SetEnvironmentVariableW(n.c_str(), value.empty() ? nullptr : v.c_str());
#else
  if (value.empty()) unsetenv(name);
  else setenv(name, value.c_str(), 1);
#endif
}

// A fresh directory under the temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The clock's tick count goes into the name to keep the directories of different tests apart.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    m_path = fs::temp_directory_path() / ("ovlen_logging_" + std::to_string(stamp));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    // The error_code overload does not throw; an exception leaving this destructor would end the
    // process. A directory that cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Read as binary, so the bytes compared are the ones the sink wrote. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test starts and ends with no sinks.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigureLogging(LogSettings{}); }
  void TearDown() override { ConfigureLogging(LogSettings{}); }
};

// ---------------------------------------------------------------- message building

struct ValueCase {
  const char* label;
  VARIANT value;
  const wchar_t* text;
};

TEST_F(LoggingTest, EachValueKindIsWrittenReadably) {
  BSTR hello = SysAllocString(L"h\u00e9llo world");
  // The extremes show a wrong width or sign: UI4's 4294967295 would come out as -1 if taken for
  // signed. Errors are eight hex digits, zero-filled. Kinds without a text form give their type
  // number: VT_ARRAY (0x2000) with VT_VARIANT (0x000C) is 0x200C, VT_BYREF (0x4000) with VT_I4 (3)
  // is 0x4003.
  const ValueCase cases[] = {
      {"I4 negative", I4(-1), L"-1"},
      {"I4 max", I4(2147483647), L"2147483647"},
      {"UI4 max", UI4(4294967295u), L"4294967295"},
      {"UI8 full width", UI8(18446744073709551615ull), L"18446744073709551615"},
      {"I8 min", I8(-9223372036854775807ll - 1), L"-9223372036854775808"},
      {"BOOL true", Bool(true), L"true"},
      {"BOOL false", Bool(false), L"false"},
      {"ERROR", Error(static_cast<SCODE>(0x80004005)), L"0x80004005"},
      {"ERROR small", Error(1), L"0x00000001"},
      {"EMPTY", Empty(), L""},
      {"array of variants", OfType(VT_ARRAY | VT_VARIANT), L"<vt 0x200C>"},
      {"by-reference I4", OfType(VT_BYREF | VT_I4), L"<vt 0x4003>"},
  };
  for (const auto& c : cases) {
    // The brackets make an empty text visible: EMPTY must give exactly `[]`, not a kept `%0`.
    EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"[%0]", c.value, CLogMgr::ENDLOGVARIANT)),
              std::wstring(L"[") + c.text + L"]")
        << c.label;
  }
  // A plain VARIANT that only borrows `hello`: nothing clears it, so the string is freed once, by
  // the SysFreeString at the end.
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = hello;
  EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"[%0]", s, CLogMgr::ENDLOGVARIANT)), L"[h\u00e9llo world]");
  // A null pointer is a valid BSTR and means the empty string.
  s.bstrVal = nullptr;
  EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"[%0]", s, CLogMgr::ENDLOGVARIANT)), L"[]");
  SysFreeString(hello);
}

TEST_F(LoggingTest, PlaceholdersAreReplacedByPosition) {
  // Each value is 100 plus its position, so the text tells which one was used: `%10` with eleven
  // values gives 110, and `%1%0` gives 101 followed by 100.
  std::vector<VARIANT> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(I4(100 + i));
  struct Case {
    const wchar_t* format;
    int count;
    const wchar_t* expected;
  } cases[] = {
      {L"%0 and %0", 1, L"100 and 100"},
      {L"%1%0", 2, L"101100"},
      {L"%10", 2, L"%10"},    // one placeholder, ten, without a value
      {L"%10", 11, L"110"},   // not %1 followed by 0
      {L"%1", 1, L"%1"},      // no value: kept
      {L"%0", 0, L"%0"},
      {L"100% sure, %x", 1, L"100% sure, %x"},
      {L"trailing %", 1, L"trailing %"},
      {L"no placeholder", 3, L"no placeholder"},
      {L"", 1, L""},
  };
  for (const auto& c : cases) {
    // All eleven values are passed each time and only the count changes, so a placeholder at or
    // past the count must stay as written even though a value lies there in memory.
    EXPECT_EQ(Text(Mgr().BuildMessage(c.format, eleven.data(), c.count)), c.expected)
        << "format \"" << std::string(c.format, c.format + std::wcslen(c.format)) << "\" with " << c.count;
  }
  EXPECT_EQ(Text(Mgr().BuildMessage(nullptr, eleven.data(), 1)), L"");
}

TEST_F(LoggingTest, EndMarkerEndsTheValueList) {
  EXPECT_TRUE(CLogMgr::IsEndMarker(CLogMgr::ENDLOGVARIANT));
  EXPECT_FALSE(CLogMgr::IsEndMarker(Empty()));
  EXPECT_FALSE(CLogMgr::IsEndMarker(Error(static_cast<SCODE>(0x80004005))));

  EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"plain", CLogMgr::ENDLOGVARIANT)), L"plain");
  // The value after the marker is not used, so `%1` stays in the text.
  EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"%0 %1", I4(1), CLogMgr::ENDLOGVARIANT, I4(2))), L"1 %1");
  EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"%0/%1/%2", I4(1), UI4(2), Bool(true), CLogMgr::ENDLOGVARIANT)),
            L"1/2/true");
  // The end marker is the only VT_ERROR value that ends the list.
  EXPECT_EQ(Text(Mgr().InternalMessageBuilder(L"%0 %1", Error(0), I4(5), CLogMgr::ENDLOGVARIANT)), L"0x00000000 5");
}

#if defined(OVLEN_HAVE_STANDIN)
TEST_F(LoggingTest, MessageThatCannotBeAllocatedThrowsOutOfMemory) {
  ovlen::standin::InjectFailure("SysAllocStringLen");
  try {
    (void)Mgr().InternalMessageBuilder(L"%0", I4(1), CLogMgr::ENDLOGVARIANT);
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException& e) {
    EXPECT_EQ(static_cast<HRESULT>(e), E_OUTOFMEMORY);
  }
  // Cleared so that the tests after this one can allocate their strings again.
  ovlen::standin::ClearFailures();
}
#endif

// ---------------------------------------------------------------- capture

TEST_F(LoggingTest, CaptureRecordsExactLinesInCallOrder) {
  // The capture is no configured sink: it gets the lines, the trace one included, although the
  // fixture has just set up logging without any.
  LogCapture capture;
  const DWORD me = GetCurrentThreadId();
  CLogger::Log(CLogger::LEVEL_TRACE, CLogger::CATEGORY_DATA_EXECUTION, CLogger::SUBCATEGORY_FUNCTION_BATCHER,
               L"COvlenFunctionBatcher::SendMessageSync", L" SendMessageSync threadID = %0", 1, UI4(1234));
  Mgr().LogDebug(L"FNBTCHER", L"debug text", L"COvlenFunctionBatcher::SendMessageAsync");
  DWORD other = 0;
  std::thread t([&] {
    other = GetCurrentThreadId();
    Mgr().LogError(L"FNBTCHER", L"error text", L"F::E");
  });
  // Joined before the next line is logged, which fixes the error line at index 2 and the info line
  // at 3, and makes `other` readable here without a lock.
  t.join();
  Mgr().LogInfo(L"FNBTCHER", L"info text", L"F::I");
  // The count limits the values used.
  CLogger::Log(CLogger::LEVEL_ERROR, CLogger::CATEGORY_DATA_EXECUTION, CLogger::SUBCATEGORY_FUNCTION_BATCHER,
               L"F::L", L"%0 %1", 1, I4(1), I4(2));

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const CapturedLine& a = lines[0];
  // A line from CLogger::Log has a category and subcategory but no source, and its text shows them
  // as `[4/5]`; a line from the manager's own calls has a source and category 0, and its text
  // shows the source. The levels run from trace 1 through debug 2 and info 3 to error 4.
  EXPECT_EQ(a.api, LogApi::Log);
  EXPECT_EQ(a.level, 1);
  EXPECT_EQ(a.category, 4);
  EXPECT_EQ(a.subCategory, 5);
  EXPECT_EQ(a.source, L"");
  EXPECT_EQ(a.function, L"COvlenFunctionBatcher::SendMessageSync");
  EXPECT_EQ(a.message, L" SendMessageSync threadID = 1234");
  EXPECT_EQ(a.threadId, me);
  // The two spaces after the colon are right: one belongs to the separator, the other starts the
  // message.
  EXPECT_EQ(a.text, "[tid " + std::to_string(me) + "] [4/5] COvlenFunctionBatcher::SendMessageSync:  SendMessageSync threadID = 1234");

  const CapturedLine& b = lines[1];
  EXPECT_EQ(b.api, LogApi::LogDebug);
  EXPECT_EQ(b.level, 2);
  EXPECT_EQ(b.category, 0);
  EXPECT_EQ(b.source, L"FNBTCHER");
  EXPECT_EQ(b.function, L"COvlenFunctionBatcher::SendMessageAsync");
  EXPECT_EQ(b.message, L"debug text");
  EXPECT_EQ(b.threadId, me);
  EXPECT_EQ(b.text, "[tid " + std::to_string(me) + "] [FNBTCHER] COvlenFunctionBatcher::SendMessageAsync: debug text");

  EXPECT_EQ(lines[2].api, LogApi::LogError);
  EXPECT_EQ(lines[2].level, 4);
  EXPECT_EQ(lines[2].threadId, other);
  EXPECT_NE(other, me);
  EXPECT_EQ(lines[3].api, LogApi::LogInfo);
  EXPECT_EQ(lines[3].level, 3);
  EXPECT_EQ(lines[3].message, L"info text");
  EXPECT_EQ(lines[4].level, 4);
  EXPECT_EQ(lines[4].message, L"1 %1");

  capture.Clear();
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(LoggingTest, CapturesSeeLinesOnlyWhileAliveAndEachSeesAll) {
  Mgr().LogInfo(L"S", L"before", L"F");
  LogCapture outer;
  {
    // The inner capture's coming and going must not cost the outer one a line: `both` arrives
    // while two captures live, `outer only` after the inner one is gone.
    LogCapture inner;
    Mgr().LogInfo(L"S", L"both", L"F");
  }
  Mgr().LogInfo(L"S", L"outer only", L"F");
  const auto lines = outer.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, L"both");
  EXPECT_EQ(lines[1].message, L"outer only");
}

TEST_F(LoggingTest, LinesFromManyThreadsAreAllCapturedInEachThreadsOrder) {
  LogCapture capture;
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  TALQ::Logs::LogSettings settings;
  settings.throwingSinkForTesting = true;  // exercise the async path as well
  // The lines are logged at trace level, so the threshold is lowered to let them through to the
  // throwing sink.
  settings.minLevel = TALQ::Logs::LogLevel::Trace;
  ConfigureLogging(settings);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves; the
  // ids are read only after the joins.
  std::vector<DWORD> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = GetCurrentThreadId();
      for (int i = 0; i < kLines; ++i) {
        CLogger::Log(CLogger::LEVEL_TRACE, CLogger::CATEGORY_DATA_EXECUTION, CLogger::SUBCATEGORY_FUNCTION_BATCHER,
                     L"F", L"%0", 1, I4(t * 10000 + i));
      }
    });
  }
  // WaitForCount sees lines as they come.
  EXPECT_TRUE(capture.WaitForCount(kThreads * kLines, 10s));
  for (auto& t : threads) t.join();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const int value = std::stoi(line.message);
    const int t = value / 10000;
    // Fatal checks, because `t` comes from the message text and indexes `next` and `ids` below.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Lines of different threads may mix freely; only within one thread must the positions run 0,
    // 1, 2 and on without a gap or repeat.
    EXPECT_EQ(value % 10000, next[t]++);
    EXPECT_EQ(line.threadId, ids[t]);
  }
}

// ---------------------------------------------------------------- sinks

TEST_F(LoggingTest, WithoutEnvironmentSettingsNoSinkIsConfigured) {
  // Whoever runs the tests may have these variables set, so they are removed before the defaults
  // are read.
  SetEnv("OVLEN_LOG_FILE", "");
  SetEnv("OVLEN_LOG_STDERR", "");
  SetEnv("OVLEN_LOG_LEVEL", "");
  const auto s = TALQ::Logs::SettingsFromEnvironment();
  EXPECT_TRUE(s.filePath.empty());
  EXPECT_FALSE(s.toStderr);
  EXPECT_EQ(s.minLevel, TALQ::Logs::LogLevel::Info);
}

TEST_F(LoggingTest, FileFromEnvironmentReceivesLinesAtOrAboveTheLevel) {
  TempDir dir;
  const fs::path file = dir.path() / "ovlen.log";
  SetEnv("OVLEN_LOG_FILE", file.string());
  SetEnv("OVLEN_LOG_LEVEL", "debug");
  // The environment is read here, so the variables must be set before this call and can be removed
  // right after it, before they reach another test.
  TALQ::Logs::ReloadLogSettings();
  SetEnv("OVLEN_LOG_FILE", "");
  SetEnv("OVLEN_LOG_LEVEL", "");

  CLogger::Log(CLogger::LEVEL_TRACE, CLogger::CATEGORY_DATA_EXECUTION, CLogger::SUBCATEGORY_FUNCTION_BATCHER,
               L"F::Trace", L"filtered %0", 1, I4(1));
  CLogger::Log(CLogger::LEVEL_DEBUG, CLogger::CATEGORY_DATA_EXECUTION, CLogger::SUBCATEGORY_FUNCTION_BATCHER,
               L"F::Debug", L"kept %0", 1, UI4(2));
  Mgr().LogError(L"FNBTCHER", L"status \u00e9chec", L"F::Error");
  // Flushed before the file is read, since a logging call may return before its line is written.
  TALQ::Logs::FlushLogs();

  const std::string text = ReadFile(file);
  const std::string tid = "[tid " + std::to_string(GetCurrentThreadId()) + "]";
  EXPECT_EQ(text.find("filtered"), std::string::npos) << text;
  EXPECT_NE(text.find("[debug] " + tid + " [4/5] F::Debug: kept 2"), std::string::npos) << text;
  // The e-acute must be in the file as UTF-8, bytes C3 A9. The literal is split because a hex
  // escape takes every hex digit that follows, and the `c` of `chec` is one.
  EXPECT_NE(text.find("[error] " + tid + " [FNBTCHER] F::Error: status \xC3\xA9" "chec"), std::string::npos) << text;
  // Each line starts with a date.
  ASSERT_GE(text.size(), 4u);
  EXPECT_TRUE(text[0] >= '1' && text[0] <= '9' && text[4] == '-') << text;
}

TEST_F(LoggingTest, FileRotatesAtItsSizeLimit) {
  TempDir dir;
  LogSettings settings;
  settings.filePath = (dir.path() / "r.log").string();
  settings.maxFileBytes = 4096;
  settings.maxFiles = 2;
  ConfigureLogging(settings);
  const std::wstring filler(200, L'x');
  // 200 lines of more than 200 characters make over 40000 bytes, several times what three files of
  // 4096 hold, so rotation must also have dropped old files.
  for (int i = 0; i < 200; ++i) Mgr().LogInfo(L"S", filler.c_str(), L"F");
  TALQ::Logs::FlushLogs();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
    // The extra 400 bytes leave room for one line, filler and prefix, to run past the limit.
    EXPECT_LE(entry.file_size(), 4096u + 400u) << names.back();
  }
  // A directory is listed in no set order. maxFiles counts the rotated files only: two of them
  // stand beside the current `r.log`.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r.1.log", "r.2.log", "r.log"}));
}

TEST_F(LoggingTest, FailingSinksNeverThrowAndOtherSinksGoOn) {
  TempDir dir;
  // A regular file where the log path needs a directory: `sub` cannot be made below it, whatever
  // rights the test runs with.
  const fs::path blocker = dir.path() / "not_a_dir";
  { std::ofstream(blocker) << "x"; }
  LogCapture capture;
  // The error count keeps running across tests and settings, so only the difference from an
  // earlier reading means anything.
  const size_t errorsBefore = TALQ::Logs::LogSinkErrorCount();

  LogSettings unopenable;
  unopenable.filePath = (blocker / "sub" / "x.log").string();
  EXPECT_NO_THROW(ConfigureLogging(unopenable));
  EXPECT_GT(TALQ::Logs::LogSinkErrorCount(), errorsBefore);
  EXPECT_NO_THROW(Mgr().LogError(L"S", L"after a failed open", L"F"));

  LogSettings throwing;
  throwing.throwingSinkForTesting = true;
  ConfigureLogging(throwing);
  // Read again after configuring, so that the two errors expected below come from the two writes
  // alone.
  const size_t errorsBeforeWrites = TALQ::Logs::LogSinkErrorCount();
  EXPECT_NO_THROW(Mgr().LogError(L"S", L"through a throwing sink", L"F"));
  EXPECT_NO_THROW(CLogger::Log(CLogger::LEVEL_ERROR, CLogger::CATEGORY_DATA_EXECUTION,
                               CLogger::SUBCATEGORY_FUNCTION_BATCHER, L"F", L"%0", 1, I4(1)));
  TALQ::Logs::FlushLogs();
  EXPECT_GE(TALQ::Logs::LogSinkErrorCount(), errorsBeforeWrites + 2);

  // One line after the failed open and two through the throwing sink: the capture outlives both
  // reconfigurations and misses none.
  EXPECT_EQ(capture.Count(), 3u);
}

#if !defined(_WIN32)
TEST_F(LoggingTest, FullDiskLosesLinesWithoutThrowing) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LogSettings settings;
  // This device opens like any file but fails every write with "no space left", so the error must
  // come from the write and not from the open.
  settings.filePath = "/dev/full";
  ConfigureLogging(settings);
  const size_t before = TALQ::Logs::LogSinkErrorCount();
  EXPECT_NO_THROW(Mgr().LogError(L"S", L"lost", L"F"));
  TALQ::Logs::FlushLogs();
  EXPECT_GT(TALQ::Logs::LogSinkErrorCount(), before);
}

// A sink whose reader is gone (standard error, or a log file that is a pipe,
// closed at the far end) fails once and is then written no more, while the
// process goes on (SIGPIPE ignored, as ovlen-daemon does). A full disk
// (above) is tried again with every line.
TEST_F(LoggingTest, ASinkWhoseReaderIsGoneIsGivenUp) {
  TempDir dir;
  const fs::path fifo = dir.path() / "log.pipe";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // By default SIGPIPE would end the test process at the first write without a reader; ignored, it
  // lets the write fail with an error the sink can count.
  void (*const previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  // Descriptor 2 is replaced in the first pass; this copy is what it is put back from.
  const int savedStderr = ::dup(2);
  for (const bool toStderr : {true, false}) {
    SCOPED_TRACE(toStderr ? "standard error" : "a pipe as the log file");
    LogSettings settings;
    if (toStderr) {
      int ends[2];
      // The writing end becomes standard error and both original descriptors are closed, so the
      // pipe has a writer but no reader when the sink first writes.
      ASSERT_EQ(0, ::pipe(ends));
      ::dup2(ends[1], 2);
      ::close(ends[1]);
      ::close(ends[0]);
      settings.toStderr = true;
      ConfigureLogging(settings);
    } else {
      // With O_NONBLOCK the reading end opens at once, without a writer. It must be open before
      // the sink is configured, as opening a FIFO for writing otherwise waits for a reader, and is
      // closed only afterwards.
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      settings.filePath = fifo.string();
      ConfigureLogging(settings);  // opens the writing end
      ::close(reader);
    }
    const size_t before = TALQ::Logs::LogSinkErrorCount();
    for (int i = 0; i < 5; ++i) {
      Mgr().LogError(L"S", L"nobody reads this", L"F");
      // Flushing after each line gives every line its own chance to fail: a sink that kept trying
      // would add five errors, one that is given up adds one.
      TALQ::Logs::FlushLogs();
    }
    EXPECT_EQ(TALQ::Logs::LogSinkErrorCount(), before + 1);
    // The sink is dropped while descriptor 2 is still the broken pipe, before standard error is
    // put back.
    ConfigureLogging(LogSettings{});
    ::dup2(savedStderr, 2);
  }
  ::close(savedStderr);
  std::signal(SIGPIPE, previous);
}
#endif

}  // namespace
