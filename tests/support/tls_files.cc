#include "support/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tillport::test_support {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test files: ") + what + " failed");
}

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

File open_for_writing(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "w"));
  require(file != nullptr, "opening a file");
  return file;
}

void write_key(EVP_PKEY* key, const std::filesystem::path& path) {
  File file = open_for_writing(path);
  require(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key");
}

}  // namespace

TlsFiles::TlsFiles() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tillport-tls-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  dir_ = pattern;
  cert_ = dir_ / "cert.pem";
  key_ = dir_ / "key.pem";

  Pkey key = make_key();
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  require(X509_set_version(cert.get(), 2) == 1, "setting the version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "setting the serial");
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "setting notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr,
          "setting notAfter");
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                     0) == 1,
          "setting the name");
  require(X509_set_issuer_name(cert.get(), name) == 1, "setting the issuer");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  Extension alt_names(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
  require(alt_names != nullptr && X509_add_ext(cert.get(), alt_names.get(), -1) == 1,
          "adding the subject alternative names");
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  write_key(key.get(), key_);
  File file = open_for_writing(cert_);
  require(PEM_write_X509(file.get(), cert.get()) == 1, "writing the certificate");
}

TlsFiles::~TlsFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path TlsFiles::write_other_key(const std::string& name) const {
  const std::filesystem::path path = dir_ / name;
  write_key(make_key().get(), path);
  return path;
}

}  // namespace tillport::test_support
