// The transport under the OPC UA services: the connection handshake
// (Hello / Acknowledge, which settles the buffer sizes), the secure channel
// (OpenSecureChannel, CloseSecureChannel), and the exchange of one service
// request for its response, split into chunks and put together again as
// the settled sizes require.
//
// Security. Without ChannelSecurity the channel has SecurityPolicy None.
// With it, OpenSecureChannel is signed with the client's key and encrypted
// for the server's certificate (whatever the mode); the server's answer
// must come signed by that same certificate and encrypted for the client's.
// The symmetric keys are derived from the two nonces (P_SHA256), and every
// chunk after it is signed (HMAC-SHA256) and, in SignAndEncrypt, padded and
// encrypted (AES-CBC), both ways. Each chunk from the server is checked
// before anything in it is used: its length against the cipher's blocks and
// the signature, its signature, its padding, its token, and its sequence
// number (one more than the last, wrapping only as the standard allows). A
// chunk that fails a check is a ConnectionError and never reaches the
// decoder. The token is renewed by exchange() before three quarters of its
// lifetime have passed; the old token's keys are accepted until the server
// uses the new one.
//
// Limits. What the client accepts is announced in its Hello and enforced
// on every chunk before it is read: a chunk larger than the receive buffer,
// a response longer than the largest message or in more chunks than the
// most chunks, fails the channel without reading further. What the server
// announces bounds what is sent: a request beyond the server's largest
// message, its most chunks, or the session's largest request (set by the
// session) fails that request alone, before anything is sent
// (BadRequestTooLarge), and the channel stays usable.
//
// Failures. ConnectionError (and its DecodeError) means the channel cannot
// be used any more: the stream failed or timed out, the server answered
// with an Error message (whose status code the error carries) or with
// something this client cannot read, or answered another request than the
// one asked. The stream is then closed and every later call fails at once.
// OpcUaError alone means one request failed and the channel goes on: the
// server aborted its response (the abort's status code), or a request was
// too large to send.
//
// Threads: one thread at a time; one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "opcua/crypto.h"
#include "opcua/security.h"
#include "opcua/stream.h"
#include "opcua/symmetric_chunk.h"

namespace tillport::opcua {

// What a secure channel is opened with. The key matches the certificate.
struct ChannelSecurity {
  const SecurityPolicy* policy = nullptr;
  SecurityMode mode = SecurityMode::sign_and_encrypt;
  crypto::Certificate client_certificate;
  crypto::PrivateKey client_key;
  crypto::Certificate server_certificate;
};

struct TransportLimits {
  std::uint32_t receive_buffer_size = 65536;  // the largest chunk accepted
  std::uint32_t send_buffer_size = 65536;     // the largest chunk sent
  std::uint32_t max_message_size = 4 << 20;   // the longest response accepted
  std::uint32_t max_chunk_count = 128;        // the most chunks of one response
};

// What the standard requires of a buffer, and the longest endpoint URL a
// Hello may carry.
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::size_t kMaxEndpointUrlLength = 4096;

class SecureChannel {
 public:
  SecureChannel(std::unique_ptr<Stream> stream, std::string endpoint_url,
                TransportLimits limits = {}, std::optional<ChannelSecurity> security = {});
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Hello and Acknowledge: settles the sizes of chunks in both directions.
  void hello(Deadline deadline);

  // OpenSecureChannel (issue). After it, exchange() may be called. Any
  // failure is a ConnectionError.
  void open(std::uint32_t requested_lifetime_ms, std::uint32_t timeout_hint_ms, Deadline deadline);

  // Sends one service request (its body: the encoding id, then the fields)
  // and returns the body of its response. See the file comment for what
  // fails the request and what fails the channel.
  std::string exchange(std::string_view request, Deadline deadline);

  // The session's limit on a request's size (0: none).
  void set_max_request_size(std::uint32_t size) { max_request_size_ = size; }

  // Sends CloseSecureChannel when the channel is open (no answer is
  // awaited) and closes the stream. Never throws; failures are ignored.
  void close(Deadline deadline) noexcept;

  bool is_open() const { return open_ && !broken_; }
  bool is_broken() const { return broken_; }
  const std::optional<ChannelSecurity>& security() const { return security_; }

 private:
  struct Frame {
    std::string type;    // "ACK", "ERR", "MSG", "OPN", "CLO"
    char chunk = 'F';    // 'F' final, 'C' more to come, 'A' abort
    std::string header;  // the 8 bytes as received
    std::string body;    // everything after the 8-byte header
  };

  Frame read_frame(Deadline deadline);
  [[noreturn]] void fail_with_error_message(std::string_view body);
  void send(std::string_view bytes, Deadline deadline);
  // One OpenSecureChannel exchange (issue or renew); sets the token.
  void open_token(bool renew, std::uint32_t timeout_hint_ms, Deadline deadline);
  std::string asymmetric_chunk(std::string_view body);
  // The sequence header and body of an OPN chunk from the server.
  std::string open_asymmetric(const Frame& f, std::size_t security_header_end);
  // The sequence header and body of a MSG chunk, checked and decrypted.
  std::string open_symmetric(const Frame& f);
  std::size_t max_body_per_chunk() const;
  // Wraps one request as MSG or CLO chunks.
  std::string wrap(const char* type, std::string_view body, std::uint32_t request_id);
  // Marks the channel unusable and closes the stream; rethrows what is
  // being handled.
  [[noreturn]] void break_and_rethrow();

  std::unique_ptr<Stream> stream_;
  std::string endpoint_url_;
  TransportLimits limits_;

  // Settled by the handshake.
  std::uint32_t send_chunk_size_ = kMinBufferSize;
  std::uint32_t server_max_message_size_ = 0;  // 0: no limit
  std::uint32_t server_max_chunk_count_ = 0;   // 0: no limit
  std::uint32_t max_request_size_ = 0;         // 0: no limit

  // Settled by OpenSecureChannel.
  std::uint32_t channel_id_ = 0;
  std::uint32_t token_id_ = 0;
  std::uint32_t requested_lifetime_ms_ = 0;
  Clock::time_point renew_at_ = Clock::time_point::max();

  std::optional<ChannelSecurity> security_;
  std::optional<SymmetricChunks> chunks_;  // with security

  std::uint32_t next_sequence_number_ = 1;
  std::uint32_t next_request_id_ = 1;
  bool open_ = false;
  bool broken_ = false;
};

}  // namespace tillport::opcua
