/*
 * Wraps OpenSSL's libcrypto so that callers work with strings and two value types, without OpenSSL
 * handles in the interface. A Certificate or a PrivateKey keeps its OpenSSL object in a Holder
 * behind a shared_ptr, so copies share the object and the last one frees it. Each RSA operation
 * makes its own context, sets the padding through set_oaep or set_signature after the init call,
 * and only then handles data. p_sha256 is built on hmac_sha256, and both AES directions run
 * through aes_cbc. Failures reach callers as OpcUaError, often through fail(), which adds
 * OpenSSL's reason.
 */
#include "opcua/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <optional>

namespace tillport::opcua::crypto {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL's reason for the last failure; its queue is emptied.
std::string openssl_reason() {
  // ERR_get_error takes the oldest entry of the thread's queue. Dropping the rest keeps a later
  // failure from being explained by leftovers of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Call it directly after the OpenSSL call that failed: another call in between could change the
// error queue and so the reason given.
[[noreturn]] void fail(const std::string& what) {
  throw OpcUaError(what + " (" + openssl_reason() + ")");
}

std::unique_ptr<std::FILE, FileCloser> open_file(const std::string& path, const char* what) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw OpcUaError(std::string("Cannot read the ") + what + " file '" + path + "'");
  return f;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Both kinds use OAEP and differ only in the digest, which oaep_digest picks.
int padding_of(RsaEncryption) { return RSA_PKCS1_OAEP_PADDING; }
const EVP_MD* oaep_digest(RsaEncryption p) {
  return p == RsaEncryption::oaep_sha256 ? EVP_sha256() : EVP_sha1();
}

void set_oaep(EVP_PKEY_CTX* ctx, RsaEncryption padding) {
  // The padding mode goes first because the two digests are settings of that mode. OAEP's own hash
  // and its mask function MGF1 get the same digest; the other side must use the same pair or
  // decryption fails.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, padding_of(padding)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaep_digest(padding)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaep_digest(padding)) <= 0) {
    fail("Cannot set up RSA-OAEP");
  }
}

// Used for signing and verifying alike, so the two cannot drift apart. The SHA-256 message digest
// itself is chosen in the DigestSign or DigestVerify init call, which must come before this.
void set_signature(EVP_PKEY_CTX* ctx, RsaSignature kind) {
  if (kind == RsaSignature::pss_sha256) {
    // The salt is as long as the digest, 32 bytes for SHA-256. When verifying, a signature made
    // with another salt length is rejected.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
      fail("Cannot set up RSA-PSS");
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
    fail("Cannot set up RSA PKCS#1 v1.5");
  }
}

// The modulus size in whole bytes, which is also the size of one cipher block and of a signature:
// 256 for a 2048-bit key. Other key types are refused here, so callers can rely on RSA.
std::size_t rsa_bytes(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) throw OpcUaError("The key is not an RSA key");
  return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

}  // namespace

// Owns the X509 only. The key is borrowed from it and must not be freed separately, nor used after
// the X509 is gone.
struct Certificate::Holder {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;  // owned by x509
  ~Holder() { X509_free(x509); }
};

// Unlike the certificate's Holder, this one owns its key and frees it.
struct PrivateKey::Holder {
  EVP_PKEY* key = nullptr;
  ~Holder() { EVP_PKEY_free(key); }
};

namespace {

// A template because Certificate::Holder is private: a free function cannot name it, but the
// member functions can pass it in. Takes ownership of `x509`, also when it throws.
template <typename H>
std::shared_ptr<H> certificate_holder(X509* x509) {
  auto h = std::make_shared<H>();
  // Stored before the key is checked, so that the Holder's destructor frees the certificate if
  // fail() throws.
  h->x509 = x509;
  h->key = X509_get0_pubkey(x509);
  if (h->key == nullptr) fail("The certificate has no public key");
  return h;
}

}  // namespace

Certificate Certificate::from_pem_file(const std::string& path, const char* role) {
  auto f = open_file(path, role);
  X509* x509 = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
  if (x509 == nullptr) fail("The file '" + path + "' holds no PEM certificate");
  Certificate c;
  auto holder = certificate_holder<Holder>(x509);
  // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy. The DER is kept because thumbprint() hashes it and
  // PrivateKey::matches() parses it.
  unsigned char* der = nullptr;
  int length = i2d_X509(x509, &der);
  if (length <= 0) fail("Cannot encode the certificate of '" + path + "'");
  c.der_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  c.x509_ = std::move(holder);
  return c;
}

