/*
 * Keeps the table of security policies the client speaks and turns a security text into a policy,
 * a mode and file names. Parsing splits the text at commas, finds the first field in the table,
 * then checks the mode and the number of fields before it copies the file names. The lookup by URI
 * searches the same table, so both ways hand out pointers to the same entries. The named files are
 * not opened here.
 */
#include "opcua/security.h"

#include <array>
#include <vector>

namespace tillport::opcua {

namespace {

using crypto::RsaEncryption;
using crypto::RsaSignature;

constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 =
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";

// Callers get pointers to these entries, which stay valid because the table lives as long as the
// program. The first two policies use the same RSA algorithms and differ in the AES key length, 32
// bytes against 16.
constexpr std::array kPolicies = {
    SecurityPolicy{"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                   RsaEncryption::oaep_sha1, kRsaOaep, RsaSignature::pkcs1_sha256, kRsaSha256, "",
                   32},
    SecurityPolicy{
        "Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
        RsaEncryption::oaep_sha1, kRsaOaep, RsaSignature::pkcs1_sha256, kRsaSha256, "", 16},
    SecurityPolicy{"Aes256_Sha256_RsaPss",
                   "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
                   RsaEncryption::oaep_sha256, kRsaOaepSha256, RsaSignature::pss_sha256,
                   kRsaPssSha256, "http://www.w3.org/2001/04/xmldsig-more#rsa-pss-sha256", 32},
};

// Empty fields are kept: "a,,b" gives three fields and a trailing comma gives an empty last one.
// There is at least one field even for empty text, so fields[0] is always valid. The views point
// into the caller's text.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
  throw OpcUaError("The security setting '" + std::string(text) + "' cannot be used: " + why);
}

std::string policy_names() {
  std::string out;
  for (const SecurityPolicy& p : kPolicies) out += (out.empty() ? "" : ", ") + std::string(p.name);
  return out;
}

}  // namespace

const SecurityPolicy* find_security_policy_by_uri(std::string_view uri) {
  for (const SecurityPolicy& p : kPolicies) {
    if (p.uri == uri) return &p;
  }
  return nullptr;
}

SecuritySetting parse_security(std::string_view text) {
  SecuritySetting setting;
  if (text.empty() || text == "None" || text == "None,None") return setting;
  std::vector<std::string_view> fields = split(text);
  const std::string_view name = fields[0];
  // "None,None" has returned above, so this catches texts such as "None,Sign", whose mode would
  // otherwise be dropped silently.
  if (name == "None") refuse(text, "the policy None takes no mode but None, and no files");
  for (const SecurityPolicy& p : kPolicies) {
    if (p.name == name) setting.policy = &p;
  }
  if (setting.policy == nullptr) {
    refuse(text, "the policy '" + std::string(name) + "' is none of None, " + policy_names());
  }
  // Must come before fields[1] is read.
  if (fields.size() < 2) refuse(text, "no mode after the policy (Sign or SignAndEncrypt)");
  if (fields[1] == "Sign") {
    setting.mode = SecurityMode::sign;
  } else if (fields[1] == "SignAndEncrypt") {
    setting.mode = SecurityMode::sign_and_encrypt;
  } else {
    refuse(text, "the mode '" + std::string(fields[1]) + "' is neither Sign nor SignAndEncrypt");
  }
  if (fields.size() < 4) {
    refuse(text,
           "it names no client certificate and key files (Policy,Mode,certificate.pem,"
           "key.pem[,server_certificate.pem])");
  }
  if (fields.size() > 5) refuse(text, "it has more than five fields");
  const char* roles[] = {"client certificate", "private key", "server certificate"};
  // The limit of five fields keeps i - 2 within roles. A text ending in a comma after the key file
  // has an empty fifth field and is refused, not read as having no server certificate.
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (fields[i].empty()) refuse(text, std::string("the ") + roles[i - 2] + " file is empty");
  }
  setting.certificate_file = fields[2];
  setting.key_file = fields[3];
  if (fields.size() == 5) setting.server_certificate_file = fields[4];
  return setting;
}

}  // namespace tillport::opcua
