/*
 * Seals outgoing chunks and opens incoming ones with the symmetric keys of a channel's token.
 * derive_token makes one set of keys for each direction from the two nonces, and set_token
 * installs them while keeping the set before. seal signs and then, if the mode asks for it,
 * encrypts; open picks the keys by the chunk's token id, decrypts, verifies the signature, strips
 * the padding and checks the sequence number. A token must be set before the first seal, which
 * takes its keys from there.
 */
#include "opcua/symmetric_chunk.h"

#include "opcua/binary.h"

namespace tillport::opcua {

namespace {

constexpr std::size_t kSignature = SecurityPolicy::kSymmetricSignatureLength;
constexpr std::size_t kBlock = SecurityPolicy::kBlockSize;
// The message header and the token id, never encrypted.
constexpr std::size_t kClearHeader = 16;
constexpr std::size_t kSequenceHeader = 8;

}  // namespace

// Each direction uses the other side's nonce as the secret and its own as the seed; swapping them
// would give keys the server does not share. The output is cut into signing key, encryption key
// and initialization vector: 32 + 32 + 16 = 80 bytes with a 32-byte AES key, 64 with a 16-byte
// one.
ChannelToken derive_token(const SecurityPolicy& policy, std::uint32_t token_id,
                          std::string_view client_nonce, std::string_view server_nonce) {
  const std::size_t encryption = policy.encryption_key_length;
  const std::size_t length = SecurityPolicy::kSigningKeyLength + encryption + kBlock;
  auto keys = [&](std::string_view secret, std::string_view seed) {
    std::string k = crypto::p_sha256(secret, seed, length);
    return SymmetricKeys{k.substr(0, SecurityPolicy::kSigningKeyLength),
                         k.substr(SecurityPolicy::kSigningKeyLength, encryption),
                         k.substr(SecurityPolicy::kSigningKeyLength + encryption)};
  };
  return ChannelToken{token_id, keys(server_nonce, client_nonce), keys(client_nonce, server_nonce)};
}

void SymmetricChunks::set_token(ChannelToken token) {
  // The first token replaces an empty one, which must not become a previous token that open()
  // would accept.
  if (!token_.client.signing.empty()) previous_ = std::move(token_);
  token_ = std::move(token);
}

void SymmetricChunks::check_sequence_number(std::uint32_t number) {
  // The first number received may have any value; later ones are measured from it. set_token
  // leaves it alone, so numbering runs on across a renewal.
  if (!last_received_) {
    last_received_ = number;
    return;
  }
  std::uint32_t last = *last_received_;
  bool next = last != 0xFFFFFFFFu && number == last + 1;
  // Within the last 1024 values the count may restart below 1024: after 4294966272 the number 5
  // passes, but 1024 does not.
  bool wrapped = last > 4294966271u && number < 1024;
  if (!next && !wrapped) {
    throw ConnectionError("The server sent sequence number " + std::to_string(number) + " after " +
                          std::to_string(last));
  }
  last_received_ = number;
}

// The subtractions are unsigned, so chunk_size must be at least 56 when signing and 64 when
// encrypting, or the result wraps round.
std::size_t SymmetricChunks::max_body(std::size_t chunk_size) const {
  if (mode_ == SecurityMode::sign) {
    return chunk_size - kClearHeader - kSequenceHeader - kSignature;
  }
  // Whole blocks after the clear header: the sequence header, the body, at
  // least the padding's size byte, the signature.
  std::size_t blocks = (chunk_size - kClearHeader) / kBlock;
  // For a chunk of 8192 bytes: 511 blocks are 8176 bytes, less 8, 1 and 32 leaves a body of 8135.
  return blocks * kBlock - kSequenceHeader - 1 - kSignature;
}

std::string SymmetricChunks::seal(std::string_view type, char chunk, std::uint32_t channel_id,
                                  std::string_view sequence_and_body) const {
  const bool encrypt = mode_ == SecurityMode::sign_and_encrypt;
  std::string plain(sequence_and_body);
  if (encrypt) {
    // Padding, its size byte and the signature must end on a block. With a 10-byte body, plain is
    // 18 bytes: 18 + 32 + 1 leaves 3 over, so padding is 13 and 14 bytes of value 13 are added,
    // making 64 with the signature. The outer remainder turns a full block of padding into none.
    std::size_t padding = (kBlock - (plain.size() + kSignature + 1) % kBlock) % kBlock;
    plain.append(padding + 1, static_cast<char>(padding));
  }
  Encoder e;
  e.raw(type);
  e.u8(static_cast<std::uint8_t>(chunk));
  // The signature covers this size, so it must already count the signature. It holds after
  // encryption because whole blocks keep their length.
  e.u32(static_cast<std::uint32_t>(kClearHeader + plain.size() + kSignature));
  e.u32(channel_id);
  e.u32(token_.id);
  std::string out = e.take();
  plain += crypto::hmac_sha256(token_.client.signing, out + plain);
  if (encrypt) {
    out += crypto::aes_cbc_encrypt(token_.client.encrypting, token_.client.iv, plain);
  } else {
    out += plain;
  }
  return out;
}

std::string SymmetricChunks::open(std::string_view header, std::string_view body) {
  if (header.size() != 8 || body.size() < kClearHeader - 8) {
    throw DecodeError("The server sent a chunk shorter than its headers");
  }
  Decoder d(body);
  d.u32();  // channel id: the caller's to check
  std::uint32_t token_id = d.u32();
  const ChannelToken* token = nullptr;
  if (token_id == token_.id) {
    token = &token_;
    previous_.reset();  // the server has moved to the new token
  } else if (previous_ && token_id == previous_->id) {
    token = &*previous_;
  } else {
    throw ConnectionError("The server used the unknown security token " + std::to_string(token_id));
  }
  const bool encrypt = mode_ == SecurityMode::sign_and_encrypt;
  std::string_view rest = body.substr(kClearHeader - 8);
  std::string plain;
  if (encrypt) {
    if (rest.empty() || rest.size() % kBlock != 0) {
      throw ConnectionError("The server sent an encrypted chunk of " + std::to_string(rest.size()) +
                            " bytes, not whole blocks");
    }
    plain = crypto::aes_cbc_decrypt(token->server.encrypting, token->server.iv, rest);
  } else {
    plain = rest;
  }
  // Without this the subtraction below could wrap. Encrypted chunks need one byte more, for the
  // padding size.
  if (plain.size() < kSequenceHeader + kSignature + (encrypt ? 1 : 0)) {
    throw ConnectionError("The server sent a chunk too short for its signature");
  }
  // Rebuilds what seal() signs on the other side: the clear header, then the decrypted bytes up to
  // the signature, padding included.
  std::size_t end = plain.size() - kSignature;
  std::string signed_bytes(header);
  signed_bytes.append(body.substr(0, kClearHeader - 8));
  signed_bytes.append(plain, 0, end);
  if (!crypto::equal_in_constant_time(crypto::hmac_sha256(token->server.signing, signed_bytes),
                                      std::string_view(plain).substr(end))) {
    throw ConnectionError("The server sent a chunk whose signature does not verify");
  }
  if (encrypt) {
    std::size_t padding = static_cast<unsigned char>(plain[end - 1]);
    // The padding and its size byte must leave the sequence header whole. With end at 32 and
    // padding 13, 14 bytes go and 18 stay: the sequence header and a 10-byte body.
    if (padding + 1 > end - kSequenceHeader) {
      throw ConnectionError("The server sent a chunk whose padding is longer than the chunk");
    }
    for (std::size_t i = end - padding - 1; i < end; ++i) {
      if (static_cast<unsigned char>(plain[i]) != padding) {
        throw ConnectionError("The server sent a chunk with a malformed padding");
      }
    }
    end -= padding + 1;
  }
  plain.resize(end);
  Decoder sequence(plain);
  // Comes last, so a chunk refused above does not move the expected number on. The sequence header
  // stays in the returned bytes.
  check_sequence_number(sequence.u32());
  return plain;
}

}  // namespace tillport::opcua
