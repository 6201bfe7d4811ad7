// The OPC UA write plugin without a server: the datatype table, the
// conversion of JSON values (nothing wraps), the report of a value read
// back, and the requests that fail before or at connecting. What needs a
// server is in tests/opcua_live.
#include "plugins/opcua_driver.h"

#include <gtest/gtest.h>

#include "opcua/server_messages.h"
#include "support/scripted_opcua_stream.h"

namespace tillport::plugins {
namespace {

using http::Json;
using opcua::BuiltinType;
using opcua::Variant;

// An unknown word throws std::runtime_error, which the Refusal test does not catch, so a misspelt
// word in a table row fails that row instead of passing as a refusal.
const OpcUaDatatype& datatype(const std::string& word) {
  for (const auto& d : opcua_datatypes()) {
    if (word == d.word) return d;
  }
  throw std::runtime_error("no datatype " + word);
}

TEST(OpcUaDatatypes, TwelveWordsWithUnint32ForUInt32) {
  std::vector<std::string> words;
  for (const auto& d : opcua_datatypes()) words.push_back(d.word);
  // The whole list is compared at once, so the order of the table is held as well as its spelling:
  // a word added, dropped or moved fails here.
  EXPECT_EQ(words,
            (std::vector<std::string>{"bool", "sbyte", "byte", "uint16", "unint32", "uint64",
                                      "int16", "int32", "int64", "float", "double", "string"}));
  // Only the word carries the extra "n"; the type it selects is the ordinary uint32.
  EXPECT_EQ(datatype("unint32").type, BuiltinType::uint32);
}

// One row of the table below. The name becomes part of the test's name, so GoogleTest needs it
// unique and made of letters, digits or underscores.
struct ConversionCase {
  const char* name;
  const char* word;
  // The C++ literal decides which kind of JSON number the row holds: 255 is a signed integer,
  // 4294967295u an unsigned one and 42.0 a floating-point one. The conversion has to cope with
  // these kinds for the same datatype, so changing a literal's suffix changes what the row tests.
  Json value;
  Variant expected;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, KeepsTheValueExactly) {
  const auto& c = GetParam();
  EXPECT_EQ(opcua_variant(c.value, datatype(c.word)), c.expected);
}

// Integer rows sit on a limit of their type, and the expected values use braces, so one that does
// not fit its width fails to compile instead of wrapping. The lowest int32 is written -2147483647
// - 1 because 2147483648 alone does not fit an int. Two rows give an integer type a floating-point
// number: 42.0 is whole and becomes 42, and -0.0 becomes 0 even for an unsigned byte.
// 3.4028234663852886e38 is the largest float written as a double, so it must pass the range check.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Conversion,
    ::testing::Values(
        ConversionCase{"BoolTrue", "bool", true, Variant::of(true)},
        ConversionCase{"SByteLowest", "sbyte", -128, Variant::of(std::int8_t{-128})},
        ConversionCase{"ByteHighest", "byte", 255, Variant::of(std::uint8_t{255})},
        ConversionCase{"UInt16Highest", "uint16", 65535, Variant::of(std::uint16_t{65535})},
        ConversionCase{"UInt32Highest", "unint32", 4294967295u,
                       Variant::of(std::uint32_t{4294967295u})},
        ConversionCase{"UInt64Highest", "uint64", 18446744073709551615u,
                       Variant::of(std::uint64_t{18446744073709551615u})},
        ConversionCase{"Int16Lowest", "int16", -32768, Variant::of(std::int16_t{-32768})},
        ConversionCase{"Int32Lowest", "int32", -2147483648ll,
                       Variant::of(std::int32_t{-2147483647 - 1})},
        ConversionCase{"Int64Lowest", "int64", std::numeric_limits<std::int64_t>::min(),
                       Variant::of(std::numeric_limits<std::int64_t>::min())},
        ConversionCase{"WholeFloatForInteger", "int32", 42.0, Variant::of(std::int32_t{42})},
        ConversionCase{"NegativeZeroForUnsigned", "byte", -0.0, Variant::of(std::uint8_t{0})},
        ConversionCase{"FloatFromInteger", "float", 3, Variant::of(3.0f)},
        ConversionCase{"FloatLargest", "float", 3.4028234663852886e38,
                       Variant::of(std::numeric_limits<float>::max())},
        ConversionCase{"Double", "double", 0.1, Variant::of(0.1)},
        ConversionCase{"String", "string", "h\xC3\xA9llo",
                       Variant::of(std::string("h\xC3\xA9llo"))},
        ConversionCase{"EmptyString", "string", "", Variant::of(std::string())}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const char* word;
  Json value;
  // Searched for as a substring, so a row can give only the words that matter to it. ByteAbove
  // also checks the limits in brackets, while ByteNegative leaves them out.
  const char* says;  // part of the error
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsWithAClearErrorRatherThanWrapping) {
  const auto& c = GetParam();
  // The exception is caught by hand because its text is checked as well as its type. An exception
  // of another type is not caught here and fails the test.
  try {
    Variant v = opcua_variant(c.value, datatype(c.word));
    // Reached only when the conversion wrongly succeeds. The number of the resulting type is
    // printed to show what the value was turned into.
    FAIL() << "converted to type " << static_cast<int>(v.type);
  } catch (const OpcUaValueError& e) {
    EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
  }
}

// Most integer rows lie one step outside a limit: 256 would wrap to 0 in a byte. The
// floating-point rows for 64 bits need care: 9223372036854775808.0 is 2^63, and the highest int64,
// 2^63 - 1, rounds up to that same double. A check that merely compares with the limit converted
// to double would let it through; 2^64 does the same for uint64. The row with 0.001 guards against
// cutting a fraction down to 0, and 1e39 exceeds the largest float, about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Refused, Refusal,
    ::testing::Values(
        RefusalCase{"ByteAbove", "byte", 256, "out of the range of byte (0 to 255)"},
        RefusalCase{"ByteNegative", "byte", -1, "out of the range of byte"},
        RefusalCase{"SByteBelow", "sbyte", -129, "out of the range of sbyte (-128 to 127)"},
        RefusalCase{"UInt16Above", "uint16", 65536, "out of the range of uint16"},
        RefusalCase{"UInt32Above", "unint32", 4294967296ll, "out of the range of unint32"},
        RefusalCase{"UInt64Negative", "uint64", -1, "out of the range of uint64"},
        RefusalCase{"UInt64AboveAsFloat", "uint64", 18446744073709551616.0, "out of the range"},
        RefusalCase{"Int16Above", "int16", 32768, "out of the range of int16"},
        RefusalCase{"Int32Below", "int32", -2147483649ll, "out of the range of int32"},
        RefusalCase{"Int64AboveAsUnsigned", "int64", 9223372036854775808u,
                    "out of the range of int64"},
        RefusalCase{"Int64AboveAsFloat", "int64", 9223372036854775808.0,
                    "out of the range of int64"},
        RefusalCase{"FractionForInteger", "int32", 1.5, "not a whole number"},
        RefusalCase{"SmallFractionForInteger", "uint64", 0.001, "not a whole number"},
        RefusalCase{"FloatAbove", "float", 1e39, "out of the range of float"},
        RefusalCase{"FloatBelow", "float", -1e39, "out of the range of float"},
        RefusalCase{"TextForInteger", "int32", "5", "int32 takes a number"},
        RefusalCase{"BoolForInteger", "byte", true, "byte takes a number"},
        RefusalCase{"NullForDouble", "double", nullptr, "double takes a number"},
        RefusalCase{"NumberForBool", "bool", 1, "bool takes true or false"},
        RefusalCase{"TextForBool", "bool", "true", "bool takes true or false"},
        RefusalCase{"NumberForString", "string", 5, "string takes a text"},
        RefusalCase{"ListForString", "string", Json::array({"a"}), "string takes a text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpcUaJson, ReportsValuesAsTheClientSentThem) {
  // 1.1f widened directly to a double is about 1.10000002384, which is not equal to 1.1. The
  // report has to find the short decimal that the float stands for, or the client would see digits
  // it never sent.
  EXPECT_EQ(opcua_json(Variant::of(1.1f)), Json(1.1));
  // The text is compared because it shows the digits themselves: a detour through a signed integer
  // would print -1, and one through a double would lose the last digits.
  EXPECT_EQ(opcua_json(Variant::of(std::uint64_t{18446744073709551615u})).dump(),
            "18446744073709551615");
  // The 8-bit integers are character types in C++, so this and the next line check that they come
  // out as numbers and not as characters.
  EXPECT_EQ(opcua_json(Variant::of(std::int8_t{-5})).dump(), "-5");
  EXPECT_EQ(opcua_json(Variant::of(std::uint8_t{200})).dump(), "200");
  EXPECT_EQ(opcua_json(Variant::of(false)), Json(false));
  EXPECT_EQ(opcua_json(Variant::of(std::string("x"))), Json("x"));
  // A Variant without a value is reported as null and is not an error.
  EXPECT_EQ(opcua_json(Variant{}), Json(nullptr));
  // An array whose elements are not held has the same empty value as the Variant above, so only
  // is_array tells them apart. It must throw, because null would tell the client that the node is
  // empty.
  Variant array = Variant::of(std::int32_t{1});
  array.is_array = true;
  array.value = std::monostate{};
  EXPECT_THROW(opcua_json(array), OpcUaValueError);
}

// Requests that fail before a command runs: the report says why, with
// both lists false, and nothing is connected where nothing should be.
struct GlobalCase {
  const char* name;
  Json body;
  const char* says;
  // With 0 the row proves that the request was refused before the connector was used; with 1, that
  // it passed the checks and failed at connecting.
  int connects;  // connection attempts made
};

class GlobalFailure : public ::testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalFailure, ReportsWhyWithBothListsFalse) {
  test_support::ScriptedConversation conversation;
  // The connector refuses, so a request that wrongly passes the checks still ends in a global
  // error. The text and the count of connections then tell the two failures apart.
  conversation.refuse = true;
  test_support::ScriptedConnector connector(conversation);
  Json report = opcua_write(GetParam().body, connector);
  // This has to stop the test on failure, since the next check reads the member as a string and
  // would throw on another type.
  ASSERT_TRUE(report["global_error"].is_string()) << report.dump();
  EXPECT_NE(report["global_error"].get<std::string>().find(GetParam().says), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["commands_ok"], false);
  EXPECT_EQ(report["commands_ko"], false);
  EXPECT_EQ(conversation.connects, GetParam().connects);
  // The report's members in the order the client reads them.
  std::vector<std::string> keys;
  // The expected order is not alphabetical: an object that sorted its keys would put commands_ko
  // first and global_error last. This fails if the report is built in another order or with a JSON
  // type that does not keep insertion order.
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"global_error", "commands_ok", "commands_ko"}));
}

