/*
 * Translates between the VARIANTs that travel to and from clients and the plain values the engine
 * works with. Readers check a payload's shape before handing out values, and log a malformed one;
 * the two batch readers leave that verdict to Judge. Builders return an ole::Variant that owns its
 * content, and report failure by throwing.
 */
#include "refdaemon/engine/Catalogue.h"

#include <atlbase.h>

#include <string>

#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "refdaemon/engine/Faults.h"

namespace ovlen::refdaemon::catalogue {

namespace {

// The batch's verdict: a cell that could not be copied out is a failure to
// serve (thrown); a malformed batch is the client's (logged).
bool Judge(bool read, HRESULT failure, const wchar_t* function, const wchar_t* name, const std::wstring& why) {
  // The failure code counts only when the read failed: false with E_OUTOFMEMORY throws, while
  // false with S_OK is logged and returned as false.
  if (read) return true;
  if (FAILED(failure)) AtlThrow(failure);
  LogRejection(function, std::wstring(name) + L" batch rejected: " + why);
  return false;
}

}  // namespace

bool ReadSubscriptions(const VARIANT& payload, std::vector<protocol::SubscriptionRow>* rows) {
  std::wstring why;
  // Starts as S_OK so that a read failing without setting a code is judged malformed.
  HRESULT failure = S_OK;
  const bool read = protocol::ReadGetData(payload, rows, &why, &failure);
  return Judge(read, failure, L"Engine::GetData", protocol::kGetData, why);
}

bool ReadCancellations(const VARIANT& payload, std::vector<protocol::CancellationRow>* rows) {
  std::wstring why;
  HRESULT failure = S_OK;
  const bool read = protocol::ReadCancelTopics(payload, rows, &why, &failure);
  return Judge(read, failure, L"Engine::CancelTopics", protocol::kCancelTopics, why);
}

bool ReadFetch(const VARIANT& payload, LONG* type, LONG* limit) {
  ole::Variant value;
  // A successful read proves the payload is VT_I4, which makes lVal the valid member below. On a
  // rejection neither out-value is changed.
  if (!protocol::ReadEnvelope(payload, VT_I4, type, &value)) {
    LogRejection(L"Engine::GetUpdatedData", L"GetUpdatedData rejected: not a {VT_I4, VT_I4} envelope");
    return false;
  }
  *limit = value->lVal;
  return true;
}

bool ReadKeyRequest(const VARIANT& payload, LONG* type, uint64_t* key) {
  ole::Variant value;
  if (!protocol::ReadEnvelope(payload, VT_UI8, type, &value)) {
    LogRejection(L"Engine::GetDataByID", L"GetDataByID rejected: not a {VT_I4, VT_UI8} envelope");
    return false;
  }
  *key = value->ullVal;
  return true;
}

ole::Variant DataReply(const std::vector<protocol::DataEntry>& entries) {
  ole::Variant reply;
  const HRESULT hr = protocol::BuildDataReply(entries, reply.get());
  if (FAILED(hr)) AtlThrow(hr);
  return reply;
}

ole::Variant DataReadyPayload(LONG type) noexcept {
  // The number sits inside the VARIANT itself, so nothing is allocated that could fail.
  ole::Variant payload;
  payload->vt = VT_I4;
  payload->lVal = type;
  return payload;
}

ole::Variant RefusalPayload(uint64_t rows, uint64_t lowKey, uint64_t highKey, const std::wstring& why) {
  ole::SafeArray array(SafeArrayCreateVector(VT_VARIANT, 0, 4));
  if (!array) AtlThrow(E_OUTOFMEMORY);
  {
    // The inner block ends this access before the array is handed to payload, because an array
    // whose data is still accessed can't be destroyed.
    const ole::ArrayData<VARIANT> cells(array.get());
    if (!cells.ok()) AtlThrow(cells.hr());
    const uint64_t counts[] = {rows, lowKey, highKey};
    for (int i = 0; i < 3; ++i) {
      cells.data()[i].vt = VT_UI8;
      cells.data()[i].ullVal = counts[i];
    }
    // The explicit length keeps embedded null characters. Element 3 becomes VT_BSTR only once the
    // string exists, and from then on the array owns it.
    BSTR text = SysAllocStringLen(why.data(), static_cast<UINT>(why.size()));
    if (text == nullptr) AtlThrow(E_OUTOFMEMORY);
    cells.data()[3].vt = VT_BSTR;
    cells.data()[3].bstrVal = text;
  }
  ole::Variant payload;
  payload->vt = VT_ARRAY | VT_VARIANT;
  payload->parray = array.release();
  return payload;
}

ole::Variant MirqStatusPayload(HRESULT code) noexcept {
  ole::Variant payload;
  // VT_ERROR is only the carrier and does not mean failure: a pending status travels as VT_ERROR
  // with scode S_FALSE.
  payload->vt = VT_ERROR;
  payload->scode = code;
  return payload;
}

}  // namespace ovlen::refdaemon::catalogue
