// The client's state machine and transport against a scripted server: the
// conversation it holds, chunking both ways, the server's refusals, and a
// broken or malicious server, which can fail a call but never make the
// client read beyond its limits.
#include "opcua/client.h"

#include <gtest/gtest.h>

#include "opcua/node_id.h"
#include "server_messages.h"
#include "support/scripted_opcua_stream.h"

namespace tillport::opcua {
namespace {

using namespace test;
using test_support::ScriptedConnector;
using test_support::ScriptedConversation;

constexpr auto kTimeout = std::chrono::seconds(5);

// conversation_ must stay declared before connector_, because members are built in declaration
// order and the connector is built from the conversation. A test fills in the script before it
// connects, and afterwards looks at what was sent, how far the script was read and whether the
// stream was closed.
class ClientTest : public ::testing::Test {
 protected:
  Client make_client() { return Client("opc.tcp://server:4841", kTimeout, connector_); }

  ScriptedConversation conversation_;
  ScriptedConnector connector_{conversation_};
};

// Answers are matched to requests by id, so the script has to follow the order of the calls.
// Opening the channel, creating the session and activating it use ids 1 to 3, which is why the
// first call of a test is answered with id 4.
TEST_F(ClientTest, HoldsTheWholeConversation) {
  conversation_.script = session_script() + msg(4, write_response(kGood)) +
                         msg(5, read_response(Variant::of(std::int32_t{7}))) +
                         msg(6, close_session_response());
  Client client = make_client();
  client.connect();
  EXPECT_TRUE(client.is_connected());
  NodeId node = parse_node_id("ns=1;s=Speed");
  client.write_value(node, Variant::of(std::int32_t{7}));
  EXPECT_EQ(client.read_value(node), Variant::of(std::int32_t{7}));
  client.disconnect();
  EXPECT_FALSE(client.is_connected());
  EXPECT_TRUE(conversation_.closed);
  // The whole script was read, so the client also waited for the answer to CloseSession before it
  // closed the stream.
  EXPECT_EQ(conversation_.read_at, conversation_.script.size());

  std::vector<SentFrame> frames = sent_frames(conversation_.sent);
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(f.type + f.chunk);
  // The five messages are CreateSession, ActivateSession, Write, Read and CloseSession. The
  // trailing F marks a final chunk: each message here fits in one.
  EXPECT_EQ(types, (std::vector<std::string>{"HELF", "OPNF", "MSGF", "MSGF", "MSGF", "MSGF", "MSGF",
                                             "CLOF"}));

  // The Hello announces the client's limits and the URL.
  Decoder hello(frames[0].body);
  // The fields come in the order protocol version, receive buffer, send buffer, largest message (4
  // MiB) and largest number of chunks. The 65536 bytes announced for receiving are also the bound
  // that the broken-server tests place on each read.
  EXPECT_EQ(hello.u32(), 0u);
  EXPECT_EQ(hello.u32(), 65536u);
  EXPECT_EQ(hello.u32(), 65536u);
  EXPECT_EQ(hello.u32(), 4u << 20);
  EXPECT_EQ(hello.u32(), 128u);
  EXPECT_EQ(hello.string(), "opc.tcp://server:4841");

  // Messages after the OPN carry the channel, the token and the request id.
  for (std::size_t i = 2; i < frames.size(); ++i) {
    // The index doubles as the expected request id. The Hello at index 0 has no id and the OPN at
    // index 1 has id 1, so the frame at index 2 must carry id 2. This holds only while every
    // request fits in one chunk.
    Decoder d(frames[i].body);
    EXPECT_EQ(d.u32(), kChannel);
    EXPECT_EQ(d.u32(), kToken);
    // This is the sequence number, which stands between the token and the request id and is not
    // checked here.
    d.u32();
    EXPECT_EQ(d.u32(), i);
  }
  // ActivateSession names the anonymous policy the server offered, and the
  // services after it carry the session's token.
  EXPECT_NE(frames[3].body.find("anonymous-policy"), std::string::npos);
  EXPECT_NE(frames[4].body.find("secret-token"), std::string::npos);
  // The Write carries the node and the typed value.
  Encoder value;
  // This rebuilds one entry of a Write request: the node, attribute 13 (the Value attribute), a
  // null index range and the value. Searching for these bytes as one run checks their order and
  // that nothing stands between them.
  value.node_id(node);
  value.u32(13);
  value.null_string();
  value.data_value(Variant::of(std::int32_t{7}));
  EXPECT_NE(frames[4].body.find(value.bytes()), std::string::npos);
}

// The list gives the sizes of the leading chunks, and the rest of the body goes into a final one:
// 1 + 100 + 4000 leaves more than 899 of the 5000 characters for the fourth. One byte cannot hold
// even the smallest node id, so the client can decode nothing until the chunks are joined.
TEST_F(ClientTest, PutsAChunkedResponseTogether) {
  std::string body = read_response(Variant::of(std::string(5000, 'x')));
  conversation_.script = session_script() + msg(4, body, {1, 100, 4000});
  Client client = make_client();
  client.connect();
  EXPECT_EQ(client.read_value(NodeId::number(1, 1)), Variant::of(std::string(5000, 'x')));
}

// The server accepts chunks of at most 8192 bytes. Of these, 8 are the frame header and 16 the
// channel, token, sequence number and request id, which leaves 8168 for the message. Two chunks
// carry 16336 bytes, so 20000 characters and the fields around them need a third.
TEST_F(ClientTest, SendsALargeRequestInChunksTheServerTakes) {
  conversation_.script = session_script(8192) + msg(4, write_response(kGood));
  Client client = make_client();
  client.connect();
  // Everything sent up to here belongs to the handshake. Remembering the position lets the test
  // look at the frames of the Write alone.
  std::size_t before = conversation_.sent.size();
  client.write_value(NodeId::number(1, 1), Variant::of(std::string(20000, 'y')));

  std::vector<SentFrame> frames = sent_frames(std::string_view(conversation_.sent).substr(before));
  ASSERT_EQ(frames.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A frame's body leaves out its 8-byte header, but the server's limit counts it, so it is
    // added back here.
    EXPECT_LE(frames[i].body.size() + 8, 8192u);
    EXPECT_EQ(frames[i].chunk, i + 1 == frames.size() ? 'F' : 'C');
    Decoder d(frames[i].body);
    // The channel, the token and the sequence number are passed over to reach the request id. What
    // follows the id is this chunk's share of the message, and only the shares joined together
    // contain the value unbroken.
    d.u32();
    d.u32();
    d.u32();
    EXPECT_EQ(d.u32(), 4u);  // one request id for every chunk
    joined += d.rest();
  }
  EXPECT_NE(joined.find(std::string(20000, 'y')), std::string::npos);
}

// The session takes requests of up to 1000 bytes, although the 65536-byte chunk size would leave
// room for the 2000 characters. The refusal must therefore come from the session's limit, before a
// byte is sent.
TEST_F(ClientTest, RequestBeyondTheSessionLimitFailsAloneAndSendsNothing) {
  conversation_.script = session_script(65536, 1000) + msg(4, write_response(kGood));
  Client client = make_client();
  client.connect();
  std::size_t before = conversation_.sent.size();
  try {
    client.write_value(NodeId::number(1, 1), Variant::of(std::string(2000, 'z')));
    FAIL() << "sent";
  } catch (const ConnectionError&) {
    // ConnectionError has its own clause, ahead of the general one, so that a lost channel is
    // reported as such and not as a wrong status code.
    FAIL() << "the channel should survive";
  } catch (const OpcUaError& e) {
    EXPECT_EQ(e.status(), kBadRequestTooLarge);
  }
  EXPECT_EQ(conversation_.sent.size(), before);
  // The script's only remaining answer has id 4, and an answer with another id breaks the
  // connection. This write succeeds only if the refused request used up no request id.
  client.write_value(NodeId::number(1, 1), Variant::of(std::string("short")));
}

struct RefusalCase {
  const char* name;
  std::string answer;  // the answer to request 4, a Write
  StatusCode status;
};

// ClientTest is already a gtest fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would add a second ::testing::Test base.
class ServiceRefusal : public ClientTest, public ::testing::WithParamInterface<RefusalCase> {};

// The read after the refusal is answered with id 5. It succeeds only if the client consumed the
// refusal completely, kept the channel and the session, and went on counting.
TEST_P(ServiceRefusal, FailsTheCallWithTheStatusAndTheSessionGoesOn) {
  conversation_.script =
      session_script() + GetParam().answer + msg(5, read_response(Variant::of(true)));
  Client client = make_client();
  client.connect();
  try {
    client.write_value(NodeId::number(1, 1), Variant::of(true));
    FAIL() << "written";
  } catch (const ConnectionError& e) {
    FAIL() << "the channel should survive: " << e.what();
  } catch (const OpcUaError& e) {
    EXPECT_EQ(e.status(), GetParam().status) << e.what();
  }
  EXPECT_EQ(client.read_value(NodeId::number(1, 1)), Variant::of(true));
}

// A refusal can sit at four levels: in the result for the node, in a fault sent in place of the
// response, in the header of the right response, or in an abort chunk. For the last, the first
// chunk is cut out as 8 + 16 + 3 = 27 bytes (frame header, channel to request id, three bytes of
// body), and the abort then ends that message alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRefusal,
    ::testing::Values(RefusalCase{"OperationStatus", msg(4, write_response(0x803B0000)),
                                  0x803B0000},
                      RefusalCase{"ServiceFault", msg(4, service_fault(0x80340000)), 0x80340000},
                      RefusalCase{"BadServiceResult",
                                  msg(4,
                                      [] {
                                        // The message stops after the response header. A client
                                        // that read the list of results before looking at the
                                        // header's status would run into the end and report a
                                        // decoding failure instead.
                                        Encoder e;
                                        response_header(e, messages::kWriteResponse, 0x800B0000);
                                        return e.take();
                                      }()),
                                  0x800B0000},
                      RefusalCase{"AbortedAfterAChunk",
                                  msg(4, write_response(kGood), {3}).substr(0, 8 + 16 + 3) +
                                      abort_chunk(4, 0x80080000, "too big"),
                                  0x80080000}),
    [](const auto& info) { return std::string(info.param.name); });

// The service itself succeeds here and the bad status belongs to the data value. The null value
// must not be handed back as if it had been read.
TEST_F(ClientTest, ReadOfABadValueFailsWithItsStatus) {
  conversation_.script = session_script() + msg(4, read_response(Variant{}, 0x80340000));
  Client client = make_client();
  client.connect();
  try {
    client.read_value(NodeId::number(1, 1));
    FAIL() << "read";
  } catch (const OpcUaError& e) {
    EXPECT_EQ(e.status(), 0x80340000u);
  }
}

// The frame claims 2147483647 bytes. The case that uses it sends only a hundred more, so a client
// that trusted the size would ask for far more than its buffer limit, and the recorded read sizes
// would show it.
std::string huge_chunk_header() {
  Encoder e;
  e.raw("MSGF");
  e.u32(0x7FFFFFFF);
  return e.take();
}

struct BrokenCase {
  const char* name;
  std::string after_session;  // what the server sends in answer to request 4
};

class BrokenServer : public ClientTest, public ::testing::WithParamInterface<BrokenCase> {};

// read_sizes records how much the client asked for in each read, so the limit is checked on the
// requests and not on what happened to arrive. The second read must fail without sending, which
// shows that a broken client neither reuses the stream nor quietly starts a new conversation.
TEST_P(BrokenServer, BreaksTheConnectionWithoutReadingBeyondLimits) {
  conversation_.script = session_script() + GetParam().after_session;
  Client client = make_client();
  client.connect();
  EXPECT_THROW(client.read_value(NodeId::number(1, 1)), ConnectionError);
  for (std::size_t size : conversation_.read_sizes) EXPECT_LE(size, 65536u);
  EXPECT_TRUE(conversation_.closed);
  EXPECT_FALSE(client.is_connected());
  // Nothing more is asked of the connection.
  std::size_t sent = conversation_.sent.size();
  EXPECT_THROW(client.read_value(NodeId::number(1, 1)), ConnectionError);
  EXPECT_EQ(conversation_.sent.size(), sent);
}

// Unlike a service's refusal, each of these leaves the client unable to rely on what follows, so
// the connection ends. ChunkShorterThanItsHeader claims 4 bytes where the header alone takes 8;
// its explicit length keeps the zero bytes in the string. TruncatedResponse arrives in an intact
// frame and is short only inside, so it fails in the decoding of the message and not in the
// transport.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenServer,
    ::testing::Values(
        BrokenCase{"Silent", ""},
        BrokenCase{"HugeChunk", huge_chunk_header() + std::string(100, 'x')},
        BrokenCase{"ChunkShorterThanItsHeader", std::string("MSGF\x04\x00\x00\x00", 8)},
        BrokenCase{"UnknownChunkType", frame("MSG", 'X', std::string(16, '\0'))},
        BrokenCase{"AnswerToAnotherRequest", msg(9, read_response(Variant::of(true)))},
        BrokenCase{"OtherChannel",
                   [] {
                     std::string m = msg(4, read_response(Variant::of(true)));
                     // Index 8 is the first byte after the frame header and thus the low byte of
                     // the channel id. Everything else stays a valid answer to request 4.
                     m[8] = 1;
                     return m;
                   }()},
        BrokenCase{"UnexpectedMessageType", frame("OPN", 'F', std::string(30, '\0'))},
        BrokenCase{"ErrorMessage", error_message(0x80AE0000, "bye")},
        BrokenCase{"ResponseOfAnotherService", msg(4, write_response(kGood))},
        BrokenCase{"TruncatedResponse", msg(4, read_response(Variant::of(true)).substr(0, 20))},
        BrokenCase{"GarbageResponse", msg(4, std::string(40, '\xFF'))},
        BrokenCase{"TwoResults", msg(4,
                                     [] {
                                       // Both results are data values with an empty mask, and an
                                       // empty list of diagnostics follows. The message is well
                                       // formed, and its only fault is two results for the one
                                       // node that was asked for.
                                       Encoder e;
                                       response_header(e, messages::kReadResponse);
                                       e.array_length(2);
                                       e.u8(0);
                                       e.u8(0);
                                       e.array_length(0);
                                       return e.take();
                                     }())}),
    [](const auto& info) { return std::string(info.param.name); });

