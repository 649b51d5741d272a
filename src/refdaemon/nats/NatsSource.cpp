/*
 * Feeds topics' values from NATS into the clients' stores, either from plain subjects or from the
 * keys of a JetStream key-value bucket. Topics with the same subject share one entry in
 * m_subjects, which lives as long as it has holders. Plain messages come through the intake queue
 * to ApplyArrivals; bucket values come from a watcher and from single reads, through Deliver; both
 * end in Apply. RunBucket keeps the watcher alive and reads the keys' first values. Where both
 * locks are needed, m_engineMutex is taken before m_lock.
 */
#include "refdaemon/nats/NatsSource.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "protocol/Messages.h"
#include "refdaemon/engine/Catalogue.h"
#include "refdaemon/engine/Faults.h"

namespace ovlen::refdaemon::nats {

namespace {

// Widens byte by byte without decoding, which suits ASCII text such as libnats' status texts.
std::wstring Widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// Fails with the client's reason.
void Check(natsStatus status, const char* what) {
  if (status == NATS_OK) return;
  throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

// The server's reason for a refused JetStream call.
std::string Reason(natsStatus status, jsErrCode code) {
  std::string text = natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

int64_t Nanos(std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count(); }

// A key's message that deletes or purges it holds no value.
bool Removes(natsMsg* message) {
  // The header's presence decides; its value is not looked at.
  const char* operation = nullptr;
  return natsMsgHeader_Get(message, "KV-Operation", &operation) == NATS_OK;
}

// Keys read from the bucket in one go, between looks at `stopping`.
constexpr size_t kFetchChunk = 256;

}  // namespace

NatsSource::NatsSource(const SourceContext& context, NatsSettings settings)
    : m_clients(context.clients),
      m_engineMutex(context.mutex),
      m_changed(context.changed),
      m_deliveries(context.deliveries),
      m_settings(std::move(settings)),
      m_stream("KV_" + m_settings.kvBucket),
      m_keyPrefix("$KV." + m_settings.kvBucket + "."),
      m_intake(kApplyBatch, kMaxQueuedMessages,
               [this](const IntakeQueue::Arrival* arrivals, size_t count) { ApplyArrivals(arrivals, count); }) {
  // The destructor does not run for an object whose constructor throws, so the catch block frees
  // what was made so far.
  try {
    Configure();
    const natsStatus connected = natsConnection_Connect(&m_connection, m_options);
    // The JetStream context is made even while the first connect is still being retried, because
    // RunBucket uses it as soon as the connection is up.
    if (!m_settings.kvBucket.empty() && (connected == NATS_OK || connected == NATS_NOT_YET_CONNECTED)) {
      jsOptions options;
      Check(jsOptions_Init(&options), "JetStream");
      // A call the cluster cannot answer (a leader election) is tried again
      // after this, not waited for longer.
      options.Wait = 2000;
      Check(natsConnection_JetStream(&m_jetStream, m_connection, &options), "JetStream");
    }
    // libnats already has `this` for its handlers, which may run on its own threads by now, so the
    // figures are set under the lock.
    TALQ::Tools::LockGuard lock(m_lock);
    if (connected == NATS_OK) {
      m_stats.connected = true;
      m_agentUp = true;
    } else if (connected == NATS_NOT_YET_CONNECTED) {
      m_firstFailed = true;
    } else {
      // Any other status is final: Check throws, and the catch block cleans up.
      Check(connected, "connect");
    }
  } catch (...) {
    jsCtx_Destroy(m_jetStream);
    if (m_connection != nullptr) natsConnection_Destroy(m_connection);
    natsOptions_Destroy(m_options);
    throw;
  }
}

void NatsSource::Configure() {
  Check(natsOptions_Create(&m_options), "options");
  std::vector<const char*> servers;
  // The pointers refer to the strings in m_settings, which must not change before SetServers has
  // returned.
  for (const std::string& url : m_settings.urls) servers.push_back(url.c_str());
  Check(natsOptions_SetServers(m_options, servers.data(), static_cast<int>(servers.size())), "--nats-url");
  // One pool of delivery threads for every subscription, not one each.
  Check(natsOptions_UseGlobalMessageDelivery(m_options, true), "global delivery");
  // A few of them, so that parsing is spread while one applies (libnats
  // keeps each subscription on one thread, in order).
  Check(nats_SetMessageDeliveryPoolSize(kDeliveryThreads), "delivery threads");
  // Keep trying, from the first connect on: the daemon serves its clients
  // while the bus is down.
  Check(natsOptions_SetMaxReconnect(m_options, -1), "reconnects");
  // Each handler gets `this` as a bare pointer, which is why the destructor waits for the closed
  // handler and the subscriptions' completions.
  Check(natsOptions_SetCustomReconnectDelay(m_options, &ReconnectDelay, this), "reconnect delay");
  Check(natsOptions_SetRetryOnFailedConnect(m_options, true, &OnConnected, this), "retry");
  Check(natsOptions_SetDisconnectedCB(m_options, &OnDisconnected, this), "handlers");
  Check(natsOptions_SetReconnectedCB(m_options, &OnReconnected, this), "handlers");
  Check(natsOptions_SetClosedCB(m_options, &OnClosed, this), "handlers");
  const NatsSettings& s = m_settings;
  if (!s.user.empty() || !s.password.empty()) {
    Check(natsOptions_SetUserInfo(m_options, s.user.c_str(), s.password.c_str()), "--nats-user");
  }
  if (!s.token.empty()) Check(natsOptions_SetToken(m_options, s.token.c_str()), "--nats-token-file");
  if (!s.credentialsFile.empty()) {
    Check(natsOptions_SetUserCredentialsFromFiles(m_options, s.credentialsFile.c_str(), nullptr), "--nats-creds");
  }
  // A CA file or a client certificate turns TLS on by itself, without the tls setting.
  if (s.tls || !s.caFile.empty() || !s.certFile.empty()) Check(natsOptions_SetSecure(m_options, true), "--nats-tls");
  if (!s.caFile.empty()) Check(natsOptions_LoadCATrustedCertificates(m_options, s.caFile.c_str()), "--nats-ca");
  if (!s.certFile.empty()) {
    Check(natsOptions_LoadCertificatesChain(m_options, s.certFile.c_str(), s.keyFile.c_str()), "--nats-cert");
  }
}

int64_t NatsSource::ReconnectDelay(natsConnection*, int attempts, void*) {
  // 100 ms doubling per pass over the servers, at most 5 s.
  const int doublings = std::min(std::max(attempts - 1, 0), 6);
  // Attempt 1 gives 100 ms, attempt 6 gives 100 << 5 = 3200 ms, and attempt 7 gives 6400, cut to
  // 5000. Capping the doublings at 6 keeps the shift small however long the bus is down.
  return std::min<int64_t>(int64_t{100} << doublings, 5000);
}

NatsSource::~NatsSource() {
  {
    TALQ::Tools::UniqueLock lock(m_lock);
    // Set first, so that the handlers the close sets off update the figures but send no more
    // events to clients.
    m_closing = true;
    while (!m_subjects.empty()) Drop(m_subjects.begin());
    // These entries hold iterators into m_subjects, which the loop above has emptied; they are
    // cleared without being followed.
    m_topics.clear();
    // Its consumer goes when the server sees no interest in it.
    DropWatcher();
  }
  // Called without m_lock, because OnClosed, OnDisconnected and OnSubscriptionDone take it.
  natsConnection_Close(m_connection);
  {
    // libnats may still be in a handler of ours: wait until it is done.
    TALQ::Tools::UniqueLock lock(m_lock);
    // Both conditions are needed: the last OnSubscriptionDone and OnClosed may come in either
    // order, and each uses this object.
    m_done.wait(lock.Native(), [this]() OVLEN_REQUIRES(m_lock) { return m_openSubscriptions == 0 && m_closed; });
  }
  jsCtx_Destroy(m_jetStream);
  natsConnection_Destroy(m_connection);
  natsOptions_Destroy(m_options);
}

void NatsSource::Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) {
  if (!m_settings.kvBucket.empty()) return RunBucket(lock, stopping);
  // The bus's handlers make the updates; this thread only waits.
  while (!stopping) m_wake.wait(lock.Native());
}

// Each round does one thing: makes the watcher if it is not live, reads one chunk of keys, or
// waits. Keys are read only while a watcher is live, so a change made after the read is not
// missed. While disconnected, both `remake` and `keys` stay empty and the thread just waits.
void NatsSource::RunBucket(TALQ::Tools::UniqueLock& lock, const bool& stopping) {
  // A leader election refuses calls for seconds: tries at most a second
  // apart, so that the watcher is back soon after it.
  constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  std::string reported;  // the last refusal logged, not repeated
  while (!stopping) {
    bool remake = false;
    std::vector<std::string> keys;
    const wchar_t* lost = nullptr;
    uint64_t from = 0;
    {
      TALQ::Tools::LockGuard own(m_lock);
      if (m_stats.connected) {
        // Silence is noticed only here, by the clock; gaps in the sequence are found in Watched.
        if (m_watcher.live && Clock::now() - m_watcher.heard > kWatcherSilence) {
          LoseWatcher(L"it has been silent past its heartbeats");
        }
        remake = !m_watcher.live;
        // Taking the reason out means each loss is logged once, however many tries the new watcher
        // needs.
        lost = std::exchange(m_watcher.lost, nullptr);
        from = m_watcher.nextRevision;
        if (!remake && !m_toFetch.empty()) {
          // Chunks come off the end so that the rest need not move: of 600 keys, 344 to 599 go
          // first, then 88 to 343, then 0 to 87.
          const size_t n = std::min(m_toFetch.size(), kFetchChunk);
          keys.assign(std::make_move_iterator(m_toFetch.end() - static_cast<std::ptrdiff_t>(n)),
                      std::make_move_iterator(m_toFetch.end()));
          m_toFetch.resize(m_toFetch.size() - n);
        }
      }
    }
    if (!remake && keys.empty()) {
      // Half a heartbeat at most, so that a silent watcher is found soon even if nothing notifies
      // m_wake.
      m_wake.wait_for(lock.Native(), kWatcherHeartbeat / 2);
      continue;
    }
    // The calls below may wait on the server, so the caller's lock is not held through them;
    // MakeWatcher and Deliver take the locks they need.
    lock.unlock();
    if (lost != nullptr) {
      LogRejection(L"NatsSource::RunBucket", L"bucket " + Widen(m_settings.kvBucket) + L": the watcher was lost (" +
                                                 lost + L"); it is made again from revision " +
                                                 std::to_wstring(from));
    }
    std::string why;
    bool ok = true;
    if (remake) {
      ok = MakeWatcher(&why);
    } else {
      std::vector<Fetched> got;
      std::vector<std::string> again = Fetch(std::move(keys), &got, &why);
      // Values read before a failure are delivered all the same; only the unread keys go back to
      // m_toFetch.
      for (const Fetched& value : got) Deliver(value.key, value.payload, value.revision);
      ok = again.empty();
      if (!ok) {
        TALQ::Tools::LockGuard own(m_lock);
        m_toFetch.insert(m_toFetch.end(), std::make_move_iterator(again.begin()),
                         std::make_move_iterator(again.end()));
      }
    }
    if (ok) {
      pause = kFirstPause;
      reported.clear();
    } else if (why != reported) {
      reported = why;
      LogRejection(L"NatsSource::RunBucket", L"bucket " + Widen(m_settings.kvBucket) + L": " + Widen(why) +
                                                 L"; trying again");
    }
    lock.lock();
    // The pauses run 100, 200, 400, 800 and then 1000 ms, back to 100 after a success. A notify on
    // m_wake ends one early.
    if (!ok) {
      m_wake.wait_for(lock.Native(), pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

// Replaces the watcher in three steps: choose the first revision, subscribe to a new inbox, then
// have the server create a consumer that delivers there. m_lock is not held during the server
// calls. On failure `why` is set and RunBucket tries again.
bool NatsSource::MakeWatcher(std::string* why) {
  uint64_t next = 0;
  {
    TALQ::Tools::LockGuard own(m_lock);
    DropWatcher();
    // Zero only until a first watcher has been set up. After that it is the revision after the
    // last one seen, so a new watcher resumes there and gets the changes made in between.
    next = m_watcher.nextRevision;
  }
  jsErrCode code = static_cast<jsErrCode>(0);
  if (next == 0) {
    // The first watcher starts after the bucket's last revision; the keys'
    // values before it are read one by one (Fetch).
    jsStreamInfo* info = nullptr;
    const natsStatus status = js_GetStreamInfo(&info, m_jetStream, m_stream.c_str(), nullptr, &code);
    if (status != NATS_OK) {
      *why = code == JSStreamNotFoundErr ? "no such bucket" : "the bucket cannot be read: " + Reason(status, code);
      return false;
    }
    // With a last revision of 41 the watcher starts at 42, and Fetch reads whatever a key held up
    // to 41.
    next = info->State.LastSeq + 1;
    jsStreamInfo_Destroy(info);
  }
  natsInbox* inbox = nullptr;
  natsSubscription* subscription = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  if (status == NATS_OK) status = natsConnection_Subscribe(&subscription, m_connection, inbox, &OnWatch, this);
  if (status == NATS_OK) status = natsSubscription_SetOnCompleteCB(subscription, &OnSubscriptionDone, this);
  if (status != NATS_OK) {
    // This subscription was never counted in m_openSubscriptions, and its completion handler was
    // not set, so it is undone here and not through DropWatcher.
    if (subscription != nullptr) {
      natsSubscription_Unsubscribe(subscription);
      natsSubscription_Destroy(subscription);
    }
    natsInbox_Destroy(inbox);
    *why = std::string("the watcher cannot subscribe: ") + natsStatus_GetText(status);
    return false;
  }
  {
    // Live before the consumer is: its first messages may come before the
    // server's answer.
    TALQ::Tools::LockGuard own(m_lock);
    ++m_openSubscriptions;
    m_watcher.subscription = subscription;
    m_watcher.nextRevision = next;
    // A new consumer numbers its messages from 1, so the first one must find 0 here.
    m_watcher.delivered = 0;
    m_watcher.heard = Clock::now();
    m_watcher.live = true;
  }
  // An ephemeral consumer of the bucket's changes from `next` on, with
  // heartbeats so that its loss shows; it goes when no one listens.
  const std::string filter = m_keyPrefix + ">";
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.DeliverSubject = inbox;
  config.DeliverPolicy = js_DeliverByStartSequence;
  config.OptStartSeq = next;
  // No acknowledgements: a lost message shows as a gap in the consumer's sequence and is fetched
  // by making the watcher again.
  config.AckPolicy = js_AckNone;
  config.FilterSubject = filter.c_str();
  config.Heartbeat = Nanos(kWatcherHeartbeat);
  config.InactiveThreshold = Nanos(std::chrono::milliseconds(5000));
  config.MemoryStorage = true;
  config.Replicas = 1;
  jsConsumerInfo* info = nullptr;
  status = js_AddConsumer(&info, m_jetStream, m_stream.c_str(), &config, nullptr, &code);
  jsConsumerInfo_Destroy(info);
  // Freed only now, because config.DeliverSubject points to it during the call above.
  natsInbox_Destroy(inbox);
  // TellAgent pushes events to the clients, so the engine's lock is needed too, and it comes
  // first.
  TALQ::Tools::LockGuard engine(m_engineMutex);
  TALQ::Tools::LockGuard own(m_lock);
  if (status != NATS_OK) {
    if (m_watcher.subscription == subscription) DropWatcher();
    *why = code == JSStreamNotFoundErr ? "no such bucket" : "the watcher cannot be made: " + Reason(status, code);
    return false;
  }
  // The first watcher made is not a resume; the second and later ones are.
  if (m_watcher.made++ > 0) ++m_stats.watcherResumes;
  // The connection may have dropped or a gap been found during the call. Then the agent is not
  // reported up, and RunBucket sees a watcher that is not live and makes another.
  if (m_watcher.live) {
    // Its heartbeats are counted from now: the call may have taken a while.
    m_watcher.heard = std::max(m_watcher.heard, Clock::now());
    TellAgent(true);
  }
  return true;
}

// Needs m_lock held. Leaves nextRevision as it is, so the next watcher can resume. The
// subscription stays counted until OnSubscriptionDone runs for it.
void NatsSource::DropWatcher() noexcept {
  m_watcher.live = false;
  if (m_watcher.subscription == nullptr) return;
  natsSubscription_Unsubscribe(m_watcher.subscription);
  natsSubscription_Destroy(m_watcher.subscription);
  m_watcher.subscription = nullptr;
}

// Only marks the loss and wakes RunBucket, which does the slow work; the old subscription stays
// until MakeWatcher drops it. `why` is kept as a pointer, so it must be a string literal.
void NatsSource::LoseWatcher(const wchar_t* why) noexcept {
  if (!m_watcher.live) return;
  m_watcher.live = false;
  m_watcher.lost = why;
  TellAgent(false);
  m_wake.notify_all();
}

void NatsSource::TellAgent(bool up) noexcept {
  // Only a change of state is told, so repeated losses and retries send one AgentFailed until the
  // agent is up again.
  if (m_agentUp == up || m_closing) return;
  m_agentUp = up;
  try {
    m_deliveries.PushToAll(up ? Delivery::Kind::AgentInitialized : Delivery::Kind::AgentFailed, L"", nullptr);
  } catch (...) {
    // No memory for the events: the figures still tell.
  }
}

// Reads each key's last message. A failed read stops the loop: with keys A, B and C and a failure
// at B, `got` has A and the result is B and C. An empty result means every key was dealt with.
std::vector<std::string> NatsSource::Fetch(std::vector<std::string> keys, std::vector<Fetched>* got,
                                           std::string* why) {
  for (size_t i = 0; i < keys.size(); ++i) {
    natsMsg* message = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const std::string subject = m_keyPrefix + keys[i];
    const natsStatus status = js_GetLastMsg(&message, m_jetStream, m_stream.c_str(), subject.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) continue;  // no value yet: the watcher has its first
    if (status != NATS_OK) {
      *why = "the value of key " + keys[i] + " cannot be read: " + Reason(status, code);
      keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i));
      return keys;
    }
    // A deleted or purged key yields no value, so its topics are left as they are.
    if (!Removes(message)) {
      got->push_back(Fetched{std::move(keys[i]),
                             std::string(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message))),
                             natsMsg_GetSequence(message)});
    }
    natsMsg_Destroy(message);
  }
  return {};
}

void NatsSource::OnWatch(natsConnection*, natsSubscription* subscription, natsMsg* message, void* self) {
  try {
    static_cast<NatsSource*>(self)->Watched(subscription, message);
  } catch (...) {
    LogFailure(L"NatsSource::OnWatch", L"bucket", L": change dropped", CurrentFailure());
  }
  natsMsg_Destroy(message);
}

// Checks a message's place in the watcher's sequence under the locks, then passes the value on
// without them, since Deliver takes the same locks again.
void NatsSource::Watched(natsSubscription* subscription, natsMsg* message) {
  const char* status = nullptr;
  const bool heartbeat = natsMsgHeader_Get(message, "Status", &status) == NATS_OK;
  jsMsgMetaData* meta = nullptr;
  if (!heartbeat && natsMsg_GetMetaData(&meta, message) != NATS_OK) return;  // not the consumer's
  // Two counters: the consumer's sequence shows gaps in delivery, the stream's is the key's
  // revision. Both are copied before the metadata is freed.
  const uint64_t delivered = heartbeat ? 0 : meta->Sequence.Consumer;
  const uint64_t revision = heartbeat ? 0 : meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  {
    TALQ::Tools::LockGuard engine(m_engineMutex);
    TALQ::Tools::LockGuard own(m_lock);
    if (subscription != m_watcher.subscription || !m_watcher.live) return;  // an earlier watcher's
    m_watcher.heard = Clock::now();
    if (heartbeat) {
      // An idle heartbeat names the consumer's last message: ours, or a gap.
      const char* last = nullptr;
      // If the heartbeat says 9 and the last message received was 7, two were lost. A heartbeat
      // without this header still counts as a sign of life.
      if (natsMsgHeader_Get(message, "Nats-Last-Consumer", &last) == NATS_OK &&
          std::strtoull(last, nullptr, 10) != m_watcher.delivered) {
        LoseWatcher(L"a heartbeat told of changes it did not get");
      }
      return;
    }
    // After 7 only 8 will do. On a gap nextRevision is not moved, so the new watcher starts with
    // the missed change.
    if (delivered != m_watcher.delivered + 1) {
      LoseWatcher(L"a gap in its sequence");
      return;
    }
    m_watcher.delivered = delivered;
    if (revision < m_watcher.nextRevision) return;  // had it
    m_watcher.nextRevision = revision + 1;
  }
  const std::string_view subject = natsMsg_GetSubject(message);
  // A removal has moved nextRevision on above but delivers nothing: the key's topics keep their
  // last value.
  if (subject.size() <= m_keyPrefix.size() || Removes(message)) return;
  Deliver(subject.substr(m_keyPrefix.size()),
          std::string_view(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message))), revision);
}

