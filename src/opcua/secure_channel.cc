#include "opcua/secure_channel.h"

#include <algorithm>

#include "opcua/binary.h"
#include "opcua/messages.h"
#include "opcua/status_codes.h"

namespace tillport::opcua {

namespace {

constexpr std::size_t kHeaderSize = 8;  // type, chunk type, message size
// After the header: channel id, token id, sequence number, request id.
constexpr std::size_t kSymmetricOverhead = kHeaderSize + 16;

std::string frame(std::string_view type, char chunk, std::string_view body) {
  Encoder e;
  e.raw(type);
  e.u8(static_cast<std::uint8_t>(chunk));
  e.u32(static_cast<std::uint32_t>(kHeaderSize + body.size()));
  e.raw(body);
  return e.take();
}

std::string printable(std::string_view type) {
  std::string out;
  for (char c : type) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

}  // namespace

SecureChannel::SecureChannel(std::unique_ptr<Stream> stream, std::string endpoint_url,
                             TransportLimits limits)
    : stream_(std::move(stream)), endpoint_url_(std::move(endpoint_url)), limits_(limits) {}

SecureChannel::~SecureChannel() {
  if (stream_) stream_->close();
}

void SecureChannel::break_and_rethrow() {
  broken_ = true;
  stream_->close();
  throw;
}

void SecureChannel::send(std::string_view bytes, Deadline deadline) {
  if (broken_) throw ConnectionError("The connection to the server is closed", kBadConnectionClosed);
  try {
    stream_->write(bytes, deadline);
  } catch (...) {
    break_and_rethrow();
  }
}

SecureChannel::Frame SecureChannel::read_frame(Deadline deadline) {
  if (broken_) throw ConnectionError("The connection to the server is closed", kBadConnectionClosed);
  try {
    std::string header = stream_->read(kHeaderSize, deadline);
    Decoder d(header);
    Frame f;
    f.type = header.substr(0, 3);
    d.u8();
    d.u8();
    d.u8();
    f.chunk = static_cast<char>(d.u8());
    std::uint32_t size = d.u32();
    if (size < kHeaderSize || size > limits_.receive_buffer_size) {
      throw DecodeError("The server sent a message chunk of " + std::to_string(size) +
                        " bytes; the agreed limit is " +
                        std::to_string(limits_.receive_buffer_size));
    }
    if (f.chunk != 'F' && f.chunk != 'C' && f.chunk != 'A') {
      throw DecodeError("The server sent a chunk of unknown type '" +
                        printable(std::string(1, f.chunk)) + "'");
    }
    f.body = stream_->read(size - kHeaderSize, deadline);
    return f;
  } catch (...) {
    break_and_rethrow();
  }
}

void SecureChannel::fail_with_error_message(std::string_view body) {
  // The server closes the connection after an Error message.
  broken_ = true;
  stream_->close();
  Decoder d(body);
  StatusCode code = d.u32();
  std::string reason = d.string();
  std::string what = "The server refused the connection: " + describe_status(code);
  if (!reason.empty()) what += " (" + reason + ")";
  throw ConnectionError(what, code);
}

void SecureChannel::hello(Deadline deadline) {
  if (endpoint_url_.size() > kMaxEndpointUrlLength) {
    throw ConnectionError("The endpoint URL is longer than " +
                          std::to_string(kMaxEndpointUrlLength) + " bytes");
  }
  Encoder e;
  e.u32(0);  // protocol version
  e.u32(limits_.receive_buffer_size);
  e.u32(limits_.send_buffer_size);
  e.u32(limits_.max_message_size);
  e.u32(limits_.max_chunk_count);
  e.string(endpoint_url_);
  send(frame("HEL", 'F', e.bytes()), deadline);

  Frame answer = read_frame(deadline);
  try {
    if (answer.type == "ERR") fail_with_error_message(answer.body);
    if (answer.type != "ACK") {
      throw DecodeError("The server answered the Hello with a message of type '" +
                        printable(answer.type) + "'");
    }
    Decoder d(answer.body);
    d.u32();  // protocol version
    std::uint32_t server_receive = d.u32();
    d.u32();  // the server's send buffer: what it sends is checked chunk by chunk
    server_max_message_size_ = d.u32();
    server_max_chunk_count_ = d.u32();
    if (server_receive < kMinBufferSize) {
      throw DecodeError("The server's receive buffer of " + std::to_string(server_receive) +
                        " bytes is below the " + std::to_string(kMinBufferSize) +
                        " bytes every server must take");
    }
    send_chunk_size_ = std::min(limits_.send_buffer_size, server_receive);
  } catch (const ConnectionError&) {
    break_and_rethrow();
  }
}

void SecureChannel::open(std::uint32_t requested_lifetime_ms, std::uint32_t timeout_hint_ms,
                         Deadline deadline) {
  std::uint32_t request_id = next_request_id_++;
  messages::RequestHeader header;
  header.request_handle = request_id;
  header.timeout_hint_ms = timeout_hint_ms;
  std::string request = messages::open_secure_channel_request(header, requested_lifetime_ms);

  Encoder e;
  e.u32(0);  // no channel yet
  e.string(messages::kSecurityPolicyNone);
  e.null_string();  // sender certificate
  e.null_string();  // receiver certificate thumbprint
  e.u32(next_sequence_number_++);
  e.u32(request_id);
  e.raw(request);
  send(frame("OPN", 'F', e.bytes()), deadline);

  Frame answer = read_frame(deadline);
  try {
    if (answer.type == "ERR") fail_with_error_message(answer.body);
    if (answer.type != "OPN" || answer.chunk != 'F') {
      throw DecodeError("The server answered OpenSecureChannel with a message of type '" +
                        printable(answer.type) + "'");
    }
    Decoder d(answer.body);
    std::uint32_t channel_id = d.u32();
    if (d.string() != messages::kSecurityPolicyNone) {
      throw ConnectionError("The server opened the secure channel with another security policy");
    }
    d.skip_string();  // sender certificate
    d.skip_string();  // receiver thumbprint
    d.u32();          // sequence number
    if (d.u32() != request_id) {
      throw DecodeError("The server answered another request than OpenSecureChannel");
    }
    messages::OpenSecureChannelResponse response;
    try {
      response = messages::decode_open_secure_channel_response(d.rest());
    } catch (const ConnectionError&) {
      throw;
    } catch (const OpcUaError& e) {
      throw ConnectionError(e.what(), e.status());
    }
    if (response.channel_id != channel_id) {
      throw DecodeError("The server's secure channel ids disagree");
    }
    channel_id_ = channel_id;
    token_id_ = response.token_id;
    open_ = true;
  } catch (const ConnectionError&) {
    break_and_rethrow();
  }
}

std::string SecureChannel::wrap(const char* type, std::string_view body, std::uint32_t request_id) {
  std::size_t per_chunk = send_chunk_size_ - kSymmetricOverhead;
  std::size_t chunks = body.empty() ? 1 : (body.size() + per_chunk - 1) / per_chunk;
  std::string out;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string_view piece = body.substr(i * per_chunk, per_chunk);
    Encoder e;
    e.u32(channel_id_);
    e.u32(token_id_);
    e.u32(next_sequence_number_++);
    e.u32(request_id);
    e.raw(piece);
    out += frame(type, i + 1 == chunks ? 'F' : 'C', e.bytes());
  }
  return out;
}

std::string SecureChannel::exchange(std::string_view request, Deadline deadline) {
  if (broken_ || !open_) throw ConnectionError("The secure channel is not open", kBadConnectionClosed);

  auto too_large = [&](const std::string& limit) {
    throw OpcUaError(
        "The request of " + std::to_string(request.size()) + " bytes exceeds the server's " + limit,
        kBadRequestTooLarge);
  };
  if (server_max_message_size_ != 0 && request.size() > server_max_message_size_) {
    too_large("largest message of " + std::to_string(server_max_message_size_) + " bytes");
  }
  if (max_request_size_ != 0 && request.size() > max_request_size_) {
    too_large("largest request of " + std::to_string(max_request_size_) + " bytes");
  }
  std::size_t per_chunk = send_chunk_size_ - kSymmetricOverhead;
  std::size_t chunks = (request.size() + per_chunk - 1) / per_chunk;
  if (server_max_chunk_count_ != 0 && chunks > server_max_chunk_count_) {
    too_large("limit of " + std::to_string(server_max_chunk_count_) + " chunks");
  }

  std::uint32_t request_id = next_request_id_++;
  send(wrap("MSG", request, request_id), deadline);

  std::string response;
  std::size_t received_chunks = 0;
  for (;;) {
    Frame f = read_frame(deadline);
    try {
      if (f.type == "ERR") fail_with_error_message(f.body);
      if (f.type != "MSG") {
        throw DecodeError("The server sent a message of type '" + printable(f.type) +
                          "' in place of a response");
      }
      Decoder d(f.body);
      if (d.u32() != channel_id_) throw DecodeError("The server answered on another channel");
      d.u32();  // token id
      d.u32();  // sequence number
      std::uint32_t answered = d.u32();
      if (answered != request_id) {
        throw DecodeError("The server answered request " + std::to_string(answered) +
                          " while request " + std::to_string(request_id) + " was waiting");
      }
      if (f.chunk == 'A') {
        StatusCode code = d.u32();
        std::string reason = d.string();
        std::string what = "The server abandoned its response: " + describe_status(code);
        if (!reason.empty()) what += " (" + reason + ")";
        throw OpcUaError(what, code);
      }
      if (++received_chunks > limits_.max_chunk_count) {
        throw DecodeError("The response comes in more than " +
                          std::to_string(limits_.max_chunk_count) + " chunks");
      }
      if (response.size() + d.remaining() > limits_.max_message_size) {
        throw DecodeError("The response is longer than " +
                          std::to_string(limits_.max_message_size) + " bytes");
      }
      response.append(d.rest());
      if (f.chunk == 'F') return response;
    } catch (const ConnectionError&) {
      break_and_rethrow();
    }
  }
}

void SecureChannel::close(Deadline deadline) noexcept {
  if (open_ && !broken_) {
    try {
      messages::RequestHeader header;
      std::uint32_t request_id = next_request_id_++;
      header.request_handle = request_id;
      stream_->write(wrap("CLO", messages::close_secure_channel_request(header), request_id),
                     deadline);
    } catch (...) {
    }
  }
  open_ = false;
  broken_ = true;
  stream_->close();
}

}  // namespace tillport::opcua
