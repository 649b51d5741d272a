// The demo host's live status line: elapsed of total time, live
// subscriptions, updates and notifications per second over about the last
// second, the latency of the last 0.5 to 1 s, the MIRQ status and, once the
// daemon was lost, whether it is back. Rewritten in place on a terminal, a
// line a second otherwise; a loss and a recovery also get a line of their
// own when they happen. Nothing when quiet.
// Window thread only.
#ifndef OVLEN_DEMO_STATUSLINE_H_
#define OVLEN_DEMO_STATUSLINE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Clock.h"
#include "LatencyHistogram.h"
#include "Summary.h"

namespace ovlen_demo {

// What the line shows at a tick.
struct StatusFigures {
  long live = 0;
  uint64_t updates = 0;        // totals since the start
  uint64_t notifications = 0;
  MirqStatus mirq = MirqStatus::Unknown;
  bool daemonLost = false;  // the connection is down
  int losses = 0;
  int recoveries = 0;
};

class StatusLine {
 public:
  StatusLine(std::FILE* out, bool quiet, double duration, Clock::time_point start);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void RecordLatency(uint64_t ns) { m_windowLatency.Record(ns); }
  // When the next Tick is due.
  Clock::time_point NextTick() const { return m_nextTick; }
  // Takes a sample and writes the line; `final` ends the line on a terminal.
  void Tick(Clock::time_point now, const StatusFigures& figures, bool final);
  // A line of its own for `what` at `now`, then the status line again.
  void Event(Clock::time_point now, const StatusFigures& figures, const std::string& what);

 private:
  Clock::duration TickPeriod() const;
  void Write(const char* line, size_t width, bool final);

  struct Sample {
    Clock::time_point at;
    uint64_t updates;
    uint64_t notifications;
  };

  std::FILE* m_out;
  const bool m_terminal;
  const bool m_quiet;
  const double m_duration;
  const Clock::time_point m_start;
  std::vector<Sample> m_samples;
  LatencyHistogram m_windowLatency;
  LatencyHistogram m_previousWindowLatency;
  Clock::time_point m_windowStart;
  Clock::time_point m_nextTick;
  size_t m_width = 0;  // of the line last written in place
};

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_STATUSLINE_H_
