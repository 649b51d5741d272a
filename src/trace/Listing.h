// What ovlen-trace makes of a trace's records: each frame's line with the
// options' filters applied and each response paired with its request (the
// method it answers, the round-trip time as the tracing process saw it), or
// a summary per method (frames, bytes, round trips p50/p99).
//
// Thread safety: a Listing belongs to one thread.
#ifndef OVLEN_TRACE_LISTING_H_
#define OVLEN_TRACE_LISTING_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "trace/Describe.h"
#include "trace/WireTrace.h"

namespace ovlen::trace {

struct ListingOptions {
  DescribeOptions describe;
  std::set<std::string> methods;      // only frames of these methods (and their responses); empty: all
  std::optional<uint64_t> key;        // only frames that carry this key (a VT_UI8 anywhere)
  std::set<uint32_t> connections;     // only these connections; empty: all
};

class Listing {
 public:
  explicit Listing(ListingOptions options) : m_options(std::move(options)) {}

  // The record's line without its time and connection ("->  request #2
  // call ..."); empty when the filters leave it out. Counted for Summary
  // either way only when shown.
  std::string Line(const TraceRecord& record);
  // The figures of the frames shown so far, one line per method.
  std::string Summary() const;

 private:
  struct Asked {
    std::string method;
    uint64_t micros;
    bool shown;
  };
  struct Figures {
    uint64_t frames = 0;  // requests and notifications
    uint64_t bytes = 0;   // theirs and their responses'
    std::vector<uint64_t> roundTrips;  // microseconds
  };

  ListingOptions m_options;
  // Requests waiting for their response: (connection, direction, msgid).
  std::map<std::tuple<uint32_t, char, uint32_t>, Asked> m_asked;
  std::map<std::string, Figures> m_figures;
  uint64_t m_unpaired = 0;
  uint64_t m_malformed = 0;
};

}  // namespace ovlen::trace

#endif  // OVLEN_TRACE_LISTING_H_
