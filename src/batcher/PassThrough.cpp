// Pass-through messages: a caller's own message name and payload, wrapped in
// the envelope with its function type and sent to the daemon. Any thread.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include "OvlenFunctionBatcher.h"
#include "batcher/LogLines.h"
#include "protocol/Envelope.h"

void COvlenFunctionBatcher::SendMessageAsync(TALQ::EFunctionType type, wchar_t* name,
                                             VARIANT payload) {
  ovlen::protocol::BorrowedEnvelope envelope(type, payload);
  // A failed envelope ends the call here: nothing is logged or sent, and the caller gets no error.
  if (!envelope.ok()) return;
  {
    // The log values live in this inner block, so they are freed before the send starts.
    CComVariant threadId(static_cast<ULONG>(GetCurrentThreadId()));
    CComVariant functionType(static_cast<LONG>(type));
    CComVariant nameCopy;
    nameCopy.vt = VT_BSTR;
    nameCopy.bstrVal = SysAllocString(name);
    // SysAllocString also returns null for a null name, so only a null copy of a non-null name
    // means memory ran out; a null name is logged as a null BSTR and still sent.
    if (name != nullptr && nameCopy.bstrVal == nullptr) AtlThrow(E_OUTOFMEMORY);
    ovlen::LogLine(ovlen::LogKind::kDebug, "COvlenFunctionBatcher::SendMessageAsync",
                   L" SendMessageAsync threadID = %0 for function %1 with a_message %2",
                   {threadId, functionType, nameCopy});
  }
  m_pRPCClient->SendMessageAsync(name, envelope.value());
}

void COvlenFunctionBatcher::SendMessageSync(TALQ::EFunctionType type, wchar_t* name,
                                            VARIANT payload, VARIANT& result) {
  ovlen::protocol::BorrowedEnvelope envelope(type, payload);
  // Returns before `result` is passed on, so it keeps whatever the caller had in it.
  if (!envelope.ok()) return;
  ovlen::LogThreadTrace(L"COvlenFunctionBatcher::SendMessageSync", L" SendMessageSync threadID = %0");
  m_pRPCClient->SendMessageSync(name, envelope.value(), &result);
}
