// A scope guard: runs an action when the scope ends, on every path out,
// unless dismissed first.
#ifndef OVLEN_BATCHER_SCOPEEXIT_H_
#define OVLEN_BATCHER_SCOPEEXIT_H_

#include <utility>

namespace ovlen {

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

#endif  // OVLEN_BATCHER_SCOPEEXIT_H_
