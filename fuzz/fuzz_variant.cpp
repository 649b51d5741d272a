// The MessagePack decoder of VARIANTs: any input decodes or fails cleanly,
// and what decodes survives encode and decode unchanged, types included,
// with the second encoding equal to the first. The same bytes also go
// through the message decoder. Each decode stays within the allocation
// bound of kDecodeBytesPerByte per byte plus kDecodeSlackBytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "AllocationBound.h"
#include "FuzzSupport.h"
#include "ole/OleOwners.h"
#include "wire/RpcMessages.h"
#include "wire/VariantCodec.h"

namespace {

// With OVLEN_FUZZ_PEAKS set, the largest heap growth per decoded byte seen
// is printed at exit (for the allocation-bound figures).
struct Worst {
  double perByte = 0;
  long long peak = 0;
  size_t size = 0;
  void Note(long long p, size_t n) {
    const double ratio = static_cast<double>(p - static_cast<long long>(ovlen::wire::kDecodeSlackBytes)) /
                         static_cast<double>(n == 0 ? 1 : n);
    if (ratio > perByte) perByte = ratio, peak = p, size = n;
  }
  ~Worst() {
    if (std::getenv("OVLEN_FUZZ_PEAKS") != nullptr) {
      std::fprintf(stderr, "worst decode: %lld bytes for %zu input bytes (%.1f per byte over the slack)\n", peak,
                   size, perByte);
    }
  }
} g_worst;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ovlen::ole::Variant;
  const char* bytes = reinterpret_cast<const char*>(data);
  {
    ovlen::wire::Message message;
    std::string why;
    ovlen::fuzz::Measure heap;
    (void)ovlen::wire::DecodeMessage(std::string_view(bytes, size), &message, &why);
    OVLEN_FUZZ_CHECK(heap.Peak() <= ovlen::fuzz::Measure::Bound(size));
    g_worst.Note(heap.Peak(), size);
  }

  Variant first;
  size_t offset = 0;
  std::string why;
  bool decoded = false;
  {
    ovlen::fuzz::Measure heap;
    decoded = ovlen::wire::UnpackVariant(bytes, size, &offset, first.get(), &why);
    OVLEN_FUZZ_CHECK(heap.Peak() <= ovlen::fuzz::Measure::Bound(size));
    g_worst.Note(heap.Peak(), size);
  }
  if (!decoded) {
    OVLEN_FUZZ_CHECK(offset == 0);
    OVLEN_FUZZ_CHECK(first->vt == VT_EMPTY);
    return 0;
  }
  OVLEN_FUZZ_CHECK(offset > 0 && offset <= size);

  std::string encoded;
  {
    ovlen::wire::PackBuffer buffer(&encoded);
    ovlen::wire::Packer pk(buffer);
    OVLEN_FUZZ_CHECK(SUCCEEDED(ovlen::wire::PackVariant(pk, first.value())));
  }
  Variant second;
  size_t again = 0;
  OVLEN_FUZZ_CHECK(ovlen::wire::UnpackVariant(encoded.data(), encoded.size(), &again, second.get(), &why));
  OVLEN_FUZZ_CHECK(again == encoded.size());
  OVLEN_FUZZ_CHECK(ovlen::fuzz::SameVariant(first.value(), second.value()));

  std::string reencoded;
  {
    ovlen::wire::PackBuffer buffer(&reencoded);
    ovlen::wire::Packer pk(buffer);
    OVLEN_FUZZ_CHECK(SUCCEEDED(ovlen::wire::PackVariant(pk, second.value())));
  }
  OVLEN_FUZZ_CHECK(reencoded == encoded);
  return 0;
}
