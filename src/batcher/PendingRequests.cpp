#include "OvlenFunctionBatcher/internal/PendingRequests.h"

#include <atlbase.h>

#include <algorithm>
#include <new>
#include <utility>

// --- CPendingSubscriptions ----------------------------------------------------

size_t CPendingSubscriptions::Find(RequestKey key) const {
  // Without records the table may be stale (see Clear).
  if (m_count == 0) return kNone;
  const size_t mask = m_slots.size() - 1;
  const uint32_t tag = Tag(key);
  // At most half the slots are used, so the probe always meets an empty one.
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot slot = m_slots[i];
    if (slot.pos == kEmptySlot) return kNone;
    if (slot.tag == tag && m_records[slot.pos].key == key) return slot.pos;
  }
}

void CPendingSubscriptions::Reserve(size_t n) {
  if (m_stale) {
    std::fill(m_slots.begin(), m_slots.end(), Slot{0, kEmptySlot});
    m_stale = false;
  }
  // Both steps either succeed or leave things as they were.
  if ((m_count + n) * 2 > m_slots.size()) {
    size_t slots = m_slots.empty() ? 16 : m_slots.size();
    while ((m_count + n) * 2 > slots) slots *= 2;
    Rehash(slots);
  }
  if (m_records.size() >= m_count + n) return;
  if (m_records.size() + 1 == m_count + n) {
    m_records.emplace_back();  // the common case, one more: cheaper than resize
  } else {
    m_records.resize(m_count + n);
  }
}

size_t CPendingSubscriptions::AppendReserved(RequestKey key) noexcept {
  const size_t pos = m_count++;
  PendingSubscription& record = m_records[pos];
  record.key = key;
  record.dropped = false;
  if (pos > 0 && key < m_records[pos - 1].key) m_sorted = false;
  const size_t mask = m_slots.size() - 1;
  size_t i = Home(key);
  while (m_slots[i].pos != kEmptySlot) i = (i + 1) & mask;
  m_slots[i] = Slot{Tag(key), static_cast<uint32_t>(pos)};
  ++m_live;
  return pos;
}

void CPendingSubscriptions::Revive(size_t pos) noexcept {
  if (!m_records[pos].dropped) return;
  m_records[pos].dropped = false;
  ++m_live;
}

void CPendingSubscriptions::Drop(size_t pos) noexcept {
  if (m_records[pos].dropped) return;
  m_records[pos].dropped = true;
  --m_live;
}

void CPendingSubscriptions::Rehash(size_t slots) {
  std::vector<Slot> fresh(slots, Slot{0, kEmptySlot});
  unsigned shift = 64;
  for (size_t s = slots; s > 1; s /= 2) --shift;
  m_slots.swap(fresh);
  m_shift = shift;
  m_stale = false;
  const size_t mask = slots - 1;
  for (size_t pos = 0; pos < m_count; ++pos) {
    const RequestKey key = m_records[pos].key;
    size_t i = Home(key);
    while (m_slots[i].pos != kEmptySlot) i = (i + 1) & mask;
    m_slots[i] = Slot{Tag(key), static_cast<uint32_t>(pos)};
  }
}

void CPendingSubscriptions::Clear() noexcept {
  if (m_slots.size() > 1024 && m_slots.size() > 16 * m_count) {
    // Far larger than this use needed (a burst has passed): let it go.
    std::vector<Slot>().swap(m_slots);
    m_shift = 64;
    m_stale = false;
  } else if (!m_slots.empty()) {
    // Emptied by the next Reserve, on the thread that fills the table again:
    // its cache lines need not travel to this thread and back.
    m_stale = true;
  }
  if (m_order.capacity() > 1024 && m_order.capacity() > 16 * m_count) std::vector<uint32_t>().swap(m_order);
  // The records stay as room for the next subscriptions, up to a bound: a
  // queue refilled at a steady rate then allocates nothing, and its blocks
  // are not freed on the flushing thread to be allocated again on the
  // subscribing one. Those beyond the bound (a burst) are freed.
  if (m_records.size() > kRoomKept) m_records.resize(kRoomKept);
  const size_t used = std::min(m_count, m_records.size());
  for (size_t pos = 0; pos < used; ++pos) VariantClear(&m_records[pos].params);
  m_count = 0;
  m_live = 0;
  m_sorted = true;
}

void CPendingSubscriptions::swap(CPendingSubscriptions& other) noexcept {
  m_records.swap(other.m_records);
  m_slots.swap(other.m_slots);
  m_order.swap(other.m_order);
  std::swap(m_count, other.m_count);
  std::swap(m_live, other.m_live);
  std::swap(m_shift, other.m_shift);
  std::swap(m_sorted, other.m_sorted);
  std::swap(m_stale, other.m_stale);
}

