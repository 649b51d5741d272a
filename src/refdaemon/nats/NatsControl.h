// The NATS source's control request, beside the engine's own ("OvlenDaemon.*",
// refdaemon/engine/Control.h): "OvlenDaemon.SourceStats" (sync, any payload)
// answers S_OK and the source's figures as one dimension of 9 VT_UI8 in
// this order: connected (1 or 0), messages in, bytes in, bad payloads,
// subjects subscribed, topics refused, subscriptions failed, reconnections,
// watcher resumes (the bucket's watcher made again after a loss).
// The figures are the whole daemon's, whichever client asks.
//
// Thread safety: the handler runs on the sender's thread and calls
// NatsSource::Statistics, which any thread may call.
#ifndef OVLEN_REFDAEMON_NATS_NATSCONTROL_H_
#define OVLEN_REFDAEMON_NATS_NATSCONTROL_H_

#include <windows.h>
#include <oleauto.h>

#include <functional>

#include "ole/OleOwners.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/nats/NatsSource.h"

namespace ovlen::refdaemon::nats {

inline constexpr wchar_t kSourceStats[] = L"OvlenDaemon.SourceStats";
inline constexpr LONG kSourceStatsFields = 9;

// The figures in the layout above.
ole::Variant SourceStatsValue(const NatsStatistics& stats);

// Sets the handler of kSourceStats on `engine`; `statistics` gives the
// figures at each request.
void InstallSourceStats(Engine& engine, std::function<NatsStatistics()> statistics);

}  // namespace ovlen::refdaemon::nats

#endif  // OVLEN_REFDAEMON_NATS_NATSCONTROL_H_
