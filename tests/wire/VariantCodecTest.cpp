// The VARIANT mapping: every type on the wire survives a call round trip
// exactly; types without a wire form fail to encode and write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "WireTestSupport.h"
#include "wire/Decoder.h"
#include "wire/RpcMessages.h"
#include "wire/VariantCodec.h"

namespace {

using ovlen::ole::Variant;
using namespace ovlen::wire;
using namespace wire_test;

// Builds a scalar by copying the value's bytes to where the VARIANT's union begins. Nothing checks
// that T fits the tag, so the caller must pair them, as in Of<SHORT>(VT_I2, -1), which writes two
// bytes.
template <typename T>
Variant Of(VARTYPE vt, T value) {
  Variant v = Scalar(vt);
  // The scalar members share one address and take at most eight bytes, so this bound keeps the
  // copy inside the slot. Copying bytes also leaves NaN patterns and negative zero as they are.
  static_assert(sizeof(T) <= 8);
  std::memcpy(&v->lVal, &value, sizeof value);
  return v;
}

// The fields are stored unchecked, so that other tests can build numbers the encoder must refuse,
// such as scale 29 or sign 1. The value is the 96-bit integer Hi32:Lo64 divided by ten to the
// power of the scale.
Variant Dec(BYTE scale, BYTE sign, ULONG hi, ULONGLONG lo) {
  Variant v;
  v->decVal.scale = scale;
  v->decVal.sign = sign;
  v->decVal.Hi32 = hi;
  v->decVal.Lo64 = lo;
  // A DECIMAL lies over the VARIANT from its first byte, unlike the other members, and its
  // wReserved field is the same memory as vt.
  v->vt = VT_DECIMAL;  // over the DECIMAL's reserved word
  return v;
}

// Through AppendCall and DecodeMessage, as a payload travels.
Variant RoundTrip(const VARIANT& value) {
  std::string frame;
  EXPECT_EQ(AppendCall(9, L"Echo", value, &frame), S_OK);
  Message m;
  std::string why;
  EXPECT_TRUE(DecodeMessage(BodyOf(frame), &m, &why)) << why;
  // A member of a local is not moved by a plain return, so the move is spelled out to hand over
  // the payload with the strings and arrays it owns.
  return std::move(m.payload);
}

// One value of the shared table, which four tests walk. The values are made by functions so that
// each test gets fresh ones that own their data, and may move or wrap them freely.
struct Case {
  // More than a label: the one-pass test works out from the prefixes "decimal" and
  // "bstr_unpaired", and from the exact name "bstr_high_at_end", which values are left to the
  // general decoder. Renaming a case or adding a similar one changes what is expected there.
  const char* name;
  std::function<Variant()> make;
  std::function<Variant()> expect;  // when the value comes back different on purpose
};

const std::wstring kUnpairedHigh = std::wstring(L"a") + wchar_t(0xD800) + L"b";
const std::wstring kUnpairedLow = std::wstring(1, wchar_t(0xDC00));
// The table appends a character outside the BMP to this string, so the stray high surrogate is
// followed by another high one and not by its partner.
const std::wstring kHighAtEnd = std::wstring(L"xyz") + wchar_t(0xDBFF);

// Builds the list anew on each call; a null third member means that the value must come back just
// as it was made.
std::vector<Case> Cases() {
  return {
      {"empty", [] { return Scalar(VT_EMPTY); }, nullptr},
      {"null", [] { return Scalar(VT_NULL); }, nullptr},
      {"bool_true", [] { return Of<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE); }, nullptr},
      {"bool_false", [] { return Of<VARIANT_BOOL>(VT_BOOL, VARIANT_FALSE); }, nullptr},
      {"bool_nonzero_is_true", [] { return Of<VARIANT_BOOL>(VT_BOOL, 1); },
       [] { return Of<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE); }},
      {"i4_zero", [] { return Of<LONG>(VT_I4, 0); }, nullptr},
      {"i4_min", [] { return Of<LONG>(VT_I4, std::numeric_limits<LONG>::min()); }, nullptr},
      {"i4_max", [] { return Of<LONG>(VT_I4, std::numeric_limits<LONG>::max()); }, nullptr},
      {"i4_minus_33", [] { return Of<LONG>(VT_I4, -33); }, nullptr},
      {"r8", [] { return Of<double>(VT_R8, 1.5); }, nullptr},
      {"r8_negative_zero", [] { return Of<double>(VT_R8, -0.0); }, nullptr},
      {"r8_nan", [] { return Of<double>(VT_R8, std::numeric_limits<double>::quiet_NaN()); }, nullptr},
      {"r8_infinity", [] { return Of<double>(VT_R8, -std::numeric_limits<double>::infinity()); }, nullptr},
      {"r8_denormal", [] { return Of<double>(VT_R8, std::numeric_limits<double>::denorm_min()); }, nullptr},
      {"bstr_empty", [] { return Str(L""); }, nullptr},
      {"bstr_null_is_empty", [] { return Scalar(VT_BSTR); }, [] { return Str(L""); }},
      {"bstr_ascii", [] { return Str(L"Ready"); }, nullptr},
      {"bstr_bmp", [] { return Str(L"\u00e9\u20ac\uffff"); }, nullptr},
      {"bstr_astral", [] { return Str(L"\U0001F600 x \U0010FFFF"); }, nullptr},
      {"bstr_embedded_nul", [] { return Str(std::wstring(L"a\0b", 3)); }, nullptr},
      {"bstr_unpaired_high", [] { return Str(kUnpairedHigh); }, nullptr},
      {"bstr_unpaired_low", [] { return Str(kUnpairedLow); }, nullptr},
      {"bstr_high_at_end", [] { return Str(kHighAtEnd + L"\U0001F600"); }, nullptr},
      {"error", [] { return Of<SCODE>(VT_ERROR, static_cast<SCODE>(0x8002000A)); }, nullptr},
      {"ui4_max", [] { return Of<ULONG>(VT_UI4, 0xFFFFFFFFu); }, nullptr},
      {"ui4_small_stays_ui4", [] { return Of<ULONG>(VT_UI4, 5); }, nullptr},
      {"ui8_max", [] { return Of<ULONGLONG>(VT_UI8, ~0ull); }, nullptr},
      {"ui8_small_stays_ui8", [] { return Of<ULONGLONG>(VT_UI8, 1); }, nullptr},
      {"i8_min", [] { return Of<LONGLONG>(VT_I8, std::numeric_limits<LONGLONG>::min()); }, nullptr},
      {"i8_small_stays_i8", [] { return Of<LONGLONG>(VT_I8, -1); }, nullptr},
      {"date", [] { return Of<DATE>(VT_DATE, 45000.25); }, nullptr},
      {"i1_min", [] { return Of<CHAR>(VT_I1, -128); }, nullptr},
      {"i1_max", [] { return Of<CHAR>(VT_I1, 127); }, nullptr},
      {"ui1_max", [] { return Of<BYTE>(VT_UI1, 255); }, nullptr},
      {"i2_min", [] { return Of<SHORT>(VT_I2, std::numeric_limits<SHORT>::min()); }, nullptr},
      {"i2_minus_one", [] { return Of<SHORT>(VT_I2, -1); }, nullptr},
      {"ui2_max", [] { return Of<USHORT>(VT_UI2, 0xFFFF); }, nullptr},
      {"int_min", [] { return Of<INT>(VT_INT, std::numeric_limits<INT>::min()); }, nullptr},
      {"uint_max", [] { return Of<UINT>(VT_UINT, 0xFFFFFFFFu); }, nullptr},
      {"r4", [] { return Of<FLOAT>(VT_R4, 1.5f); }, nullptr},
      {"r4_negative_zero", [] { return Of<FLOAT>(VT_R4, -0.0f); }, nullptr},
      {"r4_nan", [] { return Of<FLOAT>(VT_R4, std::numeric_limits<FLOAT>::quiet_NaN()); }, nullptr},
      {"r4_denormal", [] { return Of<FLOAT>(VT_R4, std::numeric_limits<FLOAT>::denorm_min()); }, nullptr},
      {"cy_min", [] { return Of<LONGLONG>(VT_CY, std::numeric_limits<LONGLONG>::min()); }, nullptr},
      {"cy_one_cent", [] { return Of<LONGLONG>(VT_CY, 100); }, nullptr},
      {"decimal_max", [] { return Dec(0, 0, 0xFFFFFFFFu, ~0ull); }, nullptr},
      {"decimal_negative_scale_28", [] { return Dec(28, DECIMAL_NEG, 1, 0x0123456789ABCDEFull); }, nullptr},
      {"decimal_negative_zero", [] { return Dec(3, DECIMAL_NEG, 0, 0); }, nullptr},
      {"array_i4", [] {
         // A bound is a lower bound and an element count, not an upper bound: {0, 3} covers the
         // indexes 0 to 2.
         Variant a = Of<LONG>(VT_I4, 1), b = Of<LONG>(VT_I4, -2), c = Of<LONG>(VT_I4, 3);
         return Array(VT_I4, {{0, 3}}, List({&a, &b, &c}));
       }, nullptr},
      {"array_typed_each", [] {
         // One element type per row of a VT_VARIANT column.
         std::vector<Variant> columns;
         Variant t = Of<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), f = Of<VARIANT_BOOL>(VT_BOOL, VARIANT_FALSE);
         columns.push_back(Array(VT_BOOL, {{0, 2}}, List({&t, &f})));
         Variant r = Of<double>(VT_R8, 2.5);
         // A lower bound other than 0 shows that the bound itself travels and not just the count.
         columns.push_back(Array(VT_R8, {{1, 1}}, List({&r})));
         Variant s1 = Str(L"one"), s2 = Str(kUnpairedHigh), s3 = Scalar(VT_BSTR);
         // An allocated empty string takes the place of the null one Scalar leaves. A null BSTR
         // comes back as an empty string, and this case expects its value unchanged.
         s3->bstrVal = SysAllocString(L"");
         columns.push_back(Array(VT_BSTR, {{0, 3}}, List({&s1, &s2, &s3})));
         Variant e = Of<SCODE>(VT_ERROR, DISP_E_OVERFLOW);
         columns.push_back(Array(VT_ERROR, {{0, 1}}, List({&e})));
         Variant u4 = Of<ULONG>(VT_UI4, 7);
         columns.push_back(Array(VT_UI4, {{0, 1}}, List({&u4})));
         // With just the top bit set, the number has no positive signed 64-bit form, so reading it
         // through a signed type would show.
         Variant u8 = Of<ULONGLONG>(VT_UI8, 1ull << 63);
         columns.push_back(Array(VT_UI8, {{0, 1}}, List({&u8})));
         Variant i8 = Of<LONGLONG>(VT_I8, -5);
         columns.push_back(Array(VT_I8, {{0, 1}}, List({&i8})));
         Variant d = Of<DATE>(VT_DATE, -1.5);
         columns.push_back(Array(VT_DATE, {{0, 1}}, List({&d})));
         Variant i1a = Of<CHAR>(VT_I1, -1), i1b = Of<CHAR>(VT_I1, 127);
         columns.push_back(Array(VT_I1, {{0, 2}}, List({&i1a, &i1b})));
         Variant ui1 = Of<BYTE>(VT_UI1, 0x80);
         columns.push_back(Array(VT_UI1, {{0, 1}}, List({&ui1})));
         Variant i2a = Of<SHORT>(VT_I2, -300), i2b = Of<SHORT>(VT_I2, 2);
         // A negative lower bound needs a signed integer on the wire.
         columns.push_back(Array(VT_I2, {{-1, 2}}, List({&i2a, &i2b})));
         Variant ui2 = Of<USHORT>(VT_UI2, 0x8001);
         columns.push_back(Array(VT_UI2, {{0, 1}}, List({&ui2})));
         Variant in = Of<INT>(VT_INT, -7);
         columns.push_back(Array(VT_INT, {{0, 1}}, List({&in})));
         Variant un = Of<UINT>(VT_UINT, 0x80000000u);
         columns.push_back(Array(VT_UINT, {{0, 1}}, List({&un})));
         Variant r4 = Of<FLOAT>(VT_R4, -2.25f);
         columns.push_back(Array(VT_R4, {{0, 1}}, List({&r4})));
         Variant cy = Of<LONGLONG>(VT_CY, -12345678);
         columns.push_back(Array(VT_CY, {{0, 1}}, List({&cy})));
         // 123.45 beside a negative number at the largest scale that also uses the high 32 bits,
         // so that the fields of neighbouring DECIMALs would show any mix-up.
         Variant da = Dec(2, 0, 0, 12345), db = Dec(28, DECIMAL_NEG, 0x10000000u, 1);
         columns.push_back(Array(VT_DECIMAL, {{0, 2}}, List({&da, &db})));
         // The size is taken before the vector is moved away, because the order in which call
         // arguments are evaluated is not fixed. The cast is needed as well: a size_t inside the
         // braces would be a narrowing conversion.
         const auto count = static_cast<ULONG>(columns.size());
         return Array(VT_VARIANT, {{0, count}}, std::move(columns));
       }, nullptr},
      {"array_variant_of_each_new_scalar", [] {
         // Scalars in a VT_VARIANT array: a DECIMAL fills its whole slot.
         Variant a = Of<CHAR>(VT_I1, -5), b = Of<BYTE>(VT_UI1, 5), c = Of<SHORT>(VT_I2, -5),
                 d = Of<USHORT>(VT_UI2, 5), e = Of<INT>(VT_INT, -5), f = Of<UINT>(VT_UINT, 5),
                 g = Of<FLOAT>(VT_R4, 0.5f), h = Of<LONGLONG>(VT_CY, -50000), i = Dec(1, DECIMAL_NEG, 0, 55);
         // Nine scalars fill a three by three array, whose second dimension starts at 1.
         return Array(VT_VARIANT, {{0, 3}, {1, 3}}, List({&a, &b, &c, &d, &e, &f, &g, &h, &i}));
       }, nullptr},
      {"array_2d_nonzero_lbounds", [] {
         std::vector<Variant> cells;
         for (int i = 0; i < 6; ++i) {
           // The element type follows i modulo 3, so the six cells are VT_I4 0, "cell", VT_UI8 2,
           // VT_I4 3, "cell" and VT_UI8 5.
           cells.push_back(i % 3 == 0 ? Of<LONG>(VT_I4, i) : i % 3 == 1 ? Str(L"cell") : Of<ULONGLONG>(VT_UI8, i));
         }
         // Counts of 2 and 3 match the six cells, and the lower bounds -2 and 5 differ so that
         // swapped dimensions would be noticed.
         return Array(VT_VARIANT, {{-2, 2}, {5, 3}}, std::move(cells));
       }, nullptr},
      {"array_empty", [] { return Array(VT_VARIANT, {{0, 0}}, {}); }, nullptr},
      {"array_empty_2d", [] { return Array(VT_I4, {{3, 4}, {1, 0}}, {}); }, nullptr},
      {"array_8_dimensions", [] {
         // Eight dimensions is the most the codec accepts; another test has nine refused. With a
         // count of 1 throughout, a single element fills the array.
         Variant x = Of<LONG>(VT_I4, 8);
         return Array(VT_I4, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {-7, 1}}, List({&x}));
       }, nullptr},
      {"array_nested", [] {
         Variant inner1 = Of<LONG>(VT_I4, 1), inner2 = Scalar(VT_NULL);
         // Three arrays deep: the outer one holds the middle one and a VT_EMPTY, and the middle
         // one holds this. The VT_EMPTY after the nested array checks that reading resumes at the
         // right place.
         Variant inner = Array(VT_VARIANT, {{0, 2}}, List({&inner1, &inner2}));
         Variant middle = Array(VT_VARIANT, {{1, 1}}, List({&inner}));
         Variant e = Scalar(VT_EMPTY);
         return Array(VT_VARIANT, {{0, 2}}, List({&middle, &e}));
       }, nullptr},
  };
}

