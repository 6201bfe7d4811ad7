#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tillport::test_support {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

void add_extension(X509* x509, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(x509, ext, -1);
  X509_EXTENSION_free(ext);
}

void write_pem(const std::string& path, mode_t mode, auto write) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  check(f != nullptr, "open file");
  ::chmod(path.c_str(), mode);
  check(write(f.get()) == 1, "write PEM");
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir,
                                      const CertificateRequest& request) {
  std::filesystem::create_directories(dir);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_RSA_gen(static_cast<unsigned>(request.key_bits)), EVP_PKEY_free);
  check(key != nullptr, "RSA key");
  std::unique_ptr<X509, void (*)(X509*)> x509(X509_new(), X509_free);
  X509_set_version(x509.get(), 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), ++serial + ::time(nullptr) % 100000);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), request.valid_from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), request.valid_to_days * 86400);
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x509.get(), name);
  X509_set_pubkey(x509.get(), key.get());
  add_extension(x509.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(x509.get(), NID_subject_key_identifier, "hash");
  add_extension(x509.get(), NID_key_usage,
                "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
  add_extension(x509.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  add_extension(x509.get(), NID_subject_alt_name,
                request.application_uri.empty()
                    ? std::string("DNS:localhost")
                    : "URI:" + request.application_uri + ",DNS:localhost");
  check(X509_sign(x509.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCertificate out;
  out.certificate_file = (dir / (request.name + ".cert.pem")).string();
  out.key_file = (dir / (request.name + ".key.pem")).string();
  write_pem(out.certificate_file, 0644,
            [&](std::FILE* f) { return PEM_write_X509(f, x509.get()); });
  write_pem(out.key_file, 0600, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace tillport::test_support
