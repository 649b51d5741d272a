// VARIANT: initialisation, clearing (frees what the value owns), deep copies,
// and the integer-to-string conversions.
#include <cstring>
#include <cwchar>

#include "oleaut_internal.h"
#include "ovlen_standin.h"

namespace ovlen::standin::oleaut {

bool IsValidVariantType(VARTYPE vt, bool for_copy) {
  if ((vt & (VT_VECTOR | VT_RESERVED)) != 0) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  const bool byref = (vt & VT_BYREF) != 0;
  const bool array = (vt & VT_ARRAY) != 0;
  if ((byref || array) && (base == VT_EMPTY || base == VT_NULL)) return false;
  if (base <= VT_DECIMAL) return true;  // VT_EMPTY .. VT_DECIMAL
  if (base >= VT_I1 && base <= VT_UINT) return true;
  // VT_CLSID may be cleared but not copied. Records (VT_RECORD) are not
  // supported by the stand-in.
  if (base == VT_CLSID) return !for_copy;
  return false;
}

HRESULT ClearVariant(VARIANT* v) {
  if (!IsValidVariantType(v->vt, false)) return DISP_E_BADVARTYPE;
  HRESULT hr = S_OK;
  if ((v->vt & VT_BYREF) == 0) {
    if ((v->vt & VT_ARRAY) != 0) {
      hr = SafeArrayDestroy(v->parray);
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
      if (v->punkVal != nullptr) v->punkVal->Release();
    }
  }
  // Even when the array could not be destroyed (locked) the variant no
  // longer refers to it, as on Windows.
  v->vt = VT_EMPTY;
  return hr;
}

HRESULT CopyVariantValue(VARIANT* dst, const VARIANT* src) {
  VARIANT tmp;
  std::memcpy(&tmp, src, sizeof tmp);
  if ((src->vt & VT_BYREF) == 0) {
    HRESULT hr = S_OK;
    if ((src->vt & VT_ARRAY) != 0) {
      if (src->parray != nullptr) hr = CopyArray(src->parray, &tmp.parray);
    } else if (src->vt == VT_BSTR) {
      // A null BSTR is the empty string; its copy is a real empty string.
      tmp.bstrVal = src->bstrVal != nullptr ? CopyBstr(src->bstrVal) : AllocBstrBytes(nullptr, 0);
      if (tmp.bstrVal == nullptr) hr = E_OUTOFMEMORY;
    } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
      if (src->punkVal != nullptr) src->punkVal->AddRef();
    }
    if (FAILED(hr)) {
      dst->vt = VT_EMPTY;
      return hr;
    }
  }
  std::memcpy(dst, &tmp, sizeof tmp);
  return S_OK;
}