// --- CPendingRequests ---------------------------------------------------------

CPendingRequests::CPendingRequests() : m_lock(0) {}

CPendingRequests::~CPendingRequests() = default;

bool CPendingRequests::AddSubscription(TALQ::EFunctionType type, RequestKey key,
                                       const VARIANT* params) {
  // The copy is made before the lock, so that a failure leaves the queue alone.
  PendingSubscription local;
  local.type = type;
  local.key = key;
  // A by-reference value is copied from what it refers to: the caller's
  // memory may be gone by the time the batch is built. (Some SDKs declare the
  // source without const; it is only read.)
  HRESULT hr = VariantCopyInd(&local.params, const_cast<VARIANT*>(params));
  if (FAILED(hr)) {
    local.params.vt = VT_ERROR;
    local.params.scode = hr;
    AtlThrow(hr);
  }
  // The copy kept for a restore, made before the lock too.
  LiveSubscription kept;
  hr = VariantCopy(&kept.params, &local.params);
  if (FAILED(hr)) AtlThrow(hr);
  bool wasEmpty;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    wasEmpty = m_subscriptions.empty() && m_putBack.empty();
    // The restore entry first: if it can't be made (std::bad_alloc) nothing
    // has changed yet; if the queue then can't grow, a new entry goes again.
    const auto [live, inserted] = m_live.try_emplace(key);
    // A put-back record of the key folds with this one where it is; otherwise
    // the key's record in the queue, live or dropped, or a new one (which may
    // throw std::bad_alloc, leaving the queue as it was).
    Subscriptions* queue = &m_putBack;
    size_t pos = m_putBack.Find(key);
    if (pos == Subscriptions::kNone || m_putBack.at(pos).dropped) {
      queue = &m_subscriptions;
      pos = m_subscriptions.Find(key);
      if (pos == Subscriptions::kNone) {
        try {
          pos = m_subscriptions.Append(key);
        } catch (...) {
          if (inserted) m_live.erase(live);
          throw;
        }
      }
    }
    live->second.type = type;
    std::swap(live->second.params, kept.params);
    // The complete record then moves in by swapping the VARIANT, which can't
    // fail, so no half-built record is ever queued.
    PendingSubscription& queued = queue->at(pos);
    queued.type = local.type;
    std::swap(queued.params, local.params);
    queue->Revive(pos);
  }
  // `local` now holds the parameters that were replaced; they are freed here,
  // outside the lock.
  return wasEmpty;
}

bool CPendingRequests::AddCancellation(RequestKey key, bool flag) {
  PendingSubscription dropped[2];
  decltype(m_live)::node_type gone;
  bool wasEmpty;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    wasEmpty = m_cancellations.empty();
    m_cancellations[key] = PendingCancel{key, flag};
    gone = m_live.extract(key);
    Subscriptions* queues[2] = {&m_subscriptions, &m_putBack};
    for (int q = 0; q < 2; ++q) {
      const size_t pos = queues[q]->Find(key);
      if (pos == Subscriptions::kNone || queues[q]->at(pos).dropped) continue;
      std::swap(dropped[q].params, queues[q]->at(pos).params);
      queues[q]->Drop(pos);
    }
  }
  // The dropped subscriptions' parameters are freed outside the lock.
  return wasEmpty;
}

bool CPendingRequests::RestoreLive(size_t* restored, const std::function<void()>& wake) {
  // A restore of every key supersedes one left unfinished.
  m_restoreUnfinished.store(false);
  return Restore(0, restored, wake);
}

bool CPendingRequests::ResumeRestore(size_t* restored) {
  *restored = 0;
  // Read first: every flush asks, and almost never is one unfinished.
  if (!m_restoreUnfinished.load() || !m_restoreUnfinished.exchange(false)) return false;
  RequestKey from = 0;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    from = m_restoreFrom;
  }
  Restore(from, restored, nullptr);
  return true;
}

