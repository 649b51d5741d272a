/*
 * Renders variants, keys and whole protocol messages as short text for a trace. DescribeBody
 * decodes a message body and picks a layout by its kind and method; payloads then go through
 * Payload, which hands an array to Array with a test for key positions or falls back to
 * DescribeVariant. Array and DescribeVariant call each other for nested values, and Scalar formats
 * the leaves. The limits on characters and elements travel in DescribeOptions, and each cut leaves
 * a marker with the full size. Arrays are read straight from their memory, so nobody may change a
 * value meanwhile.
 */
#include "trace/Describe.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "OvlenTypes.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "wire/RpcMessages.h"

namespace ovlen::trace {

namespace {

std::string Narrow(const wchar_t* text, size_t length, size_t maxChars) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    if (out.size() >= maxChars) {
      out += "...(" + std::to_string(length) + " chars)";
      break;
    }
    const auto c = static_cast<uint32_t>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
      out += buffer;
    }
  }
  return out;
}

std::string Quoted(std::wstring_view text, size_t maxChars) {
  return "\"" + Narrow(text.data(), text.size(), maxChars) + "\"";
}

// Expects a bare element type or a whole vt without VT_ARRAY. A type not listed keeps its number,
// so nothing is lost: VT_DISPATCH prints as VT_9.
std::string TypeName(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_NULL: return "VT_NULL";
    case VT_I2: return "VT_I2";
    case VT_I4: return "VT_I4";
    case VT_R4: return "VT_R4";
    case VT_R8: return "VT_R8";
    case VT_CY: return "VT_CY";
    case VT_DATE: return "VT_DATE";
    case VT_BSTR: return "VT_BSTR";
    case VT_ERROR: return "VT_ERROR";
    case VT_BOOL: return "VT_BOOL";
    case VT_VARIANT: return "VT_VARIANT";
    case VT_DECIMAL: return "VT_DECIMAL";
    case VT_I1: return "VT_I1";
    case VT_UI1: return "VT_UI1";
    case VT_UI2: return "VT_UI2";
    case VT_UI4: return "VT_UI4";
    case VT_I8: return "VT_I8";
    case VT_UI8: return "VT_UI8";
    case VT_INT: return "VT_INT";
    case VT_UINT: return "VT_UINT";
    default: return "VT_" + std::to_string(vt);
  }
}

std::string Hex32(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", value);
  return buffer;
}

// `data` must point at a value of exactly the type `vt` names, either a VARIANT's member or an
// array element. That shared form lets typed arrays and single variants print alike. Text is the
// only type that maxChars limits.
std::string Scalar(VARTYPE vt, const void* data, size_t maxChars) {
  char buffer[64];
  switch (vt) {
    case VT_I1: return std::to_string(*static_cast<const CHAR*>(data));
    case VT_UI1: return std::to_string(*static_cast<const BYTE*>(data));
    case VT_I2: return std::to_string(*static_cast<const SHORT*>(data));
    case VT_UI2: return std::to_string(*static_cast<const USHORT*>(data));
    case VT_INT: return std::to_string(*static_cast<const INT*>(data));
    case VT_UINT: return std::to_string(*static_cast<const UINT*>(data));
    case VT_I4: return std::to_string(*static_cast<const LONG*>(data));
    case VT_UI4: return std::to_string(*static_cast<const ULONG*>(data));
    case VT_I8: return std::to_string(*static_cast<const LONGLONG*>(data));
    case VT_UI8: return std::to_string(*static_cast<const ULONGLONG*>(data));
    case VT_R4:
      // Nine significant digits for a float, and seventeen for a double below, are enough to read
      // back the same value.
      std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(*static_cast<const FLOAT*>(data)));
      return buffer;
    case VT_R8:
    case VT_DATE:
      std::snprintf(buffer, sizeof buffer, "%.17g", *static_cast<const double*>(data));
      return buffer;
    case VT_CY: {
      // Currency is a count of ten-thousandths.
      const LONGLONG units = static_cast<const CY*>(data)->int64;
      // Negated as an unsigned number, because the smallest LONGLONG has no positive counterpart.
      // -12345 units give the magnitude 12345 and print as -1.2345. The sign is written apart, so
      // that -5000 prints as -0.5000 although its whole part is 0.
      const unsigned long long magnitude =
          units < 0 ? 0ULL - static_cast<unsigned long long>(units) : static_cast<unsigned long long>(units);
      std::snprintf(buffer, sizeof buffer, "%s%llu.%04llu", units < 0 ? "-" : "", magnitude / 10000,
                    magnitude % 10000);
      return buffer;
    }
    case VT_DECIMAL: {
      // The 96-bit magnitude in hex with its scale: exact, and short enough for a trace line.
      const DECIMAL& d = *static_cast<const DECIMAL*>(data);
      // Hi32 fills 8 digits and Lo64 16, both padded, so they read as one number. The scale is a
      // power of ten: 1.5 is stored as 15 with scale 1 and ends in f e-1.
      std::snprintf(buffer, sizeof buffer, "%s0x%08x%016llx e-%u", (d.sign & DECIMAL_NEG) != 0 ? "-" : "",
                    static_cast<unsigned>(d.Hi32), static_cast<unsigned long long>(d.Lo64),
                    static_cast<unsigned>(d.scale));
      return buffer;
    }
    case VT_BOOL: return *static_cast<const VARIANT_BOOL*>(data) ? "true" : "false";
    case VT_ERROR: return Hex32(static_cast<uint32_t>(*static_cast<const SCODE*>(data)));
    case VT_BSTR: {
      // A null BSTR is an empty string by convention. The length comes from SysStringLen, so text
      // with embedded nulls is shown whole.
      const BSTR text = *static_cast<const BSTR*>(data);
      return Quoted(text == nullptr ? std::wstring_view() : std::wstring_view(text, SysStringLen(text)), maxChars);
    }
    default: return "?";
  }
}

