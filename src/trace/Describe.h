// Readable one-line forms of wire values, for ovlen-trace and
// ovlen-conformance: a frame body as its message (kind, id, method, name,
// payload), a VARIANT as its type and value. Long strings and arrays are
// shortened to `maxChars` characters and a few elements unless the options
// say otherwise; the data service's keys (docs/protocol.md section 10.1)
// may be shown taken apart into type, process and identifier.
//
// Thread safety: pure functions.
#ifndef OVLEN_TRACE_DESCRIBE_H_
#define OVLEN_TRACE_DESCRIBE_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovlen::trace {

struct DescribeOptions {
  size_t maxChars = 60;    // of a string, before it is shortened
  size_t maxElements = 8;  // of an array, before it is shortened; SIZE_MAX: all
  // Keys where the data service puts them ("GetData" and "CancelTopics"
  // batches, the "GetDataByID" envelope, data replies, the control
  // requests' key tables) as DescribeKey shows them.
  bool keys = false;
  // For a response: the name of the call it answers ("GetUpdatedData"), or
  // "hello"; empty when not known (then its reply's keys are not found).
  std::string_view answers;
};

// "VT_I4 3", "VT_BSTR \"abc\"", "VT_ARRAY|VT_VARIANT (0..1 x 0..2) [VT_I4 1, ...]".
std::string DescribeVariant(const VARIANT& value, size_t maxChars = 60);
std::string DescribeVariant(const VARIANT& value, const DescribeOptions& options);
// "request #1 hello {version 1, service \"svc\", pid 42}", "notification ping", ...
// or "malformed (why): 93 02 ...".
std::string DescribeBody(std::string_view body, size_t maxChars = 60);
std::string DescribeBody(std::string_view body, const DescribeOptions& options);
// "0x3000109200000007 (type 3, pid 4242, id 7)": a key with its fields.
std::string DescribeKey(uint64_t key);
// Up to `maxBytes` bytes as hex ("93 02 a4 ..."), with "..." when cut.
std::string Hex(std::string_view bytes, size_t maxBytes = 32);

}  // namespace ovlen::trace

#endif  // OVLEN_TRACE_DESCRIBE_H_
