// What a server sends, built byte by byte for the scripted stream: the
// handshake, the secure channel's messages, and the service responses the
// client reads. The client numbers its requests from 1: OpenSecureChannel
// is 1, CreateSession 2, ActivateSession 3, and the services after them 4,
// 5, ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "opcua/binary.h"
#include "opcua/messages.h"

namespace tillport::opcua::test {

// Encodes the byte strings that a scripted server hands to the client, and cuts the client's own
// output back into frames. A service response starts with response_header, then opn or msg puts
// the channel and sequence fields before it, and frame adds the 8-byte header. open_response
// grants the channel and token ids below, and the later chunks repeat them. session_script joins
// the pieces in the order in which the client asks for them.
inline constexpr std::uint32_t kChannel = 7;
inline constexpr std::uint32_t kToken = 9;

// The size counts the header too: 3 type bytes, 1 chunk byte and the 4 size bytes themselves, so a
// body of 20 bytes gives 28.
inline std::string frame(std::string_view type, char chunk, std::string_view body) {
  Encoder e;
  e.raw(type);
  e.u8(static_cast<std::uint8_t>(chunk));
  e.u32(static_cast<std::uint32_t>(8 + body.size()));
  e.raw(body);
  return e.take();
}

// A message size or chunk count of zero means no limit in this handshake.
inline std::string ack(std::uint32_t receive_buffer = 65536, std::uint32_t max_message = 0,
                       std::uint32_t max_chunks = 0) {
  Encoder e;
  e.u32(0);
  e.u32(receive_buffer);
  e.u32(65536);
  e.u32(max_message);
  e.u32(max_chunks);
  return frame("ACK", 'F', e.bytes());
}

inline std::string error_message(StatusCode code, std::string_view reason) {
  Encoder e;
  e.u32(code);
  e.string(reason);
  return frame("ERR", 'F', e.bytes());
}

// Has to come first in a service response body. The request id is not part of it: opn or msg adds
// that outside.
inline void response_header(Encoder& e, std::uint32_t type, StatusCode result = kGood) {
  e.node_id(NodeId::number(0, type));
  e.i64(0);
  e.u32(1);
  e.u32(result);
  e.u8(0);    // no diagnostics
  e.i32(-1);  // no string table
  e.empty_extension_object();
}

// A fault is a response header under its own type id with no service fields after it. It still
// needs msg around it to become a frame.
inline std::string service_fault(StatusCode code) {
  Encoder e;
  response_header(e, messages::kServiceFault, code);
  return e.take();
}

inline std::string opn(std::uint32_t request_id, std::string_view body) {
  Encoder e;
  e.u32(kChannel);
  e.string(messages::kSecurityPolicyNone);
  // The sender's certificate and the receiver's thumbprint are null, as no certificates are in
  // play under policy None.
  e.null_string();
  e.null_string();
  e.u32(1);
  e.u32(request_id);
  e.raw(body);
  return frame("OPN", 'F', e.bytes());
}

inline std::string open_response() {
  Encoder e;
  response_header(e, messages::kOpenSecureChannelResponse);
  e.u32(0);
  e.u32(kChannel);
  e.u32(kToken);
  e.i64(0);
  // The token's lifetime in milliseconds: ten minutes.
  e.u32(600000);
  e.null_string();
  return opn(1, e.bytes());
}

// A service response as MSG chunks: the body cut at `cuts` (offsets into
// it), every piece but the last a 'C' chunk.
inline std::string msg(std::uint32_t request_id, std::string_view body,
                       std::vector<std::size_t> cuts = {}) {
  std::string out;
  std::size_t from = 0;
  // The end of the body is the last cut, so an empty list still gives one final chunk. A body of
  // 10 bytes with cuts {4} goes out as bytes 0 to 3 in a 'C' chunk and 4 to 9 in an 'F' chunk.
  // Cuts must rise and stay within the body: a cut past its end makes the next substr throw.
  cuts.push_back(body.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    Encoder e;
    e.u32(kChannel);
    e.u32(kToken);
    e.u32(100 + request_id);
    e.u32(request_id);
    e.raw(body.substr(from, cuts[i] - from));
    out += frame("MSG", i + 1 == cuts.size() ? 'F' : 'C', e.bytes());
    from = cuts[i];
  }
  return out;
}

// Carries a status code and a reason where a body would be, and ends the message of that request
// id without a result.
inline std::string abort_chunk(std::uint32_t request_id, StatusCode code, std::string_view why) {
  Encoder e;
  e.u32(kChannel);
  e.u32(kToken);
  e.u32(200);
  e.u32(request_id);
  e.u32(code);
  e.string(why);
  return frame("MSG", 'A', e.bytes());
}

struct Endpoint {
  std::string policy_uri;
  std::vector<std::pair<std::string, std::int32_t>> tokens;  // policy id, token type
};

inline std::string create_session_response(std::vector<Endpoint> endpoints,
                                           std::uint32_t max_request_size = 0) {
  Encoder e;
  response_header(e, messages::kCreateSessionResponse);
  e.node_id(NodeId::number(1, 500));  // session id
  // The authentication token is an opaque node id while the session id is numeric, so a client
  // that mixes up the two sends back something visibly different.
  NodeId token;
  token.namespace_index = 1;
  token.kind = NodeId::Kind::opaque;
  token.text = "secret-token";
  e.node_id(token);
  e.f64(120000);
  e.string("server-nonce");
  e.string("a certificate");
  e.array_length(endpoints.size());
  for (const Endpoint& endpoint : endpoints) {
    e.string("opc.tcp://server:4841");
    e.string("urn:server");
    e.string("urn:product");
    e.localized_text("Server");
    e.i32(0);
    e.null_string();
    e.null_string();
    e.array_length(0);
    e.string("a certificate");
    // The message security mode: 1 is None and 3 is SignAndEncrypt.
    e.i32(endpoint.policy_uri == messages::kSecurityPolicyNone ? 1 : 3);
    e.string(endpoint.policy_uri);
    e.array_length(endpoint.tokens.size());
    for (const auto& [id, type] : endpoint.tokens) {
      e.string(id);
      e.i32(type);
      e.null_string();
      e.null_string();
      e.null_string();
    }
    e.string("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    e.u8(0);
  }
  e.array_length(0);
  e.null_string();
  e.null_string();
  e.u32(max_request_size);
  return e.take();
}

inline std::string activate_session_response(StatusCode result = kGood) {
  Encoder e;
  response_header(e, messages::kActivateSessionResponse, result);
  e.null_string();
  e.array_length(0);
  e.array_length(0);
  return e.take();
}

// The header stays good and the status belongs to the one value written, which is how a server
// refuses a node while the service call itself succeeds.
inline std::string write_response(StatusCode result) {
  Encoder e;
  response_header(e, messages::kWriteResponse);
  e.array_length(1);
  e.u32(result);
  e.array_length(0);
  return e.take();
}

inline std::string read_response(const Variant& value, StatusCode status = kGood) {
  Encoder e;
  response_header(e, messages::kReadResponse);
  e.array_length(1);
  // The mask says which fields follow: 0x01 a value, 0x02 a status, 0x08 a server time stamp. A
  // good read is thus 0x09 and a bad one 0x02 with no value at all.
  e.u8(status == kGood ? 0x01 | 0x08 : 0x02);
  if (status == kGood) {
    e.variant(value);
    e.i64(1);  // server time stamp
  } else {
    e.u32(status);
  }
  e.array_length(0);
  return e.take();
}

inline std::string close_session_response() {
  Encoder e;
  response_header(e, messages::kCloseSessionResponse);
  return e.take();
}

inline const std::vector<Endpoint>& plain_endpoints() {
  static const std::vector<Endpoint> endpoints = {
      {std::string(messages::kSecurityPolicyNone), {{"anonymous-policy", 0}, {"user", 1}}}};
  return endpoints;
}

// Everything up to an active session, with the server's limits.
inline std::string session_script(std::uint32_t receive_buffer = 65536,
                                  std::uint32_t max_request_size = 0) {
  return ack(receive_buffer) + open_response() +
         msg(2, create_session_response(plain_endpoints(), max_request_size)) +
         msg(3, activate_session_response());
}

struct SentFrame {
  std::string type;
  char chunk;
  std::string body;  // after the 8-byte header
};

// Splits what the client sent into its frames.
inline std::vector<SentFrame> sent_frames(std::string_view sent) {
  std::vector<SentFrame> out;
  while (sent.size() >= 8) {
    Decoder d(sent.substr(4, 4));
    std::uint32_t size = d.u32();
    // Stops at a frame that is not whole and leaves it out. A size under 8 must stop here as well:
    // size - 8 would wrap around, and a size of 0 would never move the loop on.
    if (size < 8 || size > sent.size()) break;
    out.push_back({std::string(sent.substr(0, 3)), sent[3], std::string(sent.substr(8, size - 8))});
    sent.remove_prefix(size);
  }
  return out;
}

}  // namespace tillport::opcua::test
