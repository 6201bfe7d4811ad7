/*
 * Runs one client connection to an OPC UA server over a byte stream: the handshake, opening and
 * renewing the security token, requests with their responses, and closing. hello must come first,
 * because it settles the chunk size the later steps work with; open then obtains the channel id
 * and token, and exchange refuses requests until that has succeeded. Sequence numbers and request
 * ids come from counters shared by opening, requests and closing. A failure while reading or
 * writing a chunk sets broken_ and closes the stream, after which nothing more is sent.
 */
#include "opcua/secure_channel.h"

#include <algorithm>
#include <chrono>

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

// The type comes from the server and ends up in error messages, so bytes outside printable ASCII
// become question marks.
std::string printable(std::string_view type) {
  std::string out;
  for (char c : type) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

}  // namespace

SecureChannel::SecureChannel(std::unique_ptr<Stream> stream, std::string endpoint_url,
                             TransportLimits limits, std::optional<ChannelSecurity> security)
    : stream_(std::move(stream)),
      endpoint_url_(std::move(endpoint_url)),
      limits_(limits),
      security_(std::move(security)) {}

// Closes the stream without telling the server; the CloseSecureChannel message goes out only
// through close().
SecureChannel::~SecureChannel() {
  if (stream_) stream_->close();
}

// Must be called from inside a catch block: the bare throw passes on the exception being handled,
// and with none it ends the program.
void SecureChannel::break_and_rethrow() {
  broken_ = true;
  stream_->close();
  throw;
}

// A failed write may have left part of a chunk on the stream, so the server could not find the
// start of the next one; any exception therefore ends the channel.
void SecureChannel::send(std::string_view bytes, Deadline deadline) {
  if (broken_)
    throw ConnectionError("The connection to the server is closed", kBadConnectionClosed);
  try {
    stream_->write(bytes, deadline);
  } catch (...) {
    break_and_rethrow();
  }
}

// Any exception ends the channel: after a partial read the next bytes would no longer start at a
// header, and a late answer could meet the next request.
SecureChannel::Frame SecureChannel::read_frame(Deadline deadline) {
  if (broken_)
    throw ConnectionError("The connection to the server is closed", kBadConnectionClosed);
  try {
    std::string header = stream_->read(kHeaderSize, deadline);
    Decoder d(header);
    Frame f;
    f.type = header.substr(0, 3);
    f.header = header;
    d.u8();
    d.u8();
    d.u8();
    f.chunk = static_cast<char>(d.u8());
    std::uint32_t size = d.u32();
    // Checked before the body is read, so the subtraction below cannot wrap around and the server
    // cannot make the client read more than its receive limit. A size of 8 is allowed and gives an
    // empty body.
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

// Always throws. The channel is marked broken and closed first, so that holds even when decoding
// the body throws.
void SecureChannel::fail_with_error_message(std::string_view body) {
  // The server closes the connection after an Error message.
  broken_ = true;
  stream_->close();
  Decoder d(body);
  StatusCode code = d.u32();
  std::string reason = d.string();
  // In this form the number read as a status is really the channel id, and the string read as the
  // reason is the policy URI.
  if (!is_bad(code) && reason.starts_with("http://opcfoundation.org/UA/SecurityPolicy#")) {
    // Some servers frame the Error of a refused OpenSecureChannel like its
    // answer: the channel id and security header, the sequence header, and
    // a ServiceFault in clear. Its status is only read to name the cause.
    reason.clear();
    code = 0x80130000u;  // BadSecurityChecksFailed, should the fault not read
    try {
      d.skip_string();  // sender certificate
      d.skip_string();  // receiver thumbprint
      d.u32();          // sequence number
      d.u32();          // request id
      // Called for its exception only: a ServiceFault arrives as OpcUaError with the status, which
      // replaces the code. A DecodeError, or a normal return, leaves BadSecurityChecksFailed.
      messages::decode_open_secure_channel_response(d.rest());
    } catch (const DecodeError&) {
    } catch (const OpcUaError& fault) {
      if (fault.status()) code = *fault.status();
    }
  }
  std::string what = "The server refused the connection: " + describe_status(code);
  if (!reason.empty()) what += " (" + reason + ")";
  throw ConnectionError(what, code);
}

// Sends this side's limits and stores the server's from its answer. exchange later checks each
// request against the message size and chunk count kept here, where 0 means no limit.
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
    // A chunk must suit both sides: with 65536 here and 8192 at the server, chunks are at most
    // 8192 bytes.
    send_chunk_size_ = std::min(limits_.send_buffer_size, server_receive);
  } catch (const ConnectionError&) {
    break_and_rethrow();
  }
}