bool CPendingRequests::Restore(RequestKey from, size_t* restored, const std::function<void()>& wake) {
  *restored = 0;
  // The keys live now from `from` on; each is queued in its step with what
  // it holds then. `next` is the first of them not queued yet: should a
  // record not be made, the restore goes on from there later, since every
  // key it did not queue would otherwise stay unknown to the daemon until
  // the next reconnection.
  std::vector<RequestKey> keys;
  size_t next = 0;
  bool landedInEmpty = false;
  try {
    {
      TALQ::Tools::MtSafe guard(m_lock);
      keys.reserve(m_live.size());
      for (const auto& entry : m_live) {
        if (entry.first >= from) keys.push_back(entry.first);
      }
    }
    // In key order, as a burst arrives: the batches need no sort, and the
    // daemon inserts its topics in order.
    std::sort(keys.begin(), keys.end());
    // Steps of a few thousand keys, each under the lock on its own: the
    // request thread sends the first while the next are queued, and a
    // Subscribe or Cancel waits for one step at most. A key cancelled before
    // its step is gone from m_live; one subscribed again has its latest
    // record queued.
    constexpr size_t kStep = 16384;
    for (size_t begin = 0; begin < keys.size(); begin += kStep) {
      const size_t end = keys.size() - begin > kStep ? begin + kStep : keys.size();
      bool wasEmpty = false;
      size_t queuedNow = 0;
      {
        TALQ::Tools::MtSafe guard(m_lock);
        wasEmpty = m_subscriptions.empty() && m_putBack.empty();
        // With nothing queued (the usual case) no key needs looking up in
        // the queues, and the index is sized once.
        const bool lookUp = m_subscriptions.Positions() > 0 || m_putBack.Positions() > 0;
        if (!lookUp) m_subscriptions.Reserve(end - begin);
        for (size_t i = begin; i < end; ++i, next = i) {
          const RequestKey key = keys[i];
          const auto live = m_live.find(key);
          if (live == m_live.end()) continue;  // cancelled meanwhile
          size_t pos = Subscriptions::kNone;
          if (lookUp) {
            const size_t back = m_putBack.Find(key);
            if (back != Subscriptions::kNone && !m_putBack.at(back).dropped) continue;
            pos = m_subscriptions.Find(key);
            if (pos != Subscriptions::kNone && !m_subscriptions.at(pos).dropped) continue;  // its latest is queued
          }
          PendingSubscription copy;
          const HRESULT hr = VariantCopy(&copy.params, &live->second.params);
          if (FAILED(hr)) AtlThrow(hr);
          if (pos == Subscriptions::kNone) {
            pos = lookUp ? m_subscriptions.Append(key) : m_subscriptions.AppendReserved(key);
          }
          PendingSubscription& queued = m_subscriptions.at(pos);
          queued.type = live->second.type;
          std::swap(queued.params, copy.params);
          m_subscriptions.Revive(pos);
          ++queuedNow;
          ++*restored;
        }
      }
      if (wasEmpty && queuedNow > 0) {
        landedInEmpty = true;
        if (wake) wake();
      }
    }
  } catch (...) {
    {
      TALQ::Tools::MtSafe guard(m_lock);
      m_restoreFrom = next < keys.size() ? keys[next] : from;
    }
    m_restoreUnfinished.store(true);
    m_retryPending.store(true);
    // What the failed step queued is flushed (and the rest retried) at once.
    if (wake) wake();
    throw;
  }
  return landedInEmpty;
}

size_t CPendingRequests::LiveSubscriptions() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_live.size();
}

void CPendingRequests::TakeSubscriptions(Subscriptions& into) {
  bool heldBack = false;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    // A key cancelled after this flush took its cancellations and then
    // subscribed again keeps its subscription queued: the cancellation must
    // reach the daemon first.
    const auto held = [this](const PendingSubscription& record) OVLEN_REQUIRES(m_lock) {
      return !m_cancellations.empty() && m_cancellations.count(record.key) != 0;
    };
    if (!m_putBack.empty()) {
      // Records of a failed flush go out with everything queued since.
      // Room is made first, so that a failure changes nothing.
      size_t moving = 0;
      for (size_t pos = 0; pos < m_subscriptions.Positions(); ++pos) {
        const PendingSubscription& record = m_subscriptions.at(pos);
        if (!record.dropped && !held(record)) ++moving;
      }
      m_putBack.Reserve(moving);
      for (size_t pos = 0; pos < m_subscriptions.Positions(); ++pos) {
        PendingSubscription& record = m_subscriptions.at(pos);
        if (record.dropped || held(record)) continue;
        // A put-back record of the key (dropped, or older) takes the newer
        // one in its place: a key is never held twice.
        size_t at = m_putBack.Find(record.key);
        if (at == Subscriptions::kNone) at = m_putBack.AppendReserved(record.key);
        PendingSubscription& merged = m_putBack.at(at);
        merged.type = record.type;
        std::swap(merged.params, record.params);
        m_putBack.Revive(at);
        m_subscriptions.Drop(pos);
      }
      into.swap(m_putBack);
      heldBack = !m_subscriptions.empty();
    } else if (m_cancellations.empty() || m_subscriptions.empty()) {
      into.swap(m_subscriptions);
      m_subscriptions.swap(m_spare);
    } else {
      // Those held back move to a queue of their own, the rest is taken.
      std::vector<size_t> kept;
      if (m_cancellations.size() < m_subscriptions.size()) {
        for (const auto& cancelled : m_cancellations) {
          const size_t pos = m_subscriptions.Find(cancelled.first);
          if (pos != Subscriptions::kNone && !m_subscriptions.at(pos).dropped) kept.push_back(pos);
        }
      } else {
        for (size_t pos = 0; pos < m_subscriptions.Positions(); ++pos) {
          const PendingSubscription& record = m_subscriptions.at(pos);
          if (!record.dropped && held(record)) kept.push_back(pos);
        }
      }
      if (!kept.empty()) {
        m_spare.Reserve(kept.size());
        for (const size_t pos : kept) {
          PendingSubscription& record = m_subscriptions.at(pos);
          m_spare.at(m_spare.AppendReserved(record.key)) = std::move(record);
          m_subscriptions.Drop(pos);
        }
        heldBack = true;
      }
      into.swap(m_subscriptions);
      m_subscriptions.swap(m_spare);
    }
  }
  if (heldBack) m_heldBack.store(true);
  m_lastTaken.store(into.size(), std::memory_order_relaxed);
}

