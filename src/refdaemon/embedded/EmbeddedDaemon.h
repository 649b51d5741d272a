// The reference daemon embedded in the process: a transport factory of the
// RPC library (rpc/RpcTransport.h) that connects each client to an Engine.
// The batcher registers Factory() with the RPC library as its "embedded"
// transport; a host or a test chooses it explicitly (the setting, or
// OVLEN_RPC_TRANSPORT=embedded), then its clients talk to Instance().
//
// At the boundary payloads are deep-copied both ways (VariantCopy), so the
// engine never sees a caller's memory; callbacks reach the client from the
// engine's delivery thread, never from a sender's stack. Every connection is
// of the engine's own client (Engine.h: kThisProcess), so the control
// requests and the engine's own calls see the same figures.
//
//   OvlenRpc::SetDefaultTransportFactory(ovlen::refdaemon::EmbeddedDaemon::Factory());
//   auto& engine = ovlen::refdaemon::EmbeddedDaemon::Instance();
//   engine.SetUpdateRate(50000);
//   auto batcher = COvlenFunctionBatcher::GetFunctionBatcher();  // connects
//
// A test that wants an engine of its own installs it for a scope:
//   auto engine = std::make_shared<ovlen::refdaemon::Engine>();
//   OvlenRpc::ScopedTransportFactory use(
//       ovlen::refdaemon::EmbeddedDaemon::MakeFactory(engine));
//
// Thread safety: every function may be called from any thread.
#ifndef OVLEN_REFDAEMON_EMBEDDED_EMBEDDEDDAEMON_H_
#define OVLEN_REFDAEMON_EMBEDDED_EMBEDDEDDAEMON_H_

#include <memory>

#include "refdaemon/engine/Engine.h"
#include "rpc/RpcTransport.h"

namespace ovlen::refdaemon {

class EmbeddedDaemon {
 public:
  // The process-wide engine behind the embedded transport. Its threads run
  // only while a client is connected; release every client before main ends.
  static Engine& Instance();
  // A factory connecting clients to Instance() (registered as "embedded").
  static std::shared_ptr<OvlenRpc::ITransportFactory> Factory();
  // A factory connecting clients to `engine`, which it keeps alive.
  static std::shared_ptr<OvlenRpc::ITransportFactory> MakeFactory(std::shared_ptr<Engine> engine);

  EmbeddedDaemon() = delete;
};

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_EMBEDDED_EMBEDDEDDAEMON_H_
