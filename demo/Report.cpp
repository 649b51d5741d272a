/*
 * Renders a finished Summary and its Verdict twice: as an aligned table for people and as a flat
 * JSON object for programs. Both take their arguments as const and compute little beyond rates,
 * unit changes and sums, so the figures must be final before either is called. Pieces of text are
 * made by one printf-style helper that returns a std::string, which lets calls nest inside each
 * other's arguments. Values that may be unknown are shown as "-" or "never" in the table, while
 * the JSON leaves some of them out or writes the raw number.
 */
#include "Report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

namespace ovlen_demo {

namespace {

#if defined(_WIN32)
// The numbers say that the format string is parameter 1 and the checked arguments start at 2. On
// Windows a plain printf check can follow the Microsoft runtime's rules, so the GNU rules are
// named to accept formats such as %zu, used in the result row.
#define OVLEN_DEMO_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define OVLEN_DEMO_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif

// Declared apart from its definition because GCC does not accept an attribute in this position on
// a function definition.
std::string Format(const char* format, ...) OVLEN_DEMO_PRINTF_FORMAT;

// Each call has its own buffer and returns a copy, so one result can be an argument of another
// call. Arguments pass through C varargs, so a std::string must be given as c_str(). vsnprintf
// ends the text with a null and keeps at most 511 characters; a formatting error gives an empty
// string.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer);
}

// A run with no elapsed time gives 0 instead of a division by zero. 500 updates in 2.5 seconds
// give 200.
double PerSecond(uint64_t n, double seconds) { return seconds > 0 ? static_cast<double>(n) / seconds : 0; }

// A negative time stands for an event that was not seen, like the -1 that HostStatistics starts
// its MIRQ times with. Zero is a real time and prints as "0.00s".
std::string Seconds(double at) { return at < 0 ? std::string("never") : Format("%.2fs", at); }

std::string JsonString(const std::string& s) {
  std::string r = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      r += Format("\\u%04x", static_cast<unsigned>(c));
    } else {
      r += c;
    }
  }
  return r + "\"";
}

}  // namespace

// The unit is chosen on the whole nanoseconds, before rounding. 999 gives "999ns" and 1250000
// gives "1.25ms", while 999999 is still below the millisecond limit and prints as "1000.0us".
std::string FormatNs(uint64_t ns) {
  const double v = static_cast<double>(ns);
  if (ns < 1000) return Format("%" PRIu64 "ns", ns);
  if (ns < 1000000) return Format("%.1fus", v / 1e3);
  if (ns < 1000000000) return Format("%.2fms", v / 1e6);
  return Format("%.2fs", v / 1e9);
}

