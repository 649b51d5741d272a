// Move-only owners of the OLE Automation handles: a VARIANT cleared when it
// goes, a SAFEARRAY destroyed unless released. One owner per handle type,
// used by the library, the reference daemon, the tests and the tools; BSTRs
// use ATL's CComBSTR. Beside the SAFEARRAY owner, ArrayData: a non-owning
// view of an array's elements for one scope, which every reader and writer
// of elements uses.
//
// Thread safety: an owner or a view belongs to one thread at a time.
#ifndef OVLEN_OLE_OLEOWNERS_H_
#define OVLEN_OLE_OLEOWNERS_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <cstddef>
#include <utility>

namespace ovlen::ole {

// Owns one VARIANT, VT_EMPTY when made or moved from.
class Variant {
 public:
  Variant() noexcept { VariantInit(&m_value); }
  // Takes `value` over (no copy); the caller must not clear it.
  static Variant Adopt(const VARIANT& value) noexcept {
    Variant v;
    v.m_value = value;
    return v;
  }
  // A deep copy of `source` (VariantCopy). Throws CAtlException with the
  // copy's HRESULT when it can't be made.
  static Variant CopyOf(const VARIANT& source) {
    Variant v;
    const HRESULT hr = VariantCopy(&v.m_value, const_cast<VARIANT*>(&source));
    if (FAILED(hr)) AtlThrow(hr);
    return v;
  }
  ~Variant() { VariantClear(&m_value); }
  Variant(Variant&& other) noexcept : m_value(other.m_value) { VariantInit(&other.m_value); }
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      VariantClear(&m_value);
      m_value = other.m_value;
      VariantInit(&other.m_value);
    }
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;

  VARIANT* get() noexcept { return &m_value; }
  const VARIANT& value() const noexcept { return m_value; }
  VARIANT* operator->() noexcept { return &m_value; }
  const VARIANT* operator->() const noexcept { return &m_value; }
  VARIANT& operator*() noexcept { return m_value; }
  const VARIANT& operator*() const noexcept { return m_value; }
  void Clear() noexcept { VariantClear(&m_value); }
  // Gives the value away; this becomes VT_EMPTY.
  VARIANT Release() noexcept {
    const VARIANT out = m_value;
    VariantInit(&m_value);
    return out;
  }

 private:
  VARIANT m_value;
};

// Owns one SAFEARRAY (or nothing).
class SafeArray {
 public:
  explicit SafeArray(SAFEARRAY* array = nullptr) noexcept : m_array(array) {}
  ~SafeArray() { reset(); }
  SafeArray(SafeArray&& other) noexcept : m_array(other.release()) {}
  SafeArray& operator=(SafeArray&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;

  SAFEARRAY* get() const noexcept { return m_array; }
  explicit operator bool() const noexcept { return m_array != nullptr; }
  SAFEARRAY* release() noexcept { return std::exchange(m_array, nullptr); }
  void reset(SAFEARRAY* array = nullptr) noexcept {
    if (m_array != nullptr) SafeArrayDestroy(m_array);
    m_array = array;
  }

 private:
  SAFEARRAY* m_array;
};

// The elements of a SAFEARRAY for one scope: SafeArrayAccessData when made,
// SafeArrayUnaccessData when it goes, on every path. It does not own the
// array, which must outlive it. Touch the elements only when ok(); hr() says
// why not (E_INVALIDARG for no array).
template <typename T>
class ArrayData {
 public:
  explicit ArrayData(SAFEARRAY* array) noexcept : m_array(array) {
    void* raw = nullptr;
    m_hr = array == nullptr ? E_INVALIDARG : SafeArrayAccessData(array, &raw);
    if (SUCCEEDED(m_hr)) m_data = static_cast<T*>(raw);
  }
  ~ArrayData() {
    if (SUCCEEDED(m_hr)) SafeArrayUnaccessData(m_array);
  }
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;

  bool ok() const noexcept { return SUCCEEDED(m_hr); }
  HRESULT hr() const noexcept { return m_hr; }
  T* data() const noexcept { return m_data; }
  T& operator[](size_t index) const noexcept { return m_data[index]; }

 private:
  SAFEARRAY* m_array;
  T* m_data = nullptr;
  HRESULT m_hr;
};

}  // namespace ovlen::ole

#endif  // OVLEN_OLE_OLEOWNERS_H_
