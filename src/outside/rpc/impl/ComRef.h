// A counted COM reference that releases on every path.
#ifndef OVLEN_RPC_IMPL_COMREF_H_
#define OVLEN_RPC_IMPL_COMREF_H_

#include <windows.h>

#include <utility>

namespace OvlenRpc::impl {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  // Takes over a reference that the caller owns.
  static ComRef Adopt(T* p) {
    ComRef r;
    r.m_p = p;
    return r;
  }
  ComRef(ComRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For out-parameters; releases what is held first.
  T** Out() {
    Reset();
    return &m_p;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (m_p != nullptr) std::exchange(m_p, nullptr)->Release();
  }

 private:
  T* m_p = nullptr;
};

}  // namespace OvlenRpc::impl

#endif  // OVLEN_RPC_IMPL_COMREF_H_
