/*
 * Translates between the engine's structs and the VARIANT arrays of the control protocol, and
 * serves the requests that carry them. Each builder has a reader that must agree with it on cell
 * order and types; builders go through MakeArray, readers through Cells, which checks an array's
 * shape before a cell is touched. InstallControlHandlers makes a table of request names and
 * functions and registers each with the engine inside one shared wrapper. That wrapper refuses
 * async senders, unwraps an envelope, runs the function into a local answer, turns allocation
 * failures into HRESULTs and hands the answer over on success.
 */
#include "refdaemon/engine/Control.h"

#include <atlbase.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "protocol/Envelope.h"

namespace ovlen::refdaemon {

namespace control {

namespace {

// A sender may express "no payload" either way, so both count.
bool IsNone(const VARIANT& value) { return value.vt == VT_EMPTY || value.vt == VT_NULL; }

// Clamps in the duration's own wider type before narrowing: -5 ms gives 0, and 3,000,000,000 ms
// gives 2,147,483,647 instead of wrapping to a negative number.
LONG ToMs(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  return static_cast<LONG>(std::clamp<decltype(duration.count())>(count, 0, std::numeric_limits<LONG>::max()));
}

// A VT_ARRAY|VT_VARIANT of one dimension (`first` elements) or two (the
// table layout: `first` columns, `second` rows); `fill` gets its cells,
// VT_EMPTY, in memory order, and must not throw.
template <typename Fill>
ole::Variant MakeArray(UINT dims, ULONG first, ULONG second, Fill fill) {
  SAFEARRAYBOUND bounds[2];
  bounds[0].cElements = first;
  bounds[0].lLbound = 0;
  bounds[1].cElements = second;
  bounds[1].lLbound = 0;
  // With one dimension just bounds[0] is read. With two, the first index varies fastest in memory,
  // which keeps the columns of one row adjacent, as the row arithmetic below relies on.
  ole::SafeArray array(SafeArrayCreate(VT_VARIANT, dims, bounds));
  if (!array) AtlThrow(E_OUTOFMEMORY);
  const size_t count = dims == 1 ? first : static_cast<size_t>(first) * second;
  // An array without cells is still valid and keeps its bounds: a key table of no rows has 8
  // columns and 0 rows. There is nothing to fill, so its data isn't accessed.
  if (count != 0) {
    const ole::ArrayData<VARIANT> cells(array.get());
    if (!cells.ok()) AtlThrow(cells.hr());
    fill(cells.data());
  }
  ole::Variant out;
  // Ownership passes from `array` to `out` here, and the view of the cells has already ended with
  // the block above.
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array.release();
  return out;
}

// These setters overwrite the cell without clearing it, so it must own nothing beforehand, as the
// VT_EMPTY cells of a new array do.
void SetUI8(VARIANT& cell, uint64_t value) {
  cell.vt = VT_UI8;
  cell.ullVal = value;
}
void SetI4(VARIANT& cell, LONG value) {
  cell.vt = VT_I4;
  cell.lVal = value;
}
void SetR8(VARIANT& cell, double value) {
  cell.vt = VT_R8;
  cell.dblVal = value;
}

// The shape check of a VT_ARRAY|VT_VARIANT array of `dims` dimensions, each
// with lower bound 0, and a view of its cells for the reader's lifetime.
class Cells {
 public:
  // Each early return leaves m_ok false, which is how a wrong shape is reported. The type must
  // match exactly, so a by-reference array is refused too; the limit on dims keeps m_counts in
  // bounds.
  Cells(const VARIANT& value, UINT dims) {
    if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr || dims > 2) return;
    SAFEARRAY* array = value.parray;
    VARTYPE element = VT_EMPTY;
    // The VARIANT's type tag is just the sender's statement; the array itself is asked for its
    // dimensions and element type before its memory is read as VARIANTs.
    if (SafeArrayGetDim(array) != dims || FAILED(SafeArrayGetVartype(array, &element)) || element != VT_VARIANT) {
      return;
    }
    size_t total = 1;
    for (UINT d = 0; d < dims; ++d) {
      LONG lower = -1;
      LONG upper = -1;
      // SafeArray dimensions are numbered from 1. An empty one with lower bound 0 has upper bound
      // -1 and so counts 0 elements; an upper bound of 7 counts 8.
      if (FAILED(SafeArrayGetLBound(array, d + 1, &lower)) || FAILED(SafeArrayGetUBound(array, d + 1, &upper)) ||
          lower != 0 || upper < -1) {
        return;
      }
      m_counts[d] = static_cast<size_t>(upper + 1);
      total *= m_counts[d];
    }
    // Without cells no view is made and the shape is still good, so At may be called only after
    // Count has shown that the index exists.
    if (total != 0) {
      m_cells.emplace(array);
      if (!m_cells->ok()) return;
    }
    m_ok = true;
  }
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

