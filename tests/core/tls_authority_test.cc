#include "core/tls_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "platform/private_file.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::ElementsAre;
using testing::HasSubstr;
using tillport::test_support::read_file;
using tillport::test_support::TempDir;
using tillport::test_support::write_file;
using tillport::tls::Certificates;
using tillport::tls::identity_of_host;
using tillport::tls::TlsFolderError;

namespace {

// The folder with the system's own idea of a private file.
Certificates ensure_certificates(const fs::path& folder,
                                 const tillport::tls::ServerIdentity& identity,
                                 Clock::time_point now) {
  return tillport::tls::ensure_certificates(folder, identity, now,
                                            tillport::platform::file_privacy());
}

struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, CertDeleter>;
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

std::vector<Cert> parse_chain(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::vector<Cert> out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  return out;
}

// Verifies `leaf` against `authority` alone as a TLS client would for
// `host` (a name or an address), name constraints and key usage included,
// at the time `at`. Returns OpenSSL's verdict text, "ok" when it passes.
std::string verify(X509* leaf, X509* authority, const std::string& host, Clock::time_point at) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), authority);
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, Clock::to_time_t(at));
  if (host.find_first_not_of("0123456789.:abcdef") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  if (X509_verify_cert(ctx.get()) == 1) return "ok";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

const auto kNow = Clock::now();
const auto kIdentity = identity_of_host("till-7", {"192.168.1.20", "10.1.2.3"});

// A certificate authority of someone else's, with a server certificate it
// signed for localhost, in PEM: the "foreign" files of the tests.
Certificates foreign_certificates() {
  TempDir other;
  return ensure_certificates(other.path(), identity_of_host("elsewhere", {}), kNow);
}

}  // namespace

TEST(TlsAuthority, FirstStartMakesAnAuthorityAndAServerCertificateThatVerify) {
  TempDir dir;
  const Certificates made = ensure_certificates(dir.path() / "tls", kIdentity, kNow);
  EXPECT_TRUE(made.made_authority);
  EXPECT_TRUE(made.made_server);
  EXPECT_THAT(made.names, ElementsAre("localhost", "till-7"));
  EXPECT_THAT(made.addresses, ElementsAre("127.0.0.1", "::1", "192.168.1.20", "10.1.2.3"));
  EXPECT_TRUE(made.left_out.empty());

  auto chain = parse_chain(made.chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  auto authority = parse_chain(made.authority_pem);
  ASSERT_EQ(authority.size(), 1u);
  EXPECT_EQ(X509_cmp(chain[1].get(), authority[0].get()), 0);
  // The files hold what was returned.
  EXPECT_EQ(read_file(dir.path() / "tls/server.crt"), made.chain_pem);
  EXPECT_EQ(read_file(dir.path() / "tls/ca.crt"), made.authority_pem);
  EXPECT_EQ(read_file(dir.path() / "tls/server.key"), made.key_pem);

  for (const char* host : {"localhost", "till-7", "127.0.0.1", "::1", "192.168.1.20", "10.1.2.3"}) {
    EXPECT_EQ(verify(chain[0].get(), authority[0].get(), host, kNow), "ok") << host;
  }
  EXPECT_NE(verify(chain[0].get(), authority[0].get(), "example.com", kNow), "ok");
  EXPECT_NE(verify(chain[0].get(), authority[0].get(), "192.168.1.21", kNow), "ok");

  // Validity: at most 397 days for the server certificate.
  const auto span = made.not_after - kNow;
  EXPECT_LE(span, tillport::tls::kServerValidity);
  EXPECT_GT(span, tillport::tls::kServerValidity - 2h);
  EXPECT_NE(verify(chain[0].get(), authority[0].get(), "localhost", kNow + 398 * 24h), "ok");

  // Key usages: the authority signs certificates only, the server
  // certificate is for TLS servers only.
  X509* ca = authority[0].get();
  X509* leaf = chain[0].get();
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_get_key_usage(ca), unsigned(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_get_key_usage(leaf), unsigned(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), unsigned(XKU_SSL_SERVER));
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(ca)), EVP_PKEY_EC);
}

