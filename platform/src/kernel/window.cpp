// Windows: creation, destruction, and the end of their owner thread.
#include "kernel/window.h"

#include <new>
#include <utility>

#include "ovlen_standin.h"

namespace ovlen::winapi {

WindowTable& Windows() {
  static WindowTable* table = new WindowTable;  // never destroyed: used at exit
  return *table;
}

// The returned pointer is used after With has ended. That works because a window is removed only
// on its owner thread, so no other thread can free it. A window procedure run in between can, so
// look the window up again after calling one.
Window* FindForOwner(HWND hwnd) {
  const DWORD me = GetCurrentThreadId();
  Window* found = nullptr;
  Windows().With(hwnd, [&](Window& window) {
    if (window.owner == me) found = &window;
  });
  return found;
}

namespace {

// Releases what a removed window holds; its messages are dropped from the
// queue, so none is ever delivered under a later window's handle.
void RetireWindow(HWND hwnd, std::unique_ptr<Window> window) {
  // The window has left the table by now, so no new post to it can follow the purge.
  window->queue->Purge(hwnd);
  ReleaseClass(*window->window_class);
  standin::CountLive(standin::Live::kWindow, -1);
}

// Sends WM_DESTROY and WM_NCDESTROY, then removes the window.
// REQUIRES: called on the owner thread.
void DestroyOwnedWindow(HWND hwnd, Window* window) {
  // Set before the messages go out: a DestroyWindow call from inside the procedure then returns
  // TRUE at once and does not recurse.
  window->destroying = true;
  CallProc(window, hwnd, WM_DESTROY, 0, 0);
  CallProc(window, hwnd, WM_NCDESTROY, 0, 0);
  // Removed only after both messages, so the procedure can still use the handle while it handles
  // them.
  std::unique_ptr<Window> removed = Windows().Remove(hwnd);
  if (removed != nullptr) RetireWindow(hwnd, std::move(removed));
}

// Ends a creation that the window procedure refused.
void AbortCreation(HWND hwnd) {
  Window* window = FindForOwner(hwnd);
  if (window == nullptr || window->destroying) return;  // destroyed meanwhile
  window->destroying = true;
  CallProc(window, hwnd, WM_NCDESTROY, 0, 0);
  std::unique_ptr<Window> removed = Windows().Remove(hwnd);
  if (removed != nullptr) RetireWindow(hwnd, std::move(removed));
}

}  // namespace

void FinishThreadWindowing() {
  // CreateWindowExW makes the queue before the window, so no queue means no windows. This also
  // makes a second call do nothing.
  if (!HasCurrentQueue()) return;
  const DWORD me = GetCurrentThreadId();
  // Out of memory at thread exit, a window may stay in the table; its queue
  // is closed below, so posts to it fail.
  auto owned = Windows().RemoveIf([me](const Window& window) { return window.owner == me; });
  // No window procedure is called here: windows left over when a thread ends get neither
  // WM_DESTROY nor WM_NCDESTROY.
  for (auto& [hwnd, window] : owned) RetireWindow(hwnd, std::move(window));
  CloseCurrentQueue();
}

}  // namespace ovlen::winapi

using ovlen::winapi::Window;
using ovlen::winapi::WindowClass;

