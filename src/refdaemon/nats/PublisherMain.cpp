// ovlen-nats-publish: publishes values to NATS subjects for the daemon's
// NATS source, in tests and demos. Message i goes to subject i mod N with
// the value `--base` + i, so that every subject's values rise and the last
// one published is known; --last-file writes it per subject when done.
// With --kv BUCKET the subjects are keys of a JetStream key-value bucket
// (made when missing): each message is a put, and --last-file writes each
// key's value as the bucket holds it once the puts are done.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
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

// What the command line gave, or the defaults. With count and durationS both 0 the run goes on
// until it is stopped.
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
  std::string bucket;  // puts to this key-value bucket, not plain publishes
  long replicas = 1;   // of the bucket, when it is made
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
      "      --kv BUCKET         put to the keys of this JetStream key-value\n"
      "                          bucket (made when missing); --last-file then\n"
      "                          writes each key's value as the bucket holds it\n"
      "      --kv-replicas N     the bucket's replicas when it is made (1)\n"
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
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. It is taken whatever it starts with, which lets "--base -5" work.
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
      // Splits at the commas: "a,b" gives "a", then "b", where the missing comma counts as the end
      // of the text. In "a,,b" the second piece is empty, so the option is refused. A repeated
      // --nats-url adds servers, while other repeated options replace the earlier value.
      for (std::string_view rest = ok ? v : ""; ok && !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        ok = comma > 0;
        o.urls.emplace_back(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    } else if (arg == "--subject") {
      // Without {n} every subject would get the same name.
      ok = value() && std::string_view(v).find("{n}") != std::string_view::npos;
      if (ok) o.pattern = v;
    } else if (arg == "--first") {
      ok = value() && ParseLong(v, 0, 1000000000, o.first);
    } else if (arg == "--subjects") {
      ok = value() && ParseLong(v, 1, 10000000, o.subjects);
    } else if (arg == "--rate") {
      ok = value() && ParseDouble(v, 0, 1e9, o.rate);
    } else if (arg == "--count") {
      // Up to 1e15 a count is exact in a double (whole numbers are up to 2^53, about 9e15), so
      // comparing it with the number sent does not round.
      ok = value() && ParseDouble(v, 0, 1e15, o.count);
    } else if (arg == "-d" || arg == "--duration") {
      ok = value() && ParseDouble(v, 0, 1e7, o.durationS);
    } else if (arg == "--base") {
      ok = value() && ParseDouble(v, -1e15, 1e15, o.base);
    } else if (arg == "--last-file") {
      ok = value() && *v != '\0';
      if (ok) o.lastFile = v;
    } else if (arg == "--kv") {
      // The bucket's name becomes part of a stream name and one token of a subject, where a '.'
      // would split it in two.
      ok = value() && *v != '\0' && std::string_view(v).find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                                         std::string_view::npos;
      if (ok) o.bucket = v;
    } else if (arg == "--kv-replicas") {
      // JetStream keeps at most five replicas of a stream.
      ok = value() && ParseLong(v, 1, 5, o.replicas);
    } else if (arg == "--nats-token-file") {
      ok = value() && *v != '\0';
      if (ok) o.tokenFile = v;
    } else {
      std::fprintf(stderr, "ovlen-nats-publish: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    if (!ok) {
      // Names the option through arg, as argv[i] may by now be its value. arg covers a whole argv
      // string, so data() ends in a zero.
      std::fprintf(stderr, "ovlen-nats-publish: bad or missing value for %s (see --help)\n", arg.data());
      return 2;
    }
  }
  // Checked after the loop, so that --help works without a server and the options can come in any
  // order.
  if (o.urls.empty()) {
    std::fprintf(stderr, "ovlen-nats-publish: --nats-url is needed (see --help)\n");
    return 2;
  }
  return 0;
}

// Puts the number in place of every {n}: with --first 10, n = 2 and "a.{n}.b{n}" the subject is
// "a.12.b12". The largest number, about 1.01e9 by the limits in ParseOptions, fits a 32-bit long.
std::string SubjectOf(const Options& o, long n) {
  std::string subject = o.pattern;
  const std::string number = std::to_string(o.first + n);
  for (size_t at = subject.find("{n}"); at != std::string::npos; at = subject.find("{n}", at + number.size())) {
    subject.replace(at, 3, number);
  }
  return subject;
}

// Wall-clock time since 1970, as the payload's "time" member needs; the pace of sending uses the
// steady clock instead.
uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Owns the client's objects.
struct Client {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* jetStream = nullptr;
  // Frees in the reverse order of making. The flush gives messages still buffered up to 5 s to
  // leave before the connection goes. Members not made yet are null, as after a failed connect.
  ~Client() {
    jsCtx_Destroy(jetStream);
    if (connection != nullptr) {
      natsConnection_FlushTimeout(connection, 5000);
      natsConnection_Destroy(connection);
    }
    natsOptions_Destroy(options);
  }
};

