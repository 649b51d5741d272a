// SAFEARRAY with the Windows descriptor. Memory layout of a descriptor block:
//   [16-byte prefix: the IID (FADF_HAVEIID) or, in its last 4 bytes, the
//    VARTYPE (FADF_HAVEVARTYPE)][SAFEARRAY with cDims bounds][vector data]
// rgsabound lists the dimensions last-first, as Windows stores them; indices
// and bounds passed to the API are first-first, and the first index varies
// fastest in the data.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oleaut_internal.h"
#include "ovlen_standin.h"

namespace ovlen::standin::oleaut {
namespace {

// Builds, locks, indexes, copies and frees SAFEARRAYs. A descriptor is allocated with a hidden
// prefix that records the element type; the data is either a separate heap block or, for vectors,
// the tail of the descriptor's own block. The feature flags drive everything that touches
// elements: they decide whether a BSTR, an interface, a VARIANT or plain bytes are copied and
// released. Destruction runs in order, elements first, then the data block, then the descriptor,
// and is refused while the lock count is not zero. The exported functions check arguments and
// mostly delegate to the internal helpers, which rely on zeroed memory meaning empty elements.
constexpr size_t kPrefix = 16;
// The highest lock count that SafeArrayLock lets an array reach.
constexpr ULONG kMaxLocks = 0xFFFF;
// Set on arrays made by SafeArrayCreateVector, whose data lives in the
// descriptor block (Windows uses the same bit).
constexpr USHORT kCreateVector = 0x2000;
// Feature bits that say which kind of element the array holds.
constexpr USHORT kKindBits = FADF_RECORD | FADF_HAVEIID | FADF_HAVEVARTYPE | FADF_BSTR |
                             FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;

// SAFEARRAY already contains one bound, so three dimensions need room for two more. dims must be
// at least 1, or the subtraction wraps around.
size_t DescriptorSize(UINT dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }

char* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefix; }

// cLocks is a plain field of a public struct, so atomic_ref supplies the atomic access without
// changing the layout.
std::atomic_ref<ULONG> Locks(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }

bool IsLocked(SAFEARRAY* psa) { return Locks(psa).load(std::memory_order_acquire) != 0; }

// Where the data of a vector made by SafeArrayCreateVector lives.
void* InlineData(SAFEARRAY* psa) {
  // Rounds the descriptor size up to a multiple of 16, so a 40-byte descriptor would put the data
  // at offset 48. SafeArrayCreateVector sizes its block with the same formula; the two must stay
  // in step.
  return reinterpret_cast<char*>(psa) + (DescriptorSize(psa->cDims) + 15) / 16 * 16;
}

// An owned value of 0 means the elements are plain bytes that need no cleanup.
struct ElementKind {
  ULONG size = 0;
  USHORT owned = 0;  // FADF_BSTR, FADF_UNKNOWN, ...: what the array frees and copies
};

// Element size and kind of an array of vt; size 0 for a type SafeArrayCreate
// does not support.
ElementKind KindOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return {1, 0};
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return {2, 0};
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
      return {4, 0};
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return {8, 0};
    case VT_DECIMAL:
      return {sizeof(DECIMAL), 0};
    case VT_BSTR:
      return {sizeof(BSTR), FADF_BSTR};
    case VT_VARIANT:
      return {sizeof(VARIANT), FADF_VARIANT};
    case VT_UNKNOWN:
      return {sizeof(IUnknown*), FADF_UNKNOWN};
    case VT_DISPATCH:
      return {sizeof(IDispatch*), FADF_DISPATCH};
    default:
      return {};
  }
}

// How the element type is recorded: an IID for interfaces, a record type
// for records, the VARTYPE itself for everything else.
USHORT TypeRecordOf(VARTYPE vt) {
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return FADF_HAVEIID;
  if (vt == VT_RECORD) return FADF_RECORD;
  return FADF_HAVEVARTYPE;
}

