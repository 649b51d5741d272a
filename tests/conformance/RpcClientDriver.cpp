// A host of the RPC library and nothing else, for ovlen-conformance --client:
// it makes one CRPCClientWrapper for --service and keeps it until SIGTERM or
// --seconds, so that the kit sees the library's own connection behaviour
// (hello, pings, silence, reconnection).
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "rpc/RPCClientWrapper.h"
#include "tools/CommandLine.h"

namespace {

class Listener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

}  // namespace

int main(int argc, char** argv) {
  std::wstring service = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      const char* v = argv[++i];
      service.assign(v, v + std::strlen(v));
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
               TALQ::Tools::ParseDouble(argv[i + 1], 0.1, 3600, seconds)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: conformance_rpc_client [--service ID] [--seconds S]\n");
      return 2;
    }
  }
  TALQ::Tools::InstallStopHandler();
  Listener listener;
  CRPCClientWrapper client(&listener, service.data(), nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!TALQ::Tools::StopRequested().load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
