/*
 * Converts between a list of data entries and the two-dimensional VARIANT array that carries them
 * in a reply. Both directions work on the array's raw cells, so the layout rests on index
 * arithmetic rather than on per-element calls. The reader leaves the entries dimension to the
 * entry counter, then checks the columns and the element type before it touches a cell.
 */
#include "protocol/DataReply.h"

#include <limits>

#include "ole/OleOwners.h"

namespace ovlen::protocol {

bool CountEntries(SAFEARRAY* reply, LONG* count) {
  LONG lower = 0;
  LONG upper = 0;
  // The null test must come first. The largest LONG is refused because `upper + 1` would overflow.
  // Bounds 0 to 4 give 5 entries; an empty dimension has the upper bound -1 and gives 0.
  if (reply == nullptr || SafeArrayGetDim(reply) < kReplyEntriesDimension ||
      FAILED(SafeArrayGetLBound(reply, kReplyEntriesDimension, &lower)) ||
      FAILED(SafeArrayGetUBound(reply, kReplyEntriesDimension, &upper)) || lower != 0 ||
      upper == std::numeric_limits<LONG>::max()) {
    return false;
  }
  *count = upper + 1;
  return true;
}

HRESULT BuildDataReply(const std::vector<DataEntry>& entries, VARIANT* out) {
  SAFEARRAYBOUND bounds[2];
  bounds[0].cElements = static_cast<ULONG>(kReplyColumns);
  bounds[0].lLbound = 0;
  bounds[1].cElements = static_cast<ULONG>(entries.size());
  bounds[1].lLbound = 0;
  ole::SafeArray array(SafeArrayCreate(VT_VARIANT, 2, bounds));
  if (!array) return E_OUTOFMEMORY;
  if (!entries.empty()) {
    ole::ArrayData<VARIANT> cells(array.get());
    if (!cells.ok()) return cells.hr();
    // The first index varies fastest: element {c, e} sits at c + columns * e.
    for (size_t e = 0; e < entries.size(); ++e) {
      // SafeArrayCreate zeroes the cells, so they start as VT_EMPTY and need no VariantClear
      // before being overwritten. Entry 2 starts at cell 8.
      VARIANT* row = cells.data() + e * static_cast<size_t>(kReplyColumns);
      row[kReplyKey].vt = VT_UI8;
      row[kReplyKey].ullVal = entries[e].key;
      row[kReplyValue].vt = VT_R8;
      row[kReplyValue].dblVal = entries[e].value;
      row[kReplySequence].vt = VT_UI8;
      row[kReplySequence].ullVal = entries[e].sequence;
      row[kReplyTime].vt = VT_UI8;
      row[kReplyTime].ullVal = entries[e].micros;
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array.release();
  return S_OK;
}

bool ReadDataReply(SAFEARRAY* reply, std::vector<DataEntry>* entries) {
  entries->clear();
  LONG count = 0;
  LONG lastColumn = -1;
  if (!CountEntries(reply, &count) || SafeArrayGetDim(reply) != 2 ||
      FAILED(SafeArrayGetUBound(reply, 1, &lastColumn)) || lastColumn + 1 < kReplyColumns) {
    return false;
  }
  VARTYPE element = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(reply, &element)) || element != VT_VARIANT) return false;
  LONG firstColumn = -1;
  if (FAILED(SafeArrayGetLBound(reply, 1, &firstColumn)) || firstColumn != 0) return false;
  if (count == 0) return true;
  const ole::ArrayData<const VARIANT> cells(reply);
  if (!cells.ok()) return false;
  // Taken from the array and not from kReplyColumns, because extra columns are accepted and
  // skipped: with 6 columns, entry 2 starts at cell 12.
  const size_t stride = static_cast<size_t>(lastColumn) + 1;
  bool ok = true;
  entries->reserve(static_cast<size_t>(count));
  for (LONG e = 0; e < count && ok; ++e) {
    const VARIANT* row = cells.data() + static_cast<size_t>(e) * stride;
    ok = row[kReplyKey].vt == VT_UI8 && row[kReplyValue].vt == VT_R8 && row[kReplySequence].vt == VT_UI8 &&
         row[kReplyTime].vt == VT_UI8;
    if (ok) {
      entries->push_back(DataEntry{row[kReplyKey].ullVal, row[kReplyValue].dblVal, row[kReplySequence].ullVal,
                                   row[kReplyTime].ullVal});
    }
  }
  // All or nothing: one bad cell also discards the entries read before it.
  if (!ok) entries->clear();
  return ok;
}

}  // namespace ovlen::protocol