// Puts that the bucket refused (asynchronous acknowledgements).
std::atomic<uint64_t> g_refusedPuts{0};
void OnPutRefused(jsCtx*, jsPubAckErr*, void*) { ++g_refusedPuts; }

// Opens the bucket, or makes it with one value a key and `replicas`.
natsStatus OpenBucket(Client& client, const Options& o) {
  jsOptions options;
  jsOptions_Init(&options);
  // Bounds the puts waiting for an acknowledgement. When js_PublishAsync cannot take one more it
  // returns an error, and main's loop tries the same message again.
  options.PublishAsync.MaxPending = 4096;
  options.PublishAsync.ErrHandler = &OnPutRefused;
  natsStatus s = natsConnection_JetStream(&client.jetStream, client.connection, &options);
  kvStore* bucket = nullptr;
  if (s == NATS_OK) s = js_KeyValue(&bucket, client.jetStream, o.bucket.c_str());
  // Only a missing bucket is made; other errors go to the caller. A bucket that exists keeps its
  // own settings, whatever --kv-replicas says.
  if (s == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = o.bucket.c_str();
    config.History = 1;
    config.Replicas = static_cast<int>(o.replicas);
    s = js_CreateKeyValue(&bucket, client.jetStream, &config);
  }
  // Opening only made sure that the bucket is there: the puts and reads go through the JetStream
  // context by subject, so the handle is not kept.
  kvStore_Destroy(bucket);
  return s;
}