// Ties a topic to its subject and creates the subject if it is the first to want it. A topic
// already held under this key moves to the new subject. Each step that may throw undoes the ones
// before it, so m_subjects, m_subjectIndex and m_topics stay in agreement.
void NatsSource::TopicSubscribed(ProcessId process, ClientId client, LONG type, uint64_t key,
                                 const VARIANT& params) {
  const Holder holder{process, client, key};
  std::string subject, why;
  const bool valid = m_settings.templates.SubjectOf(type, params, &subject, &why);
  TALQ::Tools::UniqueLock lock(m_lock);
  const auto had = m_topics.find(holder);
  if (had != m_topics.end() && valid && had->second->first == subject) return;  // the same subject
  // The old subject is let go before `valid` is tested, so a topic whose new parameters are
  // refused no longer gets the old subject's data.
  if (had != m_topics.end()) Release(holder);
  if (!valid) {
    ++m_stats.refusedTopics;
    lock.unlock();
    LogRejection(L"NatsSource::TopicSubscribed",
                 L"topic " + std::to_wstring(key) + L" refused: " + Widen(why) + L"; it gets no data");
    return;
  }
  auto [it, added] = m_subjects.try_emplace(subject);
  if (added) {
    try {
      // The index points straight at the map's entry, so the two must be added and removed
      // together.
      m_subjectIndex.emplace(it->first, &it->second);
    } catch (...) {
      m_subjects.erase(it);
      throw;
    }
  }
  if (added && !m_settings.kvBucket.empty()) {
    // A key: the watcher has its changes; its current value is read next.
    try {
      m_toFetch.push_back(it->first);
    } catch (...) {
      // Erased by hand and not with Drop, which would also lower subjectsSubscribed, not yet
      // raised for this subject.
      m_subjectIndex.erase(it->first);
      m_subjects.erase(it);
      throw;
    }
    ++m_stats.subjectsSubscribed;
    m_wake.notify_all();
  } else if (added) {
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_Subscribe(&subscription, m_connection, it->first.c_str(), &OnMessage, this);
    if (status == NATS_OK) status = natsSubscription_SetOnCompleteCB(subscription, &OnSubscriptionDone, this);
    if (status != NATS_OK) {
      if (subscription != nullptr) {
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
      }
      m_subjectIndex.erase(it->first);
      m_subjects.erase(it);
      ++m_stats.subscribeFailures;
      lock.unlock();
      LogRejection(L"NatsSource::TopicSubscribed", L"topic " + std::to_wstring(key) + L": subject " +
                                                       Widen(subject) + L" could not be subscribed: " +
                                                       Widen(natsStatus_GetText(status)));
      return;
    }
    // Messages come no earlier than our handler's next look at the table,
    // which waits for this lock.
    it->second.subscription = subscription;
    // OnSubscriptionDone needs m_lock, held here, so its decrement cannot come before this
    // increment.
    ++m_openSubscriptions;
    ++m_stats.subjectsSubscribed;
  }
  try {
    it->second.holders.insert(holder);
    m_topics.emplace(holder, it);
  } catch (...) {
    // If this topic was to be the only holder, Drop also ends the new subscription and takes back
    // its count.
    it->second.holders.erase(holder);
    if (it->second.holders.empty()) Drop(it);
    throw;
  }
  // A subject that had a value gives it to a new topic at once.
  if (it->second.haveValue) {
    const PayloadValue last = it->second.last;
    if (const auto c = m_clients.find(process); c != m_clients.end()) {
      c->second.store.Update(client, key, last.value, last.micros);
      m_changed.notify_all();
    }
  }
}

