#include "wire/Decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "wire/Utf.h"

namespace ovlen::wire::detail {
namespace {

static_assert(sizeof(HRESULT) == sizeof(int32_t) && sizeof(LONG) == sizeof(int32_t));

// Keys of the hello map and of the hello result map, by bit.
constexpr const char* kHelloKeys[] = {"version", "service", "pid"};
constexpr const char* kHelloResultKeys[] = {"version", "daemon", "heartbeat_ms", "heartbeat_misses"};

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

uint64_t LoadBe(const char* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

Method MethodOf(int kind, std::string_view name) {
  if (kind == 0) {
    if (name == "hello") return Method::kHello;
    if (name == "call") return Method::kCall;
    return Method::kUnknown;
  }
  for (Method m : {Method::kSend, Method::kCallback, Method::kDaemonQuit, Method::kAgentFailed,
                   Method::kAgentInitialized, Method::kPing, Method::kBye}) {
    if (name == MethodName(m)) return m;
  }
  return Method::kUnknown;
}

uint32_t ParamCount(Method m) {
  switch (m) {
    case Method::kHello: return 1;
    case Method::kSend: case Method::kCall: return 2;
    case Method::kCallback: return 3;
    case Method::kBye: return 1;
    default: return 0;
  }
}

const char* WantName(int want) {
  static const char* const kNames[] = {
      "a message array", "a message kind", "a msgid (uint32)", "a method name (str)", "a params array",
      "an error (nil or [code, message])", "a result", "a hello map", "a string", "a string",
      "an int32", "a uint32", "a variant", "an array element", "an element VARTYPE",
      "a bounds array", "a [lbound, count] pair", "an lbound (int32)", "a count (uint32)",
      "an elements array", "a string map key", "any value"};
  return kNames[want];
}

}  // namespace

// One decoded scalar on its way to a VARIANT or an array slot. Owns its BSTR
// until put.
struct Decoder::Scalar {
  VARTYPE vt = VT_EMPTY;
  union {
    VARIANT_BOOL b;
    LONG i4;
    double r8;
    BSTR bstr;
    SCODE scode;
    ULONG ui4;
    ULONGLONG ui8;
    LONGLONG i8;
    DATE date;
    FLOAT r4;
    CHAR i1;
    BYTE ui1;
    SHORT i2;
    USHORT ui2;
    INT int_;
    UINT uint_;
    CY cy;
    DECIMAL dec;  // its reserved word zero
  };
  Scalar() : dec() {}
  ~Scalar() {
    if (vt == VT_BSTR) SysFreeString(bstr);
  }
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
};

bool Decoder::Run(size_t* offset, std::string* why) {
  m_begin = *offset;
  size_t off = *offset;
  if (off >= m_size) {
    *why = "no bytes";
    return false;
  }
  const bool parsed = msgpack::parse(m_data, m_size, off, *this);
  if (!parsed) {
    *why = m_why.empty() ? std::string("malformed MessagePack") : m_why;
    return false;
  }
  if (m_message != nullptr && off != m_size) {
    *why = "trailing bytes after the message (" + std::to_string(m_size - off) + ")";
    return false;
  }
  *offset = off;
  return true;
}

bool Decoder::Fail(const std::string& why) {
  if (m_why.empty()) m_why = why;
  if (m_message != nullptr && m_methodKnown && m_inParams) m_message->badParams = true;
  return false;
}

void Decoder::parse_error(size_t, size_t error) {
  if (m_why.empty()) m_why = "not MessagePack at byte " + std::to_string(error > 0 ? error - 1 : 0);
}

void Decoder::insufficient_bytes(size_t, size_t) {
  if (m_why.empty()) m_why = "truncated: a value runs past the end";
}

Decoder::Position Decoder::Current() {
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
        case Method::kSend: case Method::kCall:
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
        case 0: return {Want::kUint32, &m->hello.version};
        case 1: return {Want::kWide, &m->hello.service};
        case 2: return {Want::kUint32, &m->hello.pid};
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
      if (level.vt == VT_VARIANT) return {Want::kVariant, reinterpret_cast<VARIANT*>(level.data) + i};
      return {Want::kElement, level.data + static_cast<size_t>(i) * level.elemSize, level.vt};
  }
  return {Want::kSkip};
}

// --- scalars -----------------------------------------------------------------

bool Decoder::Put(const Position& at, Scalar& s) {
  if (at.want == Want::kElement) {
    if (s.vt != at.vt) return Fail("an element of a typed array does not match its type");
    void* slot = at.target;
    switch (s.vt) {
      case VT_BOOL: std::memcpy(slot, &s.b, sizeof s.b); break;
      case VT_I4: std::memcpy(slot, &s.i4, sizeof s.i4); break;
      case VT_R8: std::memcpy(slot, &s.r8, sizeof s.r8); break;
      case VT_ERROR: std::memcpy(slot, &s.scode, sizeof s.scode); break;
      case VT_UI4: std::memcpy(slot, &s.ui4, sizeof s.ui4); break;
      case VT_UI8: std::memcpy(slot, &s.ui8, sizeof s.ui8); break;
      case VT_I8: std::memcpy(slot, &s.i8, sizeof s.i8); break;
      case VT_DATE: std::memcpy(slot, &s.date, sizeof s.date); break;
      case VT_R4: std::memcpy(slot, &s.r4, sizeof s.r4); break;
      case VT_I1: std::memcpy(slot, &s.i1, sizeof s.i1); break;
      case VT_UI1: std::memcpy(slot, &s.ui1, sizeof s.ui1); break;
      case VT_I2: std::memcpy(slot, &s.i2, sizeof s.i2); break;
      case VT_UI2: std::memcpy(slot, &s.ui2, sizeof s.ui2); break;
      case VT_INT: std::memcpy(slot, &s.int_, sizeof s.int_); break;
      case VT_UINT: std::memcpy(slot, &s.uint_, sizeof s.uint_); break;
      case VT_CY: std::memcpy(slot, &s.cy, sizeof s.cy); break;
      case VT_DECIMAL: std::memcpy(slot, &s.dec, sizeof s.dec); break;
      case VT_BSTR:
        std::memcpy(slot, &s.bstr, sizeof s.bstr);
        s.vt = VT_EMPTY;  // the array owns it now
        break;
      default: return Fail("an element of a typed array does not match its type");
    }
    return true;
  }
  if (at.want != Want::kVariant) {
    if (at.want == Want::kSkip) return true;
    return Fail(std::string("a value where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
  VARIANT* v = static_cast<VARIANT*>(at.target);
  if (s.vt == VT_DECIMAL) {
    // The DECIMAL's reserved word lies under vt: the value first.
    v->decVal = s.dec;
    v->vt = VT_DECIMAL;
    return true;
  }
  v->vt = s.vt;
  switch (s.vt) {
    case VT_BOOL: v->boolVal = s.b; break;
    case VT_I4: v->lVal = s.i4; break;
    case VT_R8: v->dblVal = s.r8; break;
    case VT_ERROR: v->scode = s.scode; break;
    case VT_UI4: v->ulVal = s.ui4; break;
    case VT_UI8: v->ullVal = s.ui8; break;
    case VT_I8: v->llVal = s.i8; break;
    case VT_DATE: v->date = s.date; break;
    case VT_R4: v->fltVal = s.r4; break;
    case VT_I1: v->cVal = s.i1; break;
    case VT_UI1: v->bVal = s.ui1; break;
    case VT_I2: v->iVal = s.i2; break;
    case VT_UI2: v->uiVal = s.ui2; break;
    case VT_INT: v->intVal = s.int_; break;
    case VT_UINT: v->uintVal = s.uint_; break;
    case VT_CY: v->cyVal = s.cy; break;
    case VT_BSTR:
      v->bstrVal = s.bstr;
      s.vt = VT_EMPTY;
      break;
    default: break;  // VT_EMPTY, VT_NULL
  }
  return true;
}

bool Decoder::visit_nil() {
  Consume(1);
  const Position at = Current();
  switch (at.want) {
    case Want::kError: return true;
    case Want::kResult: m_result = 0; return true;
    case Want::kSkip: return true;
    case Want::kVariant: {
      Scalar s;
      return Put(at, s);
    }
    default:
      return Fail(std::string("nil where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

bool Decoder::visit_boolean(bool v) {
  Consume(1);
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  Scalar s;
  s.vt = VT_BOOL;
  s.b = v ? VARIANT_TRUE : VARIANT_FALSE;
  if (at.want != Want::kVariant && at.want != Want::kElement) {
    return Fail(std::string("a bool where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
  return Put(at, s);
}

bool Decoder::visit_positive_integer(uint64_t v) { return Int(false, v, 0); }

bool Decoder::visit_negative_integer(int64_t v) {
  // msgpack-cxx also reports non-negative values of the signed formats here.
  if (v >= 0) return Int(false, static_cast<uint64_t>(v), 0);
  return Int(true, 0, v);
}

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
      const uint32_t want = m_kind == 2 ? 3 : 4;
      if (m_stack.back().count != want) {
        return Fail("a message of kind " + std::to_string(m_kind) + " has " + std::to_string(want) +
                    " elements, not " + std::to_string(m_stack.back().count));
      }
      return true;
    }
    case Want::kMsgid:
    case Want::kUint32:
      if (!isUint32) return Fail(std::string("out of range for ") + WantName(static_cast<int>(at.want)));
      *static_cast<uint32_t*>(at.target) = static_cast<uint32_t>(u);
      return true;
    case Want::kCount: {
      if (!isUint32) return Fail("an array dimension count out of the uint32 range");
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
      std::memcpy(at.target, &value, sizeof value);
      return true;
    }
    case Want::kVarType: {
      if (negative || !IsElementType(u)) {
        return Fail("array element type " + (negative ? std::to_string(s) : std::to_string(u)) +
                    " is not one of the wire's");
      }
      m_stack.back().vt = static_cast<VARTYPE>(u);
      return true;
    }
    case Want::kVariant:
    case Want::kElement: {
      if (!isInt32) return Fail("an integer outside the int32 range in a variant");
      Scalar sc;
      sc.vt = VT_I4;
      sc.i4 = negative ? static_cast<LONG>(s) : static_cast<LONG>(u);
      return Put(at, sc);
    }
    default:
      return Fail(std::string("an integer where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

bool Decoder::visit_float32(float v) { return visit_float64(static_cast<double>(v)); }

bool Decoder::visit_float64(double v) {
  Consume(1);
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  if (at.want != Want::kVariant && at.want != Want::kElement) {
    return Fail(std::string("a float where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
  Scalar s;
  s.vt = VT_R8;
  s.r8 = v;
  return Put(at, s);
}

bool Decoder::visit_str(const char* v, uint32_t size) {
  Consume(1 + static_cast<uint64_t>(size));
  Position at = Current();
  if (at.want == Want::kSkip) return true;
  const size_t wide = utf::WideLength(v, size);
  if (wide == SIZE_MAX) return Fail("a string that is not valid UTF-8");
  switch (at.want) {
    case Want::kMethod: {
      m_message->methodName.assign(v, size);
      m_message->method = MethodOf(m_kind, m_message->methodName);
      m_methodKnown = true;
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

bool Decoder::visit_bin(const char*, uint32_t size) {
  Consume(1 + static_cast<uint64_t>(size));
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  return Fail(std::string("bin where ") + WantName(static_cast<int>(at.want)) + " belongs");
}

bool Decoder::visit_ext(const char* v, uint32_t size) {
  // msgpack-cxx reports an ext 32 of length 0xffffffff with size 0 (its
  // size, type byte included, wraps).
  if (size == 0) return Fail("an ext whose length overflows");
  Consume(1 + static_cast<uint64_t>(size));
  const Position at = Current();
  if (at.want == Want::kSkip) return true;
  if (at.want != Want::kVariant && at.want != Want::kElement) {
    return Fail(std::string("an ext where ") + WantName(static_cast<int>(at.want)) + " belongs");
  }
  const int type = static_cast<signed char>(v[0]);
  const char* p = v + 1;
  const uint32_t length = size - 1;
  Scalar s;
  uint32_t want = 0;
  switch (static_cast<Ext>(type)) {
    case Ext::kNull: s.vt = VT_NULL, want = 0; break;
    case Ext::kError: s.vt = VT_ERROR, want = 4; break;
    case Ext::kUI4: s.vt = VT_UI4, want = 4; break;
    case Ext::kUI8: s.vt = VT_UI8, want = 8; break;
    case Ext::kI8: s.vt = VT_I8, want = 8; break;
    case Ext::kDate: s.vt = VT_DATE, want = 8; break;
    case Ext::kR4: s.vt = VT_R4, want = 4; break;
    case Ext::kI1: s.vt = VT_I1, want = 1; break;
    case Ext::kUI1: s.vt = VT_UI1, want = 1; break;
    case Ext::kI2: s.vt = VT_I2, want = 2; break;
    case Ext::kUI2: s.vt = VT_UI2, want = 2; break;
    case Ext::kInt: s.vt = VT_INT, want = 4; break;
    case Ext::kUInt: s.vt = VT_UINT, want = 4; break;
    case Ext::kCy: s.vt = VT_CY, want = 8; break;
    case Ext::kDecimal: {
      if (length != 16) {
        return Fail("ext 15 of " + std::to_string(length) + " bytes (want 16)");
      }
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      if (b[0] != 0 || b[1] != 0) return Fail("ext 15 (DECIMAL) with nonzero reserved bytes");
      if (b[2] > kMaxDecimalScale) return Fail("ext 15 (DECIMAL) of scale " + std::to_string(b[2]) + " (at most 28)");
      if (b[3] != 0 && b[3] != DECIMAL_NEG) {
        return Fail("ext 15 (DECIMAL) with sign byte " + std::to_string(b[3]) + " (want 0 or 128)");
      }
      s.vt = VT_DECIMAL;
      s.dec.scale = b[2];
      s.dec.sign = b[3];
      s.dec.Hi32 = static_cast<ULONG>(LoadBe(p + 4, 4));
      s.dec.Lo64 = LoadBe(p + 8, 8);
      return Put(at, s);
    }
    case Ext::kUtf16: {
      if (length % 2 != 0) return Fail("ext 7 (UTF-16 string) of an odd length");
      const size_t units = length / 2;
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const size_t wide = utf::WideLengthFromUtf16Be(u, units);
      s.bstr = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
      if (s.bstr == nullptr) return Fail("out of memory for a string");
      s.vt = VT_BSTR;
      utf::WideFromUtf16Be(u, units, s.bstr);
      return Put(at, s);
    }
    default:
      return Fail("unknown ext type " + std::to_string(type));
  }
  if (length != want) {
    s.vt = VT_EMPTY;
    return Fail("ext " + std::to_string(type) + " of " + std::to_string(length) + " bytes (want " +
                std::to_string(want) + ")");
  }
  const uint64_t bits = LoadBe(p, length);
  switch (s.vt) {
    case VT_ERROR: s.scode = static_cast<SCODE>(static_cast<uint32_t>(bits)); break;
    case VT_UI4: s.ui4 = static_cast<ULONG>(bits); break;
    case VT_UI8: s.ui8 = bits; break;
    case VT_I8: s.i8 = static_cast<LONGLONG>(bits); break;
    case VT_DATE: std::memcpy(&s.date, &bits, sizeof bits); break;
    case VT_R4: {
      const auto r4bits = static_cast<uint32_t>(bits);
      std::memcpy(&s.r4, &r4bits, sizeof r4bits);
      break;
    }
    case VT_I1: s.i1 = static_cast<CHAR>(static_cast<int8_t>(bits)); break;
    case VT_UI1: s.ui1 = static_cast<BYTE>(bits); break;
    case VT_I2: s.i2 = static_cast<SHORT>(static_cast<int16_t>(bits)); break;
    case VT_UI2: s.ui2 = static_cast<USHORT>(bits); break;
    case VT_INT: s.int_ = static_cast<INT>(static_cast<int32_t>(bits)); break;
    case VT_UINT: s.uint_ = static_cast<UINT>(bits); break;
    case VT_CY: s.cy.int64 = static_cast<LONGLONG>(bits); break;
    default: break;
  }
  return Put(at, s);
}

// --- containers --------------------------------------------------------------

bool Decoder::start_array(uint32_t n) { return Container(false, n); }
bool Decoder::start_map(uint32_t n) { return Container(true, n); }

bool Decoder::Push(Slot slot, uint32_t n, bool isMap) {
  const uint64_t items = isMap ? 2 * static_cast<uint64_t>(n) : n;
  const uint64_t available = m_size - m_begin;
  if (m_minConsumed + 1 + m_pending + items > available) {
    return Fail(std::string(isMap ? "a map" : "an array") + " of " + std::to_string(n) +
                (isMap ? " pairs" : " elements") + " in fewer bytes than that");
  }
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

bool Decoder::Container(bool isMap, uint32_t n) {
  const Position at = Current();
  const char* what = isMap ? "a map" : "an array";
  if (isMap) {
    switch (at.want) {
      case Want::kSkip: return Push(Slot::kSkip, n, true);
      case Want::kHelloMap: return Push(Slot::kHelloMap, n, true);
      case Want::kResult:
        if (m_errorSet) return Fail("a response with both an error and a result");
        m_result = 1;
        m_message->helloResult.emplace();
        return Push(Slot::kHelloResultMap, n, true);
      default:
        return Fail(std::string(what) + " where " + WantName(static_cast<int>(at.want)) + " belongs");
    }
  }
  switch (at.want) {
    case Want::kSkip: return Push(Slot::kSkip, n, false);
    case Want::kEnvelope:
      if (n != 3 && n != 4) return Fail("a message array of " + std::to_string(n) + " elements");
      return Push(Slot::kEnvelope, n, false);
    case Want::kParams: {
      m_inParams = true;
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
      m_stack.back().target = static_cast<VARIANT*>(at.target);
      return true;
    case Want::kBounds:
      if (n == 0 || n > kMaxDimensions) {
        return Fail("an array of " + std::to_string(n) + " dimensions (want 1 to " +
                    std::to_string(kMaxDimensions) + ")");
      }
      m_stack.back().dims = n;
      return Push(Slot::kBounds, n, false);
    case Want::kBound:
      if (n != 2) return Fail("a bound of " + std::to_string(n) + " elements (want [lbound, count])");
      return Push(Slot::kBound, n, false);
    case Want::kElements: {
      Level& array = m_stack.back();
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
      array.target->vt = static_cast<VARTYPE>(VT_ARRAY | array.vt);
      array.target->parray = psa;
      Level& elements = m_stack.back();
      elements.vt = array.vt;
      elements.data = static_cast<char*>(psa->pvData);
      elements.elemSize = psa->cbElements;
      return true;
    }
    default:
      return Fail(std::string(what) + " where " + WantName(static_cast<int>(at.want)) + " belongs");
  }
}

bool Decoder::start_array_item() {
  --m_pending;
  ++m_stack.back().started;
  return true;
}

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

bool Decoder::end_array() {
  const Slot slot = m_stack.back().slot;
  m_stack.pop_back();
  if (slot == Slot::kEnvelope) return EndEnvelope();
  if (slot == Slot::kParams || (slot == Slot::kSkip && m_stack.size() == 1 && m_message != nullptr)) {
    m_inParams = false;
  }
  return true;
}

bool Decoder::end_map() {
  Level level = m_stack.back();
  m_stack.pop_back();
  return EndMap(level);
}

bool Decoder::EndMap(Level& level) {
  if (level.slot == Slot::kHelloMap) {
    // Only the version is needed to answer a hello of another version.
    if ((level.seen & 1u) == 0) return Fail("a hello without a version");
    if (m_message->hello.version == kProtocolVersion && level.seen != 7u) {
      return Fail("a hello without a service or a pid");
    }
  } else if (level.slot == Slot::kHelloResultMap) {
    if ((level.seen & 1u) == 0) return Fail("a hello result without a version");
    if (m_message->helloResult->version == kProtocolVersion && level.seen != 15u) {
      return Fail("a hello result without daemon, heartbeat_ms or heartbeat_misses");
    }
  }
  return true;
}

bool Decoder::EndEnvelope() {
  if (m_kind == 1) {
    if (m_errorSet && m_result != 0) return Fail("a response with both an error and a result");
    if (!m_errorSet && m_result == 0) return Fail("a response with neither an error nor a result");
  }
  return true;
}

}  // namespace ovlen::wire::detail
