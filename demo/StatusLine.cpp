/*
 * Turns running totals and recorded latencies into one line of text per tick. Tick stores a sample
 * of the totals, takes the rates from the difference to the oldest sample kept, merges two latency
 * windows for the percentiles and hands the text to Write. Event prints a lasting line through the
 * same Write and, on a terminal, calls Tick to restore the status below it. Quiet mode stops the
 * output only: Tick still moves its schedule, samples and windows.
 */
#include "StatusLine.h"

#include <algorithm>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "Report.h"

namespace ovlen_demo {

namespace {

bool IsTerminal(std::FILE* f) {
#if defined(_WIN32)
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

}  // namespace

// The zero sample at `start` gives the first Tick something to subtract from. TickPeriod() reads
// m_terminal, so that member must stay declared before m_nextTick.
StatusLine::StatusLine(std::FILE* out, bool quiet, double duration, Clock::time_point start)
    : m_out(out),
      m_terminal(IsTerminal(out)),
      m_quiet(quiet),
      m_duration(duration),
      m_start(start),
      m_samples{Sample{start, 0, 0}},
      m_windowStart(start),
      m_nextTick(start + TickPeriod()) {}

Clock::duration StatusLine::TickPeriod() const {
  return m_terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
}

void StatusLine::Tick(Clock::time_point now, const StatusFigures& figures, bool final) {
  m_nextTick = now + TickPeriod();
  // Rates over about the last second; latency over the last 0.5 to 1 s.
  m_samples.push_back(Sample{now, figures.updates, figures.notifications});
  // Leaves at the front the newest sample at least a second old: with ticks every 250 ms, the tick
  // at 1250 ms drops the sample at 0 and measures from the one at 250.
  while (m_samples.size() > 2 && now - m_samples[1].at >= std::chrono::seconds(1)) {
    m_samples.erase(m_samples.begin());
  }
  // Merged before the windows rotate, so a window just cleared never stands alone: with 250 ms
  // ticks the percentiles cover 750 ms and 1000 ms in turn.
  LatencyHistogram recent = m_previousWindowLatency;
  recent.Merge(m_windowLatency);
  if (now - m_windowStart >= std::chrono::milliseconds(500)) {
    m_previousWindowLatency = m_windowLatency;
    m_windowLatency.Clear();
    m_windowStart = now;
  }
  if (m_quiet) return;

  const Sample& first = m_samples.front();
  const double span = Seconds(now - first.at);
  const double updatesPerSecond = span > 0 ? static_cast<double>(figures.updates - first.updates) / span : 0;
  const double notificationsPerSecond =
      span > 0 ? static_cast<double>(figures.notifications - first.notifications) / span : 0;
  const std::string p50 = recent.Count() > 0 ? FormatNs(recent.Quantile(0.50)) : std::string("-");
  const std::string p99 = recent.Count() > 0 ? FormatNs(recent.Quantile(0.99)) : std::string("-");
  char daemon[64] = "";
  if (figures.daemonLost) {
    std::snprintf(daemon, sizeof(daemon), "  daemon LOST (losses %d)", figures.losses);
  } else if (figures.losses > 0) {
    std::snprintf(daemon, sizeof(daemon), "  daemon recovered %d/%d", figures.recoveries, figures.losses);
  }
  char line[256];
  const int n = std::snprintf(line, sizeof(line),
                              "%5.1fs/%.1fs  subs %ld  upd/s %.0f  notif/s %.0f  lat p50 %s p99 %s  MIRQ %s%s",
                              Seconds(now - m_start), m_duration, figures.live, updatesPerSecond,
                              notificationsPerSecond, p50.c_str(), p99.c_str(), MirqName(figures.mirq), daemon);
  // snprintf returns the untruncated length, hence the cap at the 255 characters `line` can hold.
  Write(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0, final);
}

void StatusLine::Event(Clock::time_point now, const StatusFigures& figures, const std::string& what) {
  if (m_quiet) return;
  char line[256];
  const int n = std::snprintf(line, sizeof(line), "%5.1fs  %s", Seconds(now - m_start), what.c_str());
  Write(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0, true);
  // The status line again at once, on a terminal under the event.
  if (m_terminal) {
    m_width = 0;
    Tick(now, figures, false);
  }
}

void StatusLine::Write(const char* line, size_t width, bool final) {
  if (m_terminal) {
    // Rewrite in place, blanking what a longer previous line left.
    const int pad = static_cast<int>(m_width > width ? m_width - width : 0);
    std::fprintf(m_out, "\r%s%*s", line, pad, "");
    if (final) std::fputc('\n', m_out);
    m_width = width;
  } else {
    std::fprintf(m_out, "%s\n", line);
  }
  std::fflush(m_out);
}

}  // namespace ovlen_demo
