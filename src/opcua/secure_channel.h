// The transport under the OPC UA services: the connection handshake
// (Hello / Acknowledge, which settles the buffer sizes), the secure channel
// with SecurityPolicy None (OpenSecureChannel, CloseSecureChannel), and the
// exchange of one service request for its response, split into chunks and
// put together again as the settled sizes require.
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
#include <string>
#include <string_view>

#include "opcua/stream.h"

namespace tillport::opcua {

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
                TransportLimits limits = {});
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Hello and Acknowledge: settles the sizes of chunks in both directions.
  void hello(Deadline deadline);

  // OpenSecureChannel (issue, SecurityPolicy None, mode None). After it,
  // exchange() may be called. Any failure is a ConnectionError.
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

 private:
  struct Frame {
    std::string type;  // "ACK", "ERR", "MSG", "OPN", "CLO"
    char chunk = 'F';  // 'F' final, 'C' more to come, 'A' abort
    std::string body;  // everything after the 8-byte header
  };

  Frame read_frame(Deadline deadline);
  [[noreturn]] void fail_with_error_message(std::string_view body);
  void send(std::string_view bytes, Deadline deadline);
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

  std::uint32_t next_sequence_number_ = 1;
  std::uint32_t next_request_id_ = 1;
  bool open_ = false;
  bool broken_ = false;
};

}  // namespace tillport::opcua