// Which elements of a top-level array hold keys (memory order); null: none.
using KeyAt = std::function<bool(size_t index)>;

// Prints the element type, the bounds of each dimension and then the elements in memory order,
// where the first dimension runs fastest. A 2 x 3 array so lists both rows of column one, then of
// column two. `keyAt` is asked with that flat index, and may be null.
std::string Array(const VARIANT& value, const DescribeOptions& options, const KeyAt& keyAt) {
  const VARTYPE element = value.vt & VT_TYPEMASK;
  std::string out = "VT_ARRAY|" + TypeName(element);
  SAFEARRAY* array = value.parray;
  if (array == nullptr) return out + " (null)";
  const UINT dims = SafeArrayGetDim(array);
  size_t count = 1;
  out += " (";
  for (UINT d = 1; d <= dims; ++d) {
    // These starting bounds describe an empty dimension, so if the bounds cannot be read the count
    // becomes 0 and no element is touched.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(array, d, &low);
    SafeArrayGetUBound(array, d, &high);
    count *= static_cast<size_t>(high - low + 1);
    out += (d > 1 ? " x " : "") + std::to_string(low) + ".." + std::to_string(high);
  }
  out += ") [";
  const char* base = static_cast<const char*>(array->pvData);
  for (size_t i = 0; i < count && base != nullptr; ++i) {
    if (i == options.maxElements) {
      out += ", ...(" + std::to_string(count) + " elements)";
      break;
    }
    if (i > 0) out += ", ";
    // Steps by the array's own element size, which fits typed elements and VARIANT cells alike.
    const void* at = base + i * array->cbElements;
    if (element != VT_VARIANT) {
      out += Scalar(element, at, options.maxChars);
      continue;
    }
    const VARIANT& cell = *static_cast<const VARIANT*>(at);
    // A cell in a key position is shown as a key only if it really is a VT_UI8; anything else
    // there prints as what it is. Nested arrays go through DescribeVariant, which passes no key
    // test, so keys are marked at the top level only.
    out += keyAt && keyAt(i) && cell.vt == VT_UI8 ? "VT_UI8 " + DescribeKey(cell.ullVal) : DescribeVariant(cell, options);
  }
  return out + "]";
}

// Elements of dimension `d` (1-based) of a two-dimensional array; 0 otherwise.
size_t Extent(const VARIANT& value, UINT d) {
  // The 0 for any other shape makes the key tests below answer false for every index, and it is
  // also what they check before dividing.
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr || SafeArrayGetDim(value.parray) != 2) return 0;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(value.parray, d, &low);
  SafeArrayGetUBound(value.parray, d, &high);
  return high >= low ? static_cast<size_t>(high - low + 1) : 0;
}

// The control requests that answer key tables (docs/protocol.md section 11).
constexpr wchar_t kControlKeys[] = L"OvlenDaemon.Keys";
constexpr wchar_t kControlKey[] = L"OvlenDaemon.Key";

// The lengths are compared first, because std::equal takes the second range's length from the
// first. Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
bool Same(std::string_view narrow, std::wstring_view wide) {
  return narrow.size() == wide.size() && std::equal(narrow.begin(), narrow.end(), wide.begin(), [](char n, wchar_t w) {
           return static_cast<wchar_t>(static_cast<unsigned char>(n)) == w;
         });
}

