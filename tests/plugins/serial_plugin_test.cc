// The serial bridge end to end: requests to /hw_proxy/serial_read and
// /hw_proxy/serial_write, handled by the application, reaching real serial
// ports that are pseudo-terminals playing the device.
#include "plugins/serial_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "plugins/loader.h"
#include "support/debug_logging.h"
#include "support/mapped_serial_ports.h"
#include "support/pty.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;
using http::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Sends requests through a real application object and checks both the reply and the bytes that
// reach the far end of a pseudo-terminal. load() builds configuration, application and driver
// registry afresh and hands the plugin the fixture's port map as its serial layer; read() and
// write() go through post(), which needs that application to exist. The map leads a device name
// such as /dev/ttyBRIDGE0 to the terminal's slave path and keeps the settings of the ports opened,
// which the tests compare with what was asked. What the device says is sent from the map's open
// hook, during the request itself.
constexpr const char* kPort = "/dev/ttyBRIDGE0";

// [serial_driver] with every key; `drop` leaves one out, `replace` swaps a
// line "key = value" for another.
std::string section(const std::string& drop = "",
                    const std::vector<std::pair<std::string, std::string>>& replace = {}) {
  // These values are good on their own, so a test fails only through the key it drops or replaces.
  // A replacement for a key that is not in this list has no effect.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"port", kPort},     {"baudrate", "9600"}, {"bytesize", "8"},    {"parity", "N"},
      {"stopbits", "1"},   {"rtscts", "false"},  {"xonxoff", "false"}, {"timeout", "1"},
      {"eol_cr", "false"}, {"eol_lf", "false"},
  };
  std::string out = "[serial_driver]\n";
  // Each pair is copied, not referenced, so that `value` can be overwritten while the list stays
  // const. The check for `drop` comes first, so a key both dropped and replaced is left out; the
  // empty default matches no key.
  for (auto [key, value] : keys) {
    if (key == drop) continue;
    for (const auto& [k, v] : replace) {
      if (k == key) value = v;
    }
    out += key + " = " + value + "\n";
  }
  return out;
}

// A refused setting still comes with status 200 and says "error" inside `result`, so the two
// fields are to be checked separately.
struct Reply {
  int status = 0;
  Json result;  // null unless a JSON-RPC reply
};

class SerialBridgeTest : public ::testing::Test {
 protected:
  // The slave path is the end the plugin opens as its port; the fixture plays the device by
  // reading and writing pty_ itself.
  SerialBridgeTest() { ports_.map(kPort, pty_.slave_path()); }

  // Loads serial_driver with `ini` (no [application] needed) into a fresh
  // application.
  void load(const std::string& ini = section()) {
    // The old application goes first, because it was loaded against the configuration that the
    // next statement replaces. This lets one test call load() several times.
    app_.reset();
    config_ = Config::parse("[application]\ndrivers = serial_driver\n" + ini);
    app_ = std::make_unique<http::App>();
    // Emptied so that entries of an earlier load() cannot be taken for entries of this one.
    drivers_ = DriverRegistry{};
    Facilities facilities = Facilities::system();
    // Only the serial layer is exchanged; the other facilities stay those of the system.
    facilities.serial = &ports_;
    PluginContext context{*config_, *app_, drivers_, facilities};
    load_plugins(context);
  }

  Reply post(const std::string& path, const std::string& body,
             const std::string& content_type = "application/json") {
    http::Request request{.method = "POST", .path = path, .body = body};
    // An empty content type sends the request with no such header at all, rather than with an
    // empty one.
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    const http::Response response = app_->handle(request);
    // Whatever happened, the port is closed by the time the reply exists.
    EXPECT_EQ(ports_.open_ports(), 0) << body;
    Reply reply{response.status, nullptr};
    // Only a 200 body is parsed, so `result` stays null for 400 and 500. The size of 2 together
    // with the two at() calls means the envelope holds "jsonrpc" and "result" and nothing more.
    if (response.status == 200) {
      const Json parsed = Json::parse(response.body);
      EXPECT_EQ(parsed.size(), 2u) << response.body;
      EXPECT_EQ(parsed.at("jsonrpc"), "2.0");
      reply.result = parsed.at("result");
    }
    return reply;
  }
  // The default empty object leaves every setting to the configured section.
  Reply read(const Json& body = Json::object()) {
    return post("/hw_proxy/serial_read", body.dump());
  }
  Reply write(const Json& body) { return post("/hw_proxy/serial_write", body.dump()); }

