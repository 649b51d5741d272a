// ATL subset, client side: CComPtr<T>, CComBSTR and CComVariant.
//
// Ownership: CComPtr holds one reference (AddRef on copy, Release on
// destruction); CComBSTR owns its BSTR; CComVariant owns what its VARIANT
// holds (VariantClear on destruction). Allocation failures in constructors and
// assignments raise CAtlException(E_OUTOFMEMORY); the HRESULT-returning
// members (Copy, Append, CopyTo, Attach, Detach...) report failures instead.
// A null source string is not a failure: it gives a null BSTR.
#ifndef OVLEN_ATL_ATLCOMCLI_H_
#define OVLEN_ATL_ATLCOMCLI_H_

#include "atlbase.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <type_traits>
#include <utility>

namespace ATL {

// ---------------------------------------------------------------------------
// CComPtr

template <class T>
class CComPtr {
 public:
  CComPtr() noexcept : p(nullptr) {}
  CComPtr(T* lp) noexcept : p(lp) {  // NOLINT: implicit as in ATL
    if (p != nullptr) p->AddRef();
  }
  CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
  CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
  template <class Q, class = std::enable_if_t<std::is_convertible_v<Q*, T*>>>
  CComPtr(const CComPtr<Q>& other) noexcept : CComPtr(static_cast<T*>(other.p)) {}  // NOLINT
  ~CComPtr() {
    if (p != nullptr) p->Release();
  }

  T* operator=(T* lp) noexcept {
    if (lp != nullptr) lp->AddRef();  // before Release: lp may be kept alive only by p
    T* old = p;
    p = lp;
    if (old != nullptr) old->Release();
    return p;
  }
  T* operator=(const CComPtr& other) noexcept { return *this = other.p; }
  T* operator=(CComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      T* old = p;
      p = other.p;
      other.p = nullptr;
      if (old != nullptr) old->Release();
    }
    return p;
  }

  operator T*() const noexcept { return p; }
  T& operator*() const noexcept {
    ATLASSERT(p != nullptr);
    return *p;
  }
  T* operator->() const noexcept {
    ATLASSERT(p != nullptr);
    return p;
  }
  // For out-parameters: the pointer must be empty (the old reference would
  // be overwritten without a Release).
  T** operator&() noexcept {
    ATLASSERT(p == nullptr);
    return &p;
  }
  bool operator!() const noexcept { return p == nullptr; }
  bool operator==(T* other) const noexcept { return p == other; }
  bool operator!=(T* other) const noexcept { return p != other; }
  bool operator<(T* other) const noexcept { return p < other; }

  // Drops the reference now.
  void Release() noexcept {
    T* old = p;
    if (old != nullptr) {
      p = nullptr;
      old->Release();
    }
  }
  // Takes over a reference the caller owns (no AddRef).
  void Attach(T* other) noexcept {
    T* old = p;
    p = other;
    if (old != nullptr) old->Release();
  }
  // Hands the reference to the caller (no Release).
  T* Detach() noexcept {
    T* out = p;
    p = nullptr;
    return out;
  }
  // Gives the caller a new reference.
  HRESULT CopyTo(T** ppT) const noexcept {
    if (ppT == nullptr) return E_POINTER;
    *ppT = p;
    if (p != nullptr) p->AddRef();
    return S_OK;
  }
  // True if both pointers lead to the same COM object (compared through
  // their IUnknown identities).
  bool IsEqualObject(IUnknown* other) const noexcept {
    if (p == nullptr && other == nullptr) return true;
    if (p == nullptr || other == nullptr) return false;
    IUnknown* mine = nullptr;
    IUnknown* theirs = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
    other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
    const bool same = mine != nullptr && mine == theirs;
    if (mine != nullptr) mine->Release();
    if (theirs != nullptr) theirs->Release();
    return same;
  }

  T* p;
};

// ---------------------------------------------------------------------------
// CComBSTR

