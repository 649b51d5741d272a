// spdlog behind the two loggers. One async logger (one worker thread, bounded
// queue, oldest lines dropped when full) feeds the configured sinks; the
// worker flushes after every line so that files are current. Observers are fed
// synchronously on the caller's thread. A sink whose reader is gone (standard
// error or a log file that is a pipe, closed at the other end) is written no
// more.
#include "logging/impl/LogBackend.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logging/LogSettings.h"
#include "logging/StreamLines.h"
#include "logging/impl/LogFormat.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace TALQ::Logs {

namespace impl {
namespace {

// One above the highest level a line can carry after ClampLevel (4), so "level >= minimum" is
// false for every line while this is the minimum.
constexpr int kLevelOff = static_cast<int>(LogLevel::Off);

spdlog::level::level_enum SpdLevel(int level) {
  if (level <= 1) return spdlog::level::trace;
  if (level == 2) return spdlog::level::debug;
  if (level == 3) return spdlog::level::info;
  return spdlog::level::err;
}

// Keeps a caller's level within 1 to 4: 0 becomes 1 and 7 becomes 4, so no line can reach
// kLevelOff and pass a minimum of "off".
int ClampLevel(int level) { return level < 1 ? 1 : (level > 4 ? 4 : level); }

// A sink that fails every write; see LogSettings::throwingSinkForTesting.
class ThrowingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // The exception ends in the logger's error handler, which adds one to m_errors for each line.
  void sink_it_(const spdlog::details::log_msg&) override { throw std::runtime_error("sink failure"); }
  void flush_() override {}
};

// Standard error, with its failed writes reported (spdlog's own stderr sink
// ignores them), so that a reader gone is seen.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // Cleared first, since a stale EPIPE from an earlier call would make DeadStreamGuard give up a
    // stream that still works.
    errno = 0;
    if (std::fwrite(formatted.data(), 1, formatted.size(), stderr) != formatted.size() || std::fflush(stderr) != 0) {
      // Saved at once: clearerr and building the exception may both change errno.
      const int error = errno;
      std::clearerr(stderr);
      spdlog::spdlog_ex failure("cannot write to standard error", error);
      errno = error;  // for DeadStreamGuard
      throw failure;
    }
  }
  void flush_() override { std::fflush(stderr); }
};

// Passes lines to `inner` until a write fails because nobody can read the
// stream any more (IsDeadStreamError); from then on drops them. The failure
// that shows it is counted once, as any sink failure.
class DeadStreamGuard final : public spdlog::sinks::sink {
 public:
  explicit DeadStreamGuard(spdlog::sink_ptr inner) : m_inner(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override { Guarded([&] { m_inner->log(msg); }); }
  void flush() override { Guarded([&] { m_inner->flush(); }); }
  void set_pattern(const std::string& pattern) override { m_inner->set_pattern(pattern); }
  // The inner sink does the formatting, so the pattern that MakeLogger sets has to be handed on to
  // it.
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    m_inner->set_formatter(std::move(formatter));
  }

 private:
  // Runs one write or flush of the inner sink. The cause of a failure is read from errno, not from
  // the exception, so the inner sink must leave errno as the failed call set it.
  template <class Write>
  void Guarded(Write write) {
    if (m_dead.load(std::memory_order_relaxed)) return;
    errno = 0;
    try {
      write();
    } catch (...) {
      if (IsDeadStreamError(errno)) m_dead.store(true, std::memory_order_relaxed);
      // Rethrown so that the logger's error handler counts the failure; later calls return early
      // and count nothing.
      throw;
    }
  }

  const spdlog::sink_ptr m_inner;
  // Never reset. Flush reuses the sinks, so a dead stream stays dead across it; ConfigureLocked
  // makes new guards, which try again.
  std::atomic<bool> m_dead{false};
};

