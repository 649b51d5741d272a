/*
 * Collects incoming NATS messages from the threads that deliver them and applies them in batches,
 * in queue order. Arrive parses and queues a message; the first thread to find nobody applying
 * becomes the applier and drains the queue in ApplyQueued, while others just leave theirs or wait
 * for room.
 */
#include "refdaemon/nats/IntakeQueue.h"

#include <algorithm>
#include <string>
#include <utility>

#include "refdaemon/engine/Engine.h"
#include "refdaemon/engine/Faults.h"

namespace ovlen::refdaemon::nats {

IntakeQueue::IntakeQueue(size_t batch, size_t maxQueued, Apply apply)
    : m_batch(batch), m_maxQueued(maxQueued), m_apply(std::move(apply)) {}

void IntakeQueue::Arrive(natsMsg* message) {
  Arrival arrival;
  arrival.message = message;
  const std::string_view payload(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
  arrival.good = ParsePayload(payload, &arrival.value);
  if (arrival.good && arrival.value.micros == 0) arrival.value.micros = Engine::NowMicros();
  {
    TALQ::Tools::UniqueLock lock(m_lock);
    // Waits only while another thread applies; otherwise this thread is the one that will make
    // room.
    if (m_applying && m_queue.size() >= m_maxQueued) {
      ++m_waitingForRoom;
      m_room.wait(lock.Native(),
                  [&]() OVLEN_REQUIRES(m_lock) { return !m_applying || m_queue.size() < m_maxQueued; });
      --m_waitingForRoom;
    }
    try {
      m_queue.push_back(arrival);
    } catch (...) {
      lock.unlock();
      const char* subject = natsMsg_GetSubject(message);
      LogFailure(L"NatsSource::OnMessage", std::wstring(subject, subject + std::char_traits<char>::length(subject)),
                 L": message dropped", CurrentFailure());
      natsMsg_Destroy(message);
      return;
    }
    if (m_applying) return;
    m_applying = true;
  }
  ApplyQueued();
}

void IntakeQueue::ApplyQueued() noexcept {
  std::vector<Arrival> batch;
  for (;;) {
    {
      TALQ::Tools::LockGuard lock(m_lock);
      if (m_queue.empty()) {
        // Cleared under the same lock as the empty check, or a message queued in between would be
        // left with no applier.
        m_applying = false;
        if (m_waitingForRoom != 0) m_room.notify_all();
        return;
      }
      batch.swap(m_queue);
      if (m_waitingForRoom != 0) m_room.notify_all();
    }
    // With a batch of 4, 10 arrivals go as 4, 4 and 2. Messages are destroyed only after their
    // batch is applied.
    for (size_t from = 0; from < batch.size(); from += m_batch) {
      const size_t count = std::min(batch.size() - from, m_batch);
      m_apply(batch.data() + from, count);
      for (size_t i = from; i < from + count; ++i) natsMsg_Destroy(batch[i].message);
    }
    batch.clear();
  }
}

}  // namespace ovlen::refdaemon::nats
