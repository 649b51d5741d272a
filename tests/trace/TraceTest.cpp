// The wire trace: records read back as written, whole frames split into
// their bodies, the size bound, and the decoded lines ovlen-trace prints.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "trace/Describe.h"
#include "trace/WireTrace.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::trace::Direction;
using ovlen::trace::TraceReader;
using ovlen::trace::TraceRecord;
using ovlen::trace::TraceWriter;

// Checks the trace from both ends: what TraceWriter puts in a file, what TraceReader gets back
// from it, and the text that DescribeBody and DescribeVariant make of the contents. The file tests
// share a fixture that owns one temporary path; each writes there, destroys the writer, then
// reads. The describe tests need no file and compare against exact lines. Hex turns pairs of
// lower-case hex digits, with spaces ignored, into the bytes of a frame body.
std::string Hex(const char* hex) {
  std::string out;
  unsigned v = 0;
  int n = 0;
  for (const char* p = hex; *p; ++p) {
    if (*p == ' ') continue;
    // Each digit shifts the value by four bits: "a4" gives 10, then 10 * 16 + 4 = 164.
    v = v * 16 + static_cast<unsigned>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    if (++n == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      n = 0;
    }
  }
  return out;
}

// The path depends on the process id alone, so the tests of one process reuse it, and TearDown
// removes the file between them.
class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = (std::filesystem::temp_directory_path() /
              ("ovlen-trace-test-" + std::to_string(GetCurrentProcessId()) + ".trc")).string();
  }
  void TearDown() override { std::filesystem::remove(m_path); }
  std::vector<TraceRecord> ReadAll() {
    TraceReader reader;
    std::string why;
    EXPECT_TRUE(reader.Open(m_path, &why)) << why;
    std::vector<TraceRecord> records;
    TraceRecord record;
    while (reader.Next(&record, &why)) records.push_back(record);
    // Next returns false both at the end and at a damaged record; only an empty reason tells that
    // the file was read to its end.
    EXPECT_EQ(why, "");
    return records;
  }
  std::string m_path;
};

TEST_F(TraceFile, RecordsSentFramesAsBodiesAndReceivedOnesAsTheyCame) {
  std::string why;
  auto writer = TraceWriter::Open(m_path, 1 << 20, &why);
  ASSERT_TRUE(writer) << why;
  // This writes a record of its own, the note "connection to the daemon", which is why four
  // records are expected below for three frames.
  const uint32_t connection = writer->NewConnection("to the daemon");
  std::string frames;
  ASSERT_EQ(ovlen::wire::AppendEvent(ovlen::wire::Method::kPing, &frames), S_OK);
  ASSERT_EQ(ovlen::wire::AppendBye("done", &frames), S_OK);
  // Both frames go in as one buffer, and the writer has to split them at their length headers into
  // two records.
  writer->RecordFrames(connection, frames);
  writer->Record(Direction::kReceived, connection, Hex("93 02 a4 70 69 6e 67 90"));
  // Destroys the writer before the file is read back, so no record is still waiting to be written.
  writer.reset();

  const auto records = ReadAll();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].direction, Direction::kNote);
  EXPECT_EQ(records[0].bytes, "connection to the daemon");
  EXPECT_EQ(records[1].direction, Direction::kSent);
  EXPECT_EQ(records[1].bytes, Hex("93 02 a4 70 69 6e 67 90"));  // the header is not kept
  EXPECT_EQ(ovlen::trace::DescribeBody(records[2].bytes), "notification bye \"done\"");
  EXPECT_EQ(records[3].direction, Direction::kReceived);
  for (const auto& r : records) EXPECT_EQ(r.connection, connection);
  // Time stamps must not run backwards between the first record and the last.
  EXPECT_LE(records[0].micros, records[3].micros);
