// The calls that any thread may make, from a thread of their own: every
// 100 ms a per-key fetch of a kept key, a synchronous echo and an
// asynchronous note. Stopped and joined by Stop or the destructor.
#ifndef OVLEN_DEMO_ANYTHREADPROBE_H_
#define OVLEN_DEMO_ANYTHREADPROBE_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "HostStatistics.h"
#include "OvlenFunctionBatcher.h"

namespace ovlen_demo {

class AnyThreadProbe {
 public:
  static constexpr wchar_t kEchoName[] = L"DemoEcho";
  static constexpr wchar_t kNoteName[] = L"DemoNote";

  AnyThreadProbe(COvlenFunctionBatcher& batcher, std::vector<Topic> keys);
  ~AnyThreadProbe() { Stop(); }
  AnyThreadProbe(const AnyThreadProbe&) = delete;
  AnyThreadProbe& operator=(const AnyThreadProbe&) = delete;

  void Stop();

  std::atomic<uint64_t> perIdCalls{0};
  std::atomic<uint64_t> perIdWithData{0};
  std::atomic<uint64_t> perIdUnknown{0};  // S_FALSE: the daemon has no such topic yet
  std::atomic<uint64_t> perIdBad{0};
  std::atomic<uint64_t> echoOk{0};
  std::atomic<uint64_t> echoBad{0};
  std::atomic<uint64_t> echoUnanswered{0};  // no reply: no daemon to answer
  std::atomic<uint64_t> notesSent{0};
  std::atomic<bool> failedWithException{false};

 private:
  void Run();
  void ProbeKey(const Topic& topic);
  void Echo(LONG n);

  COvlenFunctionBatcher& m_batcher;
  const std::vector<Topic> m_keys;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: starts after the members it uses
};

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_ANYTHREADPROBE_H_