// Where the data service puts keys in the payload of a send or call of
// `name`, or in the reply to a call of that name.
KeyAt KeysOfPayload(std::wstring_view name, const VARIANT& payload) {
  if (name == protocol::kGetData || name == protocol::kCancelTopics) {
    // Rows x columns, column-major.
    const size_t rows = Extent(payload, 1);
    const size_t column = static_cast<size_t>(name == protocol::kGetData ? protocol::kGetDataKey
                                                                         : protocol::kCancelTopicsKey);
    // In column-major order a column is a run of `rows` elements: with 3 rows, indexes 3 to 5 are
    // column 1. The numbers are captured by value, as the test is used after this function has
    // returned.
    return [rows, column](size_t i) { return rows != 0 && i / rows == column; };
  }
  if (name == protocol::kGetDataByID) {
    return [](size_t i) { return i == static_cast<size_t>(protocol::kEnvelopePayload); };  // {type, key}
  }
  return nullptr;
}
KeyAt KeysOfReply(std::string_view answers, const VARIANT& reply) {
  if (Same(answers, protocol::kGetUpdatedData) || Same(answers, protocol::kGetDataByID) ||
      Same(answers, kControlKeys) || Same(answers, kControlKey)) {
    // Columns x entries (a data reply, a key table): the key is column 0 of both.
    const size_t columns = Extent(reply, 1);
    // Here the first dimension is the columns, so keys recur at a fixed step: with 5 columns they
    // are at 0, 5, 10 and so on.
    return [columns](size_t i) { return columns != 0 && i % columns == static_cast<size_t>(protocol::kReplyKey); };
  }
  return nullptr;
}

std::string Payload(const VARIANT& value, const DescribeOptions& options, const KeyAt& keyAt) {
  // Array is called directly only to pass the key test along; with options.keys off, the same
  // array prints its keys as plain numbers.
  if ((value.vt & VT_ARRAY) != 0 && options.keys) return Array(value, options, keyAt);
  return DescribeVariant(value, options);
}

}  // namespace

std::string DescribeVariant(const VARIANT& value, size_t maxChars) {
  DescribeOptions options;
  options.maxChars = maxChars;
  return DescribeVariant(value, options);
}

std::string DescribeKey(uint64_t key) {
  char buffer[96];
  // The full value comes first, so the fields after it can be checked against it. The id is the
  // low 32 bits read as signed: 0xFFFFFFFF prints as -1.
  std::snprintf(buffer, sizeof buffer, "0x%016llX (type %lu, pid %lu, id %ld)", static_cast<unsigned long long>(key),
                static_cast<unsigned long>(KeyTypeField(key)), static_cast<unsigned long>(KeyProcessField(key)),
                static_cast<long>(static_cast<LONG>(static_cast<ULONG>(key & 0xFFFFFFFFu))));
  return buffer;
}

std::string DescribeVariant(const VARIANT& value, const DescribeOptions& options) {
  const size_t maxChars = options.maxChars;
  // Tested before the switch, since an array's vt is its element type combined with VT_ARRAY and
  // would match none of the cases.
  if ((value.vt & VT_ARRAY) != 0) return Array(value, options, nullptr);
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: return TypeName(value.vt);
    case VT_I1: return "VT_I1 " + Scalar(VT_I1, &value.cVal, maxChars);
    case VT_UI1: return "VT_UI1 " + Scalar(VT_UI1, &value.bVal, maxChars);
    case VT_I2: return "VT_I2 " + Scalar(VT_I2, &value.iVal, maxChars);
    case VT_UI2: return "VT_UI2 " + Scalar(VT_UI2, &value.uiVal, maxChars);
    case VT_INT: return "VT_INT " + Scalar(VT_INT, &value.intVal, maxChars);
    case VT_UINT: return "VT_UINT " + Scalar(VT_UINT, &value.uintVal, maxChars);
    case VT_I4: return "VT_I4 " + Scalar(VT_I4, &value.lVal, maxChars);
    case VT_UI4: return "VT_UI4 " + Scalar(VT_UI4, &value.ulVal, maxChars);
    case VT_I8: return "VT_I8 " + Scalar(VT_I8, &value.llVal, maxChars);
    case VT_UI8: return "VT_UI8 " + Scalar(VT_UI8, &value.ullVal, maxChars);
    case VT_R4: return "VT_R4 " + Scalar(VT_R4, &value.fltVal, maxChars);
    case VT_R8: return "VT_R8 " + Scalar(VT_R8, &value.dblVal, maxChars);
    case VT_CY: return "VT_CY " + Scalar(VT_CY, &value.cyVal, maxChars);
    case VT_DATE: return "VT_DATE " + Scalar(VT_DATE, &value.date, maxChars);
    case VT_BOOL: return "VT_BOOL " + Scalar(VT_BOOL, &value.boolVal, maxChars);
    case VT_ERROR: return "VT_ERROR " + Scalar(VT_ERROR, &value.scode, maxChars);
    case VT_BSTR: return "VT_BSTR " + Scalar(VT_BSTR, &value.bstrVal, maxChars);
    case VT_DECIMAL: return "VT_DECIMAL " + Scalar(VT_DECIMAL, &value.decVal, maxChars);
    // Types without a case show their name or number only; their contents are not read.
    default: return TypeName(value.vt);
  }
}