#if !defined(_WIN32)
  // Frames carry the user's data: the file is the user's alone.
  EXPECT_EQ(std::filesystem::status(m_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(TraceFile, StopsAtItsBoundWithANote) {
  std::string why;
  // The 100 bodies alone come to 10000 bytes, so the bound is reached well before the loop ends.
  constexpr uint64_t kBound = 4096;
  auto writer = TraceWriter::Open(m_path, kBound, &why);
  ASSERT_TRUE(writer) << why;
  const std::string body(100, 'x');
  for (int i = 0; i < 100; ++i) writer->Record(Direction::kSent, 1, body);
  writer.reset();
  // The closing note counts towards the bound too, so the writer has to stop while there is still
  // room for it.
  EXPECT_LE(std::filesystem::file_size(m_path), kBound);
  const auto records = ReadAll();
  ASSERT_GE(records.size(), 2u);
  EXPECT_LT(records.size(), 100u);
  // The note must be last: Record calls made after the bound was hit add nothing behind it.
  EXPECT_EQ(records.back().direction, Direction::kNote);
  EXPECT_NE(records.back().bytes.find("bound"), std::string::npos);
}

TEST_F(TraceFile, ReaderRefusesAFileThatIsNoTrace) {
  std::FILE* file = std::fopen(m_path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // These 11 bytes are more than the 8 that open a trace, so the refusal has to come from the
  // content and not from the length.
  std::fputs("not a trace", file);
  std::fclose(file);
  TraceReader reader;
  std::string why;
  EXPECT_FALSE(reader.Open(m_path, &why));
  EXPECT_NE(why.find("not a wire trace"), std::string::npos);
}

// A trace cut anywhere but between two records (a disk that filled, a copy
// cut short) is reported as cut, naming the record; one cut between records
// reads as the records it holds.
TEST_F(TraceFile, ReaderSaysWhereAFileIsCut) {
  {
    std::string why;
    auto writer = TraceWriter::Open(m_path, 1 << 20, &why);
    ASSERT_TRUE(writer) << why;
    writer->Record(Direction::kSent, 1, "abc");
    // An empty body makes a record that ends right after its header, an edge case for the cuts
    // below.
    writer->Record(Direction::kNote, 1, "");
    writer->Record(Direction::kReceived, 1, "defgh");
  }
  std::string whole;
  {
    std::FILE* file = std::fopen(m_path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) whole.push_back(static_cast<char>(c));
    std::fclose(file);
  }
  const size_t record = ovlen::trace::kRecordHeaderBytes;
  // The first entry is the end of the file's 8 opening bytes, before any record. The bodies are 3,
  // 0 and 5 bytes long, so the second record adds only a header.
  const size_t ends[] = {8, 8 + record + 3, 8 + 2 * record + 3, whole.size()};  // where the records end
  // Confirms the layout the offsets rest on: 8 opening bytes, three record headers and 3 + 0 + 5
  // body bytes.
  ASSERT_EQ(whole.size(), 8 + 3 * record + 8);
  // Tries each shorter length except the empty file; the uncut file is not tried either.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    {
      std::FILE* file = std::fopen(m_path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(whole.data(), 1, cut, file);
      std::fclose(file);
    }
    TraceReader reader;
    std::string why;
    size_t records = 0;
    // The reason is checked whether Open refuses the file or Next stops later, so a failed Open
    // simply leaves the count at 0.
    if (reader.Open(m_path, &why)) {
      TraceRecord read;
      while (reader.Next(&read, &why)) ++records;
    }
    // Counts the ends at or before the cut, the opening bytes included, so it is one more than the
    // number of complete records. A cut one byte past the first record gives 2: one record is
    // read, and the damaged one is named "record 2".
    size_t wholeRecords = 0;
    while (wholeRecords < 4 && ends[wholeRecords] <= cut) ++wholeRecords;
    const bool between = std::find(std::begin(ends), std::end(ends), cut) != std::end(ends);
    if (between) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(records, wholeRecords - 1);
    } else {
      EXPECT_NE(why.find("cut short"), std::string::npos) << why;
      // A cut inside the opening bytes leaves the count at 0, and subtracting 1 from that would
      // wrap.
      EXPECT_EQ(records, wholeRecords == 0 ? 0 : wholeRecords - 1);
      // Up to byte 8 no record has begun, so there is no number to name.
      if (cut > 8) {
        EXPECT_NE(why.find("record " + std::to_string(wholeRecords)), std::string::npos) << why;
      }
    }
  }
}

// The lines ovlen-trace prints for the frames of docs/protocol.md's examples
// and a few of the data service.
TEST(DescribeBody, NamesKindMethodAndValues) {
  // A null line marks a body that must be refused; the one here is a valid ping with a byte left
  // over at its end.
  struct Case {
    const char* body;
    const char* line;
  } cases[] = {
      {"94 00 01 a5 68 65 6c 6c 6f 91 83 a7 76 65 72 73 69 6f 6e 01 a7 73 65 72 76 69 63 65 a4 64 65 6d 6f a3 70 "
       "69 64 cd 10 92",
       "request #1 hello {version 1, service \"demo\", pid 4242}"},
      {"94 01 02 92 01 bc 75 6e 73 75 70 70 6f 72 74 65 64 20 70 72 6f 74 6f 63 6f 6c 20 76 65 72 73 69 6f 6e c0",
       "response #2 error [1, \"unsupported protocol version\"]"},
      {"94 00 07 a4 63 61 6c 6c 92 a4 45 63 68 6f d7 04 00 00 00 00 00 00 00 01",
       "request #7 call \"Echo\" VT_UI8 1"},
      {"94 01 07 c0 92 d2 80 00 40 05 93 0c 91 92 00 02 92 01 a1 61",
       "response #7 result [hresult 0x80004005, VT_ARRAY|VT_VARIANT (0..1) [VT_I4 1, VT_BSTR \"a\"]]"},
      {"93 02 a8 63 61 6c 6c 62 61 63 6b 93 a3 73 76 63 a4 54 69 63 6b c7 00 01",
       "notification callback \"svc\" \"Tick\" VT_NULL"},
      {"93 02 a4 70 69 6e 67 90", "notification ping"},
      {"93 02 a4 73 65 6e 64 92 a4 4e 6f 74 65 cb 3f f8 00 00 00 00 00 00", "notification send \"Note\" VT_R8 1.5"},
      {"93 02 a3 66 6f 6f 90", "notification \"foo\" (unknown method)"},
      {"93 02 a4 70 69 6e 67 90 00", nullptr},
  };
  for (const Case& c : cases) {
    const std::string line = ovlen::trace::DescribeBody(Hex(c.body));
    if (c.line != nullptr) {
      EXPECT_EQ(line, c.line) << c.body;
    } else {
      // Searching from position 0 only makes this a prefix test, which leaves the wording of the
      // reason open.
      EXPECT_EQ(line.rfind("malformed (", 0), 0u) << line;
    }
  }
}

TEST(DescribeVariant, ShortensLongStringsAndArrays) {
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(std::wstring(100, L'a').c_str());
  // The limit of 10 applies to the characters shown, while the count in brackets is the full
  // length.
  EXPECT_EQ(ovlen::trace::DescribeVariant(text, 10), "VT_BSTR \"aaaaaaaaaa...(100 chars)\"");
  VariantClear(&text);

  // SafeArrayCreateVector zeroes its elements, hence the zeros expected. Without a limit given, 8
  // of the 20 are shown.
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 20);
  ASSERT_NE(array, nullptr);
  VARIANT numbers;
  numbers.vt = VT_ARRAY | VT_I4;
  numbers.parray = array;
  EXPECT_EQ(ovlen::trace::DescribeVariant(numbers), "VT_ARRAY|VT_I4 (0..19) [0, 0, 0, 0, 0, 0, 0, 0, ...(20 elements)]");
  // The variant owns the array, so clearing it frees the array as well.
  VariantClear(&numbers);
}

