// Readable one-line forms of wire values, for ovlen-trace and
// ovlen-conformance: a frame body as its message (kind, id, method, name,
// payload), a VARIANT as its type and value. Long strings and arrays are
// shortened to `maxChars` characters and a few elements.
//
// Thread safety: pure functions.
#ifndef OVLEN_TRACE_DESCRIBE_H_
#define OVLEN_TRACE_DESCRIBE_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ovlen::trace {

// "VT_I4 3", "VT_BSTR \"abc\"", "VT_ARRAY|VT_VARIANT (0..1 x 0..2) [VT_I4 1, ...]".
std::string DescribeVariant(const VARIANT& value, size_t maxChars = 60);
// "request #1 hello {version 1, service \"svc\", pid 42}", "notification ping", ...
// or "malformed (why): 93 02 ...".
std::string DescribeBody(std::string_view body, size_t maxChars = 60);
// Up to `maxBytes` bytes as hex ("93 02 a4 ..."), with "..." when cut.
std::string Hex(std::string_view bytes, size_t maxBytes = 32);

}  // namespace ovlen::trace

#endif  // OVLEN_TRACE_DESCRIBE_H_
