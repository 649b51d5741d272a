// The window table: every window of the process, by handle.
//
// A window is only destroyed by its owner thread (DestroyWindow, or the
// thread's exit), so the owner may use a Window* outside the table's lock;
// other threads use a window only under the lock (WindowTable::With).
#ifndef OVLEN_WINAPI_KERNEL_WINDOW_H_
#define OVLEN_WINAPI_KERNEL_WINDOW_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/message_queue.h"
#include "kernel/window_class.h"
#include "slot_table.h"
#include "winapi/user.h"

namespace ovlen::winapi {

struct Window {
  DWORD owner = 0;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<WindowClass> window_class;
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> user_data{0};
  std::atomic<LONG_PTR> id{0};
  std::atomic<LONG_PTR> style{0};
  std::atomic<LONG_PTR> ex_style{0};
  HINSTANCE instance = nullptr;
  std::mutex extra_mu;
  std::vector<unsigned char> extra;  // cbWndExtra bytes, guarded by extra_mu
  bool destroying = false;           // owner thread only
};

using WindowTable = SlotTable<HWND, std::unique_ptr<Window>>;

WindowTable& Windows();

// For the owner thread: the window stays valid until the owner destroys it.
// Null for an invalid window or one of another thread.
Window* FindForOwner(HWND hwnd);

// Calls the window's procedure (DefWindowProcW when it has none).
inline LRESULT CallProc(Window* window, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  WNDPROC proc = window->proc.load(std::memory_order_acquire);
  return proc != nullptr ? proc(hwnd, msg, wparam, lparam) : DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace ovlen::winapi

#endif  // OVLEN_WINAPI_KERNEL_WINDOW_H_
