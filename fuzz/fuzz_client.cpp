// The client's handling of daemon messages: each frame of the input is
// decoded as the client decodes what its daemon sends. Callbacks and events
// reach the batcher through the RPC client; each response becomes the
// answer to a retrieval (even msgid: GetAllUpdatedData, odd:
// GetUpdatedDataPerId), which must take only the replies it accepts and
// leave the caller's values untouched otherwise.
// Input: a stream of frames (header + body).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "FuzzTransport.h"
#include "OvlenFunctionBatcher.h"
#include "ole/OleOwners.h"
#include "rpc/RpcTransport.h"
#include "wire/Frame.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::fuzz::SameVariant;
using ovlen::ole::Variant;

struct Client {
  Client() : script(std::make_shared<ovlen::fuzz::Script>()) {
    OvlenRpc::SetDefaultTransportFactory(std::make_shared<ovlen::fuzz::FuzzFactory>(script));
    batcher = COvlenFunctionBatcher::GetFunctionBatcher();
  }
  std::shared_ptr<ovlen::fuzz::Script> script;
  std::shared_ptr<COvlenFunctionBatcher> batcher;
};

Client& TheClient() {
  static Client* client = new Client();  // lives to the end of the process
  return *client;
}

// The entries of an accepted reply; -1 when it must be refused.
LONG AcceptedEntries(HRESULT hr, const VARIANT& reply) {
  if (FAILED(hr) || reply.vt != (VT_ARRAY | VT_VARIANT) || reply.parray == nullptr) return -1;
  SAFEARRAY* a = reply.parray;
  if (a->cDims < 2) return -1;
  LONG lower = 1;
  if (FAILED(SafeArrayGetLBound(a, 2, &lower)) || lower != 0) return -1;
  const ULONG entries = a->rgsabound[a->cDims - 2].cElements;
  if (entries > static_cast<ULONG>(LONG_MAX)) return -1;
  return static_cast<LONG>(entries);
}

void Retrieve(Client& client, const ovlen::wire::Message& message) {
  const HRESULT result = message.error ? E_FAIL : message.hresult;
  {
    std::lock_guard<std::mutex> lock(client.script->lock);
    client.script->result = result;
    client.script->reply = message.payload.value();  // borrowed for the call
  }
  const VARIANT& reply = message.payload.value();
  if (message.msgid % 2 == 0) {
    LONG count = -7;
    SAFEARRAY sentinel{};
    SAFEARRAY* data = &sentinel;
    client.batcher->GetAllUpdatedData(static_cast<TALQ::EFunctionType>(message.msgid % 16), 1, &count, &data);
    const LONG expected = AcceptedEntries(result, reply);
    if (expected < 0) {
      OVLEN_FUZZ_CHECK(count == -7 && data == &sentinel);
    } else {
      OVLEN_FUZZ_CHECK(count == expected);
      OVLEN_FUZZ_CHECK(data != &sentinel && data != nullptr && data != reply.parray);
      OVLEN_FUZZ_CHECK(ovlen::fuzz::SameArray(VT_VARIANT, data, reply.parray));
      SafeArrayDestroy(data);
    }
  } else {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_I4;
    out.lVal = 0x5EED;
    client.batcher->GetUpdatedDataPerId(static_cast<TALQ::EFunctionType>(message.msgid % 16), message.msgid, out);
    if (SUCCEEDED(result) || reply.vt != VT_EMPTY) {
      OVLEN_FUZZ_CHECK(SameVariant(out, reply));
      VariantClear(&out);
    } else {
      OVLEN_FUZZ_CHECK(out.vt == VT_I4 && out.lVal == 0x5EED);
    }
  }
  std::lock_guard<std::mutex> lock(client.script->lock);
  VariantInit(&client.script->reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Client& client = TheClient();
  OvlenRpc::ITransportEvents* events = nullptr;
  {
    std::lock_guard<std::mutex> lock(client.script->lock);
    events = client.script->events;
  }
  OVLEN_FUZZ_CHECK(events != nullptr);

  ovlen::wire::FrameReader reader;
  reader.Feed(reinterpret_cast<const char*>(data), size);
  std::string_view body;
  using Kind = ovlen::wire::Message::Kind;
  using Method = ovlen::wire::Method;
  while (reader.Next(&body) == ovlen::wire::FrameReader::Status::kFrame) {
    ovlen::wire::Message message;
    std::string why;
    if (!ovlen::wire::DecodeMessage(body, &message, &why)) break;  // the client drops the connection
    if (message.kind == Kind::kResponse) {
      Retrieve(client, message);
      continue;
    }
    if (message.kind != Kind::kNotification) continue;
    switch (message.method) {
      case Method::kCallback: {
        const VARTYPE vt = message.payload->vt;
        const Variant before = Variant::CopyOf(message.payload.value());
        const HRESULT hr = events->OnCallback(message.first.c_str(), message.name.c_str(), *message.payload.get());
        OVLEN_FUZZ_CHECK(hr == ovlen::fuzz::ExpectedCallbackResult(message.name.c_str(), vt));
        OVLEN_FUZZ_CHECK(SameVariant(before.value(), message.payload.value()));
        break;
      }
      case Method::kDaemonQuit: events->OnDaemonQuit(); break;
      case Method::kAgentFailed: events->OnAgentFailed(); break;
      case Method::kAgentInitialized: events->OnAgentInitialized(); events->OnReconnected(); break;
      default: break;
    }
  }
  ovlen::fuzz::PumpWindow();
  return 0;
}
