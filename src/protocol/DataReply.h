// The data reply of "GetUpdatedData" and "GetDataByID": a VT_ARRAY|VT_VARIANT
// holding a two-dimensional array made with the bounds {{columns, 0},
// {entries, 0}}: dimension 1 (as SafeArrayGetUBound numbers them) holds the
// columns, dimension 2 runs over the entries, so element {c, e} is column c of
// entry e and the columns of one entry sit side by side in memory.
//
//   column 0 VT_UI8 key, 1 VT_R8 value, 2 VT_UI8 sequence number (1 for a
//   topic's first update), 3 VT_UI8 update time (microseconds since the Unix
//   epoch, system clock)
//
// The library itself reads only the entry count; the columns are the
// reference daemon's, read by its clients (the demo, the tests).
//
// Thread safety: functions only; callable from any thread.
#ifndef OVLEN_PROTOCOL_DATAREPLY_H_
#define OVLEN_PROTOCOL_DATAREPLY_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <vector>

namespace ovlen::protocol {

inline constexpr LONG kReplyKey = 0;
inline constexpr LONG kReplyValue = 1;
inline constexpr LONG kReplySequence = 2;
inline constexpr LONG kReplyTime = 3;
inline constexpr LONG kReplyColumns = 4;
// The dimension that runs over the entries.
inline constexpr UINT kReplyEntriesDimension = 2;

struct DataEntry {
  uint64_t key = 0;
  double value = 0.0;
  uint64_t sequence = 0;
  uint64_t micros = 0;
  bool operator==(const DataEntry&) const = default;
};

// The number of entries of a reply array: its entries dimension must start
// at 0 and hold no more entries than a LONG counts. False when the array has
// fewer than two dimensions or breaks either rule (*count is then unchanged).
bool CountEntries(SAFEARRAY* reply, LONG* count);

// Builds a reply of `entries` into *out (overwritten, not cleared). Returns
// S_OK, or the failure HRESULT with *out untouched.
HRESULT BuildDataReply(const std::vector<DataEntry>& entries, VARIANT* out);

// Reads every entry of a reply array in entry order; false when it is not a
// reply of this layout (a cell missing or of another type). Throws
// std::bad_alloc when the entries can't be stored.
bool ReadDataReply(SAFEARRAY* reply, std::vector<DataEntry>* entries);

}  // namespace ovlen::protocol

#endif  // OVLEN_PROTOCOL_DATAREPLY_H_
