/*
 * Hands the RPC library the shared engine's factory, which is created on first use.
 */
#include "refdaemon/embedded/EmbeddedTransport.h"

#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "rpc/RpcTransport.h"

namespace ovlen {

void RegisterEmbeddedTransport() {
  OvlenRpc::RegisterTransport(OvlenRpc::kEmbeddedTransport, refdaemon::EmbeddedDaemon::Factory());
}

}  // namespace ovlen
