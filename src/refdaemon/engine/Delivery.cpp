/*
 * Queues messages for clients in one backlog and hands them to the clients' sinks one at a time,
 * in the order pushed. Run is the consuming loop: it holds the engine's lock except while a sink
 * is called, so a sink's work doesn't block those who push.
 */
#include "refdaemon/engine/Delivery.h"

#include <utility>

#include "protocol/Messages.h"
#include "refdaemon/engine/Catalogue.h"

namespace ovlen::refdaemon {

void Delivery::AddClient(ClientId client, std::shared_ptr<IClientSink> sink) {
  m_sinks[client] = std::move(sink);
}

void Delivery::DropClient(ClientId client) noexcept {
  m_sinks.erase(client);
  // Items still queued for the client go with its sink.
  std::erase_if(m_backlog, [client](const Item& d) { return d.client == client; });
}

void Delivery::Push(ClientId client, Kind kind, std::wstring name, ole::Variant payload) {
  Item d;
  d.client = client;
  d.kind = kind;
  d.name = std::move(name);
  d.payload = std::move(payload);
  m_backlog.push_back(std::move(d));
  m_wake.notify_one();
}

void Delivery::PushToAll(Kind kind, const std::wstring& name, const VARIANT* payload) {
  for (const auto& [client, sink] : m_sinks) {
    Push(client, kind, name, payload != nullptr ? ole::Variant::CopyOf(*payload) : ole::Variant());
  }
}

void Delivery::Notice(ClientId client, LONG type) {
  Push(client, Kind::Callback, protocol::kDataReady, catalogue::DataReadyPayload(type));
}

void Delivery::Run(TALQ::Tools::UniqueLock& lock, const bool& stopping) {
  for (;;) {
    m_wake.wait(lock.Native(), [&] { return stopping || !m_backlog.empty(); });
    if (stopping) return;
    Item d = std::move(m_backlog.front());
    m_backlog.pop_front();
    auto it = m_sinks.find(d.client);
    if (it == m_sinks.end()) continue;
    // This reference keeps the sink alive if DropClient erases it while the lock is released.
    std::shared_ptr<IClientSink> sink = it->second;
    m_delivering = d.client;
    lock.unlock();
    try {
      switch (d.kind) {
        case Kind::Callback:
          sink->OnCallback(d.name.c_str(), *d.payload);
          break;
        case Kind::DaemonQuit:
          sink->OnDaemonQuit();
          break;
        case Kind::AgentFailed:
          sink->OnAgentFailed();
          break;
        case Kind::AgentInitialized:
          sink->OnAgentInitialized();
          break;
        case Kind::Refused:
          sink->OnRefused(d.name.c_str(), *d.payload);
          break;
      }
    } catch (...) {
      // A client's failure is its own; the daemon goes on.
    }
    // Payload and sink reference are released before the lock is taken again, so their destructors
    // don't run under it.
    d = Item();
    sink.reset();
    lock.lock();
    m_delivering = 0;
    m_changed.notify_all();
  }
}

void Delivery::TakeBacklog(Backlog* spare) noexcept {
  if (spare != nullptr) {
    // The caller gets the queued items and can destroy them later; what `spare` held becomes the
    // backlog, so pass it empty.
    spare->swap(m_backlog);
  } else {
    m_backlog.clear();
  }
}

}  // namespace ovlen::refdaemon
