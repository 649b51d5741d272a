// BSTR: a ULONG byte length, the characters, then at least one NUL OLECHAR;
// the BSTR points at the characters.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "oleaut_internal.h"
#include "ovlen_standin.h"

namespace ovlen::standin::oleaut {
namespace {

constexpr size_t kPrefix = sizeof(ULONG);
// Lengths beyond this are refused, as Windows refuses them (and the total
// must fit a ULONG).
constexpr size_t kMaxBytes = 0x7FFFFFF0u;

char* BlockOf(BSTR s) { return reinterpret_cast<char*>(s) - kPrefix; }

ULONG ByteLength(BSTR s) {
  ULONG len;
  std::memcpy(&len, BlockOf(s), sizeof len);
  return len;
}

}  // namespace

BSTR AllocBstrBytes(const void* src, size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Round the characters up to whole OLECHARs and add the terminator.
  const size_t chars = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) * sizeof(OLECHAR);
  const size_t total = kPrefix + chars + sizeof(OLECHAR);
  char* block = static_cast<char*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  const ULONG len = static_cast<ULONG>(bytes);
  std::memcpy(block, &len, sizeof len);
  char* text = block + kPrefix;
  if (src != nullptr && bytes != 0) {
    std::memcpy(text, src, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  std::memset(text + bytes, 0, total - kPrefix - bytes);
  CountLive(Live::kBstr, +1);
  return reinterpret_cast<BSTR>(text);
}

BSTR CopyBstr(BSTR s) {
  if (s == nullptr) return nullptr;
  return AllocBstrBytes(s, ByteLength(s));
}

}  // namespace ovlen::standin::oleaut

using ovlen::standin::ShouldFail;
using ovlen::standin::oleaut::AllocBstrBytes;

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  if (ShouldFail("SysAllocString")) return nullptr;
  return AllocBstrBytes(psz, std::wcslen(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ShouldFail("SysAllocStringLen")) return nullptr;
  if (ui > (0x7FFFFFF0u / sizeof(OLECHAR))) return nullptr;
  return AllocBstrBytes(strIn, size_t{ui} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  if (ShouldFail("SysAllocStringByteLen")) return nullptr;
  return AllocBstrBytes(psz, len);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  if (ShouldFail("SysReAllocString")) return FALSE;
  BSTR fresh = nullptr;
  if (psz != nullptr) {
    // psz may point into the old string: copy before freeing it.
    fresh = AllocBstrBytes(psz, std::wcslen(psz) * sizeof(OLECHAR));
    if (fresh == nullptr) return FALSE;
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (pbstr == nullptr) return FALSE;
  if (ShouldFail("SysReAllocStringLen")) return FALSE;
  if (len > (0x7FFFFFF0u / sizeof(OLECHAR))) return FALSE;
  const size_t bytes = size_t{len} * sizeof(OLECHAR);
  BSTR old = *pbstr;
  if (old != nullptr && bytes <= ovlen::standin::oleaut::ByteLength(old)) {
    // It fits: the string stays where it is (psz may point into it).
    if (psz != nullptr && psz != old && len != 0) std::memmove(old, psz, bytes);
    const ULONG stored = static_cast<ULONG>(bytes);
    std::memcpy(ovlen::standin::oleaut::BlockOf(old), &stored, sizeof stored);
    old[len] = L'\0';
    return TRUE;
  }
  // Longer: a new string, then the old one is freed.
  BSTR fresh = AllocBstrBytes(nullptr, bytes);
  if (fresh == nullptr) return FALSE;
  if (psz != nullptr) {
    if (len != 0) std::memmove(fresh, psz, bytes);
  } else if (old != nullptr) {
    // No source: keep the old characters, as a reallocation would.
    const UINT keep = SysStringLen(old);
    if (keep != 0) std::memcpy(fresh, old, size_t{keep} * sizeof(OLECHAR));
  }
  SysFreeString(old);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString == nullptr) return;
  std::free(ovlen::standin::oleaut::BlockOf(bstrString));
  ovlen::standin::CountLive(ovlen::standin::Live::kBstr, -1);
}

UINT SysStringLen(BSTR pbstr) {
  return pbstr == nullptr ? 0 : ovlen::standin::oleaut::ByteLength(pbstr) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR bstr) {
  return bstr == nullptr ? 0 : ovlen::standin::oleaut::ByteLength(bstr);
}

}  // extern "C"