// The lifetime is stored first because open_token reads it from the member, now and at each
// renewal. open_ is set only once open_token returns, so after a failed opening exchange still
// refuses requests.
void SecureChannel::open(std::uint32_t requested_lifetime_ms, std::uint32_t timeout_hint_ms,
                         Deadline deadline) {
  requested_lifetime_ms_ = requested_lifetime_ms;
  open_token(false, timeout_hint_ms, deadline);
  open_ = true;
}

// Builds the signed and encrypted OpenSecureChannel chunk around a body that starts with the
// sequence number and request id. The header up to the thumbprint stays in clear, as it tells the
// server which policy and certificate apply; body, padding and signature are encrypted.
std::string SecureChannel::asymmetric_chunk(std::string_view body) {
  const ChannelSecurity& sec = *security_;
  Encoder prefix;
  prefix.raw("OPNF");
  prefix.u32(0);  // the size, set below
  prefix.u32(channel_id_);
  prefix.string(sec.policy->uri);
  prefix.string(sec.client_certificate.der());
  prefix.string(sec.server_certificate.thumbprint());
  std::string out = prefix.take();

  // Padding to whole blocks of the server's key, then the signature made
  // with the client's; both are encrypted for the server.
  const std::size_t cipher_block = sec.server_certificate.key_bytes();
  const std::size_t plain_block =
      crypto::rsa_plain_block(cipher_block, sec.policy->asymmetric_encryption);
  const std::size_t signature_size = sec.client_key.key_bytes();
  const bool extra = cipher_block > 256;
  const std::size_t fixed = body.size() + (extra ? 2 : 1) + signature_size;
  // Example with 256-byte keys on both sides, a plain block of 214 and a 150-byte body: fixed is
  // 150 + 1 + 256 = 407, the remainder is 193, padding is 21, and two blocks of 214 become 512
  // encrypted bytes.
  const std::size_t padding = (plain_block - fixed % plain_block) % plain_block;
  const std::size_t blocks = (fixed + padding) / plain_block;
  const std::size_t total = out.size() + blocks * cipher_block;
  if (total > send_chunk_size_) {
    throw ConnectionError("The OpenSecureChannel request of " + std::to_string(total) +
                          " bytes exceeds the server's buffer of " +
                          std::to_string(send_chunk_size_));
  }
  Encoder size;
  size.u32(static_cast<std::uint32_t>(total));
  // Bytes 4 to 7 hold the size after encryption. It must be in place before signing, because the
  // signature covers the header.
  out.replace(4, 4, size.bytes());

  std::string plain(body);
  const char low = static_cast<char>(padding & 0xFF);
  // The size byte and the padding bytes hold the same value, hence padding + 1 of them. Server
  // keys over 256 bytes allow paddings above 255 and add a high byte: 300 (0x012C) is written as
  // 301 bytes of 0x2C, then 0x01.
  plain.append(padding + 1, low);
  if (extra) plain += static_cast<char>(padding >> 8);
  std::string signature = sec.client_key.sign(out + plain, sec.policy->asymmetric_signature);
  plain += signature;
  out += sec.server_certificate.encrypt(plain, sec.policy->asymmetric_encryption);
  return out;
}