class CComBSTR {
 public:
  CComBSTR() noexcept : m_str(nullptr) {}
  // nSize characters, zeroed; 0 gives a null BSTR.
  explicit CComBSTR(int nSize) : m_str(nullptr) {
    if (nSize < 0) AtlThrow(E_INVALIDARG);
    if (nSize > 0) m_str = Checked(::SysAllocStringLen(nullptr, static_cast<UINT>(nSize)));
  }
  // nSize characters of sz (may contain NULs); a null sz gives nSize zeroed
  // characters.
  CComBSTR(int nSize, LPCOLESTR sz) : m_str(nullptr) {
    if (nSize < 0) AtlThrow(E_INVALIDARG);
    if (nSize > 0 || sz != nullptr) m_str = Checked(::SysAllocStringLen(sz, static_cast<UINT>(nSize)));
  }
  CComBSTR(LPCOLESTR pSrc) : m_str(nullptr) {  // NOLINT: implicit as in ATL
    if (pSrc != nullptr) m_str = Checked(::SysAllocString(pSrc));
  }
  CComBSTR(const CComBSTR& src) : m_str(nullptr) {
    if (src.m_str != nullptr) m_str = Checked(src.Copy());
  }
  CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
  ~CComBSTR() { ::SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& src) {
    if (m_str != src.m_str) {
      BSTR copy = src.m_str == nullptr ? nullptr : Checked(src.Copy());
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& src) noexcept {
    if (this != std::addressof(src)) {
      ::SysFreeString(m_str);
      m_str = src.m_str;
      src.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR pSrc) {
    if (pSrc != m_str) {
      BSTR copy = pSrc == nullptr ? nullptr : Checked(::SysAllocString(pSrc));
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }

  operator BSTR() const noexcept { return m_str; }
  // For out-parameters: the string must be empty (it is not freed).
  BSTR* operator&() noexcept {
    ATLASSERT(m_str == nullptr);
    return &m_str;
  }
  bool operator!() const noexcept { return m_str == nullptr; }

  unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
  unsigned int ByteLength() const noexcept { return ::SysStringByteLen(m_str); }

  // A new BSTR with the same bytes (embedded NULs included), or null.
  BSTR Copy() const noexcept {
    if (m_str == nullptr) return nullptr;
    return ::SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), ::SysStringByteLen(m_str));
  }
  HRESULT CopyTo(BSTR* pbstr) const noexcept {
    if (pbstr == nullptr) return E_POINTER;
    *pbstr = Copy();
    return (*pbstr == nullptr && m_str != nullptr) ? E_OUTOFMEMORY : S_OK;
  }
  // Takes ownership of src, freeing the current string.
  void Attach(BSTR src) noexcept {
    if (m_str != src) {
      ::SysFreeString(m_str);
      m_str = src;
    }
  }
  // Hands the string to the caller.
  BSTR Detach() noexcept {
    BSTR out = m_str;
    m_str = nullptr;
    return out;
  }
  void Empty() noexcept {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }
  // Replaces the string by a copy of bstrSrc (length-preserving).
  HRESULT AssignBSTR(const BSTR bstrSrc) noexcept {
    if (bstrSrc == m_str) return S_OK;
    BSTR copy = nullptr;
    if (bstrSrc != nullptr) {
      copy = ::SysAllocStringByteLen(reinterpret_cast<const char*>(bstrSrc), ::SysStringByteLen(bstrSrc));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    ::SysFreeString(m_str);
    m_str = copy;
    return S_OK;
  }

  HRESULT Append(LPCOLESTR lpsz, int nLen) noexcept {
    if (lpsz == nullptr) return nLen == 0 ? S_OK : E_INVALIDARG;
    if (nLen < 0) return E_INVALIDARG;
    const UINT old_len = Length();
    BSTR joined = ::SysAllocStringLen(nullptr, old_len + static_cast<UINT>(nLen));
    if (joined == nullptr) return E_OUTOFMEMORY;
    if (old_len != 0) std::wmemcpy(joined, m_str, old_len);
    if (nLen != 0) std::wmemcpy(joined + old_len, lpsz, static_cast<size_t>(nLen));
    ::SysFreeString(m_str);
    m_str = joined;
    return S_OK;
  }
  HRESULT Append(LPCOLESTR lpsz) noexcept {
    if (lpsz == nullptr) return S_OK;
    return Append(lpsz, static_cast<int>(std::wcslen(lpsz)));
  }
  HRESULT Append(const CComBSTR& src) noexcept {
    // Length-aware: keeps embedded NULs. Copy first in case src is *this.
    if (src.m_str == nullptr) return S_OK;
    if (std::addressof(src) == this) {
      CComBSTR tmp;
      tmp.m_str = src.Copy();
      if (tmp.m_str == nullptr) return E_OUTOFMEMORY;
      return Append(tmp.m_str, static_cast<int>(tmp.Length()));
    }
    return Append(src.m_str, static_cast<int>(src.Length()));
  }
  HRESULT Append(OLECHAR ch) noexcept { return Append(&ch, 1); }
  HRESULT AppendBSTR(BSTR p) noexcept {
    if (p == nullptr) return S_OK;
    return Append(p, static_cast<int>(::SysStringLen(p)));
  }
  CComBSTR& operator+=(const CComBSTR& src) {
    ThrowIfFailed(Append(src));
    return *this;
  }
  CComBSTR& operator+=(LPCOLESTR pszSrc) {
    ThrowIfFailed(Append(pszSrc));
    return *this;
  }

  // Comparisons are by content and length; a null string equals the empty
  // string (as a null BSTR means the empty string).
  bool operator==(const CComBSTR& other) const noexcept { return Compare(m_str, Length(), other.m_str, other.Length()) == 0; }
  bool operator!=(const CComBSTR& other) const noexcept { return !(*this == other); }
  bool operator<(const CComBSTR& other) const noexcept { return Compare(m_str, Length(), other.m_str, other.Length()) < 0; }
  bool operator>(const CComBSTR& other) const noexcept { return Compare(m_str, Length(), other.m_str, other.Length()) > 0; }
  bool operator==(LPCOLESTR other) const noexcept { return Compare(m_str, Length(), other, CStrLen(other)) == 0; }
  bool operator!=(LPCOLESTR other) const noexcept { return !(*this == other); }
  bool operator<(LPCOLESTR other) const noexcept { return Compare(m_str, Length(), other, CStrLen(other)) < 0; }
  bool operator==(LPOLESTR other) const noexcept { return *this == static_cast<LPCOLESTR>(other); }
  bool operator!=(LPOLESTR other) const noexcept { return !(*this == other); }
  // Against nullptr: whether the BSTR itself is null.
  bool operator==(std::nullptr_t) const noexcept { return m_str == nullptr; }
  bool operator!=(std::nullptr_t) const noexcept { return m_str != nullptr; }

  BSTR m_str;

 private:
  static BSTR Checked(BSTR s) {
    if (s == nullptr) AtlThrow(E_OUTOFMEMORY);
    return s;
  }
  static void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) AtlThrow(hr);
  }
  static UINT CStrLen(LPCOLESTR s) noexcept { return s == nullptr ? 0 : static_cast<UINT>(std::wcslen(s)); }
  static int Compare(LPCOLESTR a, UINT na, LPCOLESTR b, UINT nb) noexcept {
    const UINT n = na < nb ? na : nb;
    const int c = n == 0 ? 0 : std::wmemcmp(a, b, n);
    if (c != 0) return c;
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }
};