  // The device sends `bytes` as soon as the port is opened.
  void device_sends_on_open(std::string bytes) {
    // `bytes` is captured by value because the hook runs later, in the middle of a request, when
    // this function's argument is gone.
    ports_.on_open([this, bytes] { pty_.write(bytes); });
  }

  // The terminal and the port map are declared before the configuration and the application, so
  // they are destroyed after them: an application never outlives the ports it was given.
  test::Pty pty_;
  test_support::MappedSerialPorts ports_;
  std::optional<Config> config_;
  std::unique_ptr<http::App> app_;
  DriverRegistry drivers_;
};

// Results are compared as whole objects, so a stray extra member fails a test just as a wrong
// value does. A finished write has no "data" member, unlike a read.
Json ok_read(const std::string& data) { return Json{{"status", "ok"}, {"data", data}}; }
const Json kOkWrite = Json{{"status", "ok"}};

TEST_F(SerialBridgeTest, ReadsOneLineWithItsLineFeedAndLeavesTheRest) {
  load();
  device_sends_on_open("12.5 kg\r\nnext line\n");
  EXPECT_EQ(read().result, ok_read("12.5 kg\r\n"));
  ASSERT_EQ(ports_.opened().size(), 1u);
  EXPECT_EQ(ports_.opened()[0].device, kPort);
  // What the device sent before this request's open is not its answer,
  // and bytes that are not UTF-8 are answered as replacement characters.
  device_sends_on_open("caf\xe9\n");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a line feed follows. That one byte
  // therefore becomes U+FFFD, and the line feed still ends the line. "next line" from the first
  // request must not turn up here.
  EXPECT_EQ(read().result, ok_read("caf\ufffd\n"));
}

TEST_F(SerialBridgeTest, ReadWithoutLineEndReturnsWhatCameWhenTheTimeOutPasses) {
  struct Case {
    const char* what;
    std::string sent;
    int timeout;
  };
  // `sent` is also the expected data: running out of time is an "ok" result with whatever came,
  // even if that is nothing.
  const Case cases[] = {
      {"partial line", "partial", 1},
      {"nothing at all", "", 1},
      {"nothing, no wait", "", 0},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_sends_on_open(c.sent);
    const auto start = Clock::now();
    const Reply reply = read({{"timeout", c.timeout}});
    const auto took = Clock::now() - start;
    EXPECT_EQ(reply.result, ok_read(c.sent));
    // The whole time-out is waited for a line end, and not much more.
    EXPECT_GE(took, std::chrono::seconds(c.timeout) - 50ms);
    // With a time-out of 1 the accepted span is 950 ms to just under 4 s. With 0 the lower limit
    // is negative and always holds, so only this upper one tests that case.
    EXPECT_LT(took, std::chrono::seconds(c.timeout) + 3s);
  }
}

