/*
 * Makes the embedded reference daemon's factory the RPC library's built-in transport factory.
 */
#include "transport/DefaultTransport.h"

#include "refdaemon/EmbeddedDaemon.h"
#include "rpc/RpcTransport.h"

namespace ovlen {

void InstallDefaultTransport() { OvlenRpc::SetBuiltInTransportFactory(refdaemon::EmbeddedDaemon::Factory()); }

}  // namespace ovlen
