// Window manager part of the Win32 stand-in: window classes, message-only
// windows, registered messages and per-thread message queues.
//
// Every window belongs to the thread that created it; that thread's message
// queue (created on the thread's first use of a queue function) receives the
// messages posted to it from any thread. When a thread exits, its remaining
// windows are destroyed (without messages: the thread is gone) and the
// messages left in its queue are freed.
//
// Differences from Windows, by design:
// - Only message-only windows: there is no display, no input, no painting,
//   no timers. A parent of null is treated like HWND_MESSAGE.
// - Window classes are keyed by name alone (case-insensitive); hInstance is
//   accepted and ignored.
// - SendMessageW to a window of another thread is not supported: 0, with
//   ERROR_NOT_SUPPORTED.
#ifndef OVLEN_WINAPI_USER_H_
#define OVLEN_WINAPI_USER_H_

#include "winapi/kernel.h"
#include "winapi/wintypes.h"

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
  LONG x;
  LONG y;
};
typedef POINT* PPOINT;
typedef POINT* LPPOINT;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* PMSG;
typedef MSG* LPMSG;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
typedef WNDCLASSEXW* PWNDCLASSEXW;
typedef WNDCLASSEXW* LPWNDCLASSEXW;

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
typedef CREATESTRUCTW* LPCREATESTRUCTW;

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(0xffff)))

// Window long indices. GWL_USERDATA and GWLP_USERDATA address the same value.
// Note: the x64 Windows SDK (and mingw-w64) defines only GWLP_USERDATA, so
// code that must also build for 64-bit Windows uses GWLP_USERDATA (with
// SetWindowLongW/GetWindowLongW too).
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_USERDATA (-21)

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

// PeekMessageW flags.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Queue status flags (MsgWaitForMultipleObjects wake masks). The stand-in
// has only posted messages, so only QS_POSTMESSAGE and QS_ALLPOSTMESSAGE
// (alone or within QS_ALLEVENTS, QS_ALLINPUT) can wake a wait.
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_RAWINPUT 0x0400
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

// --- Classes ---------------------------------------------------------------
// Returns the class atom (0xC000..0xFFFF), or 0: ERROR_CLASS_ALREADY_EXISTS,
// ERROR_INVALID_PARAMETER (bad cbSize, no procedure or name).
OVLEN_WINAPI_EXPORT ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx);
// lpClassName: a name or MAKEINTATOM(atom). FALSE with
// ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of the
// class exist.
OVLEN_WINAPI_EXPORT BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);

// --- Windows ---------------------------------------------------------------
// Sends WM_NCCREATE then WM_CREATE (lParam: CREATESTRUCTW*) before returning.
// A procedure that answers WM_NCCREATE with FALSE, or WM_CREATE with -1, makes
// creation fail (null); the window then gets WM_NCDESTROY (no WM_DESTROY).
// An unknown class: null with ERROR_CANNOT_FIND_WND_CLASS.
OVLEN_WINAPI_EXPORT HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName,
                                                LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                                int Y, int nWidth, int nHeight,
                                                HWND hWndParent, HMENU hMenu,
                                                HINSTANCE hInstance, LPVOID lpParam);
OVLEN_WINAPI_EXPORT BOOL WINAPI DestroyWindow(HWND hWnd);
OVLEN_WINAPI_EXPORT BOOL WINAPI IsWindow(HWND hWnd);
OVLEN_WINAPI_EXPORT DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// Return the previous value; 0 with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_INVALID_INDEX on failure (last error untouched on success). Indices:
// GWLP_USERDATA, GWLP_WNDPROC, GWLP_HINSTANCE, GWLP_ID, GWL_STYLE,
// GWL_EXSTYLE, and byte offsets into the class's cbWndExtra.
OVLEN_WINAPI_EXPORT LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
OVLEN_WINAPI_EXPORT LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
OVLEN_WINAPI_EXPORT LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
OVLEN_WINAPI_EXPORT LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex);

// --- Messages --------------------------------------------------------------
// Ids in 0xC000..0xFFFF, the same for a name in any letter case (and the same
// as the atom of a class of that name); 0 for a null or empty name
// (ERROR_INVALID_NAME).
OVLEN_WINAPI_EXPORT UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString);

// A thread's queue holds at most 10,000 posted messages (window and thread
// messages together, as on Windows by default; the stand-in's test hooks set
// another limit): past it a post fails with ERROR_NOT_ENOUGH_QUOTA until the
// owner retrieves some. Posts fail with ERROR_NOT_ENOUGH_MEMORY when out of
// memory; a failed post queues nothing.
// hWnd null: a thread message to the calling thread's queue.
OVLEN_WINAPI_EXPORT BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no message queue.
OVLEN_WINAPI_EXPORT BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam,
                                                   LPARAM lParam);
OVLEN_WINAPI_EXPORT void WINAPI PostQuitMessage(int nExitCode);

// Filters: hWnd null (every message of the thread), a window, or (HWND)-1
// (thread messages only); wMsgFilterMin/Max both 0 (every message) or an
// inclusive range. WM_QUIT is returned whatever the filters, once the posted
// messages that match are gone. GetMessageW returns 0 for WM_QUIT, -1 for an
// invalid window filter or a null lpMsg.
OVLEN_WINAPI_EXPORT BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin,
                                            UINT wMsgFilterMax);
OVLEN_WINAPI_EXPORT BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin,
                                             UINT wMsgFilterMax, UINT wRemoveMsg);
// No keyboard input: always FALSE.
OVLEN_WINAPI_EXPORT BOOL WINAPI TranslateMessage(const MSG* lpMsg);
// Calls the procedure of lpMsg->hwnd and returns its result; a thread message
// (hwnd null) is not dispatched (0).
OVLEN_WINAPI_EXPORT LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
OVLEN_WINAPI_EXPORT LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// TRUE for WM_NCCREATE, DestroyWindow for WM_CLOSE, 0 otherwise.
OVLEN_WINAPI_EXPORT LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
OVLEN_WINAPI_EXPORT LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg,
                                                   WPARAM wParam, LPARAM lParam);

// Waits for the handles and for the calling thread's queue at once: returns
// WAIT_OBJECT_0 + nCount when a message that matches dwWakeMask arrived since
// the thread last looked at its queue with GetMessageW or PeekMessageW, as on
// Windows: messages already seen (left by PM_NOREMOVE or a filter) do not
// count, and the wait itself does not mark them as seen.
OVLEN_WINAPI_EXPORT DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles,
                                                           BOOL fWaitAll, DWORD dwMilliseconds,
                                                           DWORD dwWakeMask);

#endif  // OVLEN_WINAPI_USER_H_
