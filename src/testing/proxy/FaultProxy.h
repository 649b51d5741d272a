// A fault-injecting proxy between RPC clients and a daemon, for tests: it
// listens on the local endpoint of one service and connects each client it
// accepts to the endpoint of another (where the daemon listens), passing the
// frames on both ways (a client's hello naming the daemon's service, as the
// daemon refuses another), and on request drops every connection, stalls them,
// delivers frames byte by byte, splits or merges them, or delays one
// direction.
//
//   FaultProxy proxy(L"svc", L"svc-daemon");  // clients use "svc"
//   proxy.Start(&why);
//   proxy.SetMode(FaultProxy::kToClient, FaultProxy::Mode::kByteByByte);
//   proxy.Stall(true);  ... proxy.Stall(false);
//   proxy.DropAll();
//
// Threads: one I/O context of its own, and one forwarding thread per
// direction of each connection. Every member may be called from any thread.
#ifndef OVLEN_TESTING_PROXY_FAULTPROXY_H_
#define OVLEN_TESTING_PROXY_FAULTPROXY_H_

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>

namespace ovlen::testing {

class FaultProxy {
 public:
  enum Direction { kToDaemon = 0, kToClient = 1 };
  enum class Mode {
    kPass,        // each frame in one write
    kByteByByte,  // each byte in a write of its own
    kSplit,       // each frame in two writes, split inside its header and body
    kMerge,       // frames two by two in one write (a lone frame after 20 ms)
  };

  FaultProxy(std::wstring listenService, std::wstring targetService);
  ~FaultProxy();  // Stop()
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  HRESULT Start(std::string* why);
  void Stop();

  void SetMode(Direction direction, Mode mode);
  void SetDelay(Direction direction, std::chrono::milliseconds delay);
  // While on, nothing is passed on either way (the connections stay open).
  void Stall(bool on);
  // Closes both sides of every connection made so far.
  void DropAll();
  // Connections accepted and still open.
  size_t Connections() const;
  // Frames passed on so far, each way.
  uint64_t Frames(Direction direction) const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace ovlen::testing

#endif  // OVLEN_TESTING_PROXY_FAULTPROXY_H_
