// The demo host's verdict on a run: which of its guarantees held, from the
// summary's figures alone (no threads, no batcher). The central one: every
// update the daemon produced for a key kept to the end reached the host.
// After losses of the daemon that check covers the last daemon: what the
// host received since the last loss against what that daemon produced; a
// killed daemon's undelivered updates died with it and are not a loss.
#ifndef OVLEN_DEMO_VERIFICATION_H_
#define OVLEN_DEMO_VERIFICATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "Summary.h"

namespace ovlen_demo {

// One subscribed key at the end of the run, as the daemon and the host see it.
struct KeyAtEnd {
  bool cancelledHalfWay = false;
  bool liveAtDaemon = false;
  uint64_t daemonProduced = 0;  // updates the daemon made for the key
  uint64_t daemonSequence = 0;  // sequence number of its latest update
  uint64_t hostSequence = 0;    // latest sequence number the host applied
};

// The loss check over every key the daemon knows.
struct KeyTally {
  uint64_t keptProduced = 0;     // updates produced for keys kept to the end
  uint64_t lost = 0;             // of those, never applied by the host
  long cancelledStillLive = 0;   // keys cancelled half way but live at the daemon
};

// The sequence numbers count a key's updates, so a kept key's loss is how
// far the host's last sequence number lags the daemon's.
KeyTally TallyKeys(const std::vector<KeyAtEnd>& keys);

struct Verdict {
  std::vector<std::string> reasons;  // one line per failed check, in a fixed order
  bool Ok() const { return reasons.empty(); }
};

Verdict VerifySummary(const Summary& summary);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_VERIFICATION_H_