// Takes the thread's queue, then the class, then the table entry, and only then sends WM_NCCREATE
// and WM_CREATE on the calling thread. The window is thus in the table before its first message,
// and the procedure can already use the handle.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  if (ovlen::standin::ShouldFail("CreateWindowExW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (hWndParent != nullptr && hWndParent != HWND_MESSAGE && IsWindow(hWndParent) == FALSE) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Creates the queue if the thread has none yet; ShareCurrentQueue below relies on it.
  if (ovlen::winapi::CurrentQueue() == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Counted against its class until RetireWindow, or below.
  std::shared_ptr<WindowClass> window_class = ovlen::winapi::AcquireClass(lpClassName);
  if (window_class == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  std::unique_ptr<Window> window;
  HWND hwnd = nullptr;
  try {
    window = std::make_unique<Window>();
    window->owner = GetCurrentThreadId();
    window->queue = ovlen::winapi::ShareCurrentQueue();
    window->window_class = window_class;
    // Relaxed stores are enough, as no other thread can reach the window before Insert.
    window->proc.store(window_class->proc, std::memory_order_relaxed);
    window->id.store(reinterpret_cast<LONG_PTR>(hMenu), std::memory_order_relaxed);
    // The cast through LONG extends the sign: with a 64-bit LONG_PTR, 0x80000000 is stored as
    // 0xFFFFFFFF80000000.
    window->style.store(static_cast<LONG_PTR>(static_cast<LONG>(dwStyle)), std::memory_order_relaxed);
    window->ex_style.store(static_cast<LONG_PTR>(dwExStyle), std::memory_order_relaxed);
    window->instance = hInstance;
    window->extra.assign(static_cast<size_t>(window_class->cb_wnd_extra), 0);
    hwnd = ovlen::winapi::Windows().Insert(std::move(window));
  } catch (const std::bad_alloc&) {
    hwnd = nullptr;
  }
  if (hwnd == nullptr) {
    ovlen::winapi::ReleaseClass(*window_class);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ovlen::standin::CountLive(ovlen::standin::Live::kWindow, +1);

  // Lives in this stack frame, so the procedure may use it only while it handles the two creation
  // messages.
  CREATESTRUCTW create{};
  create.lpCreateParams = lpParam;
  create.hInstance = hInstance;
  create.hMenu = hMenu;
  create.hwndParent = hWndParent;
  create.cy = nHeight;
  create.cx = nWidth;
  create.y = Y;
  create.x = X;
  create.style = static_cast<LONG>(dwStyle);
  create.lpszName = lpWindowName;
  create.lpszClass = lpClassName;
  create.dwExStyle = dwExStyle;
  auto lparam = reinterpret_cast<LPARAM>(&create);

  Window* created = ovlen::winapi::FindForOwner(hwnd);
  if (created == nullptr) return nullptr;
  // A refused creation ends with WM_NCDESTROY alone, as on Windows.
  if (ovlen::winapi::CallProc(created, hwnd, WM_NCCREATE, 0, lparam) == FALSE) {
    ovlen::winapi::AbortCreation(hwnd);
    return nullptr;
  }
  // Handling WM_NCCREATE may have destroyed the window, which would leave the old pointer
  // dangling, so it is looked up afresh.
  if ((created = ovlen::winapi::FindForOwner(hwnd)) == nullptr) return nullptr;
  if (ovlen::winapi::CallProc(created, hwnd, WM_CREATE, 0, lparam) == -1) {
    ovlen::winapi::AbortCreation(hwnd);
    return nullptr;
  }
  // A WM_CREATE handler can call DestroyWindow and still return 0; the caller then gets null and
  // not a dead handle.
  return IsWindow(hwnd) != FALSE ? hwnd : nullptr;
}

// Only the owner thread may destroy a window, since its procedure has to run there; a live window
// of another thread gives ERROR_ACCESS_DENIED.
BOOL WINAPI DestroyWindow(HWND hWnd) {
  DWORD owner = 0;
  if (!ovlen::winapi::Windows().With(hWnd, [&](Window& window) { owner = window.owner; })) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (owner != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Window* window = ovlen::winapi::FindForOwner(hWnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // When destruction is already under way the call succeeds without sending the messages again.
  if (!window->destroying) ovlen::winapi::DestroyOwnedWindow(hWnd, window);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
  // For another thread's window the answer can be outdated on return, as its owner may destroy it
  // at any time.
  return ovlen::winapi::Windows().With(hWnd, [](Window&) {}) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  DWORD owner = 0;
  if (!ovlen::winapi::Windows().With(hWnd, [&](Window& window) { owner = window.owner; })) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The window table belongs to this process, so the owner's process is the caller's own.
  if (lpdwProcessId != nullptr) *lpdwProcessId = GetCurrentProcessId();
  return owner;
}