// Records the element type in the prefix, as the features say.
void StoreType(SAFEARRAY* psa, VARTYPE vt) {
  char* block = BlockOf(psa);
  if ((psa->fFeatures & FADF_HAVEIID) != 0) {
    const IID& iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    std::memcpy(block, &iid, sizeof iid);
  } else if ((psa->fFeatures & FADF_HAVEVARTYPE) != 0) {
    // Widened to a DWORD to fill the last 4 bytes of the prefix, offsets 12 to 15, where
    // SafeArrayGetVartype reads it back.
    const DWORD v = vt;
    std::memcpy(block + kPrefix - sizeof v, &v, sizeof v);
  }
}

// Total number of elements, or false on overflow of the byte size.
bool CountElements(SAFEARRAY* psa, size_t* count) {
  size_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    const size_t c = psa->rgsabound[i].cElements;
    // The test for zero avoids dividing by it; a dimension with no elements makes the total 0.
    if (c != 0 && n > SIZE_MAX / c) return false;
    n *= c;
  }
  // Byte sizes are held to half of SIZE_MAX. An element size of 0 skips the test, as it would
  // divide by zero.
  if (psa->cbElements != 0 && n > (SIZE_MAX / 2) / psa->cbElements) return false;
  *count = n;
  return true;
}

// An overflowing count reads as 0, so the loops over elements do nothing for such an array.
size_t ElementCount(SAFEARRAY* psa) {
  size_t n = 0;
  return CountElements(psa, &n) ? n : 0;
}

// Byte offset of the element at rgIndices (first-first), or DISP_E_BADINDEX.
HRESULT OffsetOf(SAFEARRAY* psa, const LONG* rgIndices, size_t* offset) {
  size_t index = 0;
  size_t stride = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    // Index i belongs to the bound stored at cDims - 1 - i, since the bounds are kept in reverse.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - i];
    // Computed in 64 bits because two LONGs can be too far apart for one: 2000000000 minus
    // -2000000000 is 4000000000.
    const long long d = static_cast<long long>(rgIndices[i]) - b.lLbound;
    if (d < 0 || d >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
    // With dimensions of 2 and 3 elements, lower bounds 0 and indices {1, 2}, the strides are 1
    // and 2, so the index is 1 + 2 * 2 = 5, the last of the 6 elements. With 4-byte elements that
    // is offset 20.
    index += static_cast<size_t>(d) * stride;
    stride *= b.cElements;
  }
  *offset = index * psa->cbElements;
  return S_OK;
}

// Whether a VARIANT of type vt may own something that clearing frees (a
// string, an interface, an array); the others are cleared by forgetting them.
// A bit test for the plain types below 64, rather than a switch: its
// indirect jump would mispredict on arrays whose columns differ in type.
inline bool MayOwn(VARTYPE vt) {
  constexpr uint64_t kOwners = (uint64_t{1} << VT_BSTR) | (uint64_t{1} << VT_UNKNOWN) | (uint64_t{1} << VT_DISPATCH);
  if (vt < 64) return ((kOwners >> vt) & 1u) != 0;
  return (vt & VT_BYREF) == 0 && (vt & VT_ARRAY) != 0;
}

// Frees what the elements own and, unless their memory is freed next
// (keepZeroed false), zeroes them.
void ReleaseElements(SAFEARRAY* psa, bool keepZeroed = true) {
  if (psa->pvData == nullptr) return;
  const size_t n = ElementCount(psa);
  char* data = static_cast<char*>(psa->pvData);
  if ((psa->fFeatures & FADF_BSTR) != 0) {
    for (size_t i = 0; i < n; ++i) {
      BSTR s;
      std::memcpy(&s, data + i * sizeof s, sizeof s);
      SysFreeString(s);
    }
  } else if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
    for (size_t i = 0; i < n; ++i) {
      IUnknown* p;
      std::memcpy(&p, data + i * sizeof p, sizeof p);
      if (p != nullptr) p->Release();
    }
  } else if ((psa->fFeatures & FADF_VARIANT) != 0) {
    VARIANT* v = static_cast<VARIANT*>(psa->pvData);
    for (size_t i = 0; i < n; ++i) {
      if (MayOwn(v[i].vt)) ClearVariant(&v[i]);
    }
  }
  if (keepZeroed) std::memset(psa->pvData, 0, n * psa->cbElements);
}

