// The write endpoint over secure channels against node-opcua: every policy
// in both modes, with certificates the test makes.
#include <gtest/gtest.h>

#include "live_server.h"
#include "plugins/opcua_driver.h"
#include "support/test_certificates.h"

namespace tillport::plugins {
namespace {

using http::Json;
using test_support::live_server;

// The client's certificates, made once for the program.
const test_support::TestCertificate& client_certificate() {
  static const test_support::TestCertificate made = test_support::make_test_certificate(
      test_support::NodeOpcUaServer::node_dir() / "test-client-pki",
      {"tillport-test-client", "urn:tillport:test-client"});
  return made;
}

std::string security(const std::string& policy_and_mode, bool name_server = true) {
  const auto& c = client_certificate();
  std::string text = policy_and_mode + "," + c.certificate_file + "," + c.key_file;
  if (name_server) text += "," + live_server().certificate_file().string();
  return text;
}

struct Channel {
  const char* name;
  const char* policy_and_mode;
};
void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

class SecureWrite : public ::testing::TestWithParam<Channel> {};

TEST_P(SecureWrite, WritesEveryTypeAndReadsItBack) {
  struct Case {
    const char* node;
    const char* word;
    Json value;
  };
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
    commands.push_back(Json::array({c.node, c.word, c.value}));
    expected.push_back(Json{{"nodeid", c.node}, {"value", c.value}});
  }
  Json body{{"url", live_server().url()},
            {"timeout", 20},
            {"security", security(GetParam().policy_and_mode)},
            {"commands", commands}};
  Json report = opcua_write(body);
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ko"], Json::array());
  EXPECT_EQ(report["commands_ok"], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SecureWrite,
    ::testing::Values(Channel{"Basic256Sha256Sign", "Basic256Sha256,Sign"},
                      Channel{"Basic256Sha256SignAndEncrypt", "Basic256Sha256,SignAndEncrypt"},
                      Channel{"Aes128Sign", "Aes128_Sha256_RsaOaep,Sign"},
                      Channel{"Aes128SignAndEncrypt", "Aes128_Sha256_RsaOaep,SignAndEncrypt"},
                      Channel{"Aes256PssSign", "Aes256_Sha256_RsaPss,Sign"},
                      Channel{"Aes256PssSignAndEncrypt", "Aes256_Sha256_RsaPss,SignAndEncrypt"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tillport::plugins
