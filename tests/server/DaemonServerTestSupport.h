// Shared by the daemon server's tests: raw connections, hello frames, the
// server's log lines and a fixture that starts a server on a private
// runtime directory.
#ifndef OVLEN_TESTS_SERVER_DAEMONSERVERTESTSUPPORT_H_
#define OVLEN_TESTS_SERVER_DAEMONSERVERTESTSUPPORT_H_

#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <msgpack.hpp>

#include "ipc/LocalChannel.h"
#include "protocol/Batches.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Control.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/server/DaemonServer.h"
#include "rpc/LocalTransport.h"
#include "rpc/RPCClientWrapper.h"
#include "rpc/RpcTransport.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// Test scaffolding that runs a DaemonServer inside the test process and reaches it over its real
// local channel. The fixture picks a service name, StartServer brings a server up under it, and
// tests connect by that name, either with CRPCClientWrapper or with a RawClient sending bytes
// built by Hello, Frame and Bytes. Callbacks store what arrives under a lock and signal a
// condition variable, on which the test thread waits with a timeout. A server's log goes to the
// fixture's Lines, so the server must be destroyed before the fixture.
extern char** environ;
#endif

namespace server_test {

using namespace std::chrono_literals;

// The body is not checked, so a test can put a correct length header before content that is no
// valid message.
inline std::string Frame(const std::string& body) {
  std::string frame;
  ovlen::wire::AppendFrameHeader(static_cast<uint32_t>(body.size()), &frame);
  return frame + body;
}

// Takes ints because a literal such as 0x93 would be a narrowing error in a list of signed chars;
// the cast keeps its bit pattern.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Polls `done` until it holds; false after `timeout`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds without sleeping,
  // even with a zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Cuts each wide character to one char, which keeps the text only for ASCII input.
inline std::string Ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The request id is 1, so RawClient::Response(1, ...) finds the answer.
inline std::string Hello(const std::wstring& service) {
  std::string frame;
  EXPECT_EQ(S_OK, ovlen::wire::AppendHello(1, {ovlen::wire::kProtocolVersion, service, 1}, &frame));
  return frame;
}

// A "GetData" batch of `count` keys of type 1 from `first`, each with the
// parameters "params".
inline CComVariant Subscriptions(uint64_t first, size_t count) {
  ovlen::protocol::GetDataWriter writer(count);
  const CComVariant params(L"params");
  // Subscriptions(100, 3) puts keys 100, 101 and 102 in rows 0 to 2.
  for (size_t r = 0; r < count; ++r) writer.Put(static_cast<LONG>(r), 1, first + r, params);
  CComVariant batch;
  EXPECT_TRUE(writer.Finish(&batch));
  return batch;
}

// The log lines of the server.
struct Lines {
  std::mutex lock;
  std::vector<std::string> lines;
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return lines.size();
  }
  // Pass an earlier Count() to get just the lines logged after it: with 5 lines then, Since(5)
  // starts at index 5. Empty when nothing was added.
  std::string Since(size_t first) {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (size_t i = first; i < lines.size(); ++i) all += lines[i] + "\n";
    return all;
  }
};

