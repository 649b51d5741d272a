// Big-endian loads and stores of the unsigned integer types, as the wire
// writes numbers: one memory access and a byte swap. Private to src/wire/.
//
// Thread safety: functions only.
#ifndef OVLEN_WIRE_BIGENDIAN_H_
#define OVLEN_WIRE_BIGENDIAN_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ovlen::wire::detail {

template <typename T>
inline T ByteSwap(T x) {
  static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::big) {
    return x;
  } else {
#if defined(__GNUC__)
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(x);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(x);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(x);
#else
    T y = 0;
    for (size_t i = 0; i < sizeof(T); ++i) y = static_cast<T>((y << 8) | ((x >> (8 * i)) & 0xff));
    return y;
#endif
  }
}

// The T stored big-endian at p.
template <typename T>
inline T LoadBe(const void* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  return ByteSwap(x);
}

// Stores x big-endian at p.
template <typename T>
inline void StoreBe(void* p, T x) {
  x = ByteSwap(x);
  std::memcpy(p, &x, sizeof x);
}

// The n-byte (0, 1, 2, 4 or 8) big-endian unsigned integer at p.
inline uint64_t LoadBeWidth(const void* p, uint32_t n) {
  switch (n) {
    case 0: return 0;
    case 1: return LoadBe<uint8_t>(p);
    case 2: return LoadBe<uint16_t>(p);
    case 4: return LoadBe<uint32_t>(p);
    default: return LoadBe<uint64_t>(p);
  }
}

}  // namespace ovlen::wire::detail

#endif  // OVLEN_WIRE_BIGENDIAN_H_