TEST(TlsAuthority, NameConstraintsKeepTheAuthorityOffPublicSites) {
  TempDir dir;
  const Certificates made = ensure_certificates(dir.path(), kIdentity, kNow);
  auto authority = parse_chain(made.authority_pem);
  auto constraints = std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)>(
      static_cast<NAME_CONSTRAINTS*>(
          X509_get_ext_d2i(authority[0].get(), NID_name_constraints, nullptr, nullptr)),
      NAME_CONSTRAINTS_free);
  ASSERT_NE(constraints, nullptr);
  const int at = X509_get_ext_by_NID(authority[0].get(), NID_name_constraints, -1);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(authority[0].get(), at)), 1);

  // A certificate that the authority's key signs for a public name or
  // address fails verification: the constraints are enforced.
  auto sign_for = [&](const std::string& alt) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const std::string key_pem = read_file(dir.path() / "ca.key");
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(
        BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(
        PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    Cert cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(authority[0].get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, authority[0].get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert.get(), ca_key.get(), EVP_sha256());
    return cert;
  };
  struct Case {
    std::string alt, host;
    bool passes;
  };
  for (const Case& c :
       {Case{"DNS:bank.example", "bank.example", false}, Case{"IP:8.8.8.8", "8.8.8.8", false},
        Case{"DNS:till-7", "till-7", true}, Case{"IP:192.168.77.1", "192.168.77.1", true},
        Case{"IP:172.20.0.9", "172.20.0.9", true}}) {
    Cert cert = sign_for(c.alt);
    EXPECT_EQ(verify(cert.get(), authority[0].get(), c.host, kNow) == "ok", c.passes) << c.alt;
  }
}

TEST(TlsAuthority, ASecondStartMakesNothingNew) {
  TempDir dir;
  const Certificates first = ensure_certificates(dir.path(), kIdentity, kNow);
  const Certificates second = ensure_certificates(dir.path(), kIdentity, kNow + 24h);
  EXPECT_FALSE(second.made_authority);
  EXPECT_FALSE(second.made_server);
  EXPECT_EQ(second.chain_pem, first.chain_pem);
  EXPECT_EQ(second.key_pem, first.key_pem);
  EXPECT_EQ(second.authority_sha256, first.authority_sha256);
  EXPECT_EQ(second.authority_sha256.size(), 32u * 3 - 1);
}

TEST(TlsAuthority, ServerCertificateIsMadeAnewByTheSameAuthority) {
  struct Case {
    const char* why;
    std::chrono::system_clock::duration later;
    tillport::tls::ServerIdentity identity;
  };
  for (const Case& c :
       {Case{"30 days before it expires", tillport::tls::kServerValidity - 29 * 24h, kIdentity},
        Case{"an address changed", 1h, identity_of_host("till-7", {"192.168.1.21", "10.1.2.3"})}}) {
    TempDir dir;
    const Certificates first = ensure_certificates(dir.path(), kIdentity, kNow);
    const Certificates renewed = ensure_certificates(dir.path(), c.identity, kNow + c.later);
    EXPECT_FALSE(renewed.made_authority) << c.why;
    EXPECT_TRUE(renewed.made_server) << c.why;
    EXPECT_EQ(renewed.authority_sha256, first.authority_sha256) << c.why;
    EXPECT_NE(renewed.key_pem, first.key_pem) << c.why;
    auto chain = parse_chain(renewed.chain_pem);
    auto authority = parse_chain(first.authority_pem);
    EXPECT_EQ(
        verify(chain[0].get(), authority[0].get(), c.identity.addresses.back(), kNow + c.later),
        "ok")
        << c.why;
  }
  // Well before the renewal date nothing changes.
  TempDir dir;
  ensure_certificates(dir.path(), kIdentity, kNow);
  EXPECT_FALSE(
      ensure_certificates(dir.path(), kIdentity, kNow + tillport::tls::kServerValidity - 31 * 24h)
          .made_server);
}

