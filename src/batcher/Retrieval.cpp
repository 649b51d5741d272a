// Updated-data retrieval: synchronous "GetDataByID" and "GetUpdatedData"
// requests, each in an envelope the operation owns. Any thread.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include "OvlenFunctionBatcher.h"
#include "batcher/LoadTime.h"
#include "batcher/LogLines.h"
#include "ole/OleOwners.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"

namespace {

using ovlen::ole::Variant;

// Sends one request to the daemon through m_pRPCClient and waits for the answer on the calling
// thread. Each method wraps a stack VARIANT in an OwnedEnvelope that lives until the call returns.
// The by-ID request hands the caller's VARIANT straight to the RPC client, while the bulk one
// receives into a local reply and passes on a copy after checking it.
constexpr wchar_t kPerIdFunction[] = L"COvlenFunctionBatcher::GetUpdatedDataPerId";

}  // namespace

void COvlenFunctionBatcher::GetUpdatedDataPerId(TALQ::EFunctionType type, unsigned __int64 id,
                                                VARIANT& result) {
  // VT_UI8 holds its value inline, so this VARIANT owns nothing and needs no VariantClear.
  VARIANT request;
  VariantInit(&request);
  request.vt = VT_UI8;
  request.ullVal = id;
  ovlen::protocol::OwnedEnvelope envelope(type, request);
  ovlen::LogThreadTrace(kPerIdFunction, L"GetUpdatedDataPerId SendMessageSync threadID = %0");
  const HRESULT hr =
      m_pRPCClient->SendMessageSync(ovlen::names::GetDataByID.m_str, envelope.value(), &result);
  if (hr == S_FALSE) {
    CComBSTR text;
    VarBstrFromUI4(static_cast<ULONG>(hr), 0, 0, &text);
    Variant detail;
    detail->vt = VT_BSTR;
    detail->bstrVal = SysAllocString(text);
    // SysAllocString also returns null for a null input, so a null result means lack of memory
    // only when text held a string.
    if (text.m_str != nullptr && detail->bstrVal == nullptr) AtlThrow(E_OUTOFMEMORY);
    ovlen::LogTrace(ovlen::TraceLevel::kError, kPerIdFunction, L"GetUpdatedDataPerId getData failed - %0",
                    {*detail});
  }
}

void COvlenFunctionBatcher::GetAllUpdatedData(TALQ::EFunctionType type, LONG value, LONG* count,
                                              SAFEARRAY** data) {
  Variant reply;
  VARIANT request;
  VariantInit(&request);
  request.vt = VT_I4;
  request.lVal = value;
  ovlen::protocol::OwnedEnvelope envelope(type, request);
  const HRESULT hr =
      m_pRPCClient->SendMessageSync(ovlen::names::GetUpdatedData.m_str, envelope.value(), reply.get());
  if (FAILED(hr) || reply->vt != (VT_ARRAY | VT_VARIANT)) return;
  // Only a reply whose entries can be counted changes the caller's values.
  // The decoded array is the caller's own: it is handed over, not copied.
  LONG entries = 0;
  if (!ovlen::protocol::CountEntries(reply->parray, &entries)) return;
  *data = reply.Release().parray;
  *count = entries;
}