// Reverses asymmetric_chunk for the server's answer: decrypts, checks the signature, then strips
// the padding. Returns the sequence number, request id and message body. security_header_end is
// where the encrypted part starts in f.body.
std::string SecureChannel::open_asymmetric(const Frame& f, std::size_t security_header_end) {
  const ChannelSecurity& sec = *security_;
  std::string_view cipher = std::string_view(f.body).substr(security_header_end);
  std::string plain;
  try {
    plain = sec.client_key.decrypt(cipher, sec.policy->asymmetric_encryption);
  } catch (const ConnectionError&) {
    throw;
  } catch (const OpcUaError& e) {
    throw ConnectionError(std::string("The server's OpenSecureChannel answer: ") + e.what());
  }
  const std::size_t signature_size = sec.server_certificate.key_bytes();
  // The roles are swapped from sending: the signature is as long as the server's key, while the
  // second padding size byte depends on the client's key, which the answer is encrypted for.
  const bool extra = sec.client_key.key_bytes() > 256;
  const std::size_t footer = (extra ? 2 : 1) + signature_size;
  // The 8 bytes are the sequence number and request id. This minimum keeps the subtractions and
  // indexes below in range.
  if (plain.size() < 8 + footer) {
    throw ConnectionError("The server's OpenSecureChannel answer is too short for its signature");
  }
  std::string_view signed_part = std::string_view(plain).substr(0, plain.size() - signature_size);
  std::string_view signature = std::string_view(plain).substr(plain.size() - signature_size);
  std::string data = f.header + f.body.substr(0, security_header_end) + std::string(signed_part);
  if (!sec.server_certificate.verify(data, signature, sec.policy->asymmetric_signature)) {
    throw ConnectionError("The server's OpenSecureChannel answer is not signed by its certificate");
  }
  std::size_t end = signed_part.size();
  std::size_t padding = static_cast<unsigned char>(signed_part[end - 1]);
  // The high size byte comes last, so the low one sits just before it.
  if (extra) padding = padding << 8 | static_cast<unsigned char>(signed_part[end - 2]);
  std::size_t padding_bytes = padding + (extra ? 2 : 1);
  if (padding_bytes > end - 8) {
    throw ConnectionError("The server's OpenSecureChannel answer has a padding longer than itself");
  }
  for (std::size_t i = end - padding_bytes; i < end - (extra ? 1 : 0); ++i) {
    if (static_cast<unsigned char>(signed_part[i]) != (padding & 0xFF)) {
      throw ConnectionError("The server's OpenSecureChannel answer has a malformed padding");
    }
  }
  return std::string(signed_part.substr(0, end - padding_bytes));
}

