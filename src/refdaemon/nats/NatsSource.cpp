#include "refdaemon/nats/NatsSource.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "protocol/Messages.h"
#include "refdaemon/engine/Catalogue.h"
#include "refdaemon/engine/Faults.h"

namespace ovlen::refdaemon::nats {

namespace {

std::wstring Widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// Fails with the client's reason.
void Check(natsStatus status, const char* what) {
  if (status == NATS_OK) return;
  throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

}  // namespace

bool ValidServerUrl(std::string_view url, std::string* why) {
  std::string_view rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name != "nats" && name != "tls") {
      *why = "the scheme is not nats:// or tls://";
      return false;
    }
    rest.remove_prefix(scheme + 3);
  }
  // Credentials in a URL would show in logs and process lists: options only.
  if (rest.find('@') != std::string_view::npos) {
    *why = "give credentials with the options, not in the URL";
    return false;
  }
  const size_t colon = rest.rfind(':');
  const std::string_view host = rest.substr(0, colon);
  if (host.empty() || host.find_first_of(" \t,/?#") != std::string_view::npos) {
    *why = "the host is missing or malformed";
    return false;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stol(std::string(port)) < 1 || std::stol(std::string(port)) > 65535) {
      *why = "the port is not a number from 1 to 65535";
      return false;
    }
  }
  return true;
}

NatsSource::NatsSource(const SourceContext& context, NatsSettings settings)
    : m_clients(context.clients),
      m_engineMutex(context.mutex),
      m_changed(context.changed),
      m_deliveries(context.deliveries),
      m_settings(std::move(settings)) {
  try {
    Configure();
    const natsStatus connected = natsConnection_Connect(&m_connection, m_options);
    TALQ::Tools::LockGuard lock(m_lock);
    if (connected == NATS_OK) {
      m_stats.connected = true;
    } else if (connected == NATS_NOT_YET_CONNECTED) {
      m_firstFailed = true;
    } else {
      Check(connected, "connect");
    }
  } catch (...) {
    if (m_connection != nullptr) natsConnection_Destroy(m_connection);
    natsOptions_Destroy(m_options);
    throw;
  }
}

void NatsSource::Configure() {
  Check(natsOptions_Create(&m_options), "options");
  std::vector<const char*> servers;
  for (const std::string& url : m_settings.urls) servers.push_back(url.c_str());
  Check(natsOptions_SetServers(m_options, servers.data(), static_cast<int>(servers.size())), "--nats-url");
  // One pool of delivery threads for every subscription, not one each.
  Check(natsOptions_UseGlobalMessageDelivery(m_options, true), "global delivery");
  // Keep trying, from the first connect on: the daemon serves its clients
  // while the bus is down.
  Check(natsOptions_SetMaxReconnect(m_options, -1), "reconnects");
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
  if (s.tls || !s.caFile.empty() || !s.certFile.empty()) Check(natsOptions_SetSecure(m_options, true), "--nats-tls");
  if (!s.caFile.empty()) Check(natsOptions_LoadCATrustedCertificates(m_options, s.caFile.c_str()), "--nats-ca");
  if (!s.certFile.empty()) {
    Check(natsOptions_LoadCertificatesChain(m_options, s.certFile.c_str(), s.keyFile.c_str()), "--nats-cert");
  }
}

int64_t NatsSource::ReconnectDelay(natsConnection*, int attempts, void*) {
  // 100 ms doubling per pass over the servers, at most 5 s.
  const int doublings = std::min(std::max(attempts - 1, 0), 6);
  return std::min<int64_t>(int64_t{100} << doublings, 5000);
}

NatsSource::~NatsSource() {
  {
    TALQ::Tools::UniqueLock lock(m_lock);
    m_closing = true;
    while (!m_subjects.empty()) Drop(m_subjects.begin());
    m_topics.clear();
  }
  natsConnection_Close(m_connection);
  {
    // libnats may still be in a handler of ours: wait until it is done.
    TALQ::Tools::UniqueLock lock(m_lock);
    m_done.wait(lock.Native(), [this]() OVLEN_REQUIRES(m_lock) { return m_openSubscriptions == 0 && m_closed; });
  }
  natsConnection_Destroy(m_connection);
  natsOptions_Destroy(m_options);
}

void NatsSource::Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) {
  // The bus's handlers make the updates; this thread only waits.
  while (!stopping) m_wake.wait(lock.Native());
}

