// What the two halves of the decoder share (Decoder.cpp walks the message,
// DecoderValues.cpp puts the VARIANT values): the scalar on its way to a
// VARIANT or an array slot, and the words for what a position wants.
// Private to src/wire/.
//
// Thread safety: as Decoder's, one per decode, on one thread.
#ifndef OVLEN_WIRE_DECODERSCALAR_H_
#define OVLEN_WIRE_DECODERSCALAR_H_

#include <cstdint>
#include <cstring>

#include "wire/Decoder.h"

namespace ovlen::wire::detail {

// One decoded scalar on its way to a VARIANT or an array slot. Owns its BSTR
// until put.
struct Decoder::Scalar {
  VARTYPE vt = VT_EMPTY;
  union {
    VARIANT_BOOL b;
    LONG i4;
    double r8;
    BSTR bstr;
    SCODE scode;
    ULONG ui4;
    ULONGLONG ui8;
    LONGLONG i8;
    DATE date;
    FLOAT r4;
    CHAR i1;
    BYTE ui1;
    SHORT i2;
    USHORT ui2;
    INT int_;
    UINT uint_;
    CY cy;
    DECIMAL dec;  // its reserved word zero
  };
  Scalar() : dec() {}
  ~Scalar() {
    if (vt == VT_BSTR) SysFreeString(bstr);
  }
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
};

// The VARTYPE and byte width of each fixed-width ext type; VT_EMPTY for the
// others (DECIMAL, UTF-16, unknown).
struct FixedExt {
  VARTYPE vt;
  uint32_t width;
};
inline FixedExt FixedExtOf(int type) {
  switch (static_cast<Ext>(type)) {
    case Ext::kNull: return {VT_NULL, 0};
    case Ext::kError: return {VT_ERROR, 4};
    case Ext::kUI4: return {VT_UI4, 4};
    case Ext::kUI8: return {VT_UI8, 8};
    case Ext::kI8: return {VT_I8, 8};
    case Ext::kDate: return {VT_DATE, 8};
    case Ext::kR4: return {VT_R4, 4};
    case Ext::kI1: return {VT_I1, 1};
    case Ext::kUI1: return {VT_UI1, 1};
    case Ext::kI2: return {VT_I2, 2};
    case Ext::kUI2: return {VT_UI2, 2};
    case Ext::kInt: return {VT_INT, 4};
    case Ext::kUInt: return {VT_UINT, 4};
    case Ext::kCy: return {VT_CY, 8};
    default: return {VT_EMPTY, 0};
  }
}

// What a position wants (a Decoder::Want), in words for an error.
const char* WantName(int want);

// Stores the low `width` bytes of bits as the unsigned integer of that width.
inline void StoreWidth(void* slot, uint32_t width, uint64_t bits) {
  switch (width) {
    case 1: { const auto x = static_cast<uint8_t>(bits); std::memcpy(slot, &x, sizeof x); break; }
    case 2: { const auto x = static_cast<uint16_t>(bits); std::memcpy(slot, &x, sizeof x); break; }
    case 4: { const auto x = static_cast<uint32_t>(bits); std::memcpy(slot, &x, sizeof x); break; }
    case 8: std::memcpy(slot, &bits, sizeof bits); break;
    default: break;
  }
}

// The members of a VARIANT's value that PutBits writes by width: each at the
// union's start, each that width.
static_assert(sizeof(SCODE) == 4 && sizeof(ULONG) == 4 && sizeof(INT) == 4 && sizeof(UINT) == 4 &&
              sizeof(FLOAT) == 4 && sizeof(DATE) == 8 && sizeof(CY) == 8 && sizeof(LONGLONG) == 8 &&
              sizeof(SHORT) == 2 && sizeof(CHAR) == 1);

inline bool Decoder::PutBits(const Position& at, VARTYPE vt, uint32_t width, uint64_t bits) {
  if (at.want == Want::kElement) {
    // VT_NULL is no element type, so a matching type is one of width > 0.
    if (vt != at.vt) return ElementMismatch();
    StoreWidth(at.target, width, bits);
    return true;
  }
  if (at.want != Want::kVariant) {
    if (at.want == Want::kSkip) return true;
    return Misplaced("a value", at.want);
  }
  VARIANT* v = static_cast<VARIANT*>(at.target);
  v->vt = vt;
  StoreWidth(&v->llVal, width, bits);
  return true;
}

}  // namespace ovlen::wire::detail

#endif  // OVLEN_WIRE_DECODERSCALAR_H_
