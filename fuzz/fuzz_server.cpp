// The daemon's handling of one client's frames: hello, sends and calls with
// hostile payloads (batches of any shape, nested arrays, huge counts), bad
// params, unknown methods, messages out of order. Each input is one client
// session over an in-process connection; the session must end cleanly, and
// every frame the daemon sends back must be a well-formed message.
// Input: one byte of options, then a stream of frames (header + body).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "ipc/LocalChannel.h"
#include "refdaemon/engine/Engine.h"
#include "refdaemon/server/DaemonServer.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace {

// A connection whose frames come from the fuzzer and whose writes are
// checked and dropped.
class FuzzConnection final : public ovlen::ipc::Connection {
 public:
  void Start(FrameHandler onFrame, CloseHandler onClose) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_onFrame = std::move(onFrame);
    m_onClose = std::move(onClose);
  }
  bool Send(std::string frames) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closing) return false;
    ovlen::wire::FrameReader reader;
    reader.Feed(frames.data(), frames.size());
    std::string_view body;
    ovlen::wire::FrameReader::Status status;
    while ((status = reader.Next(&body)) == ovlen::wire::FrameReader::Status::kFrame) {
      ovlen::wire::Message message;
      std::string why;
      OVLEN_FUZZ_CHECK(ovlen::wire::DecodeMessage(body, &message, &why));
    }
    OVLEN_FUZZ_CHECK(status == ovlen::wire::FrameReader::Status::kNeedMore && reader.Buffered() == 0);
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closing = true;
  }
  void CloseAfterWrites() override { Close(); }
  uint32_t PeerPid() const override { return 4242; }

  // Hands one frame to the session unless the connection is closing.
  bool Deliver(std::string_view body) {
    FrameHandler handler;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_closing || !m_onFrame) return false;
      handler = m_onFrame;
    }
    handler(body);
    return true;
  }
  // The end of the stream: the close handler runs once, then both go.
  void Finish() {
    CloseHandler onClose;
    FrameHandler onFrame;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_closing = true;
      onClose = std::move(m_onClose);
      onFrame = std::move(m_onFrame);
      m_onClose = nullptr;
      m_onFrame = nullptr;
    }
    if (onClose) onClose("end of input");
  }

 private:
  std::mutex m_lock;
  FrameHandler m_onFrame;
  CloseHandler m_onClose;
  bool m_closing = false;
};

// A client that stays connected, so that the engine's threads run across
// inputs instead of starting and stopping with each session.
class IdleSink final : public ovlen::refdaemon::IClientSink {
 public:
  HRESULT OnCallback(const wchar_t*, VARIANT&) override { return S_OK; }
  HRESULT OnDaemonQuit() override { return S_OK; }
  HRESULT OnAgentFailed() override { return S_OK; }
  HRESULT OnAgentInitialized() override { return S_OK; }
};

struct Daemon {
  Daemon() {
    ovlen::refdaemon::Config config;
    config.updatesPerSecond = 0;  // updates come from Produce, per input
    config.mirqDelay = std::chrono::milliseconds(0);
    engine = std::make_shared<ovlen::refdaemon::Engine>(config);
    ovlen::server::ServerOptions options;
    options.service = L"fuzz";
    options.heartbeatMs = 0;
    server = std::make_unique<ovlen::server::DaemonServer>(engine, options);
    engine->Connect(std::make_shared<IdleSink>());
  }
  std::shared_ptr<ovlen::refdaemon::Engine> engine;
  std::unique_ptr<ovlen::server::DaemonServer> server;
};

Daemon& TheDaemon() {
  static Daemon* daemon = new Daemon();  // lives to the end of the process
  return *daemon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Daemon& daemon = TheDaemon();
  const uint8_t options = data[0];
  auto connection = std::make_shared<FuzzConnection>();
  daemon.server->Serve(connection);
  OVLEN_FUZZ_CHECK(daemon.server->Sessions() == 1);

  if ((options & 1u) != 0) {
    std::string hello;
    OVLEN_FUZZ_CHECK(SUCCEEDED(ovlen::wire::AppendHello(1, {ovlen::wire::kProtocolVersion, L"fuzz", 4242}, &hello)));
    connection->Deliver(std::string_view(hello).substr(ovlen::wire::kFrameHeaderBytes));
  }
  ovlen::wire::FrameReader reader;
  reader.Feed(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view body;
  while (reader.Next(&body) == ovlen::wire::FrameReader::Status::kFrame) {
    if (!connection->Deliver(body)) break;
    if ((options & 2u) != 0) daemon.engine->Produce(1);
  }
  connection->Finish();
  OVLEN_FUZZ_CHECK(daemon.server->Sessions() == 0);
  daemon.engine->ResetCounters();  // the keys seen would otherwise pile up across inputs
  return 0;
}