// A client that gives up on a long read cannot be seen from the handler, so
// a read is bounded: a day's time-out waits for the bound only, and the port
// is free again after it.
TEST_F(SerialBridgeTest, LongTimeOutWaitsForTheReadBoundOnly) {
  load();
  device_sends_on_open("partial");
  const auto start = Clock::now();
  // Called directly instead of through a route, because the last argument sets the bound: 1 s
  // here, so the test need not sit through kMaxReadWait. The request's 86400 s is itself a
  // permitted value, so it is the bound that ends the wait.
  const Json result =
      run_serial_operation(SerialOperation::read, *config_, ports_, {{"timeout", 86400}}, 1s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(result, ok_read("partial"));
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(ports_.open_ports(), 0);
  EXPECT_EQ(kMaxReadWait, 60s);
}

TEST_F(SerialBridgeTest, DeviceStreamingWithoutLineEndIsCutAt64KiB) {
  load();
  const std::size_t cap = platform::SerialPort::kMaxLineLength;
  ASSERT_EQ(cap, 64u * 1024u);
  // Declared outside the hook so that the thread lives on after the hook returns. It joins when
  // the test body ends, while pty_ still exists.
  std::jthread streamer;
  ports_.on_open([&] {
    // The write needs its own thread: the hook runs while the port is being opened, before
    // anything reads, and this much data does not fit into a terminal's buffer. Written in the
    // hook, it would hold up the very read that has to drain it.
    streamer = std::jthread([&] {
      try {
        // 65536 + 1000 bytes are offered, so the last 1000 may find no reader. The exception this
        // can raise has to be caught here, since one that leaves a thread's function ends the
        // whole program.
        pty_.write(std::string(cap + 1000, 'x'), 20s);
      } catch (const std::exception&) {
        // What the port did not take stays unsent.
      }
    });
  });
  const auto start = Clock::now();
  // The time-out is twice the 30 s allowed below, so a read that finishes in time can only have
  // been ended by the length limit.
  const Reply reply = read({{"timeout", 60}});
  EXPECT_LT(Clock::now() - start, 30s);  // did not wait for the time-out
  ASSERT_EQ(reply.result.at("status"), "ok");
  EXPECT_EQ(reply.result.at("data"), std::string(cap, 'x'));
}

TEST_F(SerialBridgeTest, WriteSendsTheDataThenTheLineEndsAskedFor) {
  struct Case {
    const char* what;
    std::string configured_cr, configured_lf;
    Json body;
    std::string expected;
  };
  // Each line-end flag is settled separately, the request's value before the configured one, and
  // carriage return precedes line feed. With both configured and eol_cr false in the request, only
  // the line feed remains: "ok\n". The configured flags also try the spellings yes, on and true.
  const Case cases[] = {
      {"no line end", "false", "false", {{"data", "ok"}}, "ok"},
      {"cr from the request", "false", "false", {{"data", "ok"}, {"eol_cr", true}}, "ok\r"},
      {"lf from the request", "false", "false", {{"data", "ok"}, {"eol_lf", true}}, "ok\n"},
      {"both from the request",
       "false",
       "false",
       {{"data", "ok"}, {"eol_cr", true}, {"eol_lf", true}},
       "ok\r\n"},
      {"both from the configuration", "yes", "on", {{"data", "ok"}}, "ok\r\n"},
      {"request turns a configured end off",
       "true",
       "true",
       {{"data", "ok"}, {"eol_cr", false}},
       "ok\n"},
      {"no data: the line ends alone", "true", "true", Json::object(), "\r\n"},
      {"UTF-8 text", "false", "false", {{"data", "Prix 3,50 \u20ac"}}, "Prix 3,50 \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(section("", {{"eol_cr", c.configured_cr}, {"eol_lf", c.configured_lf}}));
    EXPECT_EQ(write(c.body).result, kOkWrite);
    // Raw output: no line end is translated on the way.
    EXPECT_EQ(pty_.read_exact(c.expected.size(), 2s), c.expected);
    // read_exact stops at the expected length, so this second look is what would catch a doubled
    // line end or any other surplus byte.
    EXPECT_EQ(pty_.read_for(50ms), "");
  }
}

// The line's framing cannot be read back from a pseudo-terminal (it keeps
// 8N1); what reaches the serial layer is checked, and the layer's own
// tests check the terminal flags each parity gives.
TEST_F(SerialBridgeTest, EveryParityCodeReachesTheSerialLayer) {
  using platform::Parity;
  struct Case {
    const char* parity;
    Parity expected;
  };
  // Both the letters and the words are accepted, and the lower-case "e" shows that case does not
  // matter.
  const Case cases[] = {
      {"N", Parity::none},      {"E", Parity::even},  {"O", Parity::odd},
      {"M", Parity::mark},      {"S", Parity::space}, {"none", Parity::none},
      {"even", Parity::even},   {"odd", Parity::odd}, {"mark", Parity::mark},
      {"space", Parity::space}, {"e", Parity::even},
  };
  // Even parity is configured so that a request's parity that got lost would show: the N, O, M and
  // S cases would all come out as even.
  load(section("", {{"parity", "E"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parity);
    EXPECT_EQ(write({{"data", "p"}, {"parity", c.parity}, {"bytesize", 7}}).result, kOkWrite);
    EXPECT_EQ(pty_.read_exact(1, 2s), "p");
    ASSERT_FALSE(ports_.opened().empty());
    EXPECT_EQ(ports_.opened().back().parity, c.expected);
    EXPECT_EQ(ports_.opened().back().bytesize, 7);
  }
  // The configured parity when the request gives none.
  EXPECT_EQ(write({{"data", "p"}}).result, kOkWrite);
  EXPECT_EQ(ports_.opened().back().parity, Parity::even);
}

TEST_F(SerialBridgeTest, PortNotNamedAsASerialDeviceIsRefusedUnopened) {
  load();
  // The check goes by the name alone: the terminal's own path could be opened, yet it is refused.
  // An empty port in a request is refused too, with the message ": invalid serial port", whereas
  // an empty configured port has a default.
  const std::string ports[] = {"COM1", pty_.slave_path(), "/tmp/ttyS0", "", "/dev/sda", "tty0"};
  for (const std::string& port : ports) {
    SCOPED_TRACE(port);
    const Json expected = {{"status", "error"}, {"message", port + ": invalid serial port"}};
    EXPECT_EQ(read({{"port", port}}).result, expected);
    EXPECT_EQ(write({{"port", port}, {"data", "x"}}).result, expected);
  }
  EXPECT_TRUE(ports_.opened().empty());
  EXPECT_EQ(pty_.read_for(50ms), "");
}

TEST_F(SerialBridgeTest, RefusedSettingIsAnErrorResult) {
  struct Case {
    const char* what;
    Json body;
    std::string message_part;
  };
  // The message shows a value of the wrong type in its JSON form, so the text "soon" keeps its
  // double quotes and the number 1 has none. An unknown code that is a text, such as X, stands in
  // single quotes.
  const Case cases[] = {
      {"byte size 9", {{"bytesize", 9}}, "invalid byte size 9"},
      {"unknown parity", {{"parity", "X"}}, "invalid parity 'X'"},
      {"parity not a text", {{"parity", 1}}, "invalid parity 1"},
      {"negative time-out", {{"timeout", -1}}, "invalid timeout -1: expected 0 to 86400 seconds"},
      {"time-out not a number", {{"timeout", "soon"}}, "invalid timeout \"soon\""},
      {"time-out over a day", {{"timeout", 86401}}, "invalid timeout 86401"},
      {"speed the system lacks", {{"baudrate", 12345}}, "unsupported baud rate 12345"},
      {"speed not a number", {{"baudrate", "fast"}}, "invalid baudrate \"fast\""},
      {"speed beyond an int", {{"baudrate", 1e12}}, "invalid baudrate"},
      {"stop bits 3", {{"stopbits", 3}}, "invalid stop bits '3'"},
      {"flow control neither true nor false", {{"rtscts", "maybe"}}, "invalid rtscts \"maybe\""},
      {"line end neither true nor false", {{"eol_lf", 2}}, "invalid eol_lf 2"},
      {"data not a text", {{"data", 5}}, "invalid data 5: expected a text"},
      {"port not a text", {{"port", 7}}, "invalid port 7: expected a text"},
  };
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both routes check every setting, including those they have no use for: a read refuses bad
    // `data` or `eol_lf`, and a write refuses a bad `timeout`.
    for (const char* path : {"/hw_proxy/serial_read", "/hw_proxy/serial_write"}) {
      const Reply reply = post(path, c.body.dump());
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.result.at("status"), "error");
      EXPECT_THAT(reply.result.at("message").get<std::string>(), HasSubstr(c.message_part));
      EXPECT_FALSE(reply.result.contains("data"));
    }
  }
  EXPECT_EQ(pty_.read_for(50ms), "");
  // A refused configured value is refused the same way, and a request
  // that overrides it is served.
  load(section("", {{"bytesize", "9"}}));
  // A configured 9 is a readable integer, so it is judged only after the request's members are
  // applied. That is why it gives an error result that a request can avert, and not a 500 as an
  // unreadable number does.
  EXPECT_THAT(write({{"data", "x"}}).result.at("message").get<std::string>(),
              HasSubstr("invalid byte size 9"));
  EXPECT_EQ(write({{"data", "x"}, {"bytesize", 8}}).result, kOkWrite);
  EXPECT_EQ(pty_.read_exact(1, 2s), "x");
}

TEST_F(SerialBridgeTest, SettingsGivenAsTextOrFractionAreTaken) {
  load();
  device_sends_on_open("a\n");
  // Numbers may come as text, flags as 1 or "off", and the time-out and stop bits as fractions.
  EXPECT_EQ(read({{"baudrate", "19200"},
                  {"timeout", 0.5},
                  {"stopbits", 1.5},
                  {"rtscts", 1},
                  {"xonxoff", "off"}})
                .result,
            ok_read("a\n"));
  const platform::SerialSettings asked = ports_.opened().back();
  EXPECT_EQ(asked.baudrate, 19200);
  EXPECT_EQ(asked.stopbits, platform::StopBits::one_point_five);
  EXPECT_TRUE(asked.rtscts);
  EXPECT_FALSE(asked.xonxoff);
  // opened() holds what was asked for; the terminal's own flags show that the speed was really set
  // on the line.
  const termios tio = pty_.slave_termios();
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
}

TEST_F(SerialBridgeTest, RequestMembersOverrideTheConfigurationAndParamsIsIgnored) {
  test::Pty other;
  ports_.map("/dev/ttyBRIDGE1", other.slave_path());
  // Two names lead to the second terminal, so one device stands for both the port named in a
  // request and the default port.
  ports_.map("/dev/ttyS0", other.slave_path());
  load(section("", {{"baudrate", "4800"}, {"eol_lf", "true"}}));

  // The JSON-RPC form: nothing under params is looked at.
  EXPECT_EQ(write({{"jsonrpc", "2.0"},
                   {"params", {{"port", "COM1"}, {"data", "ignored"}, {"baudrate", 115200}}}})
                .result,
            kOkWrite);
  // With no "data" at the top level, only the configured line feed is sent. Had params been read,
  // COM1 would have been refused.
  EXPECT_EQ(pty_.read_exact(1, 2s), "\n");
  EXPECT_EQ(ports_.opened().back().baudrate, 4800);

  EXPECT_EQ(write({{"port", "/dev/ttyBRIDGE1"}, {"data", "there"}, {"baudrate", 115200}}).result,
            kOkWrite);
  EXPECT_EQ(other.read_exact(6, 2s), "there\n");
  EXPECT_EQ(ports_.opened().back().baudrate, 115200);
  EXPECT_EQ(ports_.opened().back().device, "/dev/ttyBRIDGE1");

  // Null stands for "not given".
  EXPECT_EQ(write({{"port", nullptr}, {"data", "x"}}).result, kOkWrite);
  EXPECT_EQ(pty_.read_exact(2, 2s), "x\n");

  // An empty configured port is /dev/ttyS0.
  load(section("", {{"port", ""}}));
  EXPECT_EQ(write({{"data", "s0"}}).result, kOkWrite);
  EXPECT_EQ(ports_.opened().back().device, "/dev/ttyS0");
  // The reload went back to a section without line ends, so the two letters are all there is to
  // read.
  EXPECT_EQ(other.read_exact(2, 2s), "s0");
}

TEST_F(SerialBridgeTest, PortThatCannotBeOpenedIsAnErrorResult) {
  load();
  // This name passes the name check and fails only at the open. The reason after the colon is left
  // unchecked.
  const Reply reply = read({{"port", "/dev/ttyNO-SUCH-PORT"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.result.at("status"), "error");
  EXPECT_THAT(reply.result.at("message").get<std::string>(),
              StartsWith("could not open port /dev/ttyNO-SUCH-PORT: "));
}

TEST_F(SerialBridgeTest, ConfigurationFaultsAndBadBodiesFailTheRequest) {
  // The request supplies every setting itself, which proves that a key missing from the section is
  // a fault even when its value would not be used.
  const Json every_setting = {{"port", kPort},    {"baudrate", 9600}, {"bytesize", 8},
                              {"parity", "N"},    {"stopbits", 1},    {"rtscts", false},
                              {"xonxoff", false}, {"timeout", 1},     {"eol_cr", false},
                              {"eol_lf", false},  {"data", "x"}};
  struct Case {
    const char* what;
    std::string ini;
    std::string body;
    std::string content_type;
    int status;
  };
  std::vector<Case> cases;
  for (const char* key : {"port", "baudrate", "bytesize", "parity", "stopbits", "rtscts", "xonxoff",
                          "timeout", "eol_cr", "eol_lf"}) {
    cases.push_back({key, section(key), every_setting.dump(), "application/json", 500});
  }
  cases.push_back({"no section", "", every_setting.dump(), "application/json", 500});
  // Unlike a configured byte size of 9, this value cannot be read as its type at all, so the
  // request's valid 9600 does not save it.
  cases.push_back({"speed not a number", section("", {{"baudrate", "fast"}}), every_setting.dump(),
                   "application/json", 500});
  cases.push_back({"flag not a boolean", section("", {{"rtscts", "maybe"}}), every_setting.dump(),
                   "application/json", 500});
  // The two kinds of bad body differ in status: JSON that is undeclared or not an object gives
  // 500, while text that cannot be parsed gives 400.
  cases.push_back({"body not declared JSON", section(), every_setting.dump(), "text/plain", 500});
  cases.push_back({"body not an object", section(), "[1, 2]", "application/json", 500});
  cases.push_back({"body that does not parse", section(), "{\"data\":", "application/json", 400});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Loading succeeds even with a broken or absent section; the fault appears only when a request
    // needs the settings.
    load(c.ini);
    for (const char* path : {"/hw_proxy/serial_read", "/hw_proxy/serial_write"}) {
      EXPECT_EQ(post(path, c.body, c.content_type).status, c.status) << path;
    }
  }
  EXPECT_TRUE(ports_.opened().empty());
  EXPECT_EQ(pty_.read_for(50ms), "");
}

TEST_F(SerialBridgeTest, RoutesArePostOnly) {
  load();
  for (const char* path : {"/hw_proxy/serial_read", "/hw_proxy/serial_write"}) {
    // Built by hand, as post() can send nothing but POST.
    http::Request request{.method = "GET", .path = path};
    EXPECT_EQ(app_->handle(request).status, 405) << path;
  }
  // The plugin is listed under `drivers` but adds only routes, no entry in the registry.
  EXPECT_TRUE(drivers_.entries().empty());
}

TEST_F(SerialBridgeTest, DebugLinesNameTheOptionsAndTheData) {
  test_support::DebugLogging debug;
  load(section("", {{"eol_lf", "true"}}));
  // Created after load(), so that what is logged while loading stays out of the exact list
  // compared below.
  logging::Capture log;
  device_sends_on_open("  4.20 kg \r\n");
  EXPECT_EQ(read().result, ok_read("  4.20 kg \r\n"));
  EXPECT_EQ(write({{"data", " hello "}}).result, kOkWrite);
  EXPECT_EQ(pty_.read_exact(8, 2s), " hello \n");

  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.name == "tillport" && record.level == logging::Level::debug) {
      lines.push_back(record.message);
    }
  }
  // The options are logged after merging, as typed values in a fixed order: 9600 is a number here
  // although the section holds text. The adjacent literals join into one string.
  const std::string options =
      R"({"port":"/dev/ttyBRIDGE0","baudrate":9600,"bytesize":8,"parity":"N","stopbits":1,)"
      R"("rtscts":false,"xonxoff":false,"timeout":1,"eol_cr":false,"eol_lf":true})";
  // Only the log trims the data: the read logs "4.20 kg" while the reply above kept the spaces and
  // the line end, and " hello " went out with both its spaces.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "serial: open " + options,
                       "serial: read done (data: \"4.20 kg\")",
                       "serial: open " + options,
                       "serial: write done (data: \"hello\")",
                   }));
}

}  // namespace
}  // namespace tillport::plugins