// Bytes are separated by spaces, as in "0a ff". The cast to unsigned char keeps a byte such as
// 0xFF at two digits, which is all the buffer has room for.
std::string Hex(std::string_view bytes, size_t maxBytes) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < bytes.size() && i < maxBytes; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i > 0) out += ' ';
    out += buffer;
  }
  if (bytes.size() > maxBytes) out += " ...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string DescribeBody(std::string_view body, size_t maxChars) {
  DescribeOptions options;
  options.maxChars = maxChars;
  return DescribeBody(body, options);
}

std::string DescribeBody(std::string_view body, const DescribeOptions& options) {
  const size_t maxChars = options.maxChars;
  wire::Message m;
  std::string why;
  // A body that does not decode still gives a line: the decoder's reason and the bytes in hex.
  if (!wire::DecodeMessage(body, &m, &why)) return "malformed (" + why + "): " + Hex(body);
  using Kind = wire::Message::Kind;
  using Method = wire::Method;
  std::string out;
  if (m.kind == Kind::kResponse) {
    out = "response #" + std::to_string(m.msgid);
    // An error and a hello result are dealt with first, each with a layout of its own; only the
    // remaining responses have their payload read.
    if (m.error) return out + " error [" + std::to_string(m.error->code) + ", \"" + m.error->message + "\"]";
    if (m.helloResult) {
      return out + " hello result {version " + std::to_string(m.helloResult->version) + ", daemon \"" +
             m.helloResult->daemon + "\", heartbeat_ms " + std::to_string(m.helloResult->heartbeatMs) +
             ", heartbeat_misses " + std::to_string(m.helloResult->heartbeatMisses) + "}";
    }
    const VARIANT& reply = m.payload.value();
    // Where the keys lie depends on the call being answered, and that name is taken from
    // options.answers, not from the message. If it is not one of the names KeysOfReply knows, keys
    // print as plain VT_UI8 numbers.
    return out + " result [hresult " + Hex32(static_cast<uint32_t>(m.hresult)) + ", " +
           Payload(reply, options, KeysOfReply(options.answers, reply)) + "]";
  }
  out = m.kind == Kind::kRequest ? "request #" + std::to_string(m.msgid) + " " : std::string("notification ");
  switch (m.method) {
    case Method::kHello:
      return out + "hello {version " + std::to_string(m.hello.version) + ", service " +
             Quoted(m.hello.service, maxChars) + ", pid " + std::to_string(m.hello.pid) + "}";
    case Method::kSend:
    case Method::kCall:
    case Method::kRefused: {
      const VARIANT& payload = m.payload.value();
      // This request carries its key as a bare VT_UI8 and not in an array, so Payload and its key
      // test would not mark it.
      const bool key = options.keys && payload.vt == VT_UI8 && m.name == kControlKey;
      return out + wire::MethodName(m.method) + " " + Quoted(m.name, maxChars) + " " +
             (key ? "VT_UI8 " + DescribeKey(payload.ullVal) : Payload(payload, options, KeysOfPayload(m.name, payload)));
    }
    case Method::kCallback:
      // No key positions are given for callbacks, so keys in their payload print as plain numbers
      // whatever options.keys says.
      return out + "callback " + Quoted(m.first, maxChars) + " " + Quoted(m.name, maxChars) + " " +
             DescribeVariant(m.payload.value(), options);
    case Method::kBye: return out + "bye \"" + m.reason + "\"";
    // The name is printed as received, so a method this code does not know can still be told from
    // the trace.
    case Method::kUnknown: return out + "\"" + m.methodName + "\" (unknown method)";
    default: return out + wire::MethodName(m.method);
  }
}

}  // namespace ovlen::trace
