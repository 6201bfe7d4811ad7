// An OPC UA client for the binary protocol over opc.tcp: one server, one
// secure channel (SecurityPolicy None, or a policy of security.h in Sign or
// SignAndEncrypt), one session (anonymous or a user's), and the Write and
// Read services on the Value attribute of one node at a time.
//
//   Client client("opc.tcp://localhost:4841", std::chrono::seconds(10));
//   client.connect();
//   client.write_value(parse_node_id("ns=1;s=Speed"), Variant::of(std::int32_t{5}));
//   Variant now = client.read_value(parse_node_id("ns=1;s=Speed"));
//   client.disconnect();
//
// Security (ClientOptions). The certificate and key files are read once,
// by connect(). The client's application URI is the first URI of its
// certificate's subjectAltName. The server's certificate is the one the
// security text names or, without one, the one its GetEndpoints answer
// (asked over a channel without security, as discovery is) gives for the
// policy and mode; that one must then be in the trust folder (PEM files).
// Either way it must be within its validity, the server must open the
// channel with it, and the session's endpoint for the policy and mode
// must carry it; otherwise connect() fails naming its thumbprint. A user's
// password is encrypted with the server's key as the endpoint's user token
// policy asks; it is never sent in clear (a policy that would send it so is
// refused) and never put into a message.
//
// Time limit. `timeout` bounds each exchange with the server on its own:
// the TCP connection, the Hello, the OpenSecureChannel, the CreateSession,
// the ActivateSession, each Write, each Read, and the CloseSession. It is
// also sent to the server as the requests' timeout hint. A server that
// accepts the connection and then says nothing fails the call waiting for
// it after `timeout`.
//
// Failures:
// - the URL is not an opc.tcp URL, a file cannot be read, a certificate is
//   not trusted: OpcUaError;
// - the connection cannot be made, breaks, runs out of time, or the server
//   sends what this client cannot read or what fails its checks:
//   ConnectionError (the status code with it when the server gave one).
//   The client is then disconnected and every later call fails with
//   ConnectionError at once;
// - the server refuses one service call or one operation (a ServiceFault, a
//   Bad status for the node), or a request is too large for the server's
//   limits: OpcUaError with that status code. The session goes on.
// A broken or malicious server can make calls fail, never make the client
// crash or allocate beyond the limits of secure_channel.h.
//
// Threads: a Client belongs to one thread at a time. Clients are
// independent of one another: each has its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_privacy.h"
#include "opcua/messages.h"
#include "opcua/secure_channel.h"
#include "opcua/security.h"
#include "opcua/stream.h"
#include "opcua/types.h"

namespace tillport::opcua {

// The parts of an endpoint URL: opc.tcp://host[:port][/path]. The host may
// be a name, an IPv4 address, or an IPv6 address in brackets; the port
// defaults to 4840, the port registered for OPC UA.
struct EndpointUrl {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 4840;
  std::string text;  // the URL as given, sent to the server as its endpoint URL
};

// Throws OpcUaError naming what is wrong.
EndpointUrl parse_endpoint_url(std::string_view url);

struct ClientOptions {
  SecuritySetting security;
  // Says who may read security.key_file (the service gives
  // platform::file_privacy()); a secure setting without it is refused. Must
  // outlive the client.
  const FilePrivacy* key_privacy = nullptr;
  std::string trusted_folder;  // PEM certificates of trusted servers; "" for none
  std::string user;            // "" for an anonymous session
  std::string password;
  // The secure channel's token lifetime asked for; the token is renewed
  // when three quarters of what the server grants have passed.
  std::chrono::milliseconds channel_lifetime{3'600'000};
};

class Client {
 public:
  Client(std::string url, std::chrono::milliseconds timeout, Connector& connector = tcp_connector(),
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, opens the secure channel, creates and activates the session.
  // On failure nothing stays open.
  void connect();

  // Writes the Value attribute of one node.
  void write_value(const NodeId& node, const Variant& value);

  // Reads the Value attribute of one node: the value, or a null variant when
  // the server sends none. A Bad status for the node throws OpcUaError.
  Variant read_value(const NodeId& node);

  // Closes the session and the secure channel, and the connection. Never
  // throws; failures of the server on the way are ignored. Also done by the
  // destructor.
  void disconnect() noexcept;

  bool is_connected() const { return channel_ && channel_->is_open() && session_active_; }

 private:
  template <typename Decode>
  auto call(std::string_view request, Decode decode);
  std::uint32_t timeout_ms() const;
  Deadline deadline() const { return Clock::now() + timeout_; }
  std::optional<ChannelSecurity> load_security(const EndpointUrl& endpoint);
  crypto::Certificate discover_server_certificate(const EndpointUrl& endpoint);
  // `endpoint`: the server's description of the endpoint in use (from
  // GetEndpoints on a secure channel), or null to take the session's.
  messages::IdentityToken identity(const messages::CreateSessionResponse& session,
                                   const messages::EndpointDescription* endpoint) const;

  std::string url_;
  std::chrono::milliseconds timeout_;
  Connector& connector_;
  ClientOptions options_;
  std::unique_ptr<SecureChannel> channel_;
  NodeId authentication_token_;
  bool session_created_ = false;
  bool session_active_ = false;
  std::uint32_t next_request_handle_ = 1;
};

}  // namespace tillport::opcua