TEST(VariantCodec, EveryTypeSurvivesACallRoundTrip) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Variant sent = c.make();
    // Without an expect function the reference is a copy of the value that is sent, not a second
    // call of make.
    const Variant expected = c.expect ? c.expect() : Variant::CopyOf(*sent);
    const Variant got = RoundTrip(*sent);
    EXPECT_EQ(Difference(*expected, *got), "") << c.name;
  }
}

// A call's result carrying `value`, through DecodeMessage and through the
// general decoder alone: both read the same message, which is `expected`.
// Returns whether the one-pass reading of array results took the frame.
bool ResultDecodesAsGeneral(const VARIANT& value, const VARIANT& expected) {
  std::string frame;
  // S_FALSE is 1, so a decoder that dropped the HRESULT and left a zero behind would not pass.
  EXPECT_EQ(AppendCallResult(77, S_FALSE, value, &frame), S_OK);
  // Three separate messages, so that nothing left by one decode can make another look right.
  Message m, general, probe;
  std::string why, generalWhy, probeWhy;
  EXPECT_TRUE(DecodeMessage(BodyOf(frame), &m, &why)) << why;
  EXPECT_TRUE(detail::DecodeMessageGeneral(BodyOf(frame), &general, &generalWhy)) << generalWhy;
  EXPECT_EQ(m.kind, Message::Kind::kResponse);
  EXPECT_EQ(m.msgid, 77u);
  EXPECT_EQ(m.hresult, S_FALSE);
  EXPECT_EQ(general.msgid, 77u);
  EXPECT_EQ(general.hresult, S_FALSE);
  EXPECT_EQ(Difference(expected, *m.payload), "");
  EXPECT_EQ(Difference(*general.payload, *m.payload), "");
  // DecodeMessage gives no sign of which path it took, so the one-pass reader is called once more
  // by itself and its status is returned. What it put into probe is not compared here.
  return detail::DecodeArrayResult(BodyOf(frame), &probe, &probeWhy) == detail::ArrayResult::kDecoded;
}

