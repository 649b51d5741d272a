// The one decoder of the daemon wire: a msgpack-cxx visitor that reads a
// message (or a lone VARIANT) straight into its destination, checking the
// shape of every position as it goes; and, in front of it, a one-pass
// reading of the bulk shape (a call's result that is an array of scalars)
// that leaves every other frame, and every bad one, to the visitor.
// Internal to ovlen_wire.
//
// Allocation bound: every container announces a count that must fit in the
// bytes left (each element takes at least one byte), strings, bins and exts
// are in the frame before they are visited, and each byte then yields at most
// one VARIANT slot (24 bytes) and, for a string, one wide character (4 bytes)
// plus a BSTR header: well under kDecodeBytesPerByte per byte. The parser's
// own stack is bounded by kMaxDepth.
//
// Thread safety: one Decoder per decode, on one thread.
#ifndef OVLEN_WIRE_DECODER_H_
#define OVLEN_WIRE_DECODER_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <array>

#include <msgpack.hpp>

#include "wire/RpcMessages.h"

namespace ovlen::wire::detail {

class Decoder : public msgpack::null_visitor {
 public:
  // Decodes a VARIANT into *variant (VT_EMPTY in), or a message into *message
  // (fresh in), from data[begin, size), inside `depth` containers.
  Decoder(const char* data, size_t size, uint32_t depth, VARIANT* variant, Message* message)
      : m_data(data), m_size(size), m_baseDepth(depth), m_variant(variant), m_message(message) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Parses one object at *offset and advances it. False with *why on failure
  // (the destination is then partly written: the caller clears it).
  bool Run(size_t* offset, std::string* why);

  // --- msgpack-cxx visitor -------------------------------------------------
  bool visit_nil();
  bool visit_boolean(bool v);
  bool visit_positive_integer(uint64_t v);
  bool visit_negative_integer(int64_t v);
  bool visit_float32(float v);
  bool visit_float64(double v);
  bool visit_str(const char* v, uint32_t size);
  bool visit_bin(const char* v, uint32_t size);
  bool visit_ext(const char* v, uint32_t size);
  bool start_array(uint32_t n);
  bool start_array_item() {  // once per element: inline in the parser's loop
    --m_pending;
    ++m_stack.back().started;
    return true;
  }
  bool end_array();
  bool start_map(uint32_t n);
  bool start_map_key();
  bool start_map_value();
  bool end_map();
  void parse_error(size_t parsed, size_t error);
  void insufficient_bytes(size_t parsed, size_t error);

 private:
  // What an open container is.
  enum class Slot {
    kEnvelope, kParams, kHelloMap, kHelloResultMap, kErrorPair, kCallResult, kSkip,
    kArray, kBounds, kBound, kElements,
  };
  // What the value at the current position must be.
  enum class Want {
    kEnvelope, kKind, kMsgid, kMethod, kParams, kError, kResult, kHelloMap,
    kWide, kUtf8, kInt32, kUint32, kVariant, kElement, kVarType, kBounds, kBound,
    kLbound, kCount, kElements, kMapKey, kSkip,
    // A hello's version (any integer) and its service and pid, whose types
    // matter only once the version is known to be 1.
    kVersion, kHelloField,
  };
  struct Position {
    Want want;
    void* target = nullptr;  // std::wstring*, std::string*, int32_t*, uint32_t*, VARIANT*, element slot
    VARTYPE vt = VT_EMPTY;   // kElement: the array's element type
  };
  struct Level {
    Slot slot;
    uint32_t count;       // elements (maps: pairs)
    uint32_t started = 0; // elements (pairs) begun
    bool inKey = false;   // maps: the current item is a key
    int key = -1;         // maps: the key of the current pair
    unsigned seen = 0;    // maps: bit per known key seen
    unsigned illTyped = 0;  // kHelloMap: bit per known key whose value has the wrong type or range
    // kArray: the destination and what has been read for it.
    VARIANT* target = nullptr;
    VARTYPE vt = VT_EMPTY;
    uint32_t dims = 0;
    SAFEARRAYBOUND bounds[kMaxDimensions] = {};
    // kElements: where the elements go.
    char* data = nullptr;
    uint32_t elemSize = 0;
  };
  struct Scalar;

