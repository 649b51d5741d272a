// The decoder's walk of a message or a lone VARIANT: where each value goes
// (the envelope, the params, the hello maps, an array's type, bounds and
// elements), integers and strings into their places, the containers with
// their counts and depth, and the checks at the end of a map or a message.
// The values only a VARIANT or an array element takes (bools, floats, the
// ext types) and the put into a VARIANT are in DecoderValues.cpp.
#include "wire/Decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "wire/DecoderScalar.h"
#include "wire/Utf.h"

namespace ovlen::wire::detail {
namespace {

// Int copies four bytes into an HRESULT and casts range-checked int32 values to LONG, which holds
// only if both are 32 bits wide.
static_assert(sizeof(HRESULT) == sizeof(int32_t) && sizeof(LONG) == sizeof(int32_t));

// Keys of the hello map and of the hello result map, by bit.
constexpr const char* kHelloKeys[] = {"version", "service", "pid"};
// A key's index in its list is also the bit KeyOf sets in `seen` and the case ItemOf switches on.
// Reordering or adding keys means changing those cases, the counts in KeyOf and the masks in
// EndMap.
constexpr const char* kHelloResultKeys[] = {"version", "daemon", "heartbeat_ms", "heartbeat_misses"};

// Takes the full 64-bit number, so that the check comes before it is narrowed to a VARTYPE: 65539
// would otherwise be cut to 3 and pass as VT_I4.
bool IsElementType(uint64_t t) {
  switch (t) {
    case VT_BOOL: case VT_I4: case VT_R8: case VT_BSTR: case VT_ERROR:
    case VT_UI4: case VT_UI8: case VT_I8: case VT_DATE: case VT_VARIANT:
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_INT: case VT_UINT: case VT_CY: case VT_DECIMAL:
    case VT_R4:
      return true;
    default:
      return false;
  }
}

Method MethodOf(int kind, std::string_view name) {
  if (kind == 0) {
    if (name == "hello") return Method::kHello;
    if (name == "call") return Method::kCall;
    return Method::kUnknown;
  }
  for (Method m : {Method::kSend, Method::kCallback, Method::kDaemonQuit, Method::kAgentFailed,
                   Method::kAgentInitialized, Method::kPing, Method::kBye, Method::kRefused}) {
    if (name == MethodName(m)) return m;
  }
  return Method::kUnknown;
}

uint32_t ParamCount(Method m) {
  switch (m) {
    case Method::kHello: return 1;
    case Method::kSend: case Method::kCall: case Method::kRefused: return 2;
    case Method::kCallback: return 3;
    case Method::kBye: return 1;
    default: return 0;
  }
}

}  // namespace

// Indexed by the numeric value of Want, so the names have to stay in the order of that enum, with
// one for each value.
const char* WantName(int want) {
  static const char* const kNames[] = {
      "a message array", "a message kind", "a msgid (uint32)", "a method name (str)", "a params array",
      "an error (nil or [code, message])", "a result", "a hello map", "a string", "a string",
      "an int32", "a uint32", "a variant", "an array element", "an element VARTYPE",
      "a bounds array", "a [lbound, count] pair", "an lbound (int32)", "a count (uint32)",
      "an elements array", "a string map key", "any value", "a protocol version (integer)",
      "a hello value"};
  return kNames[want];
}

bool Decoder::Run(size_t* offset, std::string* why) {
  // Push measures the bytes available from this point, not from the start of the buffer.
  m_begin = *offset;
  size_t off = *offset;
  if (off >= m_size) {
    *why = "no bytes";
    return false;
  }
  // The parser calls back into this object's visit, start and end methods and stops as soon as one
  // returns false. The text below serves when it fails without any of them having left a reason.
  const bool parsed = msgpack::parse(m_data, m_size, off, *this);
  if (!parsed) {
    *why = m_why.empty() ? std::string("malformed MessagePack") : m_why;
    return false;
  }
  // A message has to fill the buffer, but a lone VARIANT may be followed by more bytes; the
  // updated offset tells the caller where it ended. On failure the offset is left as it was.
  if (m_message != nullptr && off != m_size) {
    *why = "trailing bytes after the message (" + std::to_string(m_size - off) + ")";
    return false;
  }
  *offset = off;
  return true;
}

// The first reason wins, as later ones are mostly its consequences. The result is false in every
// case, so a callback can end the parse with `return Fail(...)`. badParams is set only between the
// method name and the end of the params, which separates a known call with bad arguments from a
// broken envelope.
bool Decoder::Fail(const std::string& why) {
  if (m_why.empty()) m_why = why;
  if (m_message != nullptr && m_methodKnown && m_inParams) m_message->badParams = true;
  return false;
}

void Decoder::parse_error(size_t, size_t error) {
  // The test for 0 keeps the unsigned subtraction from wrapping.
  if (m_why.empty()) m_why = "not MessagePack at byte " + std::to_string(error > 0 ? error - 1 : 0);
}

void Decoder::insufficient_bytes(size_t, size_t) {
  if (m_why.empty()) m_why = "truncated: a value runs past the end";
}

// With no container open, the value is the outermost one, either a message's envelope or a lone
// VARIANT. Otherwise the innermost open container decides what belongs here.
Decoder::Position Decoder::Walk() {
  if (m_stack.empty()) {
    if (m_message != nullptr) return {Want::kEnvelope};
    return {Want::kVariant, m_variant};
  }
  return ItemOf(m_stack.back());
}

Decoder::Position Decoder::ItemOf(Level& level) {
  const uint32_t i = level.started - 1;
  Message* m = m_message;
  switch (level.slot) {
    case Slot::kEnvelope:
      if (i == 0) return {Want::kKind};
      if (m_kind == 2) return {i == 1 ? Want::kMethod : Want::kParams};
      if (i == 1) return {Want::kMsgid, &m->msgid};
      if (m_kind == 0) return {i == 2 ? Want::kMethod : Want::kParams};
      return {i == 2 ? Want::kError : Want::kResult};
    case Slot::kParams:
      switch (m->method) {
        case Method::kHello: return {Want::kHelloMap};
        case Method::kSend: case Method::kCall: case Method::kRefused:
          return i == 0 ? Position{Want::kWide, &m->name} : Position{Want::kVariant, m->payload.get()};
        case Method::kCallback:
          if (i == 0) return {Want::kWide, &m->first};
          if (i == 1) return {Want::kWide, &m->name};
          return {Want::kVariant, m->payload.get()};
        case Method::kBye: return {Want::kUtf8, &m->reason};
        default: return {Want::kSkip};
      }
    case Slot::kHelloMap:
      if (level.inKey) return {Want::kMapKey};
      switch (level.key) {
        case 0: return {Want::kVersion, &m->hello.version};
        case 1: case 2: return {Want::kHelloField};
        default: return {Want::kSkip};
      }
    case Slot::kHelloResultMap:
      if (level.inKey) return {Want::kMapKey};
      switch (level.key) {
        case 0: return {Want::kUint32, &m->helloResult->version};
        case 1: return {Want::kUtf8, &m->helloResult->daemon};
        case 2: return {Want::kUint32, &m->helloResult->heartbeatMs};
        case 3: return {Want::kUint32, &m->helloResult->heartbeatMisses};
        default: return {Want::kSkip};
      }
    case Slot::kErrorPair:
      return i == 0 ? Position{Want::kInt32, &m->error->code} : Position{Want::kUtf8, &m->error->message};
    case Slot::kCallResult:
      return i == 0 ? Position{Want::kInt32, &m->hresult} : Position{Want::kVariant, m->payload.get()};
    case Slot::kSkip:
      return {Want::kSkip};
    case Slot::kArray:
      return {i == 0 ? Want::kVarType : i == 1 ? Want::kBounds : Want::kElements};
    case Slot::kBounds:
      return {Want::kBound};
    case Slot::kBound: {
      Level& array = m_stack[m_stack.size() - 3];
      SAFEARRAYBOUND& b = array.bounds[m_stack[m_stack.size() - 2].started - 1];
      return {i == 0 ? Want::kLbound : Want::kCount, &b};
    }
    case Slot::kElements:
      return ElementOf(level);
  }
  return {Want::kSkip};
}

// --- scalars -----------------------------------------------------------------

bool Decoder::visit_nil() {
  Consume(1);
  const Position at = Current();
  switch (at.want) {
    case Want::kError: return true;
    // m_result is 0 for no result, 1 for a hello result map and 2 for a call result; EndEnvelope
    // weighs it against m_errorSet.
    case Want::kResult: m_result = 0; return true;
    case Want::kSkip: return true;
    case Want::kHelloField: return IllTyped();
    case Want::kVariant: {
      Scalar s;
      return Put(at, s);
    }
    default:
      return Fail(std::string("nil where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

bool Decoder::visit_positive_integer(uint64_t v) { return Int(false, v, 0); }

bool Decoder::visit_negative_integer(int64_t v) {
  // msgpack-cxx also reports non-negative values of the signed formats here.
  if (v >= 0) return Int(false, static_cast<uint64_t>(v), 0);
  return Int(true, 0, v);
}

// All integers end up here; `negative` says whether the value is in `s` or in `u`, and the other
// one is 0. The two ranges are separate tests: 3000000000 is a uint32, good for a msgid or a pid,
// but not an int32, so a variant refuses it.
bool Decoder::Int(bool negative, uint64_t u, int64_t s) {
  Consume(1);
  const Position at = Current();
  const bool isInt32 = negative ? s >= std::numeric_limits<int32_t>::min()
                                : u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  const bool isUint32 = !negative && u <= std::numeric_limits<uint32_t>::max();
  switch (at.want) {
    case Want::kSkip:
      return true;
    case Want::kKind: {
      if (negative || u > 2) return Fail("message kind " + (negative ? std::to_string(s) : std::to_string(u)) +
                                         " (want 0, 1 or 2)");
      m_kind = static_cast<int>(u);
      m_message->kind = static_cast<Message::Kind>(m_kind);
      // The kind is the envelope's first element, so the innermost level is the envelope itself.
      // Container let through 3 or 4 elements, and only now is it known which is right.
      const uint32_t want = m_kind == 2 ? 3 : 4;
      if (m_stack.back().count != want) {
        return Fail("a message of kind " + std::to_string(m_kind) + " has " + std::to_string(want) +
                    " elements, not " + std::to_string(m_stack.back().count));
      }
      return true;
    }
    case Want::kVersion:
      // Any integer is a version; one past uint32 reads as the largest.
      *static_cast<uint32_t*>(at.target) = negative ? 0u : isUint32 ? static_cast<uint32_t>(u) : UINT32_MAX;
      return true;
    case Want::kHelloField:
      // An integer as the service (key 1), or a pid outside uint32, is only noted, so the parse
      // goes on.
      if (m_stack.back().key != 2 || !isUint32) return IllTyped();
      m_message->hello.pid = static_cast<uint32_t>(u);
      return true;
    case Want::kMsgid:
    case Want::kUint32:
      if (!isUint32) return Fail(std::string("out of range for ") + WantName(static_cast<int>(at.want)));
      *static_cast<uint32_t*>(at.target) = static_cast<uint32_t>(u);
      return true;
    case Want::kCount: {
      if (!isUint32) return Fail("an array dimension count out of the uint32 range");
      // The pair is [lbound, count], so the lbound is already in place. With an lbound of
      // 2147483647 a count of 1 passes and 2 is refused; a count of 0 has no last index to check.
      auto* b = static_cast<SAFEARRAYBOUND*>(at.target);
      // The last index must be a LONG too.
      if (u > 0 && static_cast<int64_t>(b->lLbound) + static_cast<int64_t>(u) - 1 >
                       std::numeric_limits<int32_t>::max()) {
        return Fail("array bounds past the largest index");
      }
      b->cElements = static_cast<ULONG>(u);
      return true;
    }
    case Want::kLbound:
      if (!isInt32) return Fail("an array lbound out of the int32 range");
      static_cast<SAFEARRAYBOUND*>(at.target)->lLbound = negative ? static_cast<LONG>(s) : static_cast<LONG>(u);
      return true;
    case Want::kInt32: {
      if (!isInt32) return Fail(std::string("out of range for ") + WantName(static_cast<int>(at.want)));
      // The target is an int32_t or an HRESULT (a long on Windows).
      const int32_t value = negative ? static_cast<int32_t>(s) : static_cast<int32_t>(u);
      // Copied as bytes because the target may be either of two distinct types, and a store
      // through the wrong one would break the aliasing rules.
      std::memcpy(at.target, &value, sizeof value);
      return true;
    }
    case Want::kVarType: {
      if (negative || !IsElementType(u)) {
        return Fail("array element type " + (negative ? std::to_string(s) : std::to_string(u)) +
                    " is not one of the wire's");
      }
      // Kept on the array's level until the elements arrive and SafeArrayCreate needs it.
      m_stack.back().vt = static_cast<VARTYPE>(u);
      return true;
    }
    case Want::kVariant:
    case Want::kElement: {
      if (!isInt32) return Fail("an integer outside the int32 range in a variant");
      const int32_t value = negative ? static_cast<int32_t>(s) : static_cast<int32_t>(u);
      // A plain integer in a variant is a VT_I4. The cast keeps the bit pattern, so -1 is passed
      // on as 0xFFFFFFFF with a size of 4.
      return PutBits(at, VT_I4, sizeof value, static_cast<uint32_t>(value));
    }
    default:
      return Fail(std::string("an integer where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

bool Decoder::visit_str(const char* v, uint32_t size) {
  // Counts the least a string can take: one header byte and its contents.
  Consume(1 + static_cast<uint64_t>(size));
  Position at = Current();
  // Returns before the UTF-8 check, so a string under an unknown key or method may hold any bytes.
  if (at.want == Want::kSkip) return true;
  // SIZE_MAX marks invalid UTF-8. Any other result is the exact length that the buffers below are
  // given before DecodeUtf8 fills them.
  const size_t wide = utf::WideLength(v, size);
  if (at.want == Want::kHelloField) {
    // An invalid service string is noted like a wrong type, so that a hello of another version
    // still gets through.
    if (m_stack.back().key != 1 || wide == SIZE_MAX) return IllTyped();
    m_message->hello.service.assign(wide, L'\0');
    utf::DecodeUtf8(v, size, m_message->hello.service.data());
    return true;
  }
  if (wide == SIZE_MAX) return Fail("a string that is not valid UTF-8");
  switch (at.want) {
    case Want::kMethod: {
      m_message->methodName.assign(v, size);
      m_message->method = MethodOf(m_kind, m_message->methodName);
      m_methodKnown = true;
      // Set before the params array itself is seen, so that params of the wrong type or count also
      // count as bad params.
      m_inParams = true;  // the params come next and last
      return true;
    }
    case Want::kMapKey:
      return KeyOf(m_stack.back(), v, size);
    case Want::kUtf8:
      static_cast<std::string*>(at.target)->assign(v, size);
      return true;
    case Want::kWide: {
      auto* out = static_cast<std::wstring*>(at.target);
      out->assign(wide, L'\0');
      utf::DecodeUtf8(v, size, out->data());
      return true;
    }
    case Want::kVariant:
    case Want::kElement: {
      Scalar s;
      // Allocated without text at its final length, then filled in place, which saves a second
      // copy of the string.
      s.bstr = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
      if (s.bstr == nullptr) return Fail("out of memory for a string");
      s.vt = VT_BSTR;
      utf::DecodeUtf8(v, size, s.bstr);
      return Put(at, s);
    }
    default:
      return Fail(std::string("a string where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

// --- containers --------------------------------------------------------------

bool Decoder::start_array(uint32_t n) { return Container(false, n); }
bool Decoder::start_map(uint32_t n) { return Container(true, n); }

// Opens a level after two checks that come before any state changes. Every item takes at least one
// byte, so the bytes counted so far, this header, the items still owed to outer containers and the
// new ones must fit in the input. A map of 3 pairs owes 6 items. A few bytes that claim millions
// of elements are thus refused before anything is allocated for them.
bool Decoder::Push(Slot slot, uint32_t n, bool isMap) {
  const uint64_t items = isMap ? 2 * static_cast<uint64_t>(n) : n;
  const uint64_t available = m_size - m_begin;
  if (m_minConsumed + 1 + m_pending + items > available) {
    return Fail(std::string(isMap ? "a map" : "an array") + " of " + std::to_string(n) +
                (isMap ? " pairs" : " elements") + " in fewer bytes than that");
  }
  // Limits the levels open here together with m_baseDepth, so nested input can't grow the stack
  // without end.
  if (m_baseDepth + m_stack.size() >= kMaxDepth) {
    return Fail("nesting deeper than " + std::to_string(kMaxDepth));
  }
  Consume(1);
  m_pending += items;
  Level level;
  level.slot = slot;
  level.count = n;
  m_stack.push_back(level);
  return true;
}

// What is expected at this place decides which slot is opened. A container that doesn't belong, or
// has the wrong number of elements, is refused before a level is pushed for it.
bool Decoder::Container(bool isMap, uint32_t n) {
  const Position at = Current();
  const char* what = isMap ? "a map" : "an array";
  if (isMap) {
    switch (at.want) {
      case Want::kSkip: return Push(Slot::kSkip, n, true);
      // IllTyped returns true, so the Push is reached in any case: the wrong type is noted and the
      // contents are skipped.
      case Want::kHelloField: return IllTyped() && Push(Slot::kSkip, n, true);
      case Want::kHelloMap: return Push(Slot::kHelloMap, n, true);
      case Want::kResult:
        if (m_errorSet) return Fail("a response with both an error and a result");
        // A response has no method name, so the shape of the result tells its kind: a map answers
        // a hello, a two-element array answers a call.
        m_result = 1;
        m_message->helloResult.emplace();
        return Push(Slot::kHelloResultMap, n, true);
      default:
        return Fail(std::string(what) + " where " + WantName(static_cast<int>(at.want)) + " belongs");
    }
  }
  switch (at.want) {
    case Want::kSkip: return Push(Slot::kSkip, n, false);
    case Want::kHelloField: return IllTyped() && Push(Slot::kSkip, n, false);
    case Want::kEnvelope:
      if (n != 3 && n != 4) return Fail("a message array of " + std::to_string(n) + " elements");
      return Push(Slot::kEnvelope, n, false);
    case Want::kParams: {
      m_inParams = true;
      // Params of an unknown method may have any length and contents; they are skipped and the
      // message still decodes.
      if (m_message->method == Method::kUnknown) return Push(Slot::kSkip, n, false);
      const uint32_t want = ParamCount(m_message->method);
      if (n != want) {
        return Fail(std::string("\"") + MethodName(m_message->method) + "\" takes " + std::to_string(want) +
                    " params, not " + std::to_string(n));
      }
      return Push(Slot::kParams, n, false);
    }
    case Want::kError:
      if (n != 2) return Fail("an error array of " + std::to_string(n) + " elements (want [code, message])");
      m_errorSet = true;
      m_message->error.emplace();
      return Push(Slot::kErrorPair, n, false);
    case Want::kResult:
      if (m_errorSet) return Fail("a response with both an error and a result");
      if (n != 2) return Fail("a call result of " + std::to_string(n) + " elements (want [hresult, reply])");
      m_result = 2;
      return Push(Slot::kCallResult, n, false);
    case Want::kVariant:
      if (n != 3) return Fail("an array variant of " + std::to_string(n) + " elements (want 3)");
      if (!Push(Slot::kArray, n, false)) return false;
      // Remembered on the new level, because the SAFEARRAY can be made only after the type and
      // bounds have been read.
      m_stack.back().target = static_cast<VARIANT*>(at.target);
      return true;
    case Want::kBounds:
      if (n == 0 || n > kMaxDimensions) {
        return Fail("an array of " + std::to_string(n) + " dimensions (want 1 to " +
                    std::to_string(kMaxDimensions) + ")");
      }
      // Set before the Push, while the innermost level is still the array and not its bounds list.
      m_stack.back().dims = n;
      return Push(Slot::kBounds, n, false);
    case Want::kBound:
      if (n != 2) return Fail("a bound of " + std::to_string(n) + " elements (want [lbound, count])");
      return Push(Slot::kBound, n, false);
    case Want::kElements: {
      Level& array = m_stack.back();
      // The element count has to equal the product of the dimensions: 2 x 3 needs 6. The cap of
      // 2^32 is above any uint32, so a capped product can't match `n`, and multiplied by another
      // count it still fits in 64 bits. A later dimension of 0 brings it back to 0.
      uint64_t product = 1;
      for (uint32_t d = 0; d < array.dims; ++d) {
        // Capped above any count, so that it cannot overflow.
        product = std::min<uint64_t>(product * array.bounds[d].cElements, uint64_t{1} << 32);
      }
      if (product != n) {
        return Fail(std::to_string(n) + " elements where the dimensions make " + std::to_string(product));
      }
      // Reserve the bytes first: SafeArrayCreate allocates n elements.
      if (!Push(Slot::kElements, n, false)) return false;
      SAFEARRAY* psa = SafeArrayCreate(array.vt, array.dims, array.bounds);
      if (psa == nullptr) return Fail("out of memory for an array");
      // The target holds the array before any element is read, so if a later element fails, the
      // array still belongs to the VARIANT.
      array.target->vt = static_cast<VARTYPE>(VT_ARRAY | array.vt);
      array.target->parray = psa;
      Level& elements = m_stack.back();
      // Type, data pointer and element size are copied to the elements' level, so that each
      // element can be placed by address without going back to the array.
      elements.vt = array.vt;
      elements.data = static_cast<char*>(psa->pvData);
      elements.elemSize = psa->cbElements;
      return true;
    }
    default:
      return Fail(std::string(what) + " where " + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

// Takes one item off the pending count, and start_map_value takes the other, matching the two per
// pair that Push added. The key starts as -1 so that the previous pair's key can't be mistaken for
// this one.
bool Decoder::start_map_key() {
  --m_pending;
  Level& level = m_stack.back();
  ++level.started;
  level.inKey = true;
  level.key = -1;
  return true;
}

bool Decoder::start_map_value() {
  --m_pending;
  m_stack.back().inKey = false;
  return true;
}

// Matches the key and records it in `seen`. After "version" and "pid" of a hello the bits are 1
// and 4, so `seen` is 5 and EndMap can tell that the service is missing. Only known keys are
// checked for repeats.
bool Decoder::KeyOf(Level& level, const char* v, uint32_t size) {
  const std::string_view key(v, size);
  const char* const* keys = level.slot == Slot::kHelloMap ? kHelloKeys : kHelloResultKeys;
  const int known = level.slot == Slot::kHelloMap ? 3 : 4;
  for (int k = 0; k < known; ++k) {
    if (key == keys[k]) {
      if ((level.seen & (1u << k)) != 0) return Fail("key \"" + std::string(key) + "\" twice");
      level.seen |= 1u << k;
      level.key = k;
      return true;
    }
  }
  level.key = -1;  // unknown keys are skipped
  return true;
}

// Reached only for key 1 or 2, so the shift is in range and sets bit 2 for the service or 4 for
// the pid. It reports success, and EndMap decides whether the mark matters.
bool Decoder::IllTyped() {
  Level& hello = m_stack.back();
  hello.illTyped |= 1u << hello.key;
  return true;
}

bool Decoder::end_array() {
  // Read before the pop, which discards the level.
  const Slot slot = m_stack.back().slot;
  m_stack.pop_back();
  if (slot == Slot::kEnvelope) return EndEnvelope();
  // The params end either as their own level or, for an unknown method, as a skipped array
  // directly inside the envelope. After the pop only the envelope is left in that case, while
  // deeper skipped arrays leave more levels. From here on Fail no longer sets badParams.
  if (slot == Slot::kParams || (slot == Slot::kSkip && m_stack.size() == 1 && m_message != nullptr)) {
    m_inParams = false;
  }
  return true;
}

bool Decoder::end_map() {
  // A copy, because the pop destroys the entry whose `seen` and `illTyped` EndMap still needs.
  Level level = m_stack.back();
  m_stack.pop_back();
  return EndMap(level);
}

bool Decoder::EndMap(Level& level) {
  if (level.slot == Slot::kHelloMap) {
    // Version first: only an integer version is needed to answer a hello of
    // another version, whatever else it carries.
    if ((level.seen & 1u) == 0) return Fail("a hello without a version");
    // 7 is all three bits, 1 + 2 + 4. The full set is asked for only in this protocol version; a
    // hello of another one passes with its version alone.
    if (m_message->hello.version == kProtocolVersion && level.seen != 7u) {
      return Fail("a hello without a service or a pid");
    }
    if (m_message->hello.version == kProtocolVersion && level.illTyped != 0) {
      // Bit 2 is the service. If both fields have the wrong type, the service is the one named.
      return Fail((level.illTyped & 2u) != 0 ? "a hello whose service is not a string"
                                             : "a hello whose pid is not a uint32");
    }
  } else if (level.slot == Slot::kHelloResultMap) {
    if ((level.seen & 1u) == 0) return Fail("a hello result without a version");
    // 15 is all four bits of the hello result; as above, another version needs only its version
    // key.
    if (m_message->helloResult->version == kProtocolVersion && level.seen != 15u) {
      return Fail("a hello result without daemon, heartbeat_ms or heartbeat_misses");
    }
  }
  return true;
}

bool Decoder::EndEnvelope() {
  if (m_kind == 1) {
    if (m_errorSet && m_result != 0) return Fail("a response with both an error and a result");
    // Catches a response such as [1, 5, nil, nil], where both places are nil and the caller would
    // learn nothing.
    if (!m_errorSet && m_result == 0) return Fail("a response with neither an error nor a result");
  }
  return true;
}

}  // namespace ovlen::wire::detail
