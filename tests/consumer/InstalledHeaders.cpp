// The installed headers together in one host translation unit: the version
// header matches the package that was found, and the RPC client's and the
// logging settings' functions link from outside (the client's own transport
// is registered; a host's logging settings take).
#include "OvlenDeliveryStatistics.h"
#include "OvlenFunctionBatcher.h"
#include "OvlenFunctionBatcherVersion.h"
#include "OvlenTypes.h"
#include "logging/LogSettings.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"

#include <cstdio>
#include <cstring>

static_assert(OVLEN_FUNCTION_BATCHER_VERSION_MAJOR == OVLEN_CONSUMER_FOUND_MAJOR &&
                  OVLEN_FUNCTION_BATCHER_VERSION_MINOR == OVLEN_CONSUMER_FOUND_MINOR &&
                  OVLEN_FUNCTION_BATCHER_VERSION_PATCH == OVLEN_CONSUMER_FOUND_PATCH,
              "the version header differs from the package's version");
static_assert(OVLEN_FUNCTION_BATCHER_VERSION ==
                  OVLEN_FUNCTION_BATCHER_MAKE_VERSION(OVLEN_CONSUMER_FOUND_MAJOR, OVLEN_CONSUMER_FOUND_MINOR,
                                                      OVLEN_CONSUMER_FOUND_PATCH),
              "OVLEN_FUNCTION_BATCHER_VERSION is not made of its parts");

int main() {
  if (std::strcmp(OVLEN_FUNCTION_BATCHER_VERSION_STRING, OVLEN_CONSUMER_FOUND_VERSION) != 0) {
    std::printf("version header %s, package %s\n", OVLEN_FUNCTION_BATCHER_VERSION_STRING,
                OVLEN_CONSUMER_FOUND_VERSION);
    return 1;
  }
  if (OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport) == nullptr) {
    std::printf("the RPC client has no local transport\n");
    return 1;
  }
  TALQ::Logs::LogSettings settings;
  settings.minLevel = TALQ::Logs::LogLevel::Error;
  TALQ::Logs::ConfigureLogging(settings);
  TALQ::Logs::FlushLogs();
  if (TALQ::Logs::LogSinkErrorCount() != 0) {
    std::printf("the logging settings report sink errors\n");
    return 1;
  }
  std::printf("OvlenFunctionBatcher %s: headers, RPC client and logging usable\n", OVLEN_FUNCTION_BATCHER_VERSION_STRING);
  return 0;
}