Certificate Certificate::from_der(std::string_view der) {
  const unsigned char* p = bytes(der);
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x509 == nullptr) fail("The server's certificate cannot be read");
  Certificate c;
  c.x509_ = certificate_holder<Holder>(x509);
  // d2i_X509 moved `p` just past the certificate it parsed, so the difference is that
  // certificate's length. For a 900-byte certificate followed by a 1100-byte issuer, der_ gets the
  // first 900 bytes, and the thumbprint covers those alone.
  c.der_.assign(der.data(), static_cast<std::size_t>(p - bytes(der)));
  return c;
}

std::string Certificate::thumbprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der_.data(), der_.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    fail("Cannot take a certificate's thumbprint");
  }
  // Raw bytes, 20 of them for SHA-1, which may include zeros; the explicit length keeps them all.
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Certificate::thumbprint_hex() const {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a signed char of 0x80 or more would be negative and give a
  // negative index. The byte 0xA7 gives c >> 4 = 10, 'A', and c & 15 = 7, '7'; 20 bytes become 40
  // digits.
  for (unsigned char c : thumbprint()) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::size_t Certificate::key_bytes() const { return rsa_bytes(x509_->key); }

std::string Certificate::application_uri() const {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x509_->x509, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return "";
  std::string uri;
  // Stops at the first URI that is not empty; names of other kinds, such as DNS names, are passed
  // over.
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && uri.empty(); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_URI) {
      const ASN1_IA5STRING* text = name->d.uniformResourceIdentifier;
      // The length comes from the ASN.1 string, not from a terminating zero. The text is copied
      // because GENERAL_NAMES_free releases it below.
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                 static_cast<std::size_t>(ASN1_STRING_length(text)));
    }
  }
  GENERAL_NAMES_free(names);
  return uri;
}

// A certificate whose validity has not begun yet counts as expired too.
bool Certificate::expired(std::chrono::system_clock::time_point now) const {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  return X509_cmp_time(X509_get0_notBefore(x509_->x509), &t) > 0 ||
         X509_cmp_time(X509_get0_notAfter(x509_->x509), &t) < 0;
}

// RSA takes only a limited piece at a time, so the text is cut into blocks, each encrypted on its
// own and appended in order. With a 256-byte key and oaep_sha1 a block carries 214 bytes: 300
// bytes go as 214 and 86 and come out as 512. Empty text gives an empty result.
std::string Certificate::encrypt(std::string_view plain, RsaEncryption padding) const {
  std::size_t block = rsa_plain_block(key_bytes(), padding);
  std::size_t cipher_block = key_bytes();
  PkeyCtx ctx(EVP_PKEY_CTX_new(x509_->key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) fail("Cannot set up RSA encryption");
  set_oaep(ctx.get(), padding);
  std::string out;
  for (std::size_t at = 0; at < plain.size(); at += block) {
    std::string_view piece = plain.substr(at, block);
    std::string cipher(cipher_block, '\0');
    // In and out: the room in `cipher` before the call, the bytes written after it.
    std::size_t length = cipher.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                         bytes(piece), piece.size()) <= 0) {
      fail("RSA encryption failed");
    }
    out.append(cipher, 0, length);
  }
  return out;
}

bool Certificate::verify(std::string_view data, std::string_view signature,
                         RsaSignature kind) const {
  MdCtx md(EVP_MD_CTX_new());
  // Points into `md`, which owns it; it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, x509_->key) != 1) {
    fail("Cannot set up a signature check");
  }
  set_signature(pctx, kind);
  int ok = EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(data), data.size());
  // A rejected signature leaves entries in OpenSSL's queue. Without this they would turn up as the
  // reason of some later, unrelated failure. Both a mismatch (0) and an error (negative) answer
  // false.
  ERR_clear_error();
  return ok == 1;
}

PrivateKey PrivateKey::from_pem_file(const std::string& path, const FilePrivacy& privacy) {
  auto f = open_file(path, "private key");
  // The privacy check comes before any key material is parsed, so a file open to others is refused
  // whatever it holds.
  std::optional<FilePrivacy::Sharing> sharing;
  try {
    sharing = privacy.shared(path);
  } catch (const Error& e) {
    // Turned into OpcUaError because that is the type this interface promises its callers.
    throw OpcUaError(e.what());
  }
  if (sharing) {
    throw OpcUaError("The private key file '" + path + "' may be read by " + sharing->who +
                     "; allow only its owner (" + sharing->remedy + ")");
  }
  // No pass phrase: a key for an unattended service is kept unencrypted,
  // guarded by the file's permissions.
  EVP_PKEY* key = PEM_read_PrivateKey(
      f.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  // The callback's 0 means no pass phrase, so an encrypted key ends up here. Without a callback
  // OpenSSL would prompt on the terminal, and a service would hang.
  if (key == nullptr) fail("The file '" + path + "' holds no unencrypted PEM private key");
  PrivateKey k;
  auto holder = std::make_shared<Holder>();
  holder->key = key;
  k.key_ = std::move(holder);
  // Called for its check, not its result: a key that is not RSA throws now rather than at first
  // use. `k` already owns the key, so the throw frees it.
  rsa_bytes(key);
  return k;
}

std::size_t PrivateKey::key_bytes() const { return rsa_bytes(key_->key); }

bool PrivateKey::matches(const Certificate& certificate) const {
  // Parses the DER again because the certificate's Holder is private to Certificate. A certificate
  // that cannot be parsed simply does not match.
  const unsigned char* p = bytes(certificate.der());
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.der().size()));
  if (x509 == nullptr) return false;
  bool same = EVP_PKEY_eq(key_->key, X509_get0_pubkey(x509)) == 1;
  X509_free(x509);
  ERR_clear_error();
  return same;
}