// Every row is formatted before anything is printed, because the width of the name column depends
// on all the names.
void PrintSummary(const Summary& s, const Verdict& verdict, std::FILE* out) {
  struct Row {
    const char* name;
    std::string value;
  };
  // The c_str() pointers taken from temporary strings stay valid here, since the temporaries live
  // until the end of the full expression and Format has copied the text by then. After a loss,
  // several rows add the word "last", because the daemon's own counters then describe only the
  // latest daemon. Rows built from s.delivery show "-" when it is not known, so that zeros are not
  // mistaken for measurements.
  const Row rows[] = {
      {"run", Format("%.2fs of %.2fs%s, %ld function types, daemon rate %.0f updates/s", s.elapsed,
                     s.duration, s.interrupted ? " (interrupted)" : "", s.types, s.rate)},
      {"subscriptions",
       Format("%ld subscribed, %ld cancelled half way, all cancelled at the end", s.subscribed,
              s.cancelledHalfWay)},
      {"keys with data", Format("%ld of %ld", s.keysWithData, s.keysWithData + s.keysWithoutData)},
      {"updates", Format("%" PRIu64 " received (%.0f/s), %" PRIu64 " produced by the %sdaemon", s.updates,
                         PerSecond(s.updates, s.elapsed), s.daemonUpdates, s.losses > 0 ? "last " : "")},
      {"loss check", s.lossCheckMade ? Format("%" PRIu64 " of %" PRIu64 " updates lost (keys subscribed to the end%s)",
                                              s.lost, s.keptProduced, s.losses > 0 ? ", last daemon" : "")
                                       : std::string("not made: no daemon answered")},
      {"connection",
       s.losses == 0 ? std::string("never lost")
                     : Format("lost %d, recovered %d (last at %s); live keys with data since: %ld of %ld", s.losses,
                              s.recoveries, Seconds(s.lastRecoveryAt).c_str(), s.liveKeysWithDataSinceRecovery,
                              s.liveKeys)},
      {"notifications", Format("%" PRIu64 " (%.0f/s), daemon sent %" PRIu64, s.notifications,
                               PerSecond(s.notifications, s.elapsed), s.daemonNotices)},
      {"fetches", Format("%" PRIu64 " (%" PRIu64 " empty), %" PRIu64 " entries, %.1f per fetch%s", s.fetches,
                         s.emptyFetches, s.entries,
                         s.fetches > 0 ? static_cast<double>(s.entries) / static_cast<double>(s.fetches) : 0.0,
                         s.failedFetchesInOutage > 0
                             ? Format("; %" PRIu64 " failed with the daemon away", s.failedFetchesInOutage).c_str()
                             : "")},
      {"latency", Format("p50 %s  p90 %s  p99 %s  max %s  (%" PRIu64 " entries)", FormatNs(s.p50).c_str(),
                         FormatNs(s.p90).c_str(), FormatNs(s.p99).c_str(), FormatNs(s.max).c_str(),
                         s.latencySamples)},
      {"per-key fetches", Format("%" PRIu64 " (%" PRIu64 " with data)", s.perIdCalls, s.perIdWithData)},
      {"pass-through", Format("%" PRIu64 " sync echoes ok (%" PRIu64 " unanswered), %" PRIu64 " async sent, %" PRIu64
                              " counted by the %sdaemon",
                              s.echoOk, s.echoUnanswered, s.notesSent, s.notesCounted, s.losses > 0 ? "last " : "")},
      {"lifecycle", Format("simulated and received: agent failed %d of %d, agent initialized %d of %d, daemon "
                           "closed %d of %d%s",
                           s.agentFailed, s.agentFailedSent, s.agentInitialized, s.agentInitializedSent,
                           s.daemonClosed, s.daemonQuitSent,
                           s.agentFailedExcused + s.agentInitializedExcused + s.daemonQuitExcused > 0
                               ? Format(" (%d went with a lost daemon)",
                                        s.agentFailedExcused + s.agentInitializedExcused + s.daemonQuitExcused)
                                     .c_str()
                               : "")},
      {"batches", s.delivery.known ? Format("%" PRIu64 " sent, %.1f rows per GetData (last %" PRIu64 "), %" PRIu64
                                            " refused, %" PRIu64 " not built, %" PRIu64 " retries",
                                            s.delivery.flushes, s.delivery.rowsPerBatchMean, s.delivery.rowsLastBatch,
                                            s.delivery.failedSends, s.delivery.failedBuilds, s.delivery.retries)
                                   : std::string("-")},
      {"window records", s.delivery.known ? Format("%" PRIu64 " posted, %" PRIu64 " dispatched, %" PRIu64
                                                   " dropped, %" PRIu64 " notices folded; at most %" PRIu64
                                                   " waiting; DataReady to listener p50 %.0fus p99 %.0fus max %" PRIu64
                                                   "us",
                                                   s.delivery.recordsPosted, s.delivery.recordsDispatched,
                                                   s.delivery.recordsDropped, s.delivery.recordsFolded,
                                                   s.delivery.recordsWaitingPeak, s.delivery.dataReadyP50Us,
                                                   s.delivery.dataReadyP99Us, s.delivery.dataReadyMaxUs)
                                          : std::string("-")},
      {"window stalls", s.stallWindowMs > 0 ? Format("%ld of %ld ms (the window thread not pumping); the longest "
                                                     "DataReady to listener %.1f ms",
                                                     s.windowStalls, s.stallWindowMs,
                                                     static_cast<double>(s.delivery.dataReadyMaxUs) / 1000.0)
                                            : std::string("none")},
      {"rpc connection", s.delivery.known ? Format("%" PRIu64 " lost, %" PRIu64 " reconnected, %" PRIu64
                                                   " sync calls timed out",
                                                   s.delivery.connectionLosses, s.delivery.reconnections,
                                                   s.delivery.syncCallsTimedOut)
                                          : std::string("-")},
      // A daemon whose component is up before the host asks is never seen pending.
      {"MIRQ", Format("%s (%s, succeeded at %s)%s", MirqName(s.mirq),
                      s.mirqPendingAt < 0 ? "never pending" : ("pending at " + Seconds(s.mirqPendingAt)).c_str(),
                      Seconds(s.mirqSucceededAt).c_str(),
                      s.mirqAfterQuitSeen ? Format(", %s after the daemon quit", MirqName(s.mirqAfterQuit)).c_str()
                                          : "")},
      {"result", verdict.Ok() ? std::string("OK") : Format("FAILED (%zu checks)", verdict.reasons.size())},
  };
  // Shown only after a loss: what the killed daemons delivered, and that
  // what they made after their last delivery is theirs, not a loss.
  const Row killed = {
      "lost daemons",
      Format("%" PRIu64 " updates received from them; what they made after their last delivery died with "
             "them, not a loss (last read: %" PRIu64 " made)",
             s.updatesFromKilled, s.killedProducedRead)};
  // Only the names in rows are measured. "lost daemons", printed separately below, has 12
  // characters and fits because "per-key fetches" has 15; a longer name for it would push its
  // value out of line.
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, std::string(r.name).size());
  std::fprintf(out, "\novlen-demo summary\n");
  for (const Row& r : rows) {
    // The * in the format takes its width from an int argument, hence the cast from size_t.
    std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), r.name, r.value.c_str());
    // The extra row is placed by comparing the printed name, so renaming "loss check" in the array
    // without changing this text would make the "lost daemons" row disappear.
    if (s.losses > 0 && std::string(r.name) == "loss check") {
      std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), killed.name, killed.value.c_str());
    }
  }
  // Notes and failed checks go straight to fprintf, so the length limit in Format does not apply
  // to them. The reasons listed here are the ones counted in the result row.
  for (const std::string& n : s.notes) std::fprintf(out, "  note: %s\n", n.c_str());
  for (const std::string& f : verdict.reasons) std::fprintf(out, "  failed: %s\n", f.c_str());
  // Pushes the table out of the stdio buffer before returning, so it is not held back behind
  // output written later to another stream.
  std::fflush(out);
}

