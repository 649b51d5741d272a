// The RPC messages under hostile bodies: each is rejected with a reason and
// without a large allocation, wrong types in every position included, and
// valid bodies stay within the allocation bound.
#include <gtest/gtest.h>

#include <functional>
#include <msgpack.hpp>

#include "CountingAllocator.h"
#include "OvlenTypes.h"
#include "WireTestSupport.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Envelope.h"
#include "protocol/Messages.h"
#include "wire/Decoder.h"
#include "wire/RpcMessages.h"

namespace {

using ovlen::ole::Variant;
using namespace ovlen::wire;
using namespace wire_test;

// Decodes `body` expecting a rejection, and checks the heap it took.
::testing::AssertionResult Rejected(const std::string& body, const char* reasonPart, bool* badParams = nullptr) {
  // The peak restarts before the live count is read, so Peak() minus before is the growth caused
  // by this decode alone. The body was built by the caller and is already in the baseline.
  counting_allocator::ResetPeak();
  const long long before = counting_allocator::Live();
  Message m;
  std::string why;
  const bool ok = DecodeMessage(body, &m, &why);
  // The flag is read from a message whose decoding failed, so the decoder has to set it on the way
  // out of a rejection as well.
  if (badParams != nullptr) *badParams = m.badParams;
  // Peak rather than Live is used because a buffer that was sized from a hostile header and freed
  // again before the return would not show in the live count.
  const long long used = counting_allocator::Peak() - before;
  // The bound grows with the bytes actually received, never with a length the body claims. A
  // ten-byte body announcing 4 GiB gets ten times the factor plus the slack, and an empty body
  // gets the slack alone.
  const long long bound = static_cast<long long>(kDecodeBytesPerByte * body.size() + kDecodeSlackBytes);
  // The heap is checked before the verdict, so a body that is correctly rejected still fails the
  // test when rejecting it cost too much.
  if (used > bound) return ::testing::AssertionFailure() << "allocated " << used << " bytes, bound " << bound;
  if (ok) return ::testing::AssertionFailure() << "accepted";
  if (why.empty()) return ::testing::AssertionFailure() << "no reason";
  // A null reasonPart accepts any non-empty reason. Otherwise a substring is enough, so the
  // surrounding wording may change without touching the cases.
  if (reasonPart != nullptr && why.find(reasonPart) == std::string::npos) {
    return ::testing::AssertionFailure() << "reason \"" << why << "\" lacks \"" << reasonPart << "\"";
  }
  // A rejection halfway through a variant must not hand the caller a partly built payload; it has
  // to be VT_EMPTY again.
  if (m.payload->vt != VT_EMPTY) return ::testing::AssertionFailure() << "payload left set";
  return ::testing::AssertionSuccess() << why;
}

// [2, "send", ["n", <variant>]]
std::string Send(const std::string& variantHex) { return Hex("93 02 a4 73 65 6e 64 92 a1 6e") + Hex(variantHex); }

TEST(Messages, HostileBodiesAreRejectedWithoutLargeAllocations) {
  // Byte 0x91 is the header of a one-element array, so this is 100000 arrays, each opened inside
  // the one before. A decoder that recursed without a limit would exhaust its stack on it.
  const std::string depth(100000, '\x91');
  std::string deepVariant;
  // Each round is seven bytes: an array variant of type 12 with one bound (lbound 0, count 1) and
  // a one-element list whose element is the next round. 100000 / 7 gives 14285 rounds, and the nil
  // added afterwards closes the innermost list.
  for (int i = 0; i < 100000 / 7; ++i) deepVariant += "93 0c 91 92 00 01 91 ";
  deepVariant += "c0";
  struct Case {
    const char* name;
    std::string body;
    // Text the rejection has to contain, or null for any. ext_length_wraps uses null: its declared
    // 4294967295 bytes plus the type byte come to 2^32, which is 0 in 32-bit arithmetic and would
    // look like an ext that fits.
    const char* reason;
  };
  // A notification is [2, method, params], a request [0, msgid, method, params] and a response [1,
  // msgid, error, result]; an array variant is [element type, [[lbound, count], ...], elements].
  // So array_count_just_too_big reads as type 12, bound (0, 3), then a header for three elements
  // with two bytes left, hence "fewer bytes". array_2p32_product has two dimensions of 4294967295
  // each against an empty element list, so the dimensions must be multiplied without wrapping for
  // the mismatch to be seen.
  const Case cases[] = {
      {"empty", "", "no bytes"},
      {"never_used_byte", Hex("c1"), "not MessagePack"},
      {"str_4gib_header", Hex("db ff ff ff ff 00 00 00 00 00"), "truncated"},
      {"str_4gib_in_payload", Send("db ff ff ff ff 61"), "truncated"},
      {"bin_4gib_in_payload", Send("c6 ff ff ff ff 61"), "truncated"},
      {"ext_4gib_in_payload", Send("c9 ff ff ff fe 03 61"), "truncated"},
      {"ext_length_wraps", Send("c9 ff ff ff ff 07"), nullptr},
      {"envelope_2p32_header", Hex("dd ff ff ff ff 00 00 00 00 00"), "message array of 4294967295"},
      {"array_2p32_header_in_params", Hex("93 02 a1 78 dd ff ff ff ff 00 00 00 00 00"), "fewer bytes"},
      {"map_2p32_header_in_params", Hex("93 02 a1 78 91 df ff ff ff ff 00 00 00 00 00"), "fewer bytes"},
      {"map_2p32_header_in_hello", Hex("94 00 01 a5 68 65 6c 6c 6f 91 df ff ff ff ff"), "fewer bytes"},
      {"array_2p32_elements", Send("93 0c 91 92 d2 80 00 00 00 ce ff ff ff ff dd ff ff ff ff"), "fewer bytes"},
      {"array_2p32_product", Send("93 0c 92 92 d2 80 00 00 00 ce ff ff ff ff 92 d2 80 00 00 00 ce ff ff ff ff 90"), "dimensions make"},
      {"array_1m_elements_in_few_bytes", Send("93 0c 91 92 00 ce 00 10 00 00 dd 00 10 00 00 c0"), "fewer bytes"},
      {"array_count_just_too_big", Send("93 0c 91 92 00 03 93 01 02"), "fewer bytes"},
      {"depth_100000_envelope", depth + Hex("c0"), "message array of 1"},
      {"depth_100000_params", Hex("93 02 a1 78") + depth + Hex("c0"), "deeper than 32"},
      {"depth_100000_variant", Send(deepVariant), "deeper than 32"},
      {"trailing_byte", Hex("93 02 a4 70 69 6e 67 90 c0"), "trailing bytes"},
      {"truncated", Hex("93 02 a4 70 69 6e 67"), "truncated"},
      {"not_an_array", Hex("82 01 02 03 04"), "a map where"},
      {"envelope_of_2", Hex("92 02 a4"), "message array of 2"},
      {"envelope_of_5", Hex("95 00 01 a1 78 90 c0"), "message array of 5"},
      {"kind_3", Hex("94 03 01 a1 78 90"), "kind 3"},
      {"kind_negative", Hex("94 ff 01 a1 78 90"), "kind -1"},
      {"request_of_3", Hex("93 00 01 a1 78"), "4 elements, not 3"},
      {"notification_of_4", Hex("94 02 a4 70 69 6e 67 90 c0"), "3 elements, not 4"},
      {"msgid_2p32", Hex("94 00 cf 00 00 00 01 00 00 00 00 a4 63 61 6c 6c 92 a1 6e c0"), "msgid"},
      {"msgid_negative", Hex("94 00 ff a4 63 61 6c 6c 92 a1 6e c0"), "msgid"},
      {"unknown_ext", Send("d4 11 00"), "unknown ext type 17"},
      {"timestamp_ext", Send("d6 ff 00 00 00 00"), "unknown ext type -1"},
      {"ext_null_with_a_byte", Send("d4 01 00"), "ext 1 of 1 bytes"},
      {"ext_error_short", Send("d5 02 00 00"), "ext 2 of 2 bytes"},
      {"ext_ui4_long", Send("d7 03 00 00 00 00 00 00 00 01"), "ext 3 of 8 bytes"},
      {"ext_ui8_short", Send("d6 04 00 00 00 01"), "ext 4 of 4 bytes"},
      {"ext_i8_long", Send("d8 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"), "ext 5 of 16 bytes"},
      {"ext_date_short", Send("d6 06 00 00 00 01"), "ext 6 of 4 bytes"},
      {"ext_utf16_odd", Send("c7 03 07 00 41 00"), "odd length"},
      {"ext_i1_long", Send("d5 08 00 01"), "ext 8 of 2 bytes"},
      {"ext_ui1_empty", Send("c7 00 09"), "ext 9 of 0 bytes"},
      {"ext_i2_short", Send("d4 0a 01"), "ext 10 of 1 bytes"},
      {"ext_ui2_long", Send("d6 0b 00 00 00 01"), "ext 11 of 4 bytes"},
      {"ext_int_long", Send("d7 0c 00 00 00 00 00 00 00 01"), "ext 12 of 8 bytes"},
      {"ext_uint_short", Send("d5 0d 00 01"), "ext 13 of 2 bytes"},
      {"ext_cy_short", Send("d6 0e 00 00 00 01"), "ext 14 of 4 bytes"},
      {"ext_decimal_short", Send("d7 0f 00 00 00 00 00 00 00 01"), "ext 15 of 8 bytes"},
      {"ext_decimal_scale_29", Send("d8 0f 00 00 1d 00 00 00 00 00 00 00 00 00 00 00 00 01"), "scale 29"},
      {"ext_decimal_scale_255", Send("d8 0f 00 00 ff 80 00 00 00 00 00 00 00 00 00 00 00 01"), "scale 255"},
      {"ext_decimal_sign_1", Send("d8 0f 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01"), "sign byte 1"},
      {"ext_decimal_sign_81", Send("d8 0f 00 00 00 81 00 00 00 00 00 00 00 00 00 00 00 01"), "sign byte 129"},
      {"ext_decimal_reserved", Send("d8 0f 00 0e 00 00 00 00 00 00 00 00 00 00 00 00 00 01"), "reserved"},
      {"ext_decimal_bad_in_array", Send("93 0e 91 92 00 01 91 d8 0f 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 01"),
       "sign byte 2"},
      {"ext_r4_long", Send("d7 10 3f f8 00 00 00 00 00 00"), "ext 16 of 8 bytes"},
      {"utf8_bad_continuation", Send("a2 c3 28"), "UTF-8"},
      {"utf8_overlong_nul", Send("a2 c0 80"), "UTF-8"},
      {"utf8_overlong_slash", Send("a3 e0 80 af"), "UTF-8"},
      {"utf8_surrogate", Send("a3 ed a0 80"), "UTF-8"},
      {"utf8_over_10ffff", Send("a4 f4 90 80 80"), "UTF-8"},
      {"utf8_truncated", Send("a2 e2 82"), "UTF-8"},
      {"utf8_lone_continuation", Send("a1 80"), "UTF-8"},
      {"utf8_f8", Send("a5 f8 88 80 80 80"), "UTF-8"},
      {"utf8_in_name", Hex("93 02 a4 73 65 6e 64 92 a1 ff c0"), "UTF-8"},
      {"utf8_in_method", Hex("93 02 a1 ff 90"), "UTF-8"},
      {"utf8_in_bye", Hex("93 02 a3 62 79 65 91 a1 fe"), "UTF-8"},
      {"int_2p31", Send("ce 80 00 00 00"), "int32"},
      {"int_minus_2p31_minus_1", Send("d3 ff ff ff ff 7f ff ff ff"), "int32"},
      {"int_uint64_max", Send("cf ff ff ff ff ff ff ff ff"), "int32"},
      {"bin_payload", Send("c4 01 00"), "bin where"},
      {"map_payload", Send("80"), "a map where"},
      {"array_of_2", Send("92 0c 91"), "array variant of 2"},
      {"array_of_4", Send("94 0c 91 92 00 00 90 c0"), "array variant of 4"},
      {"array_0_dims", Send("93 0c 90 90"), "0 dimensions"},
      {"array_9_dims", Send("93 03 99 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 92 00 01 "
                            "92 00 01 91 01"),
       "9 dimensions"},
      {"array_count_mismatch", Send("93 0c 91 92 00 02 91 01"), "1 elements where the dimensions make 2"},
      {"array_count_mismatch_2d", Send("93 03 92 92 00 02 92 00 02 93 01 02 03"), "dimensions make 4"},
      {"array_element_str_in_i4", Send("93 03 91 92 00 01 91 a1 78"), "does not match"},
      {"array_element_float_in_i4", Send("93 03 91 92 00 01 91 cb 3f f8 00 00 00 00 00 00"), "does not match"},
      {"array_element_int_in_r8", Send("93 05 91 92 00 01 91 01"), "does not match"},
      {"array_element_i4_in_ui4", Send("93 13 91 92 00 01 91 01"), "does not match"},
      {"array_element_nil_in_bstr", Send("93 08 91 92 00 01 91 c0"), "nil where"},
      {"array_element_array_in_i4", Send("93 03 91 92 00 01 91 93 03 91 92 00 00 90"), "an array where"},
      {"array_element_null_in_error", Send("93 0a 91 92 00 01 91 c7 00 01"), "does not match"},
      {"array_element_i4_in_i2", Send("93 02 91 92 00 01 91 01"), "does not match"},
      {"array_element_ui2_in_i2", Send("93 02 91 92 00 01 91 d5 0b 00 01"), "does not match"},
      {"array_element_int_in_i4", Send("93 03 91 92 00 01 91 d6 0c 00 00 00 01"), "does not match"},
      {"array_element_float_in_r4", Send("93 04 91 92 00 01 91 cb 3f f8 00 00 00 00 00 00"), "does not match"},
      {"array_element_i8_in_cy", Send("93 06 91 92 00 01 91 d7 05 00 00 00 00 00 00 00 01"), "does not match"},
      {"array_element_type_unknown", Send("93 0d 91 92 00 00 90"), "element type 13"},
      {"array_element_type_dispatch", Send("93 09 91 92 00 00 90"), "element type 9"},
      {"array_element_type_record", Send("93 24 91 92 00 00 90"), "element type 36"},
      {"array_element_type_empty", Send("93 00 91 92 00 00 90"), "element type 0"},
      {"array_element_type_array_flag", Send("93 cd 20 0c 91 92 00 00 90"), "element type"},
      {"array_element_type_str", Send("93 a1 78 91 92 00 00 90"), "a string where"},
      {"array_bound_of_3", Send("93 0c 91 93 00 01 00 91 c0"), "bound of 3"},
      {"array_bound_not_array", Send("93 0c 91 00 90"), "an integer where"},
      {"array_lbound_over_int32", Send("93 0c 91 92 ce 80 00 00 00 00 90"), "lbound"},
      {"array_count_negative", Send("93 0c 91 92 00 ff 90"), "count"},
      {"array_bounds_past_index", Send("93 0c 91 92 ce 7f ff ff ff 02 92 c0 c0"), "past the largest index"},
      {"array_bounds_map", Send("93 0c 80 90"), "a map where"},
      {"hello_key_twice", Hex("94 00 01 a5 68 65 6c 6c 6f 91 83 a7 76 65 72 73 69 6f 6e 01 a7 76 65 72 73 69 6f 6e "
                              "01 a3 70 69 64 01"),
       "twice"},
      {"hello_int_key", Hex("94 00 01 a5 68 65 6c 6c 6f 91 81 01 01"), "an integer where a string map key"},
      {"hello_no_version", Hex("94 00 01 a5 68 65 6c 6c 6f 91 80"), "without a version"},
      {"response_error_and_result", Hex("94 01 01 92 01 a1 78 92 00 c0"), "both"},
      {"response_neither", Hex("94 01 01 c0 c0"), "neither"},
      {"response_error_of_3", Hex("94 01 01 93 01 a1 78 c0 c0"), "error array of 3"},
      {"response_result_int", Hex("94 01 01 c0 01"), "an integer where a result"},
      {"response_hresult_over_int32", Hex("94 01 01 c0 92 ce 80 00 40 05 c0"), "int32"},
      {"call_params_of_1", Hex("94 00 01 a4 63 61 6c 6c 91 a1 6e"), "takes 2 params, not 1"},
      {"callback_params_of_2", Hex("93 02 a8 63 61 6c 6c 62 61 63 6b 92 a1 6e a1 6e"), "takes 3 params"},
      {"ping_with_a_param", Hex("93 02 a4 70 69 6e 67 91 c0"), "takes 0 params"},
      {"params_not_array", Hex("93 02 a4 70 69 6e 67 c0"), "nil where a params array"},
      {"unknown_method_params_not_array", Hex("93 02 a1 78 c0"), "nil where a params array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the name tells
    // which row it was.
    EXPECT_TRUE(Rejected(c.body, c.reason)) << c.name;
  }
}

// Depth counts every container of the frame: 32 fit, 33 do not.
TEST(Messages, NestingLimitCountsTheEnvelope) {
  // [2, "send", ["n", v]] with v a chain of VT_VARIANT arrays of one element.
  auto chain = [](int arrays) {
    // The text grows from the inside out: the integer 7 is the innermost value and each round
    // wraps what exists in one more array. Send adds the envelope and the params around the
    // result.
    std::string v = "07";
    for (int i = 0; i < arrays; ++i) v = "93 0c 91 92 00 01 91 " + v;
    return Send(v);
  };
  // Envelope and params take 2; each array 2 (itself, its elements), its bound 3.
  Message m;
  std::string why;
  EXPECT_TRUE(DecodeMessage(chain(14), &m, &why)) << why;  // the last bound pair is the 31st container
  // With 15 arrays the innermost one opens at depth 2 + 14 * 2 + 1 = 31 and its element list at
  // 32, which would still fit, but its bound pair sits at 33. The bounds thus decide the limit,
  // one array earlier than the elements would.
  EXPECT_TRUE(Rejected(chain(15), "deeper than 32"));
  // The params of an unknown method may be nested too: [2, "x", [[[...]]]].
  auto skipped = [](int arrays) { return Hex("93 02 a1 78") + std::string(arrays, '\x91') + Hex("c0"); };
  EXPECT_TRUE(DecodeMessage(skipped(31), &m, &why)) << why;  // 32 open containers
  // A method the decoder does not know is no error: the message is accepted as kUnknown. Its
  // params are still walked, which is why the depth limit applies to them too.
  EXPECT_EQ(m.method, Method::kUnknown);
  // One array more makes 33 with the envelope, so the limit is pinned from both sides.
  EXPECT_TRUE(Rejected(skipped(32), "deeper than 32"));
}

// A value of the wrong type, count or range in each position of each
// message is rejected; a fault inside the params says so (badParams).
struct Node {
  // A default-constructed Node is nil. The message shapes use that for the empty error or result
  // slot, and the array-lengthening mutation for its extra element.
  enum Kind { kNil, kInt, kStr, kArray, kMap, kRaw } kind = kNil;
  long long i = 0;
  // Raw bytes are opaque to the mutation walk: the variant is replaced as a whole and nothing
  // inside it is varied.
  std::string s;  // kStr text, kRaw packed bytes (a variant)
  // Children of an array or a map; empty for the other kinds, so the walk can loop over it without
  // looking at the kind.
  std::vector<Node> items;  // kMap: key, value, key, value...
  static Node Int(long long v) { Node n; n.kind = kInt; n.i = v; return n; }
  static Node Str(std::string v) { Node n; n.kind = kStr; n.s = std::move(v); return n; }
  static Node Raw(std::string hex) { Node n; n.kind = kRaw; n.s = Hex(hex); return n; }
  static Node Arr(std::vector<Node> v) { Node n; n.kind = kArray; n.items = std::move(v); return n; }
  static Node Map(std::vector<Node> v) { Node n; n.kind = kMap; n.items = std::move(v); return n; }
};

// The packer must write into the same buffer that is passed beside it. Raw nodes bypass the packer
// and append to the buffer directly, and the order of the bytes is right only if both share it.
void Pack(const Node& n, msgpack::packer<msgpack::sbuffer>& pk, msgpack::sbuffer& buffer) {
  switch (n.kind) {
    case Node::kNil: pk.pack_nil(); break;
    // The packer picks the shortest encoding for the value: 7 becomes one byte, while 2^32 takes
    // the eight-byte form. A changed value can therefore change the length of the message.
    case Node::kInt: pk.pack_int64(n.i); break;
    case Node::kStr: pk.pack_str(static_cast<uint32_t>(n.s.size())); pk.pack_str_body(n.s.data(), static_cast<uint32_t>(n.s.size())); break;
    case Node::kRaw: buffer.write(n.s.data(), n.s.size()); break;
    case Node::kArray:
      pk.pack_array(static_cast<uint32_t>(n.items.size()));
      for (const Node& c : n.items) Pack(c, pk, buffer);
      break;
    case Node::kMap:
      // The header counts pairs while items holds keys and values separately, hence the halving.
      // An odd number of items would make the header disagree with what follows.
      pk.pack_map(static_cast<uint32_t>(n.items.size() / 2));
      for (const Node& c : n.items) Pack(c, pk, buffer);
      break;
  }
}

std::string Packed(const Node& n) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  Pack(n, pk, buffer);
  // The bytes are copied out because the sbuffer frees its storage on return. The size is passed
  // explicitly since packed data contains zero bytes.
  return std::string(buffer.data(), buffer.size());
}

// Calls f(mutated tree, path) for every wrong replacement of every node.
void ForEachMutation(Node& root, Node& n, std::vector<size_t>& path,
                     const std::function<void(const std::vector<size_t>&, const char*)>& f) {
  // A full copy of the subtree, because the node is overwritten in place. The switch below reads
  // the copy, never the node being changed.
  const Node saved = n;
  auto tryWith = [&](Node replacement, const char* what) {
    // The replacement sits in the real tree while f runs, so f can pack the whole message and see
    // exactly one fault in it. f has to finish its work with the tree before it returns.
    n = std::move(replacement);
    f(path, what);
    // Restoring after every attempt keeps the faults from adding up, and leaves the original
    // children in place for the recursion below.
    n = saved;
  };
  switch (saved.kind) {
    case Node::kNil: tryWith(Node::Int(7), "nil->int"); break;
    case Node::kInt:
      tryWith(Node::Str("x"), "int->str");
      // The right type but out of range: 2^32 fits neither an int32 nor a 32-bit msgid, count or
      // kind.
      tryWith(Node::Int(1ll << 32), "int->2^32");
      break;
    // This also hits map keys, which are ordinary string nodes at the even positions of items.
    case Node::kStr: tryWith(Node::Int(7), "str->int"); break;
    // No variant is encoded as a map, so an empty map is wrong wherever a variant is expected.
    case Node::kRaw: tryWith(Node::Map({}), "variant->map"); break;
    case Node::kArray: {
      tryWith(Node::Map({}), "array->map");
      Node longer = saved;
      longer.items.push_back(Node());
      tryWith(longer, "array+1");
      // An empty list, such as the params of ping, cannot lose an element, so it only gets the map
      // and the extra-element mutation.
      if (!saved.items.empty()) {
        Node shorter = saved;
        shorter.items.pop_back();
        tryWith(shorter, "array-1");
      }
      break;
    }
    case Node::kMap: tryWith(Node::Arr({}), "map->array"); break;
  }
  // The node equals its saved copy again here. The child reference stays valid through the
  // recursion, since a deeper level assigns only to its own node and never to this vector.
  for (size_t k = 0; k < n.items.size(); ++k) {
    path.push_back(k);
    ForEachMutation(root, n.items[k], path, f);
    path.pop_back();
  }
}

TEST(Messages, WrongTypesInEveryPositionAreRejected) {
  // Spelled out as nodes instead of raw bytes so that the element type, each bound and each
  // element are mutated on their own. It reads as type 12, one bound (lbound 0, count 1) and one
  // element, an ext 3 of four bytes.
  const Node arrayVariant = Node::Arr({Node::Int(12), Node::Arr({Node::Arr({Node::Int(0), Node::Int(1)})}),
                                      Node::Arr({Node::Raw("d6 03 00 00 00 01")})});
  // Type 3 with lbound -1 and count 2, so the indices are -1 and 0 for the elements 5 and 6.
  // Dropping or adding an element then contradicts the count.
  const Node typedArray = Node::Arr({Node::Int(3), Node::Arr({Node::Arr({Node::Int(-1), Node::Int(2)})}),
                                    Node::Arr({Node::Int(5), Node::Int(6)})});
  struct Shape {
    const char* name;
    Node message;
    // Zero can stand for none because slot 0 of an envelope is always its kind. Requests have
    // their params in slot 3 and notifications in slot 2.
    size_t paramsIndex;  // where the params sit in the envelope (0: none)
  };
  std::vector<Shape> shapes = {
      {"hello", Node::Arr({Node::Int(0), Node::Int(1), Node::Str("hello"),
                           Node::Arr({Node::Map({Node::Str("version"), Node::Int(1), Node::Str("service"),
                                                 Node::Str("s"), Node::Str("pid"), Node::Int(9)})})}),
       3},
      {"hello_result", Node::Arr({Node::Int(1), Node::Int(1), Node(),
                                  Node::Map({Node::Str("version"), Node::Int(1), Node::Str("daemon"), Node::Str("d"),
                                             Node::Str("heartbeat_ms"), Node::Int(5),
                                             Node::Str("heartbeat_misses"), Node::Int(3)})}),
       0},
      {"error", Node::Arr({Node::Int(1), Node::Int(1), Node::Arr({Node::Int(2), Node::Str("m")}), Node()}), 0},
      {"send", Node::Arr({Node::Int(2), Node::Str("send"), Node::Arr({Node::Str("n"), Node::Raw("c3")})}), 2},
      {"send_array", Node::Arr({Node::Int(2), Node::Str("send"), Node::Arr({Node::Str("n"), arrayVariant})}), 2},
      {"call", Node::Arr({Node::Int(0), Node::Int(4), Node::Str("call"), Node::Arr({Node::Str("n"), typedArray})}),
       3},
      {"call_result", Node::Arr({Node::Int(1), Node::Int(4), Node(), Node::Arr({Node::Int(0), Node::Raw("a1 78")})}),
       0},
      {"callback", Node::Arr({Node::Int(2), Node::Str("callback"),
                              Node::Arr({Node::Str("f"), Node::Str("DataReady"), Node::Raw("c0")})}),
       2},
      {"daemon_quit", Node::Arr({Node::Int(2), Node::Str("daemon_quit"), Node::Arr({})}), 2},
      {"agent_failed", Node::Arr({Node::Int(2), Node::Str("agent_failed"), Node::Arr({})}), 2},
      {"agent_initialized", Node::Arr({Node::Int(2), Node::Str("agent_initialized"), Node::Arr({})}), 2},
      {"ping", Node::Arr({Node::Int(2), Node::Str("ping"), Node::Arr({})}), 2},
      {"bye", Node::Arr({Node::Int(2), Node::Str("bye"), Node::Arr({Node::Str("r")})}), 2},
  };
  int mutations = 0;
  for (Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Message m;
    std::string why;
    // The untouched message has to decode first. Otherwise every mutation would be rejected for a
    // fault already in the shape, and the test would prove nothing.
    ASSERT_TRUE(DecodeMessage(Packed(shape.message), &m, &why)) << why;
    std::vector<size_t> path;
    // The callback gets only the path and a label. It packs shape.message itself, which holds the
    // mutation for the duration of the call.
    ForEachMutation(shape.message, shape.message, path, [&](const std::vector<size_t>& at, const char* what) {
      std::string where;
      for (size_t k : at) where += "/" + std::to_string(k);
      SCOPED_TRACE(where + " " + what);
      // The path /3/0/1 leads to the params, then the hello map, then its second item, which is
      // the value of "version".
      if (std::string(shape.name) == "hello" && where == "/3/0/1" && std::string(what) == "int->2^32") {
        // Any integer is a version: this hello is well-formed, and answered
        // "unsupported protocol version".
        Message other;
        EXPECT_TRUE(DecodeMessage(Packed(shape.message), &other, &why)) << why;
        // The decoded version must not come out as the supported one, as it could if 2^32 plus
        // something were cut to its low bits.
        EXPECT_NE(other.hello.version, kProtocolVersion);
        // This mutation is a valid message, so it skips the rejection checks and is not counted.
        return;
      }
      bool badParams = false;
      EXPECT_TRUE(Rejected(Packed(shape.message), nullptr, &badParams));
      // An empty path means the envelope itself was replaced, which is no params fault. Otherwise
      // the first step names the envelope slot, so replacing the params array as a whole counts as
      // inside too.
      const bool inParams = shape.paramsIndex != 0 && !at.empty() && at[0] == shape.paramsIndex;
      EXPECT_EQ(badParams, inParams);
      ++mutations;
    });
  }
  // Guards against a walk that visits little or nothing, in which case all the expectations above
  // would pass without testing anything.
  EXPECT_GT(mutations, 100);
}

// The allocation bound holds for the costliest valid bodies too.
TEST(Messages, ValidBodiesStayWithinTheAllocationBound) {
  // Measures as Rejected does but expects success. The message is still alive when the peak is
  // read, so both its final size and the temporary buffers count.
  auto check = [](const std::string& body) {
    counting_allocator::ResetPeak();
    const long long before = counting_allocator::Live();
    Message m;
    std::string why;
    EXPECT_TRUE(DecodeMessage(body, &m, &why)) << why;
    const long long used = counting_allocator::Peak() - before;
    EXPECT_LE(used, static_cast<long long>(kDecodeBytesPerByte * body.size() + kDecodeSlackBytes));
    return used;
  };
  // 60000 empty strings in a VT_VARIANT array: a slot and a BSTR per byte.
  std::string strings = "93 0c 91 92 00 ce 00 00 ea 60 dd 00 00 ea 60";
  // Send supplies only the headers, which announce 0xea60 = 60000 elements, and each appended 0xa0
  // is one empty string. The body is 10 + 15 + 60000 = 60025 bytes, and the bound is computed from
  // that.
  std::string body = Send(strings) + std::string(60000, '\xa0');
  check(body);
  // 60000 nils: a slot per byte.
  check(Send(strings) + std::string(60000, '\xc0'));
  // Nested empty arrays, 8 bytes each: a SAFEARRAY per 8 bytes.
  std::string nested = Send("93 0c 91 92 00 ce 00 00 27 10 dd 00 00 27 10");
  // The header announces 0x2710 = 10000 elements, so the loop must append exactly that many. Each
  // is a complete array variant with one dimension of count 0.
  for (int i = 0; i < 10000; ++i) nested += Hex("93 0c 91 92 00 00 90");
  check(nested);
  // Long names: a wide character per byte.
  std::string name(1 << 20, 'n');
  // The length 00 10 00 00 is 2^20 and must match the size of name. The nil at the end is the
  // second param, the payload.
  check(Hex("93 02 a4 73 65 6e 64 92 db 00 10 00 00") + name + Hex("c0"));
  // The bound still has to hold on such a build, but it then covers less of what decoding
  // allocates. The log line keeps a pass from being read as the full check.
  if (counting_allocator::Covers() == counting_allocator::Scope::kCppOnly) {
    GTEST_LOG_(INFO) << "this build counts C++ allocations only, not BSTRs and SAFEARRAYs";
  }
}

// A call's array result cut short at every byte, and with every byte
// replaced by each of a few telling ones (the never-used byte, nil, an array
// header, a float64's and a fixext 8's tags, a huge count, a negative int):
// DecodeMessage, which reads such results in one pass, gives the general
// decoder's verdict, reason and message each time, within the allocation
// bound and leaving nothing allocated.
TEST(Messages, DamagedArrayResultsGetTheGeneralDecodersVerdict) {
  std::vector<ovlen::protocol::DataEntry> entries = {{1, 0.5, 1, 1700000000000000ull}, {0x100000002ull, -2.0, 7, 3}};
  Variant reply;
  // ASSERT, because the lines below reach into the array and need it to exist.
  ASSERT_EQ(ovlen::protocol::BuildDataReply(entries, reply.get()), S_OK);
  // Cells of the other kinds a VT_VARIANT array takes one pass over.
  const VARIANT* cells = static_cast<const VARIANT*>(reply->parray->pvData);
  VARIANT* cell = const_cast<VARIANT*>(cells) + 5;
  // Cell 5 is cleared before its type and value are overwritten, so whatever it held is released.
  VariantClear(cell);
  cell->vt = VT_BSTR;
  // The second character takes two bytes in UTF-8, so the damage below can also break a sequence
  // in the middle. The array owns the string from here on.
  cell->bstrVal = SysAllocString(L"x\u00e9");
  cell[1].vt = VT_I4;
  // -300 is outside the one-byte integer forms and needs at least 16 bits, which puts a multi-byte
  // integer among the bytes to damage.
  cell[1].lVal = -300;
  cell[2].vt = VT_BOOL;
  cell[2].boolVal = VARIANT_TRUE;
  std::string frame;
  ASSERT_EQ(AppendCallResult(4, S_OK, *reply, &frame), S_OK);
  // The decoder takes a body without its framing. A separate string is kept so that the cuts and
  // replacements below each start from the same intact bytes.
  const std::string body(BodyOf(frame));
  auto same = [](const std::string& damaged) -> ::testing::AssertionResult {
    const long long live = counting_allocator::Live();
    counting_allocator::ResetPeak();
    Message m, general;
    std::string why, generalWhy;
    const bool ok = DecodeMessage(damaged, &m, &why);
    // Taken before the general decoder runs, so that its allocations do not count against the
    // one-pass reading.
    const long long used = counting_allocator::Peak() - live;
    const bool generalOk = detail::DecodeMessageGeneral(damaged, &general, &generalWhy);
    const long long bound = static_cast<long long>(kDecodeBytesPerByte * damaged.size() + kDecodeSlackBytes);
    if (used > bound) return ::testing::AssertionFailure() << "allocated " << used << " bytes, bound " << bound;
    // The reason text is compared as well as the verdict, so the fast path may not word a
    // rejection differently or notice another fault first.
    if (ok != generalOk || why != generalWhy) {
      return ::testing::AssertionFailure() << (ok ? "accepted" : why) << " / general: "
                                           << (generalOk ? "accepted" : generalWhy);
    }
    if (!ok && m.payload->vt != VT_EMPTY) return ::testing::AssertionFailure() << "payload left set";
    // Reached only when both decoders accepted, so both messages are complete and can be compared
    // field by field. Difference returns an empty string for equal payloads.
    if (ok && (m.kind != general.kind || m.msgid != general.msgid || m.hresult != general.hresult ||
               !Difference(*m.payload, *general.payload).empty())) {
      return ::testing::AssertionFailure() << "another message than the general decoder's";
    }
    return ::testing::AssertionSuccess();
  };
  // The reply, the frame and the body exist by now and still do at the end, so they cancel out in
  // the final comparison.
  const long long before = counting_allocator::Live();
  // Runs from the empty body to one byte short of the whole.
  for (size_t cut = 0; cut < body.size(); ++cut) EXPECT_TRUE(same(body.substr(0, cut))) << "cut at " << cut;
  for (size_t at = 0; at < body.size(); ++at) {
    // A replacement may equal the original byte or yield another valid message. That is fine here,
    // since the check asks for agreement between the decoders and not for a rejection.
    for (unsigned char b : {0xc1, 0xc0, 0x93, 0xcb, 0xd7, 0xdd, 0xff, 0x04, 0x7f}) {
      std::string damaged = body;
      damaged[at] = static_cast<char>(b);
      EXPECT_TRUE(same(damaged)) << "byte " << at << " = " << static_cast<int>(b);
    }
  }
  // The count-and-character constructor is needed because a literal holding just a zero byte would
  // be read as an empty string, and nothing would be appended.
  EXPECT_TRUE(same(body + std::string(1, '\0')));
  // [1, 1, nil, [0, <payload>]] around payloads at the edges of each check.
  const std::string head = Hex("94 01 01 c0 92 00");
  // Some rows are valid and some not; only agreement is asked for. With lbound 7f ff ff ff and
  // count 2 the last index would be 2^31, one past int32. With bounds of 2 and 1 the product 2
  // matches the two elements, while 2 and 2 make 4 and do not.
  for (const char* payload : {
           "93 0c 91 92 00 ce 7f ff ff ff dd 7f ff ff ff c0 c0",  // 2^31-1 elements in a few bytes
           "93 0c 91 92 ce 7f ff ff ff 02 92 c0 c0",             // bounds past the largest index
           "93 0c 91 92 d2 80 00 00 00 01 91 c3",                // the lowest lbound
           "93 0c 91 92 00 01 91 ce 80 00 00 00",                // an element past int32
           "93 0c 91 92 00 01 91 d3 ff ff ff ff 7f ff ff ff",     // an element below int32
           "93 0c 91 92 00 02 92 d8 0f 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 05 c0",  // a DECIMAL
           "93 0e 91 92 00 01 91 d8 0f 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 05",     // DECIMALs
           "93 05 91 92 00 01 91 a1 78",                         // a string in an array of R8
           "93 08 91 92 00 02 92 a2 c3 28 a1 78",                // a string that is not UTF-8
           "93 0c 92 92 00 02 92 00 01 92 c0 c0",                // two dimensions
           "93 0c 92 92 00 02 92 00 02 92 c0 c0",                // elements fewer than the dimensions make
           "93 0c 90 90",                                        // no dimensions
           "93 0d 91 92 00 01 91 c0",                            // an element type without arrays
       }) {
    EXPECT_TRUE(same(head + Hex(payload))) << payload;
  }
  // The value is still 1, but in two bytes instead of one, so a reader that matched the usual
  // leading bytes literally would disagree with the general decoder here.
  EXPECT_TRUE(same(Hex("94 cc 01 01 c0 92 00 93 0c 91 92 00 01 91 c3")));  // the kind as a uint8
  // 2^32 is the first value too large for a 32-bit msgid; its low half is zero, so cutting it down
  // would go unnoticed without a range check.
  EXPECT_TRUE(same(Hex("94 01 cf 00 00 00 01 00 00 00 00 c0 92 00 93 0c 91 92 00 01 91 c3")));  // msgid
  // 2^31 as an unsigned value, one more than an int32 holds, although its bit pattern would fit a
  // negative HRESULT.
  EXPECT_TRUE(same(Hex("94 01 01 c0 92 ce 80 00 00 00 93 0c 91 92 00 01 91 c3")));  // hresult
  // Everything the checks allocated, rejected messages included, must be gone. head is still alive
  // here, so the equality also relies on its six bytes fitting inside the string object; a longer
  // head would count as live.
  EXPECT_EQ(counting_allocator::Live(), before);
}

}  // namespace
