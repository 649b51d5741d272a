// The one shape that carries bulk data to a client, read in one pass: the
// result of a call whose reply is an array of scalars (a data reply of many
// entries). The bytes are walked directly and each element is written in
// place, without the visitor's per-value dispatch. Anything else, and
// anything malformed, is left to the general decoder, which then reads the
// frame from the start and judges it: this pass fails a frame only when
// memory runs out, as the general decoder would at the same value.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "wire/BigEndian.h"
#include "wire/Decoder.h"
#include "wire/DecoderScalar.h"
#include "wire/Utf.h"

namespace ovlen::wire::detail {
namespace {

// A cursor over the body; every read checks the bytes left first.
class Reader {
 public:
  Reader(const char* data, size_t size) : m_p(reinterpret_cast<const unsigned char*>(data)), m_end(m_p + size) {}
  Reader(const unsigned char* begin, const unsigned char* end) : m_p(begin), m_end(end) {}
  size_t Left() const { return static_cast<size_t>(m_end - m_p); }
  bool AtEnd() const { return m_p == m_end; }
  bool Byte(unsigned char* b) {
    if (m_p == m_end) return false;
    *b = *m_p++;
    return true;
  }
  bool Expect(unsigned char b) { return m_p != m_end && *m_p == b && (++m_p, true); }
  // The next `n` bytes (0, 1, 2, 4 or 8), big-endian, as an unsigned integer.
  bool Be(size_t n, uint64_t* v) {
    if (Left() < n) return false;
    *v = LoadBeWidth(m_p, static_cast<uint32_t>(n));
    m_p += n;
    return true;
  }
  // Steps back over the byte just read.
  void Unread() { --m_p; }
  const unsigned char* Here() const { return m_p; }
  void Skip(size_t n) { m_p += n; }  // REQUIRES: Left() >= n
  const char* Take(size_t n) {
    if (Left() < n) return nullptr;
    const char* at = reinterpret_cast<const char*>(m_p);
    m_p += n;
    return at;
  }

  // An integer of any msgpack format, as a signed value with its sign; false
  // for anything else (or a uint64 past INT64_MAX, which no field here takes).
  bool Int(int64_t* v) {
    unsigned char tag;
    if (!Byte(&tag)) return false;
    if (tag <= 0x7f) return *v = tag, true;
    if (tag >= 0xe0) return *v = static_cast<signed char>(tag), true;
    uint64_t u;
    switch (tag) {
      case 0xcc: case 0xcd: case 0xce: case 0xcf:
        if (!Be(size_t{1} << (tag - 0xcc), &u) || u > static_cast<uint64_t>(INT64_MAX)) return false;
        *v = static_cast<int64_t>(u);
        return true;
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const size_t n = size_t{1} << (tag - 0xd0);
        if (!Be(n, &u)) return false;
        // Sign-extends the n-byte value.
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        *v = static_cast<int64_t>(u << shift) >> shift;
        return true;
      }
      default:
        return false;
    }
  }
  // An array header; its count into *n.
  bool ArrayHeader(uint32_t* n) {
    unsigned char tag;
    if (!Byte(&tag)) return false;
    if (tag >= 0x90 && tag <= 0x9f) return *n = tag & 0x0fu, true;
    uint64_t u;
    if (tag == 0xdc && Be(2, &u)) return *n = static_cast<uint32_t>(u), true;
    if (tag == 0xdd && Be(4, &u)) return *n = static_cast<uint32_t>(u), true;
    return false;
  }

