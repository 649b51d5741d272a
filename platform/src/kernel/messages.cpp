// Messages to windows: posting, sending, dispatch and the default procedure.
#include <memory>

#include "kernel/window.h"
#include "ovlen_standin.h"

using ovlen::winapi::MessageNode;
using ovlen::winapi::MessageQueue;
using ovlen::winapi::Window;

// With a null hWnd the message goes to the calling thread's own queue, otherwise to the queue held
// by the window, whose owner may be another thread. Either way the caller does not wait for it to
// be handled.
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (ovlen::standin::ShouldFail("PostMessageW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (hWnd == nullptr) {
    MessageQueue* queue = ovlen::winapi::CurrentQueue();
    MessageNode* node =
        queue != nullptr ? ovlen::winapi::NewMessage(nullptr, Msg, wParam, lParam) : nullptr;
    if (node == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    queue->Post(node);  // our own queue is open while we run
    return TRUE;
  }
  std::unique_ptr<MessageNode> node(ovlen::winapi::NewMessage(hWnd, Msg, wParam, lParam));
  if (node == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  bool posted = false;
  // Posting under the table's shared lock orders every post before a
  // concurrent DestroyWindow's removal, whose purge then drops it.
  const bool found = ovlen::winapi::Windows().With(hWnd, [&](Window& window) {
    // Post takes ownership only on success, so the node is lent with get() and stays with the
    // unique_ptr when the window is unknown or its queue is closed.
    posted = window.queue->Post(node.get());
  });
  if (!found || !posted) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  node.release();  // owned by the queue
  return TRUE;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpMsg->hwnd == nullptr) return 0;
  Window* window = ovlen::winapi::FindForOwner(lpMsg->hwnd);
  if (window == nullptr) {
    // FindForOwner gives null both for an unknown handle and for another thread's window; IsWindow
    // tells the two apart for the error code.
    SetLastError(IsWindow(lpMsg->hwnd) != FALSE ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return ovlen::winapi::CallProc(window, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Runs the window procedure directly on the calling thread, past the queue. A window of another
// thread gets 0 and ERROR_NOT_SUPPORTED, not a cross-thread call.
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Window* window = ovlen::winapi::FindForOwner(hWnd);
  if (window == nullptr) {
    SetLastError(IsWindow(hWnd) != FALSE ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return ovlen::winapi::CallProc(window, hWnd, Msg, wParam, lParam);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  switch (Msg) {
    // CreateWindowExW aborts when WM_NCCREATE yields FALSE, so this needs its own case. WM_CREATE
    // can take the default, as only -1 refuses there.
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    default:
      return 0;
  }
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                               LPARAM lParam) {
  return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}
