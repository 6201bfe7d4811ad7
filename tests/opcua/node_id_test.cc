// Node ids in the text notation: every form the notation has, and the
// texts that are not node ids, refused with BadNodeIdInvalid.
#include "opcua/node_id.h"

#include <gtest/gtest.h>

namespace tillport::opcua {
namespace {

// The text defaults to empty for kinds that do not use it: guid_id below sets the guid field
// instead.
NodeId make(std::uint16_t ns, NodeId::Kind kind, std::string text = {}) {
  NodeId n;
  n.namespace_index = ns;
  n.kind = kind;
  n.text = std::move(text);
  return n;
}

struct ValidCase {
  const char* name;
  const char* text;
  NodeId id;
  const char* canonical;  // to_string's form
};

class ValidNodeId : public ::testing::TestWithParam<ValidCase> {};

// The printed form may differ from the input, as "5" prints as "i=5". The last check therefore
// asks only that the canonical text names the same node.
TEST_P(ValidNodeId, ParsesAndPrintsBack) {
  const ValidCase& c = GetParam();
  NodeId id = parse_node_id(c.text);
  EXPECT_EQ(id, c.id);
  EXPECT_EQ(to_string(id), c.canonical);
  EXPECT_EQ(parse_node_id(to_string(id)), id);
}

// The first three groups of the text are numbers. The fourth and fifth, 954F and F2A9603DB28A,
// together fill the eight-byte array in the order they are written.
NodeId guid_id() {
  NodeId n = make(2, NodeId::Kind::guid);
  n.guid = Guid{0x09087E75, 0x8E5E, 0x499B, {0x95, 0x4F, 0xF2, 0xA9, 0x60, 0x3D, 0xB2, 0x8A}};
  return n;
}

// Namespace 0 is left out in printing, and a Guid prints in small letters. After "s=" the rest is
// taken whole, so "a;b=c" is one identifier and not a new field. "AP8=" decodes to 00 FF, and that
// string needs its explicit length because it begins with a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValidNodeId,
    ::testing::Values(
        ValidCase{"BareNumber", "5", NodeId::number(0, 5), "i=5"},
        ValidCase{"BareZero", "0", NodeId::number(0, 0), "i=0"},
        ValidCase{"NumericNamespaceZero", "i=85", NodeId::number(0, 85), "i=85"},
        ValidCase{"Numeric", "ns=1;i=1001", NodeId::number(1, 1001), "ns=1;i=1001"},
        ValidCase{"LargestNumbers", "ns=65535;i=4294967295", NodeId::number(65535, 4294967295u),
                  "ns=65535;i=4294967295"},
        ValidCase{"String", "ns=1;s=Line.Speed", make(1, NodeId::Kind::string, "Line.Speed"),
                  "ns=1;s=Line.Speed"},
        ValidCase{"StringWithSemicolonsAndEquals", "ns=3;s=a;b=c",
                  make(3, NodeId::Kind::string, "a;b=c"), "ns=3;s=a;b=c"},
        ValidCase{"StringWithoutNamespace", "s=x", make(0, NodeId::Kind::string, "x"), "s=x"},
        ValidCase{"Guid", "ns=2;g=09087E75-8E5E-499B-954F-F2A9603DB28A", guid_id(),
                  "ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a"},
        ValidCase{"Opaque", "ns=1;b=AQID", make(1, NodeId::Kind::opaque, "\x01\x02\x03"),
                  "ns=1;b=AQID"},
        ValidCase{"OpaquePadded",
                  "b=AP8=", make(0, NodeId::Kind::opaque, std::string("\x00\xFF", 2)), "b=AP8="}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  const char* text;
};

class InvalidNodeId : public ::testing::TestWithParam<InvalidCase> {};

// The status alone would not tell a user which setting was wrong, so the message must also quote
// the refused text.
TEST_P(InvalidNodeId, IsRefusedAsBadNodeIdInvalid) {
  try {
    parse_node_id(GetParam().text);
    FAIL() << "parsed";
  } catch (const OpcUaError& e) {
    EXPECT_EQ(e.status(), kBadNodeIdInvalid);
    EXPECT_NE(std::string(e.what()).find(GetParam().text), std::string::npos) << e.what();
  }
}

// 4294967296 and 65536 each lie one above the largest number and namespace accepted in the valid
// cases. "12a" begins with a good number, so the parser must insist on using up the whole text.
// "AQI" lacks the padding that would bring it to four characters, and blanks are not trimmed. The
// namespace URI form is refused too: only an index can name a namespace.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidNodeId,
    ::testing::Values(
        InvalidCase{"Empty", ""}, InvalidCase{"Word", "Speed"}, InvalidCase{"NegativeNumber", "-5"},
        InvalidCase{"Fraction", "5.5"}, InvalidCase{"NumberTooLarge", "4294967296"},
        InvalidCase{"NamespaceTooLarge", "ns=65536;i=1"},
        InvalidCase{"NamespaceNotANumber", "ns=x;i=1"}, InvalidCase{"NoSemicolon", "ns=1"},
        InvalidCase{"UnknownKind", "ns=1;x=1"}, InvalidCase{"EmptyString", "ns=1;s="},
        InvalidCase{"NumericWithLetters", "ns=1;i=12a"},
        InvalidCase{"NumericWithBlank", "ns=1;i= 12"}, InvalidCase{"LeadingBlank", " ns=1;i=1"},
        InvalidCase{"ShortGuid", "g=09087E75-8E5E-499B-954F"},
        InvalidCase{"GuidNotHex", "g=0908XE75-8E5E-499B-954F-F2A9603DB28A"},
        InvalidCase{"BadBase64", "b=A*=="}, InvalidCase{"Base64NoPadding", "b=AQI"},
        InvalidCase{"NamespaceUri", "nsu=urn:x;i=1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tillport::opcua
