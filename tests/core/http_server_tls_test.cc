// HTTPS beside HTTP on one server, and certificates replaced while it
// serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/http_server.h"
#include "core/tls_authority.h"
#include "platform/private_file.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace tillport::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpClient;
using test_support::HttpClientOptions;
using test_support::loopback_options;
using test_support::RunningServer;
using test_support::TempDir;

// A till authority of its own in `dir`, with its server certificate.
tls::Certificates certificates_in(const std::filesystem::path& dir) {
  // Both directories get the same host identity, yet each holds an authority of its own. A client
  // that trusts one ca.crt therefore refuses a certificate from the other, and that is how the
  // tests tell which one is being served.
  return tls::ensure_certificates(dir, tls::identity_of_host("till", {}),
                                  std::chrono::system_clock::now(), platform::file_privacy());
}

// Gives the options for a TLS client that checks the server's certificate against the one
// authority in `ca`.
HttpClientOptions trusting(const std::filesystem::path& ca) {
  HttpClientOptions options;
  options.tls = true;
  options.ca_file = ca;
  options.timeout = 10s;
  return options;
}

class HttpsBesideHttp : public ::testing::Test {
 protected:
  HttpsBesideHttp() {
    app_.route("/hello", {"GET"}, [](const Request&) { return text_response(200, "ping"); });
    first_ = certificates_in(dir_.path() / "first");
    second_ = certificates_in(dir_.path() / "second");
  }
  ServerOptions options_with_https() {
    ServerOptions options = loopback_options();
    // Becomes listener 1, since loopback_options() already describes listener 0, the plain one.
    // port() and replace_tls() use the same numbering.
    options.more_listeners.push_back(
        {0, nullptr, TlsCredentials{first_.chain_pem, first_.key_pem}});
    return options;
  }

  // The tests read ca.crt out of `dir_`, so it has to live as long as the fixture. Each
  // RunningServer is a local of its test and is gone before `app_` is.
  App app_;
  TempDir dir_;
  tls::Certificates first_, second_;
};

TEST_F(HttpsBesideHttp, TheSameRoutesOnBothPorts) {
  RunningServer running(app_, options_with_https());
  const std::uint16_t https = running.server().port(1);
  EXPECT_NE(https, running.port());
  EXPECT_EQ(running.server().port(0), running.port());
  // tls() without an index stays false although listener 1 speaks TLS.
  EXPECT_FALSE(running.server().tls());
  HttpClient plain("127.0.0.1", running.port());
  EXPECT_EQ(plain.request("GET", "/hello").body, "ping");
  HttpClient secure("127.0.0.1", https, trusting(dir_.path() / "first/ca.crt"));
  EXPECT_EQ(secure.request("GET", "/hello").body, "ping");
  // Plain HTTP on the HTTPS port gets nothing it could take for an answer.
  EXPECT_THROW(
      {
        HttpClient wrong("127.0.0.1", https, {.timeout = 2s});
        wrong.request("GET", "/hello");
      },
      std::runtime_error);
  // Indices run from 0 to 1 here, so 2 is the first one out of range.
  EXPECT_THROW(running.server().port(2), std::out_of_range);
}

TEST_F(HttpsBesideHttp, ACertificateReplacedServesNewConnectionsAndDropsNoOpenOne) {
  RunningServer running(app_, options_with_https());
  const std::uint16_t https = running.server().port(1);
  HttpClient open("127.0.0.1", https, trusting(dir_.path() / "first/ca.crt"));
  EXPECT_EQ(open.request("GET", "/hello").body, "ping");

  running.server().replace_tls(1, {second_.chain_pem, second_.key_pem});
  // The connection made before goes on, kept alive.
  EXPECT_EQ(open.request("GET", "/hello").body, "ping");
  // A client that had to reconnect here would fail its handshake, as it trusts only the first
  // authority.
  EXPECT_EQ(open.request("GET", "/hello").body, "ping");
  // New ones get the new certificate: the first authority no longer
  // vouches for what is served.
  HttpClient renewed("127.0.0.1", https, trusting(dir_.path() / "second/ca.crt"));
  EXPECT_EQ(renewed.request("GET", "/hello").body, "ping");
  // The constructor alone throws, with no request made: the handshake is part of connecting.
  EXPECT_THROW(HttpClient("127.0.0.1", https, trusting(dir_.path() / "first/ca.crt")),
               std::runtime_error);
}

TEST_F(HttpsBesideHttp, CredentialsThatDoNotLoadAreRefusedAndTheOldOnesStay) {
  RunningServer running(app_, options_with_https());
  const std::uint16_t https = running.server().port(1);
  // Three grounds for refusal: a key that does not belong to the certificate, text that is not
  // PEM, and listener 0, which has no TLS to replace.
  EXPECT_THROW(running.server().replace_tls(1, {second_.chain_pem, first_.key_pem}), Error);
  EXPECT_THROW(running.server().replace_tls(1, {"garbage", "garbage"}), Error);
  EXPECT_THROW(running.server().replace_tls(0, {second_.chain_pem, second_.key_pem}), Error);
  HttpClient still("127.0.0.1", https, trusting(dir_.path() / "first/ca.crt"));
  EXPECT_EQ(still.request("GET", "/hello").body, "ping");

  ServerOptions mismatched = loopback_options();
  mismatched.more_listeners.push_back(
      {0, nullptr, TlsCredentials{first_.chain_pem, second_.key_pem}});
  // At start-up the same mismatch already stops the constructor, so no server comes into being.
  EXPECT_THROW(Server(app_, mismatched), Error);
}

}  // namespace
}  // namespace tillport::http