// ---------------------------------------------------------------------------
// CComVariant

class CComVariant : public tagVARIANT {
 public:
  CComVariant() noexcept { ::VariantInit(this); }
  ~CComVariant() {
    [[maybe_unused]] const HRESULT hr = Clear();
    ATLASSERT(SUCCEEDED(hr));
  }

  // Deep copies (VariantCopy); a failure raises CAtlException.
  CComVariant(const VARIANT& src) { CopyFrom(src); }  // NOLINT: implicit as in ATL
  CComVariant(const CComVariant& src) : tagVARIANT() { CopyFrom(src); }
  CComVariant(CComVariant&& src) noexcept : tagVARIANT() {
    std::memcpy(static_cast<VARIANT*>(this), static_cast<const VARIANT*>(&src), sizeof(VARIANT));
    src.vt = VT_EMPTY;
  }

  // VT_BSTR holding a copy of the string (null stays a null BSTR).
  CComVariant(LPCOLESTR src) {  // NOLINT: implicit as in ATL
    Init(VT_BSTR);
    if (src != nullptr) {
      bstrVal = ::SysAllocString(src);
      ThrowIfNull(bstrVal);
    }
  }
  CComVariant(const CComBSTR& src) {  // NOLINT: implicit as in ATL
    Init(VT_BSTR);
    if (src.m_str != nullptr) {
      bstrVal = src.Copy();
      ThrowIfNull(bstrVal);
    }
  }

