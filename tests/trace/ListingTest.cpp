// ovlen-trace's listing: responses paired with their requests (method and
// round trip), the filters by method, key and connection, the summary's
// figures; and keys taken apart where the data service puts them.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "ole/OleOwners.h"
#include "protocol/Messages.h"
#include "trace/Describe.h"
#include "trace/Listing.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::trace::Direction;
using ovlen::trace::Listing;
using ovlen::trace::ListingOptions;
using ovlen::trace::TraceRecord;

constexpr uint64_t kKey = 0x3000109200000007ULL;  // type 3, pid 4242, identifier 7
const char kKeyText[] = "VT_UI8 0x3000109200000007 (type 3, pid 4242, id 7)";

// A VT_ARRAY|VT_VARIANT of `first` x `second` (0: one dimension) cells.
ovlen::ole::Variant Cells(ULONG first, ULONG second, const std::vector<VARIANT>& cells) {
  SAFEARRAYBOUND bounds[2] = {{first, 0}, {second, 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, second == 0 ? 1 : 2, bounds);
  VARIANT* data = nullptr;
  SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
  for (size_t i = 0; i < cells.size(); ++i) data[i] = cells[i];
  SafeArrayUnaccessData(array);
  ovlen::ole::Variant out;
  out.get()->vt = VT_ARRAY | VT_VARIANT;
  out.get()->parray = array;
  return out;
}
// A cell of the payloads below: VT_I4, VT_UI8 or VT_R8.
VARIANT Cell(VARTYPE vt, uint64_t integer, double real = 0.0) {
  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  if (vt == VT_I4) out.lVal = static_cast<LONG>(integer);
  if (vt == VT_UI8) out.ullVal = integer;
  if (vt == VT_R8) out.dblVal = real;
  return out;
}
VARIANT I4(LONG v) { return Cell(VT_I4, static_cast<uint64_t>(v)); }
VARIANT UI8(uint64_t v) { return Cell(VT_UI8, v); }
VARIANT R8(double v) { return Cell(VT_R8, 0, v); }

// The body of the one frame `append` writes.
template <typename F>
std::string Body(F append) {
  std::string frame;
  EXPECT_EQ(S_OK, append(&frame));
  return frame.substr(4);
}

// A client's view of one conversation on connections 1 and 2.
std::vector<TraceRecord> Conversation() {
  using namespace ovlen::wire;
  const auto getData = Cells(2, 3, {I4(3), I4(3), UI8(kKey), UI8(kKey + 1), I4(0), I4(0)});  // rows x columns
  const auto byId = Cells(2, 0, {I4(3), UI8(kKey)});
  const auto reply = Cells(4, 1, {UI8(kKey), R8(1.5), UI8(9), UI8(1000)});  // columns x entries
  const auto fetch = Cells(2, 0, {I4(3), I4(0)});
  auto at = [](uint64_t micros, Direction d, uint32_t c, std::string body) { return TraceRecord{micros, d, c, body}; };
  return {
      at(0, Direction::kNote, 1, "connection to the daemon"),
      at(10, Direction::kSent, 1, Body([](std::string* o) { return AppendHello(1, {kProtocolVersion, L"svc", 7}, o); })),
      at(110, Direction::kReceived, 1, Body([](std::string* o) { return AppendHelloResult(1, {}, o); })),
      at(200, Direction::kSent, 1, Body([&](std::string* o) { return AppendSend(ovlen::protocol::kGetData, getData.value(), o); })),
      at(300, Direction::kSent, 1, Body([&](std::string* o) { return AppendCall(2, ovlen::protocol::kGetUpdatedData, fetch.value(), o); })),
      // The same msgid on another connection is another request.
      at(350, Direction::kSent, 2, Body([&](std::string* o) { return AppendCall(2, ovlen::protocol::kGetDataByID, byId.value(), o); })),
      at(550, Direction::kReceived, 1, Body([&](std::string* o) { return AppendCallResult(2, S_OK, reply.value(), o); })),
      at(1350, Direction::kReceived, 2, Body([&](std::string* o) { return AppendCallResult(2, S_OK, reply.value(), o); })),
      at(1400, Direction::kReceived, 1, Body([](std::string* o) { return AppendCallResult(9, S_OK, VARIANT{}, o); })),
  };
}

std::vector<std::string> Lines(const ListingOptions& options, Listing* kept = nullptr) {
  Listing listing(options);
  std::vector<std::string> lines;
  for (const TraceRecord& r : Conversation()) {
    const std::string line = listing.Line(r);
    if (!line.empty()) lines.push_back(line);
  }
  if (kept != nullptr) *kept = listing;
  return lines;
}

bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(Listing, PairsEachResponseWithItsRequestOnItsConnection) {
  const auto lines = Lines({});
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("--  connection to the daemon", lines[0]);
  EXPECT_TRUE(Has(lines[2], "<-  response #1 hello result {version 1, ")) << lines[2];
  EXPECT_TRUE(Has(lines[2], "}  (answers hello, 100 us)")) << lines[2];
  EXPECT_TRUE(Has(lines[6], "(answers GetUpdatedData, 250 us)")) << lines[6];
  EXPECT_TRUE(Has(lines[7], "(answers GetDataByID, 1.000 ms)")) << lines[7];
  EXPECT_TRUE(Has(lines[8], "(no request #9 seen)")) << lines[8];
}

TEST(Listing, FiltersByMethodKeyAndConnection) {
  struct Case {
    const char* what;
    ListingOptions options;
    std::vector<std::string> shown;  // a part of each line shown, in order
  } cases[] = {
      {"a method, with its responses", {{}, {"GetUpdatedData"}, {}, {}}, {"call \"GetUpdatedData\"", "answers GetUpdatedData"}},
      {"two methods", {{}, {"hello", "GetDataByID"}, {}, {}}, {"request #1 hello", "answers hello", "call \"GetDataByID\"", "answers GetDataByID"}},
      {"a key: the frames that carry it, and the responses that do",
       {{}, {}, kKey, {}},
       {"send \"GetData\"", "call \"GetDataByID\"", "answers GetUpdatedData", "answers GetDataByID"}},
      {"a key no frame carries", {{}, {}, uint64_t{42}, {}}, {}},
      {"a connection", {{}, {}, {}, {2}}, {"call \"GetDataByID\"", "answers GetDataByID"}},
      {"a method on another connection", {{}, {"GetUpdatedData"}, {}, {2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = Lines(c.options);
    ASSERT_EQ(c.shown.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(Has(lines[i], c.shown[i])) << lines[i];
  }
}

TEST(Listing, SummaryCountsFramesBytesAndRoundTripsPerMethod) {
  Listing listing({});
  std::vector<TraceRecord> records;
  // 100 calls answered after 1..100 us: p50 50 us, p99 99 us.
  for (uint32_t i = 1; i <= 100; ++i) {
    const uint64_t at = i * 1000;
    records.push_back({at, Direction::kSent, 1, Body([&](std::string* o) {
                         return ovlen::wire::AppendCall(i, L"Echo", VARIANT{}, o);
                       })});
    records.push_back({at + i, Direction::kReceived, 1, Body([&](std::string* o) {
                         return ovlen::wire::AppendCallResult(i, S_OK, VARIANT{}, o);
                       })});
  }
  records.push_back({200000, Direction::kSent, 1, Body([](std::string* o) {
                       return ovlen::wire::AppendCall(500, L"Echo", VARIANT{}, o);
                     })});
  uint64_t bytes = 0;
  for (const auto& r : records) {
    listing.Line(r);
    bytes += r.bytes.size();
  }
  const std::string summary = listing.Summary();
  char row[160];
  std::snprintf(row, sizeof row, "%-32s %9d %12llu %9d %11s %11s\n", "Echo", 101,
                static_cast<unsigned long long>(bytes), 100, "50 us", "99 us");
  EXPECT_TRUE(Has(summary, row)) << summary;
  EXPECT_TRUE(Has(summary, "requests not answered in the trace: 1\n")) << summary;
}

TEST(DescribeBody, TakesKeysApartWhereTheDataServicePutsThemAndShowsWholeArrays) {
  ovlen::trace::DescribeOptions keys;
  keys.keys = true;
  keys.maxElements = SIZE_MAX;
  const auto records = Conversation();
  // "GetData": column 1 of rows x columns; the type column stays VT_I4.
  EXPECT_TRUE(Has(ovlen::trace::DescribeBody(records[3].bytes, keys),
                  std::string("(0..1 x 0..2) [VT_I4 3, VT_I4 3, ") + kKeyText +
                      ", VT_UI8 0x3000109200000008 (type 3, pid 4242, id 8), VT_I4 0, VT_I4 0]"));
  // "GetDataByID": the envelope's element 1.
  EXPECT_TRUE(Has(ovlen::trace::DescribeBody(records[5].bytes, keys), std::string("[VT_I4 3, ") + kKeyText + "]"));
  // A data reply: column 0 of columns x entries; the sequence and time are no keys.
  keys.answers = "GetUpdatedData";
  EXPECT_TRUE(Has(ovlen::trace::DescribeBody(records[6].bytes, keys),
                  std::string("[") + kKeyText + ", VT_R8 1.5, VT_UI8 9, VT_UI8 1000]"));
  // Not known to answer a data call: the reply's numbers stay numbers.
  keys.answers = "";
  EXPECT_TRUE(Has(ovlen::trace::DescribeBody(records[6].bytes, keys), "[VT_UI8 3458782733071810567, VT_R8 1.5"));
  // Identifiers are the caller's LONGs: the pattern shown signed.
  EXPECT_EQ("0x1000000AFFFFFFFF (type 1, pid 10, id -1)", ovlen::trace::DescribeKey(0x1000000AFFFFFFFFULL));
}

}  // namespace
