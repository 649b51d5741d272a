// What the two halves of the decoder share (Decoder.cpp walks the message,
// DecoderValues.cpp puts the VARIANT values): the scalar on its way to a
// VARIANT or an array slot, and the words for what a position wants.
// Private to src/wire/.
//
// Thread safety: as Decoder's, one per decode, on one thread.
#ifndef OVLEN_WIRE_DECODERSCALAR_H_
#define OVLEN_WIRE_DECODERSCALAR_H_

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

// What a position wants (a Decoder::Want), in words for an error.
const char* WantName(int want);

}  // namespace ovlen::wire::detail

#endif  // OVLEN_WIRE_DECODERSCALAR_H_
