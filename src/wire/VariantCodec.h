// The MessagePack form of a VARIANT on the daemon wire (docs/protocol.md,
// "VARIANT mapping"): native types where they are exact (nil, bool, int for
// VT_I4, float64, UTF-8 str), ext types for the rest, and a SAFEARRAY as
// [element VARTYPE, bounds, elements in memory order].
//
// Encoding writes through a msgpack-cxx packer into a PackBuffer. Decoding
// reads straight into VARIANTs, SAFEARRAYs and BSTRs (no intermediate object
// tree) and checks every announced count and length against the bytes left
// before it allocates: decoding N bytes allocates at most kDecodeBytesPerByte
// * N + kDecodeSlackBytes bytes.
//
// Thread safety: pure functions; a PackBuffer belongs to one thread.
#ifndef OVLEN_WIRE_VARIANTCODEC_H_
#define OVLEN_WIRE_VARIANTCODEC_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <msgpack.hpp>

namespace ovlen::wire {

inline constexpr uint32_t kProtocolVersion = 1;
// Deepest nesting of MessagePack containers in one frame, the message
// envelope included.
inline constexpr uint32_t kMaxDepth = 32;
// Most dimensions of an array on the wire.
inline constexpr uint32_t kMaxDimensions = 8;
// The allocation bound of decoding: bytes allocated per byte decoded, plus a
// constant.
inline constexpr size_t kDecodeBytesPerByte = 64;
inline constexpr size_t kDecodeSlackBytes = 4096;

// The ext type codes (payloads big-endian).
enum class Ext : int8_t {
  kNull = 1,   // VT_NULL, 0 bytes
  kError = 2,  // VT_ERROR, 4 bytes (SCODE)
  kUI4 = 3,    // VT_UI4, 4 bytes
  kUI8 = 4,    // VT_UI8, 8 bytes
  kI8 = 5,     // VT_I8, 8 bytes
  kDate = 6,   // VT_DATE, 8 bytes (IEEE-754 binary64)
  kUtf16 = 7,  // VT_BSTR that is not valid UTF-16: its code units, 2 bytes each
  kI1 = 8,     // VT_I1, 1 byte
  kUI1 = 9,    // VT_UI1, 1 byte
  kI2 = 10,    // VT_I2, 2 bytes
  kUI2 = 11,   // VT_UI2, 2 bytes
  kInt = 12,   // VT_INT, 4 bytes
  kUInt = 13,  // VT_UINT, 4 bytes
  kCy = 14,    // VT_CY, 8 bytes: the currency's 64-bit integer (value x 10000)
  kDecimal = 15,  // VT_DECIMAL, 16 bytes: 2 zero bytes, scale, sign, Hi32, Lo64
  kR4 = 16,    // VT_R4, 4 bytes (IEEE-754 binary32)
};

// The most a DECIMAL's scale may be, and the one sign bit it may have.
inline constexpr BYTE kMaxDecimalScale = 28;

// The packer's output: appends to a std::string and stops (drops writes and
// remembers it) once the string would grow past `limit` bytes, so a value too
// big for a frame never allocates much more than a frame. Made without a
// string, it only counts what would be written (Counted).
class PackBuffer {
 public:
  explicit PackBuffer(std::string* out, size_t limit = SIZE_MAX) : m_out(out), m_limit(limit) {}
  PackBuffer() : m_out(nullptr), m_limit(SIZE_MAX) {}
  // Called by the packer. May throw std::bad_alloc.
  void write(const char* data, size_t size) {
    if (m_out == nullptr) {
      m_counted += size;
      return;
    }
    if (m_overflow || size > m_limit - m_out->size()) {
      m_overflow = true;
      return;
    }
    m_out->append(data, size);
  }
  bool Overflowed() const { return m_overflow; }
  std::string* str() const { return m_out; }
  // Bytes written to a counting buffer.
  size_t Counted() const { return m_counted; }

 private:
  std::string* m_out;  // null: count only
  size_t m_limit;      // REQUIRES: m_out->size() <= m_limit
  size_t m_counted = 0;
  bool m_overflow = false;
};

using Packer = msgpack::packer<PackBuffer>;

// Appends the msgpack form of `value` at a position inside `depth` enclosing
// containers. S_OK; DISP_E_BADVARTYPE for a type without a wire form
// (VT_DISPATCH, VT_UNKNOWN, VT_RECORD, VT_BYREF, an array of those...);
// E_INVALIDARG for a value too deep (over kMaxDepth), an array of more than
// kMaxDimensions dimensions, a DECIMAL of scale over 28 or with a sign byte
// other than 0 and DECIMAL_NEG, or (4-byte wchar_t only) a character beyond
// U+10FFFF; E_OUTOFMEMORY. On failure the packer's buffer holds a partial value: the
// caller drops it.
HRESULT PackVariant(Packer& pk, const VARIANT& value, uint32_t depth = 0);

// The entries of a data reply as plain numbers: entry e's key, value,
// sequence number and update time sit at key, value, sequence and micros
// advanced by e * stride bytes (the fields of one struct per entry).
struct DataReplyEntries {
  const uint64_t* key = nullptr;
  const double* value = nullptr;
  const uint64_t* sequence = nullptr;
  const uint64_t* micros = nullptr;
  size_t count = 0;
  size_t stride = 0;
};

// Appends the form PackVariant writes for a data reply VARIANT of `entries`:
// a VT_VARIANT array of bounds {{4, 0}, {count, 0}} whose cells of entry e
// are VT_UI8 key, VT_R8 value, VT_UI8 sequence, VT_UI8 time. Byte for byte
// the same, without the array of cells. E_INVALIDARG for more cells than
// an array on the wire counts; E_OUTOFMEMORY.
HRESULT PackDataReply(Packer& pk, const DataReplyEntries& entries);

// The number of bytes PackVariant would write for `value` at `depth`, into
// *bytes, without writing them; fails as PackVariant would (E_OUTOFMEMORY
// aside), leaving *bytes alone.
HRESULT MeasureVariant(const VARIANT& value, uint32_t depth, size_t* bytes);

// Decodes one msgpack object from data[*offset, size) into *out
// (VariantInit'ed by the caller; left VT_EMPTY on failure) and advances
// *offset past it. The object is at `depth` enclosing containers. On failure
// returns false, leaves *offset, and *why says what (for a log line).
bool UnpackVariant(const char* data, size_t size, size_t* offset, VARIANT* out, std::string* why,
                   uint32_t depth = 0);

}  // namespace ovlen::wire

#endif  // OVLEN_WIRE_VARIANTCODEC_H_
