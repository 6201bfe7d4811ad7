// The write endpoint over secure channels against node-opcua: every policy
// in both modes, with certificates the test makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/config.h"
#include "live_server.h"
#include "opcua/client.h"
#include "opcua/crypto.h"
#include "opcua/node_id.h"
#include "platform/private_file.h"
#include "plugins/loader.h"
#include "plugins/opcua_driver.h"
#include "plugins/registry.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/test_certificates.h"

namespace tillport::plugins {
namespace {

using http::Json;
using test_support::live_server;

// The client's certificates, made once for the program.
const test_support::TestCertificate& client_certificate() {
  // Made at the first call and kept until the program ends, so every caller gets the same pair of
  // files. secure_only_server() copies this certificate into its trusted folder, and a different
  // one made later in the run would not match that copy.
  static const test_support::TestCertificate made = test_support::make_test_certificate(
      test_support::NodeOpcUaServer::node_dir() / "test-client-pki",
      {"tillport-test-client", "urn:tillport:test-client"});
  return made;
}

// Joins policy, mode, certificate file, key file and server certificate with commas, in that
// order. "Basic256Sha256,Sign" becomes a text of five parts. With name_server false the fifth part
// and its comma are left out, the four-part form that makes the client look for the server's
// certificate itself.
std::string security(const std::string& policy_and_mode, bool name_server = true) {
  const auto& c = client_certificate();
  std::string text = policy_and_mode + "," + c.certificate_file + "," + c.key_file;
  if (name_server) text += "," + live_server().certificate_file().string();
  return text;
}

// The name ends up as the suffix of a test name, so it may hold only letters, digits and
// underscores and must differ from the other rows. policy_and_mode goes unchanged to the front of
// the security text.
struct Channel {
  const char* name;
  const char* policy_and_mode;
};
// GoogleTest finds this overload through the namespace of Channel, so it has to stay beside the
// type. Without it a failing test would print the struct as raw bytes.
void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

class SecureWrite : public ::testing::TestWithParam<Channel> {};

TEST_P(SecureWrite, WritesEveryTypeAndReadsItBack) {
  struct Case {
    const char* node;
    const char* word;
    Json value;
  };
  // Most integers lie outside the next narrower or the signed type, so a wrong width or sign
  // shows: 200 does not fit a signed byte, 65000 does not fit Int16, and 18446744073709551000 is
  // above the largest Int64. 2.5 is exact in a 32-bit float and comes back equal. The string is
  // 3002 bytes, its last character taking two bytes in UTF-8.
  const Case cases[] = {
      {"ns=1;s=Boolean", "bool", true},
      {"ns=1;s=SByte", "sbyte", -7},
      {"ns=1;s=Byte", "byte", 200},
      {"ns=1;s=UInt16", "uint16", 65000},
      {"ns=1;s=UInt32", "unint32", 4000000000u},
      {"ns=1;s=UInt64", "uint64", 18446744073709551000u},
      {"ns=1;s=Int16", "int16", -30000},
      {"ns=1;s=Int32", "int32", -2000000000},
      {"ns=1;s=Int64", "int64", -9000000000000000000ll},
      {"ns=1;s=Float", "float", 2.5},
      {"ns=1;s=Double", "double", 2.718281828459045},
      // Long enough to take several chunks' worth of blocks.
      {"ns=1;s=String", "string", std::string(3000, 's') + "\xC3\xA9"},
  };
  Json commands = Json::array();
  Json expected = Json::array();
  for (const Case& c : cases) {
    // A command is node, type word, value. The expected entry leaves the type word out and keeps
    // the order of the commands, since the arrays are compared element by element.
    commands.push_back(Json::array({c.node, c.word, c.value}));
    expected.push_back(Json{{"nodeid", c.node}, {"value", c.value}});
  }
  Json body{{"url", live_server().url()},
            {"timeout", 20},
            {"security", security(GetParam().policy_and_mode)},
            {"commands", commands}};
  Json report = opcua_write(body);
  // global_error is the boolean false when the request as a whole worked and a text when it did
  // not, so the comparison with false also catches any text.
  EXPECT_EQ(report["global_error"], false) << report.dump();
  // An empty array says that no command failed. It differs from the plain false that stands here
  // when the whole request fails.
  EXPECT_EQ(report["commands_ko"], Json::array());
  EXPECT_EQ(report["commands_ok"], expected);
}

// The last argument names each instance, giving for example
// Channels/SecureWrite.WritesEveryTypeAndReadsItBack/Aes128Sign in place of a number.
INSTANTIATE_TEST_SUITE_P(
    Channels, SecureWrite,
    ::testing::Values(Channel{"Basic256Sha256Sign", "Basic256Sha256,Sign"},
                      Channel{"Basic256Sha256SignAndEncrypt", "Basic256Sha256,SignAndEncrypt"},
                      Channel{"Aes128Sign", "Aes128_Sha256_RsaOaep,Sign"},
                      Channel{"Aes128SignAndEncrypt", "Aes128_Sha256_RsaOaep,SignAndEncrypt"},
                      Channel{"Aes256PssSign", "Aes256_Sha256_RsaPss,Sign"},
                      Channel{"Aes256PssSignAndEncrypt", "Aes256_Sha256_RsaPss,SignAndEncrypt"}),
    [](const auto& info) { return std::string(info.param.name); });

// Certificates made for the checks: another client, one without an
// application URI, one expired, one not yet valid.
const test_support::TestCertificate& made(const std::string& name, const std::string& uri = "",
                                          long from_days = -1, long to_days = 365,
                                          int bits = 2048) {
  // The cache key is the name alone. A second call with a known name returns the first certificate
  // whatever URI, days or key size it passes, so a new kind of certificate needs a new name.
  // References into a std::map stay valid when entries are added, so callers may keep the result.
  static std::map<std::string, test_support::TestCertificate> certificates;
  auto it = certificates.find(name);
  // emplace evaluates its arguments before it looks for the key, so without this check each call
  // would make the certificate files again.
  if (it == certificates.end()) {
    it = certificates
             .emplace(name, test_support::make_test_certificate(
                                test_support::NodeOpcUaServer::node_dir() / "test-client-pki",
                                {name, uri, bits, from_days, to_days}))
             .first;
  }
  return it->second;
}

// Read from the same file the tests hand to the client, so an expected message names exactly that
// certificate.
std::string server_thumbprint() {
  return opcua::crypto::Certificate::from_pem_file(live_server().certificate_file().string())
      .thumbprint_hex();
}

// The server that takes only Basic256Sha256, only users, and only the
// client certificate of these tests.
const test_support::NodeOpcUaServer& secure_only_server() {
  // The server starts when a test first asks for it. The lambda fills the trusted folder before it
  // constructs the server, so the client certificate is already there at the start.
  static test_support::NodeOpcUaServer server = [] {
    auto trusted = test_support::NodeOpcUaServer::node_dir() / "pki-secure-only/own/trusted/certs";
    std::filesystem::create_directories(trusted);
    // copy_file does not create folders, hence the line above. Overwriting is needed because a
    // client.pem left by an earlier run would otherwise make the copy throw.
    std::filesystem::copy_file(client_certificate().certificate_file, trusted / "client.pem",
                               std::filesystem::copy_options::overwrite_existing);
    // A free port of its own lets this server run beside live_server().
    return test_support::NodeOpcUaServer(test_support::free_tcp_port(), "secure-only",
                                         std::chrono::seconds(240), true);
  }();
  return server;
}

// The outer array is the list of commands and the inner one a single command. Node and value must
// agree with kWritten, which the tests compare the report with.
Json one_command() { return Json::array({Json::array({"ns=1;s=Int32", "int32", 41})}); }

// The body carries no user. Tests that log in add "user" and "password" to the returned object,
// and an empty url selects live_server().
Json secure_body(const std::string& security_text, const std::string& url = "") {
  return Json{{"url", url.empty() ? live_server().url() : url},
              {"timeout", 20},
              {"security", security_text},
              {"commands", one_command()}};
}

// The text is searched for as a part, so a caller gives only the piece that matters. The ASSERT
// leaves this helper alone and not the calling test; it is there because reading a non-string as a
// string would throw. A request that fails as a whole has false in both command lists, not empty
// arrays.
void expect_global_error(const Json& report, const std::string& says) {
  ASSERT_TRUE(report["global_error"].is_string()) << report.dump();
  EXPECT_NE(report["global_error"].get<std::string>().find(says), std::string::npos)
      << report["global_error"];
  EXPECT_EQ(report["commands_ok"], false);
  EXPECT_EQ(report["commands_ko"], false);
}

const Json kWritten = Json::array({Json{{"nodeid", "ns=1;s=Int32"}, {"value", 41}}});

// The security text has four parts, so the server's certificate has to come from its endpoints and
// be matched against the trust folder. The refusals are checked while the folder is empty, and the
// copies are made only afterwards.
TEST(SecureServerCertificate, FoundThroughGetEndpointsOnlyWhenTrusted) {
  const auto& c = client_certificate();
  std::string text = "Basic256Sha256,SignAndEncrypt," + c.certificate_file + "," + c.key_file;
  // No trust folder, then one without the server's certificate: the
  // error names the certificate for the operator to trust.
  auto folder = test_support::NodeOpcUaServer::node_dir() / "test-trusted";
  // The folder outlives the run. A server.pem left in it would let the second refusal succeed, and
  // the plain copy_file below would throw on the existing file.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (const std::string& trusted : {std::string(), folder.string()}) {
    Json report = opcua_write(secure_body(text), opcua::tcp_connector(), trusted);
    expect_global_error(report,
                        "The server's certificate " + server_thumbprint() + " is not trusted");
  }
  // The unrelated certificate lies in the same folder, so the match has to go by certificate and
  // cannot simply take the only file there.
  std::filesystem::copy_file(made("unrelated", "urn:x").certificate_file, folder / "other.pem");
  std::filesystem::copy_file(live_server().certificate_file(), folder / "server.pem");
  Json report = opcua_write(secure_body(text), opcua::tcp_connector(), folder.string());
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ok"], kWritten);
}

// The same lookup from end to end: here the folder arrives through the trusted_folder setting and
// the request through HTTP, where the test above passes both straight to opcua_write.
TEST(SecureServerCertificate, TrustFolderComesFromTheConfiguration) {
  auto folder = test_support::NodeOpcUaServer::node_dir() / "test-trusted-configured";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(live_server().certificate_file(), folder / "server.pem");
  Config config = Config::parse(
      "[application]\ndrivers = opcua_driver\n[opcua_driver]\n"
      "trusted_folder = " +
      folder.string() + "\n");
  http::App app;
  DriverRegistry drivers;
  PluginContext context{config, app, drivers};
  // Plugins are loaded before the server starts, so the route exists when the request arrives. The
  // server is declared after the app and is therefore destroyed before it.
  load_plugins(context);
  test_support::RunningServer server(app);
  const auto& c = client_certificate();
  Json body = secure_body("Basic256Sha256,Sign," + c.certificate_file + "," + c.key_file);
  auto reply =
      test_support::http_request("127.0.0.1", server.port(), "POST", "/hw_proxy/opcua_write",
                                 body.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(reply.status, 200);
  // The report sits in the reply's "result" member. Status 200 only says that the call was
  // answered; whether the write worked is read from global_error.
  Json report = Json::parse(reply.body)["result"];
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ok"], kWritten);
}

// Both texts are functions because GoogleTest evaluates the parameter list while it registers the
// tests. Plain strings would make certificates and start the server even when no such test is run.
struct CheckCase {
  const char* name;
  std::function<std::string()> security;  // the security text
  std::function<std::string()> says;      // part of global_error
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SecurityCheck : public ::testing::TestWithParam<CheckCase> {};

// Both functions may call made() with the same name. The cache gives them the same certificate, so
// the thumbprint in the expected text is that of the file sent.
TEST_P(SecurityCheck, FailsTheRequestSayingWhy) {
  Json report = opcua_write(secure_body(GetParam().security()));
  expect_global_error(report, GetParam().says());
}

std::string with_files(const test_support::TestCertificate& client, const std::string& server) {
  return "Basic256Sha256,SignAndEncrypt," + client.certificate_file + "," + client.key_file + "," +
         server;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityCheck,
    ::testing::Values(
        CheckCase{"ServerCertificateNotTheServers",
                  [] {
                    // The file is a valid certificate, only not the one this server holds, so the
                    // channel has to fail on the mismatch and not on the dates.
                    return with_files(client_certificate(),
                                      made("impostor", "urn:impostor").certificate_file);
                  },
                  [] {
                    return "encrypted for the server certificate " +
                           opcua::crypto::Certificate::from_pem_file(
                               made("impostor", "urn:impostor").certificate_file)
                               .thumbprint_hex();
                  }},
        CheckCase{"ServerCertificateExpired",
                  [] {
                    // The days count from now: valid from 30 days ago until yesterday. The lambda
                    // below repeats the same arguments to get the same file from the cache.
                    return with_files(client_certificate(),
                                      made("expired-server", "urn:s", -30, -1).certificate_file);
                  },
                  [] {
                    return "The server's certificate " +
                           opcua::crypto::Certificate::from_pem_file(
                               made("expired-server", "urn:s", -30, -1).certificate_file)
                               .thumbprint_hex() +
                           " is expired or not yet valid";
                  }},
        CheckCase{"ClientCertificateExpired",
                  [] {
                    return with_files(made("expired-client", "urn:c", -30, -1),
                                      live_server().certificate_file().string());
                  },
                  [] { return std::string("The client certificate "); }},
        CheckCase{"ClientCertificateNotYetValid",
                  [] {
                    // Valid from ten days ahead. This row looks for the end of the message and the
                    // expired row for its beginning, so together they cover the sentence about a
                    // client certificate's dates.
                    return with_files(made("future-client", "urn:c", 10, 20),
                                      live_server().certificate_file().string());
                  },
                  [] { return std::string("is expired or not yet valid"); }},
        CheckCase{"ClientCertificateWithoutUri",
                  [] {
                    return with_files(made("no-uri-client", ""),
                                      live_server().certificate_file().string());
                  },
                  [] { return std::string("has no URI in its subjectAltName"); }},
        CheckCase{"KeyOfAnotherCertificate",
                  [] {
                    // Each file is good by itself and the two only fail to belong together, which
                    // shows just when key and certificate are compared.
                    test_support::TestCertificate mixed{client_certificate().certificate_file,
                                                        made("other-key", "urn:o").key_file};
                    return with_files(mixed, live_server().certificate_file().string());
                  },
                  [] { return std::string("is not the key of the certificate"); }},
        CheckCase{"KeyReadableByOthers",
                  [] {
                    const auto& c = made("loose-key", "urn:loose");
                    // add keeps the owner's own permissions and sets two more read bits. The
                    // certificate has a name of its own, so the loosened key file is not shared
                    // with another test.
                    std::filesystem::permissions(
                        c.key_file,
                        std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                        std::filesystem::perm_options::add);
                    return with_files(c, live_server().certificate_file().string());
                  },
                  [] { return std::string("may be read by other users"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The first request names no server certificate and gives the folder of that file as the trust
// folder; the second names the file as the fifth part. The second check asks only for some error
// text and for nothing written, not for particular words.
TEST(SecurePolicyOffered, APolicyTheServerLacksIsRefused) {
  const auto& c = client_certificate();
  std::string server = secure_only_server().certificate_file().string();
  // Without the server's file, the endpoints say it; with it, the server
  // refuses the channel.
  Json report =
      opcua_write(secure_body("Aes128_Sha256_RsaOaep,Sign," + c.certificate_file + "," + c.key_file,
                              secure_only_server().url()),
                  opcua::tcp_connector(), std::filesystem::path(server).parent_path().string());
  expect_global_error(report, "The server offers no endpoint with Aes128_Sha256_RsaOaep Sign");
  report = opcua_write(secure_body(
      "Aes128_Sha256_RsaOaep,Sign," + c.certificate_file + "," + c.key_file + "," + server,
      secure_only_server().url()));
  ASSERT_TRUE(report["global_error"].is_string()) << report.dump();
  EXPECT_EQ(report["commands_ok"], false);
}

// The stranger's certificate is not among those copied into the server's trusted folder. User and
// password are ones this server accepts, as the anonymous test shows, so only the certificate can
// be the cause.
TEST(SecureClientCertificate, OneTheServerDoesNotTrustIsRefused) {
  const auto& stranger = made("stranger", "urn:tillport:stranger");
  std::string text = "Basic256Sha256,SignAndEncrypt," + stranger.certificate_file + "," +
                     stranger.key_file + "," + secure_only_server().certificate_file().string();
  Json body = secure_body(text, secure_only_server().url());
  body["user"] = "till";
  body["password"] = "till-secret";
  Json report = opcua_write(body);
  expect_global_error(report,
                      "The server refused the connection: BadSecurityChecksFailed (0x80130000)");
  expect_global_error(
      report,
      "signed with the client certificate " +
          opcua::crypto::Certificate::from_pem_file(stranger.certificate_file).thumbprint_hex());
}

TEST(SecureUser, LogsInWithTheEncryptedPasswordAndIsRefusedAWrongOne) {
  std::string text = security("Basic256Sha256,SignAndEncrypt");
  Json body = secure_body(text);
  body["user"] = "till";
  body["password"] = "till-secret";
  Json report = opcua_write(body);
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ok"], kWritten);

  // Only the password changes. The expected text stops at "Bad", so the exact status code is left
  // open, and the last check makes sure the report does not repeat the password in any member.
  body["password"] = "not-the-password";
  report = opcua_write(body);
  expect_global_error(report, "ActivateSession failed: Bad");
  EXPECT_EQ(report.dump().find("not-the-password"), std::string::npos);
}

// Both requests use the same security text, so the channel is the same and only the missing user
// can explain the first refusal.
TEST(SecureUser, AnonymousIsRefusedWhereTheServerAsksForAUser) {
  const auto& c = client_certificate();
  std::string text = "Basic256Sha256,Sign," + c.certificate_file + "," + c.key_file + "," +
                     secure_only_server().certificate_file().string();
  Json report = opcua_write(secure_body(text, secure_only_server().url()));
  expect_global_error(report, "takes no anonymous session");
  Json body = secure_body(text, secure_only_server().url());
  body["user"] = "till";
  body["password"] = "till-secret";
  report = opcua_write(body);
  EXPECT_EQ(report["global_error"], false) << report.dump();
}

// The body has no "security" member, and that alone makes this the channel without security.
TEST(SecureUser, PasswordOverAChannelWithoutSecurityIsEncryptedOrRefused) {
  Json body{{"url", live_server().url()},
            {"timeout", 20},
            {"user", "till"},
            {"password", "till-secret"},
            {"commands", one_command()}};
  Json report = opcua_write(body);
  // The server's user token policy on its open endpoint names a policy to
  // encrypt the password with: the login works without sending it in clear.
  EXPECT_EQ(report["global_error"], false) << report.dump();
}

TEST(SecureLargeKey, ClientKeyAbove2048BitsTakesTheExtraPaddingByte) {
  // The server encrypts its answers for a 4096-bit key: the padding's size
  // then takes two bytes, and the client's signatures are 512 bytes.
  const auto& large = made("large-key-client", "urn:tillport:large-key", -1, 365, 4096);
  // The encrypted blocks are 512 bytes for this key, and padding of more than 255 bytes cannot be
  // counted in one byte. The two policies use OAEP with different hashes, leaving 470 and 446
  // bytes of each block for content, so the padding comes out differently in each.
  for (const char* policy_and_mode :
       {"Basic256Sha256,SignAndEncrypt", "Aes256_Sha256_RsaPss,SignAndEncrypt"}) {
    std::string text = std::string(policy_and_mode) + "," + large.certificate_file + "," +
                       large.key_file + "," + live_server().certificate_file().string();
    Json report = opcua_write(secure_body(text));
    EXPECT_EQ(report["global_error"], false) << policy_and_mode << report.dump();
    EXPECT_EQ(report["commands_ok"], kWritten);
  }
}

TEST(SecureRenewal, TheChannelOutlivesItsFirstTokens) {
  // The server grants at least 2.5 s and drops a token 25% after its end:
  // 4.4 s of pauses pass two renewals, or the server would have closed.
  for (const char* mode : {"Basic256Sha256,Sign", "Basic256Sha256,SignAndEncrypt"}) {
    // The client is built directly and not through opcua_write, because this test has to shorten
    // the channel's lifetime and keep one connection across the pauses.
    opcua::ClientOptions options;
    options.security = opcua::parse_security(security(mode));
    options.key_privacy = &platform::file_privacy();
    options.channel_lifetime = std::chrono::milliseconds(2500);
    opcua::Client client(live_server().url(), std::chrono::seconds(20), opcua::tcp_connector(),
                         options);
    client.connect();
    auto node = opcua::parse_node_id("ns=1;s=Int32");
    for (std::int32_t value : {1, 2, 3}) {
      client.write_value(node, opcua::Variant::of(value));
      EXPECT_EQ(client.read_value(node), opcua::Variant::of(value)) << mode;
      // Two pauses of 2200 ms make 4400 ms. A token of 2500 ms with its extra 25% ends at 3125 ms,
      // so the third write would fail without a renewal. After the last value nothing follows, so
      // there is no pause.
      if (value < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    }
    EXPECT_TRUE(client.is_connected());
    client.disconnect();
  }
}

}  // namespace
}  // namespace tillport::plugins