struct HandshakeCase {
  const char* name;
  std::string script;
  std::optional<StatusCode> status;
};

class HandshakeFailure : public ClientTest, public ::testing::WithParamInterface<HandshakeCase> {};

// The connect fails before the client counts as connected, yet the stream is already open. It must
// be closed on this path as well, without a call to disconnect.
TEST_P(HandshakeFailure, FailsTheConnectAndLeavesNothingOpen) {
  conversation_.script = GetParam().script;
  Client client = make_client();
  try {
    client.connect();
    FAIL() << "connected";
  } catch (const OpcUaError& e) {
    EXPECT_EQ(e.status(), GetParam().status) << e.what();
  }
  EXPECT_TRUE(conversation_.closed);
  EXPECT_FALSE(client.is_connected());
}

// The scripts stop at successive steps of the handshake: Hello, opening the channel, creating the
// session, activating it. TinyReceiveBuffer offers 1024 bytes, less than the 8192 the standard
// demands. In ActivationRefused nothing answers the CloseSession that the client still sends, and
// the activation's status must be reported all the same, not the failure of the clean-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    ::testing::Values(
        HandshakeCase{"NoAnswer", "", kBadConnectionClosed},
        HandshakeCase{"ErrorForHello", error_message(0x807F0000, "no"), 0x807F0000},
        HandshakeCase{"TinyReceiveBuffer", ack(1024), kBadDecodingError},
        HandshakeCase{"SomethingElseForHello", frame("MSG", 'F', "xxxx"), kBadDecodingError},
        HandshakeCase{"OpenRefused", ack() + opn(1, service_fault(0x80550000)), 0x80550000},
        // An Error framed like an OpenSecureChannel answer, as some servers
        // send when they refuse a client certificate.
        HandshakeCase{"ErrorFramedAsAnOpenAnswer",
                      ack() +
                          [] {
                            // Only the three letters of the message type change. The size and the
                            // header fields of an open answer stay in place, so the client has to
                            // step over them to find the fault and its status.
                            std::string m = opn(1, service_fault(0x80130000));
                            m.replace(0, 3, "ERR");
                            return m;
                          }(),
                      0x80130000},
        HandshakeCase{"ErrorFramedAsAnOpenAnswerUnreadable",
                      ack() +
                          [] {
                            // With an empty body there is no status to read, yet the case expects
                            // the same code as the one above, so the client must supply it itself.
                            std::string m = opn(1, "");
                            m.replace(0, 3, "ERR");
                            return m;
                          }(),
                      0x80130000},
        HandshakeCase{"OpenAnswersAnotherRequest", ack() + opn(5, ""), kBadDecodingError},
        HandshakeCase{"SessionRefused", ack() + open_response() + msg(2, service_fault(0x80560000)),
                      0x80560000},
        HandshakeCase{"ActivationRefused",
                      ack() + open_response() + msg(2, create_session_response(plain_endpoints())) +
                          msg(3, activate_session_response(0x80200000)),
                      0x80200000}),
    [](const auto& info) { return std::string(info.param.name); });

