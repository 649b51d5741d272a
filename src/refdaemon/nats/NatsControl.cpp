/*
 * Packs one snapshot of the source's figures into a VARIANT array, taken afresh for each control
 * request.
 */
#include "refdaemon/nats/NatsControl.h"

#include <atlbase.h>

#include <cstdint>
#include <utility>

namespace ovlen::refdaemon::nats {

ole::Variant SourceStatsValue(const NatsStatistics& s) {
  // The order of this list is the layout clients read by index, so a new figure goes at the end
  // and raises kSourceStatsFields.
  const uint64_t fields[kSourceStatsFields] = {s.connected ? 1u : 0u, s.messagesIn,   s.bytesIn,
                                               s.badPayloads,         s.subjectsSubscribed, s.refusedTopics,
                                               s.subscribeFailures,   s.reconnections,      s.watcherResumes};
  SAFEARRAYBOUND bound{static_cast<ULONG>(kSourceStatsFields), 0};
  ole::SafeArray array(SafeArrayCreate(VT_VARIANT, 1, &bound));
  if (!array.get()) AtlThrow(E_OUTOFMEMORY);
  for (LONG i = 0; i < kSourceStatsFields; ++i) {
    VARIANT cell;
    VariantInit(&cell);
    V_VT(&cell) = VT_UI8;
    V_UI8(&cell) = fields[i];
    const HRESULT hr = SafeArrayPutElement(array.get(), &i, &cell);
    if (FAILED(hr)) AtlThrow(hr);
  }
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_ARRAY | VT_VARIANT;
  // Until release() the array belongs to `array`, which frees it if a step above throws; from here
  // the VARIANT owns it.
  V_ARRAY(&value) = array.release();
  return ole::Variant::Adopt(value);
}

void InstallSourceStats(Engine& engine, std::function<NatsStatistics()> statistics) {
  engine.SetHandler(kSourceStats, [statistics = std::move(statistics)](const Request& request, VARIANT* reply) {
    // Refused before `statistics` is called, since there is nowhere to put an answer.
    if (!request.sync || reply == nullptr) return E_INVALIDARG;
    *reply = SourceStatsValue(statistics()).Release();
    return S_OK;
  });
}

}  // namespace ovlen::refdaemon::nats
