// What ovlen-top shows of a running daemon, computed from two samples of
// its control requests ("OvlenDaemon.ClientStats" and
// "OvlenDaemon.ServerStats", docs/protocol.md section 11): one row per
// client process, with rates over the time between the samples, and the
// server's totals; as a screen of text or as JSON.
//
// Thread safety: pure functions and plain values.
#ifndef OVLEN_TOP_LIVEVIEW_H_
#define OVLEN_TOP_LIVEVIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "refdaemon/engine/Control.h"

namespace ovlen::top {

// One sample of the daemon's figures.
struct Sample {
  refdaemon::control::ClientRows clients;
  refdaemon::control::ServerStats server;
};

// A client process between two samples.
struct ClientView {
  refdaemon::control::ClientStats now;
  double updatesPerSecond = 0.0;  // 0 when it was not in the earlier sample or its counters were reset
  double noticesPerSecond = 0.0;
};

struct View {
  std::vector<ClientView> clients;  // by pid
  refdaemon::control::ServerStats server;
  double updatesPerSecond = 0.0;  // the clients' together
  double noticesPerSecond = 0.0;
};

// `later` against `earlier`, taken `seconds` (> 0) apart. Rows of
// `excludedPid` (the viewer's own connection) are left out of the rows.
View Compare(const Sample& earlier, const Sample& later, double seconds, uint64_t excludedPid);

// The screen: a heading with the service, the server's totals, then a
// table with one row per client.
std::string Screen(const View& view, const std::string& service);
// One JSON object (one line): {"service", "clients": [...], "server": {...}}.
std::string Json(const View& view, const std::string& service, double seconds);

}  // namespace ovlen::top

#endif  // OVLEN_TOP_LIVEVIEW_H_