// The one-pass reading of a call's array result gives what the general
// decoder gives, for every value as an element of a VT_VARIANT array, beside
// a data reply's columns, and in a typed array of its own type; it takes
// every array of scalars except those of DECIMALs and of strings that are not
// valid UTF-16 (which travel as exts it leaves to the general decoder).
TEST(VariantCodec, ArrayResultsReadInOnePassAsTheGeneralDecoderReadsThem) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Variant sent = c.make();
    const Variant expected = c.expect ? c.expect() : Variant::CopyOf(*sent);
    const std::string name = c.name;
    const bool array = (sent->vt & VT_ARRAY) != 0;
    // rfind with position 0 tests a prefix, so != 0 reads as "does not start with". An array is
    // excluded because wrapping it in another array nests it, and the one-pass reader takes arrays
    // of scalars.
    const bool oneShot = !array && name.rfind("decimal", 0) != 0 && name.rfind("bstr_unpaired", 0) != 0 &&
                         name != "bstr_high_at_end";
    // The value itself: an array one is taken when its elements are scalars.
    ResultDecodesAsGeneral(*sent, *expected);
    auto wrap = [&](const Variant& v) {
      // The value sits between a VT_UI8 and a VT_R8, so a reader that takes too many or too few
      // bytes for it spoils the price after it. It is copied first because v is still needed by
      // the caller.
      Variant key = Of<ULONGLONG>(VT_UI8, 1ull << 40), price = Of<double>(VT_R8, -0.5), copy = Variant::CopyOf(*v);
      return Array(VT_VARIANT, {{0, 3}, {-1, 1}}, List({&key, &copy, &price}));
    };
    EXPECT_EQ(ResultDecodesAsGeneral(*wrap(sent), *wrap(expected)), oneShot);
    // VT_EMPTY and VT_NULL are not element types a SAFEARRAY can have, so they are tested inside a
    // VT_VARIANT array alone.
    if (!array && sent->vt != VT_EMPTY && sent->vt != VT_NULL) {
      Variant a = Variant::CopyOf(*sent), b = Variant::CopyOf(*expected);
      // The element type is the value's own. A null BSTR is sent here in its original form and
      // compared with the empty string it turns into.
      const Variant typed = Array(sent->vt, {{5, 1}}, List({&a}));
      const Variant typedExpected = Array(expected->vt, {{5, 1}}, List({&b}));
      EXPECT_EQ(ResultDecodesAsGeneral(*typed, *typedExpected), oneShot);
    }
  }
}