  bool ok() const { return m_ok; }
  // Elements of dimension d (0-based here).
  size_t Count(UINT d) const { return m_counts[d]; }
  // Element `index` in memory order; for a table, column + columns * row.
  const VARIANT& At(size_t index) const { return (*m_cells)[index]; }

 private:
  bool m_ok = false;
  // Accessed only when the array has cells.
  std::optional<ole::ArrayData<const VARIANT>> m_cells;
  // Meaningful only when ok(): a check that fails at the second dimension leaves the first one's
  // count set. For one dimension the second count stays 0.
  size_t m_counts[2] = {0, 0};
};

// Fills `script` as it reads, so a failure can leave it partly filled; ReadConfig passes the
// script of a local Config for that reason. VT_EMPTY means no steps, the form ConfigValue writes,
// and a table of 2 columns and 0 rows reads the same.
bool ReadMirqScript(const VARIANT& value, std::vector<MirqStep>* script) {
  script->clear();
  if (value.vt == VT_EMPTY) return true;
  const Cells table(value, 2);
  if (!table.ok() || table.Count(0) != static_cast<size_t>(kMirqColumns)) return false;
  for (size_t r = 0; r < table.Count(1); ++r) {
    // Two cells a row: the step at r = 3 has its code in cell 6 and its delay in cell 7.
    const VARIANT& code = table.At(kMirqCode + kMirqColumns * r);
    const VARIANT& delay = table.At(kMirqDelayMs + kMirqColumns * r);
    // The types are checked before the union members are read. The code may have any value, while
    // a negative delay is refused.
    if (code.vt != VT_ERROR || delay.vt != VT_I4 || delay.lVal < 0) return false;
    script->push_back(MirqStep{code.scode, std::chrono::milliseconds(delay.lVal)});
  }
  return true;
}

}  // namespace

// The script's array is made before the outer one because making it can throw, which a fill
// function must not do. `echo` isn't written.
ole::Variant ConfigValue(const Config& config) {
  ole::Variant script;
  if (!config.mirqScript.empty()) {
    script = MakeArray(2, kMirqColumns, static_cast<ULONG>(config.mirqScript.size()), [&](VARIANT* cells) {
      for (size_t r = 0; r < config.mirqScript.size(); ++r) {
        VARIANT& code = cells[kMirqCode + kMirqColumns * r];
        code.vt = VT_ERROR;
        code.scode = config.mirqScript[r].code;
        SetI4(cells[kMirqDelayMs + kMirqColumns * r], ToMs(config.mirqScript[r].delay));
      }
    });
  }
  return MakeArray(1, kConfigFields, 0, [&](VARIANT* cells) {
    SetR8(cells[kConfigRate], config.updatesPerSecond);
    SetI4(cells[kConfigTickMs], ToMs(config.tick));
    SetI4(cells[kConfigMirqDelayMs], ToMs(config.mirqDelay));
    // The outer array owns the script's array from here on; until this line `script` does, so it
    // is freed if the outer array can't be made.
    cells[kConfigMirqScript] = script.Release();
  });
}

bool ReadConfig(const VARIANT& value, Config* config) {
  const Cells fields(value, 1);
  if (!fields.ok() || fields.Count(0) != static_cast<size_t>(kConfigFields)) return false;
  const VARIANT& rate = fields.At(kConfigRate);
  const VARIANT& tick = fields.At(kConfigTickMs);
  const VARIANT& mirqDelay = fields.At(kConfigMirqDelayMs);
  // NaN needs the isfinite test, since it compares false with everything and would pass `< 0.0`.
  if (rate.vt != VT_R8 || !std::isfinite(rate.dblVal) || rate.dblVal < 0.0) return false;
  // A tick must be at least 1 ms; a MIRQ delay of 0 is allowed.
  if (tick.vt != VT_I4 || tick.lVal < 1 || mirqDelay.vt != VT_I4 || mirqDelay.lVal < 0) return false;
  // Collects into a local so that a bad script leaves *config alone. A field outside the layout,
  // such as `echo`, keeps Config's default here and overwrites the caller's value in the final
  // move.
  Config read;
  if (!ReadMirqScript(fields.At(kConfigMirqScript), &read.mirqScript)) return false;
  read.updatesPerSecond = rate.dblVal;
  read.tick = std::chrono::milliseconds(tick.lVal);
  read.mirqDelay = std::chrono::milliseconds(mirqDelay.lVal);
  *config = std::move(read);
  return true;
}

ole::Variant CountersValue(const Counters& counters) {
  return MakeArray(1, kCounterFields, 0, [&](VARIANT* cells) {
    // The positions are bare numbers shared with ReadCounters; change both together, along with
    // kCounterFields.
    SetUI8(cells[0], counters.updatesProduced);
    SetUI8(cells[1], counters.noticesSent);
    SetUI8(cells[2], counters.fetches);
    SetUI8(cells[3], counters.entriesDelivered);
    SetUI8(cells[4], counters.topicsLive);
  });
}

bool ReadCounters(const VARIANT& value, Counters* counters) {
  const Cells fields(value, 1);
  if (!fields.ok() || fields.Count(0) != static_cast<size_t>(kCounterFields)) return false;
  // All types are checked before the first write, so a refused value leaves *counters unchanged.
  for (LONG i = 0; i < kCounterFields; ++i) {
    if (fields.At(i).vt != VT_UI8) return false;
  }
  counters->updatesProduced = fields.At(0).ullVal;
  counters->noticesSent = fields.At(1).ullVal;
  counters->fetches = fields.At(2).ullVal;
  counters->entriesDelivered = fields.At(3).ullVal;
  counters->topicsLive = fields.At(4).ullVal;
  return true;
}

ole::Variant KeyTable(const KeyRows& rows) {
  // Indexes are LONGs, and the cast to ULONG below must not cut the row count.
  if (rows.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) AtlThrow(E_OUTOFMEMORY);
  return MakeArray(2, kKeyColumns, static_cast<ULONG>(rows.size()), [&](VARIANT* cells) {
    for (size_t r = 0; r < rows.size(); ++r) {
      // Rows lie one after another, 8 cells each: row 2 starts at cell 16.
      VARIANT* row = cells + static_cast<size_t>(kKeyColumns) * r;
      const KeyState& state = rows[r].second;
      SetUI8(row[kKeyColumnKey], rows[r].first);
      SetI4(row[kKeyColumnType], state.type);
      row[kKeyColumnLive].vt = VT_BOOL;
      // An Automation true is -1, not 1, so the bool can't be stored directly.
      row[kKeyColumnLive].boolVal = state.live ? VARIANT_TRUE : VARIANT_FALSE;
      SetUI8(row[kKeyColumnProduced], state.updatesProduced);
      SetUI8(row[kKeyColumnDelivered], state.entriesDelivered);
      SetUI8(row[kKeyColumnSequence], state.sequence);
      SetUI8(row[kKeyColumnMicros], state.updateMicros);
      SetR8(row[kKeyColumnValue], state.value);
    }
  });
}

bool ReadKeyTable(const VARIANT& value, KeyRows* rows) {
  const Cells table(value, 2);
  if (!table.ok() || table.Count(0) != static_cast<size_t>(kKeyColumns)) return false;
  KeyRows read;
  read.reserve(table.Count(1));
  for (size_t r = 0; r < table.Count(1); ++r) {
    // Taken only inside the loop, when the table has a row and so a view of its cells. The row's
    // other columns follow it in memory.
    const VARIANT* row = &table.At(static_cast<size_t>(kKeyColumns) * r);
    for (LONG c : {kKeyColumnKey, kKeyColumnProduced, kKeyColumnDelivered, kKeyColumnSequence, kKeyColumnMicros}) {
      if (row[c].vt != VT_UI8) return false;
    }
    if (row[kKeyColumnType].vt != VT_I4 || row[kKeyColumnLive].vt != VT_BOOL || row[kKeyColumnValue].vt != VT_R8) {
      return false;
    }
    KeyState state;
    state.type = row[kKeyColumnType].lVal;
    // Accepts any nonzero value as live, not just VARIANT_TRUE.
    state.live = row[kKeyColumnLive].boolVal != VARIANT_FALSE;
    state.updatesProduced = row[kKeyColumnProduced].ullVal;
    state.entriesDelivered = row[kKeyColumnDelivered].ullVal;
    state.sequence = row[kKeyColumnSequence].ullVal;
    state.updateMicros = row[kKeyColumnMicros].ullVal;
    state.value = row[kKeyColumnValue].dblVal;
    read.emplace_back(row[kKeyColumnKey].ullVal, state);
  }
  *rows = std::move(read);
  return true;
}

namespace {

// The fields of ServerStats in their layout order.
constexpr uint64_t ServerStats::*kServerStatsOrder[] = {
    &ServerStats::open,           &ServerStats::greeted,
    &ServerStats::accepted,       &ServerStats::refusedAtLimit,
    &ServerStats::refusedPeer,    &ServerStats::acceptFailures,
    &ServerStats::bytesIn,        &ServerStats::bytesOut,
    &ServerStats::queuedBytes,    &ServerStats::queueDepthMax,
    &ServerStats::queueHighWater, &ServerStats::closedHelloDeadline,
    &ServerStats::closedHelloRefused, &ServerStats::closedQueueBound,
    &ServerStats::closedSilent,   &ServerStats::closedMalformed,
    &ServerStats::closedByPeer,   &ServerStats::closedOther,
    &ServerStats::closedYielded,
};
// Catches a list and a field count that differ. It can't see a changed order, or a struct field
// added to neither, so those need care by hand.
static_assert(std::size(kServerStatsOrder) == static_cast<size_t>(kServerStatsFields));

}  // namespace

ole::Variant ServerStatsValue(const ServerStats& stats) {
  return MakeArray(1, kServerStatsFields, 0, [&](VARIANT* cells) {
    // The same list drives writer and reader, so they can't disagree on positions: cell 6, for
    // example, is bytesIn in both.
    for (LONG i = 0; i < kServerStatsFields; ++i) SetUI8(cells[i], stats.*kServerStatsOrder[i]);
  });
}

bool ReadServerStats(const VARIANT& value, ServerStats* stats) {
  const Cells fields(value, 1);
  if (!fields.ok() || fields.Count(0) != static_cast<size_t>(kServerStatsFields)) return false;
  // A separate pass, so that a wrong type in the last cell is found before any field of *stats is
  // written.
  for (LONG i = 0; i < kServerStatsFields; ++i) {
    if (fields.At(i).vt != VT_UI8) return false;
  }
  for (LONG i = 0; i < kServerStatsFields; ++i) stats->*kServerStatsOrder[i] = fields.At(i).ullVal;
  return true;
}

namespace {

// The columns of ClientStats in their layout order.
constexpr uint64_t ClientStats::*kClientStatsOrder[] = {
    &ClientStats::pid,         &ClientStats::connections,     &ClientStats::topicsLive,
    &ClientStats::updatesProduced, &ClientStats::noticesSent, &ClientStats::bytesIn,
    &ClientStats::bytesOut,    &ClientStats::queuedBytes,     &ClientStats::connectedMs,
};
static_assert(std::size(kClientStatsOrder) == static_cast<size_t>(kClientStatsColumns));

}  // namespace

ole::Variant ClientStatsTable(const ClientRows& rows) {
  if (rows.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) AtlThrow(E_OUTOFMEMORY);
  return MakeArray(2, kClientStatsColumns, static_cast<ULONG>(rows.size()), [&](VARIANT* cells) {
    for (size_t r = 0; r < rows.size(); ++r) {
      VARIANT* row = cells + static_cast<size_t>(kClientStatsColumns) * r;
      // Cell 9 * r + c: the connections (column 1) of row 1 are in cell 10.
      for (LONG c = 0; c < kClientStatsColumns; ++c) SetUI8(row[c], rows[r].*kClientStatsOrder[c]);
    }
  });
}

bool ReadClientStats(const VARIANT& value, ClientRows* rows) {
  const Cells table(value, 2);
  if (!table.ok() || table.Count(0) != static_cast<size_t>(kClientStatsColumns)) return false;
  ClientRows read;
  read.reserve(table.Count(1));
  for (size_t r = 0; r < table.Count(1); ++r) {
    const VARIANT* row = &table.At(static_cast<size_t>(kClientStatsColumns) * r);
    // A local row, so types can be checked and values stored in one pass; *rows is replaced only
    // after the whole table has been read.
    ClientStats stats;
    for (LONG c = 0; c < kClientStatsColumns; ++c) {
      if (row[c].vt != VT_UI8) return false;
      stats.*kClientStatsOrder[c] = row[c].ullVal;
    }
    read.push_back(stats);
  }
  *rows = std::move(read);
  return true;
}

}  // namespace control