// One configuration in use: the sinks, the logger that feeds them and, while asynchronous, the
// worker's pool. Backend replaces it as a whole and never alters one that Emit can see.
struct Pipeline {
  int minLevel = kLevelOff;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<spdlog::details::thread_pool> pool;  // null once synchronous
  std::shared_ptr<spdlog::logger> logger;

  ~Pipeline() {
    // Drains the queue: the worker writes every queued line, then ends.
    logger.reset();
    // Blocks until the worker has finished. Queued messages hold their own reference to the
    // logger, so they can still be written after the reset above.
    pool.reset();
  }
};

// Holds the state behind every logging call. Emit hands a line first to the observers, then to the
// pipeline's queue. Configure, Flush and Shutdown swap in a new pipeline under the exclusive lock,
// and destroying the old one writes its queue. m_captureMutex is never held together with the
// other two locks.
class Backend {
 public:
  // Lets a caller skip building a message nobody gets. With a minimum of 3 and no observer, level
  // 2 gives false; with an observer added, every level gives true.
  bool WouldWrite(int level) {
    EnsureConfigured();
    return m_captureCount.load(std::memory_order_acquire) > 0 ||
           level >= m_minLevel.load(std::memory_order_relaxed);
  }

  void Emit(LogApi api, int level, int category, int subCategory, const wchar_t* source,
            const wchar_t* function, const std::wstring& message) {
    // Must come before m_minLevel is read, which stays at kLevelOff until the first configuration.
    EnsureConfigured();
    const bool toCaptures = m_captureCount.load(std::memory_order_acquire) > 0;
    const bool toSinks = level >= m_minLevel.load(std::memory_order_relaxed);
    if (!toCaptures && !toSinks) return;

    // Taken here because the sinks run on the worker thread, whose id would be of no use in the
    // line.
    const DWORD threadId = GetCurrentThreadId();
    std::string text = "[tid " + std::to_string(threadId) + "] ";
    // A CLogger line with category 4 and sub-category 5 on thread 12 becomes "[tid 12] [4/5]
    // Function: message"; a log manager line has its source in the second brackets.
    if (api == LogApi::Log) {
      text += "[" + std::to_string(category) + "/" + std::to_string(subCategory) + "] ";
    } else {
      text += "[" + ToUtf8(source) + "] ";
    }
    text += ToUtf8(function);
    text += ": ";
    text += ToUtf8(message);

    if (toCaptures) {
      CapturedLine line;
      line.api = api;
      line.level = level;
      if (api == LogApi::Log) {
        line.category = category;
        line.subCategory = subCategory;
      } else if (source != nullptr) {
        line.source = source;
      }
      // A null function leaves the field empty; assigning a null pointer to a std::wstring is
      // undefined.
      if (function != nullptr) line.function = function;
      line.message = message;
      line.threadId = threadId;
      line.text = text;
      // Held through the callbacks, so once RemoveObserver has returned, the observer is not
      // running and its owner may destroy it.
      TALQ::Tools::LockGuard lock(m_captureMutex);
      for (ILogObserver* observer : m_captures) observer->OnLine(line);
    }
    if (toSinks) {
      // Threads can queue lines side by side, while a swap waits until none of them is using the
      // old logger.
      TALQ::Tools::SharedLock lock(m_pipelineMutex);
      // Checked again under the lock, since a reconfiguration may have raised the level or removed
      // the pipeline after the first test.
      if (m_pipeline && m_pipeline->logger && level >= m_pipeline->minLevel) {
        // Passed as a plain string, not as a format, so braces in a message are written as they
        // are.
        m_pipeline->logger->log(SpdLevel(level), spdlog::string_view_t(text));
      }
    }
  }

  void AddObserver(ILogObserver* observer) {
    TALQ::Tools::LockGuard lock(m_captureMutex);
    m_captures.push_back(observer);
    // Kept equal to the list's size, so that logging calls can skip the mutex when nobody
    // observes.
    m_captureCount.store(static_cast<int>(m_captures.size()), std::memory_order_release);
  }

