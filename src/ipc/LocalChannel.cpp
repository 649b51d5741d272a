/*
 * Runs an io_context on its own threads and ends it in order: refuse new objects, close the
 * registered ones, join, run leftovers.
 */
#include <asio.hpp>

#include "ipc/IoContextImpl.h"
#include "ipc/LocalChannel.h"
#include "wire/RpcMessages.h"

namespace ovlen::ipc {

bool IsValidServiceId(std::wstring_view service) { return wire::IsValidService(service); }

IoContext::IoContext(unsigned threads) : m_impl(std::make_shared<Impl>()) {
  // Without this guard, run() would return at once for lack of work.
  m_impl->work.emplace(asio::make_work_guard(m_impl->io));
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    m_impl->threads.emplace_back([impl = m_impl.get()] { impl->io.run(); });
  }
}

IoContext::~IoContext() { Stop(); }

void IoContext::Stop() {
  std::vector<std::weak_ptr<Closable>> open;
  {
    TALQ::Tools::LockGuard lock(m_impl->mutex);
    if (m_impl->stopped) return;
    m_impl->stopped = true;
    // Closed after unlocking, since a Close may reach PostOrRun, which takes this mutex.
    open.swap(m_impl->open);
  }
  for (auto& weak : open) {
    if (auto object = weak.lock()) object->Close();
  }
  // The threads run until the closes and their handlers are done.
  m_impl->work.reset();
  for (auto& t : m_impl->threads) t.join();
  m_impl->threads.clear();
  {
    TALQ::Tools::LockGuard lock(m_impl->mutex);
    // PostOrRun posts under this mutex, so anything queued before this is there for the poll
    // below.
    m_impl->joined = true;
  }
  // What was posted while the threads were ending.
  m_impl->io.restart();
  m_impl->io.poll();
}

}  // namespace ovlen::ipc
