// Internals shared by the OLE Automation translation units of the stand-in.
// These helpers never consult the failure-injection hooks: only the public
// entry points do, each under its own name.
#ifndef OVLEN_WINAPI_OLEAUT_INTERNAL_H_
#define OVLEN_WINAPI_OLEAUT_INTERNAL_H_

#include <cstddef>

#include "winapi/oleauto.h"

namespace ovlen::standin::oleaut {

// A BSTR of `bytes` bytes copied from src (zeroed if src is null); null when
// out of memory.
BSTR AllocBstrBytes(const void* src, size_t bytes);

// A length-preserving copy of s; null for a null s or when out of memory.
BSTR CopyBstr(BSTR s);

// Whether vt may appear in a VARIANT handed to VariantClear (for_copy false)
// or VariantCopy (for_copy true).
bool IsValidVariantType(VARTYPE vt, bool for_copy);

// Deep copy of src into dst, whose previous contents are ignored (not
// freed). On failure dst is VT_EMPTY.
HRESULT CopyVariantValue(VARIANT* dst, const VARIANT* src);

// VariantClear without argument checks, for elements of arrays.
HRESULT ClearVariant(VARIANT* v);

// Deep copy of an array (descriptor and data).
HRESULT CopyArray(SAFEARRAY* src, SAFEARRAY** out);

}  // namespace ovlen::standin::oleaut

#endif  // OVLEN_WINAPI_OLEAUT_INTERNAL_H_