  void RemoveObserver(ILogObserver* observer) {
    TALQ::Tools::LockGuard lock(m_captureMutex);
    // Drops every entry for this observer, even if it was added twice; one that was never added
    // changes nothing.
    m_captures.erase(std::remove(m_captures.begin(), m_captures.end(), observer), m_captures.end());
    m_captureCount.store(static_cast<int>(m_captures.size()), std::memory_order_release);
  }

  void Configure(const LogSettings& settings) {
    TALQ::Tools::LockGuard config(m_configMutex);
    ConfigureLocked(settings);
  }

  void Flush() {
    // Taken before m_pipelineMutex, as everywhere in this class; it also guards m_queueLines.
    TALQ::Tools::LockGuard config(m_configMutex);
    TALQ::Tools::ExclusiveLock lock(m_pipelineMutex);
    // Without a pool, lines are written on the caller's thread, so nothing can be waiting.
    if (!m_pipeline || !m_pipeline->pool) return;
    // A fresh pipeline over the same sinks takes over; destroying the old one
    // under the lock writes its queue before any later line.
    auto fresh = MakeAsync(m_pipeline->sinks, m_pipeline->minLevel, m_queueLines);
    std::swap(fresh, m_pipeline);
    // After the swap this is the old pipeline. Its destructor waits for the worker, and threads
    // that log meanwhile wait at the shared lock.
    fresh.reset();
  }

  // At process exit: write what is queued and go on synchronously, so that
  // lines from later destructors still reach the sinks.
  void Shutdown() {
    TALQ::Tools::LockGuard config(m_configMutex);
    TALQ::Tools::ExclusiveLock lock(m_pipelineMutex);
    // Set before the early return, so that a configuration made after this point is synchronous
    // even if there was no pipeline yet.
    m_shutDown = true;
    if (!m_pipeline || !m_pipeline->pool) return;
#if defined(_WIN32)
    // The worker thread has been ended with the process already; leave the
    // pipeline alone (every line was flushed as it was written).
    static std::shared_ptr<Pipeline>* abandoned = new std::shared_ptr<Pipeline>(m_pipeline);
    (void)abandoned;
    // The heap copy above still owns the pipeline, so its destructor, which would wait for the
    // worker, does not run.
    m_pipeline.reset();
    m_minLevel.store(kLevelOff, std::memory_order_relaxed);
#else
    auto sync = std::make_shared<Pipeline>();
    sync->minLevel = m_pipeline->minLevel;
    sync->sinks = m_pipeline->sinks;
    // A plain logger over the same sinks, which writes on the calling thread.
    sync->logger = MakeLogger(std::make_shared<spdlog::logger>("ovlen", sync->sinks.begin(), sync->sinks.end()));
    std::swap(sync, m_pipeline);
    sync.reset();
#endif
  }

  size_t ErrorCount() const { return m_errors.load(std::memory_order_relaxed); }

 private:
  // Reads the environment once, on first use. The flag is tested again under the mutex, because
  // another thread may have configured while this one waited. If configuring throws, the flag
  // stays false and the next call tries again.
  void EnsureConfigured() {
    if (m_configured.load(std::memory_order_acquire)) return;
    TALQ::Tools::LockGuard config(m_configMutex);
    if (!m_configured.load(std::memory_order_relaxed)) ConfigureLocked(SettingsFromEnvironment());
  }

