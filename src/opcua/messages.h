// The service messages this client exchanges, in the binary encoding: the
// requests it builds and the responses it reads. A message body starts with
// the node id of its type's binary encoding, then the structure's fields.
//
// Reading a response:
// - a ServiceFault in place of the expected response throws OpcUaError
//   with the fault's status code;
// - a response whose header carries a Bad service result throws OpcUaError
//   with that code;
// - anything malformed, or a response of another type, throws DecodeError.
// Bytes after the fields a response is known to have are ignored.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/types.h"

namespace tillport::opcua::messages {

// Binary encoding ids (namespace 0) of the messages used here.
inline constexpr std::uint32_t kServiceFault = 397;
inline constexpr std::uint32_t kOpenSecureChannelRequest = 446;
inline constexpr std::uint32_t kOpenSecureChannelResponse = 449;
inline constexpr std::uint32_t kCloseSecureChannelRequest = 452;
inline constexpr std::uint32_t kCreateSessionRequest = 461;
inline constexpr std::uint32_t kCreateSessionResponse = 464;
inline constexpr std::uint32_t kActivateSessionRequest = 467;
inline constexpr std::uint32_t kActivateSessionResponse = 470;
inline constexpr std::uint32_t kCloseSessionRequest = 473;
inline constexpr std::uint32_t kCloseSessionResponse = 476;
inline constexpr std::uint32_t kReadRequest = 631;
inline constexpr std::uint32_t kReadResponse = 634;
inline constexpr std::uint32_t kWriteRequest = 673;
inline constexpr std::uint32_t kWriteResponse = 676;
inline constexpr std::uint32_t kAnonymousIdentityToken = 321;
inline constexpr std::uint32_t kUserNameIdentityToken = 324;
inline constexpr std::uint32_t kGetEndpointsRequest = 428;
inline constexpr std::uint32_t kGetEndpointsResponse = 431;

// User token types of a user token policy.
inline constexpr std::int32_t kUserTokenAnonymous = 0;
inline constexpr std::int32_t kUserTokenUserName = 1;

inline constexpr std::string_view kSecurityPolicyNone =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

struct RequestHeader {
  NodeId authentication_token;  // null before the session exists
  std::uint32_t request_handle = 0;
  std::uint32_t timeout_hint_ms = 0;  // how long the client waits; 0 for none
};

struct ResponseHeader {
  std::uint32_t request_handle = 0;
  StatusCode service_result = kGood;
};

// --- Requests ---

// Issue (or renew) a token; mode 1 (None) with no nonce, or 2 (Sign) or 3
// (SignAndEncrypt) with the client's nonce.
std::string open_secure_channel_request(const RequestHeader& header,
                                        std::uint32_t requested_lifetime_ms,
                                        std::int32_t security_mode = 1,
                                        std::string_view client_nonce = {}, bool renew = false);
std::string close_secure_channel_request(const RequestHeader& header);

struct CreateSessionParameters {
  std::string application_uri = "urn:tillport:opcua-client";
  std::string endpoint_url;
  std::string session_name;
  std::string client_nonce;
  std::string client_certificate;  // DER; empty without security
  double session_timeout_ms = 0;
  std::uint32_t max_response_message_size = 0;  // 0: no limit
};
std::string create_session_request(const RequestHeader& header,
                                   const CreateSessionParameters& parameters);

struct SignatureData {
  std::string algorithm;  // a URI; empty for none
  std::string signature;
};

// Who the session is for: anonymous, or a user whose password is already
// encrypted as the user token policy asks (with `algorithm` naming how;
// empty when sent as it is).
struct IdentityToken {
  std::string policy_id;
  bool anonymous = true;
  std::string user_name;
  std::string password;
  std::string encryption_algorithm;
};

// Activates the session, signed by the client where the channel is secure.
std::string activate_session_request(const RequestHeader& header, const IdentityToken& identity,
                                     const SignatureData& client_signature = {});
std::string get_endpoints_request(const RequestHeader& header, std::string_view endpoint_url);
std::string close_session_request(const RequestHeader& header);

// The Value attribute of one node.
std::string read_request(const RequestHeader& header, const NodeId& node);
std::string write_request(const RequestHeader& header, const NodeId& node, const Variant& value);

// --- Responses ---

struct OpenSecureChannelResponse {
  ResponseHeader header;
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  std::uint32_t revised_lifetime_ms = 0;
  std::string server_nonce;
};

struct UserTokenPolicy {
  std::string policy_id;
  std::int32_t token_type = 0;
  std::string security_policy_uri;  // empty: the channel's
};

struct EndpointDescription {
  std::string endpoint_url;
  std::string server_certificate;  // DER
  std::int32_t security_mode = 0;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_tokens;
};
OpenSecureChannelResponse decode_open_secure_channel_response(std::string_view body);

struct CreateSessionResponse {
  ResponseHeader header;
  NodeId session_id;
  NodeId authentication_token;
  double revised_session_timeout_ms = 0;
  // The policy id of the anonymous identity token the server offers,
  // preferring an endpoint without security; empty when it lists none.
  std::string anonymous_policy_id;
  std::uint32_t max_request_message_size = 0;  // 0: no limit
  std::string server_nonce;
  std::string server_certificate;  // DER, as sent (may be a chain)
  std::vector<EndpointDescription> endpoints;
  SignatureData server_signature;
};
CreateSessionResponse decode_create_session_response(std::string_view body);

struct ActivateSessionResponse {
  ResponseHeader header;
  std::string server_nonce;
};
ActivateSessionResponse decode_activate_session_response(std::string_view body);
std::vector<EndpointDescription> decode_get_endpoints_response(std::string_view body);
ResponseHeader decode_close_session_response(std::string_view body);

// The one operation's result. A response with other than one result
// throws DecodeError.
StatusCode decode_write_response(std::string_view body);
DataValue decode_read_response(std::string_view body);

}  // namespace tillport::opcua::messages
