// Window classes: what a window is created from.
#ifndef OVLEN_WINAPI_KERNEL_WINDOW_CLASS_H_
#define OVLEN_WINAPI_KERNEL_WINDOW_CLASS_H_

#include <memory>
#include <string>

#include "winapi/user.h"

namespace ovlen::winapi {

struct WindowClass {
  ATOM atom = 0;
  std::wstring name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int cb_wnd_extra = 0;
  HINSTANCE instance = nullptr;
  long windows = 0;  // guarded by the class table's lock
};

// The class that class_name (a name or MAKEINTATOM) names, with one more
// window counted against it, which keeps UnregisterClassW from removing it;
// null if there is no such class.
std::shared_ptr<WindowClass> AcquireClass(LPCWSTR class_name);
// Uncounts a window that AcquireClass counted.
void ReleaseClass(WindowClass& window_class);

}  // namespace ovlen::winapi

#endif  // OVLEN_WINAPI_KERNEL_WINDOW_CLASS_H_