// Undoes encrypt() block by block: 512 bytes under a 256-byte key are two blocks, whose plain
// pieces are joined in order. Empty input is refused, as is a partial block.
std::string PrivateKey::decrypt(std::string_view cipher, RsaEncryption padding) const {
  std::size_t block = key_bytes();
  if (cipher.empty() || cipher.size() % block != 0) {
    throw OpcUaError("The encrypted data is not a whole number of RSA blocks");
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_->key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) fail("Cannot set up RSA decryption");
  set_oaep(ctx.get(), padding);
  std::string out;
  for (std::size_t at = 0; at < cipher.size(); at += block) {
    std::string plain(block, '\0');
    std::size_t length = plain.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         bytes(cipher.substr(at, block)), block) <= 0) {
      // OpenSSL's reason is dropped on purpose here: the error says only that decryption failed,
      // not which check did.
      ERR_clear_error();
      throw OpcUaError("The server's message cannot be decrypted with the client's key");
    }
    out.append(plain, 0, length);
  }
  return out;
}

std::string PrivateKey::sign(std::string_view data, RsaSignature kind) const {
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key_->key) != 1) {
    fail("Cannot set up signing");
  }
  set_signature(pctx, kind);
  // The buffer has the full key size, the largest a signature can be, and is cut to the length
  // OpenSSL reports.
  std::string out(key_bytes(), '\0');
  std::size_t length = out.size();
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes(data),
                     data.size()) != 1) {
    fail("Signing failed");
  }
  out.resize(length);
  return out;
}

std::size_t rsa_plain_block(std::size_t key_bytes, RsaEncryption padding) {
  // OAEP costs two digests plus two bytes: 2 * 32 + 2 = 66 for SHA-256, 2 * 20 + 2 = 42 for SHA-1.
  // A 256-byte key thus carries 190 or 214 bytes. A key no larger than the overhead gives 0
  // instead of wrapping round.
  std::size_t overhead = padding == RsaEncryption::oaep_sha256 ? 66 : 42;
  return key_bytes > overhead ? key_bytes - overhead : 0;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out,
           &length) == nullptr) {
    fail("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string p_sha256(std::string_view secret, std::string_view seed, std::size_t length) {
  std::string out;
  std::string a(seed);  // A(0)
  // Each round moves A one step along the HMAC chain and adds 32 bytes of output. For 80 bytes,
  // three rounds make 96 and the resize drops the last 16. A longer request with the same secret
  // and seed begins with the same bytes.
  while (out.size() < length) {
    a = hmac_sha256(secret, a);  // A(i)
    out += hmac_sha256(secret, a + std::string(seed));
  }
  out.resize(length);
  return out;
}

namespace {

std::string aes_cbc(std::string_view key, std::string_view iv, std::string_view data,
                    bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  // A 24-byte key is refused along with every other size but 16 and 32. The IV must be exactly one
  // block, since OpenSSL reads 16 bytes from it without knowing its length.
  if (cipher == nullptr || iv.size() != 16) throw OpcUaError("No AES key of that size");
  if (data.size() % 16 != 0) throw OpcUaError("AES-CBC data is not a whole number of blocks");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1) {
    fail("Cannot set up AES");
  }
  // OpenSSL pads by default: encryption would add up to a block, and decryption would check and
  // strip padding that is not there. With it off, output is as long as input, which is why whole
  // blocks are required above.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block of room for OpenSSL, cut off again at the end: 64 bytes in, a buffer of 80, 64
  // bytes out.
  std::string out(data.size() + 16, '\0');
  int length = 0;
  int last = 0;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), p, &length, bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), p + length, &last) != 1) {
    fail("AES failed");
  }
  out.resize(static_cast<std::size_t>(length + last));
  return out;
}

}  // namespace

std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(key, iv, data, true);
}

std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(key, iv, data, false);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A failing generator throws; the zero-filled string is never handed out as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    fail("No random bytes");
  }
  return out;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The size test comes first so that CRYPTO_memcmp never reads past the shorter string. Only the
  // contents are compared in constant time; a difference in length shows at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tillport::opcua::crypto
