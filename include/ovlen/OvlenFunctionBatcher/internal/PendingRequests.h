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
// Storage: subscriptions are records in arrival order with an index of their
// positions by key (CPendingSubscriptions), so a drain reads them in one pass
// (sorting only when they did not arrive in key order) and hands the emptied
// index back for the next subscriptions.
//
// Restore: beside the queues it keeps every live subscription (type and a
// copy of its parameters) from its Subscribe to its Cancel, under the same
// lock, so that after the daemon was lost RestoreLive queues them all again
// in step with the requests made meanwhile.
//
// Thread safety: every member may be called from any thread. Add* run on the
// callers' threads, Take*/PutBack* on the flushing thread; m_lock guards the
// queues and is held only for queue work (never while encoding or calling out).
#ifndef OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_PENDINGREQUESTS_H_
#define OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_PENDINGREQUESTS_H_

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OvlenTypes.h"
#include "tools/CriticalSection.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

// One queued subscription; owns a deep copy of the caller's parameters.
// Moves hand the parameters over (a VARIANT moves by copying its bits).
struct PendingSubscription {
  TALQ::EFunctionType type = TALQ::FUNCTION_TYPE_NONE;
  // Set on a record of CPendingSubscriptions that no longer counts (cancelled,
  // taken away, or lost to a newer request); its key stays indexed.
  bool dropped = false;
  RequestKey key = 0;
  VARIANT params;

  PendingSubscription() { VariantInit(&params); }
  ~PendingSubscription() { VariantClear(&params); }
  PendingSubscription(PendingSubscription&& other) noexcept
      : type(other.type), dropped(other.dropped), key(other.key), params(other.params) {
    VariantInit(&other.params);
  }
  PendingSubscription& operator=(PendingSubscription&& other) noexcept {
    type = other.type;
    dropped = other.dropped;
    key = other.key;
    std::swap(params, other.params);
    return *this;
  }
  PendingSubscription(const PendingSubscription&) = delete;
  PendingSubscription& operator=(const PendingSubscription&) = delete;
};

// Subscriptions of distinct keys: records in arrival order (a deque, so that
// growing never moves them) and an open-addressing index key -> position.
// A dropped record keeps its place and its index entry; a later subscription
// of its key revives it. Not thread-safe: CPendingRequests guards it.
class CPendingSubscriptions {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Records Clear keeps as room (about 160 KB).
  static constexpr size_t kRoomKept = 4096;

  CPendingSubscriptions() = default;
  CPendingSubscriptions(const CPendingSubscriptions&) = delete;
  CPendingSubscriptions& operator=(const CPendingSubscriptions&) = delete;

  // Records that count (not dropped).
  size_t size() const { return m_live; }
  bool empty() const { return m_live == 0; }
  // Records in place, dropped ones included: positions 0 to Positions() - 1.
  size_t Positions() const { return m_count; }
  PendingSubscription& at(size_t pos) { return m_records[pos]; }

  // Position of `key`'s record, dropped or not, or kNone.
  size_t Find(RequestKey key) const;
  // Makes room for `n` more keys; throws std::bad_alloc, leaving this as it was.
  void Reserve(size_t n);
  // A record for `key` (not indexed yet), live, with empty parameters, in
  // room made by Reserve. Returns its position.
  size_t AppendReserved(RequestKey key) noexcept;
  // Reserve(1) and AppendReserved.
  size_t Append(RequestKey key) {
    Reserve(1);
    return AppendReserved(key);
  }
  // Counts the record at `pos` (live or dropped) as live again, or drops it.
  void Revive(size_t pos) noexcept;
  void Drop(size_t pos) noexcept;

  // Calls f(record) for every live record in ascending key order. Returns
  // false, having called nothing, when the order can't be made (no memory).
  template <class F>
  bool ForEachInKeyOrder(F&& f) {
    return ForEachPositionInKeyOrder([this, &f](size_t pos) { f(m_records[pos]); });
  }
  // The same with each live record's position.
  template <class F>
  bool ForEachPositionInKeyOrder(F&& f);

  // Frees every record's parameters and empties the index. The records (up
  // to kRoomKept of them) stay as room for the next Append, and the index
  // keeps its table unless it is far larger than what was held (the table
  // is wiped by the next Reserve).
  void Clear() noexcept;
  void swap(CPendingSubscriptions& other) noexcept;

 private:
  struct Slot {
    uint32_t tag;
    uint32_t pos;  // kEmptySlot when unused
  };
  static constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

  size_t Home(RequestKey key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift); }
  static uint32_t Tag(RequestKey key) { return static_cast<uint32_t>(key ^ (key >> 32)); }
  void Rehash(size_t slots);

  std::deque<PendingSubscription> m_records;  // [0, m_count) in use, the rest room
  std::vector<Slot> m_slots;                  // a power of two, at most half used
  std::vector<uint32_t> m_order;              // scratch of ForEachInKeyOrder
  size_t m_count = 0;
  size_t m_live = 0;
  unsigned m_shift = 64;
  bool m_sorted = true;  // the records' keys ascend by position
  bool m_stale = false;  // the table still holds the entries of cleared records
};

template <class F>
bool CPendingSubscriptions::ForEachPositionInKeyOrder(F&& f) {
  if (m_sorted) {
    if (m_live == m_count) {
      // Nothing dropped: the positions are the order, and no record is read
      // (a large queue would otherwise be pulled through the cache twice).
      for (size_t pos = 0; pos < m_count; ++pos) f(pos);
    } else {
      for (size_t pos = 0; pos < m_count; ++pos) {
        if (!m_records[pos].dropped) f(pos);
      }
    }
    return true;
  }
  try {
    m_order.clear();
    m_order.reserve(m_live);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t pos = 0; pos < m_count; ++pos) {
    if (!m_records[pos].dropped) m_order.push_back(static_cast<uint32_t>(pos));
  }
  std::sort(m_order.begin(), m_order.end(),
            [this](uint32_t a, uint32_t b) { return m_records[a].key < m_records[b].key; });
  for (const uint32_t pos : m_order) f(static_cast<size_t>(pos));
  return true;
}