  // Builds the new sinks and pipeline before taking the pipeline lock, so an exception on the way
  // leaves the old pipeline working.
  void ConfigureLocked(const LogSettings& settings) OVLEN_REQUIRES(m_configMutex) {
    std::vector<spdlog::sink_ptr> sinks;
    if (!settings.filePath.empty()) {
      try {
        sinks.push_back(std::make_shared<DeadStreamGuard>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            settings.filePath, std::max<size_t>(settings.maxFileBytes, 1024),
            std::max<size_t>(settings.maxFiles, 1))));
      } catch (...) {
        // A file that cannot be opened is counted and left out; the other sinks are still used.
        m_errors.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (settings.toStderr) sinks.push_back(std::make_shared<DeadStreamGuard>(std::make_shared<StderrSink>()));
    if (settings.throwingSinkForTesting) sinks.push_back(std::make_shared<ThrowingSink>());

    // Without a sink the level is off, so Emit returns before it builds any text unless an
    // observer is there.
    const int minLevel = sinks.empty() ? kLevelOff : static_cast<int>(settings.minLevel);
    std::shared_ptr<Pipeline> fresh;
    if (minLevel < kLevelOff) {
      // Remembered for Flush, which makes its new pool with the same size; a setting of 0 becomes
      // 16.
      m_queueLines = std::max<size_t>(settings.queueLines, 16);
      if (m_shutDown) {
        fresh = std::make_shared<Pipeline>();
        fresh->minLevel = minLevel;
        fresh->sinks = sinks;
        fresh->logger = MakeLogger(std::make_shared<spdlog::logger>("ovlen", sinks.begin(), sinks.end()));
      } else {
        fresh = MakeAsync(sinks, minLevel, m_queueLines);
      }
    }
    {
      TALQ::Tools::ExclusiveLock lock(m_pipelineMutex);
      std::swap(fresh, m_pipeline);
      // Changed under the same lock as the pipeline, so the two agree for whoever holds it.
      m_minLevel.store(minLevel, std::memory_order_relaxed);
      fresh.reset();  // the old pipeline writes its queue first
    }
    m_configured.store(true, std::memory_order_release);
  }

  std::shared_ptr<Pipeline> MakeAsync(const std::vector<spdlog::sink_ptr>& sinks, int minLevel,
                                      size_t queueLines) {
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->minLevel = minLevel;
    pipeline->sinks = sinks;
    // A single worker keeps the lines in the order they were queued. The async logger refers to
    // the pool only weakly, so the pipeline has to own it.
    pipeline->pool = std::make_shared<spdlog::details::thread_pool>(queueLines, 1);
    pipeline->logger = MakeLogger(std::make_shared<spdlog::async_logger>(
        "ovlen", sinks.begin(), sinks.end(), pipeline->pool, spdlog::async_overflow_policy::overrun_oldest));
    return pipeline;
  }

  std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<spdlog::logger> logger) {
    // Lets everything through, because Emit has already applied the configured minimum.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
    // Points into the Backend, which is never destroyed, so the handler can use it for as long as
    // any logger lives.
    std::atomic<size_t>* errors = &m_errors;
    logger->set_error_handler([errors](const std::string&) { errors->fetch_add(1, std::memory_order_relaxed); });
    return logger;
  }

  std::atomic<bool> m_configured{false};
  std::atomic<int> m_minLevel{kLevelOff};
  std::atomic<int> m_captureCount{0};
  std::atomic<size_t> m_errors{0};

  TALQ::Tools::Mutex m_configMutex;  // serialises configuration; held before m_pipelineMutex
  size_t m_queueLines OVLEN_GUARDED_BY(m_configMutex) = 8192;
  bool m_shutDown OVLEN_GUARDED_BY(m_configMutex) = false;

  TALQ::Tools::SharedMutex m_pipelineMutex;  // shared while a line is queued
  std::shared_ptr<Pipeline> m_pipeline OVLEN_GUARDED_BY(m_pipelineMutex);

  TALQ::Tools::Mutex m_captureMutex;
  std::vector<ILogObserver*> m_captures OVLEN_GUARDED_BY(m_captureMutex);
};

// Never destroyed, so that logging works during static destruction.
Backend& TheBackend() {
  static Backend* backend = new Backend();
  return *backend;
}

