#include "OvlenFunctionBatcher/internal/PendingRequests.h"

#include <atlbase.h>

#include <utility>

#include "batcher/LogLines.h"
#include "batcher/ScopedOle.h"

namespace {

using ovlen::ScopedSafeArray;

// Puts `value` at (row, column) of a two-dimensional array.
HRESULT PutCell(SAFEARRAY* array, LONG row, LONG column, VARIANT* value) {
  LONG index[2] = {row, column};
  return SafeArrayPutElement(array, index, value);
}

// A rows x columns array of VARIANT with lower bounds 0, rows first.
SAFEARRAY* CreateBatchArray(size_t rows, ULONG columns) {
  SAFEARRAYBOUND bounds[2];
  bounds[0].cElements = static_cast<ULONG>(rows);
  bounds[0].lLbound = 0;
  bounds[1].cElements = columns;
  bounds[1].lLbound = 0;
  return SafeArrayCreate(VT_VARIANT, 2, bounds);
}

}  // namespace

CPendingRequests::CPendingRequests() : m_lock(0) {}

CPendingRequests::~CPendingRequests() = default;

void CPendingRequests::AddSubscription(TALQ::EFunctionType type, RequestKey key,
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
  {
    TALQ::Tools::MtSafe guard(m_lock);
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
}

void CPendingRequests::AddCancellation(RequestKey key, bool flag) {
  SubscriptionMap::node_type dropped;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    m_cancellations[key] = PendingCancel{key, flag};
    dropped = m_subscriptions.extract(key);
  }
  // The dropped subscription's parameters are freed outside the lock.
}

int CPendingRequests::DrainSubscriptions(VARIANT* out) {
  SubscriptionMap local;
  bool heldBack = false;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    local.swap(m_subscriptions);
    // A key cancelled after this flush drained its cancellations and then
    // subscribed again keeps its subscription queued: the cancellation must
    // reach the daemon first. Moving nodes allocates nothing.
    if (!m_cancellations.empty()) {
      if (m_cancellations.size() < local.size()) {
        for (const auto& cancelled : m_cancellations) {
          SubscriptionMap::node_type node = local.extract(cancelled.first);
          if (!node.empty()) m_subscriptions.insert(std::move(node));
        }
      } else {
        for (auto it = local.begin(); it != local.end();) {
          if (m_cancellations.count(it->first) != 0) {
            m_subscriptions.insert(local.extract(it++));
          } else {
            ++it;
          }
        }
      }
      heldBack = !m_subscriptions.empty();
    }
  }
  if (heldBack) m_heldBack.store(true);
  const size_t n = local.size();
  if (n == 0) return 0;

  ScopedSafeArray array(CreateBatchArray(n, 3));
  bool complete = array.get() != nullptr;
  LONG row = 0;
  for (auto it = local.begin(); complete && it != local.end(); ++it, ++row) {
    VARIANT type;
    type.vt = VT_I4;
    type.lVal = static_cast<LONG>(it->second.type);
    VARIANT key;
    key.vt = VT_UI8;
    key.ullVal = it->second.key;
    complete = SUCCEEDED(PutCell(array.get(), row, 0, &type)) &&
               SUCCEEDED(PutCell(array.get(), row, 1, &key)) &&
               SUCCEEDED(PutCell(array.get(), row, 2, &it->second.params));
  }
  if (!complete) {
    // Nothing is lost: the records wait for the next flush, unless a newer
    // subscription or a cancellation of the same key was queued meanwhile.
    // (No drained key had a cancellation queued at the drain, so one found
    // now came after it.)
    {
      TALQ::Tools::MtSafe guard(m_lock);
      for (auto it = local.begin(); it != local.end();) {
        if (m_subscriptions.count(it->first) == 0 && m_cancellations.count(it->first) == 0) {
          m_subscriptions.insert(local.extract(it++));
        } else {
          ++it;
        }
      }
    }
    m_retryPending.store(true);
    ovlen::LogErrorNoThrow("COvlenFunctionBatcher::SendRequestThread",
                           L"GetData batch could not be built; the subscriptions stay queued");
    return -1;
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array.release();
  return static_cast<int>(n);
}

int CPendingRequests::DrainCancellations(VARIANT* out) {
  CancelMap local;
  {
    TALQ::Tools::MtSafe guard(m_lock);
    local.swap(m_cancellations);
  }
  const size_t n = local.size();
  if (n == 0) return 0;

  ScopedSafeArray array(CreateBatchArray(n, 2));
  bool complete = array.get() != nullptr;
  LONG row = 0;
  for (auto it = local.begin(); complete && it != local.end(); ++it, ++row) {
    VARIANT key;
    key.vt = VT_UI8;
    key.ullVal = it->second.key;
    VARIANT flag;
    flag.vt = VT_BOOL;
    flag.boolVal = it->second.flag ? VARIANT_TRUE : VARIANT_FALSE;
    complete = SUCCEEDED(PutCell(array.get(), row, 0, &key)) &&
               SUCCEEDED(PutCell(array.get(), row, 1, &flag));
  }
  if (!complete) {
    {
      TALQ::Tools::MtSafe guard(m_lock);
      // A cancellation queued meanwhile for the same key is newer and wins.
      m_cancellations.merge(local);
    }
    m_retryPending.store(true);
    ovlen::LogErrorNoThrow("COvlenFunctionBatcher::SendRequestThread",
                           L"CancelTopics batch could not be built; the cancellations stay queued");
    return -1;
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array.release();
  return static_cast<int>(n);
}

size_t CPendingRequests::QueuedSubscriptions() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_subscriptions.size();
}

size_t CPendingRequests::QueuedCancellations() {
  TALQ::Tools::MtSafe guard(m_lock);
  return m_cancellations.size();
}
