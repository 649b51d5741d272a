// ovlen-example: how an add-in uses the function batcher. On the thread that
// runs the message loop: obtain the batcher, subscribe, fetch when told that
// data is ready, cancel, release. Exits 0 once data has arrived.
#include <windows.h>
#include <oleauto.h>
#include <atlbase.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "OvlenFunctionBatcher.h"

namespace {

const auto kPrices = static_cast<TALQ::EFunctionType>(1);

class PriceListener final : public COvlenFunctionBatcher::IOvlenFunctionBatcherListener {
 public:
  explicit PriceListener(COvlenFunctionBatcher& batcher) : m_batcher(batcher) {}

  // Window thread. Fetch the type's updated entries: a columns x entries
  // array (key, value, sequence, update time), which is ours to destroy.
  LONG OnDataReady(TALQ::EFunctionType type) override {
    LONG count = 0;
    SAFEARRAY* data = nullptr;
    m_batcher.GetAllUpdatedData(type, 0, &count, &data);
    for (LONG e = 0; data != nullptr && e < count; ++e) {
      CComVariant key, value;
      LONG index[2] = {0, e};
      SafeArrayGetElement(data, index, &key);
      index[0] = 1;
      SafeArrayGetElement(data, index, &value);
      std::printf("id %lu = %.4f\n", static_cast<unsigned long>(key.ullVal & 0xFFFFFFFFu), value.dblVal);
      ++received;
    }
    SafeArrayDestroy(data);  // null is fine
    return 0;
  }
  int received = 0;

 private:
  COvlenFunctionBatcher& m_batcher;
};

}  // namespace

int main() {
  std::shared_ptr<COvlenFunctionBatcher> batcher;
  try {
    batcher = COvlenFunctionBatcher::GetFunctionBatcher();  // this thread owns its window
  } catch (const CAtlException& e) {
    // E_INVALIDARG here: the environment chose a transport that is not there.
    const char* transport = std::getenv("OVLEN_RPC_TRANSPORT");
    if (static_cast<HRESULT>(e) == E_INVALIDARG && transport != nullptr && *transport != '\0') {
      std::fprintf(stderr, "ovlen-example: OVLEN_RPC_TRANSPORT=%s names no transport (local or embedded)\n",
                   transport);
      return 2;
    }
    std::fprintf(stderr, "ovlen-example: no function batcher (HRESULT 0x%08lx)\n",
                 static_cast<unsigned long>(static_cast<ULONG>(static_cast<HRESULT>(e))));
    return 1;
  }
  PriceListener listener(*batcher);
  batcher->Subscribe(&listener, kPrices, LONG{42}, CComVariant(L"field=last"));
  batcher->Subscribe(&listener, kPrices, LONG{43}, CComVariant(L"field=last"));

  // The host's message loop: listener calls arrive through it.
  const DWORD start = GetTickCount();
  while (listener.received < 6 && GetTickCount() - start < 10000) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  batcher->Cancel(kPrices, LONG{42});
  batcher->Cancel(kPrices, LONG{43});
  batcher.reset();  // the last reference: the batcher is torn down
  std::printf("%d entries received\n", listener.received);
  return listener.received > 0 ? 0 : 1;
}