CPendingRequests::Cancellations CPendingRequests::TakeCancellations() {
  Cancellations taken;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    taken.swap(m_cancellations);
  }
  return taken;
}

void CPendingRequests::PutBackSubscriptions(Subscriptions& records) noexcept {
  {
    TALQ::Tools::MtSafe guard(m_lock);
    // No record was taken while its key had a cancellation queued (those
    // stay behind), so a cancellation found now came later and wins, as does
    // a newer subscription. What lost is freed with the records, later.
    for (size_t pos = 0; pos < records.Positions(); ++pos) {
      const RequestKey key = records.at(pos).key;
      const size_t newer = m_subscriptions.Find(key);
      if ((newer != Subscriptions::kNone && !m_subscriptions.at(newer).dropped) ||
          m_cancellations.count(key) != 0) {
        records.Drop(pos);
      }
    }
    // Every take empties m_putBack and one flush runs at a time, so the slot
    // is free: putting back moves nothing.
    m_putBack.swap(records);
  }
  m_retryPending.store(true);
  // Should the slot have held records (a put-back without its take), they
  // are in `records` now; they are taken back in as far as memory allows.
  if (!records.empty()) {
    TALQ::Tools::MtSafe guard(m_lock);
    try {
      m_putBack.Reserve(records.size());
      for (size_t pos = 0; pos < records.Positions(); ++pos) {
        PendingSubscription& record = records.at(pos);
        if (record.dropped) continue;
        size_t at = m_putBack.Find(record.key);
        if (at == Subscriptions::kNone) {
          at = m_putBack.AppendReserved(record.key);
        } else if (!m_putBack.at(at).dropped) {
          continue;  // the slot's record is the newer one
        }
        m_putBack.at(at).type = record.type;
        std::swap(m_putBack.at(at).params, record.params);
        m_putBack.Revive(at);
      }
    } catch (const std::bad_alloc&) {
    }
  }
}

void CPendingRequests::PutBackCancellations(Cancellations records) noexcept {
  {
    TALQ::Tools::MtSafe guard(m_lock);
    // A cancellation queued meanwhile for the same key is newer and wins.
    m_cancellations.merge(records);
  }
  m_retryPending.store(true);
}

void CPendingRequests::ForgetRefused(const std::vector<RequestKey>& keys) noexcept {
  if (keys.empty()) return;
  std::vector<decltype(m_live)::node_type> gone;
  try {
    gone.reserve(keys.size());
  } catch (const std::bad_alloc&) {
    return;  // they stay live; a restore refuses them again
  }
  {
    TALQ::Tools::MtSafe guard(m_lock);
    const auto queued = [](Subscriptions& queue, RequestKey key) {
      const size_t pos = queue.Find(key);
      return pos != Subscriptions::kNone && !queue.at(pos).dropped;
    };
    for (const RequestKey key : keys) {
      if (queued(m_subscriptions, key) || queued(m_putBack, key)) continue;
      auto node = m_live.extract(key);
      if (!node.empty()) gone.push_back(std::move(node));
    }
  }
  // Their parameters are freed here, outside the lock.
}

void CPendingRequests::RecycleSubscriptions(Subscriptions& records) noexcept {
  records.Clear();
  {
    TALQ::Tools::MtSafe guard(m_lock);
    m_spare.swap(records);
  }
  // `records` holds the earlier spare, if any; it goes here, outside the lock.
  records.Clear();
}

size_t CPendingRequests::QueuedSubscriptions() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_subscriptions.size() + m_putBack.size();
}

size_t CPendingRequests::QueuedCancellations() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_cancellations.size();
}
