#include "wire/VariantCodec.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "ole/OleOwners.h"
#include "wire/BigEndian.h"
#include "wire/Decoder.h"
#include "wire/Utf.h"

namespace ovlen::wire {

namespace {

// Appends bytes as they are. The packer has no call for that; its body
// writers append without a header.
void AppendRaw(Packer& pk, const char* bytes, uint32_t size) { pk.pack_str_body(bytes, size); }

// Always a float64: msgpack-cxx's pack_double writes integral values (2.0,
// -0.0) as ints, which would come back as VT_I4.
void PackFloat64(Packer& pk, double d) {
  // 0xcb is MessagePack's float64 marker and the bits follow, highest byte first: 2.0 becomes cb
  // 40 and seven zero bytes.
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char bytes[9] = {static_cast<char>(0xcb)};
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xff);
  AppendRaw(pk, bytes, sizeof bytes);
}

// Writes the low `bytes` bytes of `bits`, highest first, so 0x1234 in 2 bytes gives 12 34. `bytes`
// must not exceed 8, the size of payload.
void PackExt(Packer& pk, Ext type, uint64_t bits, uint32_t bytes) {
  char payload[8];
  for (uint32_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>((bits >> (8 * (bytes - 1 - i))) & 0xff);
  pk.pack_ext(bytes, static_cast<int8_t>(type));
  pk.pack_ext_body(payload, bytes);
}

// A fixed-size scalar at `p` of the integer type T (or a floating type's bits
// of the same size), as an ext of sizeof(T) big-endian bytes.
template <typename T>
HRESULT PackFixedExt(Packer& pk, Ext type, const void* p) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  T v;
  // memcpy takes the bits as they are, whatever the real type at p, so a float or date is not
  // converted to an integer.
  std::memcpy(&v, p, sizeof v);
  PackExt(pk, type, static_cast<std::make_unsigned_t<T>>(v), sizeof v);
  return S_OK;
}

// A BSTR as UTF-8 str when it is valid Unicode, else as ext 7.
HRESULT PackText(Packer& pk, const wchar_t* text, size_t length) {
  // Utf8Length doubles as the validity test: SIZE_MAX sends the text to the UTF-16 form below. A
  // lone D800 then travels as the two bytes D8 00.
  const size_t utf8 = utf::Utf8Length(text, length);
  if (utf8 != SIZE_MAX) {
    if (utf8 > UINT32_MAX) return E_INVALIDARG;
    pk.pack_str(static_cast<uint32_t>(utf8));
    utf::EncodeUtf8(text, length, [&pk](const char* p, size_t n) { pk.pack_str_body(p, static_cast<uint32_t>(n)); });
    return S_OK;
  }
  const size_t units = utf::Utf16Length(text, length);
  // Half the 32-bit maximum, because each unit takes two bytes and the ext length must fit 32
  // bits.
  if (units == SIZE_MAX || units > UINT32_MAX / 2) return E_INVALIDARG;
  pk.pack_ext(2 * units, static_cast<int8_t>(Ext::kUtf16));
  char chunk[256];
  uint32_t used = 0;
  utf::ForEachUtf16(text, length, [&](uint16_t unit) {
    // Units add two bytes and the chunk size is even, so `used` hits the size exactly and a unit
    // is never split.
    if (used == sizeof(chunk)) {
      pk.pack_ext_body(chunk, used);
      used = 0;
    }
    chunk[used++] = static_cast<char>(unit >> 8);
    chunk[used++] = static_cast<char>(unit & 0xff);
  });
  if (used > 0) pk.pack_ext_body(chunk, used);
  return S_OK;
}

// The scalar of type `vt` at `p` (a VARIANT's value or an array element).
HRESULT PackScalar(Packer& pk, VARTYPE vt, const void* p) {
  // VT_I4, VT_R8, VT_BOOL and text use plain MessagePack types. The other integer and floating
  // types go as ext, since a plain number would lose the distinction between, say, VT_I2 and
  // VT_I4.
  switch (vt) {
    case VT_EMPTY: pk.pack_nil(); return S_OK;
    case VT_NULL: pk.pack_ext(0, static_cast<int8_t>(Ext::kNull)); return S_OK;
    case VT_BOOL: {
      VARIANT_BOOL b;
      std::memcpy(&b, p, sizeof b);
      // Any nonzero value counts as true, not only VARIANT_TRUE.
      if (b != VARIANT_FALSE) pk.pack_true(); else pk.pack_false();
      return S_OK;
    }
    case VT_I4: {
      LONG v;
      std::memcpy(&v, p, sizeof v);
      pk.pack_int32(v);
      return S_OK;
    }
    case VT_R8: {
      double v;
      std::memcpy(&v, p, sizeof v);
      PackFloat64(pk, v);
      return S_OK;
    }
    case VT_BSTR: {
      BSTR b;
      std::memcpy(&b, p, sizeof b);
      // A null BSTR is packed as an empty string. SysStringLen reads the stored length, so
      // embedded null characters are kept.
      return PackText(pk, b, b == nullptr ? 0 : SysStringLen(b));
    }
    case VT_ERROR: return PackFixedExt<SCODE>(pk, Ext::kError, p);
    case VT_UI4: return PackFixedExt<ULONG>(pk, Ext::kUI4, p);
    case VT_UI8: return PackFixedExt<ULONGLONG>(pk, Ext::kUI8, p);
    case VT_I8: return PackFixedExt<LONGLONG>(pk, Ext::kI8, p);
    case VT_DATE: return PackFixedExt<uint64_t>(pk, Ext::kDate, p);  // the binary64's bits
    case VT_R4: return PackFixedExt<uint32_t>(pk, Ext::kR4, p);      // the binary32's bits
    case VT_I1: return PackFixedExt<CHAR>(pk, Ext::kI1, p);
    case VT_UI1: return PackFixedExt<BYTE>(pk, Ext::kUI1, p);
    case VT_I2: return PackFixedExt<SHORT>(pk, Ext::kI2, p);
    case VT_UI2: return PackFixedExt<USHORT>(pk, Ext::kUI2, p);
    case VT_INT: return PackFixedExt<INT>(pk, Ext::kInt, p);
    case VT_UINT: return PackFixedExt<UINT>(pk, Ext::kUInt, p);
    case VT_CY: {
      CY v;
      std::memcpy(&v, p, sizeof v);
      // Carries the raw integer, which is the amount times 10,000: 1.5 is sent as 15000.
      PackExt(pk, Ext::kCy, static_cast<uint64_t>(v.int64), 8);
      return S_OK;
    }
    case VT_DECIMAL: {
      // The reserved word is not carried: in a VARIANT it is the vt.
      DECIMAL v;
      std::memcpy(&v, p, sizeof v);
      if (v.scale > kMaxDecimalScale || (v.sign != 0 && v.sign != DECIMAL_NEG)) return E_INVALIDARG;
      // Layout: two zero bytes, scale, sign, Hi32, Lo64, the numbers big-endian. For -1.5 that is
      // 00 00 01 80, four zero bytes, then 15 in eight bytes.
      char payload[16] = {0, 0, static_cast<char>(v.scale), static_cast<char>(v.sign)};
      const uint64_t hi = v.Hi32;
      const uint64_t lo = v.Lo64;
      for (int i = 0; i < 4; ++i) payload[4 + i] = static_cast<char>((hi >> (8 * (3 - i))) & 0xff);
      for (int i = 0; i < 8; ++i) payload[8 + i] = static_cast<char>((lo >> (8 * (7 - i))) & 0xff);
      pk.pack_ext(sizeof payload, static_cast<int8_t>(Ext::kDecimal));
      pk.pack_ext_body(payload, sizeof payload);
      return S_OK;
    }
    default:
      // Object pointers and VT_BYREF values end here, because a flag in vt keeps it from matching
      // a case.
      return DISP_E_BADVARTYPE;
  }
}

// The most bytes PutFixed writes.
constexpr size_t kMaxFixedBytes = 10;

// Writes the low `bytes` bytes (1, 2, 4 or 8) of v big-endian at out.
inline void PutBe(char* out, uint64_t v, uint32_t bytes) {
  switch (bytes) {
    case 1: out[0] = static_cast<char>(v); break;
    case 2: detail::StoreBe(out, static_cast<uint16_t>(v)); break;
    case 4: detail::StoreBe(out, static_cast<uint32_t>(v)); break;
    default: detail::StoreBe<uint64_t>(out, v); break;
  }
}

// A fixed-width ext (fixext 1, 2, 4 or 8) of the value's low `bytes` bytes.
inline size_t PutFixedExt(char* out, Ext type, uint64_t v, uint32_t bytes) {
  out[0] = static_cast<char>(bytes == 1 ? 0xd4 : bytes == 2 ? 0xd5 : bytes == 4 ? 0xd6 : 0xd7);
  out[1] = static_cast<char>(type);
  PutBe(out + 2, v, bytes);
  return 2 + bytes;
}

template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bytes PackScalar writes for a scalar of type vt at p that owns nothing
// and has a fixed form, written at out (room for kMaxFixedBytes); 0 for the
// other types (strings, DECIMAL, the invalid ones), which PackScalar writes.
// Out of line, so that the loop over an array's elements keeps its state in
// registers; PackArray writes the two types of a data reply itself.
#if defined(__GNUC__)
[[gnu::noinline]]
#endif
size_t PutFixed(VARTYPE vt, const void* p, char* out) {
  switch (vt) {
    case VT_EMPTY: out[0] = static_cast<char>(0xc0); return 1;
    case VT_NULL:
      out[0] = static_cast<char>(0xc7);
      out[1] = 0;
      out[2] = static_cast<char>(Ext::kNull);
      return 3;
    case VT_BOOL: out[0] = static_cast<char>(Load<VARIANT_BOOL>(p) != VARIANT_FALSE ? 0xc3 : 0xc2); return 1;
    case VT_I4: {
      // The packer's smallest form of an int32.
      const int32_t v = Load<LONG>(p);
      if (v >= -32 && v < 128) {
        out[0] = static_cast<char>(v);
        return 1;
      }
      const uint64_t bits = static_cast<uint32_t>(v);
      const uint32_t bytes = v < 0 ? (v >= -128 ? 1 : v >= -32768 ? 2 : 4) : (v < 256 ? 1 : v < 65536 ? 2 : 4);
      const unsigned char first = v < 0 ? 0xd0 : 0xcc;
      out[0] = static_cast<char>(first + (bytes == 1 ? 0 : bytes == 2 ? 1 : 2));
      PutBe(out + 1, bits, bytes);
      return 1 + bytes;
    }
    case VT_R8:
      out[0] = static_cast<char>(0xcb);
      PutBe(out + 1, Load<uint64_t>(p), 8);
      return 9;
    case VT_ERROR: return PutFixedExt(out, Ext::kError, Load<uint32_t>(p), 4);
    case VT_UI4: return PutFixedExt(out, Ext::kUI4, Load<uint32_t>(p), 4);
    case VT_UI8: return PutFixedExt(out, Ext::kUI8, Load<uint64_t>(p), 8);
    case VT_I8: return PutFixedExt(out, Ext::kI8, Load<uint64_t>(p), 8);
    case VT_DATE: return PutFixedExt(out, Ext::kDate, Load<uint64_t>(p), 8);
    case VT_R4: return PutFixedExt(out, Ext::kR4, Load<uint32_t>(p), 4);
    case VT_I1: return PutFixedExt(out, Ext::kI1, Load<uint8_t>(p), 1);
    case VT_UI1: return PutFixedExt(out, Ext::kUI1, Load<uint8_t>(p), 1);
    case VT_I2: return PutFixedExt(out, Ext::kI2, Load<uint16_t>(p), 2);
    case VT_UI2: return PutFixedExt(out, Ext::kUI2, Load<uint16_t>(p), 2);
    case VT_INT: return PutFixedExt(out, Ext::kInt, Load<uint32_t>(p), 4);
    case VT_UINT: return PutFixedExt(out, Ext::kUInt, Load<uint32_t>(p), 4);
    case VT_CY: return PutFixedExt(out, Ext::kCy, Load<uint64_t>(p), 8);
    default: return 0;
  }
}

// Also serves as the list of allowed element types: 0 means refused. Apart from VT_VARIANT, a type
// listed here needs a case in PackScalar.
size_t ElementSize(VARTYPE t) {
  switch (t) {
    case VT_BOOL: return sizeof(VARIANT_BOOL);
    case VT_I4: return sizeof(LONG);
    case VT_R8: return sizeof(double);
    case VT_BSTR: return sizeof(BSTR);
    case VT_ERROR: return sizeof(SCODE);
    case VT_UI4: return sizeof(ULONG);
    case VT_UI8: return sizeof(ULONGLONG);
    case VT_I8: return sizeof(LONGLONG);
    case VT_DATE: return sizeof(DATE);
    case VT_R4: return sizeof(FLOAT);
    case VT_I1: return sizeof(CHAR);
    case VT_UI1: return sizeof(BYTE);
    case VT_I2: return sizeof(SHORT);
    case VT_UI2: return sizeof(USHORT);
    case VT_INT: return sizeof(INT);
    case VT_UINT: return sizeof(UINT);
    case VT_CY: return sizeof(CY);
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

HRESULT PackArray(Packer& pk, VARTYPE t, SAFEARRAY* psa, uint32_t depth) {
  const size_t size = ElementSize(t);
  if (size == 0) return DISP_E_BADVARTYPE;
  if (psa == nullptr) return E_INVALIDARG;
  // [t, bounds, elements]: the bounds' pairs are three levels down.
  if (depth + 3 > kMaxDepth) return E_INVALIDARG;
  const UINT dims = SafeArrayGetDim(psa);
  if (dims == 0 || dims > kMaxDimensions || SafeArrayGetElemsize(psa) != size) return E_INVALIDARG;
  LONG lbounds[kMaxDimensions];
  uint32_t counts[kMaxDimensions];
  uint64_t total = 1;
  for (UINT d = 0; d < dims; ++d) {
    LONG lb = 0;
    LONG ub = 0;
    if (FAILED(SafeArrayGetLBound(psa, d + 1, &lb)) || FAILED(SafeArrayGetUBound(psa, d + 1, &ub))) {
      return E_INVALIDARG;
    }
    const int64_t count = static_cast<int64_t>(ub) - lb + 1;
    if (count < 0 || count > UINT32_MAX) return E_INVALIDARG;
    lbounds[d] = lb;
    counts[d] = static_cast<uint32_t>(count);
    total *= counts[d];
    if (total > UINT32_MAX) return E_INVALIDARG;
  }
  const ole::ArrayData<const char> access(psa);
  if (!access.ok()) return access.hr();
  if (total > 0 && access.data() == nullptr) return E_INVALIDARG;
  pk.pack_array(3);
  pk.pack_uint16(t);
  pk.pack_array(dims);
  for (UINT d = 0; d < dims; ++d) {
    pk.pack_array(2);
    pk.pack_int32(lbounds[d]);
    pk.pack_uint32(counts[d]);
  }
  pk.pack_array(static_cast<uint32_t>(total));
  // Fixed-width elements are written into a local chunk, appended a few
  // kilobytes at a time; the others go through the packer one by one.
  char chunk[4096];
  size_t used = 0;
  for (uint64_t i = 0; i < total; ++i) {
    const char* element = access.data() + i * size;
    if (used > sizeof chunk - kMaxFixedBytes) {
      AppendRaw(pk, chunk, static_cast<uint32_t>(used));
      used = 0;
    }
    const VARTYPE vt = t == VT_VARIANT ? reinterpret_cast<const VARIANT*>(element)->vt : t;
    const void* value = t == VT_VARIANT ? static_cast<const void*>(&reinterpret_cast<const VARIANT*>(element)->lVal)
                                        : static_cast<const void*>(element);
    char* out = chunk + used;
    size_t fixed = 0;
    // A data reply's VT_UI8 and VT_R8 by plain branches: a switch's indirect
    // jump mispredicts when the columns differ in type.
    if (vt == VT_UI8) {
      out[0] = static_cast<char>(0xd7);
      out[1] = static_cast<char>(Ext::kUI8);
      detail::StoreBe(out + 2, Load<uint64_t>(value));
      fixed = 10;
    } else if (vt == VT_R8) {
      out[0] = static_cast<char>(0xcb);
      detail::StoreBe(out + 1, Load<uint64_t>(value));
      fixed = 9;
    } else {
      fixed = PutFixed(vt, value, out);
    }
    if (fixed > 0) {
      used += fixed;
      continue;
    }
    if (used > 0) AppendRaw(pk, chunk, static_cast<uint32_t>(used));
    used = 0;
    const HRESULT hr = t == VT_VARIANT ? PackVariant(pk, *reinterpret_cast<const VARIANT*>(element), depth + 2)
                                       : PackScalar(pk, t, element);
    if (FAILED(hr)) return hr;
  }
  if (used > 0) AppendRaw(pk, chunk, static_cast<uint32_t>(used));
  return S_OK;
}

}  // namespace

HRESULT PackDataReply(Packer& pk, const DataReplyEntries& entries) {
  constexpr uint32_t kColumns = 4;
  if (entries.count > UINT32_MAX / kColumns) return E_INVALIDARG;
  try {
    // The head PackArray writes for the same array.
    pk.pack_array(3);
    pk.pack_uint16(VT_VARIANT);
    pk.pack_array(2);
    pk.pack_array(2);
    pk.pack_int32(0);
    pk.pack_uint32(kColumns);
    pk.pack_array(2);
    pk.pack_int32(0);
    pk.pack_uint32(static_cast<uint32_t>(entries.count));
    pk.pack_array(static_cast<uint32_t>(entries.count * kColumns));
    constexpr size_t kEntryBytes = 3 * 10 + 9;
    char chunk[4096];
    size_t used = 0;
    // The 8 bytes of a field of entry e (a double as its bits).
    const auto bits = [&](const void* first, size_t e) {
      return Load<uint64_t>(static_cast<const char*>(first) + e * entries.stride);
    };
    const auto put = [&](unsigned char head, int ext, uint64_t v) {
      chunk[used++] = static_cast<char>(head);
      if (ext >= 0) chunk[used++] = static_cast<char>(ext);
      detail::StoreBe(chunk + used, v);
      used += 8;
    };
    constexpr int kUI8 = static_cast<int>(Ext::kUI8);
    for (size_t e = 0; e < entries.count; ++e) {
      if (used > sizeof chunk - kEntryBytes) {
        AppendRaw(pk, chunk, static_cast<uint32_t>(used));
        used = 0;
      }
      put(0xd7, kUI8, bits(entries.key, e));
      put(0xcb, -1, bits(entries.value, e));
      put(0xd7, kUI8, bits(entries.sequence, e));
      put(0xd7, kUI8, bits(entries.micros, e));
    }
    if (used > 0) AppendRaw(pk, chunk, static_cast<uint32_t>(used));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT PackVariant(Packer& pk, const VARIANT& value, uint32_t depth) {
  try {
    if ((value.vt & VT_ARRAY) != 0) {
      // With VT_BYREF the union holds a pointer to the array pointer, so parray must not be read.
      if ((value.vt & (VT_BYREF | VT_VECTOR)) != 0) return DISP_E_BADVARTYPE;
      return PackArray(pk, static_cast<VARTYPE>(value.vt & VT_TYPEMASK), value.parray, depth);
    }
    if (value.vt == VT_VARIANT) return DISP_E_BADVARTYPE;  // only as an array's element type
    // A DECIMAL fills the whole VARIANT, its reserved word under vt.
    return PackScalar(pk, value.vt, value.vt == VT_DECIMAL ? static_cast<const void*>(&value.decVal) : &value.lVal);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Sharing PackVariant keeps the measured size equal to the sent one. `depth` decides only whether
// nesting is accepted, not the size, and *bytes is set on success alone.
HRESULT MeasureVariant(const VARIANT& value, uint32_t depth, size_t* bytes) {
  PackBuffer counter;
  Packer pk(counter);
  const HRESULT hr = PackVariant(pk, value, depth);
  if (SUCCEEDED(hr)) *bytes = counter.Counted();
  return hr;
}

bool UnpackVariant(const char* data, size_t size, size_t* offset, VARIANT* out, std::string* why,
                   uint32_t depth) {
  // The VARIANT is the target here and the Message is null, the reverse of DecodeMessage.
  detail::Decoder decoder(data, size, depth, out, nullptr);
  bool ok = false;
  try {
    ok = decoder.Run(offset, why);
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
  }
  // Clearing frees what was decoded before the failure; VariantInit then leaves VT_EMPTY even if
  // the clearing failed.
  if (!ok) {
    VariantClear(out);
    VariantInit(out);
  }
  return ok;
}

}  // namespace ovlen::wire
