// The symmetric chunks of a secure channel with fixed keys: what the
// client seals, what it accepts from the server, and every kind of chunk a
// broken or hostile server might send, each refused before its body is
// used.
#include "opcua/symmetric_chunk.h"

#include <gtest/gtest.h>

#include "opcua/binary.h"

namespace tillport::opcua {
namespace {

// Seals chunks with one SymmetricChunks acting as the server and opens them with another acting as
// the client, under keys derived from fixed nonces. Pair holds the two and sets their tokens and
// the client's last sequence number before anything is opened. craft builds chunks without seal,
// so that their padding and token id can be wrong while the signature holds. The tests go from key
// derivation through round trips and refusals to the wrap of sequence numbers and the renewal of a
// token.
const SecurityPolicy& basic256sha256() {
  return *find_security_policy_by_uri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative
  // index. 0xE3 gives 'e' and '3'.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Takes two digits at a time, and an odd digit at the end is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(PSha256, MatchesThePublishedVector) {
  // The TLS 1.2 PRF vector for SHA-256: P_SHA256(secret, label + seed).
  std::string out = crypto::p_sha256(unhex("9bbe436ba940f017b17652849a71db35"),
                                     "test label" + unhex("a0ba9f936cda311827a6f796ffd5198c"), 100);
  // 100 bytes are three whole SHA-256 outputs of 32 bytes and 4 bytes of a fourth, so both the
  // chaining of blocks and the cut at the end are checked.
  EXPECT_EQ(hex(out),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9"
            "a46b4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa480"
            "82d122ee42c5a72e5a5110fff70187347b66");
}

TEST(DeriveToken, CutsEachSidesKeysFromItsOwnDerivation) {
  std::string client_nonce(32, 'c'), server_nonce(32, 's');
  for (const char* uri : {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                          "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"}) {
    const SecurityPolicy& policy = *find_security_policy_by_uri(uri);
    ChannelToken t = derive_token(policy, 3, client_nonce, server_nonce);
    std::size_t enc = policy.encryption_key_length;
    // Each side's keys take the other side's nonce as the secret and its own as the seed. The
    // output is cut in order into a 32-byte signing key, the encryption key and a 16-byte
    // initialisation vector: 80 bytes for a 32-byte encryption key, 64 for a 16-byte one.
    std::string client = crypto::p_sha256(server_nonce, client_nonce, 32 + enc + 16);
    std::string server = crypto::p_sha256(client_nonce, server_nonce, 32 + enc + 16);
    EXPECT_EQ(t.client.signing + t.client.encrypting + t.client.iv, client) << uri;
    EXPECT_EQ(t.server.signing + t.server.encrypting + t.server.iv, server) << uri;
    // The joined strings above would match wherever the cuts fell, so the length of this part is
    // checked separately.
    EXPECT_EQ(t.client.encrypting.size(), enc);
    EXPECT_EQ(t.id, 3u);
  }
}

constexpr std::uint32_t kChannel = 7;

// The client's codec, and the server's: the same token with the two sides'
// keys swapped, so that what it seals is what a server would send.
struct Pair {
  // The client takes last_from_server as the number it saw last, so with 10 the next chunk it
  // accepts is 11.
  explicit Pair(SecurityMode mode, std::uint32_t last_from_server = 10)
      : client(mode), server(mode) {
    ChannelToken token =
        derive_token(basic256sha256(), 5, std::string(32, 'c'), std::string(32, 's'));
    // A codec seals with the token's client keys and opens with its server keys. Swapping them
    // makes the server codec seal with the keys the client opens with.
    ChannelToken mirrored{token.id, token.server, token.client};
    client.set_token(token);
    client.start_sequence(last_from_server);
    server.set_token(mirrored);
    // craft signs and encrypts with these by hand.
    keys = token.server;
  }
  std::string from_server(std::uint32_t sequence, std::string_view body,
                          std::uint32_t request = 4) {
    // The sequence number and request id are part of what is sealed, and seal takes them as given.
    // A test can therefore send any number in any order.
    Encoder e;
    e.u32(sequence);
    e.u32(request);
    e.raw(body);
    return server.seal("MSG", 'F', kChannel, e.bytes());
  }
  std::string open(std::string_view chunk) {
    // The views point into the caller's chunk, which has to outlive the call.
    return client.open(chunk.substr(0, 8), chunk.substr(8));
  }
  SymmetricChunks client, server;
  SymmetricKeys keys;  // the server's
};

class SymmetricRoundTrip : public ::testing::TestWithParam<SecurityMode> {};

TEST_P(SymmetricRoundTrip, OpensWhatTheServerSealsInSequence) {
  Pair p(GetParam());
  // The sizes lie around the edges of a 16-byte block. Encrypted, a body of 7 needs no padding
  // bytes: 8 of sequence header, 7, 1 size byte and 32 of signature make 48. An empty body needs 7
  // of them.
  for (std::size_t size : {0u, 1u, 7u, 15u, 16u, 100u, 4000u}) {
    std::string body(size, 'b');
    std::string chunk = p.from_server(11 + static_cast<std::uint32_t>(size), body);
    // The sizes jump, and so do the numbers made from them. Setting the last number to one less
    // than the chunk's keeps each round in sequence.
    p.client.start_sequence(10 + static_cast<std::uint32_t>(size));
    std::string opened = p.open(chunk);
    Decoder d(opened);
    EXPECT_EQ(d.u32(), 11 + size);
    EXPECT_EQ(d.u32(), 4u);
    EXPECT_EQ(d.rest(), body);
    // The header's size is the chunk's, and encrypted chunks are whole
    // blocks after the clear header; nothing of the body shows.
    Decoder header(std::string_view(chunk).substr(4, 4));
    EXPECT_EQ(header.u32(), chunk.size());
    if (GetParam() == SecurityMode::sign_and_encrypt) {
      EXPECT_EQ((chunk.size() - 16) % 16, 0u);
      // A shorter run could turn up in the cipher text by chance, and an empty string is found in
      // any text.
      if (size >= 7) EXPECT_EQ(chunk.find(body), std::string::npos);
    }
  }
}

TEST_P(SymmetricRoundTrip, LargestBodyFillsTheChunkExactlyOrLess) {
  Pair p(GetParam());
  // With encryption, 8192 bytes leave 8176 after the clear header, or 511 blocks, and the sequence
  // header, size byte and signature take 41 of them: at most 8135 remain for the body. A chunk of
  // 8193 holds no more than that. Adding 16 bytes, one block, must therefore go over the limit.
  for (std::size_t chunk_size : {8192u, 8193u, 65535u, 65536u}) {
    std::size_t body = p.client.max_body(chunk_size);
    EXPECT_LE(p.from_server(11, std::string(body, 'x')).size(), chunk_size);
    EXPECT_GT(p.from_server(11, std::string(body + 16, 'x')).size(), chunk_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SymmetricRoundTrip,
                         ::testing::Values(SecurityMode::sign, SecurityMode::sign_and_encrypt),
                         [](const auto& info) {
                           return info.param == SecurityMode::sign ? "Sign" : "SignAndEncrypt";
                         });

// A chunk built by hand, in SignAndEncrypt: `plain` (sequence header, body
// and padding as given), then a valid signature, encrypted.
std::string craft(const Pair& p, std::string plain, std::uint32_t token = 5) {
  Encoder e;
  e.raw("MSGF");
  // The size must be final before signing, as the signature covers the clear header.
  e.u32(static_cast<std::uint32_t>(16 + plain.size() + 32));
  e.u32(kChannel);
  e.u32(token);
  std::string out = e.take();
  // The signature is appended to the plain text and encrypted with it. As it is valid, a refusal
  // comes from something else in the chunk. The length of plain must be a multiple of 16, or the
  // whole would not fill its blocks.
  plain += crypto::hmac_sha256(p.keys.signing, out + plain);
  return out + crypto::aes_cbc_encrypt(p.keys.encrypting, p.keys.iv, plain);
}

std::string sequence_header(std::uint32_t sequence) {
  Encoder e;
  e.u32(sequence);
  e.u32(4);
  return e.take();
}

struct Hostile {
  const char* name;
  SecurityMode mode;
  std::function<std::string(Pair&)> chunks;  // the last one must be refused
  const char* says;
};
// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileChunk : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileChunk, IsRefusedBeforeItsBodyIsUsed) {
  Pair p(GetParam().mode);
  // Runs outside the try, so an error while a case prepares its chunk cannot pass for the refusal.
  std::string chunk = GetParam().chunks(p);
  try {
    p.open(chunk);
    FAIL() << "opened";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
  }
}

const auto kSign = SecurityMode::sign;
const auto kEncrypt = SecurityMode::sign_and_encrypt;

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileChunk,
    ::testing::Values(
        Hostile{"BadSignature", kSign,
                [](Pair& p) {
                  std::string c = p.from_server(11, "body");
                  // The last byte belongs to the signature, as Sign mode puts nothing after it.
                  c.back() ^= 1;
                  return c;
                },
                "signature does not verify"},
        Hostile{"BodyChangedAfterSigning", kSign,
                [](Pair& p) {
                  std::string c = p.from_server(11, "body");
                  // Offset 24 is the first byte of the body, after 16 bytes of clear header and 8
                  // of sequence header.
                  c[24] = 'B';
                  return c;
                },
                "signature does not verify"},
        Hostile{"CipherTextChanged", kEncrypt,
                [](Pair& p) {
                  std::string c = p.from_server(11, "body");
                  // Byte 20 lies in the first encrypted block, which decrypts to garbage. The
                  // padding is in that block too (8 + 4 + 4 = 16), so the signature has to be
                  // judged before the padding to give this message.
                  c[20] ^= 0x40;
                  return c;
                },
                "signature does not verify"},
        Hostile{"PaddingLongerThanTheChunk", kEncrypt,
                [](Pair& p) {
                  // 8 + 23 + 1 + 32 = 64: the size byte claims 200.
                  return craft(p, sequence_header(11) + std::string(23, 'b') + '\xC8');
                },
                "padding is longer than the chunk"},
        Hostile{"PaddingBytesDisagree", kEncrypt,
                [](Pair& p) {
                  // 8 + 20 + 4 = 32 fills two blocks. The last byte claims 3 padding bytes before
                  // the signature, counted after a size byte, and one of the four is 2 instead of
                  // 3.
                  return craft(p, sequence_header(11) + std::string(20, 'b') + "\x03\x03\x02\x03");
                },
                "malformed padding"},
        Hostile{"SequenceNumberGoesBack", kSign,
                [](Pair& p) {
                  p.open(p.from_server(11, "first"));
                  return p.from_server(10, "again");
                },
                "sequence number 10 after 11"},
        Hostile{"SequenceNumberReplayed", kEncrypt,
                [](Pair& p) {
                  std::string c = p.from_server(11, "first");
                  // The same bytes open once, so it is the number alone that refuses them the
                  // second time.
                  p.open(c);
                  return c;
                },
                "sequence number 11 after 11"},
        Hostile{"SequenceNumberSkips", kSign, [](Pair& p) { return p.from_server(13, "x"); },
                "sequence number 13 after 10"},
        Hostile{"TooShortForItsSignature", kSign,
                [](Pair& p) {
                  std::string c = p.from_server(11, "");
                  // Keeps 20 of the signature's 32 bytes.
                  return c.substr(0, 16 + 8 + 20);
                },
                "too short for its signature"},
        Hostile{"EncryptedTooShortForItsSignature", kEncrypt,
                [](Pair& p) {
                  std::string c = p.from_server(11, "");
                  // Cut at a block's edge, so the check for whole blocks passes. The 32 bytes left
                  // could hold a signature but no sequence header.
                  return c.substr(0, 16 + 32);
                },
                "too short for its signature"},
        Hostile{"NotWholeBlocks", kEncrypt,
                [](Pair& p) {
                  std::string c = p.from_server(11, "body");
                  // 48 encrypted bytes become 43.
                  return c.substr(0, c.size() - 5);
                },
                "not whole blocks"},
        Hostile{"NothingAfterTheHeaders", kEncrypt,
                [](Pair& p) { return p.from_server(11, "body").substr(0, 16); },
                "not whole blocks"},
        Hostile{
            "UnknownToken", kEncrypt,
            [](Pair& p) { return craft(p, sequence_header(11) + std::string(23, 'b') + '\0', 6); },
            "unknown security token 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last number seen decides: 4294967000 is 295 below the highest 32-bit number and may be
// followed by 5, while 4294966000 is 1295 below it and may not.
TEST(SymmetricSequence, WrapsOnlyAfterTheHighestNumbers) {
  Pair p(kSign, 4294967000u);
  EXPECT_NO_THROW(p.open(p.from_server(5, "wrapped")));
  Pair early(kSign, 4294966000u);
  EXPECT_THROW(early.open(early.from_server(5, "too early")), ConnectionError);
}

TEST(SymmetricRenewal, TakesTheOldTokenUntilTheServerUsesTheNewOne) {
  Pair p(kEncrypt);
  // Sealed before the renewal and opened after it, like a chunk still under way when the token
  // changes.
  std::string old_token = p.from_server(11, "old");
  ChannelToken renewed =
      derive_token(basic256sha256(), 6, std::string(32, 'C'), std::string(32, 'S'));
  p.client.set_token(renewed);
  p.server.set_token(ChannelToken{renewed.id, renewed.server, renewed.client});
  EXPECT_NO_THROW(p.open(old_token));
  std::string new_token = p.from_server(12, "new");
  // The token id stands at offset 12, after the 8-byte header and the channel id.
  Decoder token(std::string_view(new_token).substr(12, 4));
  EXPECT_EQ(token.u32(), 6u);
  EXPECT_NO_THROW(p.open(new_token));
  // After the new token's first chunk the old one is refused.
  p.server.set_token(derive_token(basic256sha256(), 5, std::string(32, 's'), std::string(32, 'c')));
  // The nonces above are given in reverse, which yields the mirrored keys of token 5 directly.
  // Number 13 rightly follows 12, so the refusal is due to the token.
  EXPECT_THROW(p.open(p.from_server(13, "late")), ConnectionError);
}

}  // namespace
}  // namespace tillport::opcua