void NatsSource::TopicCancelled(ProcessId process, ClientId client, uint64_t key) noexcept {
  TALQ::Tools::LockGuard lock(m_lock);
  Release(Holder{process, client, key});
}

void NatsSource::ClientGone(ProcessId process, ClientId client) noexcept {
  TALQ::Tools::LockGuard lock(m_lock);
  m_mirqWaiting.erase(client);
  // Holders sort by process, client and key, so one client's topics lie together, starting at key
  // 0 or after.
  auto it = m_topics.lower_bound(Holder{process, client, 0});
  while (it != m_topics.end() && std::get<0>(it->first) == process && std::get<1>(it->first) == client) {
    const Holder holder = it->first;
    // Step on first: Release erases this topic's entry, which would invalidate the iterator.
    ++it;
    Release(holder);
  }
}

// Needs m_lock held. An unknown holder is ignored, so a topic that was refused can be cancelled
// too. The last holder to leave takes the subject with it.
void NatsSource::Release(const Holder& holder) noexcept {
  const auto it = m_topics.find(holder);
  if (it == m_topics.end()) return;
  const Subjects::iterator subject = it->second;
  m_topics.erase(it);
  subject->second.holders.erase(holder);
  if (subject->second.holders.empty()) Drop(subject);
}

void NatsSource::Drop(Subjects::iterator subject) noexcept {
  if (subject->second.subscription != nullptr) {
    natsSubscription_Unsubscribe(subject->second.subscription);
    natsSubscription_Destroy(subject->second.subscription);
  }
  // The index entry goes before the subject it points to; left behind, it would have Apply follow
  // a dangling pointer.
  m_subjectIndex.erase(subject->first);
  m_subjects.erase(subject);
  --m_stats.subjectsSubscribed;
}

