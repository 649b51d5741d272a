#include "OvlenFunctionBatcher/internal/PendingRequests.h"

#include <atlbase.h>

#include <iterator>
#include <new>
#include <tuple>
#include <utility>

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
  bool wasEmpty;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    wasEmpty = m_subscriptions.empty();
    auto it = m_subscriptions.lower_bound(key);
    if (it == m_subscriptions.end() || it->first != key) {
      if (!m_spareNodes.empty()) {
        // A node a flush gave back: no allocation, and nothing can fail.
        Subscriptions::node_type node = std::move(m_spareNodes.back());
        m_spareNodes.pop_back();
        node.key() = key;
        it = m_subscriptions.insert(it, std::move(node));
      } else {
        // A new node may throw std::bad_alloc, leaving the map as it was.
        it = m_subscriptions.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key),
                                          std::forward_as_tuple());
      }
    }
    // The complete record moves in by swapping the VARIANT, which can't
    // fail, so no half-built record is ever queued.
    PendingSubscription& queued = it->second;
    queued.type = local.type;
    queued.key = local.key;
    std::swap(queued.params, local.params);
  }
  // `local` now holds the parameters that were replaced; they are freed here,
  // outside the lock.
  return wasEmpty;
}

bool CPendingRequests::AddCancellation(RequestKey key, bool flag) {
  Subscriptions::node_type dropped;
  bool wasEmpty;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    wasEmpty = m_cancellations.empty();
    m_cancellations[key] = PendingCancel{key, flag};
    dropped = m_subscriptions.extract(key);
  }
  // The dropped subscription's parameters are freed outside the lock.
  return wasEmpty;
}

CPendingRequests::Subscriptions CPendingRequests::TakeSubscriptions() {
  Subscriptions taken;
  bool heldBack = false;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    taken.swap(m_subscriptions);
    // A key cancelled after this flush took its cancellations and then
    // subscribed again keeps its subscription queued: the cancellation must
    // reach the daemon first. Moving nodes allocates nothing.
    if (!m_cancellations.empty()) {
      if (m_cancellations.size() < taken.size()) {
        for (const auto& cancelled : m_cancellations) {
          Subscriptions::node_type node = taken.extract(cancelled.first);
          if (!node.empty()) m_subscriptions.insert(std::move(node));
        }
      } else {
        for (auto it = taken.begin(); it != taken.end();) {
          if (m_cancellations.count(it->first) != 0) {
            m_subscriptions.insert(taken.extract(it++));
          } else {
            ++it;
          }
        }
      }
      heldBack = !m_subscriptions.empty();
    }
  }
  if (heldBack) m_heldBack.store(true);
  m_lastTaken.store(taken.size(), std::memory_order_relaxed);
  return taken;
}

CPendingRequests::Cancellations CPendingRequests::TakeCancellations() {
  Cancellations taken;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    taken.swap(m_cancellations);
  }
  return taken;
}

void CPendingRequests::PutBackSubscriptions(Subscriptions records) noexcept {
  {
    TALQ::Tools::MtSafe guard(m_lock);
    // No record was taken while its key had a cancellation queued (those
    // stay behind), so a cancellation found now came later and wins, as does
    // a newer subscription.
    for (auto it = records.begin(); it != records.end();) {
      if (m_subscriptions.count(it->first) == 0 && m_cancellations.count(it->first) == 0) {
        m_subscriptions.insert(records.extract(it++));
      } else {
        ++it;
      }
    }
  }
  m_retryPending.store(true);
  // What lost is freed here, outside the lock.
}

void CPendingRequests::PutBackCancellations(Cancellations records) noexcept {
  {
    TALQ::Tools::MtSafe guard(m_lock);
    // A cancellation queued meanwhile for the same key is newer and wins.
    m_cancellations.merge(records);
  }
  m_retryPending.store(true);
}

void CPendingRequests::RecycleSubscriptions(Subscriptions records) noexcept {
  // The scratch list keeps its capacity from the last flush, so that a
  // steady stream of flushes allocates nothing here either.
  Nodes nodes;
  nodes.swap(m_recycling);
  if (nodes.capacity() < records.size()) {
    try {
      nodes.reserve(records.size());
    } catch (const std::bad_alloc&) {
      return;  // the records are simply freed
    }
  }
  const size_t count = records.size();
  // Emptied from the back, so that the next subscriptions, taking nodes from
  // the end of the list, get them in the order they had (ascending keys stay
  // ascending in memory). An end of the tree barely rebalances.
  while (!records.empty()) {
    Subscriptions::node_type node = records.extract(std::prev(records.end()));
    VariantClear(&node.mapped().params);
    nodes.push_back(std::move(node));
  }
  {
    TALQ::Tools::MtSafe guard(m_lock);
    m_spareNodes.swap(nodes);
  }
  // `nodes` now holds the unused nodes of the earlier flush: freed here,
  // outside the lock. Its buffer is kept unless it is far larger than this
  // flush needed.
  nodes.clear();
  if (nodes.capacity() <= 2 * count + 64) m_recycling.swap(nodes);
}

size_t CPendingRequests::SpareNodes() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_spareNodes.size();
}

size_t CPendingRequests::QueuedSubscriptions() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_subscriptions.size();
}

size_t CPendingRequests::QueuedCancellations() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_cancellations.size();
}