  CComVariant(bool src) noexcept {  // NOLINT
    Init(VT_BOOL);
    boolVal = src ? VARIANT_TRUE : VARIANT_FALSE;
  }
  CComVariant(char src) noexcept {  // NOLINT
    Init(VT_I1);
    cVal = src;
  }
  CComVariant(BYTE src) noexcept {  // NOLINT
    Init(VT_UI1);
    bVal = src;
  }
  CComVariant(short src) noexcept {  // NOLINT
    Init(VT_I2);
    iVal = src;
  }
  CComVariant(unsigned short src) noexcept {  // NOLINT
    Init(VT_UI2);
    uiVal = src;
  }
  // VT_I4 (or VT_INT).
  CComVariant(int src, VARTYPE vtSrc = VT_I4) noexcept {  // NOLINT
    Init(vtSrc == VT_INT ? VT_INT : VT_I4);
    lVal = src;
  }
  // VT_UI4 (or VT_UINT).
  CComVariant(unsigned int src, VARTYPE vtSrc = VT_UI4) noexcept {  // NOLINT
    Init(vtSrc == VT_UINT ? VT_UINT : VT_UI4);
    ulVal = src;
  }
  // long follows its width: VT_I4 where it is 32-bit (Windows: LONG), VT_I8
  // where it is 64-bit (Linux: int64_t).
  CComVariant(long src) noexcept {  // NOLINT
    if constexpr (sizeof(long) == 8) {
      Init(VT_I8);
      llVal = src;
    } else {
      Init(VT_I4);
      lVal = static_cast<LONG>(src);
    }
  }
  CComVariant(unsigned long src) noexcept {  // NOLINT
    if constexpr (sizeof(unsigned long) == 8) {
      Init(VT_UI8);
      ullVal = src;
    } else {
      Init(VT_UI4);
      ulVal = static_cast<ULONG>(src);
    }
  }
  CComVariant(long long src) noexcept {  // NOLINT
    Init(VT_I8);
    llVal = src;
  }
  CComVariant(unsigned long long src) noexcept {  // NOLINT
    Init(VT_UI8);
    ullVal = src;
  }
  CComVariant(float src) noexcept {  // NOLINT
    Init(VT_R4);
    fltVal = src;
  }
  // VT_R8 (or VT_DATE).
  CComVariant(double src, VARTYPE vtSrc = VT_R8) noexcept {  // NOLINT
    Init(vtSrc == VT_DATE ? VT_DATE : VT_R8);
    dblVal = src;
  }
  CComVariant(CY src) noexcept {  // NOLINT
    Init(VT_CY);
    cyVal.int64 = src.int64;
  }
  // Interfaces: the variant holds its own reference.
  CComVariant(IDispatch* src) noexcept {  // NOLINT
    Init(VT_DISPATCH);
    pdispVal = src;
    if (src != nullptr) src->AddRef();
  }
  CComVariant(IUnknown* src) noexcept {  // NOLINT
    Init(VT_UNKNOWN);
    punkVal = src;
    if (src != nullptr) src->AddRef();
  }
  // VT_ARRAY | element type, holding a deep copy of src.
  CComVariant(const SAFEARRAY* src) {  // NOLINT
    Init(VT_EMPTY);
    if (src == nullptr) AtlThrow(E_INVALIDARG);
    SAFEARRAY* in = const_cast<SAFEARRAY*>(src);
    VARTYPE elem = VT_EMPTY;
    HRESULT hr = ::SafeArrayGetVartype(in, &elem);
    if (FAILED(hr)) AtlThrow(hr);
    SAFEARRAY* copy = nullptr;
    hr = ::SafeArrayCopy(in, &copy);
    if (FAILED(hr)) AtlThrow(hr);
    vt = static_cast<VARTYPE>(VT_ARRAY | elem);
    parray = copy;
  }

  CComVariant& operator=(const CComVariant& src) {
    if (this != &src) Assign(src);
    return *this;
  }
  CComVariant& operator=(const VARIANT& src) {
    if (static_cast<const VARIANT*>(this) != &src) Assign(src);
    return *this;
  }
  CComVariant& operator=(CComVariant&& src) noexcept {
    if (this != &src) {
      Clear();
      std::memcpy(static_cast<VARIANT*>(this), static_cast<const VARIANT*>(&src), sizeof(VARIANT));
      src.vt = VT_EMPTY;
    }
    return *this;
  }
  // Every other assignment builds the new value first, so a failure leaves
  // the old value in place.
  template <class U, class = std::enable_if_t<std::is_constructible_v<CComVariant, U> &&
                                              !std::is_base_of_v<VARIANT, std::decay_t<U>>>>
  CComVariant& operator=(U&& src) {
    return *this = CComVariant(std::forward<U>(src));
  }