// The session exists on the server once CreateSession is answered, so a failed activation must
// still release it. The six frames are the Hello, the OPN, CreateSession, ActivateSession,
// CloseSession and the CLO. The session's token in the fifth shows that the right session is
// closed.
TEST_F(ClientTest, RefusedActivationClosesTheCreatedSession) {
  conversation_.script =
      ack() + open_response() + msg(2, create_session_response(plain_endpoints())) +
      msg(3, activate_session_response(0x80200000)) + msg(4, close_session_response());
  Client client = make_client();
  EXPECT_THROW(client.connect(), OpcUaError);
  std::vector<SentFrame> frames = sent_frames(conversation_.sent);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_NE(frames[4].body.find("secret-token"), std::string::npos);  // CloseSession
  EXPECT_EQ(frames[5].type, "CLO");
}

TEST_F(ClientTest, RefusedConnectionIsAConnectionError) {
  conversation_.refuse = true;
  Client client = make_client();
  EXPECT_THROW(client.connect(), ConnectionError);
  EXPECT_FALSE(client.is_connected());
}

// Each pair holds a policy id and a token type, where 0 is anonymous and 1 a user name. The
// secured endpoint loses although it comes first. In the next one the user policy is passed over
// for "open-anonymous", and the first match wins over "later-anonymous".
TEST(AnonymousPolicy, PrefersTheEndpointWithoutSecurity) {
  std::vector<Endpoint> endpoints = {
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", {{"secure-anonymous", 0}}},
      {std::string(messages::kSecurityPolicyNone), {{"user", 1}, {"open-anonymous", 0}}},
      {std::string(messages::kSecurityPolicyNone), {{"later-anonymous", 0}}}};
  EXPECT_EQ(messages::decode_create_session_response(create_session_response(endpoints))
                .anonymous_policy_id,
            "open-anonymous");
  // This leaves only the secured endpoint. Its anonymous policy is then used as a fallback, so the
  // lack of an unsecured endpoint is no error at this step.
  endpoints.erase(endpoints.begin() + 1, endpoints.end());
  EXPECT_EQ(messages::decode_create_session_response(create_session_response(endpoints))
                .anonymous_policy_id,
            "secure-anonymous");
}

