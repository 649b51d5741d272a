// The batcher's callback validation fed arbitrary names and VARIANTs: it
// takes "DataReady"/"DataReady2" only with VT_I4 and "MirqStatus" only with
// VT_ERROR (names compared without case), ignores other names, never
// changes the payload, and what it posts is handled on the window thread.
// Input: the first and message names (16-bit units), then the
// payload: a msgpack VARIANT, or a raw VARTYPE and 8 bytes of value (the
// pointer types then point nowhere); the last byte holds the flags.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "FuzzTransport.h"
#include "OvlenFunctionBatcher.h"
#include "ole/OleOwners.h"
#include "rpc/RpcTransport.h"
#include "wire/VariantCodec.h"

namespace {

struct Client {
  Client() : script(std::make_shared<ovlen::fuzz::Script>()) {
    OvlenRpc::SetDefaultTransportFactory(std::make_shared<ovlen::fuzz::FuzzFactory>(script));
    batcher = COvlenFunctionBatcher::GetFunctionBatcher();
  }
  std::shared_ptr<ovlen::fuzz::Script> script;
  std::shared_ptr<COvlenFunctionBatcher> batcher;
};

Client& TheClient() {
  static Client* client = new Client();  // lives to the end of the process
  return *client;
}

std::wstring Units(FuzzedDataProvider& in) {
  const std::string bytes = in.ConsumeRandomLengthString(64);
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Client& client = TheClient();
  FuzzedDataProvider in(data, size);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  std::wstring first = Units(in);
  std::wstring name = Units(in);

  VARIANT raw;
  VariantInit(&raw);
  ovlen::ole::Variant decoded;
  VARIANT* payload = decoded.get();
  if ((flags & 4u) == 0) {
    const std::string rest = in.ConsumeRemainingBytesAsString();
    size_t offset = 0;
    std::string why;
    (void)ovlen::wire::UnpackVariant(rest.data(), rest.size(), &offset, decoded.get(), &why);
  } else {
    raw.vt = in.ConsumeIntegral<VARTYPE>();
    const uint64_t bits = in.ConsumeIntegral<uint64_t>();
    const VARTYPE base = raw.vt & VT_TYPEMASK;
    const bool pointer = (raw.vt & (VT_BYREF | VT_ARRAY)) != 0 || base == VT_BSTR || base == VT_DISPATCH ||
                         base == VT_UNKNOWN || base == VT_VARIANT || base == VT_RECORD || base > VT_CLSID;
    if (!pointer) std::memcpy(&raw.llVal, &bits, sizeof(bits));
    payload = &raw;  // not cleared: it owns nothing
  }
  VARIANT before = *payload;

  wchar_t* firstText = (flags & 1u) != 0 ? nullptr : first.data();
  wchar_t* nameText = (flags & 2u) != 0 ? nullptr : name.data();
  const LONG hr = client.batcher->OnCallbackAsync(firstText, nameText, *payload);
  OVLEN_FUZZ_CHECK(hr == ovlen::fuzz::ExpectedCallbackResult(nameText, before.vt));
  OVLEN_FUZZ_CHECK(std::memcmp(&before, payload, sizeof(VARIANT)) == 0);
  ovlen::fuzz::PumpWindow();
  return 0;
}