  HRESULT Clear() noexcept { return ::VariantClear(this); }
  // Deep copy of src into this variant.
  HRESULT Copy(const VARIANT* src) noexcept { return ::VariantCopy(this, const_cast<VARIANT*>(src)); }
  // Takes over src's value; src becomes VT_EMPTY.
  HRESULT Attach(VARIANT* src) noexcept {
    if (src == nullptr) return E_INVALIDARG;
    if (src == static_cast<VARIANT*>(this)) return S_OK;
    const HRESULT hr = Clear();
    if (FAILED(hr)) return hr;
    std::memcpy(static_cast<VARIANT*>(this), src, sizeof(VARIANT));
    src->vt = VT_EMPTY;
    return S_OK;
  }
  // Hands the value to dest (cleared first); this variant becomes VT_EMPTY.
  HRESULT Detach(VARIANT* dest) noexcept {
    if (dest == nullptr) return E_POINTER;
    if (dest == static_cast<VARIANT*>(this)) return S_OK;
    const HRESULT hr = ::VariantClear(dest);
    if (FAILED(hr)) return hr;
    std::memcpy(dest, static_cast<const VARIANT*>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    return S_OK;
  }

  // Same type and same value. Strings compare by content; interfaces,
  // arrays and by-reference values by pointer.
  bool operator==(const VARIANT& other) const noexcept {
    if (vt != other.vt) return false;
    switch (vt) {
      case VT_EMPTY:
      case VT_NULL:
        return true;
      case VT_I1:
      case VT_UI1:
        return bVal == other.bVal;
      case VT_I2:
      case VT_UI2:
      case VT_BOOL:
        return uiVal == other.uiVal;
      case VT_I4:
      case VT_UI4:
      case VT_INT:
      case VT_UINT:
      case VT_ERROR:
        return ulVal == other.ulVal;
      case VT_R4:
        return fltVal == other.fltVal;
      case VT_R8:
      case VT_DATE:
        return dblVal == other.dblVal;
      case VT_I8:
      case VT_UI8:
      case VT_CY:
        return ullVal == other.ullVal;
      case VT_BSTR: {
        const UINT n = ::SysStringLen(bstrVal);
        return n == ::SysStringLen(other.bstrVal) &&
               (n == 0 || std::wmemcmp(bstrVal, other.bstrVal, n) == 0);
      }
      case VT_DECIMAL:
        return decVal.signscale == other.decVal.signscale && decVal.Hi32 == other.decVal.Hi32 &&
               decVal.Lo64 == other.decVal.Lo64;
      default:
        return byref == other.byref;
    }
  }
  bool operator!=(const VARIANT& other) const noexcept { return !(*this == other); }
  // Two CComVariants: the exact match, so C++20's reversed candidate of the
  // VARIANT overload is not an equally good choice (clang warns otherwise).
  bool operator==(const CComVariant& other) const noexcept { return *this == static_cast<const VARIANT&>(other); }
  bool operator!=(const CComVariant& other) const noexcept { return !(*this == other); }

 private:
  // An empty value of the given type (pointers null).
  void Init(VARTYPE type) noexcept {
    std::memset(static_cast<VARIANT*>(this), 0, sizeof(VARIANT));
    vt = type;
  }
  void CopyFrom(const VARIANT& src) {
    ::VariantInit(this);
    const HRESULT hr = ::VariantCopy(this, const_cast<VARIANT*>(&src));
    if (FAILED(hr)) AtlThrow(hr);
  }
  void Assign(const VARIANT& src) {
    CComVariant copy(src);
    *this = std::move(copy);
  }
  void ThrowIfNull(BSTR s) {
    if (s == nullptr) {
      vt = VT_EMPTY;
      AtlThrow(E_OUTOFMEMORY);
    }
  }
};

}  // namespace ATL

#endif  // OVLEN_ATL_ATLCOMCLI_H_
