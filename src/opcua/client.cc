#include "opcua/client.h"

#include <charconv>
#include <random>

#include "opcua/messages.h"
#include "opcua/node_id.h"
#include "opcua/status_codes.h"

namespace tillport::opcua {

namespace {

// Long enough for any request this client makes; the channel is closed
// when the request is done.
constexpr std::uint32_t kChannelLifetimeMs = 3'600'000;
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

std::string random_nonce() {
  std::random_device device;
  std::string nonce(32, '\0');
  for (char& c : nonce) c = static_cast<char>(device() & 0xFF);
  return nonce;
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
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view port_text;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) bad_url(url, "no ']' after the IPv6 address");
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') bad_url(url, "unexpected text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) bad_url(url, "no port after ':'");
    }
  } else {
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

void check_security(std::string_view security) {
  if (security.empty() || security == "None" || security == "None,None") return;
  throw OpcUaError("The security setting '" + std::string(security) +
                   "' cannot be honoured: this client can only connect without security "
                   "(SecurityPolicy None); leave security empty");
}

Client::Client(std::string url, std::chrono::milliseconds timeout, Connector& connector)
    : url_(std::move(url)), timeout_(timeout), connector_(connector) {}

Client::~Client() { disconnect(); }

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
    return decode(channel_->exchange(request, deadline()));
  } catch (const ConnectionError&) {
    // A response misread, or a broken stream: nothing more can be trusted.
    session_active_ = false;
    session_created_ = false;
    channel_->close(Clock::now());
    throw;
  }
}

void Client::connect() {
  if (channel_) throw OpcUaError("The client is already connected");
  EndpointUrl endpoint = parse_endpoint_url(url_);
  try {
    channel_ = std::make_unique<SecureChannel>(
        connector_.connect(endpoint.host, endpoint.port, deadline()), endpoint.text);
    channel_->hello(deadline());
    channel_->open(kChannelLifetimeMs, timeout_ms(), deadline());

    messages::RequestHeader header;
    header.request_handle = next_request_handle_++;
    header.timeout_hint_ms = timeout_ms();
    messages::CreateSessionParameters parameters;
    parameters.endpoint_url = endpoint.text;
    parameters.session_name = "tillport opcua_write";
    parameters.client_nonce = random_nonce();
    parameters.session_timeout_ms = kSessionTimeoutMs;
    parameters.max_response_message_size = TransportLimits{}.max_message_size;
    auto session = call(messages::create_session_request(header, parameters),
                        messages::decode_create_session_response);
    session_created_ = true;
    authentication_token_ = session.authentication_token;
    channel_->set_max_request_size(session.max_request_message_size);

    header.authentication_token = authentication_token_;
    header.request_handle = next_request_handle_++;
    call(messages::activate_session_request(header, session.anonymous_policy_id),
         messages::decode_activate_session_response);
    session_active_ = true;
  } catch (...) {
    disconnect();
    throw;
  }
}

void Client::write_value(const NodeId& node, const Variant& value) {
  messages::RequestHeader header{authentication_token_, next_request_handle_++, timeout_ms()};
  StatusCode result =
      call(messages::write_request(header, node, value), messages::decode_write_response);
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
  return result.value.value_or(Variant{});
}

void Client::disconnect() noexcept {
  if (!channel_) return;
  if (session_created_ && channel_->is_open()) {
    try {
      messages::RequestHeader header{authentication_token_, next_request_handle_++, timeout_ms()};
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