// Serves both the first opening and renewals. An OpcUaError from the service or the cryptography
// becomes a ConnectionError and the stream is closed, so a failed renewal is not mistaken for a
// failed request.
void SecureChannel::open_token(bool renew, std::uint32_t timeout_hint_ms, Deadline deadline) {
  std::uint32_t request_id = next_request_id_++;
  messages::RequestHeader header;
  header.request_handle = request_id;
  header.timeout_hint_ms = timeout_hint_ms;
  std::string client_nonce;
  std::int32_t mode = 1;
  if (security_) {
    // A fresh nonce goes into each request, renewals included; together with the server's nonce it
    // yields the token's keys below.
    client_nonce = crypto::random_bytes(SecurityPolicy::kNonceLength);
    mode = static_cast<std::int32_t>(security_->mode);
  }
  std::string request = messages::open_secure_channel_request(header, requested_lifetime_ms_, mode,
                                                              client_nonce, renew);
  Encoder sequence;
  sequence.u32(next_sequence_number_++);
  sequence.u32(request_id);
  sequence.raw(request);
  if (security_) {
    std::string chunk;
    try {
      chunk = asymmetric_chunk(sequence.bytes());
    } catch (const ConnectionError&) {
      throw;
    } catch (const OpcUaError& e) {
      throw ConnectionError(e.what(), e.status());
    }
    send(chunk, deadline);
  } else {
    Encoder e;
    e.u32(channel_id_);
    e.string(messages::kSecurityPolicyNone);
    e.null_string();  // sender certificate
    e.null_string();  // receiver certificate thumbprint
    e.raw(sequence.bytes());
    send(frame("OPN", 'F', e.bytes()), deadline);
  }

  Frame answer = read_frame(deadline);
  try {
    if (answer.type == "ERR" && security_) {
      try {
        fail_with_error_message(answer.body);
      } catch (const ConnectionError& e) {
        // The operator needs to know which certificate the server refused
        // to be addressed with.
        throw ConnectionError(std::string(e.what()) +
                                  "; the request was signed with the client certificate " +
                                  security_->client_certificate.thumbprint_hex() +
                                  " and encrypted for the server certificate " +
                                  security_->server_certificate.thumbprint_hex(),
                              e.status());
      }
    }
    if (answer.type == "ERR") fail_with_error_message(answer.body);
    if (answer.type != "OPN" || answer.chunk != 'F') {
      throw DecodeError("The server answered OpenSecureChannel with a message of type '" +
                        printable(answer.type) + "'");
    }
    Decoder d(answer.body);
    std::uint32_t channel_id = d.u32();
    std::string policy_uri = d.string();
    std::string expected_uri(security_ ? security_->policy->uri : messages::kSecurityPolicyNone);
    if (policy_uri != expected_uri) {
      throw ConnectionError("The server opened the secure channel with another security policy");
    }
    std::string sender_certificate = d.string();
    std::string receiver_thumbprint = d.string();
    std::string sequence_and_body;
    if (security_) {
      // The answer must be signed by the certificate the request was
      // encrypted for, and encrypted for the client's own.
      if (sender_certificate.empty() || crypto::Certificate::from_der(sender_certificate).der() !=
                                            security_->server_certificate.der()) {
        throw ConnectionError(
            "The server answered OpenSecureChannel with another certificate than its own (" +
            security_->server_certificate.thumbprint_hex() + ")");
      }
      if (receiver_thumbprint != security_->client_certificate.thumbprint()) {
        throw ConnectionError("The server's answer is not meant for the client's certificate");
      }
      // d has read just the clear security header, so the difference is the offset at which the
      // encrypted part begins.
      sequence_and_body = open_asymmetric(answer, answer.body.size() - d.remaining());
    } else {
      sequence_and_body = d.rest();
    }
    Decoder s(sequence_and_body);
    std::uint32_t sequence_number = s.u32();
    if (s.u32() != request_id) {
      throw DecodeError("The server answered another request than OpenSecureChannel");
    }
    messages::OpenSecureChannelResponse response;
    try {
      response = messages::decode_open_secure_channel_response(s.rest());
    } catch (const ConnectionError&) {
      throw;
    } catch (const OpcUaError& e) {
      throw ConnectionError(e.what(), e.status());
    }
    // The id in the chunk header must match the one in the response, and a renewal must keep the
    // channel's id.
    if (response.channel_id != channel_id || (renew && channel_id != channel_id_)) {
      throw DecodeError("The server's secure channel ids disagree");
    }
    // The first opening takes the server's sequence number as the starting point; a renewal has to
    // continue the running sequence, so chunks_ is kept and only gets another token.
    if (security_) {
      if (renew) {
        chunks_->check_sequence_number(sequence_number);
      } else {
        chunks_.emplace(security_->mode);
        chunks_->start_sequence(sequence_number);
      }
      if (response.server_nonce.size() != SecurityPolicy::kNonceLength) {
        throw ConnectionError("The server's nonce has " +
                              std::to_string(response.server_nonce.size()) + " bytes, not " +
                              std::to_string(SecurityPolicy::kNonceLength));
      }
      chunks_->set_token(
          derive_token(*security_->policy, response.token_id, client_nonce, response.server_nonce));
    }
    channel_id_ = channel_id;
    token_id_ = response.token_id;
    // A revised lifetime of 0 is taken as the requested one. Renewal falls due after three
    // quarters, before the token expires: 3600000 ms gives 2700000 ms. No timer is set; exchange
    // compares the clock with renew_at_.
    std::uint32_t lifetime =
        response.revised_lifetime_ms != 0 ? response.revised_lifetime_ms : requested_lifetime_ms_;
    renew_at_ = Clock::now() + std::chrono::milliseconds(lifetime) * 3 / 4;
  } catch (const ConnectionError&) {
    break_and_rethrow();
  } catch (const OpcUaError& e) {
    // A certificate or a block the cryptography refused.
    broken_ = true;
    stream_->close();
    throw ConnectionError(e.what(), e.status());
  }
}