// Inside an array each scalar takes exactly the bytes it takes alone (the
// elements are written without the packer), integers in the packer's
// smallest form at each boundary.
TEST(VariantCodec, ArrayElementsTakeTheBytesOfLoneValues) {
  std::vector<Variant> values;
  for (const Case& c : Cases()) {
    Variant v = c.make();
    if ((v->vt & VT_ARRAY) == 0) values.push_back(std::move(v));
  }
  // The values stand on both sides of the points where MessagePack changes width: -32 and 127
  // still fit one byte, -33 and 128 need a byte more, and the next steps come after -128, 255,
  // -32768 and 65535.
  const LONG edges[] = {std::numeric_limits<LONG>::min(), -32769, -32768, -129, -128, -33, -32, -1, 0, 127, 128, 255,
                        256, 65535, 65536, std::numeric_limits<LONG>::max()};
  for (LONG i : edges) values.push_back(Of<LONG>(VT_I4, i));
  auto packed = [](const VARIANT& v) {
    std::string out;
    PackBuffer buffer(&out);
    Packer pk(buffer);
    EXPECT_EQ(PackVariant(pk, v), S_OK);
    return out;
  };
  for (const Variant& v : values) {
    // The edge integers have no case name, so the packed bytes serve as the label.
    SCOPED_TRACE(ToHex(packed(*v)));
    const std::string alone = packed(*v);
    // One copy for each place the value goes: two elements of the VT_VARIANT array and one of the
    // typed array.
    Variant a = Variant::CopyOf(*v), b = Variant::CopyOf(*v), c = Variant::CopyOf(*v);
    // [12, [[0, 2]], [v, v]]: the elements are the array's last bytes.
    const std::string inVariants = packed(*Array(VT_VARIANT, {{0, 2}}, List({&a, &b})));
    // Elements come last in an array, so its tail must be the lone bytes twice over. For -33,
    // which packs as d0 df, the array ends in d0 df d0 df.
    EXPECT_EQ(ToHex(inVariants.substr(inVariants.size() - 2 * alone.size())), ToHex(alone + alone));
    if (v->vt != VT_EMPTY && v->vt != VT_NULL) {
      const std::string typed = packed(*Array(v->vt, {{0, 1}}, List({&c})));
      // A typed array repeats the element's own tag too, although its header already names the
      // type, so the last bytes are the same as those of the lone value.
      EXPECT_EQ(ToHex(typed.substr(typed.size() - alone.size())), ToHex(alone));
    }
  }
}

