/*
 * Checks and unpacks the reply arrays: ReadEntries tests the shape once, then walks the cells in
 * memory and hands each well-typed entry to the callback, while ReadFirstKeyAndSequence fetches
 * just two cells by index.
 */
#include "UpdatedDataReply.h"

#include <atlbase.h>

#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "refdaemon/engine/Engine.h"

namespace ovlen_demo {

namespace {

using ovlen::protocol::kReplyColumns;
using ovlen::protocol::kReplyKey;
using ovlen::protocol::kReplySequence;
using ovlen::protocol::kReplyTime;
using ovlen::protocol::kReplyValue;

// Tests the number of dimensions first, since the bounds of dimension 2 exist only then. The upper
// bound of the entries is not compared with anything, so callers of ReadEntries must pass a
// `count` that the array really holds.
bool HasReplyShape(SAFEARRAY* reply) {
  LONG columnsLow = 0, columnsHigh = -1, entriesLow = 0;
  return SafeArrayGetDim(reply) == 2 && SUCCEEDED(SafeArrayGetLBound(reply, 1, &columnsLow)) &&
         SUCCEEDED(SafeArrayGetUBound(reply, 1, &columnsHigh)) &&
         SUCCEEDED(SafeArrayGetLBound(reply, 2, &entriesLow)) && columnsLow == 0 &&
         columnsHigh == kReplyColumns - 1 && entriesLow == 0;
}

}  // namespace

uint64_t NowMicros() { return ovlen::refdaemon::Engine::NowMicros(); }

uint64_t ReadEntries(SAFEARRAY* reply, LONG count, const std::function<void(const Entry&)>& onEntry) {
  if (!HasReplyShape(reply)) return 1;
  // Comes after the shape test, so an empty reply of the wrong shape still counts as one
  // malformed.
  if (count == 0) return 0;
  const ovlen::ole::ArrayData<const VARIANT> cells(reply);
  if (!cells.ok()) return 1;
  uint64_t malformed = 0;
  for (LONG e = 0; e < count; ++e) {
    const VARIANT* cell = cells.data() + static_cast<size_t>(e) * kReplyColumns;
    const VARIANT& key = cell[kReplyKey];
    const VARIANT& value = cell[kReplyValue];
    const VARIANT& sequence = cell[kReplySequence];
    const VARIANT& time = cell[kReplyTime];
    if (key.vt != VT_UI8 || value.vt != VT_R8 || sequence.vt != VT_UI8 || time.vt != VT_UI8) {
      // A bad entry costs only itself: with 5 entries and one mistyped, `onEntry` runs 4 times and
      // the result is 1.
      ++malformed;
      continue;
    }
    onEntry(Entry{key.ullVal, value.dblVal, sequence.ullVal, time.ullVal});
  }
  return malformed;
}

std::optional<KeyAndSequence> ReadFirstKeyAndSequence(SAFEARRAY* reply) {
  // The column index comes first, then the entry. In an array without entries index 0 is out of
  // bounds, the calls fail and the result is nullopt.
  LONG index[2] = {kReplyKey, 0};
  CComVariant key, sequence;
  const bool gotKey = SUCCEEDED(SafeArrayGetElement(reply, index, &key));
  index[0] = kReplySequence;
  const bool gotSequence = SUCCEEDED(SafeArrayGetElement(reply, index, &sequence));
  if (!gotKey || !gotSequence || key.vt != VT_UI8 || sequence.vt != VT_UI8) return std::nullopt;
  return KeyAndSequence{key.ullVal, sequence.ullVal};
}

}  // namespace ovlen_demo