// Room for message bytes in one chunk. In clear it is the chunk size less 24, so 8192 gives 8168.
// With security it depends on the mode, and a temporary SymmetricChunks works it out without a
// token.
std::size_t SecureChannel::max_body_per_chunk() const {
  if (!security_) return send_chunk_size_ - kSymmetricOverhead;
  return SymmetricChunks(security_->mode).max_body(send_chunk_size_);
}

// Both branches return text that starts with the sequence number; in clear, the 8 bytes dropped
// are the channel id and token id.
std::string SecureChannel::open_symmetric(const Frame& f) {
  if (security_) return chunks_->open(f.header, f.body);
  if (f.body.size() < 8) throw DecodeError("The server sent a chunk shorter than its headers");
  return f.body.substr(8);
}

// Splits a message into chunks and returns them joined, to be written in one go. Each chunk takes
// its own sequence number and all share the request id. With 8168 bytes per chunk, a 20000-byte
// body makes pieces of 8168, 8168 and 3664, marked C, C and F. An empty body still makes one
// chunk.
std::string SecureChannel::wrap(const char* type, std::string_view body, std::uint32_t request_id) {
  std::size_t per_chunk = max_body_per_chunk();
  std::size_t chunks = body.empty() ? 1 : (body.size() + per_chunk - 1) / per_chunk;
  std::string out;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string_view piece = body.substr(i * per_chunk, per_chunk);
    Encoder e;
    e.u32(next_sequence_number_++);
    e.u32(request_id);
    e.raw(piece);
    char chunk = i + 1 == chunks ? 'F' : 'C';
    if (chunks_) {
      out += chunks_->seal(type, chunk, channel_id_, e.bytes());
    } else {
      Encoder clear;
      clear.u32(channel_id_);
      clear.u32(token_id_);
      clear.raw(e.bytes());
      out += frame(type, chunk, clear.bytes());
    }
  }
  return out;
}

// Handles one request at a time: it returns only with the final chunk, and an answer to another
// request id is an error. The one deadline covers renewal, sending and receiving together.
std::string SecureChannel::exchange(std::string_view request, Deadline deadline) {
  if (broken_ || !open_)
    throw ConnectionError("The secure channel is not open", kBadConnectionClosed);

  // The size checks come before anything is sent and throw a plain OpcUaError, so the channel
  // stays usable for smaller requests.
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
  std::size_t per_chunk = max_body_per_chunk();
  std::size_t chunks = (request.size() + per_chunk - 1) / per_chunk;
  if (server_max_chunk_count_ != 0 && chunks > server_max_chunk_count_) {
    too_large("limit of " + std::to_string(server_max_chunk_count_) + " chunks");
  }

  // Renewal comes before wrap, so the request already goes out under the renewed token.
  if (Clock::now() >= renew_at_) {
    open_token(true, 0, deadline);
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
      Decoder channel(f.body);
      if (channel.u32() != channel_id_) {
        throw DecodeError("The server answered on another channel");
      }
      std::string opened = open_symmetric(f);
      Decoder d(opened);
      d.u32();  // sequence number
      std::uint32_t answered = d.u32();
      if (answered != request_id) {
        throw DecodeError("The server answered request " + std::to_string(answered) +
                          " while request " + std::to_string(request_id) + " was waiting");
      }
      // An abort ends only this response: the exception is not a ConnectionError, so the handler
      // below does not close the channel.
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

// Tells the server without waiting for an answer; a failed write is ignored, as the stream is
// closed either way. A second call skips the message, and exchange throws from then on.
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
