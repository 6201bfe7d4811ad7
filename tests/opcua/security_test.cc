// The security text of a request: what it names, and the texts it refuses
// with a reason, never falling back to less security than asked.
#include "opcua/security.h"

#include <gtest/gtest.h>

namespace tillport::opcua {
namespace {

// Feeds parse_security comma-separated texts and checks either the SecuritySetting it returns or
// the message of the OpcUaError it throws. The fields stand in a fixed order: policy, mode, client
// certificate, private key and, as the one optional field, server certificate. Accepted and
// refused texts are rows of two tables, and each row runs as a test of its own under its name
// field. The names must therefore be unique within a table and hold just letters, digits and
// underscores.
TEST(SecuritySetting, NoneInItsThreeSpellings) {
  for (const char* none : {"", "None", "None,None"}) {
    SecuritySetting s = parse_security(none);
    EXPECT_FALSE(s.secure()) << none;
    EXPECT_EQ(s.mode, SecurityMode::none);
  }
}

struct Accepted {
  const char* name;
  const char* text;
  const char* policy;
  SecurityMode mode;
  // Empty when the text stops after the key, as in the two four-field rows.
  const char* server_certificate;
};

class SecurityAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(SecurityAccepted, NamesPolicyModeAndFiles) {
  const Accepted& c = GetParam();
  SecuritySetting s = parse_security(c.text);
  // An ASSERT, because s.policy is dereferenced in the next check.
  ASSERT_TRUE(s.secure());
  EXPECT_EQ(s.policy->name, c.policy);
  EXPECT_EQ(s.policy->uri, std::string("http://opcfoundation.org/UA/SecurityPolicy#") + c.policy);
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.certificate_file, "/etc/till/client.pem");
  EXPECT_EQ(s.key_file, "key.pem");
  EXPECT_EQ(s.server_certificate_file, c.server_certificate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityAccepted,
    ::testing::Values(
        Accepted{"Basic256Sha256Sign", "Basic256Sha256,Sign,/etc/till/client.pem,key.pem",
                 "Basic256Sha256", SecurityMode::sign, ""},
        Accepted{"Aes128SignAndEncryptWithServer",
                 "Aes128_Sha256_RsaOaep,SignAndEncrypt,/etc/till/client.pem,key.pem,plc.pem",
                 "Aes128_Sha256_RsaOaep", SecurityMode::sign_and_encrypt, "plc.pem"},
        Accepted{"Aes256RsaPss", "Aes256_Sha256_RsaPss,Sign,/etc/till/client.pem,key.pem",
                 "Aes256_Sha256_RsaPss", SecurityMode::sign, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  const char* text;
  // A part of the message: the test searches for it inside what().
  const char* says;
};

class SecurityRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(SecurityRefused, SaysWhatIsWrong) {
  try {
    parse_security(GetParam().text);
    // Reached when nothing was thrown, so that a text taken by mistake fails the test.
    FAIL() << "accepted";
  } catch (const OpcUaError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
  }
}

// A field that is missing and one that is empty are told apart: "Basic256Sha256,Sign,c.pem" ends
// before the key and names no certificate and key, while the same text with a comma at its end has
// a fourth field of no characters and gets the message about an empty key file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityRefused,
    ::testing::Values(
        Refused{"UnknownPolicy", "Basic256,Sign,c.pem,k.pem",
                "the policy 'Basic256' is none of None, Basic256Sha256, Aes128_Sha256_RsaOaep, "
                "Aes256_Sha256_RsaPss"},
        Refused{"LowerCaseNone", "none", "the policy 'none'"},
        Refused{"Blank", " ", "the policy ' '"},
        Refused{"NoneWithAMode", "None,Sign", "the policy None takes no mode but None"},
        Refused{"NoMode", "Basic256Sha256", "no mode after the policy"},
        Refused{"UnknownMode", "Basic256Sha256,Encrypt,c.pem,k.pem",
                "the mode 'Encrypt' is neither Sign nor SignAndEncrypt"},
        Refused{"ModeNone", "Basic256Sha256,None,c.pem,k.pem", "the mode 'None'"},
        Refused{"NoFiles", "Basic256Sha256,SignAndEncrypt", "names no client certificate and key"},
        Refused{"NoKey", "Basic256Sha256,Sign,c.pem", "names no client certificate and key"},
        Refused{"EmptyKey", "Basic256Sha256,Sign,c.pem,", "the private key file is empty"},
        Refused{"EmptyServerFile", "Basic256Sha256,Sign,c.pem,k.pem,",
                "the server certificate file is empty"},
        Refused{"TooMany", "Basic256Sha256,Sign,c.pem,k.pem,s.pem,x", "more than five fields"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tillport::opcua
