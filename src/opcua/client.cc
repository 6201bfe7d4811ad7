/*
 * Connects to an OPC UA server, opens a session on it, and reads or writes single values.
 * connect() parses the address, loads the certificates and key, opens the channel, then creates
 * and activates the session; each step uses what the one before it produced. Later requests need
 * that channel and the authentication token the session returned, so connect() must come first.
 * Requests within a connection go through call(), which closes the channel on a connection fault,
 * while disconnect() undoes whatever connect() reached and is also its cleanup on failure.
 */
#include "opcua/client.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "opcua/binary.h"
#include "opcua/messages.h"
#include "opcua/node_id.h"
#include "opcua/status_codes.h"

namespace tillport::opcua {

namespace {

// The discovery channel lives for one GetEndpoints.
constexpr std::uint32_t kDiscoveryLifetimeMs = 600'000;
constexpr double kSessionTimeoutMs = 120'000;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

[[noreturn]] void bad_url(std::string_view url, const std::string& why) {
  throw OpcUaError("Not an OPC UA server address: '" + std::string(url) + "' (" + why + ")");
}

// Drawn anew for each connect(). The server signs over it, so a signature made for an earlier
// session does not fit this one.
std::string random_nonce() { return crypto::random_bytes(32); }

// Any mode but `sign` reads as SignAndEncrypt, so this suits secured settings only.
std::string mode_name(SecurityMode mode) {
  return mode == SecurityMode::sign ? "Sign" : "SignAndEncrypt";
}

// The endpoint of the policy and mode asked for, or null.
const messages::EndpointDescription* find_endpoint(
    const std::vector<messages::EndpointDescription>& endpoints, const SecuritySetting& security) {
  std::string_view uri =
      security.secure() ? security.policy->uri : std::string_view(messages::kSecurityPolicyNone);
  auto mode = static_cast<std::int32_t>(security.mode);
  // Policy and mode must both match, and the first match wins. The pointer leads into the caller's
  // vector and is valid only while that vector lives.
  for (const auto& endpoint : endpoints) {
    if (endpoint.security_policy_uri == uri && endpoint.security_mode == mode) return &endpoint;
  }
  return nullptr;
}

// Reads the policy's name through its pointer, so it may be called only with a secured setting.
[[noreturn]] void not_offered(const SecuritySetting& security) {
  throw OpcUaError("The server offers no endpoint with " + std::string(security.policy->name) +
                       " " + mode_name(security.mode),
                   0x80550000u);  // BadSecurityPolicyRejected
}

bool same_certificate(std::string_view der_or_chain, const crypto::Certificate& certificate) {
  // An absent certificate never counts as the same one.
  if (der_or_chain.empty()) return false;
  return crypto::Certificate::from_der(der_or_chain).der() == certificate.der();
}

// `whose` is set into the message as it stands: "client" gives "The client certificate",
// "server's" gives "The server's certificate".
void check_validity(const crypto::Certificate& certificate, const char* whose) {
  if (certificate.expired(std::chrono::system_clock::now())) {
    throw OpcUaError(std::string("The ") + whose + " certificate " + certificate.thumbprint_hex() +
                         " is expired or not yet valid",
                     0x80140000u);  // BadCertificateTimeInvalid
  }
}

// Whether a PEM file of the folder holds this certificate.
bool trusted(const std::string& folder, const crypto::Certificate& certificate) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder count as no match instead of
  // throwing here.
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  // Looks at the folder itself and does not descend into subfolders.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    try {
      // Compares the whole encoded certificate, so a renewed one with the same subject does not
      // match until its own file is added.
      if (crypto::Certificate::from_pem_file(entry.path().string()).der() == certificate.der()) {
        return true;
      }
    } catch (const OpcUaError&) {
      // Not a certificate: other files may sit in the folder.
    }
  }
  return false;
}

}  // namespace

