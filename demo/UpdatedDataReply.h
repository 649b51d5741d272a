// The "GetUpdatedData" reply as the demo reads it: the only place in the demo
// that reads its columns (protocol/DataReply.h defines them). A reply is a
// 2-D array of VARIANTs, columns by entries, both from 0, the columns of one
// entry adjacent in memory; unlike the protocol's reader, the demo counts
// malformed entries one by one.
#ifndef OVLEN_DEMO_UPDATEDDATAREPLY_H_
#define OVLEN_DEMO_UPDATEDDATAREPLY_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace ovlen_demo {

// One entry: the latest update of a key since the previous fetch.
struct Entry {
  uint64_t key = 0;
  double value = 0.0;
  uint64_t sequence = 0;    // counts the key's updates, from 1
  uint64_t timeMicros = 0;  // when the daemon made the update (its clock)
};

// Now, on the clock of the time column.
uint64_t NowMicros();

// Calls `onEntry` for each well-formed entry of a reply of `count` entries,
// in order. Returns how many entries were malformed (a cell of the wrong
// type); a reply of the wrong shape, or one that cannot be read, counts as
// one and has no entry read.
uint64_t ReadEntries(SAFEARRAY* reply, LONG count, const std::function<void(const Entry&)>& onEntry);

// The key and sequence number of entry 0 of a per-key reply; nullopt when
// either cannot be read or is not VT_UI8.
struct KeyAndSequence {
  uint64_t key = 0;
  uint64_t sequence = 0;
};
std::optional<KeyAndSequence> ReadFirstKeyAndSequence(SAFEARRAY* reply);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_UPDATEDDATAREPLY_H_
