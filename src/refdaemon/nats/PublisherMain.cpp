// ovlen-nats-publish: publishes values to NATS subjects for the daemon's
// NATS source, in tests and demos. Message i goes to subject i mod N with
// the value `--base` + i, so that every subject's values rise and the last
// one published is known; --last-file writes it per subject when done.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/CommandLine.h"

namespace {

struct Options {
  std::vector<std::string> urls;
  std::string pattern = "ovlen.demo.{n}";  // {n}: the subject's number
  long first = 0;
  long subjects = 100;
  double rate = 1000.0;  // messages per second in all; 0: as fast as it goes
  double count = 0;      // messages in all; 0: until --duration or stopped
  double durationS = 0;
  double base = 0;
  bool json = false;
  std::string lastFile;
  std::string tokenFile;
};

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: ovlen-nats-publish --nats-url URL[,URL...] [options]\n"
      "\n"
      "Publishes values to NATS subjects: message i goes to subject number\n"
      "FIRST + i mod N with the value BASE + i.\n"
      "\n"
      "      --nats-url URL[,URL...]  the server, or the servers of a cluster\n"
      "      --subject PATTERN   the subjects, {n} their number (ovlen.demo.{n})\n"
      "      --first K           the first subject's number            (0)\n"
      "      --subjects N        how many subjects                     (100)\n"
      "      --rate R            messages per second in all; 0: flat out (1000)\n"
      "      --count M           messages in all (0: until the duration) (0)\n"
      "  -d, --duration S        stop after S seconds (0: until stopped)  (0)\n"
      "      --base V            the first value                       (0)\n"
      "      --json              {\"value\": V, \"time\": MICROS} payloads, not text\n"
      "      --last-file PATH    when done, write \"SUBJECT VALUE\" per subject, the\n"
      "                          last value published to it\n"
      "      --nats-token-file FILE  the bus token, read from FILE\n"
      "  -h, --help              this text\n",
      out);
}

// 0 to run, -1 for --help, else the exit status.
int ParseOptions(int argc, char** argv, Options& o) {
  using TALQ::Tools::ParseDouble;
  using TALQ::Tools::ParseLong;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* v = nullptr;
    auto value = [&] {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return -1;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--nats-url") {
      ok = value() && *v != '\0';
      for (std::string_view rest = ok ? v : ""; ok && !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        ok = comma > 0;
        o.urls.emplace_back(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    } else if (arg == "--subject") {
      ok = value() && std::string_view(v).find("{n}") != std::string_view::npos;
      if (ok) o.pattern = v;
    } else if (arg == "--first") {
      ok = value() && ParseLong(v, 0, 1000000000, o.first);
    } else if (arg == "--subjects") {
      ok = value() && ParseLong(v, 1, 10000000, o.subjects);
    } else if (arg == "--rate") {
      ok = value() && ParseDouble(v, 0, 1e9, o.rate);
    } else if (arg == "--count") {
      ok = value() && ParseDouble(v, 0, 1e15, o.count);
    } else if (arg == "-d" || arg == "--duration") {
      ok = value() && ParseDouble(v, 0, 1e7, o.durationS);
    } else if (arg == "--base") {
      ok = value() && ParseDouble(v, -1e15, 1e15, o.base);
    } else if (arg == "--last-file") {
      ok = value() && *v != '\0';
      if (ok) o.lastFile = v;
    } else if (arg == "--nats-token-file") {
      ok = value() && *v != '\0';
      if (ok) o.tokenFile = v;
    } else {
      std::fprintf(stderr, "ovlen-nats-publish: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "ovlen-nats-publish: bad or missing value for %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (o.urls.empty()) {
    std::fprintf(stderr, "ovlen-nats-publish: --nats-url is needed (see --help)\n");
    return 2;
  }
  return 0;
}

std::string SubjectOf(const Options& o, long n) {
  std::string subject = o.pattern;
  const std::string number = std::to_string(o.first + n);
  for (size_t at = subject.find("{n}"); at != std::string::npos; at = subject.find("{n}", at + number.size())) {
    subject.replace(at, 3, number);
  }
  return subject;
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Owns the client's objects.
struct Client {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  ~Client() {
    if (connection != nullptr) {
      natsConnection_FlushTimeout(connection, 5000);
      natsConnection_Destroy(connection);
    }
    natsOptions_Destroy(options);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseOptions(argc, argv, o);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  TALQ::Tools::InstallStopHandler();

  std::string token;
  if (!o.tokenFile.empty()) {
    std::ifstream in(o.tokenFile, std::ios::binary);
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.empty()) {
      std::fprintf(stderr, "ovlen-nats-publish: bad value for --nats-token-file: %s cannot be read or is empty\n",
                   o.tokenFile.c_str());
      return 2;
    }
  }
  int status = 0;
  {
    Client client;
    std::vector<const char*> servers;
    for (const std::string& url : o.urls) servers.push_back(url.c_str());
    natsStatus s = natsOptions_Create(&client.options);
    if (s == NATS_OK) s = natsOptions_SetServers(client.options, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(client.options, -1);
    if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(client.options, token.c_str());
    if (s == NATS_OK) s = natsConnection_Connect(&client.connection, client.options);
    if (s != NATS_OK) {
      std::fprintf(stderr, "ovlen-nats-publish: cannot connect: %s\n", natsStatus_GetText(s));
      return 1;
    }
    std::vector<std::string> subjects;
    subjects.reserve(static_cast<size_t>(o.subjects));
    for (long n = 0; n < o.subjects; ++n) subjects.push_back(SubjectOf(o, n));
    std::vector<double> last(subjects.size(), 0.0);
    std::vector<bool> published(subjects.size(), false);

    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    uint64_t sent = 0;
    char payload[128];
    while (!TALQ::Tools::StopRequested().load()) {
      if (o.count > 0 && static_cast<double>(sent) >= o.count) break;
      const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      if (o.durationS > 0 && elapsed >= o.durationS) break;
      if (o.rate > 0 && static_cast<double>(sent) >= elapsed * o.rate) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const size_t n = static_cast<size_t>(sent % subjects.size());
      const double value = o.base + static_cast<double>(sent);
      const int length = o.json ? std::snprintf(payload, sizeof(payload), "{\"value\": %.17g, \"time\": %llu}", value,
                                                static_cast<unsigned long long>(NowMicros()))
                                : std::snprintf(payload, sizeof(payload), "%.17g", value);
      s = natsConnection_Publish(client.connection, subjects[n].c_str(), payload, length);
      if (s != NATS_OK) {
        // While reconnecting the client buffers; past its buffer, wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      last[n] = value;
      published[n] = true;
      ++sent;
    }
    s = natsConnection_FlushTimeout(client.connection, 10000);
    if (s != NATS_OK) {
      std::fprintf(stderr, "ovlen-nats-publish: the last messages may not have reached the server: %s\n",
                   natsStatus_GetText(s));
      status = 1;
    }
    std::printf("ovlen-nats-publish: %llu messages to %zu subjects\n", static_cast<unsigned long long>(sent),
                subjects.size());
    if (!o.lastFile.empty()) {
      std::ofstream out(o.lastFile);
      for (size_t n = 0; n < subjects.size(); ++n) {
        if (!published[n]) continue;
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", last[n]);
        out << subjects[n] << ' ' << text << '\n';
      }
      if (!out) {
        std::fprintf(stderr, "ovlen-nats-publish: cannot write %s\n", o.lastFile.c_str());
        status = 1;
      }
    }
  }
  nats_Close();
  return status;
}
