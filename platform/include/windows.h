// Stand-in for the Windows SDK's <windows.h>: base types, kernel, C runtime
// extras, window manager, and (as the SDK does by default) OLE Automation.
#ifndef OVLEN_WINAPI_WINDOWS_H_
#define OVLEN_WINAPI_WINDOWS_H_
#include "winapi/wintypes.h"
#include "winapi/kernel.h"
#include "winapi/user.h"
#include "winapi/oleauto.h"
#endif