// MeasureVariant is what the batcher cuts its batches by: it must give the
// encoder's exact size for every value, and fail where the encoder fails.
TEST(VariantCodec, MeasureAgreesWithTheEncoder) {
  // Runs the encoder and the measurer from the same starting depth and compares the HRESULT first,
  // then the size.
  auto check = [](const VARIANT& v, uint32_t depth) {
    std::string out;
    PackBuffer buffer(&out);
    Packer pk(buffer);
    const HRESULT packed = PackVariant(pk, v, depth);
    // An arbitrary mark that no outcome should produce by chance: if measuring fails it must still
    // be there, which shows that the output is not written on failure.
    size_t measured = 12345;
    EXPECT_EQ(MeasureVariant(v, depth, &measured), packed);
    EXPECT_EQ(measured, SUCCEEDED(packed) ? out.size() : size_t{12345});
  };
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Variant v = c.make();
    check(*v, 0);
    // Depth 4 stands for a value that already sits inside other containers, so the nesting limit
    // is counted from there while the size stays that of the value.
    check(*v, 4);
  }
  // One value whose type has no wire form and one whose type has but whose scale is over 28; both
  // must fail alike in the measurer and the encoder.
  const Variant refused[] = {Scalar(VT_DISPATCH), Dec(29, 0, 0, 0)};
  for (const Variant& v : refused) check(*v, 0);
}

TEST(VariantCodec, DeepestNestingThatFitsTravelsAndOneMoreDoesNot) {
  // The payload sits two levels down; each VT_VARIANT array adds two.
  auto nest = [](int levels) {
    Variant v = Of<LONG>(VT_I4, 42);
    for (int i = 0; i < levels; ++i) {
      // The value is moved out first, so that v is free to receive the array that now holds it.
      // With levels at 0 the loop does not run and the bare 42 is returned.
      Variant inner = std::move(v);
      v = Array(VT_VARIANT, {{0, 1}}, List({&inner}));
    }
    return v;
  };
  // Takes off the two levels above the payload and the one for the bound pair, then allows two for
  // each array. A limit of 32, for example, gives (32 - 3) / 2 = 14, the remainder being dropped.
  const int fits = (static_cast<int>(kMaxDepth) - 2 - 1) / 2;  // the last array's bound pair is 3 down
  const Variant deepest = nest(fits);
  EXPECT_EQ(Difference(*deepest, *RoundTrip(*deepest)), "");
  const Variant deeper = nest(fits + 1);
  std::string frame = "keep";
  EXPECT_EQ(AppendCall(1, L"Echo", *deeper, &frame), E_INVALIDARG);
  EXPECT_EQ(frame, "keep");
}