// Copies the elements of src into the data of dst, which owns nothing (its
// contents are overwritten, not freed). On failure the elements not copied
// are zeroed, so that dst can be destroyed.
HRESULT CopyElements(SAFEARRAY* src, SAFEARRAY* dst) {
  const size_t n = ElementCount(src);
  if (n == 0 || src->pvData == nullptr) return S_OK;
  const char* from = static_cast<const char*>(src->pvData);
  char* to = static_cast<char*>(dst->pvData);
  const auto failAt = [&](size_t i, HRESULT hr) {
    std::memset(to + i * src->cbElements, 0, (n - i) * src->cbElements);
    return hr;
  };
  if ((src->fFeatures & FADF_BSTR) != 0) {
    for (size_t i = 0; i < n; ++i) {
      BSTR s;
      std::memcpy(&s, from + i * sizeof s, sizeof s);
      BSTR copy = CopyBstr(s);
      if (copy == nullptr && s != nullptr) return failAt(i, E_OUTOFMEMORY);
      std::memcpy(to + i * sizeof copy, &copy, sizeof copy);
    }
  } else if ((src->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
    std::memcpy(to, from, n * sizeof(IUnknown*));
    for (size_t i = 0; i < n; ++i) {
      IUnknown* p;
      std::memcpy(&p, from + i * sizeof p, sizeof p);
      if (p != nullptr) p->AddRef();
    }
  } else if ((src->fFeatures & FADF_VARIANT) != 0) {
    const VARIANT* v = static_cast<const VARIANT*>(src->pvData);
    VARIANT* w = static_cast<VARIANT*>(dst->pvData);
    for (size_t i = 0; i < n; ++i) {
      // A value that owns nothing is its bytes.
      if (!MayOwn(v[i].vt)) {
        std::memcpy(&w[i], &v[i], sizeof(VARIANT));
        continue;
      }
      const HRESULT hr = CopyVariantValue(&w[i], &v[i]);
      if (FAILED(hr)) return failAt(i, hr);
    }
  } else {
    std::memcpy(to, from, n * src->cbElements);
  }
  return S_OK;
}

HRESULT AllocDescriptor(UINT cDims, SAFEARRAY** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // cDims is stored in a USHORT, so a larger count would be cut short.
  if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
  const size_t size = kPrefix + DescriptorSize(cDims);
  // calloc leaves the lock count, features, bounds and data pointer at zero, a valid array without
  // data.
  char* block = static_cast<char*>(std::calloc(1, size));
  if (block == nullptr) return E_OUTOFMEMORY;
  SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->cDims = static_cast<USHORT>(cDims);
  CountLive(Live::kSafeArray, +1);
  *out = psa;
  return S_OK;
}

// Frees the prefix and descriptor, plus the data of a vector, which shares the block. Separately
// allocated data is not touched, so DestroyData has to run first.
void FreeDescriptor(SAFEARRAY* psa) {
  std::free(BlockOf(psa));
  CountLive(Live::kSafeArray, -1);
}

// Any vt is recorded; one the stand-in cannot hold gets element size 0, so
// that no data can be allocated for it.
HRESULT AllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** out) {
  const HRESULT hr = AllocDescriptor(cDims, out);
  if (FAILED(hr)) return hr;
  (*out)->fFeatures = TypeRecordOf(vt);
  (*out)->cbElements = KindOf(vt).size;
  // StoreType reads fFeatures to choose what to write, so the features must already be set.
  StoreType(*out, vt);
  return S_OK;
}

// The data block, zeroed unless the caller overwrites every element before
// anything else sees the array (zeroed false).
HRESULT AllocData(SAFEARRAY* psa, bool zeroed = true) {
  size_t n = 0;
  if (!CountElements(psa, &n)) return E_OUTOFMEMORY;
  const size_t bytes = n * psa->cbElements;
  // Even an empty array gets a data block, as on Windows.
  void* data = zeroed ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (data == nullptr) return E_OUTOFMEMORY;
  psa->pvData = data;
  return S_OK;
}

