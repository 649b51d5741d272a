// Makes the embedded reference daemon available to the RPC library under
// the name "embedded" (OvlenRpc::kEmbeddedTransport), beside its own "local"
// transport. The batcher registers it when its library is loaded, so that
// OVLEN_RPC_TRANSPORT=embedded can choose it for a host that cannot be
// changed; it is never the default.
//
// Thread safety: may be called from any thread, any number of times.
#ifndef OVLEN_REFDAEMON_EMBEDDED_EMBEDDEDTRANSPORT_H_
#define OVLEN_REFDAEMON_EMBEDDED_EMBEDDEDTRANSPORT_H_

namespace ovlen {

// Registers the embedded daemon's factory as "embedded".
// Throws CAtlException (or std::bad_alloc) when it can't be made.
void RegisterEmbeddedTransport();

}  // namespace ovlen

#endif  // OVLEN_REFDAEMON_EMBEDDED_EMBEDDEDTRANSPORT_H_