// The key's value as the bucket holds it; false when it has none.
bool BucketValue(Client& client, const Options& o, const std::string& key, std::string* value) {
  natsMsg* message = nullptr;
  // For bucket "demo" and key "ovlen.demo.7" these are "KV_demo" and "$KV.demo.ovlen.demo.7", the
  // same subject main puts to.
  const std::string stream = "KV_" + o.bucket, subject = "$KV." + o.bucket + "." + key;
  if (js_GetLastMsg(&message, client.jetStream, stream.c_str(), subject.c_str(), nullptr, nullptr) != NATS_OK) {
    return false;
  }
  // Copied, since the data belongs to the message destroyed next.
  value->assign(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
  natsMsg_Destroy(message);
  if (value->front() == '{') {  // {"value": V, ...}
    // Relies on the form main writes, "value" first and another member after it. In {"value": 12,
    // "time": 5} the colon is at 8 and the comma at 12, so the three characters " 12" are taken
    // and the space is then removed.
    const size_t colon = value->find(':'), comma = value->find(',');
    *value = value->substr(colon + 1, comma - colon - 1);
    value->erase(0, value->find_first_not_of(' '));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseOptions(argc, argv, o);
  // --help's -1 becomes exit status 0; a bad option's 2 is passed on.
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  // A stop only ends the sending loop, which polls StopRequested: the flush, the summary and the
  // last file still follow.
  TALQ::Tools::InstallStopHandler();

  std::string token;
  if (!o.tokenFile.empty()) {
    std::ifstream in(o.tokenFile, std::ios::binary);
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // A file that cannot be opened also leaves the token empty, so one check covers both cases.
    // Line ends were removed first because they would otherwise be sent as part of the token.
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
    // Each step runs only if those before it succeeded, so s keeps the first failure for the
    // message below.
    natsStatus s = natsOptions_Create(&client.options);
    if (s == NATS_OK) s = natsOptions_SetServers(client.options, servers.data(), static_cast<int>(servers.size()));
    // No limit on reconnection attempts, so losing a server does not end a run. The first
    // connection must still succeed.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(client.options, -1);
    if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(client.options, token.c_str());
    if (s == NATS_OK) s = natsConnection_Connect(&client.connection, client.options);
    if (s != NATS_OK) {
      std::fprintf(stderr, "ovlen-nats-publish: cannot connect: %s\n", natsStatus_GetText(s));
      return 1;
    }
    if (!o.bucket.empty() && (s = OpenBucket(client, o)) != NATS_OK) {
      std::fprintf(stderr, "ovlen-nats-publish: bucket %s cannot be opened or made: %s\n", o.bucket.c_str(),
                   natsStatus_GetText(s));
      return 1;
    }
    // Built once, before the clock starts. subjects has the names for the last file and
    // BucketValue, which adds the bucket's prefix itself; targets has what is published to.
    std::vector<std::string> subjects, targets;
    subjects.reserve(static_cast<size_t>(o.subjects));
    for (long n = 0; n < o.subjects; ++n) subjects.push_back(SubjectOf(o, n));
    // A put is a message to the key's subject in the bucket's stream.
    for (const std::string& subject : subjects) {
      targets.push_back(o.bucket.empty() ? subject : "$KV." + o.bucket + "." + subject);
    }
    std::vector<double> last(subjects.size(), 0.0);
    // Kept apart from last, because 0 is also a value that can be published.
    std::vector<bool> published(subjects.size(), false);

    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    uint64_t sent = 0;
    char payload[128];
    while (!TALQ::Tools::StopRequested().load()) {
      // sent counts only messages the client accepted. With both a count and a duration, whichever
      // is reached first ends the run.
      if (o.count > 0 && static_cast<double>(sent) >= o.count) break;
      const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      if (o.durationS > 0 && elapsed >= o.durationS) break;
      // Holds the total to elapsed time times rate rather than pausing after each message. At 1000
      // a second, 250 are due after 0.25 s: with 240 sent the next ones go without a pause, so
      // time lost in a stall is caught up.
      if (o.rate > 0 && static_cast<double>(sent) >= elapsed * o.rate) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // With 100 subjects and base 0, message 205 goes to index 5 with value 205, after 5 and 105
      // went there.
      const size_t n = static_cast<size_t>(sent % subjects.size());
      const double value = o.base + static_cast<double>(sent);
      // 17 significant digits read back as the same double. The longest JSON payload is about 65
      // characters, well within the buffer.
      const int length = o.json ? std::snprintf(payload, sizeof(payload), "{\"value\": %.17g, \"time\": %llu}", value,
                                                static_cast<unsigned long long>(NowMicros()))
                                : std::snprintf(payload, sizeof(payload), "%.17g", value);
      // Neither call waits for the server's answer. A put refused later is seen only by
      // OnPutRefused, so sent and last include it.
      s = o.bucket.empty() ? natsConnection_Publish(client.connection, targets[n].c_str(), payload, length)
                           : js_PublishAsync(client.jetStream, targets[n].c_str(), payload, length, nullptr);
      if (s != NATS_OK) {
        // While reconnecting the client buffers; past its buffer, wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // sent has not moved, so the next round tries the same subject and value again and no
        // number is skipped. The stop, count and duration checks run first, so a lost server
        // cannot hold the program here.
        continue;
      }
      last[n] = value;
      published[n] = true;
      ++sent;
    }
    if (!o.bucket.empty()) {
      jsPubOptions wait;
      jsPubOptions_Init(&wait);
      // Bounds the wait to 5 s; with no limit, a put that is never answered would hold the program
      // for good.
      wait.MaxWait = 5000;
      // A put whose node died unanswered stays pending: the bucket's own
      // values are what --last-file writes, so it is only reported.
      if (js_PublishAsyncComplete(client.jetStream, &wait) != NATS_OK) {
        std::fprintf(stderr, "ovlen-nats-publish: some puts were not acknowledged (a server was lost)\n");
      }
      s = natsConnection_FlushTimeout(client.connection, 10000);
    } else {
      // A publish only fills the client's buffer; the flush waits for a round trip to the server,
      // which has then read what was sent before. Its status replaces the one the loop's last try
      // left in s.
      s = natsConnection_FlushTimeout(client.connection, 10000);
    }
    if (s != NATS_OK) {
      std::fprintf(stderr, "ovlen-nats-publish: the last messages may not have reached the server: %s\n",
                   natsStatus_GetText(s));
      // Not the end: the summary and the last file are still written, and the exit status tells of
      // the failure.
      status = 1;
    }
    std::printf("ovlen-nats-publish: %llu messages to %zu subjects", static_cast<unsigned long long>(sent),
                subjects.size());
    // Read after the wait for acknowledgements, so that refusals which arrived during it are
    // counted.
    if (!o.bucket.empty()) std::printf(" (%llu puts refused)", static_cast<unsigned long long>(g_refusedPuts.load()));
    std::printf("\n");
    if (!o.lastFile.empty()) {
      std::ofstream out(o.lastFile);
      for (size_t n = 0; n < subjects.size(); ++n) {
        // Subjects that got no message have no line: --count 3 with 100 subjects writes at most
        // three.
        if (!published[n]) continue;
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", last[n]);
        std::string held = text;
        // In a bucket the value held can differ from the last one sent, for instance after a
        // refused put, so the bucket's is written. A key whose value cannot be read gets no line.
        if (!o.bucket.empty() && !BucketValue(client, o, subjects[n], &held)) continue;
        out << subjects[n] << ' ' << held << '\n';
      }
      if (!out) {
        std::fprintf(stderr, "ovlen-nats-publish: cannot write %s\n", o.lastFile.c_str());
        status = 1;
      }
    }
  }
  // Shuts the library down, so it must follow ~Client, which still uses it; the block above ends
  // for that reason.
  nats_Close();
  return status;
}
