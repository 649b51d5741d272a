/*
 * Keeps the observed log lines in one list under a mutex: OnLine appends and wakes the waiters,
 * while the readers copy, count or test the list under the same lock.
 */
#include "testing/logging/LogCapture.h"


namespace TALQ::Logs {

LogCapture::LogCapture() { AddLogObserver(this); }

LogCapture::~LogCapture() { RemoveLogObserver(this); }

std::vector<CapturedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

size_t LogCapture::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines.size();
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

bool LogCapture::WaitFor(const std::function<bool(const std::vector<CapturedLine>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate is tried before any waiting, so lines already recorded count, and once more at
  // the timeout.
  return m_changed.wait_for(lock, timeout, [&] { return predicate(m_lines); });
}

bool LogCapture::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  // At least, not exactly: several lines may arrive before the waiter wakes.
  return WaitFor([count](const std::vector<CapturedLine>& lines) { return lines.size() >= count; }, timeout);
}

void LogCapture::OnLine(const CapturedLine& line) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  }
  m_changed.notify_all();
}

}  // namespace TALQ::Logs