  // The position of the value being visited. An element of an open array,
  // the common case of a large reply, is found here without the walk.
  Position Current() {
    if (!m_stack.empty() && m_stack.back().slot == Slot::kElements) return ElementOf(m_stack.back());
    return Walk();
  }
  static Position ElementOf(const Level& level) {
    const uint32_t i = level.started - 1;
    if (level.vt == VT_VARIANT) return {Want::kVariant, reinterpret_cast<VARIANT*>(level.data) + i};
    return {Want::kElement, level.data + static_cast<size_t>(i) * level.elemSize, level.vt};
  }
  Position Walk();
  Position ItemOf(Level& level);
  bool Fail(const std::string& why);
  // Fail's words for a value of kind `what` ("a float") where `want` belongs,
  // and for a fixed-width ext of the wrong length: kept out of line so that
  // the paths that succeed stay short.
#if defined(__GNUC__)
  [[gnu::noinline, gnu::cold]]
#endif
  bool Misplaced(const char* what, Want want);
#if defined(__GNUC__)
  [[gnu::noinline, gnu::cold]]
#endif
  bool WrongExtLength(int type, uint32_t length, uint32_t want);
#if defined(__GNUC__)
  [[gnu::noinline, gnu::cold]]
#endif
  bool ElementMismatch();
  bool Container(bool isMap, uint32_t n);
  bool Push(Slot slot, uint32_t n, bool isMap);
  bool Int(bool negative, uint64_t u, int64_t s);
  bool Put(const Position& at, Scalar& value);
  // Puts a fixed-width value (its low `width` bytes of bits: 0, 1, 2, 4 or
  // 8) of type vt, as Put does, without a Scalar.
  bool PutBits(const Position& at, VARTYPE vt, uint32_t width, uint64_t bits);
  // The ext types other than the fixed-width ones: DECIMAL, UTF-16, unknown.
  bool OtherExt(const Position& at, int type, const char* p, uint32_t length);
  bool KeyOf(Level& level, const char* v, uint32_t size);
  // A hello's service or pid of the wrong type or range: noted, judged at
  // the map's end.
  bool IllTyped();
  bool EndEnvelope();
  bool EndMap(Level& level);
  void Consume(uint64_t bytes) { m_minConsumed += bytes; }

  const char* m_data;
  size_t m_size;
  size_t m_begin = 0;
  uint32_t m_baseDepth;
  VARIANT* m_variant;
  Message* m_message;
  // The open containers, innermost last: a fixed array so that the decoder's
  // own state never reaches the heap.
  struct Stack {
    std::array<Level, kMaxDepth> levels;
    size_t count = 0;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    Level& back() { return levels[count - 1]; }
    Level& operator[](size_t i) { return levels[i]; }
    void push_back(const Level& level) { levels[count++] = level; }  // REQUIRES: size() < kMaxDepth
    void pop_back() { --count; }
  } m_stack;
  // A lower bound of the bytes parsed so far and the elements announced but
  // not begun: together never more than the bytes available.
  uint64_t m_minConsumed = 0;
  uint64_t m_pending = 0;
  std::string m_why;
  // Message state.
  int m_kind = -1;
  bool m_methodKnown = false;  // kind, msgid and method decoded
  bool m_inParams = false;
  bool m_errorSet = false;
  int m_result = -1;  // -1 none yet, 0 nil, 1 hello map, 2 call result
};

// The result of a call whose reply is an array of scalars (the bulk of what
// a client reads), read in one pass straight into the array's memory
// (ArrayResult.cpp). kDecoded: *out (fresh in) holds the message. kNotTaken:
// another shape, or something the general decoder must judge; *out is
// untouched. kNoMemory: *why says what could not be allocated; *out is
// untouched.
enum class ArrayResult { kDecoded, kNotTaken, kNoMemory };
ArrayResult DecodeArrayResult(std::string_view body, Message* out, std::string* why);

// DecodeMessage without that pass: the general decoder alone.
bool DecodeMessageGeneral(std::string_view body, Message* out, std::string* why);

}  // namespace ovlen::wire::detail

#endif  // OVLEN_WIRE_DECODER_H_