// Answers at once when connected. Otherwise it sends an interim status and remembers the client,
// so that Connection can send the success later.
bool NatsSource::AnswerMirq(ClientId client) {
  TALQ::Tools::LockGuard lock(m_lock);
  if (m_stats.connected) {
    m_deliveries.Push(client, Delivery::Kind::Callback, protocol::kMirqStatus,
                      catalogue::MirqStatusPayload(protocol::kMirqSucceeded));
    return true;
  }
  m_mirqWaiting.insert(client);
  try {
    m_deliveries.Push(client, Delivery::Kind::Callback, protocol::kMirqStatus,
                      catalogue::MirqStatusPayload(m_firstFailed ? kMirqBusUnreachable : protocol::kMirqPending));
  } catch (...) {
    // The client got no interim status, so it must not stay on the list for a later one.
    m_mirqWaiting.erase(client);
    throw;
  }
  return true;
}

// Leaves m_mirqWaiting as it is; Connection clears it afterwards.
void NatsSource::TellMirq(HRESULT code) noexcept {
  for (const ClientId client : m_mirqWaiting) {
    try {
      m_deliveries.Push(client, Delivery::Kind::Callback, protocol::kMirqStatus, catalogue::MirqStatusPayload(code));
    } catch (...) {
      // No memory for this answer: the client asks again after its timeout.
    }
  }
}

