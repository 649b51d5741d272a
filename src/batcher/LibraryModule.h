// This library as a module of the process: its module handle, stored by
// DllMain on Windows. LibraryModule.cpp also registers, when the library
// loads, the embedded reference daemon as a transport of the RPC library.
//
// Thread safety: ModuleHandle may be called from any thread.
#ifndef OVLEN_BATCHER_LIBRARYMODULE_H_
#define OVLEN_BATCHER_LIBRARYMODULE_H_

#include <windows.h>

namespace ovlen {

// The library's module handle (the DLL's on Windows).
HINSTANCE ModuleHandle();

}  // namespace ovlen

#endif  // OVLEN_BATCHER_LIBRARYMODULE_H_
