// The message envelope: a VARIANT of VT_ARRAY|VT_VARIANT holding a
// one-dimensional array of VARIANTs with bounds {2, 0}, element 0 the VT_I4
// function type and element 1 the payload, that every daemon request of a
// caller travels in (the batches of Batches.h travel bare).
//
// Thread safety: an envelope belongs to the operation that builds it;
// ReadEnvelope may be called from any thread.
#ifndef OVLEN_PROTOCOL_ENVELOPE_H_
#define OVLEN_PROTOCOL_ENVELOPE_H_

#include <windows.h>
#include <oleauto.h>

#include "OvlenTypes.h"
#include "ole/OleOwners.h"

namespace ovlen::protocol {

// Element indices.
inline constexpr LONG kEnvelopeType = 0;
inline constexpr LONG kEnvelopePayload = 1;

// An envelope that borrows the caller's payload for the length of a call. Its
// array stays locked (its data accessed) while it lives, so nobody can
// destroy it and the payload with it; on destruction element 1 is reset to
// VT_EMPTY without being cleared, the data unaccessed and only the array
// destroyed, so the payload stays the caller's.
class BorrowedEnvelope {
 public:
  // Builds {type, payload}. ok() is false when the array could not be made
  // or accessed; nothing is then to be sent.
  BorrowedEnvelope(TALQ::EFunctionType type, const VARIANT& payload);
  ~BorrowedEnvelope();
  BorrowedEnvelope(const BorrowedEnvelope&) = delete;
  BorrowedEnvelope& operator=(const BorrowedEnvelope&) = delete;

  bool ok() const { return m_elements != nullptr; }
  const VARIANT& value() const { return m_envelope; }

 private:
  VARIANT m_envelope;
  VARIANT* m_elements;  // the array's data, accessed from the build until destruction
};

// An envelope that owns its (plain number) payload and is released whole
// with VariantClear. Should the array not be made or accessed, it is sent
// all the same: with a null array, or with both elements VT_EMPTY.
class OwnedEnvelope {
 public:
  OwnedEnvelope(TALQ::EFunctionType type, const VARIANT& payload);

  const VARIANT& value() const { return m_envelope.value(); }

 private:
  ole::Variant m_envelope;
};

// Reads an envelope: its shape, a VT_I4 type and a payload of `payloadType`.
// Gives the type and a copy of the payload; false when it is malformed (the
// out-values are then unchanged).
bool ReadEnvelope(const VARIANT& envelope, VARTYPE payloadType, LONG* type, ole::Variant* payload);

}  // namespace ovlen::protocol

#endif  // OVLEN_PROTOCOL_ENVELOPE_H_