NatsStatistics NatsSource::Statistics() const {
  TALQ::Tools::LockGuard lock(m_lock);
  return m_stats;
}

void NatsSource::OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* self) {
  // The queue owns the message from here, so unlike OnWatch this handler does not destroy it.
  static_cast<NatsSource*>(self)->m_intake.Arrive(message);
}

// Applies a whole batch under one hold of both locks and notifies once. A message that throws is
// logged and skipped, and the rest of the batch goes on. Bad payloads are collected and logged
// after the locks are released.
void NatsSource::ApplyArrivals(const IntakeQueue::Arrival* arrivals, size_t count) noexcept {
  std::vector<BadPayload> bad;
  {
    bool applied = false;
    TALQ::Tools::LockGuard engine(m_engineMutex);
    TALQ::Tools::LockGuard lock(m_lock);
    for (size_t i = 0; i < count; ++i) {
      const IntakeQueue::Arrival& a = arrivals[i];
      try {
        // `|=` calls Apply for every arrival; a short-circuiting `||` would skip the rest after
        // the first success. Revision 0 marks a plain message, which has no order to check.
        applied |= Apply(natsMsg_GetSubject(a.message), static_cast<size_t>(natsMsg_GetDataLength(a.message)),
                         a.value, a.good, 0, &bad);
      } catch (...) {
        LogFailure(L"NatsSource::OnMessage", Widen(natsMsg_GetSubject(a.message)), L": message dropped",
                   CurrentFailure());
      }
    }
    if (applied) m_changed.notify_all();
  }
  LogBad(bad);
}