// A live subscription as it was last made; owns its parameters.
struct LiveSubscription {
  TALQ::EFunctionType type = TALQ::FUNCTION_TYPE_NONE;
  VARIANT params;

  LiveSubscription() { VariantInit(&params); }
  ~LiveSubscription() { VariantClear(&params); }
  LiveSubscription(const LiveSubscription&) = delete;
  LiveSubscription& operator=(const LiveSubscription&) = delete;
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

  // Queues again every live subscription that has none queued, with the
  // parameters it was last made with: for a daemon that knows nothing of
  // them (a new one, or the same after the connection was lost). It works in
  // steps of some thousand keys, each under the lock, so that the request
  // thread can send the first while the rest are queued: `wake`, when given,
  // is called after each step whose records landed in an empty queue (it
  // wakes the request thread). Returns true when any step did; the count
  // queued goes to *restored. A cancellation or subscription made meanwhile
  // wins. Throws std::bad_alloc or CAtlException (a copy's HRESULT) when a
  // record can't be made; those queued before it stay queued, `wake` is
  // called for them, and the restore is left unfinished: ResumeRestore goes
  // on from the key it failed at, and a retry is marked (TakeRetryPending).
  bool RestoreLive(size_t* restored, const std::function<void()>& wake = nullptr);
  // Goes on with an unfinished restore, from the key it failed at; false
  // (and *restored 0) when none is unfinished. Throws as RestoreLive does,
  // leaving the restore unfinished again.
  bool ResumeRestore(size_t* restored);
  // Live subscriptions kept for a restore.
  size_t LiveSubscriptions();

  using Subscriptions = CPendingSubscriptions;
  using Cancellations = std::map<RequestKey, PendingCancel>;

  // Empties the subscription queue into `into` (which must be empty).
  // Subscriptions whose key has a cancellation queued stay queued for the
  // next flush, which sends that cancellation first; TakeHeldBack then says
  // so. Throws std::bad_alloc when those can't be set apart; the queue is
  // then as it was.
  void TakeSubscriptions(Subscriptions& into);
  // Empties the cancellation queue and returns its records.
  Cancellations TakeCancellations();

  // Puts back records taken by a flush that could not send them, and marks a
  // retry (TakeRetryPending). A record put back loses only to requests of its
  // key queued since it was taken: a newer subscription, or a cancellation.
  // Leaves `records` empty.
  void PutBackSubscriptions(Subscriptions& records) noexcept;
  // A cancellation put back loses to a newer cancellation of its key.
  void PutBackCancellations(Cancellations records) noexcept;

  // Forgets the live subscriptions of `keys` that no message can carry (a
  // flush refused them), so that a restore does not send them again; a key
  // subscribed again since (its record queued) or cancelled is left alone.
  void ForgetRefused(const std::vector<RequestKey>& keys) noexcept;

  // Takes back the records of a flush that has encoded them: they are freed
  // (on the calling thread, outside the lock) and their emptied index is
  // kept for the next subscriptions. Leaves `records` empty.
  void RecycleSubscriptions(Subscriptions& records) noexcept;

  // True, once, after records were put back for a later flush.
  bool TakeRetryPending() { return m_retryPending.exchange(false); }

  // True, once, after TakeSubscriptions kept records behind a queued
  // cancellation of their key: the next flush should follow at once.
  bool TakeHeldBack() { return m_heldBack.exchange(false); }

  // Held by a flush from its first take to its last send: flushes on
  // several threads would otherwise deliver one key's requests out of order.
  TALQ::Tools::Mutex& FlushLock() OVLEN_RETURN_CAPABILITY(m_flushLock) { return m_flushLock; }

  // Numbers of queued records (for tests and diagnostics).
  size_t QueuedSubscriptions();
  // How many subscriptions the last TakeSubscriptions took.
  size_t LastTakenSubscriptions() const { return m_lastTaken.load(std::memory_order_relaxed); }
  size_t QueuedCancellations();

 private:
  // Restores live keys from `from` on (see RestoreLive).
  bool Restore(RequestKey from, size_t* restored, const std::function<void()>& wake);

  Subscriptions m_subscriptions OVLEN_GUARDED_BY(m_lock);
  // Records a failed flush put back; no key of theirs is in m_subscriptions
  // or has a cancellation queued. The next take sends them with the rest.
  Subscriptions m_putBack OVLEN_GUARDED_BY(m_lock);
  // An emptied container whose index table the next take passes on.
  Subscriptions m_spare OVLEN_GUARDED_BY(m_lock);
  Cancellations m_cancellations OVLEN_GUARDED_BY(m_lock);
  // Every subscription from its Subscribe to its Cancel.
  std::unordered_map<RequestKey, LiveSubscription> m_live OVLEN_GUARDED_BY(m_lock);
  TALQ::Tools::CriticalSection m_lock;
  // The first key a failed restore did not queue, while m_restoreUnfinished.
  RequestKey m_restoreFrom OVLEN_GUARDED_BY(m_lock) = 0;
  std::atomic<bool> m_restoreUnfinished{false};
  std::atomic<bool> m_retryPending{false};
  std::atomic<bool> m_heldBack{false};
  std::atomic<size_t> m_lastTaken{0};
  TALQ::Tools::Mutex m_flushLock;
};

#endif  // OVLEN_OVLENFUNCTIONBATCHER_INTERNAL_PENDINGREQUESTS_H_
