// Types shared between the function batcher, its callers and the daemon.
#ifndef OVLEN_OVLENTYPES_H_
#define OVLEN_OVLENTYPES_H_

#include <windows.h>

namespace TALQ {

// Names a kind of data function. The batcher never interprets the values: it
// carries them to the daemon as VT_I4, keeps their low 4 bits in composed
// request keys and compares them when data is ready.
enum EFunctionType : LONG {
  FUNCTION_TYPE_NONE = 0,
  // Composed request keys hold 4 bits of the type: types 0 to 15 stay apart.
  FUNCTION_TYPE_MAX_COMPOSED = 15,
};

}  // namespace TALQ

// Unsigned 64-bit key of one subscription: composed from function type,
// process id and a caller's identifier, or given whole by the caller.
typedef unsigned __int64 RequestKey;

namespace DataExecution::MSGS {

// Kinds of events carried from the daemon's threads to the hidden window.
enum DEMessageID : LONG {
  DE_DATA_READY = 0,         // m_value: the function type whose data is ready
  DE_AGENT_FAILED = 1,       // m_value: 0
  DE_AGENT_INITIALIZED = 2,  // m_value: 0
  DE_DAEMON_CLOSED = 3,      // m_value: 0
  DE_MIRQ_STATUS = 4,        // m_value: the status code the daemon reported
};

// One posted event: the message's wParam carries its address.
struct DEMessage {
  DEMessageID m_id;
  LONG m_value;
};

}  // namespace DataExecution::MSGS

#endif  // OVLEN_OVLENTYPES_H_
