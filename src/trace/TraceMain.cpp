// ovlen-trace FILE: prints a wire trace, one line per record:
//   22:41:03.123456  #1  ->  request #2 call "GetUpdatedData" VT_ARRAY|VT_VARIANT (0..1) [VT_I4 1, VT_I4 0]
// "->" a frame the tracing process sent, "<-" one it received, "--" a note;
// a response ends with the method it answers and the round trip. --summary
// prints figures per method instead.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/CommandLine.h"
#include "trace/Describe.h"
#include "trace/Listing.h"
#include "trace/WireTrace.h"

namespace {

void Usage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-trace [options] FILE\n"
      "\n"
      "Prints a wire trace recorded by the RPC library (OVLEN_RPC_TRACE=FILE)\n"
      "or by ovlen-daemon --trace FILE: time (UTC), connection, direction\n"
      "(-> sent, <- received, -- note) and the message decoded; a response\n"
      "ends with the request it answers and the round trip, \"(answers\n"
      "GetUpdatedData, 153 us)\". A file cut short is printed up to the cut,\n"
      "then said so (exit status 1).\n"
      "\n"
      "  --width N        characters of a string before it is shortened (60)\n"
      "  --full           whole strings and whole arrays (else 8 elements)\n"
      "  --keys           keys shown as their type, process and identifier\n"
      "  --raw            also print each frame's bytes in hex (the first 64)\n"
      "  --method NAME    only frames of NAME (\"GetData\", \"GetUpdatedData\",\n"
      "                   \"DataReady\", hello, ping, ...) and their responses;\n"
      "                   may be given more than once\n"
      "  --key K          only frames that carry key K (decimal or 0x hex)\n"
      "  --connection N   only connection #N; may be given more than once\n"
      "  --summary        per method: frames, bytes, answers, round trip p50/p99\n",
      out);
}

// Keeps only the UTC time of day; the date is dropped. 1500000 splits into 1 second and 500000
// microseconds and prints as 00:00:01.500000.
std::string Time(uint64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
#if defined(_WIN32)
  // Copied at once, because gmtime returns a pointer to storage that its next call may overwrite.
  parts = *std::gmtime(&seconds);  // one thread here
#else
  gmtime_r(&seconds, &parts);
#endif
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%06u", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(micros % 1000000));
  return buffer;
}

// A whole unsigned 64-bit number, decimal or 0x hex.
bool ParseKey(const char* text, uint64_t* key) {
  // strtoull accepts a sign and would turn "-1" into the largest value, so signs are refused
  // first.
  if (text[0] == '\0' || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // An overflow shows in errno, text without digits in `end == text`, and trailing characters, as
  // in "12x", in `*end`. `key` is written only after all three tests pass.
  if (errno != 0 || end == text || *end != '\0') return false;
  *key = v;
  return true;
}

}  // namespace

// Parses the whole command line before opening the file. The exit status is 2 for a wrong command
// line, 1 for a trace that cannot be opened or read to its end, and 0 otherwise.
int main(int argc, char** argv) {
  long width = 60;
  bool raw = false, summary = false, full = false;
  ovlen::trace::ListingOptions options;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // Tested before each `++i` below, so that an option in last place never reads past the
    // arguments.
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else if (std::strcmp(argv[i], "--keys") == 0) {
      options.describe.keys = true;
    } else if (std::strcmp(argv[i], "--summary") == 0) {
      summary = true;
    } else if (std::strcmp(argv[i], "--width") == 0) {
      if (!hasValue || !TALQ::Tools::ParseLong(argv[++i], 4, 100000, width)) {
        std::fputs("ovlen-trace: bad or missing value for --width\n", stderr);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--method") == 0) {
      if (!hasValue || argv[i + 1][0] == '\0') {
        std::fputs("ovlen-trace: missing value for --method\n", stderr);
        return 2;
      }
      // The names form a set, so repeating one changes nothing. They are compared exactly, case
      // included, with the name Listing gives a frame.
      options.methods.insert(argv[++i]);
    } else if (std::strcmp(argv[i], "--key") == 0) {
      uint64_t key = 0;
      if (!hasValue || !ParseKey(argv[++i], &key)) {
        std::fputs("ovlen-trace: bad or missing value for --key (an unsigned 64-bit number, decimal or 0x hex)\n",
                   stderr);
        return 2;
      }
      options.key = key;
    } else if (std::strcmp(argv[i], "--connection") == 0) {
      long connection = 0;
      if (!hasValue || !TALQ::Tools::ParseLong(argv[++i], 1, 0x7fffffffL, connection)) {
        std::fputs("ovlen-trace: bad or missing value for --connection (a connection number, from 1)\n", stderr);
        return 2;
      }
      // The limit passed above is the largest signed 32-bit number, so the cast loses nothing.
      options.connections.insert(static_cast<uint32_t>(connection));
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      // A lone "-" does not get here; it is taken as the file name below.
      std::fprintf(stderr, "ovlen-trace: unknown option %s (see --help)\n", argv[i]);
      return 2;
    } else if (path != nullptr) {
      std::fprintf(stderr, "ovlen-trace: one FILE only, not both %s and %s\n", path, argv[i]);
      return 2;
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) {
    std::fputs("ovlen-trace: no FILE given (see --help)\n", stderr);
    return 2;
  }
  // Decided after the loop, so --full wins over --width in whichever order they were given.
  options.describe.maxChars = full ? SIZE_MAX : static_cast<size_t>(width);
  options.describe.maxElements = full ? SIZE_MAX : options.describe.maxElements;
  ovlen::trace::TraceReader reader;
  std::string why;
  if (!reader.Open(path, &why)) {
    std::fprintf(stderr, "ovlen-trace: %s\n", why.c_str());
    return 1;
  }
  ovlen::trace::Listing listing(options);
  ovlen::trace::TraceRecord record;
  // Next returns false both at the proper end and at a damaged record; only `why`, tested after
  // the loop, tells them apart.
  while (reader.Next(&record, &why)) {
    // Called for --summary too, although the text is then dropped, because this call is what
    // gathers the figures.
    const std::string line = listing.Line(record);
    if (summary || line.empty()) continue;
    std::printf("%s  #%u  %s\n", Time(record.micros).c_str(), record.connection, line.c_str());
    // A note's bytes are already readable text in its line, so they are not repeated in hex.
    if (raw && record.direction != ovlen::trace::Direction::kNote) {
      std::printf("    %s\n", ovlen::trace::Hex(record.bytes, 64).c_str());
    }
  }
  // Printed before the check for damage, so a trace cut short still yields the figures of the
  // records before the cut.
  if (summary) std::fputs(listing.Summary().c_str(), stdout);
  if (!why.empty()) {
    // stdout may be buffered; flushing puts the printed records ahead of the error when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "ovlen-trace: %s: %s\n", path, why.c_str());
    return 1;
  }
  return 0;
}
