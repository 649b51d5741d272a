// The decoder's VARIANT values: the scalars that only a VARIANT or a typed
// array's element takes (bools, floats, the ext types: the fixed-width
// numbers, DECIMAL, UTF-16 strings), and the put of any scalar into its
// VARIANT or element slot. The walk that finds each value's place is in
// Decoder.cpp.
#include "wire/DecoderScalar.h"

#include <cstring>
#include <string>

#include "wire/BigEndian.h"
#include "wire/Utf.h"

namespace ovlen::wire::detail {

bool Decoder::WrongExtLength(int type, uint32_t length, uint32_t want) {
  return Fail("ext " + std::to_string(type) + " of " + std::to_string(length) + " bytes (want " +
              std::to_string(want) + ")");
}

bool Decoder::ElementMismatch() { return Fail("an element of a typed array does not match its type"); }

bool Decoder::Misplaced(const char* what, Want want) {
  return Fail(std::string(what) + " where " + WantName(static_cast<int>(want)) + " belongs");
}

// Ownership of a BSTR moves only when it is stored: s.vt then becomes VT_EMPTY so that the
// Scalar's destructor leaves the string alone. On a failure or a skipped position s keeps its vt,
// and the destructor frees the string.
bool Decoder::Put(const Position& at, Scalar& s) {
  if (at.want == Want::kElement) {
    // The match is exact, with no conversion: a VT_I4 value is refused by a VT_I2 array, where its
    // 4 bytes would run over the next 2-byte slot.
    if (s.vt != at.vt) return Fail("an element of a typed array does not match its type");
    void* slot = at.target;
    switch (s.vt) {
      case VT_BOOL: std::memcpy(slot, &s.b, sizeof s.b); break;
      case VT_I4: std::memcpy(slot, &s.i4, sizeof s.i4); break;
      case VT_R8: std::memcpy(slot, &s.r8, sizeof s.r8); break;
      case VT_ERROR: std::memcpy(slot, &s.scode, sizeof s.scode); break;
      case VT_UI4: std::memcpy(slot, &s.ui4, sizeof s.ui4); break;
      case VT_UI8: std::memcpy(slot, &s.ui8, sizeof s.ui8); break;
      case VT_I8: std::memcpy(slot, &s.i8, sizeof s.i8); break;
      case VT_DATE: std::memcpy(slot, &s.date, sizeof s.date); break;
      case VT_R4: std::memcpy(slot, &s.r4, sizeof s.r4); break;
      case VT_I1: std::memcpy(slot, &s.i1, sizeof s.i1); break;
      case VT_UI1: std::memcpy(slot, &s.ui1, sizeof s.ui1); break;
      case VT_I2: std::memcpy(slot, &s.i2, sizeof s.i2); break;
      case VT_UI2: std::memcpy(slot, &s.ui2, sizeof s.ui2); break;
      case VT_INT: std::memcpy(slot, &s.int_, sizeof s.int_); break;
      case VT_UINT: std::memcpy(slot, &s.uint_, sizeof s.uint_); break;
      case VT_CY: std::memcpy(slot, &s.cy, sizeof s.cy); break;
      case VT_DECIMAL: std::memcpy(slot, &s.dec, sizeof s.dec); break;
      case VT_BSTR:
        std::memcpy(slot, &s.bstr, sizeof s.bstr);
        s.vt = VT_EMPTY;  // the array owns it now
        break;
      default: return Fail("an element of a typed array does not match its type");
    }
    return true;
  }
  if (at.want != Want::kVariant) {
    if (at.want == Want::kSkip) return true;
    return Fail(std::string("a value where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
  VARIANT* v = static_cast<VARIANT*>(at.target);
  if (s.vt == VT_DECIMAL) {
    // The DECIMAL's reserved word lies under vt: the value first.
    v->decVal = s.dec;
    v->vt = VT_DECIMAL;
    return true;
  }
  // The old contents are overwritten, not cleared, so the target must own nothing when it gets
  // here.
  v->vt = s.vt;
  switch (s.vt) {
    case VT_BOOL: v->boolVal = s.b; break;
    case VT_I4: v->lVal = s.i4; break;
    case VT_R8: v->dblVal = s.r8; break;
    case VT_ERROR: v->scode = s.scode; break;
    case VT_UI4: v->ulVal = s.ui4; break;
    case VT_UI8: v->ullVal = s.ui8; break;
    case VT_I8: v->llVal = s.i8; break;
    case VT_DATE: v->date = s.date; break;
    case VT_R4: v->fltVal = s.r4; break;
    case VT_I1: v->cVal = s.i1; break;
    case VT_UI1: v->bVal = s.ui1; break;
    case VT_I2: v->iVal = s.i2; break;
    case VT_UI2: v->uiVal = s.ui2; break;
    case VT_INT: v->intVal = s.int_; break;
    case VT_UINT: v->uintVal = s.uint_; break;
    case VT_CY: v->cyVal = s.cy; break;
    case VT_BSTR:
      v->bstrVal = s.bstr;
      s.vt = VT_EMPTY;
      break;
    default: break;  // VT_EMPTY, VT_NULL
  }
  return true;
}

bool Decoder::visit_boolean(bool v) {
  Consume(1);
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  if (at.want == Want::kHelloField) return IllTyped();
  Scalar s;
  s.vt = VT_BOOL;
  // VARIANT_TRUE is -1, all 16 bits set, so a plain 1 would not compare equal to it.
  s.b = v ? VARIANT_TRUE : VARIANT_FALSE;
  if (at.want != Want::kVariant && at.want != Want::kElement) {
    return Fail(std::string("a bool where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
  return Put(at, s);
}

// Widening is exact, but the value is then a VT_R8: a float32 does not fit an element of a VT_R4
// array, which takes its values from the R4 ext.
bool Decoder::visit_float32(float v) { return visit_float64(static_cast<double>(v)); }

bool Decoder::visit_float64(double v) {
  // Counts less than the 5 or 9 bytes a float takes on the wire, which a lower bound may do.
  Consume(1);
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  if (at.want == Want::kHelloField) return IllTyped();
  if (at.want != Want::kVariant && at.want != Want::kElement) return Misplaced("a float", at.want);
  uint64_t bits;
  // The bit pattern travels as an integer and PutBits stores the same 8 bytes, so NaNs and
  // negative zero arrive unchanged.
  std::memcpy(&bits, &v, sizeof bits);
  return PutBits(at, VT_R8, sizeof v, bits);
}

// No position accepts a bin, not even a VARIANT: it passes only where the value is skipped, or is
// noted as ill-typed in a hello field.
bool Decoder::visit_bin(const char*, uint32_t size) {
  // Widened before the addition is stored: a size of 0xffffffff plus 1 would wrap to 0 in 32 bits.
  Consume(1 + static_cast<uint64_t>(size));
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  if (at.want == Want::kHelloField) return IllTyped();
  return Fail(std::string("bin where ") + WantName(static_cast<int>(at.want)) + " belongs");
}

bool Decoder::visit_ext(const char* v, uint32_t size) {
  // msgpack-cxx reports an ext 32 of length 0xffffffff with size 0 (its
  // size, type byte included, wraps).
  if (size == 0) return Fail("an ext whose length overflows");
  Consume(1 + static_cast<uint64_t>(size));
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  if (at.want == Want::kHelloField) return IllTyped();
  if (at.want != Want::kVariant && at.want != Want::kElement) return Misplaced("an ext", at.want);
  // Ext types are signed in msgpack, so a type byte of 0xff is -1, not 255.
  const int type = static_cast<signed char>(v[0]);
  const char* p = v + 1;
  // Cannot wrap, since size 0 was refused above; a length of 0 is valid and is what the null ext
  // needs.
  const uint32_t length = size - 1;
  const FixedExt fixed = FixedExtOf(type);
  if (fixed.vt != VT_EMPTY) {
    // Checked before the load, which reads fixed.width bytes whatever the payload's length.
    if (length != fixed.width) return WrongExtLength(type, length, fixed.width);
    // Signed types need no case of their own: an I2 payload of ff fe loads as 0xfffe, is stored as
    // those 16 bits and reads back as -2.
    return PutBits(at, fixed.vt, fixed.width, LoadBeWidth(p, fixed.width));
  }
  return OtherExt(at, type, p, length);
}

bool Decoder::OtherExt(const Position& at, int type, const char* p, uint32_t length) {
  Scalar s;
  switch (static_cast<Ext>(type)) {
    case Ext::kDecimal: {
      if (length != 16) {
        return Fail("ext 15 of " + std::to_string(length) + " bytes (want 16)");
      }
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      if (b[0] != 0 || b[1] != 0) return Fail("ext 15 (DECIMAL) with nonzero reserved bytes");
      if (b[2] > kMaxDecimalScale) return Fail("ext 15 (DECIMAL) of scale " + std::to_string(b[2]) + " (at most 28)");
      if (b[3] != 0 && b[3] != DECIMAL_NEG) {
        return Fail("ext 15 (DECIMAL) with sign byte " + std::to_string(b[3]) + " (want 0 or 128)");
      }
      s.vt = VT_DECIMAL;
      s.dec.scale = b[2];
      s.dec.sign = b[3];
      s.dec.Hi32 = LoadBe<uint32_t>(p + 4);
      s.dec.Lo64 = LoadBe<uint64_t>(p + 8);
      return Put(at, s);
    }
    case Ext::kUtf16: {
      if (length % 2 != 0) return Fail("ext 7 (UTF-16 string) of an odd length");
      const size_t units = length / 2;
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const size_t wide = utf::WideLengthFromUtf16Be(u, units);
      s.bstr = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
      if (s.bstr == nullptr) return Fail("out of memory for a string");
      s.vt = VT_BSTR;
      utf::WideFromUtf16Be(u, units, s.bstr);
      return Put(at, s);
    }
    default:
      return Fail("unknown ext type " + std::to_string(type));
  }
}

}  // namespace ovlen::wire::detail