namespace {

using namespace control;

// What a control handler does with a request's payload for the asking
// client; it writes the reply only on success.
using Serve = std::function<HRESULT(Scope asking, const VARIANT& payload, VARIANT* reply)>;

// A request that takes no payload.
Serve NoPayload(std::function<HRESULT(Scope asking, VARIANT* reply)> serve) {
  // Adapts a function without a payload parameter to the common signature, refusing a request that
  // brings one before the function runs.
  return [serve = std::move(serve)](Scope asking, const VARIANT& payload, VARIANT* reply) {
    return IsNone(payload) ? serve(asking, reply) : E_INVALIDARG;
  };
}

// Overwrites without clearing, so *reply must own nothing; the wrapper below passes a new, empty
// answer.
void Put(VARIANT* reply, ole::Variant value) { *reply = value.Release(); }

// The caller has checked for VT_BSTR. A null BSTR is an empty string by convention, and taking the
// length from SysStringLen keeps embedded null characters.
std::wstring Text(const VARIANT& bstr) {
  return std::wstring(bstr.bstrVal == nullptr ? L"" : bstr.bstrVal, SysStringLen(bstr.bstrVal));
}

}  // namespace

void InstallControlHandlers(Engine& engine, ControlHooks hooks) {
  Engine* const e = &engine;
  const std::pair<const wchar_t*, Serve> table[] = {
      {kGetConfig, NoPayload([e](Scope asking, VARIANT* reply) {
         Put(reply, ConfigValue(e->GetConfig(asking)));
         return S_OK;
       })},
      {kConfigure,
       [e](Scope asking, const VARIANT& payload, VARIANT*) {
         Config config;
         if (!ReadConfig(payload, &config)) return E_INVALIDARG;
         config.echo = e->GetConfig(asking).echo;  // not in the layout: the daemon's own choice
         e->Configure(config, asking);
         return S_OK;
       }},
      {kSetUpdateRate,
       [e](Scope asking, const VARIANT& payload, VARIANT*) {
         if (payload.vt != VT_R8 || !std::isfinite(payload.dblVal) || payload.dblVal < 0.0) return E_INVALIDARG;
         e->SetUpdateRate(payload.dblVal, asking);
         return S_OK;
       }},
      {kResetCounters, NoPayload([e](Scope asking, VARIANT*) {
         e->ResetCounters(asking);
         return S_OK;
       })},
      {kProduce,
       [e](Scope asking, const VARIANT& payload, VARIANT*) {
         // Checked before the engine is called, so a request over the limit makes no updates at
         // all. 0 is accepted.
         if (payload.vt != VT_UI8 || payload.ullVal > kMaxProduce) return E_INVALIDARG;
         e->Produce(payload.ullVal, asking);
         return S_OK;
       }},
      {kTotals, NoPayload([e](Scope asking, VARIANT* reply) {
         Put(reply, CountersValue(e->Totals(asking)));
         return S_OK;
       })},
      {kTypeTotals,
       [e](Scope asking, const VARIANT& payload, VARIANT* reply) {
         if (payload.vt != VT_I4) return E_INVALIDARG;
         Put(reply, CountersValue(e->TypeTotals(payload.lVal, asking)));
         return S_OK;
       }},
      {kKeys, NoPayload([e](Scope asking, VARIANT* reply) {
         Put(reply, KeyTable(e->Keys(asking)));
         return S_OK;
       })},
      {kKey,
       [e](Scope asking, const VARIANT& payload, VARIANT* reply) {
         if (payload.vt != VT_UI8) return E_INVALIDARG;
         const std::optional<KeyState> state = e->Key(payload.ullVal, asking);
         // An unknown key is a success code with an empty reply, so a client has to tell S_FALSE
         // from S_OK before reading a table.
         if (!state) return S_FALSE;
         // A table of one row, so that ReadKeyTable serves both this answer and that of kKeys.
         Put(reply, KeyTable({{payload.ullVal, *state}}));
         return S_OK;
       }},
      {kIdle, NoPayload([e](Scope asking, VARIANT* reply) {
         reply->vt = VT_BOOL;
         reply->boolVal = e->Idle(asking) ? VARIANT_TRUE : VARIANT_FALSE;
         return S_OK;
       })},
      {kClientCount, NoPayload([e](Scope asking, VARIANT* reply) {
         const size_t count = e->ClientCount(asking);
         reply->vt = VT_UI4;
         reply->ulVal = static_cast<ULONG>(std::min<size_t>(count, std::numeric_limits<ULONG>::max()));
         return S_OK;
       })},
      {kMessageCount,
       [e](Scope asking, const VARIANT& payload, VARIANT* reply) {
         if (payload.vt != VT_BSTR) return E_INVALIDARG;
         SetUI8(*reply, e->MessageCount(Text(payload), asking));
         return S_OK;
       }},
      {kSimulate,
       [e](Scope asking, const VARIANT& payload, VARIANT*) {
         if (payload.vt != VT_BSTR) return E_INVALIDARG;
         const std::wstring event = Text(payload);
         // Exact, case-sensitive comparison; an unknown event is refused and simulates nothing.
         if (event == kDaemonQuit) {
           e->SimulateDaemonQuit(asking);
         } else if (event == kAgentFailed) {
           e->SimulateAgentFailed(asking);
         } else if (event == kAgentInitialized) {
           e->SimulateAgentInitialized(asking);
         } else {
           return E_INVALIDARG;
         }
         return S_OK;
       }},
      {kStop, [stop = hooks.stop](Scope, const VARIANT& payload, VARIANT*) {
         // The payload is checked first, so a request that brings one gets E_INVALIDARG even where
         // there is no stop hook.
         if (!IsNone(payload)) return E_INVALIDARG;
         if (!stop) return E_NOTIMPL;
         stop();
         return S_OK;
       }},
      {kServerStats, NoPayload([stats = hooks.serverStats](Scope, VARIANT* reply) {
         if (!stats) return E_NOTIMPL;
         Put(reply, ServerStatsValue(stats()));
         return S_OK;
       })},
      {kClientStats, NoPayload([e, clients = hooks.clientStats](Scope, VARIANT* reply) {
         if (!clients) return E_NOTIMPL;
         // The server's rows and the engine's totals come from two calls, so they needn't describe
         // the same instant.
         ClientRows rows = clients();
         const auto totals = e->ProcessTotals();  // by process
         for (ClientStats& row : rows) {
           // The binary search needs totals in ascending process order. It finds the first total
           // not below the pid, which may be another process: with totals for 10 and 30, pid 20
           // lands on 30. The equality test then leaves that row's counters as the hook gave them.
           const auto at = std::lower_bound(totals.begin(), totals.end(), row.pid,
                                            [](const auto& total, uint64_t pid) { return total.first < pid; });
           if (at == totals.end() || at->first != row.pid) continue;
           row.topicsLive = at->second.topicsLive;
           row.updatesProduced = at->second.updatesProduced;
           row.noticesSent = at->second.noticesSent;
         }
         Put(reply, ClientStatsTable(rows));
         return S_OK;
       })},
  };
  for (const auto& [name, serve] : table) {
    // Copies `serve` into the handler, since the table is a local and is gone once this function
    // returns.
    engine.SetHandler(name, [serve = serve](const Request& request, VARIANT* reply) -> HRESULT {
      // Only a synchronous sender learns the result: an async one is ignored.
      if (!request.sync || reply == nullptr) return E_INVALIDARG;
      try {
        // A batcher's pass-through send wraps the payload in its envelope.
        const Cells envelope(request.payload, 1);
        // Recognized by shape alone: two elements, the type cell a VT_I4. No bare control payload
        // looks like this, as the only array among them, a config, has 4 elements. A new array
        // payload must keep that distinction.
        const bool wrapped = envelope.ok() && envelope.Count(0) == 2 &&
                             envelope.At(protocol::kEnvelopeType).vt == VT_I4;
        // Refers into the request's array without copying, so `envelope` has to stay in scope
        // until the request has been served.
        const VARIANT& payload = wrapped ? envelope.At(protocol::kEnvelopePayload) : request.payload;
        ole::Variant answer;
        const HRESULT hr = serve(Scope::ClientOf(request.client), payload, answer.get());
        // Includes S_FALSE. On failure *reply isn't touched, and whatever was put in `answer` is
        // freed with it.
        if (SUCCEEDED(hr)) *reply = answer.Release();
        return hr;
      } catch (const CAtlException& failure) {
        // The builders report a failed array by throwing; here it becomes the sender's result.
        return static_cast<HRESULT>(failure);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    });
  }
}

}  // namespace ovlen::refdaemon