// Builds the whole object in memory and writes it with one call, so nothing is opened until the
// text is complete. Returns false if the file cannot be opened, written or closed.
bool WriteJson(const Summary& s, const Verdict& verdict, const std::string& path) {
  std::string j = "{\n";
  // The value must already be JSON text: numbers come from the helpers below and strings from
  // JsonString. JSON allows no comma after the last member, so exactly one call, the final one,
  // passes last as true. For example, field("types", l(4)) adds the line "types": 4 with a comma
  // after it.
  auto field = [&j](const char* name, const std::string& value, bool last = false) {
    j += Format("  \"%s\": %s%s\n", name, value.c_str(), last ? "" : ",");
  };
  auto u = [](uint64_t v) { return Format("%" PRIu64, v); };
  auto l = [](long v) { return Format("%ld", v); };
  // Keeps six significant digits, so large values lose their low ones: 1234567 becomes
  // 1.23457e+06, which is still a valid JSON number. Counters go through u instead, which prints
  // every digit.
  auto d = [](double v) { return Format("%.6g", v); };
  field("ok", verdict.Ok() ? "true" : "false");
  field("interrupted", s.interrupted ? "true" : "false");
  field("duration_s", d(s.duration));
  field("elapsed_s", d(s.elapsed));
  field("types", l(s.types));
  field("daemon_rate_per_s", d(s.rate));
  field("subscribed", l(s.subscribed));
  field("cancelled_half_way", l(s.cancelledHalfWay));
  field("keys_with_data", l(s.keysWithData));
  field("keys_without_data", l(s.keysWithoutData));
  field("updates_received", u(s.updates));
  field("updates_per_s", d(PerSecond(s.updates, s.elapsed)));
  field("daemon_updates_produced", u(s.daemonUpdates));
  field("kept_updates_produced", u(s.keptProduced));
  field("kept_updates_lost", u(s.lost));
  field("notifications", u(s.notifications));
  field("notifications_per_s", d(PerSecond(s.notifications, s.elapsed)));
  field("daemon_notices", u(s.daemonNotices));
  field("fetches", u(s.fetches));
  field("empty_fetches", u(s.emptyFetches));
  field("entries", u(s.entries));
  field("latency_samples", u(s.latencySamples));
  // Latencies are held in nanoseconds and divided by 1000 to match the unit in the field's name,
  // so 2500 becomes 2.5. Unlike the table, which picks a unit for each value, the unit here is
  // fixed so that runs can be compared.
  field("latency_p50_us", d(static_cast<double>(s.p50) / 1e3));
  field("latency_p90_us", d(static_cast<double>(s.p90) / 1e3));
  field("latency_p99_us", d(static_cast<double>(s.p99) / 1e3));
  field("latency_max_us", d(static_cast<double>(s.max) / 1e3));
  field("per_key_fetches", u(s.perIdCalls));
  field("per_key_fetches_with_data", u(s.perIdWithData));
  field("sync_echoes_ok", u(s.echoOk));
  field("async_sent", u(s.notesSent));
  field("async_counted", u(s.notesCounted));
  field("agent_failed", Format("%d", s.agentFailed));
  field("agent_initialized", Format("%d", s.agentInitialized));
  field("daemon_closed", Format("%d", s.daemonClosed));
  // One total over the three kinds of simulated event, the same sum the table shows as having gone
  // with a lost daemon.
  field("simulated_events_excused",
        Format("%d", s.agentFailedExcused + s.agentInitializedExcused + s.daemonQuitExcused));
  field("daemon_losses", Format("%d", s.losses));
  field("daemon_recoveries", Format("%d", s.recoveries));
  field("unexplained_agent_initialized", Format("%d", s.unexplainedInitialized));
  field("last_recovery_at_s", d(s.lastRecoveryAt));
  field("live_keys", l(s.liveKeys));
  field("live_keys_with_data_since_recovery", l(s.liveKeysWithDataSinceRecovery));
  field("updates_from_lost_daemons", u(s.updatesFromKilled));
  field("lost_daemons_produced_last_read", u(s.killedProducedRead));
  field("loss_check_made", s.lossCheckMade ? "true" : "false");
  field("failed_fetches", u(s.failedFetches));
  field("failed_fetches_daemon_away", u(s.failedFetchesInOutage));
  field("sync_echoes_unanswered", u(s.echoUnanswered));
  std::string notes = "[";
  // The separator goes before each element except the first, so an empty list comes out as [].
  for (size_t i = 0; i < s.notes.size(); ++i) notes += (i ? ", " : "") + JsonString(s.notes[i]);
  field("notes", notes + "]");
  field("mirq_status", JsonString(MirqName(s.mirq)));
  field("stall_window_ms", std::to_string(s.stallWindowMs));
  field("window_stalls", std::to_string(s.windowStalls));
  // These members are left out when the delivery figures are not known, so a reader must take a
  // missing name as unknown, not as zero.
  if (s.delivery.known) {
    field("batches_sent", std::to_string(s.delivery.flushes));
    field("rows_per_getdata", Format("%.1f", s.delivery.rowsPerBatchMean));
    field("records_posted", std::to_string(s.delivery.recordsPosted));
    field("records_dropped", std::to_string(s.delivery.recordsDropped));
    field("records_folded", std::to_string(s.delivery.recordsFolded));
    field("records_waiting_peak", std::to_string(s.delivery.recordsWaitingPeak));
    field("data_ready_p99_us", Format("%.0f", s.delivery.dataReadyP99Us));
    field("data_ready_max_us", std::to_string(s.delivery.dataReadyMaxUs));
    field("rpc_connection_losses", std::to_string(s.delivery.connectionLosses));
  }
  if (s.mirqAfterQuitSeen) field("mirq_status_after_quit", JsonString(MirqName(s.mirqAfterQuit)));
  // Written as raw numbers: a negative time, which the table shows as "never", stays negative
  // here.
  field("mirq_pending_at_s", d(s.mirqPendingAt));
  field("mirq_succeeded_at_s", d(s.mirqSucceededAt));
  std::string failures = "[";
  for (size_t i = 0; i < verdict.reasons.size(); ++i) {
    failures += (i ? ", " : "") + JsonString(verdict.reasons[i]);
  }
  // Written unconditionally and after the optional members above, so the object ends without a
  // comma whichever of them were present. A new field belongs before this one.
  field("failures", failures + "]", true);
  j += "}\n";

  // A dash means standard output, which is flushed but left open because the rest of the program
  // may still use it. Write errors are not checked on this path, so it returns true.
  if (path == "-") {
    std::fputs(j.c_str(), stdout);
    std::fflush(stdout);
    return true;
  }
  // Closes the file if the function is left before the explicit fclose below.
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Binary mode keeps the newlines as written, without the translation to CR LF that text mode
  // does on Windows. An existing file is emptied on opening.
  std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "wb"));
  // If the open failed, the null test stops the expression before fputs could be given a null
  // stream.
  bool ok = f != nullptr && std::fputs(j.c_str(), f.get()) >= 0;
  // Buffered data may reach the disk only at fclose, so a full disk can show up first in its
  // result. release() gives up ownership so that the deleter does not close the file again. The
  // call stands to the left of && so that the file is closed even when fputs has already failed.
  if (f != nullptr) ok = (std::fclose(f.release()) == 0) && ok;
  if (!ok) std::fprintf(stderr, "ovlen-demo: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace ovlen_demo
