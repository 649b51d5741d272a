// Subscribe and Cancel: each updates the listener registry at once, queues
// the request for the daemon and wakes the request thread when its queue was
// empty (otherwise a flush is coming already). Window thread only.
#include "OvlenFunctionBatcher.h"
#include "batcher/RequestKey.h"
#include "batcher/RequestListeners.h"

RequestListenerMap s_requestListeners;

void COvlenFunctionBatcher::Subscribe(IOvlenFunctionBatcherListener* listener,
                                      TALQ::EFunctionType type, LONG id, VARIANT params) {
  OVLEN_ASSERT_WINDOW_THREAD();
  if (listener == nullptr) return;
  const RequestKey key = MakeRequestKey(type, id);
  s_requestListeners[key] = listener;
  if (m_pendingRequests.AddSubscription(type, key, &params)) SetEvent(m_hRequestsReady);
}

void COvlenFunctionBatcher::Subscribe(IOvlenFunctionBatcherListener* listener,
                                      TALQ::EFunctionType type, unsigned __int64 key,
                                      VARIANT params) {
  OVLEN_ASSERT_WINDOW_THREAD();
  s_requestListeners[key] = listener;
  if (m_pendingRequests.AddSubscription(type, key, &params)) SetEvent(m_hRequestsReady);
}

void COvlenFunctionBatcher::Subscribe(IOvlenFunctionBatcherListener* listener,
                                      TALQ::EFunctionType type, LONG /*id*/,
                                      unsigned __int64 key, VARIANT params) {
  Subscribe(listener, type, key, params);
}

void COvlenFunctionBatcher::Cancel(TALQ::EFunctionType type, LONG id) {
  Cancel(type, MakeRequestKey(type, id), false);
}

void COvlenFunctionBatcher::Cancel(TALQ::EFunctionType /*type*/, unsigned __int64 key,
                                   bool flag) {
  OVLEN_ASSERT_WINDOW_THREAD();
  auto it = s_requestListeners.find(key);
  if (it != s_requestListeners.end()) s_requestListeners.erase(it);
  if (m_pendingRequests.AddCancellation(key, flag)) SetEvent(m_hRequestsReady);
}
