// The process-wide listener registry: request key -> the caller's data-ready
// listener (not owned; may be null for caller-key subscriptions). It lives
// from library load to unload and is shared by every batcher.
//
// Thread safety: none. Only the window thread touches it (Subscribe, Cancel
// and the data-ready dispatch).
#ifndef OVLEN_BATCHER_REQUESTLISTENERS_H_
#define OVLEN_BATCHER_REQUESTLISTENERS_H_

#include <cassert>
#include <map>

#include "OvlenFunctionBatcher.h"

using RequestListenerMap = std::map<RequestKey, COvlenFunctionBatcher::IOvlenFunctionBatcherListener*>;

// Defined beside Subscribe and Cancel, which write it.
extern RequestListenerMap s_requestListeners;

// In debug builds, checks that a member of the batcher runs on its window
// thread: the registry and the lifecycle listener set have no lock.
#define OVLEN_ASSERT_WINDOW_THREAD() \
  assert(GetCurrentThreadId() == m_windowThreadId && "call on the batcher's window thread")

#endif  // OVLEN_BATCHER_REQUESTLISTENERS_H_
