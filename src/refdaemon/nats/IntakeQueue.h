// The plain subjects' messages on their way from libnats' delivery threads
// to the engine. A message is parsed on the delivery thread that brings it
// and queued; whichever delivery thread finds nobody applying the queue
// applies it, a batch at a time through the owner's apply function, until
// it is empty. So a busy bus costs the owner one hold of its locks per
// batch, not per message, and no thread is woken for it; one thread
// applies at a time, in arrival order. A thread that finds the queue full
// waits for room (libnats then holds the rest, as it does for a slow
// handler).
//
// Thread safety: Arrive from any of libnats' delivery threads. The apply
// function runs on one of them at a time, without the queue's lock; the
// queue's lock is never held with another. The owner keeps the queue until
// no delivery thread can call Arrive any more.
#ifndef OVLEN_REFDAEMON_NATS_INTAKEQUEUE_H_
#define OVLEN_REFDAEMON_NATS_INTAKEQUEUE_H_

#include <nats/nats.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <vector>

#include "refdaemon/nats/Payload.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::refdaemon::nats {

class IntakeQueue {
 public:
  // A message, parsed, waiting to be applied; the queue owns the message
  // (its subject and payload).
  struct Arrival {
    natsMsg* message = nullptr;
    PayloadValue value;
    bool good = false;
  };
  // Applies `count` arrivals, in order; must not throw. The messages are
  // freed when it returns.
  using Apply = std::function<void(const Arrival* arrivals, size_t count)>;

  // `batch`: the most arrivals handed to `apply` at once; `maxQueued`: the
  // most that wait while a batch is applied.
  IntakeQueue(size_t batch, size_t maxQueued, Apply apply);
  IntakeQueue(const IntakeQueue&) = delete;
  IntakeQueue& operator=(const IntakeQueue&) = delete;

  // Takes the message: parses and queues it, then applies the queue unless
  // another thread does. A message that cannot be queued (no memory) is
  // logged and freed.
  void Arrive(natsMsg* message);

 private:
  // Applies the queue until it is empty, then frees the messages.
  void ApplyQueued() noexcept;

  const size_t m_batch;
  const size_t m_maxQueued;
  const Apply m_apply;

  TALQ::Tools::Mutex m_lock;  // alone, never with another
  std::vector<Arrival> m_queue OVLEN_GUARDED_BY(m_lock);
  bool m_applying OVLEN_GUARDED_BY(m_lock) = false;  // a thread applies the queue
  size_t m_waitingForRoom OVLEN_GUARDED_BY(m_lock) = 0;
  std::condition_variable m_room;
};

}  // namespace ovlen::refdaemon::nats

#endif  // OVLEN_REFDAEMON_NATS_INTAKEQUEUE_H_
