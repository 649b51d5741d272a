// Writes the seed corpora of the fuzz targets, made of real frames:
//   make_corpus <dir>   ->  <dir>/{frame,variant,server,client,callback}/seed-N
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Messages.h"
#include "wire/RpcMessages.h"
#include "wire/VariantCodec.h"

namespace {

namespace fs = std::filesystem;
using ovlen::ole::Variant;
namespace wire = ovlen::wire;
namespace protocol = ovlen::protocol;

// Builds sample VARIANTs, packs each one alone and inside calls, sends, callbacks and results, and
// saves the bytes as numbered seeds in one directory per fuzz target. The streams grow during a
// single pass over the samples, so the seeds made from whole streams are written after that loop.
// Each target reads its options from fixed places in its input, and main adds those bytes around
// the frames. Numbering continues at the first free name, so another run into the same directory
// adds seeds and overwrites none.
void Write(const fs::path& dir, const std::string& bytes) {
  fs::create_directories(dir);
  size_t n = 0;
  while (fs::exists(dir / ("seed-" + std::to_string(n)))) ++n;
  // Binary mode keeps Windows from expanding each 0x0A byte to CR LF, which would corrupt lengths
  // and payloads.
  std::ofstream(dir / ("seed-" + std::to_string(n)), std::ios::binary) << bytes;
}

// Throws std::out_of_range if the frame is shorter than its header, as an empty string from a
// failed encode would be.
std::string Body(const std::string& frame) { return frame.substr(wire::kFrameHeaderBytes); }

Variant I4(LONG v) { Variant x; x->vt = VT_I4; x->lVal = v; return x; }
Variant Str(const wchar_t* s) { Variant x; x->vt = VT_BSTR; x->bstrVal = SysAllocString(s); return x; }

// A sample of every wire type, scalars and arrays.
std::vector<Variant> Samples() {
  std::vector<Variant> out;
  out.emplace_back();
  Variant v;
  // The same v is reused after every move, so each statement sets the tag again, and the value
  // where the type has one.
  v->vt = VT_NULL; out.push_back(std::move(v));
  v->vt = VT_BOOL; v->boolVal = VARIANT_TRUE; out.push_back(std::move(v));
  out.push_back(I4(-5));
  out.push_back(I4(0x7FFFFFFF));
  v->vt = VT_R8; v->dblVal = 2.5; out.push_back(std::move(v));
  out.push_back(Str(L"text \u00e9\u4e2d"));
  // A high surrogate with no low one after it is not valid UTF-16, but a BSTR can hold it; the
  // explicit length 2 counts both units.
  v->vt = VT_BSTR; v->bstrVal = SysAllocStringLen(L"\xD800x", 2); out.push_back(std::move(v));
  v->vt = VT_ERROR; v->scode = E_FAIL; out.push_back(std::move(v));
  v->vt = VT_UI4; v->ulVal = 0xFFFFFFFFu; out.push_back(std::move(v));
  v->vt = VT_UI8; v->ullVal = 0xFFFFFFFFFFFFFFFFull; out.push_back(std::move(v));
  // -2^40 does not fit in 32 bits, so this value needs the full VT_I8 width.
  v->vt = VT_I8; v->llVal = -(1ll << 40); out.push_back(std::move(v));
  v->vt = VT_DATE; v->date = 45000.25; out.push_back(std::move(v));
  v->vt = VT_R4; v->fltVal = -2.25f; out.push_back(std::move(v));
  v->vt = VT_I1; v->cVal = -1; out.push_back(std::move(v));
  v->vt = VT_UI1; v->bVal = 0xFF; out.push_back(std::move(v));
  v->vt = VT_I2; v->iVal = -300; out.push_back(std::move(v));
  v->vt = VT_UI2; v->uiVal = 0xFFFF; out.push_back(std::move(v));
  v->vt = VT_INT; v->intVal = -(1 << 30); out.push_back(std::move(v));
  v->vt = VT_UINT; v->uintVal = 0xFFFFFFFFu; out.push_back(std::move(v));
  // CY counts ten-thousandths, so -15000 stands for -1.5.
  v->vt = VT_CY; v->cyVal.int64 = -15000; out.push_back(std::move(v));
  // Scale 28 is the largest a DECIMAL allows, and the value is -(2^64 + 2) / 10^28. Its fields
  // share storage with the VARIANT, so a whole DECIMAL assigned after vt would overwrite the tag.
  v->decVal.scale = 28; v->decVal.sign = DECIMAL_NEG; v->decVal.Hi32 = 1; v->decVal.Lo64 = 2;
  v->vt = VT_DECIMAL; out.push_back(std::move(v));
  // A GetData batch, a CancelTopics batch and a data reply.
  {
    // Sized for two entries, and both indexes, 0 and 1, are filled before Finish; if that returns
    // false the batch is left out.
    protocol::GetDataWriter writer(2);
    writer.Put(0, 1, 0x100000001ull, I4(7).value());
    writer.Put(1, 2, 0x200000002ull, Str(L"p").value());
    Variant batch;
    if (writer.Finish(batch.get())) out.push_back(std::move(batch));
  }
  {
    protocol::CancelTopicsWriter writer(1);
    writer.Put(0, 0x100000001ull, true);
    Variant batch;
    if (writer.Finish(batch.get())) out.push_back(std::move(batch));
  }
  {
    Variant reply;
    if (SUCCEEDED(protocol::BuildDataReply({{1, 1.5, 1, 2}, {2, -3.0, 4, 5}}, reply.get()))) out.push_back(std::move(reply));
  }
  // Typed arrays, nested arrays and bounds away from 0.
  {
    // Each bound is the element count, then the lower bound: indexes -1..0, 5..5 and 0..1, giving
    // 2 * 1 * 2 = 4 zeroed cells.
    SAFEARRAYBOUND bounds[3] = {{2, -1}, {1, 5}, {2, 0}};
    SAFEARRAY* a = SafeArrayCreate(VT_I4, 3, bounds);
    Variant x;
    x->vt = VT_ARRAY | VT_I4; x->parray = a; out.push_back(std::move(x));
    SAFEARRAYBOUND one = {2, 0};
    SAFEARRAY* outer = SafeArrayCreate(VT_VARIANT, 1, &one);
    LONG i = 0;
    // x has been moved into out, so the nested element is copied from there.
    Variant inner = Variant::CopyOf(out.back().value());
    // SafeArrayPutElement stores its own copy, so inner still owns its array afterwards.
    SafeArrayPutElement(outer, &i, inner.get());
    i = 1;
    Variant s = Str(L"x");
    SafeArrayPutElement(outer, &i, s.get());
    Variant y;
    y->vt = VT_ARRAY | VT_VARIANT; y->parray = outer; out.push_back(std::move(y));
    // No element is set, so both strings stay null BSTRs.
    SAFEARRAY* strings = SafeArrayCreate(VT_BSTR, 1, &one);
    Variant z;
    z->vt = VT_ARRAY | VT_BSTR; z->parray = strings; out.push_back(std::move(z));
    // Zero-filled arrays of each element type with an ext form.
    for (VARTYPE t : {VT_R4, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_INT, VT_UINT, VT_CY, VT_DECIMAL}) {
      Variant w;
      w->parray = SafeArrayCreate(t, 1, &one);
      w->vt = static_cast<VARTYPE>(VT_ARRAY | t);
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Returns an empty string when the value cannot be packed, which main tests before writing a
// variant seed.
std::string Packed(const VARIANT& value) {
  std::string out;
  wire::PackBuffer buffer(&out);
  wire::Packer pk(buffer);
  return SUCCEEDED(wire::PackVariant(pk, value)) ? out : std::string();
}

// Low byte first, the order in which the callback target rebuilds its units: L'D' (0x44) becomes
// the bytes 44 00.
std::string Utf16Units(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::vector<Variant> samples = Samples();
  // The lower-case name exercises the caseless comparison, and the last one the path for names the
  // batcher ignores.
  const wchar_t* callbackNames[] = {protocol::kDataReady, protocol::kDataReady2, protocol::kMirqStatus, L"dataready",
                                    L"Other"};
  const wchar_t* sendNames[] = {protocol::kGetData, protocol::kCancelTopics, protocol::kGetUpdatedData,
                                protocol::kGetDataByID, protocol::kGetMirqStatus};

  std::string hello, helloResult, error, events, bye;
  wire::AppendHello(1, {wire::kProtocolVersion, L"fuzz", 1}, &hello);
  wire::AppendHelloResult(1, {wire::kProtocolVersion, "ovlen-daemon 1", 1000, 3}, &helloResult);
  wire::AppendError(3, {wire::kErrorBadParams, "bad params"}, &error);
  for (wire::Method m : {wire::Method::kDaemonQuit, wire::Method::kAgentFailed, wire::Method::kAgentInitialized,
                         wire::Method::kPing}) {
    // Each call appends, so events ends up as a stream of four frames.
    wire::AppendEvent(m, &events);
  }
  wire::AppendBye("bye", &bye);

  std::string allCalls, allSends, allCallbacks, allResults;
  uint32_t msgid = 2;
  for (const Variant& sample : samples) {
    const std::string packed = Packed(sample.value());
    if (!packed.empty()) Write(root / "variant", packed);
    std::string result;
    if (SUCCEEDED(wire::AppendCallResult(msgid, msgid % 3 == 0 ? E_FAIL : S_OK, sample.value(), &result))) {
      allResults += result;
      Write(root / "client", result);
    }
    ++msgid;
    for (const wchar_t* name : sendNames) {
      std::string send, call;
      // Each frame is built in its own string and joined only on success, so a failed encode
      // cannot leave part of a frame in the stream.
      if (SUCCEEDED(wire::AppendSend(name, sample.value(), &send))) allSends += send;
      if (SUCCEEDED(wire::AppendCall(msgid++, name, sample.value(), &call))) allCalls += call;
    }
    for (const wchar_t* name : callbackNames) {
      std::string callback;
      if (SUCCEEDED(wire::AppendCallback(L"{fuzz}", name, sample.value(), &callback))) allCallbacks += callback;
      // The callback target: first, name, the payload, then the flags (0),
      // which FuzzedDataProvider takes from the end. Its random-length
      // strings end at a lone backslash.
      const std::string first = Utf16Units(L"{fuzz}"), units = Utf16Units(name);
      // Each "\\x" is a backslash and an x, the pair that ends a random-length string. Flags of 0
      // make the target pass both names and decode the rest as a packed VARIANT. The final byte is
      // built by count because a "\0" literal would append nothing.
      const std::string seed = first + "\\x" + units + "\\x" + packed + std::string(1, '\0');
      Write(root / "callback", seed);
    }
  }
  // The variant target also runs its bytes through DecodeMessage, which takes a body without the
  // frame header.
  Write(root / "variant", Body(hello));
  Write(root / "variant", Body(helloResult));

  // Frames: every kind, and the whole conversation in one stream.
  const std::string conversation = hello + helloResult + allSends + allCalls + allCallbacks + allResults + error +
                                   events + bye;
  for (const std::string& stream : {hello, helloResult, error, events, bye, allSends, allCalls, allCallbacks,
                                    conversation}) {
    // The length 4 is needed because the literal starts with a zero byte and would otherwise give
    // an empty string. The target turns seed 0 into state 1, since its xorshift would never leave
    // 0.
    Write(root / "frame", std::string("\x00\x00\x00\x00", 4) + stream);
    // Bit 0 of this seed is clear too, so the full size limit still applies and only the cuts
    // differ.
    Write(root / "frame", std::string("\x12\x34\x56\x78", 4) + stream);
  }
  // The server: with the harness's hello (flag 1) and without, sends and
  // calls in small groups.
  Write(root / "server", std::string(1, '\x03') + allSends);
  // Option bit 0 makes the target send its own hello; bit 1, set in the seed above, also produces
  // an update after each delivered frame.
  Write(root / "server", std::string(1, '\x01') + allCalls);
  // With no options set, the hello has to come from the stream itself.
  Write(root / "server", std::string(1, '\x00') + hello + events + bye);
  Write(root / "server", std::string(1, '\x00') + allSends);
  for (size_t at = 0; at < conversation.size();) {
    // The header gives the body length, so each step cuts exactly one frame. This relies on the
    // conversation being whole frames joined end to end.
    const std::string frame = conversation.substr(at, wire::kFrameHeaderBytes + wire::ReadFrameHeader(&conversation[at]));
    at += frame.size();
    Write(root / "server", std::string(1, '\x03') + frame);
  }
  // The client: callbacks and events, and all the answers at once.
  Write(root / "client", allCallbacks);
  // Mixes events and callbacks, which go to the batcher, with results that answer retrievals, all
  // within one run.
  Write(root / "client", events + allCallbacks + allResults + error);
  return 0;
}
