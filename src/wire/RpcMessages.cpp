#include "wire/RpcMessages.h"

#include <new>

#include "wire/Decoder.h"
#include "wire/Utf.h"

namespace ovlen::wire {
namespace {

// The variant of a message sits inside the envelope and one array.
constexpr uint32_t kPayloadDepth = 2;

// Packs one frame body after a header that is filled in at the end; on
// failure *out is cut back to where it was.
template <typename Body>
HRESULT AppendFrame(std::string* out, Body&& body) {
  // *out may already hold earlier frames, so all offsets and the rollback count from here, not
  // from 0.
  const size_t start = out->size();
  try {
    out->append(kFrameHeaderBytes, '\0');
    // The limit is an end offset in *out, not a body size: with 100 bytes already there it is 100
    // + 4 + 16,777,216 = 16,777,320.
    PackBuffer buffer(out, start + kFrameHeaderBytes + kMaxFrameBytes);
    Packer pk(buffer);
    HRESULT hr = body(pk);
    // The callback's result says nothing about the size limit, so the buffer is asked once packing
    // is over.
    if (SUCCEEDED(hr) && buffer.Overflowed()) hr = E_INVALIDARG;
    // An empty body would give a length of 0, which makes the receiving FrameReader fail for good.
    if (SUCCEEDED(hr) && out->size() == start + kFrameHeaderBytes) hr = E_INVALIDARG;
    if (FAILED(hr)) {
      out->resize(start);
      return hr;
    }
    std::string header;
    AppendFrameHeader(static_cast<uint32_t>(out->size() - start - kFrameHeaderBytes), &header);
    // The length is known only now. The replacement is as long as the placeholder, so the body
    // does not move; a body of 300 bytes gets the header 00 00 01 2C.
    out->replace(start, kFrameHeaderBytes, header);
    return S_OK;
  } catch (const std::bad_alloc&) {
    out->resize(start);
    return E_OUTOFMEMORY;
  }
}

// Checks nothing: the text must be a literal, a method name or something PackUtf8 has already
// validated.
void PackAscii(Packer& pk, std::string_view text) {
  pk.pack_str(static_cast<uint32_t>(text.size()));
  pk.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
}

// UTF-8 text given as bytes: must be valid, as the peer checks.
HRESULT PackUtf8(Packer& pk, std::string_view text) {
  if (text.size() > UINT32_MAX || utf::WideLength(text.data(), text.size()) == SIZE_MAX) return E_INVALIDARG;
  PackAscii(pk, text);
  return S_OK;
}

// Wide text (null is ""): must be valid Unicode.
HRESULT PackWide(Packer& pk, const wchar_t* text) {
  // Reads up to the first null character, so the text must be terminated. A null pointer gets
  // length 0 and is never read.
  const size_t length = text == nullptr ? 0 : std::char_traits<wchar_t>::length(text);
  const size_t bytes = utf::Utf8Length(text, length);
  if (bytes == SIZE_MAX || bytes > UINT32_MAX) return E_INVALIDARG;
  pk.pack_str(static_cast<uint32_t>(bytes));
  utf::EncodeUtf8(text, length, [&pk](const char* p, size_t n) { pk.pack_str_body(p, static_cast<uint32_t>(n)); });
  return S_OK;
}

// Announces four elements but packs three; the caller must add exactly one more, the params array,
// or the message is malformed.
void PackRequestHead(Packer& pk, uint32_t msgid, Method method) {
  pk.pack_array(4);
  pk.pack_uint8(0);
  pk.pack_uint32(msgid);
  PackAscii(pk, MethodName(method));
}

void PackNotificationHead(Packer& pk, Method method) {
  pk.pack_array(3);
  pk.pack_uint8(2);
  PackAscii(pk, MethodName(method));
}

// Leaves two of the four elements to the caller, in this order: the error (nil on success), then
// the result.
void PackResponseHead(Packer& pk, uint32_t msgid) {
  pk.pack_array(4);
  pk.pack_uint8(1);
  pk.pack_uint32(msgid);
}

}  // namespace

const char* MethodName(Method method) {
  switch (method) {
    case Method::kHello: return "hello";
    case Method::kSend: return "send";
    case Method::kCall: return "call";
    case Method::kCallback: return "callback";
    case Method::kDaemonQuit: return "daemon_quit";
    case Method::kAgentFailed: return "agent_failed";
    case Method::kAgentInitialized: return "agent_initialized";
    case Method::kPing: return "ping";
    case Method::kBye: return "bye";
    case Method::kRefused: return "refused";
    case Method::kUnknown: break;
  }
  return "";
}

bool IsValidService(std::wstring_view service) {
  if (service.empty() || service.size() > kMaxServiceChars) return false;
  for (wchar_t c : service) {
    const bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                    c == L'.' || c == L'_' || c == L'-' || c == L'{' || c == L'}';
    if (!ok) return false;
  }
  return true;
}

HRESULT AppendHello(uint32_t msgid, const Hello& hello, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackRequestHead(pk, msgid, Method::kHello);
    pk.pack_array(1);
    // The count must match the key and value pairs packed below; a new field means raising it too.
    pk.pack_map(3);
    PackAscii(pk, "version");
    pk.pack_uint32(hello.version);
    PackAscii(pk, "service");
    const HRESULT hr = PackWide(pk, hello.service.c_str());
    if (FAILED(hr)) return hr;
    PackAscii(pk, "pid");
    pk.pack_uint32(hello.pid);
    return S_OK;
  });
}

