// The demo's wait for a daemon process: when none answers, the reason the
// transport's last attempt failed comes back for the host to print.
#include "DaemonControl.h"

#include <windows.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "rpc/LocalTransport.h"
#include "rpc/RpcTransport.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace ovlen_demo {
namespace {

using namespace std::chrono_literals;

// Gives the local transport a runtime directory with the wrong mode and checks that the wait for a
// daemon ends in kNotConnected, with the transport's own complaint in the text handed back. The
// retry times are far below the 300 ms wait, leaving room for failed attempts to be recorded
// before it gives up. If nothing is thrown, hr stays S_OK and the first check fails.
TEST(DemoRemoteControl, GivingUpOnTheDaemonTellsWhyTheLastAttemptFailed) {
#if defined(_WIN32)
  GTEST_SKIP() << "the runtime directory is a Unix matter";
#else
  char runtime[] = "/tmp/ovlen-demo-remote-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(runtime));
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards old
  // serves only to tell whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime, 1);
  const std::string dir = std::string(runtime) + "/ovlen";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  // An explicit chmod sets the exact mode whatever the umask, and the expected message quotes
  // 0755.
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  {
    OvlenRpc::LocalTransportOptions options;
    options.firstRetry = 10ms;
    options.lastRetry = 50ms;
    options.connectWait = 50ms;
    OvlenRpc::ScopedTransportFactory install(OvlenRpc::MakeLocalTransportFactory(options));
    const std::atomic<bool> interrupted{false};
    std::wstring why;
    HRESULT hr = S_OK;
    try {
      MakeRemoteControl(L"demo-remote-" + std::to_wstring(GetCurrentProcessId()), 300ms, interrupted, &why);
    } catch (const CAtlException& e) {
      hr = e;
    }
    EXPECT_EQ(OvlenRpc::kNotConnected, hr);
    EXPECT_NE(std::wstring::npos, why.find(L"has mode 0755, not 0700")) << std::string(why.begin(), why.end());
  }
  // The environment is restored after the inner block, when the factory installed there has
  // already been removed.
  old != nullptr ? ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
#endif
}

}  // namespace
}  // namespace ovlen_demo
