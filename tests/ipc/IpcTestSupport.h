// What the local channel's tests share: a log sink, a frame collector, an
// echo server and the fixture with its private runtime directory.
#ifndef OVLEN_TESTS_IPC_IPCTESTSUPPORT_H_
#define OVLEN_TESTS_IPC_IPCTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/LocalChannel.h"
#include "wire/Frame.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/posix/PosixPaths.h"
#endif

namespace ovlen::ipc {
// Named, not anonymous: both test files must see one fixture class.
namespace ipc_test {

using namespace std::chrono_literals;
// An upper bound, not a pause: the waits below return as soon as their condition holds, so only a
// failing test spends the full time.
constexpr std::chrono::milliseconds kWait = 20s;

// The header carries the body's size without the header's own bytes. Results can be joined with +
// to put several frames in one Send, or cut to send part of one.
inline std::string Frame(std::string_view body) {
  std::string out;
  wire::AppendFrameHeader(static_cast<uint32_t>(body.size()), &out);
  out.append(body);
  return out;
}

// A header with no body behind it, so a test can announce a length that is false or out of range,
// such as 1025 where the limit is 1024.
inline std::string Header(uint32_t length) {
  std::string out;
  wire::AppendFrameHeader(length, &out);
  return out;
}

// Log lines from any thread; the hook may outlive the sink.
class LogSink {
 public:
  LogHook Hook() {
    // The hook captures the shared state and not this, which is what lets it outlive the sink.
    return [state = m_state](std::string_view line) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.emplace_back(line);
      state->cv.notify_all();
    };
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // The search covers the lines logged before the call too, so a test may wait for a line that
    // has already come.
    return m_state->cv.wait_for(lock, kWait, [&] {
      for (const auto& l : m_state->lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::string all;
    for (const auto& l : m_state->lines) all += l + "\n";
    return all;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Starts a connection and records what it delivers. The handlers share
// its state, so they may run after it is gone (an IoContext stopped later).
class Collector {
 public:
  void Start(const std::shared_ptr<Connection>& c) {
    // Both handlers add to the same state, so a collector started on two connections would mix
    // their frames and closes.
    c->Start(
        [state = m_state](std::string_view body) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->frames.emplace_back(body);
          state->cv.notify_all();
        },
        [state = m_state](const std::string& why) {
          std::lock_guard<std::mutex> lock(state->mutex);
          // A count rather than a flag, so that a test can tell a handler that ran twice from one
          // that ran once.
          ++state->closes;
          state->why = why;
          state->cv.notify_all();
        });
  }
  // n is the total since Start, not the number of new frames: a caller that has seen 3 and wants
  // one more waits for 4.
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] { return m_state->frames.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] { return m_state->closes > 0; });
  }
  // Returns a copy, so the caller can walk it without the lock while frames still arrive.
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->frames;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->closes;
  }
  std::string Why() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->why;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> frames;
    int closes = 0;
    std::string why;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A listener that echoes every frame and keeps what it accepted. Its state
// is shared with the handlers, which may run after it is gone.
class EchoServer {
 public:
  HRESULT Open(IoContext& io, const std::wstring& service, Options options = {}, std::string* why = nullptr) {
    // A hook set by the caller wins, and the log member then stays empty.
    if (!options.log) options.log = log.Hook();
    return listener.Open(
        io, service, options,
        [state = m_state](std::shared_ptr<Connection> c) {
          // The handler holds its connection weakly, since a strong pointer inside the
          // connection's own handler could keep it alive in a cycle.
          std::weak_ptr<Connection> weak = c;
          c->Start(
              [weak](std::string_view body) {
                if (auto self = weak.lock()) self->Send(Frame(body));
              },
              [state](const std::string&) {
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->closes;
                state->cv.notify_all();
              });
          // The lock is taken only after Start: a close handler that runs inside Start takes the
          // same mutex and would deadlock. It also means that WaitAccepted hands out only
          // connections already started.
          std::lock_guard<std::mutex> lock(state->mutex);
          state->accepted.push_back(c);
          state->cv.notify_all();
        },
        why);
  }
  // n counts from 1 in the order of acceptance, and a timeout gives null. Entries are not removed
  // on close, so the second connection stays number 2 after the first has gone.
  std::shared_ptr<Connection> WaitAccepted(size_t n, std::chrono::milliseconds wait = kWait) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (!m_state->cv.wait_for(lock, wait, [&] { return m_state->accepted.size() >= n; })) return nullptr;
    return m_state->accepted[n - 1];
  }
  // Counts closes over all connections of this server, so a test with earlier ones adds them to n.
  bool WaitCloses(int n) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cv.wait_for(lock, kWait, [&] { return m_state->closes >= n; });
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->closes;
  }

  LogSink log;
  Listener listener;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Connection>> accepted;
    int closes = 0;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Each test gets its own runtime directory (Linux) and service name.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // A writable array, because mkdtemp replaces the X's in place.
    char templ[] = "/tmp/ovlen-ipc-test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    m_runtime = templ;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps
    // "unset" apart from "set but empty", so TearDown can restore either.
    m_oldRuntime = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
#endif
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t-") + info->name() + "-" + std::to_string(static_cast<unsigned>(::GetCurrentProcessId()));
    // Each character is tested as an identifier of its own, and one that fails becomes an
    // underscore.
    for (char& ch : name)
      if (!IsValidServiceId(std::wstring(1, static_cast<wchar_t>(ch)))) ch = '_';
    // 64 characters is the longest identifier that IsValidServiceId accepts.
    if (name.size() > 64) name.resize(64);
    m_service.assign(name.begin(), name.end());
  }
  void TearDown() override {
#ifndef _WIN32
    if (m_oldRuntime) {
      ::setenv("XDG_RUNTIME_DIR", m_oldRuntime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::string cmd = "rm -rf '" + m_runtime + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result: a failure is recorded
  // and the caller gets whatever Connect left in c. The connection is not started yet;
  // Collector::Start does that.
  std::shared_ptr<Connection> MustConnect(IoContext& io, Options options = {}) {
    std::shared_ptr<Connection> c;
    std::string why;
    const HRESULT hr = Connect(io, m_service, options, &c, &why);
    EXPECT_EQ(hr, S_OK) << why;
    return c;
  }

  std::wstring m_service;
#ifndef _WIN32
  std::string m_runtime;
  std::optional<std::string> m_oldRuntime;
#endif
};

}  // namespace ipc_test
}  // namespace ovlen::ipc

#endif  // OVLEN_TESTS_IPC_IPCTESTSUPPORT_H_
