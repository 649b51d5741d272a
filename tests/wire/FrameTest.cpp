// FrameReader: frames come out whole however the bytes are split, and a bad
// length fails the stream before anything is allocated for it.
#include <gtest/gtest.h>

#include <vector>

#include "WireTestSupport.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace {

using namespace ovlen::wire;
using wire_test::Hex;

// Copies each body into its own string before asking for the next frame, so the result does not
// depend on how long the reader keeps a returned view valid. The loop ends on the first status
// other than kFrame, and that must be kNeedMore: a bad length would end it too, and is reported as
// a failure here.
std::vector<std::string> Drain(FrameReader& reader) {
  std::vector<std::string> out;
  std::string_view body;
  FrameReader::Status status;
  while ((status = reader.Next(&body)) == FrameReader::Status::kFrame) out.emplace_back(body);
  EXPECT_EQ(status, FrameReader::Status::kNeedMore);
  return out;
}

TEST(FrameReader, FramesComeOutWholeWhereverTheStreamIsSplit) {
  std::string stream;
  ASSERT_EQ(AppendEvent(Method::kPing, &stream), S_OK);
  ASSERT_EQ(AppendBye("a longer reason, so that frames differ in size", &stream), S_OK);
  AppendFrameHeader(1, &stream);
  stream.push_back('\xc0');
  // The ping frame takes 12 bytes, 4 of header and 8 of body, so the bye body starts at 12 + 4 =
  // 16. The last frame takes 5 bytes, a header and one c0, which is why 16 + 5 bytes are left out
  // of the middle body.
  const std::vector<std::string> expected = {Hex("93 02 a4 70 69 6e 67 90"),
                                             stream.substr(16, stream.size() - 16 - 5), Hex("c0")};
  // Both cuts run from 0 to the full size and may coincide, so the three pieces include empty ones
  // and cuts inside a header.
  for (size_t first = 0; first <= stream.size(); ++first) {
    for (size_t second = first; second <= stream.size(); ++second) {
      FrameReader reader;
      std::vector<std::string> got;
      for (auto [from, to] : {std::pair{size_t{0}, first}, {first, second}, {second, stream.size()}}) {
        reader.Feed(stream.data() + from, to - from);
        for (std::string& f : Drain(reader)) got.push_back(std::move(f));
      }
      ASSERT_EQ(got, expected) << "split at " << first << " and " << second;
      EXPECT_EQ(reader.Buffered(), 0u);
    }
  }
}

TEST(FrameReader, BadLengthsFailForGood) {
  struct Case {
    const char* name;
    std::string header;
    uint32_t length;
  };
  const Case cases[] = {
      {"zero", Hex("00 00 00 00"), 0},
      {"one_over_max", Hex("01 00 00 01"), kMaxFrameBytes + 1},
      {"4_gib", Hex("ff ff ff ff"), 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    const std::string ping = Hex("00 00 00 01 c0");
    reader.Feed(ping.data(), ping.size());
    // The bad header is fed before the good frame has been read, so the error must wait until that
    // frame is out.
    reader.Feed(c.header.data(), c.header.size());
    std::string_view body;
    ASSERT_EQ(reader.Next(&body), FrameReader::Status::kFrame);  // what came before is still good
    EXPECT_EQ(reader.Next(&body), FrameReader::Status::kBadLength);
    EXPECT_EQ(reader.BadLength(), c.length);
    // A well-formed frame fed after the failure must neither revive the reader nor be kept in its
    // buffer.
    reader.Feed(ping.data(), ping.size());
    EXPECT_EQ(reader.Next(&body), FrameReader::Status::kBadLength);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
  // The maximum itself is a valid length (only the header is fed here).
  FrameReader reader;
  std::string header;
  // The one_over_max row spells kMaxFrameBytes + 1 as 01 00 00 01, so the maximum is 0x01000000,
  // or 16777216 bytes.
  AppendFrameHeader(kMaxFrameBytes, &header);
  reader.Feed(header.data(), header.size());
  std::string_view body;
  EXPECT_EQ(reader.Next(&body), FrameReader::Status::kNeedMore);
  // A smaller maximum is honoured.
  FrameReader small(16);
  header.clear();
  AppendFrameHeader(17, &header);
  small.Feed(header.data(), header.size());
  EXPECT_EQ(small.Next(&body), FrameReader::Status::kBadLength);
}

}  // namespace
