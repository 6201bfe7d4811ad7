// The OPC UA client against a real server: node-opcua, with a variable of
// each basic type (tests/opcua/server/server.js).
#include <gtest/gtest.h>

#include <limits>

#include "live_server.h"
#include "opcua/client.h"
#include "opcua/node_id.h"
#include "opcua/status_codes.h"

namespace tillport::opcua {
namespace {

using test_support::live_server;

// Writes variables of a running OPC UA server through Client and compares what it reads back. The
// fixture connects a new client for each of its tests, while live_server keeps one server for the
// whole program, so a value written by one test is still there for the next. The last test does
// without the fixture, as it needs a port that has no server behind it.
constexpr auto kTimeout = std::chrono::seconds(20);

struct TypeCase {
  const char* node;
  Variant value;
};

class ClientLive : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<Client>(live_server().url(), kTimeout);
    client_->connect();
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp threw, and client_ is still null if live_server() was
    // what failed.
    if (client_) client_->disconnect();
  }

  // Returns the status of the refusal a test expects. The other outcomes record a failure and
  // return kGood, which matches none of the expected names. ADD_FAILURE is used because FAIL
  // returns without a value.
  StatusCode refused_status(const char* node, const Variant& value) {
    try {
      client_->write_value(parse_node_id(node), value);
    } catch (const ConnectionError& e) {
      // A broken connection does not count as a refusal, since the session has to outlive a
      // refused write.
      ADD_FAILURE() << "the connection broke: " << e.what();
      return kGood;
    } catch (const OpcUaError& e) {
      return e.status().value_or(kGood);
    }
    ADD_FAILURE() << "written";
    return kGood;
  }

  std::unique_ptr<Client> client_;
};

TEST_F(ClientLive, WritesEveryTypeAndReadsItBack) {
  // Signed integers get their lowest value and unsigned ones their highest, so a wrong width or
  // sign shows. The text holds a two-byte UTF-8 character, and the last node has a numeric id.
  const TypeCase cases[] = {
      {"ns=1;s=Boolean", Variant::of(true)},
      {"ns=1;s=SByte", Variant::of(std::int8_t{-128})},
      {"ns=1;s=Byte", Variant::of(std::uint8_t{255})},
      {"ns=1;s=UInt16", Variant::of(std::uint16_t{65535})},
      {"ns=1;s=UInt32", Variant::of(std::uint32_t{4294967295u})},
      {"ns=1;s=UInt64", Variant::of(std::numeric_limits<std::uint64_t>::max())},
      {"ns=1;s=Int16", Variant::of(std::int16_t{-32768})},
      {"ns=1;s=Int32", Variant::of(std::numeric_limits<std::int32_t>::min())},
      {"ns=1;s=Int64", Variant::of(std::numeric_limits<std::int64_t>::min())},
      {"ns=1;s=Float", Variant::of(1.1f)},
      {"ns=1;s=Double", Variant::of(-2.5e300)},
      {"ns=1;s=String", Variant::of(std::string("h\xC3\xA9llo, world"))},
      {"ns=1;i=1001", Variant::of(std::int32_t{1001})},
  };
  for (const TypeCase& c : cases) {
    NodeId node = parse_node_id(c.node);
    client_->write_value(node, c.value);
    EXPECT_EQ(client_->read_value(node), c.value) << c.node;
  }
}

TEST_F(ClientLive, WritesAndReadsALongTextInChunks) {
  // Longer than one 64 KiB chunk each way.
  std::string text(200'000, 'a');
  // Breaks up the run of 'a' so that a lost or misplaced chunk changes the text: offset 7 gets
  // 'h', 14 'o', 28 'c'. The pattern repeats after 182 bytes.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  NodeId node = parse_node_id("ns=1;s=String");
  client_->write_value(node, Variant::of(text));
  EXPECT_EQ(client_->read_value(node), Variant::of(text));
}

TEST_F(ClientLive, ServerRefusalsCarryTheirStatusAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    const char* node;
    Variant value;
    const char* status;
  };
  const Case cases[] = {
      {"unknown node", "ns=1;s=NoSuchNode", Variant::of(std::int32_t{1}), "BadNodeIdUnknown"},
      {"read-only node", "ns=1;s=ReadOnly", Variant::of(std::int32_t{1}), "BadNotWritable"},
      {"wrong type", "ns=1;s=Int32", Variant::of(std::string("x")), "BadTypeMismatch"},
  };
  for (const Case& c : cases) {
    const StatusCodeEntry* entry = find_status_code(refused_status(c.node, c.value));
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->name, c.status) << c.name;
  }
  // Read over the connection that took the three refusals: the session still works, and the
  // refused write of 1 left the 7 alone.
  EXPECT_EQ(client_->read_value(parse_node_id("ns=1;s=ReadOnly")), Variant::of(std::int32_t{7}));
  try {
    client_->read_value(parse_node_id("ns=1;s=NoSuchNode"));
    ADD_FAILURE() << "read an unknown node";
  } catch (const OpcUaError& e) {
    EXPECT_EQ(e.status(), 0x80340000u);
  }
}

TEST(ClientLiveConnect, ServerNotRunningIsAConnectionError) {
  // Nothing listens on a port just found free, so the connection is refused at once instead of
  // running into the time limit.
  Client client("opc.tcp://127.0.0.1:" + std::to_string(test_support::free_tcp_port()), kTimeout);
  try {
    client.connect();
    FAIL() << "connected";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tillport::opcua