 private:
  const unsigned char* m_p;
  const unsigned char* m_end;
};

// One element: a fixed-width value (vt, width, bits) or a string (VT_BSTR,
// the string's bytes). False for what this pass leaves to the general
// decoder: containers, bins, DECIMALs, UTF-16 strings, out-of-range ints.
struct Element {
  VARTYPE vt = VT_EMPTY;
  uint32_t width = 0;
  uint64_t bits = 0;
  const char* text = nullptr;
  uint32_t textBytes = 0;
};

inline bool ReadElement(Reader& in, Element* e) {
  unsigned char tag;
  if (!in.Byte(&tag)) return false;
  if (tag == 0xcb) {
    if (!in.Be(8, &e->bits)) return false;
    e->vt = VT_R8;
    e->width = 8;
    return true;
  }
  if (tag >= 0xd4 && tag <= 0xd7) {
    const uint32_t length = 1u << (tag - 0xd4);
    unsigned char type;
    if (!in.Byte(&type)) return false;
    const FixedExt fixed = FixedExtOf(static_cast<signed char>(type));
    if (fixed.vt == VT_EMPTY || fixed.width != length || !in.Be(length, &e->bits)) return false;
    e->vt = fixed.vt;
    e->width = length;
    return true;
  }
  if (tag <= 0x7f || tag >= 0xe0 || (tag >= 0xcc && tag <= 0xd3)) {
    in.Unread();
    int64_t v;
    if (!in.Int(&v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    e->vt = VT_I4;
    e->width = 4;
    e->bits = static_cast<uint32_t>(static_cast<int32_t>(v));
    return true;
  }
  uint64_t u;
  switch (tag) {
    case 0xca:
      if (!in.Be(4, &u)) return false;
      {
        float f;
        const auto b32 = static_cast<uint32_t>(u);
        std::memcpy(&f, &b32, sizeof f);
        const double d = f;
        std::memcpy(&e->bits, &d, sizeof d);
      }
      e->vt = VT_R8;
      e->width = 8;
      return true;
    case 0xc0:
      e->vt = VT_EMPTY;
      e->width = 0;
      return true;
    case 0xc2: case 0xc3:
      e->vt = VT_BOOL;
      e->width = 2;
      e->bits = static_cast<uint16_t>(tag == 0xc3 ? VARIANT_TRUE : VARIANT_FALSE);
      return true;
    case 0xc7:  // ext 8: only the empty VT_NULL
      if (!in.Expect(0) || !in.Expect(static_cast<unsigned char>(Ext::kNull))) return false;
      e->vt = VT_NULL;
      e->width = 0;
      return true;
    case 0xd9: case 0xda: case 0xdb:
      if (!in.Be(size_t{1} << (tag - 0xd9), &u)) return false;
      break;
    default:
      if (tag < 0xa0 || tag > 0xbf) return false;
      u = tag & 0x1fu;
      break;
  }
  e->text = in.Take(static_cast<size_t>(u));
  if (e->text == nullptr) return false;
  e->vt = VT_BSTR;
  e->textBytes = static_cast<uint32_t>(u);
  return true;
}

// The string element's BSTR into *s; kNotTaken when it is not UTF-8.
ArrayResult StringOf(const Element& e, BSTR* s) {
  const size_t wide = utf::WideLength(e.text, e.textBytes);
  if (wide == SIZE_MAX) return ArrayResult::kNotTaken;
  *s = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
  if (*s == nullptr) return ArrayResult::kNoMemory;
  utf::DecodeUtf8(e.text, e.textBytes, *s);
  return ArrayResult::kDecoded;
}

// One element of an array of VARIANTs other than the two ReadVariants
// reads itself, from *p (advanced past it) into *v. Out of line, so that the
// loop over the common ones keeps its state in registers.
#if defined(__GNUC__)
[[gnu::noinline]]
#endif
ArrayResult ReadOtherVariant(const unsigned char** p, const unsigned char* end, VARIANT* v) {
  Reader rest(*p, end);
  Element e;
  const bool read = ReadElement(rest, &e);
  *p = rest.Here();
  if (!read) return ArrayResult::kNotTaken;
  if (e.vt == VT_BSTR) {
    const ArrayResult r = StringOf(e, &v->bstrVal);
    if (r != ArrayResult::kDecoded) return r;
  } else {
    StoreWidth(&v->llVal, e.width, e.bits);
  }
  v->vt = e.vt;
  return ArrayResult::kDecoded;
}

// The `n` elements of an array of VARIANTs, in place at v.
ArrayResult ReadVariants(Reader& in, VARIANT* v, uint32_t n) {
  const unsigned char* p = in.Here();
  const unsigned char* const end = p + in.Left();
  for (VARIANT* const last = v + n; v != last; ++v) {
    // A float64 or a VT_UI8 (a data reply's columns) straight from the
    // bytes, when the longest of them fits in what is left.
    if (end - p >= 10) {
      if (p[0] == 0xcb) {
        v->ullVal = LoadBe<uint64_t>(p + 1);
        v->vt = VT_R8;
        p += 9;
        continue;
      }
      if (p[0] == 0xd7 && p[1] == static_cast<unsigned char>(Ext::kUI8)) {
        v->ullVal = LoadBe<uint64_t>(p + 2);
        v->vt = VT_UI8;
        p += 10;
        continue;
      }
    }
    const ArrayResult r = ReadOtherVariant(&p, end, v);
    if (r != ArrayResult::kDecoded) return r;
  }
  in.Skip(static_cast<size_t>(p - in.Here()));
  return ArrayResult::kDecoded;
}

// The `n` elements of a typed array of vt (not VT_VARIANT), in place at data.
ArrayResult ReadTyped(Reader& in, VARTYPE vt, char* data, size_t size, uint32_t n) {
  Element e;
  for (uint32_t i = 0; i < n; ++i, data += size) {
    if (!ReadElement(in, &e) || e.vt != vt) return ArrayResult::kNotTaken;
    if (e.vt == VT_BSTR) {
      BSTR s = nullptr;
      const ArrayResult r = StringOf(e, &s);
      if (r != ArrayResult::kDecoded) return r;
      std::memcpy(data, &s, sizeof s);
    } else {
      StoreWidth(data, e.width, e.bits);
    }
  }
  return ArrayResult::kDecoded;
}

bool IsSimpleElementType(uint64_t t) {
  switch (t) {
    case VT_BOOL: case VT_I4: case VT_R8: case VT_BSTR: case VT_ERROR: case VT_UI4: case VT_UI8: case VT_I8:
    case VT_DATE: case VT_VARIANT: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_INT: case VT_UINT:
    case VT_CY: case VT_R4:
      return true;
    default:  // VT_DECIMAL and the types the wire has no array of
      return false;
  }
}

}  // namespace

ArrayResult DecodeArrayResult(std::string_view body, Message* out, std::string* why) {
  Reader in(body.data(), body.size());
  int64_t msgid = 0, hresult = 0, vt = 0;
  uint32_t dims = 0, n = 0;
  // [1, msgid, nil, [hresult, [vt, bounds, elements]]]
  if (!in.Expect(0x94) || !in.Expect(0x01) || !in.Int(&msgid) || msgid < 0 || msgid > UINT32_MAX ||
      !in.Expect(0xc0) || !in.Expect(0x92) || !in.Int(&hresult) || hresult < INT32_MIN || hresult > INT32_MAX ||
      !in.Expect(0x93) || !in.Int(&vt) || !IsSimpleElementType(static_cast<uint64_t>(vt)) ||
      !in.ArrayHeader(&dims) || dims == 0 || dims > kMaxDimensions) {
    return ArrayResult::kNotTaken;
  }
  SAFEARRAYBOUND bounds[kMaxDimensions];
  uint64_t product = 1;
  for (uint32_t d = 0; d < dims; ++d) {
    uint32_t pair = 0;
    int64_t lbound = 0, count = 0;
    if (!in.ArrayHeader(&pair) || pair != 2 || !in.Int(&lbound) || lbound < INT32_MIN || lbound > INT32_MAX ||
        !in.Int(&count) || count < 0 || count > UINT32_MAX ||
        (count > 0 && lbound + count - 1 > std::numeric_limits<int32_t>::max())) {
      return ArrayResult::kNotTaken;
    }
    bounds[d].lLbound = static_cast<LONG>(lbound);
    bounds[d].cElements = static_cast<ULONG>(count);
    product = std::min<uint64_t>(product * static_cast<uint64_t>(count), uint64_t{1} << 32);
  }
  // Each element takes at least a byte: no more are allocated than the
  // frame could fill.
  if (!in.ArrayHeader(&n) || n != product || n > in.Left()) return ArrayResult::kNotTaken;
  SAFEARRAY* psa = SafeArrayCreate(static_cast<VARTYPE>(vt), dims, bounds);
  if (psa == nullptr) {
    *why = "out of memory for an array";
    return ArrayResult::kNoMemory;
  }
  ole::Variant payload;
  payload->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  payload->parray = psa;
  // A failure leaves the elements read so far, each whole, and the rest
  // zeroed: the array is destroyed with the payload.
  const ArrayResult read =
      vt == VT_VARIANT ? ReadVariants(in, static_cast<VARIANT*>(psa->pvData), n)
                       : ReadTyped(in, static_cast<VARTYPE>(vt), static_cast<char*>(psa->pvData), psa->cbElements, n);
  if (read == ArrayResult::kNoMemory) *why = "out of memory for a string";
  if (read != ArrayResult::kDecoded) return read;
  if (!in.AtEnd()) return ArrayResult::kNotTaken;
  out->kind = Message::Kind::kResponse;
  out->msgid = static_cast<uint32_t>(msgid);
  out->hresult = static_cast<HRESULT>(hresult);
  out->payload = std::move(payload);
  return ArrayResult::kDecoded;
}

}  // namespace ovlen::wire::detail