TEST(DescribeVariant, NamesEveryScalarWithItsValue) {
  auto make = [](VARTYPE vt, auto set) {
    VARIANT v;
    VariantInit(&v);
    set(v);
    // Set last because a DECIMAL overlays the whole VARIANT, including vt: storing decVal
    // afterwards would overwrite the type.
    v.vt = vt;
    return v;
  };
  DECIMAL decimal{};
  decimal.scale = 2;
  decimal.sign = DECIMAL_NEG;
  // 12345 is 0x3039, and with scale 2 and the negative sign the value is -123.45; the expected
  // line shows the 96-bit integer in hex and the scale as e-2.
  decimal.Lo64 = 12345;
  const struct {
    VARIANT value;
    const char* line;
  } cases[] = {
      {make(VT_I1, [](VARIANT& v) { v.cVal = -5; }), "VT_I1 -5"},
      {make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), "VT_UI1 200"},
      {make(VT_I2, [](VARIANT& v) { v.iVal = -300; }), "VT_I2 -300"},
      {make(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), "VT_UI2 65535"},
      {make(VT_INT, [](VARIANT& v) { v.intVal = -7; }), "VT_INT -7"},
      {make(VT_UINT, [](VARIANT& v) { v.uintVal = 7; }), "VT_UINT 7"},
      {make(VT_R4, [](VARIANT& v) { v.fltVal = 0.5F; }), "VT_R4 0.5"},
      {make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -12345; }), "VT_CY -1.2345"},
      {make(VT_DECIMAL, [&](VARIANT& v) { v.decVal = decimal; }), "VT_DECIMAL -0x000000000000000000003039 e-2"},
  };
  // These values hold no strings or arrays, so none needs VariantClear. VT_CY counts
  // ten-thousandths, which turns -12345 into -1.2345.
  for (const auto& c : cases) EXPECT_EQ(ovlen::trace::DescribeVariant(c.value), c.line);
}

}  // namespace