TEST(VariantCodec, TypesWithoutAWireFormFailAndWriteNothing) {
  struct Bad {
    const char* name;
    std::function<Variant()> make;
    // DISP_E_BADVARTYPE is expected where the type has no mapping, E_INVALIDARG where the type is
    // fine but the value breaks a rule.
    HRESULT hr;
  };
  // The array of VT_UNKNOWN has no elements, so it must be refused for its element type and not on
  // meeting a bad element.
  const Bad bad[] = {
      {"dispatch", [] { return Scalar(VT_DISPATCH); }, DISP_E_BADVARTYPE},
      {"unknown", [] { return Scalar(VT_UNKNOWN); }, DISP_E_BADVARTYPE},
      {"array_of_unknown", [] { return Array(VT_UNKNOWN, {{0, 0}}, {}); }, DISP_E_BADVARTYPE},
      {"dispatch_inside_a_variant_array", [] {
         // The outer array can be mapped, so the failure is found inside it, when a writer may
         // already have produced bytes that have to be taken back.
         Variant x = Scalar(VT_DISPATCH);
         return Array(VT_VARIANT, {{0, 1}}, List({&x}));
       }, DISP_E_BADVARTYPE},
      // A DECIMAL no peer could read back: the scale over 28, a sign byte
      // other than 0 and 0x80.
      {"decimal_scale_29", [] { return Dec(29, 0, 0, 1); }, E_INVALIDARG},
      {"decimal_sign_1", [] { return Dec(0, 1, 0, 1); }, E_INVALIDARG},
      {"decimal_bad_in_an_array", [] {
         // The good element comes first, so that the encoder is part of the way through the array
         // when it meets the sign byte 0x7F.
         Variant good = Dec(0, 0, 0, 1), wrong = Dec(0, 0x7F, 0, 1);
         return Array(VT_DECIMAL, {{0, 2}}, List({&good, &wrong}));
       }, E_INVALIDARG},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Variant v = b.make();
    std::string frame = "keep";
    // All four carriers share one buffer that is not reset in between, so the check after them
    // shows that none of them left anything behind.
    EXPECT_EQ(AppendCall(1, L"Echo", *v, &frame), b.hr);
    EXPECT_EQ(AppendSend(L"Echo", *v, &frame), b.hr);
    EXPECT_EQ(AppendCallback(L"svc", L"Tick", *v, &frame), b.hr);
    EXPECT_EQ(AppendCallResult(1, S_OK, *v, &frame), b.hr);
    EXPECT_EQ(frame, "keep");
  }
  // Flags that make a type unmappable, kept apart: an owner would clear them.
  LONG target = 5;
  VARIANT byref;
  VariantInit(&byref);
  // VT_I4 by itself maps; it is the by-reference flag that makes the type unmappable. The same
  // holds for VT_DECIMAL below, where the number is pointed to and not stored in place.
  byref.vt = VT_BYREF | VT_I4;
  byref.plVal = &target;
  std::string frame;
  EXPECT_EQ(AppendCall(1, L"Echo", byref, &frame), DISP_E_BADVARTYPE);
  DECIMAL value = {};
  byref.vt = VT_BYREF | VT_DECIMAL;
  byref.pdecVal = &value;
  EXPECT_EQ(AppendCall(1, L"Echo", byref, &frame), DISP_E_BADVARTYPE);
  VARIANT record;
  VariantInit(&record);
  record.vt = VT_RECORD;
  // VariantInit promises nothing about the union, so both pointers are set by hand. The refusal
  // has to come from the type, since there is no record to look at.
  record.pvRecord = nullptr;
  record.pRecInfo = nullptr;
  EXPECT_EQ(AppendCall(1, L"Echo", record, &frame), DISP_E_BADVARTYPE);
  EXPECT_EQ(frame, "");
}

TEST(VariantCodec, ArraysOverEightDimensionsAndBodiesOverAFrameFail) {
  // Every dimension has a count of 1, so there is still one element and the number of dimensions
  // is the only thing wrong.
  std::vector<std::pair<LONG, ULONG>> nine(9, {0, 1});
  Variant x = Of<LONG>(VT_I4, 1);
  const Variant wide = Array(VT_I4, nine, List({&x}));
  std::string frame = "keep";
  EXPECT_EQ(AppendCall(1, L"Echo", *wide, &frame), E_INVALIDARG);
  // The text alone is as long as the largest body, so the bytes around it push it over.
  const Variant big = Str(std::wstring(kMaxFrameBytes, L'x'));
  EXPECT_EQ(AppendCall(1, L"Echo", *big, &frame), E_INVALIDARG);
  EXPECT_EQ(frame, "keep");
  // A body of exactly the maximum is fine: the string plus 19 bytes.
  const Variant over = Str(std::wstring(kMaxFrameBytes - 18, L'x'));
  EXPECT_EQ(AppendCall(1, L"Echo", *over, &frame), E_INVALIDARG);
  EXPECT_EQ(frame, "keep");
  // The 19 bytes are 94 00 01 (3), "call" with its header (5), the params array 92 (1), "Echo"
  // with its header (5) and the five-byte header of a long string. Taking off 18 instead, as
  // above, makes the body one byte too long.
  const Variant fits = Str(std::wstring(kMaxFrameBytes - 19, L'x'));
  ASSERT_EQ(AppendCall(1, L"Echo", *fits, &frame), S_OK);
  // The 4 is the length of "keep", which is still at the front since the frame was appended to it.
  EXPECT_EQ(frame.size(), 4 + kFrameHeaderBytes + kMaxFrameBytes);
}

