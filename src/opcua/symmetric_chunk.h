// The symmetric security of a secure channel's MSG and CLO chunks once
// OpenSecureChannel has settled a token: the keys derived from the two
// nonces, and the sealing and opening of each chunk.
//
// Layout of a chunk: the 12-byte message header (type, chunk type, size,
// channel id), the token id, then the sequence header (sequence number,
// request id) and the body, in SignAndEncrypt the padding (n+1 bytes of
// value n, to whole AES blocks), and the HMAC-SHA256 of all that. In
// SignAndEncrypt everything after the token id is AES-CBC encrypted.
//
// Opening a chunk checks, before anything in it is used: its token (the
// current one, or the one before it until the server uses the new one), its
// length against the blocks and the signature, the signature (compared in
// constant time), the padding's length and bytes, and the sequence number
// (one more than the last, or a wrap below 1024 after 4294966271). A chunk
// that fails is a ConnectionError: nothing of it reaches the decoder.
//
// Not thread-safe: one per channel, used by its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opcua/security.h"

namespace tillport::opcua {

struct SymmetricKeys {
  std::string signing, encrypting, iv;
};

struct ChannelToken {
  std::uint32_t id = 0;
  SymmetricKeys client;  // what the client signs and encrypts with
  SymmetricKeys server;  // what the server's chunks are checked with
};

// The keys of a token: the client's from P_SHA256(server nonce, client
// nonce), the server's from P_SHA256(client nonce, server nonce), each cut
// into signing key, encryption key and initialisation vector.
ChannelToken derive_token(const SecurityPolicy& policy, std::uint32_t token_id,
                          std::string_view client_nonce, std::string_view server_nonce);

class SymmetricChunks {
 public:
  // `mode` is Sign or SignAndEncrypt.
  explicit SymmetricChunks(SecurityMode mode) : mode_(mode) {}

  // A new token; the one before it is still accepted from the server until
  // a chunk comes with the new one.
  void set_token(ChannelToken token);
  // The sequence number of the server's OpenSecureChannel answer, which the
  // next chunk must follow.
  void start_sequence(std::uint32_t number) { last_received_ = number; }
  // Checks and records the server's next sequence number.
  void check_sequence_number(std::uint32_t number);

  // The most body bytes a chunk of `chunk_size` bytes carries.
  std::size_t max_body(std::size_t chunk_size) const;
  // One chunk of `type` ("MSG", "CLO") and chunk type ('F', 'C').
  std::string seal(std::string_view type, char chunk, std::uint32_t channel_id,
                   std::string_view sequence_and_body) const;
  // The sequence header and body of a chunk from the server: `header` is
  // its first 8 bytes, `body` the rest (from the channel id on).
  std::string open(std::string_view header, std::string_view body);

 private:
  SecurityMode mode_;
  ChannelToken token_;
  std::optional<ChannelToken> previous_;
  std::optional<std::uint32_t> last_received_;
};

}  // namespace tillport::opcua
