/// \file
/// Types shared between the function batcher, its callers and the daemon, and
/// the layout of composed request keys. Pure values and functions: any thread.
#ifndef OVLEN_OVLENTYPES_H_
#define OVLEN_OVLENTYPES_H_

#include <windows.h>

/// The names shared by the batcher, its callers and the daemon.
namespace TALQ {

/// Names a kind of data function. The batcher never interprets the values: it
/// carries them to the daemon as VT_I4, keeps their low 4 bits in composed
/// request keys and compares them when data is ready.
enum EFunctionType : LONG {
  FUNCTION_TYPE_NONE = 0,  ///< no function type
  /// Composed request keys hold 4 bits of the type: types 0 to 15 stay apart.
  FUNCTION_TYPE_MAX_COMPOSED = 15,
};

}  // namespace TALQ

/// Unsigned 64-bit key of one subscription: composed from function type,
/// process id and a caller's identifier, or given whole by the caller.
typedef unsigned __int64 RequestKey;

/// The layout of a composed key, so that a caller can tell its own entries
/// in the daemon's replies:
///
///     bits 60-63  low 4 bits of the function type
///     bits 32-59  low 28 bits of the process id
///     bits  0-31  the identifier's 32-bit pattern (never sign-extended)
///
/// Keys order as unsigned 64-bit numbers. Pure functions.
namespace ovlen {

/// The bits of the process id a composed key keeps (its low 28).
inline constexpr ULONG kProcessFieldMask = 0x0FFFFFFFu;

/// The upper half of a composed key, computed in 32 bits.
constexpr ULONG ComposeUpperHalf(TALQ::EFunctionType type, DWORD processId) {
  return (static_cast<ULONG>(type) << 28) | (static_cast<ULONG>(processId) & kProcessFieldMask);
}

/// The composed key of `type`, `processId` and `identifier`.
constexpr RequestKey ComposeRequestKey(TALQ::EFunctionType type, DWORD processId, LONG identifier) {
  return (static_cast<RequestKey>(ComposeUpperHalf(type, processId)) << 32) |
         static_cast<RequestKey>(static_cast<ULONG>(identifier));
}

/// The function-type field of `key` (bits 60-63).
constexpr ULONG KeyTypeField(RequestKey key) { return static_cast<ULONG>(key >> 32) >> 28; }
/// The process field of `key` (bits 32-59).
constexpr ULONG KeyProcessField(RequestKey key) {
  return static_cast<ULONG>(key >> 32) & kProcessFieldMask;
}

}  // namespace ovlen

/// The events the batcher carries from the RPC client's threads to its
/// window thread.
namespace DataExecution::MSGS {

/// Kinds of events carried from the daemon's threads to the hidden window.
enum DEMessageID : LONG {
  DE_DATA_READY = 0,         ///< m_value: the function type whose data is ready
  DE_AGENT_FAILED = 1,       ///< m_value: 0
  DE_AGENT_INITIALIZED = 2,  ///< m_value: 0
  DE_DAEMON_CLOSED = 3,      ///< m_value: 0
  DE_MIRQ_STATUS = 4,        ///< m_value: the status code the daemon reported
};

/// One posted event: the message's wParam carries its address. Allocated by
/// the posting thread and owned by the batcher until its window procedure
/// (or the batcher's teardown) frees it; never the caller's.
struct DEMessage {
  DEMessageID m_id;            ///< what happened
  LONG m_value;                ///< its value (see DEMessageID)
  ULONGLONG m_postedAtMicros;  ///< steady clock, for the delivery statistics
};

}  // namespace DataExecution::MSGS

#endif  // OVLEN_OVLENTYPES_H_
