// The RPC messages of the daemon wire (docs/protocol.md), MessagePack-RPC
// style: request [0, msgid, method, params], response [1, msgid, error,
// result], notification [2, method, params]. The Append functions write whole
// frames (header and body); DecodeMessage reads one frame body (FrameReader
// in Frame.h cuts them out of the byte stream).
//
// A frame that is not one well-formed message of the documented shapes is
// malformed: DecodeMessage returns false with a reason, and the receiver logs
// it and closes that connection. A well-formed request or notification with
// an unknown method is not malformed (Method::kUnknown).
//
// Thread safety: pure functions.
#ifndef OVLEN_WIRE_RPCMESSAGES_H_
#define OVLEN_WIRE_RPCMESSAGES_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ole/OleOwners.h"
#include "wire/Frame.h"
#include "wire/VariantCodec.h"

namespace ovlen::wire {

// Requests: kHello, kCall. Notifications: the others. A method name sent in
// the other kind of message (a "send" request, a "call" notification) decodes
// as kUnknown.
// kRefused (daemon to client): the daemon did not take all of a send;
// params [name, payload] as a send's (docs/protocol.md section 4.9).
enum class Method { kHello, kSend, kCall, kCallback, kDaemonQuit, kAgentFailed, kAgentInitialized, kPing, kBye, kRefused,
                    kUnknown };

// The method's name on the wire ("hello", "send", ...); "" for kUnknown.
const char* MethodName(Method method);

// The service identifier of a hello: 1 to kMaxServiceChars of
// [A-Za-z0-9._{}-] (a GUID in braces fits). It names the socket or pipe.
inline constexpr size_t kMaxServiceChars = 64;
bool IsValidService(std::wstring_view service);

// Error codes of a response.
inline constexpr int32_t kErrorUnsupportedVersion = 1;
inline constexpr int32_t kErrorUnknownMethod = 2;
inline constexpr int32_t kErrorBadParams = 3;
inline constexpr int32_t kErrorHelloExpected = 4;
// The daemon serves as many connections as it takes; it closes this one.
inline constexpr int32_t kErrorTooManyConnections = 5;
// The hello names a service other than the daemon's; it closes this one.
inline constexpr int32_t kErrorWrongService = 6;

struct Hello {
  uint32_t version = kProtocolVersion;
  std::wstring service;
  uint32_t pid = 0;
};
struct HelloResult {
  uint32_t version = kProtocolVersion;
  std::string daemon;  // the daemon's name and version, UTF-8
  uint32_t heartbeatMs = 0;
  uint32_t heartbeatMisses = 0;
};
struct ErrorInfo {
  int32_t code = 0;
  std::string message;  // UTF-8
};

struct Message {  // one decoded frame
  enum class Kind { kRequest = 0, kResponse = 1, kNotification = 2 } kind = Kind::kNotification;
  uint32_t msgid = 0;                                         // requests and responses
  Method method = Method::kUnknown;                           // requests and notifications
  std::string methodName;                                     // requests and notifications, as sent
  Hello hello;                                                // a kHello request
  std::wstring first, name;                                   // kCallback (first, name); kSend/kCall/kRefused (name)
  ole::Variant payload;                                       // kSend/kCall/kCallback/kRefused payload; a call response's reply
  HRESULT hresult = S_OK;                                     // a call response
  std::optional<HelloResult> helloResult;                     // a response whose result is the hello map
  std::optional<ErrorInfo> error;                             // a response with an error
  std::string reason;                                         // kBye, UTF-8
  // Set when DecodeMessage fails only because of the params of a request or
  // notification whose kind, msgid and method did decode (those fields are
  // then valid): a request gets error kErrorBadParams before the close.
  bool badParams = false;
};

// Whole frames (header + body), appended to *out. S_OK; DISP_E_BADVARTYPE or
// E_INVALIDARG for a payload without a wire form (PackVariant), E_INVALIDARG
// for text that is not Unicode or a body over kMaxFrameBytes; E_OUTOFMEMORY.
// On failure *out is unchanged.
HRESULT AppendHello(uint32_t msgid, const Hello& hello, std::string* out);
HRESULT AppendHelloResult(uint32_t msgid, const HelloResult& result, std::string* out);
HRESULT AppendError(uint32_t msgid, const ErrorInfo& error, std::string* out);
HRESULT AppendSend(const wchar_t* name, const VARIANT& payload, std::string* out);
HRESULT AppendCall(uint32_t msgid, const wchar_t* name, const VARIANT& payload, std::string* out);
HRESULT AppendCallResult(uint32_t msgid, HRESULT hr, const VARIANT& reply, std::string* out);
// As AppendCallResult with the data reply VARIANT of `entries`, byte for
// byte, written from the entries themselves.
HRESULT AppendDataReplyResult(uint32_t msgid, HRESULT hr, const DataReplyEntries& entries, std::string* out);
HRESULT AppendCallback(const wchar_t* first, const wchar_t* name, const VARIANT& payload, std::string* out);
HRESULT AppendRefused(const wchar_t* name, const VARIANT& payload, std::string* out);
// kDaemonQuit, kAgentFailed, kAgentInitialized or kPing (E_INVALIDARG for others).
HRESULT AppendEvent(Method event, std::string* out);
HRESULT AppendBye(std::string_view reason, std::string* out);

// What one "send" or "call" may carry when its payload is an array of
// VARIANTs (VT_ARRAY|VT_VARIANT) and its name has at most 1,000 characters:
// it fits one frame when the sizes MeasureArrayElement gives for its
// elements add up to at most kMaxArrayElementBytes. The rest of the frame
// (envelope, name, the array's type, bounds and count) stays under 4 KiB.
inline constexpr size_t kMaxArrayElementBytes = kMaxFrameBytes - 4096;
// The bytes `element` takes as an element of such a payload, into *bytes.
// Fails as the send would: DISP_E_BADVARTYPE or E_INVALIDARG for a value
// without a wire form.
HRESULT MeasureArrayElement(const VARIANT& element, size_t* bytes);

// One frame body -> *out (a fresh Message); false with *why for anything
// malformed (the caller logs and closes).
bool DecodeMessage(std::string_view body, Message* out, std::string* why);

}  // namespace ovlen::wire

#endif  // OVLEN_WIRE_RPCMESSAGES_H_