// A raw connection that records whether the server closed it.
class RawClient {
 public:
  RawClient(ovlen::ipc::IoContext& io, const std::wstring& service) {
    std::string why;
    m_ok = SUCCEEDED(ovlen::ipc::Connect(io, service, ovlen::ipc::Options{}, &m_connection, &why));
    EXPECT_TRUE(m_ok) << why;
    if (!m_ok) return;
    m_connection->Start(
        [this](std::string_view body) {
          std::lock_guard<std::mutex> hold(m_lock);
          m_frames.emplace_back(body);
          m_changed.notify_all();
        },
                        [this](const std::string&) {
                          std::lock_guard<std::mutex> hold(m_lock);
                          m_closed = true;
                          // Notified with the lock held: the destructor's wait cannot return, and
                          // m_changed cannot be destroyed, until this callback lets go of the
                          // lock.
                          m_changed.notify_all();
                        });
  }
  ~RawClient() {
    // The callbacks use this object's lock and fields, so after closing, the destructor gives the
    // close callback up to 2 s to run before they go away.
    if (m_connection) m_connection->Close();
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, 2s, [&] { return m_closed; });
  }
  // After a failed connect m_ok is false, and the null connection is not touched.
  bool Send(const std::string& bytes) { return m_ok && m_connection->Send(bytes); }
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, timeout, [&] { return m_closed; });
  }
  // The first frame body the server sent, empty when none came in time.
  std::string FirstFrame(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    // A close also ends the wait, since no frame can follow it; a frame stored before the close is
    // still returned.
    m_changed.wait_for(hold, timeout, [&] { return !m_frames.empty() || m_closed; });
    return m_frames.empty() ? std::string() : m_frames.front();
  }
  // The response to request `msgid`, once it came (false after `timeout`).
  bool Response(uint32_t msgid, ovlen::wire::Message* out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    // Kept apart from the wait's result, which is also true when the server closed without
    // answering.
    bool found = false;
    m_changed.wait_for(hold, timeout, [&] {
      for (const std::string& frame : m_frames) {
        std::string why;
        *out = ovlen::wire::Message();
        if (ovlen::wire::DecodeMessage(frame, out, &why) && out->kind == ovlen::wire::Message::Kind::kResponse &&
            out->msgid == msgid) {
          return found = true;
        }
      }
      // Reached when no stored frame matched, so a response that came just before the close is
      // still found. Each wakeup decodes the stored frames again from the first.
      return m_closed;
    });
    return found;
  }

 private:
  std::shared_ptr<ovlen::ipc::Connection> m_connection;
  bool m_ok = false;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_closed = false;
  std::vector<std::string> m_frames;
};

class IgnoringListener final : public CRPCClientWrapper::IQXRPCClientWrapperListener {
 public:
  LONG OnCallbackAsync(wchar_t*, wchar_t*, VARIANT&) override { return S_OK; }
};

class DaemonServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/ovlen-server-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_runtimeDir = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
#endif
    // The process id keeps test processes that run at the same time from sharing a service name.
    m_service = L"server-test-" + std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
#if !defined(_WIN32)
    // With an error code, remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(m_runtimeDir, ignored);
#endif
  }

  // A failed Start marks the test as failed but still returns the server object. Servers started
  // by one test share its engine and its log lines.
  std::unique_ptr<ovlen::server::DaemonServer> StartServer(
      std::optional<uint32_t> expectedUid = std::nullopt,
      const std::function<void(ovlen::server::ServerOptions&)>& tune = nullptr) {
    ovlen::server::ServerOptions options;
    options.service = m_service;
    options.expectedUid = expectedUid;
    // Runs after the defaults, so it can replace the service or uid, but before the log is set, so
    // the log always reaches m_lines.
    if (tune) tune(options);
    options.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> hold(m_lines.lock);
      m_lines.lines.emplace_back(line);
    };
    auto server = std::make_unique<ovlen::server::DaemonServer>(m_engine, options);
    std::string why;
    EXPECT_EQ(S_OK, server->Start(&why)) << why;
    return server;
  }

  // A sync echo through a well-behaved client.
  static bool Echoes(CRPCClientWrapper& client) {
    wchar_t name[] = L"Echo";
    CComVariant sent(L"still here");
    VARIANT reply;
    // Gives VariantClear below a valid empty value even if the call fails without writing a reply.
    VariantInit(&reply);
    const HRESULT hr = client.SendMessageSync(name, sent, &reply);
    const bool same = hr == S_OK && CComVariant(reply) == sent;
    VariantClear(&reply);
    return same;
  }

  // gtest builds a new fixture for each test, so no engine state carries over from one test to the
  // next.
  std::shared_ptr<ovlen::refdaemon::Engine> m_engine = std::make_shared<ovlen::refdaemon::Engine>([] {
    ovlen::refdaemon::Config c;
    c.updatesPerSecond = 0;
    return c;
  }());
  std::wstring m_service;
  std::string m_runtimeDir;
  Lines m_lines;
};


}  // namespace server_test

#endif  // OVLEN_TESTS_SERVER_DAEMONSERVERTESTSUPPORT_H_
