// Messages to windows: posting, sending, dispatch and the default procedure.
#include <memory>

#include "kernel/window.h"
#include "ovlen_standin.h"

using ovlen::winapi::MessageNode;
using ovlen::winapi::MessageQueue;
using ovlen::winapi::Window;

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (ovlen::standin::ShouldFail("PostMessageW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The queue takes the node when it links it, and nothing fails after that:
  // a failed post frees only a node that was never queued.
  std::unique_ptr<MessageNode> node = ovlen::winapi::NewMessage(hWnd, Msg, wParam, lParam);
  if (node == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  MessageQueue::PostResult result = MessageQueue::PostResult::kClosed;
  if (hWnd == nullptr) {
    MessageQueue* queue = ovlen::winapi::CurrentQueue();
    if (queue == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    result = queue->Post(node);  // our own queue is open while we run
  } else {
    // Posting under the table's shared lock orders every post before a
    // concurrent DestroyWindow's removal, whose purge then drops it.
    ovlen::winapi::Windows().With(hWnd, [&](Window& window) { result = window.queue->Post(node); });
  }
  if (result != MessageQueue::PostResult::kPosted) {
    SetLastError(ovlen::winapi::PostError(result, ERROR_INVALID_WINDOW_HANDLE));
    return FALSE;
  }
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
