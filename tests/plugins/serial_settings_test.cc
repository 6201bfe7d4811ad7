// A serial line read from a plugin's section: the value each key gives,
// the bounds of the numbers, and the message a value outside them or an
// unknown code stops the start with.
#include "plugins/serial_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tillport::plugins {
namespace {

using platform::Parity;
using platform::StopBits;

// Builds small one-section configurations, passes them to read_serial_settings, and checks either
// the settings that come back or the ConfigError raised. This table tells the reader which key
// holds which setting; speed, bits, stop and wait differ from the field names on purpose of the
// lookup, so an error that named the field and not the key would not match. The first test varies
// one key at a time through line_with, and the second covers keys that are unnamed or absent.
constexpr SerialKeys kKeys{.device = "port",
                           .baudrate = "speed",
                           .bytesize = "bits",
                           .parity = "parity",
                           .stopbits = "stop",
                           .timeout = "wait",
                           .rtscts = "rtscts",
                           .xonxoff = "xonxoff"};

// A section with every key at an ordinary value, `key` set to `value`.
Config line_with(const std::string& key, const std::string& value) {
  std::string text = "[line]\n";
  const std::pair<const char*, const char*> entries[] = {
      {"port", "/dev/ttyS3"}, {"speed", "9600"}, {"bits", "8"},    {"parity", "N"},
      {"stop", "1"},          {"wait", "5"},     {"rtscts", "no"}, {"xonxoff", "no"}};
  // `key` is a std::string, so the comparison is of text, not of pointers. line_with("bits", "4")
  // changes that one line and keeps the other seven, so any error can come only from the key under
  // test.
  for (const auto& [name, ordinary] : entries) {
    text += std::string(name) + " = " + (name == key ? value : std::string(ordinary)) + "\n";
  }
  return Config::parse(text);
}

TEST(ReadSerialSettings, EachKeyWithinItsBoundsAndTheMessageBeyond) {
  struct Case {
    const char* key;
    std::string value;
    // Empty: the value is taken, and `check` sees what it became.
    std::string error;
    // Rows that expect an error leave this out and get a check that does nothing.
    std::function<void(const SerialConfig&)> check = [](const SerialConfig&) {};
  };
  // Bounds are tried on both sides: a speed of 1 and of 4000000 is taken, 0 and 4000001 are not.
  // Only the range counts here, not whether a port can run at that speed. Parity codes are
  // accepted in either case and as words, and a decimal comma in the stop bits is refused.
  const Case cases[] = {
      {"port", "/dev/ttyUSB1", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.device, "/dev/ttyUSB1"); }},
      {"speed", "1", "", [](const SerialConfig& c) { EXPECT_EQ(c.settings.baudrate, 1); }},
      {"speed", "4000000", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.baudrate, 4'000'000); }},
      {"speed", "0", "[line] key 'speed': 0 is out of range (1 to 4000000)"},
      {"speed", "4000001", "[line] key 'speed': 4000001 is out of range (1 to 4000000)"},
      {"speed", "fast", "[line] key 'speed': value 'fast' is not an integer"},
      {"bits", "5", "", [](const SerialConfig& c) { EXPECT_EQ(c.settings.bytesize, 5); }},
      {"bits", "8", "", [](const SerialConfig& c) { EXPECT_EQ(c.settings.bytesize, 8); }},
      {"bits", "4", "[line] key 'bits': 4 is out of range (5 to 8)"},
      {"bits", "9", "[line] key 'bits': 9 is out of range (5 to 8)"},
      {"parity", "e", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.parity, Parity::even); }},
      {"parity", "Odd", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.parity, Parity::odd); }},
      {"parity", "M", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.parity, Parity::mark); }},
      {"parity", "space", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.parity, Parity::space); }},
      {"parity", "X", "[line] key 'parity': invalid parity 'X': expected N, E, O, M or S"},
      {"stop", "1.5", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.stopbits, StopBits::one_point_five); }},
      {"stop", "2", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.settings.stopbits, StopBits::two); }},
      {"stop", "3", "[line] key 'stop': invalid stop bits '3': expected 1, 1.5 or 2"},
      {"stop", "1,5", "[line] key 'stop': invalid stop bits '1,5': expected 1, 1.5 or 2"},
      {"wait", "0", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.timeout, std::chrono::seconds(0)); }},
      {"wait", "86400", "",
       [](const SerialConfig& c) { EXPECT_EQ(c.timeout, std::chrono::seconds(86400)); }},
      {"wait", "-1", "[line] key 'wait': -1 is out of range (0 to 86400)"},
      {"wait", "86401", "[line] key 'wait': 86401 is out of range (0 to 86400)"},
      {"rtscts", "on", "", [](const SerialConfig& c) { EXPECT_TRUE(c.settings.rtscts); }},
      {"xonxoff", "yes", "", [](const SerialConfig& c) { EXPECT_TRUE(c.settings.xonxoff); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const Config config = line_with(c.key, c.value);
    // An empty `error` marks a row whose value must be accepted; an exception thrown here is not
    // caught and fails the test.
    if (c.error.empty()) {
      c.check(read_serial_settings(config, "line", kKeys));
      continue;
    }
    try {
      read_serial_settings(config, "line", kKeys);
      // Reached only if nothing was thrown, so a bad value that slips through is reported with its
      // traced key and value.
      ADD_FAILURE() << "taken";
    } catch (const ConfigError& e) {
      // The whole message is compared, section and key included, since c.error is a std::string
      // and the comparison is by content.
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The keys a plugin does not name keep the defaults it gives; a key it
// names and the section lacks stops the start naming that key.
TEST(ReadSerialSettings, UnnamedKeysKeepTheDefaultsNamedOnesAreRequired) {
  // Three fields are changed so that they can be told from the type's own defaults. The byte size
  // is left alone, so the 8 expected below is the one SerialSettings starts with.
  platform::SerialSettings defaults;
  defaults.baudrate = 19200;
  defaults.parity = Parity::even;
  defaults.stopbits = StopBits::two;
  const Config config = Config::parse("[line]\nport = /dev/ttyS3\nspeed = 38400\n");

  // The configured speed of 38400 must win over the default of 19200, because its key is named;
  // parity and stop bits have no key here and keep what `defaults` holds.
  const SerialConfig read =
      read_serial_settings(config, "line", {.device = "port", .baudrate = "speed"}, defaults);
  EXPECT_EQ(read.settings.device, "/dev/ttyS3");
  EXPECT_EQ(read.settings.baudrate, 38400);
  EXPECT_EQ(read.settings.bytesize, 8);
  EXPECT_EQ(read.settings.parity, Parity::even);
  EXPECT_EQ(read.settings.stopbits, StopBits::two);
  // With no key named for it the time-out stays empty, which is distinct from a configured 0, read
  // as zero seconds.
  EXPECT_FALSE(read.timeout.has_value());

  try {
    // The section has no "bits" line. Naming the key makes it required, even though SerialSettings
    // has a default byte size to fall back on.
    read_serial_settings(config, "line", {.device = "port", .bytesize = "bits"});
    ADD_FAILURE() << "read without its byte size";
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("bits"));
  }
}

}  // namespace
}  // namespace tillport::plugins
