// The engine's NATS source: each topic's subject comes from its function
// type and parameters (Subjects.h), and a message on the subject sets the
// value of every topic that maps to it (Payload.h). Topics of all clients
// with one subject share one bus subscription, made with the subject's
// first topic and dropped with its last. A topic whose parameters give no
// valid subject is refused alone: an error line naming its key and why, a
// count, and no data for it. A bad payload is counted per subject and logged
// at most once a minute per subject; the topics keep their last good value.
// A new topic of a subject that has had a good value gets it at once.
//
// The connection is made in the background and kept (libnats reconnects);
// subscriptions made while the bus is away are sent when it is back. The
// bus is the clients' agent: when the connection goes every client is told
// that the agent failed, and when it is back that it is initialized. The
// MIRQ status is the bus's: 1 (pending) until the first connection, then 0
// (succeeded); kMirqBusUnreachable after the first try failed, and 0 once
// a later one succeeds. Between tries the pause doubles from 100 ms to 5 s.
// The subscriptions share libnats' delivery threads (its global message
// delivery, kDeliveryThreads of them), so that many subjects cost no thread
// each.
//
// With a key-value bucket (NatsSettings::kvBucket) a topic's subject is a
// key of the bucket instead: one watcher takes the bucket's changes (a
// consumer of its stream, from a known revision on), and a new key's current
// value is read at once. The watcher's consumer lives on one server only:
// when it is lost (no heartbeat for kWatcherSilence, a gap in its sequence,
// or a reconnection) the watcher is made again from the revision after the
// last one it had, so that no change is missed and the bucket is not read
// again. Meanwhile the clients are told the agent failed, and initialized
// once it is back; every topic is given its key's latest value again after
// a reconnection.
//
// A plain subject's messages go through the intake queue (IntakeQueue.h):
// parsed on libnats' delivery threads, applied kApplyBatch at a time under
// one hold of the locks, at most kMaxQueuedMessages waiting.
//
// Thread safety: the Source members are called with the engine's lock held
// (Source.h); Statistics from any thread. libnats' threads call the message
// and connection handlers; they take the engine's lock, then the source's
// own, in that order, as the engine's calls do. The queue's lock is never
// held with another.
#ifndef OVLEN_REFDAEMON_NATS_NATSSOURCE_H_
#define OVLEN_REFDAEMON_NATS_NATSSOURCE_H_

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "refdaemon/engine/Source.h"
#include "refdaemon/nats/IntakeQueue.h"
#include "refdaemon/nats/NatsSettings.h"
#include "refdaemon/nats/Payload.h"
#include "refdaemon/nats/Subjects.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::refdaemon::nats {

// The MIRQ status while the bus could not be reached (HRESULT_FROM_WIN32(
// ERROR_CONNECTION_REFUSED)).
inline constexpr HRESULT kMirqBusUnreachable = static_cast<HRESULT>(0x800704C9);

// The source's figures since it was made.
struct NatsStatistics {
  uint64_t messagesIn = 0;          // messages on subscribed subjects
  uint64_t bytesIn = 0;             // their payload bytes
  uint64_t badPayloads = 0;         // of those, not a value
  uint64_t refusedTopics = 0;       // topics whose parameters gave no subject
  uint64_t subjectsSubscribed = 0;  // subjects subscribed now
  uint64_t subscribeFailures = 0;   // subscriptions the client refused
  uint64_t reconnections = 0;       // times the connection came back
  uint64_t watcherResumes = 0;      // times the bucket's watcher was made again
  bool connected = false;
};

class NatsSource final : public Source {
 public:
  // Starts connecting (returns at once when the bus is down). Throws
  // std::runtime_error naming the cause when the client refuses the
  // settings.
  NatsSource(const SourceContext& context, NatsSettings settings);
  // Drops the subscriptions and the connection, and waits for libnats'
  // handlers to be done with this source.
  ~NatsSource() override;
  NatsSource(const NatsSource&) = delete;
  NatsSource& operator=(const NatsSource&) = delete;

