// The message envelope: a VARIANT of VT_ARRAY|VT_VARIANT holding a
// one-dimensional array {VT_I4 function type, payload} that every daemon
// request of a caller travels in.
//
// Thread safety: an envelope belongs to the operation that builds it.
#ifndef OVLEN_DAEMON_ENVELOPE_H_
#define OVLEN_DAEMON_ENVELOPE_H_

#include <windows.h>
#include <oleauto.h>

#include "OvlenTypes.h"

namespace ovlen {

// An envelope that borrows the caller's payload for the length of a call: on
// destruction element 1 is reset to VT_EMPTY without being cleared and only
// the array is destroyed, so the payload stays the caller's.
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
  VARIANT* m_elements;  // the array's data, kept to detach the payload
};

// An envelope that owns its (plain number) payload and is released whole
// with VariantClear. Should the array not be made or accessed, it is sent
// all the same: with a null array, or with both elements VT_EMPTY.
class OwnedEnvelope {
 public:
  OwnedEnvelope(TALQ::EFunctionType type, const VARIANT& payload);
  ~OwnedEnvelope();
  OwnedEnvelope(const OwnedEnvelope&) = delete;
  OwnedEnvelope& operator=(const OwnedEnvelope&) = delete;

  const VARIANT& value() const { return m_envelope; }

 private:
  VARIANT m_envelope;
};

}  // namespace ovlen

#endif  // OVLEN_DAEMON_ENVELOPE_H_
