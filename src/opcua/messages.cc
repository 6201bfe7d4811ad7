/*
 * Turns service requests into the bytes of OPC UA's binary encoding and response bodies back into
 * structs; it keeps no state between calls. Requests start with begin_request, which writes the
 * type id and common header, and then append their own fields. Decoders start with begin_response,
 * which throws for a fault, a Bad service result or a wrong message type, so the code after it
 * sees only an accepted answer. The encoding carries no field names: fields must be written and
 * read in exactly the protocol's order, and unused ones must still be stepped over, or everything
 * behind them is misread.
 */
#include "opcua/messages.h"

#include "opcua/binary.h"
#include "opcua/status_codes.h"

namespace tillport::opcua::messages {

namespace {

// Values fixed by the OPC UA standard and sent as they are; they are not free to renumber.
constexpr std::uint32_t kValueAttribute = 13;
constexpr std::int32_t kApplicationTypeClient = 1;
constexpr std::int32_t kTokenRequestIssue = 0;
constexpr std::int32_t kTokenRequestRenew = 1;
constexpr std::int32_t kTimestampsNeither = 3;

// Looks up by response id because begin_response knows only the type it expects. Used in error
// texts; an id not listed gets a neutral wording.
const char* service_name(std::uint32_t response_id) {
  switch (response_id) {
    case kOpenSecureChannelResponse:
      return "OpenSecureChannel";
    case kCreateSessionResponse:
      return "CreateSession";
    case kActivateSessionResponse:
      return "ActivateSession";
    case kCloseSessionResponse:
      return "CloseSession";
    case kGetEndpointsResponse:
      return "GetEndpoints";
    case kReadResponse:
      return "Read";
    case kWriteResponse:
      return "Write";
    default:
      return "The request";
  }
}

// Returns the encoder by value with the header already written, so the caller appends the
// service's own fields and then calls take(). The time stamp is taken here, when the request is
// built.
Encoder begin_request(std::uint32_t encoding_id, const RequestHeader& header) {
  Encoder e;
  e.node_id(NodeId::number(0, encoding_id));
  e.node_id(header.authentication_token);
  e.i64(date_time_now());
  e.u32(header.request_handle);
  e.u32(0);         // no diagnostics
  e.null_string();  // audit entry id
  e.u32(header.timeout_hint_ms);
  e.empty_extension_object();
  return e;
}

// Keeps only the handle and the result. The rest is still read, since the decoder must stand at
// the first field of the service's body on return.
ResponseHeader response_header(Decoder& d) {
  ResponseHeader h;
  d.i64();  // time stamp
  h.request_handle = d.u32();
  h.service_result = d.u32();
  d.skip_diagnostic_info();
  // The 4 is the fewest bytes one string can take, its length prefix. The second argument of the
  // other for_each calls is likewise the smallest size of one element.
  d.for_each([&] { d.skip_string(); }, 4);  // string table
  d.skip_extension_object();
  return h;
}

// Reads the type id and the header of a response of the expected type.
ResponseHeader begin_response(Decoder& d, std::uint32_t expected) {
  NodeId type = d.node_id();
  // Checked before the expected type because a server may answer any service with a ServiceFault,
  // which consists of the header alone.
  if (type == NodeId::number(0, kServiceFault)) {
    ResponseHeader fault = response_header(d);
    // A fault that claims success still refused the request.
    StatusCode code = is_bad(fault.service_result) ? fault.service_result : 0x80010000u;
    throw OpcUaError(std::string(service_name(expected)) + " failed: " + describe_status(code),
                     code);
  }
  // An answer of another type is not a refusal by the server but a message that does not fit the
  // request, hence DecodeError and no status code.
  if (type != NodeId::number(0, expected)) {
    throw DecodeError(std::string(service_name(expected)) + " was answered by a message of type " +
                      std::to_string(type.numeric) + " in namespace " +
                      std::to_string(type.namespace_index));
  }
  ResponseHeader h = response_header(d);
  // The right type can still carry a refusal in its header. Then the fields that follow are not
  // read.
  if (is_bad(h.service_result)) {
    throw OpcUaError(
        std::string(service_name(expected)) + " failed: " + describe_status(h.service_result),
        h.service_result);
  }
  return h;
}

// Nothing in it is used, but its length varies, so only reading field by field finds where it
// ends.
void skip_application_description(Decoder& d) {
  d.skip_string();  // application URI
  d.skip_string();  // product URI
  d.localized_text();
  d.i32();          // application type
  d.skip_string();  // gateway server URI
  d.skip_string();  // discovery profile URI
  d.for_each([&] { d.skip_string(); }, 4);
}

// Takes at least 20 bytes, the size given to for_each in endpoint_description: four strings with a
// 4-byte length each and the 4-byte token type.
UserTokenPolicy user_token_policy(Decoder& d) {
  UserTokenPolicy p;
  p.policy_id = d.string();
  p.token_type = d.i32();
  d.skip_string();  // issued token type
  d.skip_string();  // issuer endpoint URL
  p.security_policy_uri = d.string();
  return p;
}

// The smallest one takes 50 bytes: 4 for the URL, 25 for the application description (five 4-byte
// lengths, 4 for the type, 1 for an empty localized text), 20 for the certificate, mode, policy,
// token list and transport profile, and 1 for the security level.
EndpointDescription endpoint_description(Decoder& d) {
  EndpointDescription e;
  e.endpoint_url = d.string();
  skip_application_description(d);
  e.server_certificate = d.string();
  e.security_mode = d.i32();
  e.security_policy_uri = d.string();
  d.for_each([&] { e.user_tokens.push_back(user_token_policy(d)); }, 20);
  d.skip_string();  // transport profile URI
  d.u8();           // security level
  return e;
}

// The fewest bytes an endpoint description takes.
constexpr std::size_t kMinEndpointSize = 50;

}  // namespace

std::string open_secure_channel_request(const RequestHeader& header,
                                        std::uint32_t requested_lifetime_ms,
                                        std::int32_t security_mode, std::string_view client_nonce,
                                        bool renew) {
  Encoder e = begin_request(kOpenSecureChannelRequest, header);
  e.u32(0);  // client protocol version
  // Issue asks for the first token of a new channel, renew for a fresh token on the one already
  // open; the rest of the request is the same.
  e.i32(renew ? kTokenRequestRenew : kTokenRequestIssue);
  e.i32(security_mode);
  // A null string (length -1) and an empty one (length 0) differ on the wire; null says that there
  // is no nonce.
  if (client_nonce.empty()) {
    e.null_string();
  } else {
    e.string(client_nonce);
  }
  e.u32(requested_lifetime_ms);
  return e.take();
}

std::string get_endpoints_request(const RequestHeader& header, std::string_view endpoint_url) {
  Encoder e = begin_request(kGetEndpointsRequest, header);
  e.string(endpoint_url);
  // Empty lists set no filter, so the server describes its endpoints whatever their transport
  // profile.
  e.array_length(0);  // locale ids
  e.array_length(0);  // profile URIs
  return e.take();
}

std::string close_secure_channel_request(const RequestHeader& header) {
  return begin_request(kCloseSecureChannelRequest, header).take();
}

std::string create_session_request(const RequestHeader& header,
                                   const CreateSessionParameters& parameters) {
  Encoder e = begin_request(kCreateSessionRequest, header);
  // Client description.
  e.string(parameters.application_uri);
  // The product URI and then the application name, in the order in which
  // skip_application_description reads a server's description.
  e.string("urn:tillport");
  e.localized_text("tillport");
  e.i32(kApplicationTypeClient);
  e.null_string();    // gateway server URI
  e.null_string();    // discovery profile URI
  e.array_length(0);  // discovery URLs
  e.null_string();    // server URI
  e.string(parameters.endpoint_url);
  e.string(parameters.session_name);
  e.string(parameters.client_nonce);
  if (parameters.client_certificate.empty()) {
    e.null_string();
  } else {
    e.string(parameters.client_certificate);
  }
  // A duration in OPC UA is a double in milliseconds, unlike the integer timeout hint of the
  // header.
  e.f64(parameters.session_timeout_ms);
  e.u32(parameters.max_response_message_size);
  return e.take();
}

namespace {

// For fields where empty means absent: they go out as null rather than as a string of length 0.
void optional_string(Encoder& e, std::string_view s) {
  if (s.empty()) {
    e.null_string();
  } else {
    e.string(s);
  }
}

}  // namespace

std::string activate_session_request(const RequestHeader& header, const IdentityToken& identity,
                                     const SignatureData& client_signature) {
  Encoder e = begin_request(kActivateSessionRequest, header);
  optional_string(e, client_signature.algorithm);
  optional_string(e, client_signature.signature);
  e.array_length(0);  // client software certificates
  e.array_length(0);  // locale ids
  // The token needs an encoder of its own because it travels as an extension object: a type id,
  // then the finished bytes with their length. The type id tells the server which of the two
  // layouts follows.
  Encoder token;
  token.string(identity.policy_id);
  if (identity.anonymous) {
    e.extension_object(NodeId::number(0, kAnonymousIdentityToken), token.bytes());
  } else {
    // The password is written exactly as `identity` holds it. Encrypting it, and naming the
    // algorithm used, must be done before this call.
    token.string(identity.user_name);
    token.string(identity.password);
    optional_string(token, identity.encryption_algorithm);
    e.extension_object(NodeId::number(0, kUserNameIdentityToken), token.bytes());
  }
  // This signature serves tokens that prove possession of a key; an anonymous or user name token
  // has none.
  e.null_string();  // user token signature: algorithm
  e.null_string();  //                       signature
  return e.take();
}

std::string close_session_request(const RequestHeader& header) {
  Encoder e = begin_request(kCloseSessionRequest, header);
  e.boolean(true);  // delete subscriptions
  return e.take();
}

// Asks for one attribute of one node, and decode_read_response insists on exactly one value in
// return. Reading several nodes would mean changing both.
std::string read_request(const RequestHeader& header, const NodeId& node) {
  Encoder e = begin_request(kReadRequest, header);
  e.f64(0);  // max age: the current value
  e.i32(kTimestampsNeither);
  e.array_length(1);
  e.node_id(node);
  e.u32(kValueAttribute);
  e.null_string();  // index range
  // This number and the null string after it form one qualified name: namespace index 0 and no
  // name.
  e.u16(0);         // data encoding: default
  e.null_string();
  return e.take();
}

std::string write_request(const RequestHeader& header, const NodeId& node, const Variant& value) {
  Encoder e = begin_request(kWriteRequest, header);
  e.array_length(1);
  e.node_id(node);
  e.u32(kValueAttribute);
  e.null_string();  // index range
  // The attribute travels as a data value, the same wrapper decode_read_response unpacks.
  e.data_value(value);
  return e.take();
}

OpenSecureChannelResponse decode_open_secure_channel_response(std::string_view body) {
  Decoder d(body);
  OpenSecureChannelResponse r;
  r.header = begin_response(d, kOpenSecureChannelResponse);
  d.u32();  // server protocol version
  r.channel_id = d.u32();
  r.token_id = d.u32();
  d.i64();  // created at
  // The lifetime the server grants, which may differ from the one requested; renewal has to be
  // timed by this one.
  r.revised_lifetime_ms = d.u32();
  r.server_nonce = d.string();
  return r;
}

CreateSessionResponse decode_create_session_response(std::string_view body) {
  Decoder d(body);
  CreateSessionResponse r;
  r.header = begin_response(d, kCreateSessionResponse);
  r.session_id = d.node_id();
  r.authentication_token = d.node_id();
  r.revised_session_timeout_ms = d.f64();
  r.server_nonce = d.string();
  r.server_certificate = d.string();
  // Set once the policy comes from an endpoint without security; from then on no other policy
  // replaces it.
  bool found_without_security = false;
  d.for_each([&] { r.endpoints.push_back(endpoint_description(d)); }, kMinEndpointSize);
  for (const EndpointDescription& endpoint : r.endpoints) {
    bool without_security = endpoint.security_policy_uri == kSecurityPolicyNone;
    for (const UserTokenPolicy& policy : endpoint.user_tokens) {
      if (policy.token_type != kUserTokenAnonymous || found_without_security) continue;
      // Picks the anonymous policy of the first endpoint without security, else the first
      // anonymous one at all. With "a" on a signing endpoint and then "b" on one without security,
      // "a" is taken and "b" replaces it; in the opposite order "b" stays. Without an anonymous
      // policy the id remains empty.
      if (without_security || r.anonymous_policy_id.empty()) {
        r.anonymous_policy_id = policy.policy_id;
        found_without_security = without_security;
      }
    }
  }
  d.for_each(
      [&] {
        // Each entry is two strings, the certificate data and its signature, so at least 8 bytes.
        d.skip_string();
        d.skip_string();
      },
      8);  // server software certificates
  r.server_signature.algorithm = d.string();
  r.server_signature.signature = d.string();
  r.max_request_message_size = d.u32();
  return r;
}

ActivateSessionResponse decode_activate_session_response(std::string_view body) {
  Decoder d(body);
  ActivateSessionResponse r;
  r.header = begin_response(d, kActivateSessionResponse);
  r.server_nonce = d.string();
  // Status codes of the software certificates, 4 bytes each; the request sent none, and the codes
  // are not evaluated.
  d.for_each([&] { d.u32(); }, 4);
  d.for_each([&] { d.skip_diagnostic_info(); });
  return r;
}

std::vector<EndpointDescription> decode_get_endpoints_response(std::string_view body) {
  Decoder d(body);
  // The header is dropped because begin_response has already thrown if its result was Bad.
  begin_response(d, kGetEndpointsResponse);
  std::vector<EndpointDescription> endpoints;
  d.for_each([&] { endpoints.push_back(endpoint_description(d)); }, kMinEndpointSize);
  return endpoints;
}

ResponseHeader decode_close_session_response(std::string_view body) {
  Decoder d(body);
  return begin_response(d, kCloseSessionResponse);
}

StatusCode decode_write_response(std::string_view body) {
  Decoder d(body);
  begin_response(d, kWriteResponse);
  std::size_t n = d.array_length(4);
  // One node was written, so any other count, zero included, means that the answer does not belong
  // to the request.
  if (n != 1) throw DecodeError("Write answered " + std::to_string(n) + " results for one node");
  StatusCode result = d.u32();
  d.for_each([&] { d.skip_diagnostic_info(); });
  // May itself be Bad: the server can accept the call and still refuse the node. begin_response
  // covers only the call, so the caller must check this code.
  return result;
}

DataValue decode_read_response(std::string_view body) {
  Decoder d(body);
  begin_response(d, kReadResponse);
  // The smallest data value is a single byte, the mask that says which of its parts follow.
  std::size_t n = d.array_length(1);
  if (n != 1) throw DecodeError("Read answered " + std::to_string(n) + " values for one node");
  DataValue value = d.data_value();
  d.for_each([&] { d.skip_diagnostic_info(); });
  // As with a write, a status for the node is not judged here; it is left to the caller.
  return value;
}

}  // namespace tillport::opcua::messages