struct UrlCase {
  const char* name;
  const char* url;
  const char* host;  // null: refused
  std::uint16_t port;
};

class EndpointUrlParsing : public ::testing::TestWithParam<UrlCase> {};

TEST_P(EndpointUrlParsing, ReadsHostAndPortOrRefuses) {
  const UrlCase& c = GetParam();
  if (c.host == nullptr) {
    EXPECT_THROW(parse_endpoint_url(c.url), OpcUaError);
    return;
  }
  EndpointUrl url = parse_endpoint_url(c.url);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  // The text stays exactly as given, with path and capitals, even where host and port were taken
  // out of it.
  EXPECT_EQ(url.text, c.url);
}

// A missing port means 4840, but a colon with nothing after it is refused. The brackets of an IPv6
// address are not part of the host, and they keep its colons apart from the one before the port.
// 65536 is the first number that no longer fits a 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointUrlParsing,
    ::testing::Values(UrlCase{"NameAndPort", "opc.tcp://localhost:4841", "localhost", 4841},
                      UrlCase{"DefaultPort", "opc.tcp://plc", "plc", 4840},
                      UrlCase{"WithPath", "opc.tcp://10.0.0.5:48010/UA/Server", "10.0.0.5", 48010},
                      UrlCase{"SchemeInCapitals", "OPC.TCP://plc:1", "plc", 1},
                      UrlCase{"Ipv6", "opc.tcp://[::1]:4841", "::1", 4841},
                      UrlCase{"Ipv6DefaultPort", "opc.tcp://[fe80::1]/x", "fe80::1", 4840},
                      UrlCase{"OtherScheme", "http://plc:4841", nullptr, 0},
                      UrlCase{"NoHost", "opc.tcp://:4841", nullptr, 0},
                      UrlCase{"Empty", "", nullptr, 0},
                      UrlCase{"PortZero", "opc.tcp://plc:0", nullptr, 0},
                      UrlCase{"PortTooLarge", "opc.tcp://plc:65536", nullptr, 0},
                      UrlCase{"PortNotANumber", "opc.tcp://plc:48a", nullptr, 0},
                      UrlCase{"EmptyPort", "opc.tcp://plc:", nullptr, 0},
                      UrlCase{"UnclosedIpv6", "opc.tcp://[::1:4841", nullptr, 0},
                      UrlCase{"UserInfo", "opc.tcp://me@plc:4841", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tillport::opcua
