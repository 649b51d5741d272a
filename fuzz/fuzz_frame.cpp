// The frame reader fed an arbitrary byte stream cut into arbitrary pieces:
// it hands out exactly the frames a one-piece reading of the same stream
// finds, each body the stream's own bytes, and a bad length stays final;
// each frame decodes as the general decoder alone decodes it.
// Input: 4 bytes choosing the cuts and the size limit, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "wire/Decoder.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::wire::FrameReader;

struct Expected {
  std::vector<std::pair<size_t, uint32_t>> frames;  // body offset, length
  bool bad = false;
};

// The frames of `stream`, read directly.
Expected Reference(std::string_view stream, uint32_t max) {
  Expected e;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const uint32_t n = ovlen::wire::ReadFrameHeader(stream.data() + at);
    if (n == 0 || n > max) {
      e.bad = true;
      break;
    }
    if (stream.size() - at - 4 < n) break;
    e.frames.emplace_back(at + 4, n);
    at += 4 + static_cast<size_t>(n);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed = 0;
  std::memcpy(&seed, data, 4);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);
  // A small limit now and then, so that "too long" is reached without megabytes.
  const uint32_t max = (seed & 1u) != 0 ? 1u + (seed >> 24) : ovlen::wire::kMaxFrameBytes;
  const Expected expected = Reference(stream, max);

  FrameReader reader(max);
  size_t fed = 0, got = 0;
  bool bad = false;
  uint32_t state = seed | 1u;
  while (fed < stream.size() && !bad) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    size_t piece = (state % 8u == 0) ? 0 : 1 + (state >> 8) % 64u;
    if (piece > stream.size() - fed) piece = stream.size() - fed;
    reader.Feed(stream.data() + fed, piece);
    fed += piece;
    for (;;) {
      std::string_view body;
      const FrameReader::Status status = reader.Next(&body);
      if (status == FrameReader::Status::kNeedMore) break;
      if (status == FrameReader::Status::kBadLength) {
        bad = true;
        OVLEN_FUZZ_CHECK(reader.Next(&body) == FrameReader::Status::kBadLength);
        break;
      }
      OVLEN_FUZZ_CHECK(got < expected.frames.size());
      const auto [offset, length] = expected.frames[got++];
      OVLEN_FUZZ_CHECK(body.size() == length);
      OVLEN_FUZZ_CHECK(std::memcmp(body.data(), stream.data() + offset, length) == 0);
      // Whatever a frame holds, decoding it fails cleanly or yields a message:
      // the general decoder's verdict, reason and message, whether or not
      // the frame is an array result read in one pass.
      ovlen::wire::Message message, general;
      std::string why, generalWhy;
      const bool ok = ovlen::wire::DecodeMessage(body, &message, &why);
      const bool generalOk = ovlen::wire::detail::DecodeMessageGeneral(body, &general, &generalWhy);
      OVLEN_FUZZ_CHECK(ok == generalOk && why == generalWhy);
      if (ok) {
        OVLEN_FUZZ_CHECK(message.kind == general.kind && message.msgid == general.msgid &&
                         message.hresult == general.hresult);
        OVLEN_FUZZ_CHECK(ovlen::fuzz::SameVariant(message.payload.value(), general.payload.value()));
      }
    }
  }
  OVLEN_FUZZ_CHECK(got == expected.frames.size());
  OVLEN_FUZZ_CHECK(bad == expected.bad);
  if (!bad) {
    size_t consumed = 0;
    if (!expected.frames.empty()) consumed = expected.frames.back().first + expected.frames.back().second;
    OVLEN_FUZZ_CHECK(reader.Buffered() == stream.size() - consumed);
  }
  return 0;
}
