// Small RAII helpers of the kernel and window conformance tests (Windows API
// only).
#ifndef OVLEN_TESTS_PLATFORM_CONFORMANCE_KERNEL_TEST_SUPPORT_H_
#define OVLEN_TESTS_PLATFORM_CONFORMANCE_KERNEL_TEST_SUPPORT_H_

#include <windows.h>
#include <process.h>

#include <functional>
#include <memory>
#include <string>

namespace conformance {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A name unique to this process, for named objects and window classes.
inline std::wstring UniqueName(const wchar_t* stem) {
  return std::wstring(L"Conformance-") + std::to_wstring(GetCurrentProcessId()) + L"-" + stem;
}

// Runs a function on a thread started with _beginthreadex; waits for it and
// closes its handle on destruction.
class Thread {
 public:
  explicit Thread(std::function<unsigned()> body) : body_(std::move(body)) {
    handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Thread::Run, this, 0, &id_));
  }
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Join() {
    if (handle_ != nullptr) {
      WaitForSingleObject(handle_, INFINITE);
      CloseHandle(handle_);
      handle_ = nullptr;
    }
  }
  HANDLE handle() const { return handle_; }
  unsigned id() const { return id_; }

 private:
  static unsigned __stdcall Run(void* self) { return static_cast<Thread*>(self)->body_(); }
  std::function<unsigned()> body_;
  HANDLE handle_ = nullptr;
  unsigned id_ = 0;
};

}  // namespace conformance

#endif  // OVLEN_TESTS_PLATFORM_CONFORMANCE_KERNEL_TEST_SUPPORT_H_
