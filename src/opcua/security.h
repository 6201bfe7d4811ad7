// The security a connection asks for: the security policies this client
// speaks, with their algorithms, and the security text of a request that
// names a policy, a mode and the files.
//
//   Policy,Mode,certificate.pem,key.pem[,server_certificate.pem]
//
// Policy is Basic256Sha256, Aes128_Sha256_RsaOaep or Aes256_Sha256_RsaPss;
// Mode is Sign or SignAndEncrypt; the files are PEM: the client's
// certificate (its subjectAltName URI is the client's application URI), its
// unencrypted RSA private key (readable by its owner only), and optionally
// the server's certificate, which the server must then present. "", "None"
// and "None,None" mean no security. Anything else is refused with
// OpcUaError saying what is wrong: nothing falls back to less security than
// asked.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "opcua/crypto.h"

namespace tillport::opcua {

enum class SecurityMode { none = 1, sign = 2, sign_and_encrypt = 3 };

struct SecurityPolicy {
  std::string_view name;  // as the security text names it
  std::string_view uri;
  crypto::RsaEncryption asymmetric_encryption;
  std::string_view asymmetric_encryption_uri;
  crypto::RsaSignature asymmetric_signature;
  std::string_view asymmetric_signature_uri;
  // Another name some servers give the same signature algorithm ("" for
  // none); accepted from a server, never sent.
  std::string_view asymmetric_signature_alias;
  std::size_t encryption_key_length;  // AES-CBC: 16 or 32 bytes
  // The same for every policy here: HMAC-SHA256 keys and signatures of
  // 32 bytes, AES blocks of 16, nonces of 32.
  static constexpr std::size_t kSigningKeyLength = 32;
  static constexpr std::size_t kSymmetricSignatureLength = 32;
  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kNonceLength = 32;
};

// The policy of that URI, or null for one this client does not speak (and
// for None).
const SecurityPolicy* find_security_policy_by_uri(std::string_view uri);

struct SecuritySetting {
  const SecurityPolicy* policy = nullptr;  // null: no security
  SecurityMode mode = SecurityMode::none;
  std::string certificate_file;
  std::string key_file;
  std::string server_certificate_file;  // empty: found in the trust folder

  bool secure() const { return policy != nullptr; }
};

// Reads the security text. Throws OpcUaError.
SecuritySetting parse_security(std::string_view text);

}  // namespace tillport::opcua