HRESULT AppendHelloResult(uint32_t msgid, const HelloResult& result, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackResponseHead(pk, msgid);
    // A nil error marks success; the result map follows it.
    pk.pack_nil();
    pk.pack_map(4);
    PackAscii(pk, "version");
    pk.pack_uint32(result.version);
    PackAscii(pk, "daemon");
    const HRESULT hr = PackUtf8(pk, result.daemon);
    if (FAILED(hr)) return hr;
    PackAscii(pk, "heartbeat_ms");
    pk.pack_uint32(result.heartbeatMs);
    PackAscii(pk, "heartbeat_misses");
    pk.pack_uint32(result.heartbeatMisses);
    return S_OK;
  });
}

HRESULT AppendError(uint32_t msgid, const ErrorInfo& error, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackResponseHead(pk, msgid);
    // The error is the pair [code, message]; the nil after it fills the result's place.
    pk.pack_array(2);
    pk.pack_int32(error.code);
    const HRESULT hr = PackUtf8(pk, error.message);
    if (FAILED(hr)) return hr;
    pk.pack_nil();
    return S_OK;
  });
}

namespace {

// A notification of params [name, payload]: a send, or a refusal of one.
HRESULT AppendNamed(Method method, const wchar_t* name, const VARIANT& payload, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackNotificationHead(pk, method);
    pk.pack_array(2);
    const HRESULT hr = PackWide(pk, name);
    if (FAILED(hr)) return hr;
    return PackVariant(pk, payload, kPayloadDepth);
  });
}

}  // namespace

HRESULT AppendSend(const wchar_t* name, const VARIANT& payload, std::string* out) {
  return AppendNamed(Method::kSend, name, payload, out);
}

HRESULT AppendRefused(const wchar_t* name, const VARIANT& payload, std::string* out) {
  return AppendNamed(Method::kRefused, name, payload, out);
}

// Uses the depth the real send would reach, so an element nested too deeply fails here as well:
// envelope 1, params 2, the array's triple 3, its elements 4.
HRESULT MeasureArrayElement(const VARIANT& element, size_t* bytes) {
  // An array's elements sit two levels below it: [type, bounds, [elements]].
  return MeasureVariant(element, kPayloadDepth + 2, bytes);
}

HRESULT AppendCall(uint32_t msgid, const wchar_t* name, const VARIANT& payload, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackRequestHead(pk, msgid, Method::kCall);
    pk.pack_array(2);
    const HRESULT hr = PackWide(pk, name);
    if (FAILED(hr)) return hr;
    return PackVariant(pk, payload, kPayloadDepth);
  });
}

// A call's result: no error, then [HRESULT, reply] with the reply `pack` writes.
template <typename PackReply>
HRESULT AppendResult(uint32_t msgid, HRESULT result, std::string* out, PackReply&& pack) {
  return AppendFrame(out, [&](Packer& pk) {
    PackResponseHead(pk, msgid);
    pk.pack_nil();
    pk.pack_array(2);
    pk.pack_int32(result);
    return pack(pk);
  });
}

HRESULT AppendCallResult(uint32_t msgid, HRESULT result, const VARIANT& reply, std::string* out) {
  return AppendResult(msgid, result, out, [&](Packer& pk) { return PackVariant(pk, reply, kPayloadDepth); });
}

HRESULT AppendDataReplyResult(uint32_t msgid, HRESULT result, const DataReplyEntries& entries, std::string* out) {
  // 39 bytes an entry and fewer than 64 around them: one allocation.
  constexpr size_t kEntryBytes = 39;
  if (entries.count < kMaxFrameBytes / kEntryBytes) {
    try {
      out->reserve(out->size() + 64 + entries.count * kEntryBytes);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  return AppendResult(msgid, result, out, [&](Packer& pk) { return PackDataReply(pk, entries); });
}

HRESULT AppendCallback(const wchar_t* first, const wchar_t* name, const VARIANT& payload, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackNotificationHead(pk, Method::kCallback);
    pk.pack_array(3);
    HRESULT hr = PackWide(pk, first);
    if (SUCCEEDED(hr)) hr = PackWide(pk, name);
    if (FAILED(hr)) return hr;
    return PackVariant(pk, payload, kPayloadDepth);
  });
}

HRESULT AppendEvent(Method event, std::string* out) {
  // Only events without params pass. The check comes before AppendFrame, so a refused method never
  // touches *out.
  switch (event) {
    case Method::kDaemonQuit: case Method::kAgentFailed: case Method::kAgentInitialized: case Method::kPing:
      break;
    default:
      return E_INVALIDARG;
  }
  return AppendFrame(out, [&](Packer& pk) {
    PackNotificationHead(pk, event);
    // The params array is packed even when empty, because the head announced it as the third
    // element.
    pk.pack_array(0);
    return S_OK;
  });
}

HRESULT AppendBye(std::string_view reason, std::string* out) {
  return AppendFrame(out, [&](Packer& pk) {
    PackNotificationHead(pk, Method::kBye);
    pk.pack_array(1);
    return PackUtf8(pk, reason);
  });
}

bool DecodeMessage(std::string_view body, Message* out, std::string* why) {
  *out = Message();
  switch (detail::DecodeArrayResult(body, out, why)) {
    case detail::ArrayResult::kDecoded: return true;
    case detail::ArrayResult::kNoMemory: return false;
    case detail::ArrayResult::kNotTaken: break;
  }
  return detail::DecodeMessageGeneral(body, out, why);
}

bool detail::DecodeMessageGeneral(std::string_view body, Message* out, std::string* why) {
  *out = Message();
  detail::Decoder decoder(body.data(), body.size(), 0, nullptr, out);
  size_t offset = 0;
  bool ok = false;
  try {
    ok = decoder.Run(&offset, why);
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
  }
  if (!ok) out->payload.Clear();
  return ok;
}

}  // namespace ovlen::wire
