/*
 * Turns trace records into display lines and gathers per-method figures on the way. Line decodes a
 * record, applies the filters and remembers each request under its connection, direction and
 * message id, so that the response can later be matched to it. The figures grow inside Line, and
 * Summary only formats them. Records must therefore be given to Line in trace order, and Summary
 * called after the records it should cover.
 */
#include "trace/Listing.h"

#include <algorithm>
#include <cstdio>

#include "wire/RpcMessages.h"

namespace ovlen::trace {

namespace {

std::string Narrow(const std::wstring& text) {
  std::string out;
  // Each wchar_t outside printable ASCII becomes one '?', so a method filter matches such a name
  // only when written in that form.
  for (const wchar_t c : text) out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return out;
}

// The name a frame's method goes by in the filters and the summary: the
// message's name for send, call, callback and refused, else the method.
std::string MethodOf(const wire::Message& m) {
  switch (m.method) {
    case wire::Method::kSend:
    case wire::Method::kCall:
    case wire::Method::kCallback:
    case wire::Method::kRefused: return Narrow(m.name);
    case wire::Method::kUnknown: return m.methodName;
    default: return wire::MethodName(m.method);
  }
}

// The wire form of VT_UI8 `key` (ext 4, 8 bytes big-endian).
std::string KeyBytes(uint64_t key) {
  // The tag bytes are part of the search pattern, so eight equal bytes without them do not match.
  // Key 7 gives d7 04, seven zero bytes, then 07.
  std::string out = {static_cast<char>(0xd7), 0x04};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((key >> shift) & 0xff));
  return out;
}

std::string Micros(uint64_t us) {
  char buffer[32];
  if (us < 1000) {
    std::snprintf(buffer, sizeof buffer, "%llu us", static_cast<unsigned long long>(us));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3f ms", static_cast<double>(us) / 1000.0);
  }
  return buffer;
}

// Nearest rank of sorted `values`.
uint64_t Percentile(const std::vector<uint64_t>& values, double p) {
  // Adding just under 1 rounds a fractional rank up: five values at 0.50 give 2.5, hence rank 3
  // and index 2. `values` must not be empty, since the subtraction below would wrap; Summary
  // checks this before calling.
  const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.999999);
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

}  // namespace

std::string Listing::Line(const TraceRecord& record) {
  const ListingOptions& o = m_options;
  // Tested before anything is stored, so a connection left out adds nothing to m_asked or the
  // figures.
  if (!o.connections.empty() && o.connections.count(record.connection) == 0) return {};
  if (record.direction == Direction::kNote) {
    // A note has no method and no key, so either of those filters hides it.
    return o.methods.empty() && !o.key ? "--  " + record.bytes : std::string();
  }
  const char* const arrow = record.direction == Direction::kSent ? "->  " : "<-  ";
  wire::Message m;
  std::string why;
  if (!wire::DecodeMessage(record.bytes, &m, &why)) {
    // Without a decoded message there is no method to test, so these filters drop the frame, and
    // it is not counted as malformed.
    if (!o.methods.empty() || o.key) return {};
    ++m_malformed;
    return arrow + DescribeBody(record.bytes, o.describe);
  }
  // Searches the encoded body, not the decoded values, so the key is found at whatever depth it is
  // nested.
  const bool carriesKey = !o.key || record.bytes.find(KeyBytes(*o.key)) != std::string::npos;
  if (m.kind != wire::Message::Kind::kResponse) {
    const std::string method = MethodOf(m);
    const bool shown = carriesKey && (o.methods.empty() || o.methods.count(method) != 0);
    if (m.kind == wire::Message::Kind::kRequest) {
      // Stored even when hidden: its response still needs the method name, and may itself carry
      // the key. A later request with the same connection, direction and id replaces the entry.
      m_asked[{record.connection, static_cast<char>(record.direction), m.msgid}] = {method, record.micros, shown};
    }
    if (!shown) return {};
    Figures& f = m_figures[method];
    ++f.frames;
    f.bytes += record.bytes.size();
    return arrow + DescribeBody(record.bytes, o.describe);
  }
  // A response travels the other way from its request.
  const char asked = record.direction == Direction::kSent ? static_cast<char>(Direction::kReceived)
                                                          : static_cast<char>(Direction::kSent);
  const auto request = m_asked.find({record.connection, asked, m.msgid});
  if (request == m_asked.end()) {
    // With no request the method is unknown, so a method filter cannot be met.
    if (!o.methods.empty() || !carriesKey) return {};
    ++m_unpaired;
    return arrow + DescribeBody(record.bytes, o.describe) + "  (no request #" + std::to_string(m.msgid) + " seen)";
  }
  // A copy, because the erase below destroys the entry. Once erased, a second response with the
  // same id counts as unpaired.
  const Asked call = request->second;
  m_asked.erase(request);
  // A response is shown with its request, or when it carries the key asked for.
  const bool methodOk = o.methods.empty() || o.methods.count(call.method) != 0;
  // With a key filter, a request that carries the key brings its response along even if that lacks
  // the key. A response that carries the key is shown even if its request was hidden.
  if (!methodOk || (!call.shown && !(o.key && carriesKey))) return {};
  // Times come from the wall clock, which can be set back; a negative difference would wrap to a
  // huge unsigned number, so it becomes 0.
  const uint64_t roundTrip = record.micros >= call.micros ? record.micros - call.micros : 0;
  Figures& f = m_figures[call.method];
  // `frames` stays as it is here: responses are counted by the size of roundTrips, shown as
  // "answers".
  f.bytes += record.bytes.size();
  f.roundTrips.push_back(roundTrip);
  DescribeOptions describe = o.describe;
  // `answers` is a view into `call`, which must outlive the DescribeBody call below.
  describe.answers = call.method;
  return arrow + DescribeBody(record.bytes, describe) + "  (answers " + call.method + ", " + Micros(roundTrip) + ")";
}

std::string Listing::Summary() const {
  char line[256];
  std::snprintf(line, sizeof line, "%-32s %9s %12s %9s %11s %11s\n", "method", "frames", "bytes", "answers",
                "p50", "p99");
  std::string out = line;
  for (const auto& [method, f] : m_figures) {
    // Sorts a copy, which leaves the stored figures untouched and lets this method stay const.
    std::vector<uint64_t> sorted = f.roundTrips;
    std::sort(sorted.begin(), sorted.end());
    const std::string p50 = sorted.empty() ? "-" : Micros(Percentile(sorted, 0.50));
    const std::string p99 = sorted.empty() ? "-" : Micros(Percentile(sorted, 0.99));
    std::snprintf(line, sizeof line, "%-32s %9llu %12llu %9zu %11s %11s\n", method.c_str(),
                  static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.bytes),
                  sorted.size(), p50.c_str(), p99.c_str());
    out += line;
  }
  if (m_unpaired != 0) out += "responses to no request seen: " + std::to_string(m_unpaired) + "\n";
  if (m_malformed != 0) out += "malformed frames: " + std::to_string(m_malformed) + "\n";
  // m_asked also holds requests that the filters hid, so only the shown ones count.
  const auto waiting = std::count_if(m_asked.begin(), m_asked.end(), [](const auto& a) { return a.second.shown; });
  if (waiting != 0) out += "requests not answered in the trace: " + std::to_string(waiting) + "\n";
  return out;
}

}  // namespace ovlen::trace