TEST(VariantCodec, UnpackVariantReadsOneValueAndAdvances) {
  // 7, then "hi", then an ext 3 (VT_UI4 1): three values back to back.
  const std::string bytes = Hex("07 a2 68 69 d6 03 00 00 00 01");
  // The offset goes in and out: each successful call moves it past the value it read, here to 1,
  // then 4, then 10, so the calls can be chained.
  size_t offset = 0;
  std::string why;
  Variant a, b, c, d;
  ASSERT_TRUE(UnpackVariant(bytes.data(), bytes.size(), &offset, a.get(), &why)) << why;
  EXPECT_EQ(offset, 1u);
  ASSERT_TRUE(UnpackVariant(bytes.data(), bytes.size(), &offset, b.get(), &why)) << why;
  EXPECT_EQ(offset, 4u);
  ASSERT_TRUE(UnpackVariant(bytes.data(), bytes.size(), &offset, c.get(), &why)) << why;
  EXPECT_EQ(offset, bytes.size());
  EXPECT_EQ(Difference(*a, *Of<LONG>(VT_I4, 7)), "");
  EXPECT_EQ(Difference(*b, *Str(L"hi")), "");
  EXPECT_EQ(Difference(*c, *Of<ULONG>(VT_UI4, 1)), "");
  // With no bytes left there is no value to read, which is a failure and not an empty VARIANT
  // returned as a success.
  EXPECT_FALSE(UnpackVariant(bytes.data(), bytes.size(), &offset, d.get(), &why));
  EXPECT_EQ(offset, bytes.size());
  // A failure leaves the offset and an empty VARIANT, even mid-array.
  const std::string partial = Hex("93 0c 91 92 00 02 92 a1 78 c1");
  offset = 0;
  // The array promises two elements. The first, "x", is read, and then comes c1, a byte
  // MessagePack leaves unused. The half-filled array has to be dropped, not handed out.
  EXPECT_FALSE(UnpackVariant(partial.data(), partial.size(), &offset, d.get(), &why));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(d->vt, VT_EMPTY);
}

TEST(VariantCodec, PackVariantWritesTheDocumentedBytes) {
  auto pack = [](const VARIANT& v) {
    std::string out;
    PackBuffer buffer(&out);
    Packer pk(buffer);
    EXPECT_EQ(PackVariant(pk, v), S_OK);
    return ToHex(out);
  };
  EXPECT_EQ(pack(*Scalar(VT_EMPTY)), "c0");
  EXPECT_EQ(pack(*Scalar(VT_NULL)), "c7 00 01");
  EXPECT_EQ(pack(*Of<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE)), "c3");
  EXPECT_EQ(pack(*Of<LONG>(VT_I4, -1)), "ff");
  // 300 is 0x012c. A positive VT_I4 uses the unsigned forms, as the packer picks the shortest
  // encoding.
  EXPECT_EQ(pack(*Of<LONG>(VT_I4, 300)), "cd 01 2c");
  EXPECT_EQ(pack(*Of<double>(VT_R8, 1.5)), "cb 3f f8 00 00 00 00 00 00");
  // The string header counts UTF-8 bytes, so two characters give a length of 3.
  EXPECT_EQ(pack(*Str(L"h\u00e9")), "a3 68 c3 a9");
  // A lone surrogate sends the whole string as ext type 7, its UTF-16 code units in big-endian
  // order. Two units are four bytes and fit the fixed-size form d6.
  EXPECT_EQ(pack(*Str(std::wstring(1, wchar_t(0xD800)) + L"A")), "d6 07 d8 00 00 41");
  // Three code units make six bytes, for which MessagePack has no fixed-size ext, so the form with
  // an explicit length is used: c7 06 07.
  EXPECT_EQ(pack(*Str(std::wstring(1, wchar_t(0xD800)) + L"\U0001F600")), "c7 06 07 d8 00 d8 3d de 00");
  EXPECT_EQ(pack(*Of<SCODE>(VT_ERROR, DISP_E_OVERFLOW)), "d6 02 80 02 00 0a");
  EXPECT_EQ(pack(*Of<ULONG>(VT_UI4, 1)), "d6 03 00 00 00 01");
  EXPECT_EQ(pack(*Of<ULONGLONG>(VT_UI8, 1)), "d7 04 00 00 00 00 00 00 00 01");
  EXPECT_EQ(pack(*Of<LONGLONG>(VT_I8, -2)), "d7 05 ff ff ff ff ff ff ff fe");
  EXPECT_EQ(pack(*Of<DATE>(VT_DATE, 1.0)), "d7 06 3f f0 00 00 00 00 00 00");
  EXPECT_EQ(pack(*Of<CHAR>(VT_I1, -2)), "d4 08 fe");
  EXPECT_EQ(pack(*Of<BYTE>(VT_UI1, 200)), "d4 09 c8");
  EXPECT_EQ(pack(*Of<SHORT>(VT_I2, -2)), "d5 0a ff fe");
  EXPECT_EQ(pack(*Of<USHORT>(VT_UI2, 0x1234)), "d5 0b 12 34");
  EXPECT_EQ(pack(*Of<INT>(VT_INT, -2)), "d6 0c ff ff ff fe");
  EXPECT_EQ(pack(*Of<UINT>(VT_UINT, 1)), "d6 0d 00 00 00 01");
  EXPECT_EQ(pack(*Of<LONGLONG>(VT_CY, 15000)), "d7 0e 00 00 00 00 00 00 3a 98");  // 1.5
  // The sixteen bytes are two zero bytes, the scale, the sign, the high 32 bits and the low 64
  // bits, the integers big-endian. Here that is scale 02, sign 80 and 0x7b, which is 123.
  EXPECT_EQ(pack(*Dec(2, DECIMAL_NEG, 0, 123)), "d8 0f 00 00 02 80 00 00 00 00 00 00 00 00 00 00 00 7b");  // -1.23
  EXPECT_EQ(pack(*Dec(0, 0, 0x01020304u, 0x05060708090a0b0cull)),
            "d8 0f 00 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c");
  EXPECT_EQ(pack(*Of<FLOAT>(VT_R4, 1.5f)), "d6 10 3f c0 00 00");
  Variant s1 = Of<SHORT>(VT_I2, 1), s2 = Of<SHORT>(VT_I2, -1);
  // Knowing the element type from the header does not shorten the elements: each VT_I2 still has
  // its own ext tag, d5 0a.
  EXPECT_EQ(pack(*Array(VT_I2, {{0, 2}}, List({&s1, &s2}))), "93 02 91 92 00 02 92 d5 0a 00 01 d5 0a ff ff");
  Variant a = Of<LONG>(VT_I4, 1), b = Str(L"a"), c = Scalar(VT_EMPTY), d = Of<VARIANT_BOOL>(VT_BOOL, 0);
  // Two bound pairs are followed by one flat list of four elements, so the dimensions are not
  // nested on the wire.
  EXPECT_EQ(pack(*Array(VT_VARIANT, {{1, 2}, {0, 2}}, List({&a, &b, &c, &d}))),
            "93 0c 92 92 01 02 92 00 02 94 01 a1 61 c0 c2");
}

}  // namespace