HRESULT DestroyData(SAFEARRAY* psa) {
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  const bool inline_data = (psa->fFeatures & kCreateVector) != 0 && psa->pvData == InlineData(psa);
  const bool freed = psa->pvData != nullptr && !inline_data &&
                     (psa->fFeatures & (FADF_STATIC | FADF_EMBEDDED | FADF_AUTO)) == 0;
  // Memory that stays with the caller is left zeroed.
  ReleaseElements(psa, !freed);
  if (freed) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

}  // namespace

HRESULT CopyArray(SAFEARRAY* src, SAFEARRAY** out) {
  *out = nullptr;
  if (src->cbElements == 0) return E_INVALIDARG;  // no element size was ever set
  SAFEARRAY* copy = nullptr;
  HRESULT hr = AllocDescriptor(src->cDims, &copy);
  if (FAILED(hr)) return hr;
  std::memcpy(BlockOf(copy), BlockOf(src), kPrefix);  // element type
  copy->fFeatures = static_cast<USHORT>(src->fFeatures & kKindBits);
  copy->cbElements = src->cbElements;
  std::memcpy(copy->rgsabound, src->rgsabound, src->cDims * sizeof(SAFEARRAYBOUND));
  if (src->pvData != nullptr) {
    // Every element is written by the copy (or zeroed when it fails).
    hr = AllocData(copy, false);
    if (SUCCEEDED(hr)) hr = CopyElements(src, copy);
    if (FAILED(hr)) {
      DestroyData(copy);
      FreeDescriptor(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

}  // namespace ovlen::standin::oleaut

using ovlen::standin::ShouldFail;
namespace oa = ovlen::standin::oleaut;

extern "C" {

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) { return oa::AllocDescriptor(cDims, ppsaOut); }

// Sets the type record and the element size but leaves the bounds at zero. The caller fills them
// in before SafeArrayAllocData, which computes the size from them.
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  return oa::AllocDescriptorEx(vt, cDims, ppsaOut);
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  // SafeArrayAllocDescriptor leaves cbElements at 0, so its callers must set an element size
  // before asking for data.
  if (psa == nullptr || psa->cbElements == 0) return E_INVALIDARG;
  return oa::AllocData(psa);
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  if (rgsabound == nullptr || cDims == 0) return nullptr;
  if (ShouldFail("SafeArrayCreate")) return nullptr;
  const oa::ElementKind kind = oa::KindOf(vt);
  if (kind.size == 0) return nullptr;
  SAFEARRAY* psa = nullptr;
  if (FAILED(oa::AllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  // Only an array made here owns its elements' strings, interfaces and
  // VARIANTs.
  psa->fFeatures = static_cast<USHORT>(psa->fFeatures | kind.owned);
  // Reverses the caller's order into the stored one: bounds {A, B, C} are kept as {C, B, A}.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  // No data exists yet on this path, so the descriptor is all there is to free.
  if (FAILED(oa::AllocData(psa))) {
    oa::FreeDescriptor(psa);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  if (ShouldFail("SafeArrayCreateVector")) return nullptr;
  const oa::ElementKind kind = oa::KindOf(vt);
  if (kind.size == 0) return nullptr;
  // Descriptor and data in one block.
  const size_t head = (oa::DescriptorSize(1) + 15) / 16 * 16;
  // Rearranged as a division so that the check itself cannot overflow; after it, the sizes below
  // fit in a size_t.
  if (cElements > (SIZE_MAX / 2 - head) / kind.size) return nullptr;
  const size_t bytes = size_t{cElements} * kind.size;
  char* block = static_cast<char*>(std::calloc(1, oa::kPrefix + head + bytes));
  if (block == nullptr) return nullptr;
  SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + oa::kPrefix);
  psa->cDims = 1;
  // The vector flag tells DestroyData that the data may lie inside this block.
  psa->fFeatures = static_cast<USHORT>(oa::TypeRecordOf(vt) | kind.owned | oa::kCreateVector);
  psa->cbElements = kind.size;
  psa->rgsabound[0].cElements = cElements;
  psa->rgsabound[0].lLbound = lLbound;
  // InlineData reads cDims, so this has to come after cDims is set.
  psa->pvData = oa::InlineData(psa);
  oa::StoreType(psa, vt);
  ovlen::standin::CountLive(ovlen::standin::Live::kSafeArray, +1);
  return psa;
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  return oa::DestroyData(psa);
}

// Does not release elements or a separate data block; SafeArrayDestroyData comes first for an
// array that has them.
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (oa::IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  oa::FreeDescriptor(psa);
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  // When the array is locked this fails before anything is freed, and the caller still owns the
  // whole array.
  const HRESULT hr = oa::DestroyData(psa);
  if (FAILED(hr)) return hr;
  oa::FreeDescriptor(psa);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // A compare-and-swap loop keeps the limit exact: when another thread changes the count, the
  // failed exchange reloads cur and the limit is tested again. A plain increment could step past
  // it.
  std::atomic_ref<ULONG> locks = oa::Locks(psa);
  ULONG cur = locks.load(std::memory_order_relaxed);
  do {
    if (cur >= oa::kMaxLocks) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks = oa::Locks(psa);
  ULONG cur = locks.load(std::memory_order_relaxed);
  do {
    // Refuses to go below zero; an unmatched unlock would otherwise wrap the unsigned count and
    // leave the array locked.
    if (cur == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  *ppvData = nullptr;
  // A failed lock is how this fails on Windows (too many locks).
  if (ShouldFail("SafeArrayAccessData")) return E_UNEXPECTED;
  // The lock stays held after a successful return, and the caller gives it up with
  // SafeArrayUnaccessData. Until then SafeArrayDestroy is refused.
  const HRESULT hr = SafeArrayLock(psa);
  if (SUCCEEDED(hr)) *ppvData = psa->pvData;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Takes no lock, so the caller should hold one for as long as it uses the pointer.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) return E_INVALIDARG;
  size_t offset = 0;
  const HRESULT hr = oa::OffsetOf(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  *ppvData = static_cast<char*>(psa->pvData) + offset;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (psa == nullptr || rgIndices == nullptr) return E_INVALIDARG;
  if (ShouldFail("SafeArrayPutElement")) return E_OUTOFMEMORY;
  size_t offset = 0;
  HRESULT hr = oa::OffsetOf(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  // The lock is a count, not a mutex: it makes destruction fail meanwhile but does not keep other
  // threads from accessing the same element.
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  char* elem = static_cast<char*>(psa->pvData) + offset;
  if ((psa->fFeatures & FADF_VARIANT) != 0) {
    const VARIANT* src = static_cast<const VARIANT*>(pv);
    VARIANT* dst = reinterpret_cast<VARIANT*>(elem);
    // A source that is the element itself falls through both branches as a successful no-op, since
    // clearing the element would destroy the value about to be copied.
    if (src == nullptr) {
      hr = E_INVALIDARG;
    } else if (src != dst) {
      // Tested before the clear, so a bad type leaves the old element in place.
      if (!oa::IsValidVariantType(src->vt, true)) {
        hr = DISP_E_BADVARTYPE;
      } else {
        hr = oa::ClearVariant(dst);
        if (SUCCEEDED(hr)) hr = oa::CopyVariantValue(dst, src);
      }
    }
  } else if ((psa->fFeatures & FADF_BSTR) != 0) {
    // pv is the BSTR itself.
    BSTR src = static_cast<BSTR>(pv);
    // Copied before the old string is freed: pv may be that very string, and a failed copy leaves
    // the element unchanged.
    BSTR copy = oa::CopyBstr(src);
    if (copy == nullptr && src != nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      BSTR old;
      std::memcpy(&old, elem, sizeof old);
      SysFreeString(old);
      std::memcpy(elem, &copy, sizeof copy);
    }
  } else if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
    // pv is the interface pointer itself.
    IUnknown* p = static_cast<IUnknown*>(pv);
    // The new reference is taken before the old one is released, so storing the pointer already
    // held cannot drop its last reference.
    if (p != nullptr) p->AddRef();
    IUnknown* old;
    std::memcpy(&old, elem, sizeof old);
    std::memcpy(elem, &p, sizeof p);
    // Released after the slot holds the new pointer, because Release may run the object's own
    // cleanup code.
    if (old != nullptr) old->Release();
  } else if (pv == nullptr) {
    hr = E_INVALIDARG;
  } else {
    std::memcpy(elem, pv, psa->cbElements);
  }
  // Errors found after locking are kept in hr instead of returned at once, so that they too reach
  // this unlock.
  SafeArrayUnlock(psa);
  return hr;
}

// Hands out an independent value that the caller must dispose of: a VARIANT to clear, a BSTR to
// free or an interface reference to release.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (psa == nullptr || rgIndices == nullptr || pv == nullptr) return E_INVALIDARG;
  if (ShouldFail("SafeArrayGetElement")) return E_OUTOFMEMORY;
  size_t offset = 0;
  HRESULT hr = oa::OffsetOf(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  const char* elem = static_cast<const char*>(psa->pvData) + offset;
  if ((psa->fFeatures & FADF_VARIANT) != 0) {
    // The destination is treated as uninitialised: it is not cleared.
    hr = oa::CopyVariantValue(static_cast<VARIANT*>(pv), reinterpret_cast<const VARIANT*>(elem));
  } else if ((psa->fFeatures & FADF_BSTR) != 0) {
    BSTR s;
    std::memcpy(&s, elem, sizeof s);
    BSTR copy = oa::CopyBstr(s);
    if (copy == nullptr && s != nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      *static_cast<BSTR*>(pv) = copy;
    }
  } else if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
    IUnknown* p;
    std::memcpy(&p, elem, sizeof p);
    if (p != nullptr) p->AddRef();
    *static_cast<IUnknown**>(pv) = p;
  } else {
    std::memcpy(pv, elem, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  // nDim counts from 1 in the caller's order, so in a three-dimensional array nDim 1 reads
  // rgsabound[2]. A lower bound of 1 with 5 elements gives 5; an empty dimension gives one less
  // than its lower bound.
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
  const USHORT f = psa->fFeatures;
  if ((f & FADF_RECORD) != 0) {
    *pvt = VT_RECORD;
  } else if ((f & FADF_HAVEIID) != 0) {
    *pvt = (f & FADF_DISPATCH) != 0 ? VT_DISPATCH : VT_UNKNOWN;
  } else if ((f & FADF_HAVEVARTYPE) != 0) {
    // Reads the DWORD that StoreType put in the last bytes of the prefix.
    DWORD v;
    std::memcpy(&v, oa::BlockOf(psa) + oa::kPrefix - sizeof v, sizeof v);
    *pvt = static_cast<VARTYPE>(v);
  } else {
    // The element kind flags alone do not say the type.
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  // Copying a null array succeeds and yields null.
  if (psa == nullptr) {
    *ppsaOut = nullptr;
    return S_OK;
  }
  *ppsaOut = nullptr;
  if (ShouldFail("SafeArrayCopy")) return E_OUTOFMEMORY;
  return oa::CopyArray(psa, ppsaOut);
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
  if (psaSource == nullptr || psaTarget == nullptr) return E_INVALIDARG;
  // Only the kind bits are compared, so a vector and a separately allocated array can be copied
  // into each other.
  if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements ||
      (psaSource->fFeatures & oa::kKindBits) != (psaTarget->fFeatures & oa::kKindBits)) {
    return E_INVALIDARG;
  }
  for (UINT i = 0; i < psaSource->cDims; ++i) {
    // Lower bounds may differ; the target keeps its own, and elements are matched by position.
    if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements) return E_INVALIDARG;
  }
  if (psaTarget->pvData == nullptr && oa::ElementCount(psaTarget) != 0) return E_INVALIDARG;
  if (ShouldFail("SafeArrayCopyData")) return E_OUTOFMEMORY;
  // CopyElements overwrites without freeing, so the target's old elements go first. If the copy
  // then fails, the old contents are gone and the target holds the elements copied so far.
  oa::ReleaseElements(psaTarget);
  return oa::CopyElements(psaSource, psaTarget);
}

}  // extern "C"