void NatsSource::Deliver(std::string_view subject, std::string_view payload, uint64_t revision) {
  PayloadValue value;
  const bool good = ParsePayload(payload, &value);
  // A payload that gives no time is stamped with the time of its arrival.
  if (good && value.micros == 0) value.micros = Engine::NowMicros();
  std::vector<BadPayload> bad;
  {
    TALQ::Tools::LockGuard engine(m_engineMutex);
    TALQ::Tools::LockGuard lock(m_lock);
    if (Apply(subject, payload.size(), value, good, revision, &bad)) m_changed.notify_all();
  }
  LogBad(bad);
}

// Needs both locks held. Returns true only if a good value was stored, which tells the caller to
// notify m_changed. Messages for dropped subjects and outdated revisions are not counted in the
// figures.
bool NatsSource::Apply(std::string_view subject, size_t bytes, const PayloadValue& value, bool good,
                       uint64_t revision, std::vector<BadPayload>* bad) {
  const auto it = m_subjectIndex.find(subject);
  if (it == m_subjectIndex.end()) return false;  // dropped meanwhile
  Subject& s = *it->second;
  // A key's revision read and watched both: the older one is not applied.
  if (revision != 0 && revision <= s.revision) return false;
  // Set before the payload is judged, so a bad newer revision still keeps an older one from being
  // applied after it.
  s.revision = revision;
  ++m_stats.messagesIn;
  m_stats.bytesIn += bytes;
  if (!good) {
    ++m_stats.badPayloads;
    const uint64_t count = ++s.badPayloads;
    const auto now = Clock::now();
    // The first bad payload of a subject is logged at once, later ones at most once per
    // kBadPayloadLogEvery; the count passed on includes those not logged.
    if (!s.loggedBad || now - s.lastBadLog >= kBadPayloadLogEvery) {
      s.loggedBad = true;
      s.lastBadLog = now;
      bad->push_back(BadPayload{std::string(subject), count});
    }
    return false;
  }
  s.haveValue = true;
  s.last = value;
  for (const auto& [process, client, key] : s.holders) {
    if (const auto c = m_clients.find(process); c != m_clients.end()) {
      c->second.store.Update(client, key, value.value, value.micros);
    }
  }
  return true;
}

