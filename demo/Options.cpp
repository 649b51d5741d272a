/*
 * Turns the command line into an Options value in one left-to-right pass, printing its own help
 * and error messages. Settings that no argument names keep the defaults given in Options.h. Two
 * small lambdas carry the work for options with a value: one takes the next argument, the other
 * reports a value that was refused. Numbers must fall within the bounds passed to the parser
 * beside each option, and the one rule that links two settings is checked after the loop.
 */
#include "Options.h"

#include "logging/LogOptions.h"
#include "tools/CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ovlen_demo {

namespace {

// The defaults in parentheses repeat the initialisers in Options.h, and limits such as T <= 15 and
// 1..999 repeat the bounds in ParseOptions. They are plain text, so a change in either place has
// to be copied here by hand.
void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-demo [options]\n"
      "\n"
      "An add-in host: its main thread creates the function batcher and runs a\n"
      "message loop, subscribes identifiers across function types on the\n"
      "embedded reference daemon (or, with --daemon, on the reference daemon in\n"
      "its own process), fetches the data its listeners are told about, and\n"
      "prints a live status line and a summary. Exits 1 if a subscription never\n"
      "received data or anything failed.\n"
      "\n"
      "  -n, --ids N          subscriptions, spread over the types   (1000)\n"
      "  -t, --types T        function types 1..T, T <= 15          (4)\n"
      "  -r, --rate R         updates per second of each key         (10)\n"
      "  -d, --duration S     seconds to run                         (5)\n"
      "      --mirq-delay MS  daemon reports MIRQ ready after MS ms  (500)\n"
      "      --cancel-half    cancel every other key half way through\n"
      "      --no-events      do not simulate agent failure, agent start and\n"
      "                       daemon quit\n"
      "      --log-file PATH  write the library's log to PATH (sets the logging\n"
      "                       settings as OVLEN_LOG_FILE would)\n"
      "      --log-level L    trace, debug, info, error or off (as OVLEN_LOG_LEVEL)\n"
      "      --daemon         use the daemon process (ovlen-daemon, started\n"
      "                       separately) instead of the embedded one; waits up\n"
      "                       to 10 s for it. The checks use its counters for\n"
      "                       this host alone, so other hosts may share it, one\n"
      "                       after another or at once. A daemon killed and\n"
      "                       restarted under the run is shown and counted; the\n"
      "                       loss check then covers the last daemon\n"
      "      --stall-window MS  the window thread stops pumping for MS ms every\n"
      "                       second (1..999), as a busy host does; the summary\n"
      "                       shows the most records waiting and the data-ready\n"
      "                       latency this gives\n"
      "  -q, --quiet          no status line (the summary is still printed)\n"
      "      --values-file PATH  after the final check, write \"ID VALUE\" for each\n"
      "                       key still subscribed that got data: its last\n"
      "                       fetched value (for a latest-value check)\n"
      "      --json [PATH]    write a JSON summary to PATH, or with no PATH (or -)\n"
      "                       to standard output (the table then goes to stderr)\n"
      "  -h, --help           this text\n"
      "\n"
      "Ctrl-C ends the run early; the summary is printed as usual.\n",
      out);
}

using TALQ::Tools::ParseDouble;
using TALQ::Tools::ParseLong;

}  // namespace

// The first problem ends the parse, so on a return of 2 or -1 the options read before it are
// already stored and those after it are never looked at. A repeated option overwrites its earlier
// value, except --json, which is refused the second time.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = nullptr;
    // Moves i on to the value, so the loop does not read it as an option. Whatever comes next is
    // taken, even if it starts with a dash: "--log-file -q" names a file "-q". On failure i has
    // not moved, so argv[i] in the message is still the option.
    auto need = [&](void) -> bool {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ovlen-demo: %s needs a value\n", argv[i]);
        return false;
      }
      value = argv[++i];
      return true;
    };
    // Returns the exit code so that a branch can report and leave in one statement. It prints
    // value, which is null until need() has succeeded, so call it only after that.
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "ovlen-demo: bad value '%s' for %s (see --help)\n", value, what);
      return 2;
    };
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return -1;
    } else if (arg == "-n" || arg == "--ids") {
      if (!need()) return 2;
      if (!ParseLong(value, 1, 1000000, options.ids)) return bad("--ids (1..1000000)");
    } else if (arg == "-t" || arg == "--types") {
      if (!need()) return 2;
      if (!ParseLong(value, 1, 15, options.types)) return bad("--types (1..15)");
    } else if (arg == "-r" || arg == "--rate") {
      if (!need()) return 2;
      if (!ParseDouble(value, 0.01, 100000.0, options.rate)) return bad("--rate");
    } else if (arg == "-d" || arg == "--duration") {
      if (!need()) return 2;
      if (!ParseDouble(value, 0.1, 86400.0, options.duration)) return bad("--duration");
    } else if (arg == "--mirq-delay") {
      if (!need()) return 2;
      if (!ParseLong(value, 0, 3600000, options.mirqDelayMs)) return bad("--mirq-delay");
    } else if (arg == "--cancel-half") {
      options.cancelHalf = true;
    } else if (arg == "--no-events") {
      options.events = false;
    } else if (arg == "--log-file") {
      if (!need()) return 2;
      options.logFile = value;
    } else if (arg == "--log-level") {
      if (!need()) return 2;
      // The level is checked here but stored as the text given. The --log-file path above is
      // stored without a check.
      if (!TALQ::Logs::IsLogLevel(value)) return bad("--log-level");
      options.logLevel = value;
    } else if (arg == "--daemon") {
      options.daemon = true;
    } else if (arg == "--stall-window") {
      if (!need()) return 2;
      if (!ParseLong(value, 1, 999, options.stallWindowMs)) return bad("--stall-window (1..999)");
    } else if (arg == "--values-file") {
      if (!need()) return 2;
      options.valuesFile = value;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--json") {
      // One summary goes to one place: a second --json would silently win.
      if (options.json) {
        std::fprintf(stderr, "ovlen-demo: --json given twice (it writes one summary)\n");
        return 2;
      }
      options.json = true;
      options.jsonPath = "-";
      // The path is optional, so the next argument is taken only if it does not start with a dash
      // or is exactly "-". In "--json -q" the -q is left for the next turn and the summary goes to
      // standard output; in "--json out.json" the path is consumed.
      if (i + 1 < argc && (argv[i + 1][0] != '-' || std::strcmp(argv[i + 1], "-") == 0)) {
        options.jsonPath = argv[++i];
      }
    } else {
      std::fprintf(stderr, "ovlen-demo: unknown option '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  // Checked after the loop because the two options may come in either order and either may be left
  // at its default. With fewer keys than types some type would get no subscription: "-n 3" alone
  // fails, since 3 is less than the default 4 types.
  if (options.ids < options.types) {
    std::fprintf(stderr, "ovlen-demo: --ids must be at least --types\n");
    return 2;
  }
  return 0;
}

}  // namespace ovlen_demo