// Drains the queue at exit, after the process's other users have gone.
struct ExitFlush {
  ExitFlush() { (void)TheBackend(); }
  ~ExitFlush() {
    try {
      TheBackend().Shutdown();
    } catch (...) {
    }
  }
  ExitFlush(const ExitFlush&) = delete;
  ExitFlush& operator=(const ExitFlush&) = delete;
};
// Its destructor runs Shutdown at exit; objects destroyed after it can still log.
const ExitFlush s_exitFlush;

std::string Lower(std::string s) {
  // The cast matters for bytes above 127: tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ReadEnvironment(const char* name, std::string* value) {
#if defined(_WIN32)
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer, 4096);
  // An unset or empty variable gives 0, and a value too long for the buffer gives the size it
  // needs; both count as not set, and *value is left alone.
  if (n == 0 || n >= 4096) return false;
  *value = ToUtf8(buffer, n);
  return true;
#else
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
#endif
}

}  // namespace

bool WouldWrite(int level) noexcept {
  try {
    return TheBackend().WouldWrite(ClampLevel(level));
  } catch (...) {
    return false;
  }
}

// Nothing escapes, not even an observer's exception; since observers come first, that line then
// misses the sinks too.
void Emit(LogApi api, int level, int category, int subCategory, const wchar_t* source,
          const wchar_t* function, const std::wstring& message) noexcept {
  try {
    TheBackend().Emit(api, ClampLevel(level), category, subCategory, source, function, message);
  } catch (...) {
  }
}

// Not caught here, so a failure to store the observer reaches the caller.
void AddObserver(ILogObserver* observer) { TheBackend().AddObserver(observer); }
void RemoveObserver(ILogObserver* observer) noexcept { TheBackend().RemoveObserver(observer); }

}  // namespace impl

LogSettings SettingsFromEnvironment() {
  LogSettings settings;
  std::string value;
  if (impl::ReadEnvironment("OVLEN_LOG_FILE", &value)) settings.filePath = value;
  if (impl::ReadEnvironment("OVLEN_LOG_STDERR", &value)) {
    const std::string v = impl::Lower(value);
    settings.toStderr = v == "1" || v == "true" || v == "yes" || v == "on";
  }
  // An unknown level name is ignored and the default stays, unlike in ConfigureLoggingFromOptions,
  // which turns logging off.
  if (impl::ReadEnvironment("OVLEN_LOG_LEVEL", &value)) ParseLogLevel(value, &settings.minLevel);
  return settings;
}

bool ParseLogLevel(const std::string& text, LogLevel* level) {
  const std::string v = impl::Lower(text);
  if (v == "trace" || v == "1") *level = LogLevel::Trace;
  else if (v == "debug" || v == "2") *level = LogLevel::Debug;
  else if (v == "info" || v == "3") *level = LogLevel::Info;
  else if (v == "error" || v == "err" || v == "4") *level = LogLevel::Error;
  else if (v == "off" || v == "none") *level = LogLevel::Off;
  else return false;
  return true;
}

void ConfigureLoggingFromOptions(const std::string& filePath, const std::string& level) {
  if (filePath.empty() && level.empty()) return;
  LogSettings settings = SettingsFromEnvironment();
  // Replaces only the file; OVLEN_LOG_STDERR still applies.
  if (!filePath.empty()) settings.filePath = filePath;
  if (!level.empty() && !ParseLogLevel(level, &settings.minLevel)) settings.minLevel = LogLevel::Off;
  ConfigureLogging(settings);
}

void ConfigureLogging(const LogSettings& settings) {
  try {
    impl::TheBackend().Configure(settings);
  } catch (...) {
  }
}

void ReloadLogSettings() { ConfigureLogging(SettingsFromEnvironment()); }

void FlushLogs() {
  try {
    impl::TheBackend().Flush();
  } catch (...) {
  }
}

size_t LogSinkErrorCount() { return impl::TheBackend().ErrorCount(); }

void AddLogObserver(ILogObserver* observer) { impl::AddObserver(observer); }

void RemoveLogObserver(ILogObserver* observer) noexcept { impl::RemoveObserver(observer); }

}  // namespace TALQ::Logs
