// Internal to the batcher library (COvlenFunctionBatcher holds one by
// value, so its layout is here); not part of the API.
//
// CPendingRequests: the queues of subscriptions and cancellations waiting
// for the request thread, keyed by request key so that repeated requests for
// one key between two flushes fold into one.
//
// Ordering: for every key the daemon receives the requests in the order they
// were queued. A subscription whose key still has a queued cancellation stays
// queued until that cancellation has been taken, and one flush runs at a
// time (FlushLock), so a re-subscription never overtakes its cancellation.
// The queue holds plain records; the flush encodes them (src/batcher/Flush.h).
//
// Node reuse: a flush hands the map nodes of the subscriptions it has sent
// back (RecycleSubscriptions) and later subscriptions are queued in them, so
// that a steady stream of requests neither allocates on the callers' threads
// nor frees on the flushing thread. Only the nodes of the latest flush are
// kept: after a burst its memory goes back at the next flush.
//
// Thread safety: every member may be called from any thread. Add* run on the
// callers' threads, Take*/PutBack* on the flushing thread; m_lock guards both
// maps and is held only for map work (never while encoding or calling out).
#ifndef OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_PENDINGREQUESTS_H_
#define OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_PENDINGREQUESTS_H_

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "OvlenTypes.h"
#include "tools/CriticalSection.h"

// One queued subscription; owns a deep copy of the caller's parameters.
struct PendingSubscription {
  TALQ::EFunctionType type = TALQ::FUNCTION_TYPE_NONE;
  RequestKey key = 0;
  VARIANT params;

  PendingSubscription() { VariantInit(&params); }
  ~PendingSubscription() { VariantClear(&params); }
  PendingSubscription(const PendingSubscription&) = delete;
  PendingSubscription& operator=(const PendingSubscription&) = delete;
};

// One queued cancellation; `flag` goes to the daemon uninterpreted.
struct PendingCancel {
  RequestKey key = 0;
  bool flag = false;
};

class CPendingRequests {
 public:
  CPendingRequests();
  ~CPendingRequests();
  CPendingRequests(const CPendingRequests&) = delete;
  CPendingRequests& operator=(const CPendingRequests&) = delete;

  // Queues a subscription of `key`, replacing one already queued for it
  // (the later type and parameters win). `params` is deep-copied and stays
  // the caller's; a by-reference value is copied from what it refers to
  // (VariantCopyInd), so nothing kept points into the caller's memory.
  // Throws CAtlException with the copy's HRESULT when the parameters can't be
  // copied, std::bad_alloc when the queue can't grow; either way the queue is
  // as it was.
  // Returns true when the subscription queue was empty: the caller then wakes
  // the request thread. A queue that was not empty has a flush coming
  // already, since every take empties its queue under the same lock (and a
  // take that keeps records back asks for the next flush itself).
  // REQUIRES: params != nullptr.
  bool AddSubscription(TALQ::EFunctionType type, RequestKey key, const VARIANT* params);

  // Queues a cancellation of `key` (the later flag wins) and drops a queued
  // subscription of the same key, both in one step. Throws std::bad_alloc
  // when the queue can't grow; the queues are then unchanged. Returns true
  // when the cancellation queue was empty (the caller then wakes the request
  // thread).
  bool AddCancellation(RequestKey key, bool flag);

  using Subscriptions = std::map<RequestKey, PendingSubscription>;
  using Cancellations = std::map<RequestKey, PendingCancel>;

  // Empties the subscription queue and returns its records, in ascending key
  // order. Subscriptions whose key has a cancellation queued stay queued for
  // the next flush, which sends that cancellation first; TakeHeldBack then
  // says so.
  Subscriptions TakeSubscriptions();
  // Empties the cancellation queue and returns its records.
  Cancellations TakeCancellations();

  // Puts back records taken by a flush that could not send them, and marks a
  // retry (TakeRetryPending). A record put back loses only to requests of its
  // key queued since it was taken: a newer subscription, or a cancellation.
  void PutBackSubscriptions(Subscriptions records) noexcept;
  // A cancellation put back loses to a newer cancellation of its key.
  void PutBackCancellations(Cancellations records) noexcept;

  // Takes back the records of a flush that has encoded them: their
  // parameters are freed and their nodes kept for the next subscriptions,
  // replacing the nodes kept from an earlier flush (which are freed).
  // Called by the flush that took them, under FlushLock.
  void RecycleSubscriptions(Subscriptions records) noexcept;

  // True, once, after records were put back for a later flush.
  bool TakeRetryPending() { return m_retryPending.exchange(false); }

  // True, once, after TakeSubscriptions kept records behind a queued
  // cancellation of their key: the next flush should follow at once.
  bool TakeHeldBack() { return m_heldBack.exchange(false); }

  // Held by a flush from its first take to its last send: flushes on
  // several threads would otherwise deliver one key's requests out of order.
  std::mutex& FlushLock() { return m_flushLock; }

  // Numbers of queued records (for tests and diagnostics).
  size_t QueuedSubscriptions();
  // How many subscriptions the last TakeSubscriptions took.
  size_t LastTakenSubscriptions() const { return m_lastTaken.load(std::memory_order_relaxed); }
  size_t QueuedCancellations();
  // Nodes kept for reuse (for tests and diagnostics).
  size_t SpareNodes();

 private:
  using Nodes = std::vector<Subscriptions::node_type>;

  Subscriptions m_subscriptions;
  // Empty nodes (VT_EMPTY parameters) for AddSubscription; guarded by m_lock.
  Nodes m_spareNodes;
  // The flush's scratch list of nodes, its capacity kept between flushes;
  // guarded by m_flushLock.
  Nodes m_recycling;
  Cancellations m_cancellations;
  TALQ::Tools::CriticalSection m_lock;
  std::atomic<bool> m_retryPending{false};
  std::atomic<bool> m_heldBack{false};
  std::atomic<size_t> m_lastTaken{0};
  std::mutex m_flushLock;
};

#endif  // OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_PENDINGREQUESTS_H_
