// The daemon's message catalogue: every message name either side uses, with
// the payload each carries, and the status codes of replies and callbacks.
// The one place these names are spelled.
//
// Thread safety: constants only.
#ifndef OVLEN_PROTOCOL_MESSAGES_H_
#define OVLEN_PROTOCOL_MESSAGES_H_

#include <windows.h>

namespace ovlen::protocol {

// --- client to daemon
// Async. A subscription batch (Batches.h).
inline constexpr wchar_t kGetData[] = L"GetData";
// Async. A cancellation batch (Batches.h).
inline constexpr wchar_t kCancelTopics[] = L"CancelTopics";
// Sync. Envelope {VT_I4 type, VT_I4 limit}; answered with a data reply
// (DataReply.h), S_FALSE when nothing is pending.
inline constexpr wchar_t kGetUpdatedData[] = L"GetUpdatedData";
// Sync. Envelope {VT_I4 type, VT_UI8 key}; answered with the key's entry.
inline constexpr wchar_t kGetDataByID[] = L"GetDataByID";
// Async. VT_I4 kGetMirqStatusValue; answered with "MirqStatus" callbacks.
inline constexpr wchar_t kGetMirqStatus[] = L"GetMirqStatus";
inline constexpr LONG kGetMirqStatusValue = 0;

// --- daemon to client (callbacks)
// VT_I4 function type whose data is ready.
inline constexpr wchar_t kDataReady[] = L"DataReady";
inline constexpr wchar_t kDataReady2[] = L"DataReady2";
// VT_ERROR status code of the MIRQ component.
inline constexpr wchar_t kMirqStatus[] = L"MirqStatus";

// "MirqStatus" codes: initialisation succeeded, or is pending; any other
// code means it failed.
inline constexpr HRESULT kMirqSucceeded = S_OK;
inline constexpr HRESULT kMirqPending = S_FALSE;

// What a daemon answers for a client it does not know (RPC_E_DISCONNECTED).
inline constexpr HRESULT kUnknownClient = static_cast<HRESULT>(0x80010108L);

}  // namespace ovlen::protocol

#endif  // OVLEN_PROTOCOL_MESSAGES_H_