void NatsSource::LogBad(const std::vector<BadPayload>& bad) {
  for (const BadPayload& b : bad) {
    LogRejection(L"NatsSource::Deliver", L"subject " + Widen(b.subject) + L": bad payload (" +
                                             std::to_wstring(b.count) +
                                             L" so far); its topics keep their last good value");
  }
}

void NatsSource::OnSubscriptionDone(void* self) {
  NatsSource& source = *static_cast<NatsSource*>(self);
  TALQ::Tools::LockGuard lock(source.m_lock);
  --source.m_openSubscriptions;
  // Notified with m_lock held: after an unlock the destructor could finish and destroy m_done
  // before this call.
  source.m_done.notify_all();
}

// Takes every change of the connection, from the three handlers below. Waiting clients get their
// answer first; then a bucket source leaves the agent's return to MakeWatcher, while a plain
// source announces it here.
void NatsSource::Connection(bool connected, bool reconnected) noexcept {
  TALQ::Tools::LockGuard engine(m_engineMutex);
  TALQ::Tools::LockGuard lock(m_lock);
  m_stats.connected = connected;
  if (reconnected) ++m_stats.reconnections;
  if (m_closing) return;
  if (connected) {
    TellMirq(protocol::kMirqSucceeded);
    m_mirqWaiting.clear();
  }
  if (!m_settings.kvBucket.empty()) {
    // The watcher's consumer may have gone with the server: it is made
    // again, and the clients hear the agent is back once it is.
    if (connected) {
      // Set directly and not through LoseWatcher, which would log a loss and tell clients the
      // agent failed just as the bus came back.
      m_watcher.live = false;
      m_wake.notify_all();
      try {
        RepeatValues();
      } catch (...) {
        // The updates made stay; the watcher's next changes bring the rest.
      }
    } else {
      LoseWatcher(L"the connection was lost");
    }
    return;
  }
  m_agentUp = connected;
  try {
    m_deliveries.PushToAll(connected ? Delivery::Kind::AgentInitialized : Delivery::Kind::AgentFailed, L"", nullptr);
  } catch (...) {
    // No memory for the events: the figures above still tell.
  }
}

