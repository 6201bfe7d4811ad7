// The cryptography of OPC UA's secure channel, on OpenSSL's libcrypto:
// X.509 certificates and RSA private keys read from PEM files, RSA
// encryption and signatures with the paddings the security policies name,
// HMAC-SHA256, the P_SHA256 key derivation, AES-CBC without padding, and
// random bytes.
//
// Keys. A PrivateKey is read from its file once and held in memory only by
// its object; it is never written anywhere, logged, or put into an error
// message. A key file that its group or others may read is refused, as ssh
// refuses one.
//
// Failures throw OpcUaError with a message naming the file or the
// operation (never a key's bytes). A signature that does not verify is not
// a failure: verify() answers false.
//
// Threads: the objects are immutable once made; any number of threads may
// use one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_privacy.h"
#include "opcua/types.h"

namespace tillport::opcua::crypto {

enum class RsaEncryption { oaep_sha1, oaep_sha256 };
enum class RsaSignature { pkcs1_sha256, pss_sha256 };

class Certificate {
 public:
  // The first certificate of a PEM file; `role` names it in errors ("client
  // certificate"). Throws OpcUaError.
  static Certificate from_pem_file(const std::string& path, const char* role = "certificate");
  // The first certificate of DER bytes (the rest, a chain, is ignored).
  static Certificate from_der(std::string_view der);

  // The DER of this one certificate, as the protocol sends it.
  const std::string& der() const { return der_; }
  // SHA-1 of the DER: how the protocol names a certificate.
  std::string thumbprint() const;
  // The thumbprint in hexadecimal capitals, as an operator reads it.
  std::string thumbprint_hex() const;
  // The size of its RSA key in bytes. Throws for a key that is not RSA.
  std::size_t key_bytes() const;
  // The first URI of its subjectAltName, or "" without one.
  std::string application_uri() const;
  // Whether `now` lies outside its validity.
  bool expired(std::chrono::system_clock::time_point now) const;

  std::string encrypt(std::string_view plain, RsaEncryption padding) const;
  bool verify(std::string_view data, std::string_view signature, RsaSignature kind) const;

 private:
  struct Holder;
  std::shared_ptr<const Holder> x509_;
  std::string der_;
};

class PrivateKey {
 public:
  // Refuses a file that anyone but its owner may read, as `privacy` says.
  // Throws OpcUaError.
  static PrivateKey from_pem_file(const std::string& path, const FilePrivacy& privacy);

  std::size_t key_bytes() const;
  // Whether `certificate` carries this key's public half.
  bool matches(const Certificate& certificate) const;

  std::string decrypt(std::string_view cipher, RsaEncryption padding) const;
  std::string sign(std::string_view data, RsaSignature kind) const;

 private:
  struct Holder;
  std::shared_ptr<const Holder> key_;
};

// The bytes of plain text one RSA block of `key_bytes` carries.
std::size_t rsa_plain_block(std::size_t key_bytes, RsaEncryption padding);

std::string hmac_sha256(std::string_view key, std::string_view data);
// P_SHA256(secret, seed) cut to `length` bytes.
std::string p_sha256(std::string_view secret, std::string_view seed, std::size_t length);
// AES-CBC (key of 16 or 32 bytes) on whole blocks, no padding added.
std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string random_bytes(std::size_t n);
// Comparison whose time does not depend on where the bytes differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace tillport::opcua::crypto