namespace {

// Size of a scalar value stored by reference, or 0 for a type that is not a
// plain scalar.
size_t ScalarSize(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

HRESULT CopyReferenced(VARIANT* out, const VARIANT* src);

// VariantCopyInd into out, whose previous contents are ignored: a deep copy
// of src's value, or of the value src refers to. A type that cannot be
// dereferenced is E_INVALIDARG, other invalid types DISP_E_BADVARTYPE.
HRESULT CopyIndirect(VARIANT* out, const VARIANT* src) {
  if ((src->vt & VT_BYREF) == 0) {
    if (!IsValidVariantType(src->vt, true)) return DISP_E_BADVARTYPE;
    return CopyVariantValue(out, src);
  }
  if (!IsValidVariantType(src->vt, true)) return E_INVALIDARG;
  return CopyReferenced(out, src);
}

// The value src refers to (src is VT_BYREF of a valid type), deeply copied
// into out.
HRESULT CopyReferenced(VARIANT* out, const VARIANT* src) {
  if (src->byref == nullptr) return E_INVALIDARG;
  const VARTYPE target = src->vt & static_cast<VARTYPE>(~VT_BYREF);
  if ((target & VT_ARRAY) != 0) {
    SAFEARRAY* copy = nullptr;
    if (*src->pparray != nullptr) {
      const HRESULT hr = CopyArray(*src->pparray, &copy);
      if (FAILED(hr)) return hr;
    }
    out->parray = copy;
    out->vt = target;
    return S_OK;
  }
  switch (target) {
    case VT_VARIANT: {
      // One level: the VARIANT referred to is copied as VariantCopyInd
      // copies its argument, but may not refer to a VARIANT in turn.
      const VARIANT* inner = src->pvarVal;
      if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
      return CopyIndirect(out, inner);
    }
    case VT_BSTR: {
      BSTR s = *src->pbstrVal;
      BSTR copy = s != nullptr ? CopyBstr(s) : AllocBstrBytes(nullptr, 0);
      if (copy == nullptr) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p = *src->ppunkVal;
      if (p != nullptr) p->AddRef();
      out->vt = target;
      out->punkVal = p;
      return S_OK;
    }
    case VT_DECIMAL:
      // The DECIMAL's first word lies under vt: set vt afterwards.
      std::memcpy(&out->decVal, src->pdecVal, sizeof(DECIMAL));
      out->vt = VT_DECIMAL;
      return S_OK;
    default: {
      const size_t n = ScalarSize(target);
      if (n == 0) return E_INVALIDARG;  // not reached for a valid type
      out->llVal = 0;
      std::memcpy(&out->llVal, src->byref, n);
      out->vt = target;
      return S_OK;
    }
  }
}

HRESULT BstrFromDigits(const OLECHAR* digits, size_t n, BSTR* out) {
  *out = ovlen::standin::oleaut::AllocBstrBytes(digits, n * sizeof(OLECHAR));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Decimal digits of v, written backwards from end; returns the first one.
OLECHAR* FormatUnsigned(unsigned long long v, OLECHAR* end) {
  do {
    *--end = static_cast<OLECHAR>(L'0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace
}  // namespace ovlen::standin::oleaut

using ovlen::standin::ShouldFail;
namespace oa = ovlen::standin::oleaut;

extern "C" {

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg != nullptr) pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  return oa::ClearVariant(pvarg);
}

HRESULT VariantCopy(VARIANTARG* pvargDest, VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  // The type is checked even when there is nothing to copy.
  if (!oa::IsValidVariantType(pvargSrc->vt, true)) return DISP_E_BADVARTYPE;
  if (pvargDest == pvargSrc) return S_OK;
  const HRESULT hr = oa::ClearVariant(pvargDest);
  if (FAILED(hr)) return hr;
  if (ShouldFail("VariantCopy")) return E_OUTOFMEMORY;  // destination stays VT_EMPTY
  return oa::CopyVariantValue(pvargDest, pvargSrc);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, VARIANTARG* pvargSrc) {
  if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if ((pvargSrc->vt & VT_BYREF) == 0) return VariantCopy(pvarDest, pvargSrc);
  // Refused before the destination is touched.
  if (!oa::IsValidVariantType(pvargSrc->vt, true)) return E_INVALIDARG;
  // Build the copy first: the destination may be the source, or the
  // VARIANT it refers to.
  VARIANT tmp;
  VariantInit(&tmp);
  HRESULT hr = ShouldFail("VariantCopyInd") ? E_OUTOFMEMORY : oa::CopyReferenced(&tmp, pvargSrc);
  HRESULT cleared = S_OK;
  if (pvarDest != pvargSrc) cleared = oa::ClearVariant(pvarDest);
  if (FAILED(hr) || FAILED(cleared)) {
    // As on Windows, the old value is gone once the copy fails; a
    // destination that cannot be cleared is reported first.
    if (SUCCEEDED(hr)) oa::ClearVariant(&tmp);
    if (SUCCEEDED(cleared)) pvarDest->vt = VT_EMPTY;
    return FAILED(cleared) ? cleared : hr;
  }
  std::memcpy(pvarDest, &tmp, sizeof tmp);
  return S_OK;
}

HRESULT VarBstrFromUI4(ULONG ulIn, LCID, ULONG, BSTR* pbstrOut) {
  if (pbstrOut == nullptr) return E_INVALIDARG;
  if (ShouldFail("VarBstrFromUI4")) return E_OUTOFMEMORY;
  OLECHAR buf[24];
  OLECHAR* end = buf + 24;
  OLECHAR* first = oa::FormatUnsigned(ulIn, end);
  return oa::BstrFromDigits(first, static_cast<size_t>(end - first), pbstrOut);
}

HRESULT VarBstrFromI4(LONG lIn, LCID, ULONG, BSTR* pbstrOut) {
  if (pbstrOut == nullptr) return E_INVALIDARG;
  if (ShouldFail("VarBstrFromI4")) return E_OUTOFMEMORY;
  OLECHAR buf[24];
  OLECHAR* end = buf + 24;
  const long long v = lIn;
  OLECHAR* first = oa::FormatUnsigned(static_cast<unsigned long long>(v < 0 ? -v : v), end);
  if (v < 0) *--first = L'-';
  return oa::BstrFromDigits(first, static_cast<size_t>(end - first), pbstrOut);
}

}  // extern "C"
