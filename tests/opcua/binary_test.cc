// The binary encoding: values survive a round trip in the standard's byte
// layout, and a decoder fed truncated, oversized or garbage bytes fails
// with DecodeError without reading past its input or allocating what a
// length merely claims.
#include "opcua/binary.h"

#include <gtest/gtest.h>

#include <limits>

namespace tillport::opcua {
namespace {

// Each int is narrowed to one char, so a case can mix numbers and character literals, and 0xFE
// becomes the single byte FE. Only the low eight bits survive: a value above 255 would be cut
// without a warning from the test, so wider values have to be spelled out byte by byte.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// The name becomes the suffix of the generated test's name, so it must be unique within the suite
// and hold only letters, digits and underscores. The wire text includes the leading type byte, not
// just the value.
struct ScalarCase {
  const char* name;
  Variant value;
  std::string wire;  // the variant's encoding
};

class VariantRoundTrip : public ::testing::TestWithParam<ScalarCase> {};

// The encoder is held against literal bytes before the decoder reads them back, so matching
// mistakes in the two cannot cancel out. Zero bytes remaining shows that the decoder took the type
// byte and the whole value.
TEST_P(VariantRoundTrip, EncodesToTheStandardLayoutAndBack) {
  const ScalarCase& c = GetParam();
  Encoder e;
  e.variant(c.value);
  EXPECT_EQ(e.bytes(), c.wire);
  Decoder d(e.bytes());
  EXPECT_EQ(d.variant(), c.value);
  EXPECT_EQ(d.remaining(), 0u);
}

// Numbers go low byte first: -300 is 0xFED4 and is sent as D4 FE, and 1.5f is 0x3FC00000 and ends
// in C0 3F. A string's length counts bytes, not characters, so "h" and a two-byte UTF-8 letter
// give 3. An empty string is still a String with length 0, while a null variant is the lone type
// byte 0.
INSTANTIATE_TEST_SUITE_P(
    TwelveTypes, VariantRoundTrip,
    ::testing::Values(
        ScalarCase{"Boolean", Variant::of(true), bytes({1, 1})},
        ScalarCase{"SByte", Variant::of(std::int8_t{-2}), bytes({2, 0xFE})},
        ScalarCase{"Byte", Variant::of(std::uint8_t{200}), bytes({3, 200})},
        ScalarCase{"Int16", Variant::of(std::int16_t{-300}), bytes({4, 0xD4, 0xFE})},
        ScalarCase{"UInt16", Variant::of(std::uint16_t{65535}), bytes({5, 0xFF, 0xFF})},
        ScalarCase{"Int32", Variant::of(std::int32_t{-1}), bytes({6, 0xFF, 0xFF, 0xFF, 0xFF})},
        ScalarCase{"UInt32", Variant::of(std::uint32_t{0x01020304}), bytes({7, 4, 3, 2, 1})},
        ScalarCase{"Int64", Variant::of(std::int64_t{std::numeric_limits<std::int64_t>::min()}),
                   bytes({8, 0, 0, 0, 0, 0, 0, 0, 0x80})},
        ScalarCase{"UInt64", Variant::of(std::uint64_t{0x0102030405060708}),
                   bytes({9, 8, 7, 6, 5, 4, 3, 2, 1})},
        ScalarCase{"Float", Variant::of(1.5f), bytes({10, 0, 0, 0xC0, 0x3F})},
        ScalarCase{"Double", Variant::of(-2.0), bytes({11, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
        ScalarCase{"String", Variant::of(std::string("h\xC3\xA9")),
                   bytes({12, 3, 0, 0, 0, 'h', 0xC3, 0xA9})},
        ScalarCase{"EmptyString", Variant::of(std::string()), bytes({12, 0, 0, 0, 0})},
        ScalarCase{"Null", Variant{}, bytes({0})}),
    [](const auto& info) { return std::string(info.param.name); });

struct NodeIdCase {
  const char* name;
  NodeId id;
  std::string wire;
};

// The text may hold raw bytes as well as characters, which is why the opaque case below starts
// from this helper and changes only the kind.
NodeId string_id(std::uint16_t ns, std::string text) {
  NodeId n;
  n.namespace_index = ns;
  n.kind = NodeId::Kind::string;
  n.text = std::move(text);
  return n;
}

class NodeIdEncoding : public ::testing::TestWithParam<NodeIdCase> {};

TEST_P(NodeIdEncoding, TakesTheMostCompactFormAndReadsBack) {
  const NodeIdCase& c = GetParam();
  Encoder e;
  e.node_id(c.id);
  EXPECT_EQ(e.bytes(), c.wire);
  Decoder d(e.bytes());
  EXPECT_EQ(d.node_id(), c.id);
  EXPECT_EQ(d.remaining(), 0u);
}

// The number and the namespace together decide the form. 85 in namespace 0 fits one byte and takes
// form 0; 1001 (0x03E9) in namespace 1 takes form 1, with a one-byte namespace and a two-byte
// number. Namespace 300 (0x012C) and 70000 (0x00011170) are both too large for that, so form 2
// spends two and four bytes on them.
INSTANTIATE_TEST_SUITE_P(
    Forms, NodeIdEncoding,
    ::testing::Values(
        NodeIdCase{"TwoByte", NodeId::number(0, 85), bytes({0, 85})},
        NodeIdCase{"FourByte", NodeId::number(1, 1001), bytes({1, 1, 0xE9, 0x03})},
        NodeIdCase{"Numeric", NodeId::number(300, 70000),
                   bytes({2, 0x2C, 0x01, 0x70, 0x11, 0x01, 0x00})},
        NodeIdCase{"String", string_id(1, "Ab"), bytes({3, 1, 0, 2, 0, 0, 0, 'A', 'b'})},
        NodeIdCase{"Guid",
                   [] {
                     // The first three Guid fields are numbers and go out low byte first, so
                     // 0x01020304 becomes 4 3 2 1 and 0x0506 becomes 6 5. The last eight bytes are
                     // an array and keep their order.
                     NodeId n;
                     n.kind = NodeId::Kind::guid;
                     n.namespace_index = 2;
                     n.guid = Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
                     return n;
                   }(),
                   bytes({4, 2, 0, 4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16})},
        NodeIdCase{"Opaque",
                   [] {
                     // The explicit length 2 is needed because the first byte is zero: built from
                     // the bare literal, the string would end before it and the case would encode
                     // no bytes.
                     NodeId n = string_id(5, std::string("\x00\xFF", 2));
                     n.kind = NodeId::Kind::opaque;
                     return n;
                   }(),
                   bytes({5, 5, 0, 2, 0, 0, 0, 0, 0xFF})}),
    [](const auto& info) { return std::string(info.param.name); });

// Skipped fields leave no trace in the result, so the proof that each was stepped over correctly
// is that the following parts still decode and that nothing remains at the end.
TEST(Decoder, ReadsWhatItDoesNotKeep) {
  // A data value with every field, whose value is an array of strings, then
  // a diagnostic info with every field and an inner one.
  Encoder e;
  // The mask has six bits set, one for each field that follows: the value, the status, two time
  // stamps and two picosecond counts. Each picosecond count comes directly after its own time
  // stamp.
  e.u8(0x3F);
  // 0x80 marks an array and 12 is the String type. The count 2 covers one real string and one null
  // string, so the skipping must also cope with an element that has a length field but no bytes.
  e.u8(0x80 | 12);
  e.i32(2);
  e.string("a");
  e.null_string();
  e.u32(0x80340000);  // status
  e.i64(1);           // source time stamp
  e.u16(2);           // source picoseconds
  e.i64(3);           // server time stamp
  e.u16(4);           // server picoseconds
  // Seven mask bits announce four Int32 fields, a string, a status code and an inner diagnostic
  // info. The inner one starts with its own mask, 0x01, and so holds a single Int32.
  e.u8(0x7F);
  for (int i = 0; i < 4; ++i) e.i32(i);
  e.string("more");
  e.u32(0x80000000);
  e.u8(0x01);
  e.i32(9);
  Decoder d(e.bytes());
  DataValue dv = d.data_value();
  ASSERT_TRUE(dv.value.has_value());
  // Type and array flag are kept although the elements are dropped. A caller can therefore tell an
  // array it cannot use from a null value.
  EXPECT_TRUE(dv.value->is_array);
  EXPECT_EQ(dv.value->type, BuiltinType::string);
  EXPECT_FALSE(dv.value->has_scalar());
  EXPECT_EQ(dv.status, 0x80340000u);
  d.skip_diagnostic_info();
  EXPECT_EQ(d.remaining(), 0u);
}

// The values lie back to back in one buffer, so skipping one byte too many or too few would make
// the next type byte come out wrong and fail the comparison of types.
TEST(Decoder, SkipsEveryBuiltinTypeItDoesNotReport) {
  Encoder e;
  e.u8(13);  // DateTime
  e.i64(5);
  e.u8(14);  // Guid
  e.guid(Guid{});
  e.u8(20);  // QualifiedName
  e.u16(1);
  e.string("q");
  e.u8(21);  // LocalizedText with locale and text
  e.u8(3);
  e.string("en");
  e.string("t");
  e.u8(22);  // ExtensionObject with a body
  e.extension_object(NodeId::number(0, 321), "xyz");
  e.u8(18);  // ExpandedNodeId with namespace URI and server index
  // The low bits choose the two-byte node id form, and the two high bits announce a namespace URI
  // and a server index. Both come after the id itself, here the number 7.
  e.u8(0xC0 | 0x00);
  e.u8(7);
  e.string("urn:x");
  e.u32(3);
  e.u8(24);  // a Variant in a Variant
  e.variant(Variant::of(std::int16_t{1}));
  Decoder d(e.bytes());
  // This list must stay in the order in which the values were written above, since each turn reads
  // the next one from the same decoder.
  for (BuiltinType t : {BuiltinType::date_time, BuiltinType::guid, BuiltinType::qualified_name,
                        BuiltinType::localized_text, BuiltinType::extension_object,
                        BuiltinType::expanded_node_id, BuiltinType::variant}) {
    Variant v = d.variant();
    EXPECT_EQ(v.type, t);
    EXPECT_FALSE(v.has_scalar());
  }
  EXPECT_EQ(d.remaining(), 0u);
}

struct MalformedCase {
  const char* name;
  std::string wire;  // read as a variant
};

class MalformedVariant : public ::testing::TestWithParam<MalformedCase> {};

// Only DecodeError passes. If a claimed length reached an allocation first, the resulting
// std::bad_alloc or std::length_error would fail the test.
TEST_P(MalformedVariant, FailsWithDecodeError) {
  Decoder d(GetParam().wire);
  EXPECT_THROW(d.variant(), DecodeError);
}

// Each byte 24 opens a variant whose value is another variant, and the final 0 is a null variant
// that ends the chain. Depth 3 gives 24 24 24 0. The bytes are well formed at any depth, so only
// the nesting limit can make them fail.
std::string nested_variants(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += static_cast<char>(24);
  out += static_cast<char>(0);
  return out;
}

// Lengths are signed: -1 means null, so the negative cases use FE FF FF FF, which is -2. Null
// elements take no bytes at all, so comparing the count with the bytes left cannot bound
// ArrayOfNulls. DimensionsBeyondMessage holds a complete one-byte array first, so the failure must
// come from the dimension count. DimensionsOnAScalar sets 0x40 without the array bit 0x80.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedVariant,
    ::testing::
        Values(
            MalformedCase{"Empty", ""}, MalformedCase{"UnknownType", bytes({26})},
            MalformedCase{"TruncatedInt32", bytes({6, 1, 2})},
            MalformedCase{"NegativeStringLength", bytes({12, 0xFE, 0xFF, 0xFF, 0xFF})},
            MalformedCase{"StringLongerThanMessage", bytes({12, 5, 0, 0, 0, 'a'})},
            MalformedCase{"HugeStringLength", bytes({12, 0xFF, 0xFF, 0xFF, 0x7F})},
            // Two billion Int32 elements claimed in a handful of bytes.
            MalformedCase{"HugeArray", bytes({0x80 | 6, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4})},
            MalformedCase{"ArrayOfNulls", bytes({0x80, 0xFF, 0xFF, 0xFF, 0x7F})},
            MalformedCase{"NegativeArrayLength", bytes({0x80 | 3, 0xFE, 0xFF, 0xFF, 0xFF})},
            MalformedCase{"DimensionsOnAScalar", bytes({0x40 | 3, 1})},
            MalformedCase{
                "DimensionsBeyondMessage",
                bytes({0xC0 | 3, 1, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0x7F})},
            MalformedCase{"UnknownNodeIdForm", bytes({17, 6, 0})},
            MalformedCase{"UnknownExtensionObjectEncoding", bytes({22, 0, 0, 3})},
            MalformedCase{"NestedTooDeep", nested_variants(kMaxDecodeDepth + 2)},
            MalformedCase{
                "DeepDiagnosticInfo",
                [] {
                  // Type 25 is a diagnostic info, and the mask 0x40 says that it holds nothing but
                  // an inner one. After a hundred of these an empty mask closes the chain, so the
                  // depth is the only thing wrong with it.
                  std::string s = bytes({25});
                  for (int i = 0; i < 100; ++i) s += static_cast<char>(0x40);
                  return s + static_cast<char>(0);
                }()}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is 17 bytes long: one mask byte, twelve for the string variant and four for the
// status. Every cut from 0 to 16 bytes must fail, wherever it falls. The uncut read at the end
// shows that the failures come from the cutting and not from the value.
TEST(Decoder, EveryTruncationOfAValidValueFails) {
  Encoder e;
  e.u8(0x01 | 0x02);
  e.variant(Variant::of(std::string("a value")));
  e.u32(0);
  const std::string whole = e.bytes();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Decoder d(std::string_view(whole).substr(0, n));
    EXPECT_THROW(d.data_value(), DecodeError) << "cut after " << n << " bytes";
  }
  Decoder d(whole);
  EXPECT_NO_THROW(d.data_value());
}

TEST(Decoder, NestingWithinTheLimitIsRead) {
  const std::string wire = nested_variants(kMaxDecodeDepth - 1);
  Decoder d(wire);
  EXPECT_EQ(d.variant().type, BuiltinType::variant);
}

// Three elements of four bytes need twelve, and only eight are left, so the length is refused
// before any element is read. A length of -1 stands for a null array and comes back as 0, the same
// as an empty one.
TEST(Decoder, ArrayLengthIsCheckedAgainstTheElementSize) {
  Encoder e;
  e.i32(3);
  e.u32(1);
  e.u32(2);  // room for two four-byte elements, not three
  Decoder d(e.bytes());
  EXPECT_THROW(d.array_length(4), DecodeError);
  const std::string null_length = bytes({0xFF, 0xFF, 0xFF, 0xFF});
  Decoder null_array(null_length);
  EXPECT_EQ(null_array.array_length(4), 0u);
}

// The first variant still holds a valid Int32, so the array flag alone must cause the refusal. The
// second has a type from the group the decoder skips without reporting a value.
TEST(Encoder, RefusesWhatItCannotSend) {
  Encoder e;
  Variant array = Variant::of(std::int32_t{1});
  array.is_array = true;
  EXPECT_THROW(e.variant(array), OpcUaError);
  Variant date;
  date.type = BuiltinType::date_time;
  EXPECT_THROW(e.variant(date), OpcUaError);
}

}  // namespace
}  // namespace tillport::opcua
