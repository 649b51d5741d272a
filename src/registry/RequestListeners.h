// The process-wide listener registry: request key -> the caller's data-ready
// listener (not owned; may be null for caller-key subscriptions). It lives
// from library load to unload and is shared by every batcher.
//
// Thread safety: none. Only the window thread touches it (Subscribe, Cancel
// and the data-ready dispatch).
#ifndef OVLEN_REGISTRY_REQUESTLISTENERS_H_
#define OVLEN_REGISTRY_REQUESTLISTENERS_H_

#include <map>

#include "OvlenFunctionBatcher.h"

using RequestListenerMap = std::map<RequestKey, COvlenFunctionBatcher::IOvlenFunctionBatcherListener*>;

// Defined with the rest of the load-time data.
extern RequestListenerMap s_requestListeners;

#endif  // OVLEN_REGISTRY_REQUESTLISTENERS_H_