EndpointUrl parse_endpoint_url(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() ||
      !equals_ignoring_case(url.substr(0, kScheme.size()), kScheme)) {
    bad_url(url, "it must begin with opc.tcp://");
  }
  EndpointUrl out;
  out.text = url;
  std::string_view rest = url.substr(kScheme.size());
  // The path is left out here and lives on only in out.text. With no slash, find() returns npos
  // and the authority is all of the rest.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view port_text;
  // An IPv6 address holds colons itself, so it needs brackets to set it apart from the port.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) bad_url(url, "no ']' after the IPv6 address");
    // For "[::1]" the bracket closes at index 4, so this takes 3 characters from index 1: "::1".
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') bad_url(url, "unexpected text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) bad_url(url, "no port after ':'");
    }
  } else {
    // Splits at the first colon. An IPv6 address without brackets, such as "fe80::1", leaves ":1"
    // as its port and is refused by the digit check below.
    std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) bad_url(url, "no port after ':'");
    }
  }
  if (out.host.empty()) bad_url(url, "no host");
  for (char c : out.host) {
    if (c == '@' || c == ' ' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20) {
      bad_url(url, "the host holds a character a host name cannot have");
    }
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    // Overflow shows up in `error`, as for "99999999999", while 65536 fits an unsigned and is
    // caught by the range test.
    bool digits = port_text.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!digits || error != std::errc{} || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535) {
      bad_url(url, "the port is not a number from 1 to 65535");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

// Only stores its arguments. The address is parsed and the server contacted in connect(), so a bad
// one shows up there.
Client::Client(std::string url, std::chrono::milliseconds timeout, Connector& connector,
               ClientOptions options)
    : url_(std::move(url)),
      timeout_(timeout),
      connector_(connector),
      options_(std::move(options)) {}

Client::~Client() { disconnect(); }

// Fits the timeout into the UInt32 of a request header. Zero or less becomes 1, because a timeout
// hint of 0 means no timeout in OPC UA; 5,000,000,000 ms is cut to 4,294,967,295.
std::uint32_t Client::timeout_ms() const {
  auto ms = timeout_.count();
  if (ms <= 0) return 1;
  return ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

template <typename Decode>
auto Client::call(std::string_view request, Decode decode) {
  if (!channel_ || !channel_->is_open()) {
    throw ConnectionError("Not connected to the server " + url_, kBadConnectionClosed);
  }
  try {
    // Decoding happens inside the try on purpose: DecodeError is a ConnectionError, so a malformed
    // response ends the connection just as a broken stream does. Other errors pass through and
    // leave the channel open.
    return decode(channel_->exchange(request, deadline()));
  } catch (const ConnectionError&) {
    // A response misread, or a broken stream: nothing more can be trusted.
    session_active_ = false;
    session_created_ = false;
    // A deadline of now gives the close no time to wait on a broken stream. channel_ stays set, so
    // connect() refuses to run again until disconnect() has cleared it.
    channel_->close(Clock::now());
    throw;
  }
}

// Gathers all the channel needs, or nothing for an unsecured setting. The client's own files are
// checked first, so a mistake in them is reported before the server is contacted.
std::optional<ChannelSecurity> Client::load_security(const EndpointUrl& endpoint) {
  const SecuritySetting& setting = options_.security;
  if (!setting.secure()) return std::nullopt;
  if (options_.key_privacy == nullptr) {
    throw OpcUaError("Nothing was given to check who may read the private key '" +
                     setting.key_file + "'");
  }
  ChannelSecurity security{
      setting.policy, setting.mode,
      crypto::Certificate::from_pem_file(setting.certificate_file, "client certificate"),
      crypto::PrivateKey::from_pem_file(setting.key_file, *options_.key_privacy),
      crypto::Certificate{}};
  // A mismatched pair would otherwise show up only as signatures the server rejects.
  if (!security.client_key.matches(security.client_certificate)) {
    throw OpcUaError("The private key '" + setting.key_file +
                     "' is not the key of the certificate '" + setting.certificate_file + "'");
  }
  // connect() sends this URI as the application URI, and servers compare it with the one in the
  // certificate.
  if (security.client_certificate.application_uri().empty()) {
    throw OpcUaError("The client certificate '" + setting.certificate_file +
                     "' has no URI in its subjectAltName, which names the client to the server");
  }
  check_validity(security.client_certificate, "client");
  if (!setting.server_certificate_file.empty()) {
    security.server_certificate =
        crypto::Certificate::from_pem_file(setting.server_certificate_file, "server certificate");
  } else {
    // This certificate arrives over an unsecured channel, so it proves nothing by itself; it is
    // used only if the folder holds the same one.
    security.server_certificate = discover_server_certificate(endpoint);
    if (!trusted(options_.trusted_folder, security.server_certificate)) {
      throw OpcUaError("The server's certificate " + security.server_certificate.thumbprint_hex() +
                           " is not trusted: name its file in the security setting, or put it in "
                           "the trusted folder" +
                           (options_.trusted_folder.empty() ? std::string(" (none is configured)")
                                                            : " " + options_.trusted_folder),
                       0x801A0000u);  // BadCertificateUntrusted
    }
  }
  check_validity(security.server_certificate, "server's");
  return security;
}

// Asks for the endpoints over a short-lived channel of its own, opened without security settings,
// because securing a channel takes the very certificate being sought. The order hello, open,
// exchange, close is fixed by the protocol.
crypto::Certificate Client::discover_server_certificate(const EndpointUrl& endpoint) {
  SecureChannel discovery(connector_.connect(endpoint.host, endpoint.port, deadline()),
                          endpoint.text);
  discovery.hello(deadline());
  discovery.open(kDiscoveryLifetimeMs, timeout_ms(), deadline());
  messages::RequestHeader header;
  header.request_handle = next_request_handle_++;
  header.timeout_hint_ms = timeout_ms();
  auto endpoints = messages::decode_get_endpoints_response(
      discovery.exchange(messages::get_endpoints_request(header, endpoint.text), deadline()));
  // Closed before the answer is judged, so a missing endpoint does not leave this channel open.
  discovery.close(deadline());
  const auto* found = find_endpoint(endpoints, options_.security);
  if (found == nullptr) not_offered(options_.security);
  if (found->server_certificate.empty()) {
    throw OpcUaError("The server's endpoint carries no certificate");
  }
  return crypto::Certificate::from_der(found->server_certificate);
}

messages::IdentityToken Client::identity(const messages::CreateSessionResponse& session,
                                         const messages::EndpointDescription* endpoint) const {
  messages::IdentityToken token;
  const SecuritySetting& setting = options_.security;
  const std::string& server_nonce = session.server_nonce;
  // On a secured channel connect() passes the endpoint it has already checked. Otherwise the list
  // in the session response is searched, which may find nothing.
  if (endpoint == nullptr) endpoint = find_endpoint(session.endpoints, setting);
  if (options_.user.empty()) {
    if (!setting.secure()) {
      token.policy_id = session.anonymous_policy_id;
      return token;
    }
    if (endpoint == nullptr) not_offered(setting);
    // Takes the first anonymous policy; its id must be sent back so the server knows which of its
    // policies the token follows.
    for (const auto& policy : endpoint->user_tokens) {
      if (policy.token_type == messages::kUserTokenAnonymous) {
        token.policy_id = policy.policy_id;
        return token;
      }
    }
    throw OpcUaError("The server's endpoint takes no anonymous session: give a user and password");
  }
  const messages::UserTokenPolicy* policy = nullptr;
  if (endpoint != nullptr) {
    for (const auto& p : endpoint->user_tokens) {
      if (p.token_type == messages::kUserTokenUserName) {
        policy = &p;
        break;
      }
    }
  }
  if (policy == nullptr) throw OpcUaError("The server's endpoint takes no user name and password");
  token.anonymous = false;
  token.policy_id = policy->policy_id;
  token.user_name = options_.user;
  // The token's own policy, else the channel's, says how the password is
  // encrypted; a password is never sent in clear.
  const SecurityPolicy* encryption = setting.policy;
  // A URI on the token overrides the channel's policy. If the lookup finds nothing for the None
  // URI, that case goes on to the check below, which refuses to send the password.
  if (!policy->security_policy_uri.empty()) {
    encryption = find_security_policy_by_uri(policy->security_policy_uri);
    if (encryption == nullptr && policy->security_policy_uri != messages::kSecurityPolicyNone) {
      throw OpcUaError("The server asks for the password to be encrypted with " +
                       policy->security_policy_uri + ", which this client does not speak");
    }
  }
  if (encryption == nullptr) {
    throw OpcUaError(
        "The server would take the password in clear; use a security setting that encrypts it");
  }
  Encoder secret;
  // The length counts password and nonce but not itself: 6 bytes of password and a 32-byte nonce
  // give 38, sent as 26 00 00 00. The server's nonce ties the encrypted secret to this session.
  secret.u32(static_cast<std::uint32_t>(options_.password.size() + server_nonce.size()));
  secret.raw(options_.password);
  secret.raw(server_nonce);
  crypto::Certificate server = crypto::Certificate::from_der(session.server_certificate);
  token.password = server.encrypt(secret.bytes(), encryption->asymmetric_encryption);
  token.encryption_algorithm = encryption->asymmetric_encryption_uri;
  return token;
}

void Client::connect() {
  // Tests the pointer, not whether the channel is open, so a client whose connection broke must
  // call disconnect() first.
  if (channel_) throw OpcUaError("The client is already connected");
  // Parsed outside the try, as a bad address leaves nothing to undo.
  EndpointUrl endpoint = parse_endpoint_url(url_);
  try {
    std::optional<ChannelSecurity> security = load_security(endpoint);
    std::string application_uri = "urn:tillport:opcua-client";
    std::string client_certificate;
    if (security) {
      // Both values are copied now because `security` is moved into the channel below.
      application_uri = security->client_certificate.application_uri();
      client_certificate = security->client_certificate.der();
    }
    channel_ = std::make_unique<SecureChannel>(
        connector_.connect(endpoint.host, endpoint.port, deadline()), endpoint.text,
        TransportLimits{}, std::move(security));
    channel_->hello(deadline());
    // Clamped to 1 through 4,294,967,295, so the cast to UInt32 cannot wrap.
    auto lifetime = std::clamp<long long>(options_.channel_lifetime.count(), 1, 0xFFFFFFFFll);
    channel_->open(static_cast<std::uint32_t>(lifetime), timeout_ms(), deadline());
    const auto& channel_security = channel_->security();
    std::optional<messages::EndpointDescription> described;
    if (channel_security) {
      // The endpoint the server describes for this policy and mode must
      // carry the certificate the channel was opened with.
      messages::RequestHeader discovery;
      discovery.request_handle = next_request_handle_++;
      discovery.timeout_hint_ms = timeout_ms();
      // Asks again although discovery may have done so already: this answer comes over the secured
      // channel.
      auto endpoints = call(messages::get_endpoints_request(discovery, endpoint.text),
                            messages::decode_get_endpoints_response);
      const auto* offered = find_endpoint(endpoints, options_.security);
      if (offered == nullptr) not_offered(options_.security);
      if (!same_certificate(offered->server_certificate, channel_security->server_certificate)) {
        throw OpcUaError("The server describes its endpoint with another certificate than " +
                             channel_security->server_certificate.thumbprint_hex() +
                             ", which opened the channel",
                         0x801A0000u);  // BadCertificateUntrusted
      }
      // Copied, since `endpoints` ends with this block and identity() needs the entry later.
      described = *offered;
    }

    messages::RequestHeader header;
    header.request_handle = next_request_handle_++;
    header.timeout_hint_ms = timeout_ms();
    messages::CreateSessionParameters parameters;
    parameters.application_uri = application_uri;
    parameters.endpoint_url = endpoint.text;
    parameters.session_name = "tillport opcua_write";
    // Stays in `parameters` because the server's signature is checked against it below.
    parameters.client_nonce = random_nonce();
    parameters.client_certificate = client_certificate;
    parameters.session_timeout_ms = kSessionTimeoutMs;
    parameters.max_response_message_size = TransportLimits{}.max_message_size;
    auto session = call(messages::create_session_request(header, parameters),
                        messages::decode_create_session_response);
    // Set before the checks that follow, so if one of them throws, disconnect() still asks the
    // server to close the session.
    session_created_ = true;
    authentication_token_ = session.authentication_token;
    channel_->set_max_request_size(session.max_request_message_size);

    messages::SignatureData client_signature;
    if (channel_security) {
      const crypto::Certificate& server = channel_security->server_certificate;
      const SecurityPolicy& policy = *channel_security->policy;
      // The session's endpoints may leave their certificates out.
      const auto* offered = find_endpoint(session.endpoints, options_.security);
      if (!same_certificate(session.server_certificate, server) ||
          (offered != nullptr && !offered->server_certificate.empty() &&
           !same_certificate(offered->server_certificate, server))) {
        throw OpcUaError("The server's session names another certificate than " +
                         server.thumbprint_hex() + ", which opened the channel");
      }
      const std::string& algorithm = session.server_signature.algorithm;
      // The alias counts only when the policy has one; otherwise an empty algorithm name would
      // match an empty alias.
      bool known_algorithm = algorithm == policy.asymmetric_signature_uri ||
                             (!policy.asymmetric_signature_alias.empty() &&
                              algorithm == policy.asymmetric_signature_alias);
      // The server signs the client's certificate followed by the client's nonce. A valid
      // signature shows it holds the private key of the certificate that opened the channel.
      if (!known_algorithm ||
          !server.verify(client_certificate + parameters.client_nonce,
                         session.server_signature.signature, policy.asymmetric_signature)) {
        throw OpcUaError("The server's session is not signed by its certificate " +
                         server.thumbprint_hex());
      }
      client_signature.algorithm = policy.asymmetric_signature_uri;
      // The mirror image of the check above: the client signs the server's certificate followed by
      // the server's nonce.
      client_signature.signature = channel_security->client_key.sign(
          server.der() + session.server_nonce, policy.asymmetric_signature);
    }

    // CreateSession went out before there was a token; requests from here on must carry it.
    header.authentication_token = authentication_token_;
    header.request_handle = next_request_handle_++;
    // On a secured channel identity() must come after the checks above, as it encrypts the
    // password to the certificate in the session response.
    call(messages::activate_session_request(
             header, identity(session, described ? &*described : nullptr), client_signature),
         messages::decode_activate_session_response);
    session_active_ = true;
  } catch (...) {
    // disconnect() does not throw, so the first error is the one rethrown. It also clears
    // channel_, which lets connect() be tried again.
    disconnect();
    throw;
  }
}

void Client::write_value(const NodeId& node, const Variant& value) {
  messages::RequestHeader header{authentication_token_, next_request_handle_++, timeout_ms()};
  StatusCode result =
      call(messages::write_request(header, node, value), messages::decode_write_response);
  // The server's refusal of one write is thrown outside call(), so the session stays usable for
  // the next request.
  if (is_bad(result)) {
    throw OpcUaError("Writing " + to_string(node) + " failed: " + describe_status(result), result);
  }
}

Variant Client::read_value(const NodeId& node) {
  messages::RequestHeader header{authentication_token_, next_request_handle_++, timeout_ms()};
  DataValue result = call(messages::read_request(header, node), messages::decode_read_response);
  if (is_bad(result.status)) {
    throw OpcUaError("Reading " + to_string(node) + " failed: " + describe_status(result.status),
                     result.status);
  }
  // A response without a value gives a default Variant rather than an error.
  return result.value.value_or(Variant{});
}

// May be called at any time and repeatedly: with no channel it does nothing. The destructor and
// the failure path of connect() both rely on that.
void Client::disconnect() noexcept {
  if (!channel_) return;
  // Tests for a created session, not an active one, so a session whose activation failed is closed
  // too.
  if (session_created_ && channel_->is_open()) {
    try {
      messages::RequestHeader header{authentication_token_, next_request_handle_++, timeout_ms()};
      // Goes to the channel directly instead of through call(), since the answer is not needed and
      // a failure is ignored.
      channel_->exchange(messages::close_session_request(header), deadline());
    } catch (...) {
      // The session ends with the channel anyway; the server drops it.
    }
  }
  session_created_ = false;
  session_active_ = false;
  channel_->close(deadline());
  channel_.reset();
}

}  // namespace tillport::opcua