// Puts each subject's last good value into its holders' stores again, with its original time.
// Needs both locks held.
void NatsSource::RepeatValues() {
  for (const auto& [name, s] : m_subjects) {
    if (!s.haveValue) continue;
    for (const auto& [process, client, key] : s.holders) {
      if (const auto c = m_clients.find(process); c != m_clients.end()) {
        c->second.store.Update(client, key, s.last.value, s.last.micros);
      }
    }
  }
  m_changed.notify_all();
}

void NatsSource::OnConnected(natsConnection*, void* self) { static_cast<NatsSource*>(self)->Connection(true, false); }

void NatsSource::OnReconnected(natsConnection*, void* self) {
  // Only this path counts as a reconnection; OnConnected reports the first connect after earlier
  // tries failed.
  static_cast<NatsSource*>(self)->Connection(true, true);
}

void NatsSource::OnDisconnected(natsConnection*, void* self) {
  static_cast<NatsSource*>(self)->Connection(false, false);
}

void NatsSource::OnClosed(natsConnection*, void* self) {
  NatsSource& source = *static_cast<NatsSource*>(self);
  TALQ::Tools::LockGuard lock(source.m_lock);
  source.m_stats.connected = false;
  source.m_closed = true;
  source.m_done.notify_all();
}

}  // namespace ovlen::refdaemon::nats
