// Request keys: composing a key from function type, process id and a
// caller's identifier, and reading the fields of a composed key.
//
//   bits 60-63  low 4 bits of the function type
//   bits 32-59  low 28 bits of the process id
//   bits  0-31  the identifier's 32-bit pattern (never sign-extended)
//
// Keys order as unsigned 64-bit numbers. Thread safety: pure functions.
#ifndef OVLEN_REGISTRY_REQUESTKEY_H_
#define OVLEN_REGISTRY_REQUESTKEY_H_

#include <windows.h>

#include "OvlenTypes.h"

namespace ovlen {

inline constexpr ULONG kProcessFieldMask = 0x0FFFFFFFu;

// The upper half of a composed key, computed in 32 bits.
constexpr ULONG ComposeUpperHalf(TALQ::EFunctionType type, DWORD processId) {
  return (static_cast<ULONG>(type) << 28) | (static_cast<ULONG>(processId) & kProcessFieldMask);
}

constexpr RequestKey ComposeRequestKey(TALQ::EFunctionType type, DWORD processId, LONG identifier) {
  return (static_cast<RequestKey>(ComposeUpperHalf(type, processId)) << 32) |
         static_cast<RequestKey>(static_cast<ULONG>(identifier));
}

constexpr ULONG KeyTypeField(RequestKey key) { return static_cast<ULONG>(key >> 32) >> 28; }
constexpr ULONG KeyProcessField(RequestKey key) {
  return static_cast<ULONG>(key >> 32) & kProcessFieldMask;
}

}  // namespace ovlen

// The key of (type, identifier) in the current process.
RequestKey MakeRequestKey(TALQ::EFunctionType type, LONG identifier);

#endif  // OVLEN_REGISTRY_REQUESTKEY_H_
