// A transport for the batcher's fuzz targets: it keeps the client's events
// object, so the fuzzer delivers daemon messages itself, and answers
// synchronous sends with the reply the fuzzer scripted, written the way the
// local transport writes an answer (a failure without a value leaves the
// caller's reply untouched).
#ifndef OVLEN_FUZZ_FUZZTRANSPORT_H_
#define OVLEN_FUZZ_FUZZTRANSPORT_H_

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "protocol/Messages.h"
#include "rpc/RpcTransport.h"

namespace ovlen::fuzz {

struct Script {
  std::mutex lock;
  OvlenRpc::ITransportEvents* events = nullptr;
  HRESULT result = E_FAIL;  // of the next synchronous send
  VARIANT reply;            // borrowed from the fuzzer for that send
  Script() { VariantInit(&reply); }
};

class FuzzTransport final : public OvlenRpc::ITransport {
 public:
  explicit FuzzTransport(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
  ~FuzzTransport() override { Close(); }
  HRESULT SendAsync(const wchar_t*, const VARIANT&) override { return S_OK; }
  HRESULT SendSync(const wchar_t*, const VARIANT&, VARIANT* reply) override {
    std::lock_guard<std::mutex> lock(m_script->lock);
    if (SUCCEEDED(m_script->result) || m_script->reply.vt != VT_EMPTY) {
      VARIANT copy;
      VariantInit(&copy);
      const HRESULT copied = VariantCopy(&copy, &m_script->reply);
      if (FAILED(copied)) return copied;
      *reply = copy;
    }
    return m_script->result;
  }
  void Close() noexcept override {
    std::lock_guard<std::mutex> lock(m_script->lock);
    m_script->events = nullptr;
  }

 private:
  std::shared_ptr<Script> m_script;
};

class FuzzFactory final : public OvlenRpc::ITransportFactory {
 public:
  explicit FuzzFactory(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
  std::unique_ptr<OvlenRpc::ITransport> Connect(const wchar_t*, OvlenRpc::ITransportEvents* events) override {
    {
      std::lock_guard<std::mutex> lock(m_script->lock);
      m_script->events = events;
    }
    return std::make_unique<FuzzTransport>(m_script);
  }

 private:
  std::shared_ptr<Script> m_script;
};

// Case-insensitive in ASCII only, as names on the wire are compared.
inline bool SameNameAscii(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wchar_t x = *a, y = *b;
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// What the batcher's callback validation must answer: S_OK for a name it
// does not know; for a known one, S_OK only with the payload type it takes.
inline HRESULT ExpectedCallbackResult(const wchar_t* name, VARTYPE vt) {
  if (name == nullptr) return S_OK;
  if (SameNameAscii(name, ovlen::protocol::kDataReady) || SameNameAscii(name, ovlen::protocol::kDataReady2)) return vt == VT_I4 ? S_OK : E_FAIL;
  if (SameNameAscii(name, ovlen::protocol::kMirqStatus)) return vt == VT_ERROR ? S_OK : E_FAIL;
  return S_OK;
}

// Dispatches what is queued for the calling (window) thread.
inline void PumpWindow() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace ovlen::fuzz

#endif  // OVLEN_FUZZ_FUZZTRANSPORT_H_