void NatsSource::TopicSubscribed(ProcessId process, ClientId client, LONG type, uint64_t key,
                                 const VARIANT& params) {
  const Holder holder{process, client, key};
  std::string subject, why;
  const bool valid = m_settings.templates.SubjectOf(type, params, &subject, &why);
  TALQ::Tools::UniqueLock lock(m_lock);
  const auto had = m_topics.find(holder);
  if (had != m_topics.end() && valid && had->second->first == subject) return;  // the same subject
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
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_Subscribe(&subscription, m_connection, it->first.c_str(), &OnMessage, this);
    if (status == NATS_OK) status = natsSubscription_SetOnCompleteCB(subscription, &OnSubscriptionDone, this);
    if (status != NATS_OK) {
      if (subscription != nullptr) {
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
      }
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
    ++m_openSubscriptions;
    ++m_stats.subjectsSubscribed;
  }
  try {
    it->second.holders.insert(holder);
    m_topics.emplace(holder, it);
  } catch (...) {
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
  auto it = m_topics.lower_bound(Holder{process, client, 0});
  while (it != m_topics.end() && std::get<0>(it->first) == process && std::get<1>(it->first) == client) {
    const Holder holder = it->first;
    ++it;
    Release(holder);
  }
}

void NatsSource::Release(const Holder& holder) noexcept {
  const auto it = m_topics.find(holder);
  if (it == m_topics.end()) return;
  const Subjects::iterator subject = it->second;
  m_topics.erase(it);
  subject->second.holders.erase(holder);
  if (subject->second.holders.empty()) Drop(subject);
}

void NatsSource::Drop(Subjects::iterator subject) noexcept {
  natsSubscription_Unsubscribe(subject->second.subscription);
  natsSubscription_Destroy(subject->second.subscription);
  m_subjects.erase(subject);
  --m_stats.subjectsSubscribed;
}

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
    m_mirqWaiting.erase(client);
    throw;
  }
  return true;
}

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
  const std::string_view subject = natsMsg_GetSubject(message);
  const std::string_view payload(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
  try {
    static_cast<NatsSource*>(self)->Deliver(subject, payload);
  } catch (...) {
    LogFailure(L"NatsSource::OnMessage", Widen(subject), L": message dropped", CurrentFailure());
  }
  natsMsg_Destroy(message);
}

void NatsSource::Deliver(std::string_view subject, std::string_view payload) {
  PayloadValue value;
  const bool good = ParsePayload(payload, &value);
  if (good && value.micros == 0) value.micros = Engine::NowMicros();
  bool logBad = false;
  uint64_t badCount = 0;
  {
    TALQ::Tools::LockGuard engine(m_engineMutex);
    TALQ::Tools::LockGuard lock(m_lock);
    const auto it = m_subjects.find(subject);
    if (it == m_subjects.end()) return;  // dropped meanwhile
    Subject& s = it->second;
    ++m_stats.messagesIn;
    m_stats.bytesIn += payload.size();
    if (!good) {
      ++m_stats.badPayloads;
      badCount = ++s.badPayloads;
      const auto now = Clock::now();
      if (!s.loggedBad || now - s.lastBadLog >= kBadPayloadLogEvery) {
        s.loggedBad = true;
        s.lastBadLog = now;
        logBad = true;
      }
    } else {
      s.haveValue = true;
      s.last = value;
      for (const auto& [process, client, key] : s.holders) {
        if (const auto c = m_clients.find(process); c != m_clients.end()) {
          c->second.store.Update(client, key, value.value, value.micros);
        }
      }
      m_changed.notify_all();
    }
  }
  if (logBad) {
    LogRejection(L"NatsSource::Deliver", L"subject " + Widen(subject) + L": bad payload (" +
                                             std::to_wstring(badCount) +
                                             L" so far); its topics keep their last good value");
  }
}

void NatsSource::OnSubscriptionDone(void* self) {
  NatsSource& source = *static_cast<NatsSource*>(self);
  TALQ::Tools::LockGuard lock(source.m_lock);
  --source.m_openSubscriptions;
  source.m_done.notify_all();
}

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
  try {
    m_deliveries.PushToAll(connected ? Delivery::Kind::AgentInitialized : Delivery::Kind::AgentFailed, L"", nullptr);
  } catch (...) {
    // No memory for the events: the figures above still tell.
  }
}

void NatsSource::OnConnected(natsConnection*, void* self) { static_cast<NatsSource*>(self)->Connection(true, false); }

void NatsSource::OnReconnected(natsConnection*, void* self) {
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
