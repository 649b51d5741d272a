// A minimal daemon for the conformance kit's own tests: hello, pings,
// silence, unknown methods, an echo and the malformed-frame rule, each of
// which --fault can break on purpose, so that the rule checking it must
// fail. Connections are served one thread each until SIGTERM or --seconds.
//   conformance_fake_daemon [--service ID] [--fault no-ping|unknown-silent|keep-malformed] [--seconds S]
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawPeer.h"
#include "ipc/LocalChannel.h"
#include "tools/CommandLine.h"
#include "wire/RpcMessages.h"

namespace {

using namespace ovlen::conformance;
using ovlen::wire::Message;
using ovlen::wire::Method;

// Accepts connections and speaks just enough of the protocol to satisfy, or on request to break,
// the rules of a conformance run. The main thread parses the options, opens the listener and hands
// each accepted peer to a thread of its own running Serve. Serve insists on a hello, then answers
// requests, and uses the passes in which no frame came to watch for silence and to ping. The
// threads share only the fault settings and the stop flag, both owned by main, which raises the
// flag and joins the threads before leaving.
constexpr uint32_t kHeartbeatMs = 200;
// With the interval above, 200 * 3 = 600 ms without hearing from a greeted peer ends its
// connection. The hello result announces both figures, so the peer learns the same limits that
// Serve applies.
constexpr uint32_t kMisses = 3;

struct Faults {
  bool noPing = false;         // never pings
  bool unknownSilent = false;  // leaves unknown requests unanswered
  bool keepMalformed = false;  // ignores malformed frames instead of closing
};

// Runs one connection to its end. The function owns the peer, so each return destroys it, and that
// is how a connection is given up here.
void Serve(std::unique_ptr<RawPeer> peer, const Faults& faults, const std::atomic<bool>& stop) {
  bool greeted = false;
  while (!stop.load()) {
    std::string body;
    // The short wait bounds how late a stop, a silent peer or a due ping is noticed.
    const RawPeer::Read read = peer->ReadFrame(Millis(20), &body);
    if (read == RawPeer::Read::kClosed || read == RawPeer::Read::kBadLength) return;
    const auto now = Clock::now();
    if (read == RawPeer::Read::kFrame) {
      Message m;
      std::string why, answer;
      if (!ovlen::wire::DecodeMessage(body, &m, &why)) {
        if (faults.keepMalformed) continue;
        return;
      }
      const bool request = m.kind == Message::Kind::kRequest;
      if (!greeted) {
        // Before the greeting only a hello request is accepted. Another request is told so before
        // the connection ends; other kinds of message have no reply.
        if (!request || m.method != Method::kHello) {
          if (request) ovlen::wire::AppendError(m.msgid, {ovlen::wire::kErrorHelloExpected, "hello expected"}, &answer);
          peer->SendBytes(answer);
          return;
        }
        ovlen::wire::HelloResult result;
        result.daemon = "conformance-fake";
        result.heartbeatMs = kHeartbeatMs;
        result.heartbeatMisses = kMisses;
        ovlen::wire::AppendHelloResult(m.msgid, result, &answer);
        greeted = true;
      } else if (m.method == Method::kBye) {
        return;
      } else if (request && m.method == Method::kCall) {
        ovlen::wire::AppendCallResult(m.msgid, S_OK, m.payload.value(), &answer);
      } else if (request && !faults.unknownSilent) {
        // A second hello also ends up here, since kHello is handled only before the greeting.
        ovlen::wire::AppendError(m.msgid, {ovlen::wire::kErrorUnknownMethod, "unknown method"}, &answer);
      }
      // Messages that are not requests leave the answer empty and get no reply. The continue means
      // the timing checks below run only on a pass that read no frame.
      if (!answer.empty()) peer->SendBytes(answer);
      continue;
    }
    // Until the hello has announced the heartbeat, a quiet peer is neither pinged nor dropped.
    if (!greeted) continue;
    // Silence is tested before the ping, so a peer that is being given up is not pinged once more.
    if (now - peer->LastHeard() >= Millis(kHeartbeatMs * kMisses)) return;
    if (!faults.noPing && now - peer->LastSent() >= Millis(kHeartbeatMs)) {
      std::string ping;
      ovlen::wire::AppendEvent(Method::kPing, &ping);
      peer->SendBytes(ping);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring service = L"{4F311F24-5ACA-4442-87FC-9331AC9E1F74}";
  Faults faults;
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--service" && i + 1 < argc) {
      const char* v = argv[++i];
      // Each char is widened on its own, which suits the ASCII form of a service id.
      service.assign(v, v + std::strlen(v));
    } else if (arg == "--fault" && i + 1 < argc) {
      const std::string fault = argv[++i];
      // Each flag keeps its earlier value, so --fault can be repeated to combine faults.
      faults.noPing = faults.noPing || fault == "no-ping";
      faults.unknownSilent = faults.unknownSilent || fault == "unknown-silent";
      faults.keepMalformed = faults.keepMalformed || fault == "keep-malformed";
    } else if (arg == "--seconds" && i + 1 < argc && TALQ::Tools::ParseDouble(argv[i + 1], 0.1, 3600, seconds)) {
      // The number was parsed in place at i + 1, so the index moves past it only on success; a
      // value that does not parse falls through to the usage text and exit code 2.
      ++i;
    } else {
      std::fprintf(stderr, "usage: conformance_fake_daemon [--service ID] [--fault F] [--seconds S]\n");
      return 2;
    }
  }
  TALQ::Tools::InstallStopHandler();
  RawListener listener;
  std::string why;
  if (!listener.Open(ovlen::ipc::EndpointName(service), &why)) {
    std::fprintf(stderr, "conformance_fake_daemon: %s\n", why.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> connections;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!TALQ::Tools::StopRequested().load() && Clock::now() < end) {
    if (auto peer = listener.Accept(Millis(50))) {
      // The lambda refers to faults and stop in main's frame, so the threads must be joined before
      // main returns. It is mutable because the peer is moved out of the capture into Serve.
      connections.emplace_back([&faults, &stop, p = std::move(peer)]() mutable { Serve(std::move(p), faults, stop); });
    }
  }
  // The flag must be set before the joins, or they would wait for as long as the peers keep their
  // connections alive.
  stop.store(true);
  for (auto& thread : connections) thread.join();
  return 0;
}
