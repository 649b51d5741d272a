// The module handle and DllMain, and the embedded transport's registration
// at load. Nothing here depends on the order of the load-time data: the
// handle is constant-initialized and the RPC library's transport registry is
// never destroyed.
#include "batcher/LibraryModule.h"

#include "refdaemon/embedded/EmbeddedTransport.h"

namespace ovlen {

namespace {

HINSTANCE g_module = nullptr;

// Linking this library makes the embedded reference daemon one of the RPC
// library's registered transports ("embedded"); the default stays "local".
// Here, beside ModuleHandle, which the batcher calls, so that a static link
// keeps it.
const struct EmbeddedTransportAtLoad {
  EmbeddedTransportAtLoad() { RegisterEmbeddedTransport(); }
} g_embeddedTransport;

}  // namespace

HINSTANCE ModuleHandle() {
  if (g_module == nullptr) g_module = GetModuleHandleW(nullptr);
  return g_module;
}

}  // namespace ovlen

#if defined(_WIN32)
// Stores the module handle; the load-time data are built before it runs.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) ovlen::g_module = module;
  return TRUE;
}
#endif
