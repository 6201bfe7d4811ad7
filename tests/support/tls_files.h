// A throw-away self-signed certificate and its private key as PEM files,
// for HTTPS tests. The certificate names localhost and 127.0.0.1, so a
// client that trusts it as its CA can verify the host too.
#pragma once

#include <filesystem>
#include <string>

namespace tillport::test_support {

class TlsFiles {
 public:
  // Generates a fresh key and certificate in a new temporary folder; throws
  // std::runtime_error when OpenSSL fails.
  TlsFiles();
  // Removes the folder and everything in it.
  ~TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& cert() const { return cert_; }
  const std::filesystem::path& key() const { return key_; }

  // Writes another, unrelated private key into the folder under `name`.
  std::filesystem::path write_other_key(const std::string& name) const;

 private:
  std::filesystem::path dir_, cert_, key_;
};

}  // namespace tillport::test_support