  void Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) override OVLEN_NO_THREAD_SAFETY_ANALYSIS;
  void Wake() override { m_wake.notify_all(); }
  void TopicSubscribed(ProcessId process, ClientId client, LONG type, uint64_t key, const VARIANT& params) override;
  void TopicCancelled(ProcessId process, ClientId client, uint64_t key) noexcept override;
  void ClientGone(ProcessId process, ClientId client) noexcept override;
  bool AnswerMirq(ClientId client) override;

  NatsStatistics Statistics() const;

  // A bad payload of one subject is logged at most this often.
  static constexpr std::chrono::seconds kBadPayloadLogEvery{60};
  // The heartbeat asked of the watcher's consumer, and the silence after
  // which the watcher counts as lost.
  static constexpr std::chrono::milliseconds kWatcherHeartbeat{500};
  static constexpr std::chrono::milliseconds kWatcherSilence{1600};
  // Messages applied in one hold of the locks, and the most that wait.
  static constexpr size_t kApplyBatch = 1024;
  static constexpr size_t kMaxQueuedMessages = 65536;
  // libnats' delivery threads for all subscriptions.
  static constexpr int kDeliveryThreads = 4;

 private:
  using Clock = std::chrono::steady_clock;
  using Holder = std::tuple<ProcessId, ClientId, uint64_t>;  // a topic of a connection
  struct Subject {
    natsSubscription* subscription = nullptr;
    std::set<Holder> holders;
    bool haveValue = false;
    PayloadValue last;
    uint64_t badPayloads = 0;
    Clock::time_point lastBadLog{};
    bool loggedBad = false;
    uint64_t revision = 0;  // the bucket's revision of `last`; 0: plain subjects
  };
  // The bucket's watcher: the subscription its consumer delivers to.
  struct Watcher {
    natsSubscription* subscription = nullptr;
    uint64_t nextRevision = 0;  // the first not taken yet; 0: not known yet
    uint64_t delivered = 0;     // the consumer's sequence of its last message
    Clock::time_point heard{};  // its last message or heartbeat
    bool live = false;          // false: to be made (again)
    const wchar_t* lost = nullptr;  // why it was lost, to be logged
    uint64_t made = 0;              // times it was made
  };
  // A key's value read from the bucket.
  struct Fetched {
    std::string key;
    std::string payload;
    uint64_t revision;
  };
  using Subjects = std::map<std::string, Subject, std::less<>>;
  // A bad payload to log once the locks are released.
  struct BadPayload {
    std::string subject;
    uint64_t count = 0;
  };

  static void OnMessage(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* self);
  static void OnSubscriptionDone(void* self);
  static void OnDisconnected(natsConnection* connection, void* self);
  static void OnReconnected(natsConnection* connection, void* self);
  static void OnConnected(natsConnection* connection, void* self);
  static void OnClosed(natsConnection* connection, void* self);
  static int64_t ReconnectDelay(natsConnection* connection, int attempts, void* self);
  void Configure();
  void TellMirq(HRESULT code) noexcept OVLEN_REQUIRES(m_lock);
  void Deliver(std::string_view subject, std::string_view payload, uint64_t revision = 0);
  // A batch of the intake queue's messages, under one hold of the locks
  // (IntakeQueue::Apply).
  void ApplyArrivals(const IntakeQueue::Arrival* arrivals, size_t count) noexcept;
  // One message's effect; true when it was applied as a value. A bad one
  // that is due to be logged goes to *bad.
  bool Apply(std::string_view subject, size_t bytes, const PayloadValue& value, bool good, uint64_t revision,
             std::vector<BadPayload>* bad) OVLEN_REQUIRES(m_lock);
  static void LogBad(const std::vector<BadPayload>& bad);
  void Connection(bool connected, bool reconnected) noexcept;

  // The bucket's side, on the source thread without the locks: makes the
  // watcher, and reads the current values of new keys. False with the
  // reason when the server refused.
  void RunBucket(TALQ::Tools::UniqueLock& lock, const bool& stopping) OVLEN_NO_THREAD_SAFETY_ANALYSIS;
  bool MakeWatcher(std::string* why);
  // The values of `keys` into `got`; the keys not read yet when the server
  // refused, with the reason.
  std::vector<std::string> Fetch(std::vector<std::string> keys, std::vector<Fetched>* got, std::string* why);
  static void OnWatch(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* self);
  void Watched(natsSubscription* subscription, natsMsg* message);
  // The watcher is lost: the clients hear the agent failed. Wakes the
  // source thread to make it again.
  void LoseWatcher(const wchar_t* why) noexcept OVLEN_REQUIRES(m_lock);
  // Tells every client the agent's state when it changed.
  void TellAgent(bool up) noexcept OVLEN_REQUIRES(m_lock);
  void DropWatcher() noexcept OVLEN_REQUIRES(m_lock);
  // Gives every topic its subject's last value again (the engine's lock held).
  void RepeatValues() OVLEN_REQUIRES(m_lock);

  // Takes the topic off its subject; the subject's last topic drops the
  // subscription. Allocates nothing.
  void Release(const Holder& holder) noexcept OVLEN_REQUIRES(m_lock);
  // Unsubscribes; the subscription is freed when libnats is done with it.
  void Drop(Subjects::iterator subject) noexcept OVLEN_REQUIRES(m_lock);

  ClientProcesses& m_clients;  // the engine's: its lock is held for every use
  TALQ::Tools::Mutex& m_engineMutex;
  std::condition_variable& m_changed;
  Delivery& m_deliveries;
  std::condition_variable m_wake;
  const NatsSettings m_settings;

  natsOptions* m_options = nullptr;
  natsConnection* m_connection = nullptr;
  jsCtx* m_jetStream = nullptr;  // with a bucket; its calls on the source thread only
  const std::string m_stream;     // the bucket's stream, "KV_<bucket>"
  const std::string m_keyPrefix;  // its subjects', "$KV.<bucket>."

  mutable TALQ::Tools::Mutex m_lock;  // after the engine's
  Subjects m_subjects OVLEN_GUARDED_BY(m_lock);
  // m_subjects by hash, for the message path; views of its keys.
  std::unordered_map<std::string_view, Subject*> m_subjectIndex OVLEN_GUARDED_BY(m_lock);
  std::map<Holder, Subjects::iterator> m_topics OVLEN_GUARDED_BY(m_lock);
  NatsStatistics m_stats OVLEN_GUARDED_BY(m_lock);
  // Subscriptions libnats has not finished with, and whether its last
  // connection handler ran: the destructor waits for both.
  uint64_t m_openSubscriptions OVLEN_GUARDED_BY(m_lock) = 0;
  bool m_closed OVLEN_GUARDED_BY(m_lock) = false;
  bool m_closing OVLEN_GUARDED_BY(m_lock) = false;  // no more events to the clients
  bool m_firstFailed OVLEN_GUARDED_BY(m_lock) = false;
  std::set<ClientId> m_mirqWaiting OVLEN_GUARDED_BY(m_lock);  // told 0 when the bus comes
  bool m_agentUp OVLEN_GUARDED_BY(m_lock) = false;  // what the clients were told last
  Watcher m_watcher OVLEN_GUARDED_BY(m_lock);
  std::vector<std::string> m_toFetch OVLEN_GUARDED_BY(m_lock);  // new keys, their value to read
  std::condition_variable m_done;

  IntakeQueue m_intake;  // the plain subjects' messages
};

}  // namespace ovlen::refdaemon::nats

#endif  // OVLEN_REFDAEMON_NATS_NATSSOURCE_H_
