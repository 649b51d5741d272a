// Window longs: the values GetWindowLongPtrW and SetWindowLongPtrW address,
// and the window's extra bytes.
#include <atomic>
#include <cstring>
#include <mutex>

#include "kernel/window.h"

using ovlen::winapi::Window;

namespace {

// Implements the four window-long entry points on top of one accessor, AccessWindowLong. Negative
// indexes name fixed fields of the window, while indexes from zero up are byte offsets into its
// extra bytes. The value travels through one in/out variable: the new value goes in and the
// previous one comes out. The 32-bit forms differ from the pointer-sized ones in the width they
// use for the extra bytes.
enum class LongResult { kOk, kBadWindow, kBadIndex };

// Reads (and, with `set`, replaces) the value at nIndex; *value in: the new
// value, out: the previous one.
LongResult AccessWindowLong(HWND hwnd, int index, bool set, LONG_PTR* value, size_t width) {
  // Starting from kBadIndex lets each early return in the lambda report a bad index without
  // setting anything.
  LongResult result = LongResult::kBadIndex;
  const bool found = ovlen::winapi::Windows().With(hwnd, [&](Window& window) {
    std::atomic<LONG_PTR>* field = nullptr;
    switch (index) {
      case GWLP_USERDATA: field = &window.user_data; break;
      case GWLP_ID: field = &window.id; break;
      case GWL_STYLE: field = &window.style; break;
      case GWL_EXSTYLE: field = &window.ex_style; break;
      case GWLP_WNDPROC: {
        WNDPROC previous = set ? window.proc.exchange(reinterpret_cast<WNDPROC>(*value))
                               : window.proc.load();
        *value = reinterpret_cast<LONG_PTR>(previous);
        result = LongResult::kOk;
        return;
      }
      case GWLP_HINSTANCE:
        if (set) return;  // read-only here
        *value = reinterpret_cast<LONG_PTR>(window.instance);
        result = LongResult::kOk;
        return;
      default:
        break;
    }
    if (field != nullptr) {
      *value = set ? field->exchange(*value) : field->load();
      result = LongResult::kOk;
      return;
    }
    // Rejects unknown negative indexes before the cast to size_t below, which would turn them into
    // huge offsets.
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(window.extra_mu);
    // The whole value must fit: with 8 extra bytes, a 4-byte access works at indexes 0 to 4 and an
    // 8-byte access at index 0 alone.
    if (static_cast<size_t>(index) + width > window.extra.size()) return;
    LONG_PTR previous = 0;
    // memcpy is used because the index may be any byte offset, aligned or not.
    std::memcpy(&previous, window.extra.data() + index, width);
    if (set) std::memcpy(window.extra.data() + index, value, width);
    // A 4-byte read fills just part of previous, so it is widened again with its sign: stored
    // bytes FF FF FF FF come back as -1, not 4294967295.
    if (width == sizeof(LONG)) {
      LONG narrow;
      std::memcpy(&narrow, &previous, sizeof(narrow));
      previous = narrow;
    }
    *value = previous;
    result = LongResult::kOk;
  });
  if (!found) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return LongResult::kBadWindow;
  }
  // Success leaves the last error untouched, so a caller that gets 0 can tell a stored 0 from a
  // failure only by clearing the last error first.
  if (result == LongResult::kBadIndex) SetLastError(ERROR_INVALID_INDEX);
  return result;
}

}  // namespace

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  LONG_PTR value = dwNewLong;
  return AccessWindowLong(hWnd, nIndex, true, &value, sizeof(LONG_PTR)) == LongResult::kOk ? value : 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  return AccessWindowLong(hWnd, nIndex, false, &value, sizeof(LONG_PTR)) == LongResult::kOk ? value : 0;
}

// The 32-bit forms store the value sign-extended and return the previous one
// truncated to 32 bits.
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  LONG_PTR value = dwNewLong;
  if (nIndex >= 0) {
    LONG narrow = dwNewLong;
    // For the extra bytes, AccessWindowLong copies the first 4 bytes of value, so the LONG is
    // placed exactly there.
    value = 0;
    std::memcpy(&value, &narrow, sizeof(narrow));
  }
  if (AccessWindowLong(hWnd, nIndex, true, &value, nIndex >= 0 ? sizeof(LONG) : sizeof(LONG_PTR)) !=
      LongResult::kOk) {
    return 0;
  }
  return static_cast<LONG>(value);
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  if (AccessWindowLong(hWnd, nIndex, false, &value, nIndex >= 0 ? sizeof(LONG) : sizeof(LONG_PTR)) !=
      LongResult::kOk) {
    return 0;
  }
  return static_cast<LONG>(value);
}
