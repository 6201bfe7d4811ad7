// Self-signed X.509 certificates with RSA keys for the OPC UA tests, made
// with OpenSSL's library when a test sets up (nothing at the service's run
// time makes one).
#pragma once

#include <filesystem>
#include <string>

namespace tillport::test_support {

struct TestCertificate {
  std::string certificate_file;  // PEM
  std::string key_file;          // PEM, unencrypted, mode 0600
};

struct CertificateRequest {
  std::string name;             // the common name, and the files' stem
  std::string application_uri;  // the subjectAltName URI; "" for none
  int key_bits = 2048;
  long valid_from_days = -1;  // relative to now
  long valid_to_days = 365;
};

// Writes <dir>/<name>.cert.pem and <dir>/<name>.key.pem. Throws
// std::runtime_error.
TestCertificate make_test_certificate(const std::filesystem::path& dir,
                                      const CertificateRequest& request);

}  // namespace tillport::test_support
