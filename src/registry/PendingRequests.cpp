#include "OvlenFunctionBatcher/internal/PendingRequests.h"

#include <atlbase.h>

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
    // A new node may throw std::bad_alloc, leaving the map as it was. The
    // complete record then moves in by swapping the VARIANT, which can't
    // fail, so no half-built record is ever queued.
    PendingSubscription& queued = m_subscriptions.try_emplace(key).first->second;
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

size_t CPendingRequests::QueuedSubscriptions() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_subscriptions.size();
}

size_t CPendingRequests::QueuedCancellations() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_cancellations.size();
}
