// The transport that a CRPCClientWrapper uses when the host sets none: this
// component makes it the embedded reference daemon. The batcher installs it
// when its library is loaded.
//
// Thread safety: may be called from any thread, any number of times.
#ifndef OVLEN_TRANSPORT_DEFAULTTRANSPORT_H_
#define OVLEN_TRANSPORT_DEFAULTTRANSPORT_H_

namespace ovlen {

// Sets the RPC library's built-in transport factory to this component's.
// Throws CAtlException (or std::bad_alloc) when it can't be made.
void InstallDefaultTransport();

}  // namespace ovlen

#endif  // OVLEN_TRANSPORT_DEFAULTTRANSPORT_H_
