// One client of the engine: the connections of one process (Engine.h), with
// what they share: the configuration of their source rate and MIRQ answers,
// the store of their topics with its counters (each connection keeps topics,
// pending sets and notices of its own in it), and the counts of the other
// messages they sent.
//
// Thread safety: none of its own; the engine holds its lock for every use.
// RateBudget is a plain value.
#ifndef OVLEN_REFDAEMON_ENGINE_CLIENTPROCESS_H_
#define OVLEN_REFDAEMON_ENGINE_CLIENTPROCESS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "refdaemon/engine/Engine.h"
#include "refdaemon/engine/TopicStore.h"

namespace ovlen::refdaemon {

// The updates due at a rate: what accrues over time, in whole updates, the
// fraction carried to the next call.
class RateBudget {
 public:
  // Adds `seconds` at `perSecond` and takes the whole updates due. What is
  // due is capped at a quarter second's worth (at least 1), so that a stall
  // doesn't turn into one huge burst.
  uint64_t Take(double perSecond, double seconds);
  // Drops what accrued (the source is stopped or has nothing to update).
  void Clear() { m_budget = 0.0; }

 private:
  double m_budget = 0.0;
};

struct ClientProcess {
  ClientProcess(NoticeSink& notices, Config settings) : store(notices), config(std::move(settings)) {}
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  TopicStore store;
  Config config;
  std::map<std::wstring, uint64_t> messageCounts;
  RateBudget budget;  // the source's, at config.updatesPerSecond
  // Rows refused past the store's budget and not yet logged (a line a
  // second at most), with their lowest and highest key.
  struct UnloggedRefusals {
    uint64_t rows = 0;
    uint64_t sends = 0;
    uint64_t lowKey = UINT64_MAX;
    uint64_t highKey = 0;
    std::chrono::steady_clock::time_point lastLine{};
  } refusals;
};

// By process; a node stays where it is until its client goes.
using ClientProcesses = std::map<ProcessId, ClientProcess>;

}  // namespace ovlen::refdaemon

#endif  // OVLEN_REFDAEMON_ENGINE_CLIENTPROCESS_H_
