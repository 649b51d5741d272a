// The engine's side of the message catalogue, through the protocol component
// (protocol/): reads what clients send and builds what it answers. A
// malformed request is rejected here with its error line (category
// "REFDMN"); the engine then answers E_INVALIDARG and changes nothing.
//
// Thread safety: functions only, no state; callable from any thread.
#ifndef OVLEN_REFDAEMON_ENGINE_CATALOGUE_H_
#define OVLEN_REFDAEMON_ENGINE_CATALOGUE_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"

namespace ovlen::refdaemon::catalogue {

// A "GetData" batch's rows, or false for a malformed batch (logged). Throws
// CAtlException with the copy's HRESULT when a cell can't be copied out, and
// std::bad_alloc when the rows can't be stored: the request then could not
// be served, rather than being malformed.
bool ReadSubscriptions(const VARIANT& payload, std::vector<protocol::SubscriptionRow>* rows);
// A "CancelTopics" batch's rows; as ReadSubscriptions.
bool ReadCancellations(const VARIANT& payload, std::vector<protocol::CancellationRow>* rows);
// A "GetUpdatedData" envelope's type and limit, or false for a malformed
// envelope (logged).
bool ReadFetch(const VARIANT& payload, LONG* type, LONG* limit);
// A "GetDataByID" envelope's type and key; as ReadFetch.
bool ReadKeyRequest(const VARIANT& payload, LONG* type, uint64_t* key);

// The data reply of `entries`. Throws CAtlException when it can't be made.
ole::Variant DataReply(const std::vector<protocol::DataEntry>& entries);
// The payload of "DataReady": the VT_I4 function type.
ole::Variant DataReadyPayload(LONG type) noexcept;
// The payload of "MirqStatus": the VT_ERROR status code.
ole::Variant MirqStatusPayload(HRESULT code) noexcept;
// The payload of a refusal (docs/protocol.md section 4.9): a one-dimensional
// VT_ARRAY | VT_VARIANT from 0 of {VT_UI8 rows refused, VT_UI8 lowest key,
// VT_UI8 highest key, VT_BSTR why}. Throws CAtlException when it can't be
// made.
ole::Variant RefusalPayload(uint64_t rows, uint64_t lowKey, uint64_t highKey, const std::wstring& why);

}  // namespace ovlen::refdaemon::catalogue

#endif  // OVLEN_REFDAEMON_ENGINE_CATALOGUE_H_
