// Small move-only owners used inside the library: a VARIANT cleared on
// every path, a SAFEARRAY destroyed unless released, and a scope guard.
#ifndef OVLEN_BATCHER_SCOPEDOLE_H_
#define OVLEN_BATCHER_SCOPEDOLE_H_

#include <windows.h>
#include <oleauto.h>

#include <utility>

namespace ovlen {

class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&m_value); }
  ~ScopedVariant() { VariantClear(&m_value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT* get() { return &m_value; }
  VARIANT* operator->() { return &m_value; }
  VARIANT& operator*() { return m_value; }
  void Clear() { VariantClear(&m_value); }

 private:
  VARIANT m_value;
};

class ScopedSafeArray {
 public:
  explicit ScopedSafeArray(SAFEARRAY* array = nullptr) : m_array(array) {}
  ~ScopedSafeArray() {
    if (m_array != nullptr) SafeArrayDestroy(m_array);
  }
  ScopedSafeArray(ScopedSafeArray&& other) noexcept : m_array(other.release()) {}
  ScopedSafeArray& operator=(ScopedSafeArray&&) = delete;
  ScopedSafeArray(const ScopedSafeArray&) = delete;
  ScopedSafeArray& operator=(const ScopedSafeArray&) = delete;
  SAFEARRAY* get() const { return m_array; }
  SAFEARRAY* release() { return std::exchange(m_array, nullptr); }

 private:
  SAFEARRAY* m_array;
};

// Runs `action` when the scope ends, unless dismissed.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : m_action(std::move(action)) {}
  ~ScopeExit() {
    if (m_active) m_action();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void Dismiss() { m_active = false; }

 private:
  F m_action;
  bool m_active = true;
};

}  // namespace ovlen

#endif  // OVLEN_BATCHER_SCOPEDOLE_H_
