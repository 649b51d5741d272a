// ovlen-trace FILE: prints a wire trace, one line per record:
//   22:41:03.123456  #1  ->  request #2 call "GetUpdatedData" VT_ARRAY|VT_VARIANT (0..1) [VT_I4 1, VT_I4 0]
// "->" a frame the tracing process sent, "<-" one it received, "--" a note.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/CommandLine.h"
#include "trace/Describe.h"
#include "trace/WireTrace.h"

namespace {

void Usage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-trace [--width N] [--raw] FILE\n"
      "\n"
      "Prints a wire trace recorded by the RPC library (OVLEN_RPC_TRACE=FILE)\n"
      "or by ovlen-daemon --trace FILE: time (UTC), connection, direction\n"
      "(-> sent, <- received, -- note) and the message decoded.\n"
      "\n"
      "  --width N   characters of a string before it is shortened (60)\n"
      "  --raw       also print each frame's bytes in hex (the first 64)\n",
      out);
}

std::string Time(uint64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
#if defined(_WIN32)
  parts = *std::gmtime(&seconds);  // one thread here
#else
  gmtime_r(&seconds, &parts);
#endif
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%06u", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(micros % 1000000));
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  long width = 60;
  bool raw = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--width") == 0) {
      if (i + 1 >= argc || !TALQ::Tools::ParseLong(argv[++i], 4, 100000, width)) {
        std::fputs("ovlen-trace: bad or missing value for --width\n", stderr);
        return 2;
      }
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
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
  ovlen::trace::TraceReader reader;
  std::string why;
  if (!reader.Open(path, &why)) {
    std::fprintf(stderr, "ovlen-trace: %s\n", why.c_str());
    return 1;
  }
  ovlen::trace::TraceRecord record;
  while (reader.Next(&record, &why)) {
    using ovlen::trace::Direction;
    std::string text;
    const char* arrow = "--";
    if (record.direction == Direction::kNote) {
      text = record.bytes;
    } else {
      arrow = record.direction == Direction::kSent ? "->" : "<-";
      text = ovlen::trace::DescribeBody(record.bytes, static_cast<size_t>(width));
    }
    std::printf("%s  #%u  %s  %s\n", Time(record.micros).c_str(), record.connection, arrow, text.c_str());
    if (raw && record.direction != Direction::kNote) {
      std::printf("    %s\n", ovlen::trace::Hex(record.bytes, 64).c_str());
    }
  }
  if (!why.empty()) {
    std::fprintf(stderr, "ovlen-trace: %s: %s\n", path, why.c_str());
    return 1;
  }
  return 0;
}
