// GetAllUpdatedData of a reply with 1e4 entries x 3 columns (key VT_UI8,
// value VT_R8, sequence VT_I4) through the scripted daemon.
//
//   BM_GetAllUpdatedData            the daemon answers with a VariantCopy of a
//                                   prepared array, so each call holds two
//                                   deep copies: the transport's and the
//                                   caller's. Baseline: the same two copies
//                                   (the daemon's VariantCopy, the caller's
//                                   SafeArrayCopy) and their two destroys.
//   BM_GetAllUpdatedData_Handover   the daemon hands over a copy made outside
//                                   the timing, so only the batcher's own work
//                                   is timed: envelope, send, the caller's
//                                   copy, freeing the reply and the copy.
//                                   Baseline: the same copy and two destroys.
#include <windows.h>
#include <oleauto.h>

#include <benchmark/benchmark.h>

#include "bench_batcher_support.h"
#include "ole/OleOwners.h"
#include "protocol/Messages.h"

namespace {

using namespace ovlen_bench;
using ovlen::ole::SafeArray;

const TALQ::EFunctionType kType = Type(6);
constexpr LONG kEntries = 10000;
constexpr LONG kColumns = 3;
// Recorded sends are forgotten after this many calls.
constexpr int kClearEvery = 4096;

// The reply: columns in the first dimension, entries in the second.
SAFEARRAY* MakeReply() {
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(kColumns), 0}, {static_cast<ULONG>(kEntries), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) return nullptr;
  for (LONG entry = 0; entry < kEntries; ++entry) {
    VARIANT cells[kColumns];
    cells[0].vt = VT_UI8;
    cells[0].ullVal = MakeRequestKey(kType, entry);
    cells[1].vt = VT_R8;
    cells[1].dblVal = entry * 0.25;
    cells[2].vt = VT_I4;
    cells[2].lVal = entry;
    for (LONG column = 0; column < kColumns; ++column) {
      LONG index[2] = {column, entry};
      if (FAILED(SafeArrayPutElement(array, index, &cells[column]))) {
        SafeArrayDestroy(array);
        return nullptr;
      }
    }
  }
  return array;
}

SAFEARRAY* CopyOf(SAFEARRAY* array) {
  SAFEARRAY* copy = nullptr;
  return SUCCEEDED(SafeArrayCopy(array, &copy)) ? copy : nullptr;
}

void BM_GetAllUpdatedData(benchmark::State& state) {
  SafeArray prepared(MakeReply());
  if (prepared.get() == nullptr) {
    state.SkipWithError("could not make the reply");
    return;
  }
  BatcherSession session;
  VARIANT reply;
  VariantInit(&reply);
  reply.vt = VT_ARRAY | VT_VARIANT;
  reply.parray = prepared.get();
  session.daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [&reply](const OvlenRpc::testing::SendRecord&, VARIANT* out) {
    return VariantCopy(out, &reply);
  });
  int calls = 0;
  for (auto _ : state) {
    LONG count = 0;
    SAFEARRAY* data = nullptr;
    session.batcher->GetAllUpdatedData(kType, 0, &count, &data);
    SafeArray owned(data);
    if (count != kEntries || data == nullptr) {
      state.SkipWithError("GetAllUpdatedData did not return the reply");
      break;
    }
    if (++calls == kClearEvery) {
      state.PauseTiming();
      session.daemon->Clear();
      calls = 0;
      state.ResumeTiming();
    }
  }
  session.daemon->SetHandler(ovlen::protocol::kGetUpdatedData, nullptr);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_GetAllUpdatedData_Baseline(benchmark::State& state) {
  SafeArray prepared(MakeReply());
  if (prepared.get() == nullptr) {
    state.SkipWithError("could not make the reply");
    return;
  }
  VARIANT reply;
  VariantInit(&reply);
  reply.vt = VT_ARRAY | VT_VARIANT;
  reply.parray = prepared.get();
  for (auto _ : state) {
    // The daemon's answer, as the handler above makes it, then the caller's copy.
    ovlen::ole::Variant answer;
    if (FAILED(VariantCopy(answer.get(), &reply))) {
      state.SkipWithError("VariantCopy failed");
      break;
    }
    SafeArray copy(CopyOf(answer->parray));
    if (copy.get() == nullptr) {
      state.SkipWithError("SafeArrayCopy failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_GetAllUpdatedData_Handover(benchmark::State& state) {
  SafeArray prepared(MakeReply());
  if (prepared.get() == nullptr) {
    state.SkipWithError("could not make the reply");
    return;
  }
  BatcherSession session;
  // The next reply, made outside the timing; the daemon gives it away.
  SafeArray next;
  session.daemon->SetHandler(ovlen::protocol::kGetUpdatedData, [&next](const OvlenRpc::testing::SendRecord&, VARIANT* out) {
    if (next.get() == nullptr) return E_FAIL;
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = next.release();
    return S_OK;
  });
  int calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    next.reset(CopyOf(prepared.get()));
    if (++calls == kClearEvery) {
      session.daemon->Clear();
      calls = 0;
    }
    state.ResumeTiming();
    LONG count = 0;
    SAFEARRAY* data = nullptr;
    session.batcher->GetAllUpdatedData(kType, 0, &count, &data);
    SafeArray owned(data);
    if (count != kEntries || data == nullptr) {
      state.SkipWithError("GetAllUpdatedData did not return the reply");
      break;
    }
  }
  session.daemon->SetHandler(ovlen::protocol::kGetUpdatedData, nullptr);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_GetAllUpdatedData_Handover_Baseline(benchmark::State& state) {
  SafeArray prepared(MakeReply());
  if (prepared.get() == nullptr) {
    state.SkipWithError("could not make the reply");
    return;
  }
  SafeArray given;
  for (auto _ : state) {
    state.PauseTiming();
    given.reset(CopyOf(prepared.get()));
    state.ResumeTiming();
    SafeArray copy(CopyOf(given.get()));
    given.reset();
    if (copy.get() == nullptr) {
      state.SkipWithError("SafeArrayCopy failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_GetAllUpdatedData)->MinTime(0.2);
BENCHMARK(BM_GetAllUpdatedData_Baseline)->MinTime(0.2);
BENCHMARK(BM_GetAllUpdatedData_Handover)->MinTime(0.2);
BENCHMARK(BM_GetAllUpdatedData_Handover_Baseline)->MinTime(0.2);

}  // namespace