TEST(TlsAuthority, WhatTheAuthorityCannotVouchForIsLeftOutOnce) {
  TempDir dir;
  ensure_certificates(dir.path(), kIdentity, kNow);
  const auto moved = identity_of_host("till-8", {"192.168.1.20", "203.0.113.5"});
  const Certificates later = ensure_certificates(dir.path(), moved, kNow + 1h);
  EXPECT_TRUE(later.made_server);
  EXPECT_THAT(later.left_out, ElementsAre("till-8", "203.0.113.5"));
  EXPECT_THAT(later.names, ElementsAre("localhost"));
  EXPECT_THAT(later.addresses, ElementsAre("127.0.0.1", "::1", "192.168.1.20"));
  auto chain = parse_chain(later.chain_pem);
  auto authority = parse_chain(later.authority_pem);
  EXPECT_EQ(verify(chain[0].get(), authority[0].get(), "192.168.1.20", kNow + 1h), "ok");
  // Not made again at every look while the host stays as it is.
  EXPECT_FALSE(ensure_certificates(dir.path(), moved, kNow + 2h).made_server);
}

TEST(TlsAuthority, KeysAreTheOwnersAlone) {
  TempDir dir;
  ensure_certificates(dir.path(), kIdentity, kNow);
  for (const char* name : {"ca.key", "server.key"}) {
    const auto perms = fs::status(dir.path() / name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
  }
  EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST(TlsAuthority, DamagedOrForeignFilesAreNeverUsedAndSayWhatToDelete) {
  const Certificates foreign = foreign_certificates();
  struct Case {
    const char* file;
    std::function<std::string()> content;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"ca.crt", [] { return std::string("garbage"); }, "holds no PEM certificate; delete"},
      {"ca.key", [] { return std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n"); },
       "is not a PEM private key; delete"},
      {"ca.key", [&] { return foreign.key_pem; }, "does not belong to"},
      {"server.crt", [&] { return foreign.chain_pem; }, "does not belong to"},
      {"server.key", [] { return std::string(); }, "is not a PEM private key"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ensure_certificates(dir.path(), kIdentity, kNow);
    const std::string before_chain = read_file(dir.path() / "server.crt");
    write_file(dir.path() / c.file, c.content());
    fs::permissions(dir.path() / c.file, fs::perms::owner_read | fs::perms::owner_write);
    try {
      ensure_certificates(dir.path(), kIdentity, kNow);
      ADD_FAILURE() << c.file << " was used";
    } catch (const TlsFolderError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.file)) << c.file;
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.file;
    }
    // Nothing was made over the bad file.
    if (std::string(c.file) != "server.crt") {
      EXPECT_EQ(read_file(dir.path() / "server.crt"), before_chain) << c.file;
    }
  }

  // A server certificate and key of another authority, matching each
  // other: not signed by ours.
  TempDir dir;
  ensure_certificates(dir.path(), kIdentity, kNow);
  write_file(dir.path() / "server.crt", foreign.chain_pem);
  write_file(dir.path() / "server.key", foreign.key_pem);
  fs::permissions(dir.path() / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(
      {
        try {
          ensure_certificates(dir.path(), kIdentity, kNow);
        } catch (const TlsFolderError& e) {
          EXPECT_THAT(e.what(), HasSubstr("was not signed by"));
          throw;
        }
      },
      TlsFolderError);

  // A key others may read is refused, like ssh refuses one.
  TempDir shared;
  ensure_certificates(shared.path(), kIdentity, kNow);
  fs::permissions(shared.path() / "ca.key", fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  try {
    ensure_certificates(shared.path(), kIdentity, kNow);
    ADD_FAILURE() << "a key others may read was used";
  } catch (const TlsFolderError& e) {
    EXPECT_THAT(e.what(), HasSubstr("may be read by other users"));
  }

  // One of the authority's two files alone.
  TempDir half;
  ensure_certificates(half.path(), kIdentity, kNow);
  fs::remove(half.path() / "ca.key");
  EXPECT_THROW(ensure_certificates(half.path(), kIdentity, kNow), TlsFolderError);
}

TEST(TlsAuthority, AFolderThatCannotBeWrittenIsNamed) {
  TempDir dir;
  fs::create_directories(dir.path() / "ro");
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const auto message = tillport::test_support::run_unprivileged([&] {
    try {
      ensure_certificates(dir.path() / "ro", kIdentity, kNow);
      return std::string("made");
    } catch (const TlsFolderError& e) {
      return std::string(e.what());
    }
  });
  // As root, run_unprivileged runs as nobody, to whom the folder is closed.
  if (!message) GTEST_SKIP() << "cannot drop root here";
  EXPECT_THAT(*message, HasSubstr((dir.path() / "ro").string()));
  EXPECT_THAT(*message, HasSubstr("cannot"));
}
