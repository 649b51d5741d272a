/*
 * Turns two samples of a daemon's counters into rates and lays the result out as a terminal table
 * or as one JSON object. Compare does the arithmetic once and returns a View; Screen and Json only
 * format that View, so both show the same rates and totals. The text form scales bytes and ages
 * for reading, while the JSON form keeps them as raw integers for other programs. Nothing is kept
 * between calls: the caller holds the earlier sample and passes it in again.
 */
#include "top/LiveView.h"

#include <algorithm>
#include <cstdio>

namespace ovlen::top {

namespace {

using refdaemon::control::ClientStats;

// The counters are unsigned, so one that went down, as after a reset or when a pid is reused, must
// not be subtracted: it would wrap to a huge rate. It counts as 0 instead. From 100 to 350 in 2
// seconds gives 125.0.
double Rate(uint64_t before, uint64_t after, double seconds) {
  return after >= before ? static_cast<double>(after - before) / seconds : 0.0;
}

// "12.3 KiB", "4.0 MiB": bytes for a column.
std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB with more digits. 1536 becomes 1.5 KiB.
  // Rounding comes after the choice of unit: 1048575 is still below 1024 KiB here and prints as
  // 1024.0 KiB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  }
  return buffer;
}

// "45s", "12m05s", "3h07m".
std::string Age(uint64_t ms) {
  // Whole seconds, rounded down: 59999 ms is 59s. Hours are the largest unit and are not folded
  // into days.
  const uint64_t s = ms / 1000;
  char buffer[32];
  if (s < 60) {
    std::snprintf(buffer, sizeof buffer, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return buffer;
}

// Connections closed, for whatever reason.
uint64_t Closed(const refdaemon::control::ServerStats& s) {
  return s.closedHelloDeadline + s.closedHelloRefused + s.closedQueueBound + s.closedSilent + s.closedMalformed +
         s.closedByPeer + s.closedOther + s.closedYielded;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// The text also goes unquoted into the JSON, where the decimal mark must be a point, so this
// relies on a C locale that uses one.
std::string Fixed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Service names are the user's: escaped for a JSON string.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

View Compare(const Sample& earlier, const Sample& later, double seconds, uint64_t excludedPid) {
  View view;
  view.server = later.server;
  // Walks the later sample only, so a client that has gone since the earlier one gets no row.
  for (const ClientStats& now : later.clients) {
    if (now.pid == excludedPid) continue;
    ClientView row;
    row.now = now;
    const auto before = std::find_if(earlier.clients.begin(), earlier.clients.end(),
                                     [&](const ClientStats& c) { return c.pid == now.pid; });
    if (before != earlier.clients.end()) {
      row.updatesPerSecond = Rate(before->updatesProduced, now.updatesProduced, seconds);
      row.noticesPerSecond = Rate(before->noticesSent, now.noticesSent, seconds);
    }
    // Sums only the rows that are kept, whereas the server figures above are copied as they came.
    view.updatesPerSecond += row.updatesPerSecond;
    view.noticesPerSecond += row.noticesPerSecond;
    view.clients.push_back(row);
  }
  // Sorting by pid keeps the rows in a steady order from one refresh to the next, whatever order
  // the sample has.
  std::sort(view.clients.begin(), view.clients.end(),
            [](const ClientView& a, const ClientView& b) { return a.now.pid < b.now.pid; });
  return view;
}

std::string Screen(const View& view, const std::string& service) {
  const auto& s = view.server;
  const uint64_t closed = Closed(s);
  std::string out = "ovlen-top: service " + service + "\n";
  out += "server: " + Number(s.open) + " connections open (" + Number(s.greeted) + " past hello), " +
         Number(s.accepted) + " accepted, " + Number(closed) + " closed, " + Number(s.refusedAtLimit) +
         " refused at the limit\n";
  out += "bytes: in " + Bytes(s.bytesIn) + ", out " + Bytes(s.bytesOut) + "; write queues " + Bytes(s.queuedBytes) +
         " (longest " + Bytes(s.queueDepthMax) + ", high-water " + Bytes(s.queueHighWater) + ")\n";
  out += "clients: " + Number(view.clients.size()) + ", updates/s " + Fixed(view.updatesPerSecond) + ", notices/s " +
         Fixed(view.noticesPerSecond) + "\n\n";
  char line[256];
  std::snprintf(line, sizeof line, "%8s %5s %8s %10s %10s %10s %10s %10s %9s\n", "PID", "CONN", "TOPICS", "UPDATES/S",
                "NOTICES/S", "BYTES IN", "BYTES OUT", "QUEUE", "AGE");
  out += line;
  for (const ClientView& c : view.clients) {
    // These widths repeat those of the heading and must change with it. They are minimums: a
    // longer value pushes the rest of its row to the right. The strings behind c_str() are
    // temporaries that last until the call returns.
    std::snprintf(line, sizeof line, "%8llu %5llu %8llu %10s %10s %10s %10s %10s %9s\n",
                  static_cast<unsigned long long>(c.now.pid), static_cast<unsigned long long>(c.now.connections),
                  static_cast<unsigned long long>(c.now.topicsLive), Fixed(c.updatesPerSecond).c_str(),
                  Fixed(c.noticesPerSecond).c_str(), Bytes(c.now.bytesIn).c_str(), Bytes(c.now.bytesOut).c_str(),
                  Bytes(c.now.queuedBytes).c_str(), Age(c.now.connectedMs).c_str());
    out += line;
  }
  return out;
}

std::string Json(const View& view, const std::string& service, double seconds) {
  const auto& s = view.server;
  std::string out = "{\"service\": " + JsonString(service) + ", \"seconds\": " + Fixed(seconds) + ", \"clients\": [";
  for (size_t i = 0; i < view.clients.size(); ++i) {
    const ClientView& c = view.clients[i];
    out += std::string(i > 0 ? ", " : "") + "{\"pid\": " + Number(c.now.pid) +
           ", \"connections\": " + Number(c.now.connections) + ", \"topics\": " + Number(c.now.topicsLive) +
           ", \"updates_per_s\": " + Fixed(c.updatesPerSecond) + ", \"notices_per_s\": " + Fixed(c.noticesPerSecond) +
           ", \"updates\": " + Number(c.now.updatesProduced) + ", \"notices\": " + Number(c.now.noticesSent) +
           ", \"bytes_in\": " + Number(c.now.bytesIn) + ", \"bytes_out\": " + Number(c.now.bytesOut) +
           ", \"write_queue\": " + Number(c.now.queuedBytes) + ", \"connected_ms\": " + Number(c.now.connectedMs) +
           "}";
  }
  const uint64_t closed = Closed(s);
  // The two rates at the end of this object come from the listed clients, not from the server's
  // own counters.
  out += "], \"server\": {\"open\": " + Number(s.open) + ", \"greeted\": " + Number(s.greeted) +
         ", \"accepted\": " + Number(s.accepted) + ", \"closed\": " + Number(closed) +
         ", \"refused_at_limit\": " + Number(s.refusedAtLimit) + ", \"bytes_in\": " + Number(s.bytesIn) +
         ", \"bytes_out\": " + Number(s.bytesOut) + ", \"write_queues\": " + Number(s.queuedBytes) +
         ", \"longest_queue\": " + Number(s.queueDepthMax) + ", \"queue_high_water\": " + Number(s.queueHighWater) +
         ", \"updates_per_s\": " + Fixed(view.updatesPerSecond) + ", \"notices_per_s\": " +
         Fixed(view.noticesPerSecond) + "}}\n";
  return out;
}

}  // namespace ovlen::top
