#include "protocol/Envelope.h"

#include <utility>

namespace ovlen::protocol {
namespace {

// Creates the two-element array into `envelope` and writes its elements.
// Returns the array's elements, or null when it could not be made or
// accessed. With `keepAccess` the data stays accessed (the array locked)
// until the caller unaccesses it.
VARIANT* BuildEnvelope(VARIANT* envelope, TALQ::EFunctionType type, const VARIANT& payload, bool keepAccess) {
  VariantInit(envelope);
  SAFEARRAYBOUND bound;
  bound.cElements = 2;
  bound.lLbound = 0;
  envelope->vt = VT_ARRAY | VT_VARIANT;
  envelope->parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  if (envelope->parray == nullptr) return nullptr;
  void* raw = nullptr;
  if (FAILED(SafeArrayAccessData(envelope->parray, &raw))) return nullptr;
  VARIANT* const elements = static_cast<VARIANT*>(raw);
  elements[kEnvelopeType].vt = VT_I4;
  elements[kEnvelopeType].lVal = static_cast<LONG>(type);
  elements[kEnvelopePayload] = payload;  // a plain copy of the 16 bytes
  if (!keepAccess) SafeArrayUnaccessData(envelope->parray);
  return elements;
}

}  // namespace

BorrowedEnvelope::BorrowedEnvelope(TALQ::EFunctionType type, const VARIANT& payload)
    : m_elements(BuildEnvelope(&m_envelope, type, payload, true)) {}

BorrowedEnvelope::~BorrowedEnvelope() {
  SAFEARRAY* array = m_envelope.parray;
  if (array == nullptr) return;
  // The payload is the caller's: detached while the data is still accessed
  // from the build (no second access that could fail), then only the array
  // goes. Without that access the payload was never put in.
  if (m_elements != nullptr) {
    m_elements[kEnvelopePayload].vt = VT_EMPTY;
    SafeArrayUnaccessData(array);
  }
  SafeArrayDestroy(array);
}

OwnedEnvelope::OwnedEnvelope(TALQ::EFunctionType type, const VARIANT& payload) {
  // On failure the request still goes: with a null array, or with both
  // elements VT_EMPTY as SafeArrayCreate left them.
  BuildEnvelope(m_envelope.get(), type, payload, false);
}

bool ReadEnvelope(const VARIANT& envelope, VARTYPE payloadType, LONG* type, ole::Variant* payload) {
  if (envelope.vt != (VT_ARRAY | VT_VARIANT) || envelope.parray == nullptr ||
      SafeArrayGetDim(envelope.parray) != 1) {
    return false;
  }
  VARTYPE element = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(envelope.parray, &element)) || element != VT_VARIANT) return false;
  LONG lo = 0, hi = 0;
  if (FAILED(SafeArrayGetLBound(envelope.parray, 1, &lo)) || FAILED(SafeArrayGetUBound(envelope.parray, 1, &hi)) ||
      lo != 0 || hi != 1) {
    return false;
  }
  ole::Variant first, second;
  LONG typeIndex = kEnvelopeType;
  LONG payloadIndex = kEnvelopePayload;
  if (FAILED(SafeArrayGetElement(envelope.parray, &typeIndex, first.get())) ||
      FAILED(SafeArrayGetElement(envelope.parray, &payloadIndex, second.get()))) {
    return false;
  }
  if (first->vt != VT_I4 || second->vt != payloadType) return false;
  *type = first->lVal;
  *payload = std::move(second);
  return true;
}


}  // namespace ovlen::protocol