// Rows hold just the member under test, as the others may be left out: Unreachable sends an empty
// object and still gets as far as one connection attempt. A timeout of 0 or below gets the same
// message as a text, while 1e300 is a number but above the limit and gets its own. In
// SecurityFileMissing the certificate is read before connecting, so a bad path costs no
// connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalFailure,
    ::testing::Values(
        GlobalCase{"NotAnObject", Json::array({1}), "not a JSON object", 0},
        GlobalCase{"UrlNotText", Json{{"url", 5}}, "url must be a text", 0},
        GlobalCase{"UrlNotOpcTcp", Json{{"url", "http://x"}}, "opc.tcp://", 0},
        GlobalCase{"TimeoutText", Json{{"timeout", "10"}}, "timeout must be a number", 0},
        GlobalCase{"TimeoutZero", Json{{"timeout", 0}}, "timeout must be a number", 0},
        GlobalCase{"TimeoutNegative", Json{{"timeout", -1}}, "timeout must be a number", 0},
        GlobalCase{"TimeoutHuge", Json{{"timeout", 1e300}}, "at most 86400", 0},
        GlobalCase{"SecurityUnknownPolicy", Json{{"security", "Basic128,Sign,c.pem,k.pem"}},
                   "the policy 'Basic128' is none of", 0},
        GlobalCase{"SecurityWithoutFiles", Json{{"security", "Basic256Sha256,SignAndEncrypt"}},
                   "names no client certificate and key files", 0},
        GlobalCase{"SecurityFileMissing",
                   Json{{"security", "Basic256Sha256,SignAndEncrypt,/nonexistent/c.pem,k.pem"}},
                   "Cannot read the client certificate file '/nonexistent/c.pem'", 0},
        GlobalCase{"UserNotText", Json{{"user", 5}}, "user must be a text", 0},
        GlobalCase{"PasswordWithoutUser", Json{{"password", "x"}}, "password was given without", 0},
        GlobalCase{"SecurityNotText", Json{{"security", false}}, "security must be a text", 0},
        GlobalCase{"CommandsNotAList", Json{{"commands", "x"}}, "commands must be a list", 0},
        GlobalCase{"Unreachable", Json::object(), "Connection refused", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection lost during the commands, the server scripted: what was
// done before the loss stays reported, the lost command and the ones after
// it fail on their own, and the request is not a global failure.
struct LostCase {
  const char* name;
  // Appended to the session's own answers. Once these bytes are used up, the next read finds the
  // connection closed, so their length decides at which step the loss happens.
  std::string after_session;  // what the server sends before it goes away
  Json ok;
  Json ko;
};

class LostConnection : public ::testing::TestWithParam<LostCase> {};

// The lists are compared whole, so this must match the reported error to the letter.
const char* const kClosed = "The network connection has been closed.";

TEST_P(LostConnection, FailsTheLostCommandAndKeepsWhatWasDone) {
  using namespace opcua::test;
  test_support::ScriptedConversation conversation;
  conversation.script = session_script() + GetParam().after_session;
  test_support::ScriptedConnector connector(conversation);
  // A command takes two exchanges, a write and then a read back of the same node. Three commands
  // leave one to be lost and others after it, whichever exchange breaks.
  Json body{{"commands", Json::array({Json::array({"ns=1;s=A", "int32", 7}),
                                      Json::array({"ns=1;s=B", "int32", 8}),
                                      Json::array({"ns=1;s=C", "int32", 9})})}};
  Json report = opcua_write(body, connector);
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ok"], GetParam().ok);
  EXPECT_EQ(report["commands_ko"], GetParam().ko);
  // The commands after the loss fail without a second attempt to connect.
  EXPECT_EQ(conversation.connects, 1);
}

// The numbers given to msg continue those of the session script: 4 answers the first write and 5
// its read back. In the first row 7 is written, 70 is read back and 70 is reported. In the second
// the write is acknowledged but the read back is lost, so the command counts as failed even though
// the server accepted it. In the third only the command whose answer was unreadable gets the
// decoding error; the later ones report a closed connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, LostConnection,
    ::testing::Values(
        LostCase{"AfterTheFirstCommand",
                 opcua::test::msg(4, opcua::test::write_response(opcua::kGood)) +
                     // The server's value differs from the one written: the
                     // report says what the node holds.
                     opcua::test::msg(5, opcua::test::read_response(Variant::of(std::int32_t{70}))),
                 Json::array({Json{{"nodeid", "ns=1;s=A"}, {"value", 70}}}),
                 Json::array({Json{{"nodeid", "ns=1;s=B"}, {"error", kClosed}},
                              Json{{"nodeid", "ns=1;s=C"}, {"error", kClosed}}})},
        LostCase{"BetweenWriteAndReadBack",
                 opcua::test::msg(4, opcua::test::write_response(opcua::kGood)), Json::array(),
                 Json::array({Json{{"nodeid", "ns=1;s=A"}, {"error", kClosed}},
                              Json{{"nodeid", "ns=1;s=B"}, {"error", kClosed}},
                              Json{{"nodeid", "ns=1;s=C"}, {"error", kClosed}}})},
        LostCase{"ResponseMisread", opcua::test::msg(4, std::string(40, '\xFF')), Json::array(),
                 Json::array({Json{{"nodeid", "ns=1;s=A"},
                                   {"error",
                                    "Decoding halted because of invalid data in the "
                                    "stream."}},
                              Json{{"nodeid", "ns=1;s=B"}, {"error", kClosed}},
                              Json{{"nodeid", "ns=1;s=C"}, {"error", kClosed}}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpcUaWriteCommands, ValueTheDatatypeCannotTakeIsNaAndNothingIsSent) {
  using namespace opcua::test;
  test_support::ScriptedConversation conversation;
  // There are answers for a single write and a single read. If a refused value were sent after
  // all, it would use up the answers meant for the last command.
  conversation.script = session_script() + msg(4, write_response(opcua::kGood)) +
                        msg(5, read_response(Variant::of(std::uint8_t{5}))) +
                        msg(6, close_session_response());
  test_support::ScriptedConnector connector(conversation);
  // The three refusals differ in kind: above the range, not a whole number, and not a boolean. The
  // valid command comes last, to show that they do not stop the ones after them, and it names the
  // same node as the first, so one node can appear in both lists.
  Json body{{"commands", Json::array({Json::array({"ns=1;s=Byte", "byte", 256}),
                                      Json::array({"ns=1;s=Int16", "int16", 2.5}),
                                      Json::array({"ns=1;s=Bool", "bool", "yes"}),
                                      Json::array({"ns=1;s=Byte", "byte", 5})})}};
  Json report = opcua_write(body, connector);
  EXPECT_EQ(report["global_error"], false) << report.dump();
  // The report gives only "N/A" here, not the detailed text that opcua_variant throws for the same
  // values.
  EXPECT_EQ(report["commands_ko"],
            Json::array({Json{{"nodeid", "ns=1;s=Byte"}, {"error", "N/A"}},
                         Json{{"nodeid", "ns=1;s=Int16"}, {"error", "N/A"}},
                         Json{{"nodeid", "ns=1;s=Bool"}, {"error", "N/A"}}}));
  EXPECT_EQ(report["commands_ok"], Json::array({Json{{"nodeid", "ns=1;s=Byte"}, {"value", 5}}}));
  // Hello, OpenSecureChannel, the session's two, one Write, one Read,
  // CloseSession, CloseSecureChannel: the refused values sent nothing.
  EXPECT_EQ(opcua::test::sent_frames(conversation.sent).size(), 8u);
}

}  // namespace
}  // namespace tillport::plugins