#if !defined(_WIN32)
#include "ovlen_standin.h"
#endif

namespace {

using namespace ovlen::wire;
using namespace wire_test;

// Failing BSTR and SAFEARRAY allocations at every point of a decode reject
// the message and leak nothing; a failing array access fails the encode.
// Needs the stand-in's failure injection (skipped on the Windows build).
TEST(VariantCodec, FailedOleAllocationsRejectCleanly) {
#if defined(OVLEN_HAVE_STANDIN)
  using ovlen::standin::GetLiveObjects;
  ovlen::ole::Variant s1 = Str(L"one"), s2 = Str(L"two"), n = Scalar(VT_I4);
  ovlen::ole::Variant inner = Array(VT_BSTR, {{0, 2}}, List({&s1, &s2}));
  ovlen::ole::Variant s3 = Str(L"three");
  // Decoding this needs three BSTRs ("one", "two", "three") and two arrays, the counts passed to
  // failEach below. The number at the end needs no allocation of its own.
  const ovlen::ole::Variant payload = Array(VT_VARIANT, {{0, 3}}, List({&inner, &s3, &n}));
  // Each allocation of decoding `frame` fails in turn, until all succeed:
  // `bstrs` and `arrays` of them.
  auto failEach = [&](const std::string& frame, const VARIANT& expected, int bstrs, int arrays) {
    for (const char* api : {"SysAllocStringLen", "SafeArrayCreate"}) {
      // Counts the allocations let through before the failing one. For three strings the runs with
      // 0, 1 and 2 fail; with 3 the failure is not reached, the decode succeeds and the loop ends
      // with after equal to 3.
      int after = 0;
      for (;; ++after) {
        SCOPED_TRACE(std::string(api) + " after " + std::to_string(after));
        const auto before = GetLiveObjects();
        ovlen::standin::InjectFailure(api, 1, after);
        Message m;
        std::string why;
        const bool ok = DecodeMessage(BodyOf(frame), &m, &why);
        // No pending failure means that the injected one was used up during the decode. This is
        // read before ClearFailures, which would wipe the answer.
        const bool injected = ovlen::standin::PendingFailures(api) == 0;
        // A failure left armed would strike a later allocation outside the decode, so it is
        // cleared before the comparison and before the loop can be left.
        ovlen::standin::ClearFailures();
        if (!injected) {
          EXPECT_TRUE(ok) << why;
          EXPECT_EQ(Difference(expected, *m.payload), "");
          break;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find("out of memory"), std::string::npos) << why;
        EXPECT_EQ(m.payload->vt, VT_EMPTY);
        // The message is still alive here, but its payload is empty, so a higher count than before
        // means that the decoder kept a string or array it had already built.
        EXPECT_EQ(GetLiveObjects().bstrs, before.bstrs);
        EXPECT_EQ(GetLiveObjects().safearrays, before.safearrays);
      }
      // The loop's final count is the number of allocations, so this also fails if the decoder
      // starts to allocate more often than it needs to.
      EXPECT_EQ(after, std::string(api) == "SafeArrayCreate" ? arrays : bstrs) << api;
    }
  };
  std::string frame;
  ASSERT_EQ(AppendCall(1, L"Echo", *payload, &frame), S_OK);
  failEach(frame, *payload, 3, 2);
  // A call's result of scalars and strings, read in one pass: one array,
  // then a BSTR per string.
  ovlen::ole::Variant k = Scalar(VT_UI8), t1 = Str(L"\u00e9t\u00e9"), t2 = Str(L"two");
  const ovlen::ole::Variant bulk = Array(VT_VARIANT, {{0, 3}}, List({&k, &t1, &t2}));
  std::string result;
  ASSERT_EQ(AppendCallResult(2, S_OK, *bulk, &result), S_OK);
  failEach(result, *bulk, 2, 1);
  // One access is let through and the next fails, so the encoder is stopped after it has started
  // on the payload. The output must still read "keep".
  ovlen::standin::InjectFailure("SafeArrayAccessData", 1, 1);
  std::string out = "keep";
  EXPECT_TRUE(FAILED(AppendCall(1, L"Echo", *payload, &out)));
  ovlen::standin::ClearFailures();
  EXPECT_EQ(out, "keep");
#else
  GTEST_SKIP() << "needs the stand-in's failure injection";
#endif
}

}  // namespace
