// Shared by the control request tests: VARIANT and SAFEARRAY builders and
// readers, a listener that counts callbacks, and a polling wait.
#ifndef OVLEN_TESTS_REFDAEMON_CONTROLTESTSUPPORT_H_
#define OVLEN_TESTS_REFDAEMON_CONTROLTESTSUPPORT_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestVariants.h"
#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "refdaemon/embedded/EmbeddedDaemon.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

namespace control_test {

using namespace std::chrono_literals;
using namespace ovlen::refdaemon::control;
using ovlen::refdaemon::Config;
using ovlen::refdaemon::Counters;
using ovlen::refdaemon::Engine;
using ovlen::refdaemon::KeyState;
using ovlen::refdaemon::MirqStep;

inline wchar_t kService[] = L"{5D6A0E4B-7C11-4F0B-9E52-3A8D1C2B7E90}";

// The condition is tested before the clock, so one that already holds returns true without a
// sleep. After each 2 ms pause it gets another test before the deadline can end the wait. `done`
// runs on the calling thread and may run many times, so it must be repeatable.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Counts what the daemon sends a client.
class CountingListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener,
                               public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  // Data callbacks are accepted but not counted; only the three lifecycle events below have
  // counters.
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
  // The comma operator counts first and then yields S_OK as the result.
  LONG OnDaemonQuit() override { return ++quit, S_OK; }
  LONG OnAgentFailed() override { return ++failed, S_OK; }
  LONG OnAgentInitialized() override { return ++initialized, S_OK; }
  std::atomic<int> quit{0}, failed{0}, initialized{0};
};

// Arrays of VT_VARIANT made from `cells` (taken over): one dimension, or
// the table layout with `columns` columns.
inline CComVariant MakeArray(std::vector<VARIANT> cells, LONG columns = 0) {
  SAFEARRAYBOUND bounds[2];
  // The leftmost dimension is the columns, and a SAFEARRAY stores that one fastest. Cells listed
  // row by row therefore lie in memory as given: 8 cells with `columns` 4 make a 4 x 2 array,
  // where row 1, column 2 is cell 6.
  bounds[0].cElements = static_cast<ULONG>(columns == 0 ? cells.size() : static_cast<size_t>(columns));
  bounds[0].lLbound = 0;
  // The division is exact only if the cell count is a multiple of `columns`, which callers must
  // keep to, because the loop below writes every cell.
  bounds[1].cElements = columns == 0 ? 1 : static_cast<ULONG>(cells.size() / static_cast<size_t>(columns));
  bounds[1].lLbound = 0;
  ovlen::ole::SafeArray array(SafeArrayCreate(VT_VARIANT, columns == 0 ? 1 : 2, bounds));
  EXPECT_TRUE(array);
  if (!cells.empty()) {
    void* raw = nullptr;
    EXPECT_EQ(S_OK, SafeArrayAccessData(array.get(), &raw));
    // A plain struct copy moves ownership of strings and arrays into the new array. The caller
    // must not clear these cells afterwards.
    for (size_t i = 0; i < cells.size(); ++i) static_cast<VARIANT*>(raw)[i] = cells[i];
    SafeArrayUnaccessData(array.get());
  }
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = array.release();
  CComVariant out;
  // Attach takes the VARIANT over without copying, so the array has one owner throughout.
  out.Attach(&value);
  return out;
}

// A config value whose element `index` is `cell` (taken over).
inline CComVariant ConfigWith(LONG index, VARIANT cell) {
  std::vector<VARIANT> cells = {test_variants::OfType(VT_R8), test_variants::I4(5), test_variants::I4(200),
                                test_variants::Empty()};
  cells[0].dblVal = 10.0;
  // `index` must be 0 to 3. The default cells hold numbers or nothing, so overwriting one leaks no
  // memory.
  cells[static_cast<size_t>(index)] = cell;
  return MakeArray(cells);
}
// A config value whose script is `table`.
inline CComVariant ConfigWithScript(const CComVariant& table) {
  VARIANT copy;
  VariantInit(&copy);
  // MakeArray takes its cells over, so the table is copied first. Without the copy, two variants
  // would free the same array.
  EXPECT_EQ(S_OK, VariantCopy(&copy, const_cast<CComVariant*>(&table)));
  return ConfigWith(kConfigMirqScript, copy);
}

inline VARIANT R8(double v) {
  VARIANT r = test_variants::OfType(VT_R8);
  r.dblVal = v;
  return r;
}

// Reads one cell of a reply array (memory order).
inline VARTYPE CellType(const VARIANT& array, LONG index) {
  VARIANT* cells = nullptr;
  // The type must match exactly. A value that is not such an array, or cannot be locked, gives
  // VT_ILLEGAL, which a test can tell from any real cell type. `index` is not checked against the
  // bounds.
  if (array.vt != (VT_ARRAY | VT_VARIANT) || FAILED(SafeArrayAccessData(array.parray, reinterpret_cast<void**>(&cells)))) {
    return VT_ILLEGAL;
  }
  const VARTYPE vt = cells[index].vt;
  SafeArrayUnaccessData(array.parray);
  return vt;
}

struct Bounds {
  // An upper bound of -2 means "not read", which keeps it apart from -1, the upper bound of an
  // empty dimension that starts at 0.
  UINT dims = 0;
  LONG upper1 = -2;
  LONG upper2 = -2;
};
inline Bounds BoundsOf(const VARIANT& array) {
  Bounds b;
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return b;
  b.dims = SafeArrayGetDim(array.parray);
  // Starting at -1 makes the check below fail if the lower bound could not be read.
  LONG lower = -1;
  SafeArrayGetLBound(array.parray, 1, &lower);
  EXPECT_EQ(0, lower);
  SafeArrayGetUBound(array.parray, 1, &b.upper1);
  if (b.dims == 2) {
    SafeArrayGetLBound(array.parray, 2, &lower);
    EXPECT_EQ(0, lower);
    SafeArrayGetUBound(array.parray, 2, &b.upper2);
  }
  return b;
}

}  // namespace control_test

#endif  // OVLEN_TESTS_REFDAEMON_CONTROLTESTSUPPORT_H_
