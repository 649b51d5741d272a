#include "daemon/Envelope.h"

namespace ovlen {
namespace {

// Creates the two-element array into `envelope` and writes its elements.
// Returns false when the array could not be made or accessed.
bool BuildEnvelope(VARIANT* envelope, TALQ::EFunctionType type, const VARIANT& payload) {
  VariantInit(envelope);
  SAFEARRAYBOUND bound;
  bound.cElements = 2;
  bound.lLbound = 0;
  envelope->vt = VT_ARRAY | VT_VARIANT;
  envelope->parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  VARIANT* elements = nullptr;
  if (envelope->parray == nullptr ||
      FAILED(SafeArrayAccessData(envelope->parray, reinterpret_cast<void**>(&elements)))) {
    return false;
  }
  elements[0].vt = VT_I4;
  elements[0].lVal = static_cast<LONG>(type);
  elements[1] = payload;  // a plain copy of the 16 bytes
  SafeArrayUnaccessData(envelope->parray);
  return true;
}

}  // namespace

BorrowedEnvelope::BorrowedEnvelope(TALQ::EFunctionType type, const VARIANT& payload)
    : m_ok(BuildEnvelope(&m_envelope, type, payload)) {}

BorrowedEnvelope::~BorrowedEnvelope() {
  SAFEARRAY* array = m_envelope.parray;
  if (array == nullptr) return;
  if (m_ok) {
    VARIANT* elements = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array, reinterpret_cast<void**>(&elements)))) {
      elements[1].vt = VT_EMPTY;  // the payload is the caller's: not cleared
      SafeArrayUnaccessData(array);
    } else {
      // Without access the borrowed element can't be detached; leaking the
      // small array is the safe choice over freeing the caller's payload.
      return;
    }
  }
  SafeArrayDestroy(array);
}

OwnedEnvelope::OwnedEnvelope(TALQ::EFunctionType type, const VARIANT& payload) {
  // On failure the request still goes: with a null array, or with both
  // elements VT_EMPTY as SafeArrayCreate left them.
  BuildEnvelope(&m_envelope, type, payload);
}

OwnedEnvelope::~OwnedEnvelope() { VariantClear(&m_envelope); }

}  // namespace ovlen
