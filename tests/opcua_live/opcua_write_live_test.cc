// POST /hw_proxy/opcua_write end to end: the service's HTTP application on
// a loopback port, its plugin, and a real OPC UA server (node-opcua).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/config.h"
#include "live_server.h"
#include "opcua/client.h"
#include "opcua/node_id.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "support/http_client.h"
#include "support/http_test_server.h"

namespace tillport::plugins {
namespace {

using http::Json;
using test_support::live_server;

// Posts write requests to the service over real HTTP and checks the JSON report that comes back:
// global_error, commands_ok and commands_ko. with_server builds a body, write posts it and unwraps
// the report, and value_of asks the OPC UA server directly what a node holds. SilentListener and
// CuttingProxy produce a server that never answers and a connection that breaks. The OPC UA server
// is shared by the whole program and keeps its values between tests, so a test that must recognise
// its own write uses a value made from the process id or reads the node first.
const char* const kNotWritable = "The access level does not allow writing to the Node.";
const char* const kUnknownNode =
    "The node id refers to a node that does not exist in the server address space.";

// The service with only opcua_driver loaded, listening on loopback.
class OpcUaWrite : public ::testing::Test {
 protected:
  OpcUaWrite() : config_(Config::parse("[application]\ndrivers = opcua_driver\n")) {
    PluginContext context{config_, app_, drivers_};
    // The plugins go into the application before the server starts to serve it, so the first
    // request already finds the route.
    load_plugins(context);
    server_ = std::make_unique<test_support::RunningServer>(app_);
  }

  test_support::HttpReply post(const std::string& body,
                               const std::string& content_type = "application/json") {
    return test_support::http_request("127.0.0.1", server_->port(), "POST", "/hw_proxy/opcua_write",
                                      body, {{"Content-Type", content_type}});
  }

  // The write report of a request.
  Json write(Json body) {
    auto reply = post(body.dump());
    // A failure on the OPC UA side still answers 200 and shows in the report. This is an EXPECT
    // because an ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(reply.status, 200) << reply.body;
    Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    return answer["result"];
  }

  Json with_server(Json commands) {
    // The first call of live_server() starts the server, and it throws if that fails, which fails
    // the calling test.
    return Json{{"url", live_server().url()}, {"timeout", 20}, {"commands", std::move(commands)}};
  }

  // The node's value now, read with a client of its own.
  opcua::Variant value_of(const std::string& node) {
    opcua::Client client(live_server().url(), std::chrono::seconds(20));
    client.connect();
    return client.read_value(opcua::parse_node_id(node));
  }

  Config config_;
  http::App app_;
  DriverRegistry drivers_;
  // Declared last and so destroyed first: the server is gone before the application, configuration
  // and drivers declared above it.
  std::unique_ptr<test_support::RunningServer> server_;
};

TEST_F(OpcUaWrite, WritesEveryTypeAndReportsTheValuesReadBack) {
  struct Case {
    const char* node;
    const char* word;
    Json value;
    Json back;  // the value reported
  };
  // The second field is the service's own word for a type, and "unint32" is the spelling it
  // accepts. 1.1 has no exact float, the nearest being about 1.10000002, yet the report must say
  // 1.1. The lowest int64 is written as a subtraction because its digits without the sign do not
  // fit a signed literal.
  const Case cases[] = {
      {"ns=1;s=Boolean", "bool", true, true},
      {"ns=1;s=SByte", "sbyte", -128, -128},
      {"ns=1;s=Byte", "byte", 255, 255},
      {"ns=1;s=UInt16", "uint16", 65535, 65535},
      {"ns=1;s=UInt32", "unint32", 4294967295u, 4294967295u},
      {"ns=1;s=UInt64", "uint64", 18446744073709551615u, 18446744073709551615u},
      {"ns=1;s=Int16", "int16", -32768, -32768},
      {"ns=1;s=Int32", "int32", -2147483648ll, -2147483648ll},
      {"ns=1;s=Int64", "int64", -9223372036854775807ll - 1, -9223372036854775807ll - 1},
      {"ns=1;s=Float", "float", 1.1, 1.1},
      {"ns=1;s=Double", "double", 3.141592653589793, 3.141592653589793},
      {"ns=1;s=String", "string", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"ns=1;i=1001", "int32", 77, 77},
  };
  Json commands = Json::array();
  Json expected_ok = Json::array();
  for (const Case& c : cases) {
    commands.push_back(Json::array({c.node, c.word, c.value}));
    // Filled in the order of the commands, which the report has to keep.
    expected_ok.push_back(Json{{"nodeid", c.node}, {"value", c.back}});
  }
  Json report = write(with_server(commands));
  EXPECT_EQ(report["global_error"], false);
  EXPECT_EQ(report["commands_ko"], Json::array());
  EXPECT_EQ(report["commands_ok"], expected_ok);
  // Looks past the report at the server itself, with a value that a signed 32-bit type could not
  // hold.
  EXPECT_EQ(value_of("ns=1;s=UInt32"), opcua::Variant::of(std::uint32_t{4294967295u}));
}

TEST_F(OpcUaWrite, RefusedCommandsGoToKoAndTheOthersGoOn) {
  struct Case {
    const char* name;
    Json command;
    Json error;
  };
  // The error is either the text of an OPC UA status or "N/A", the latter where the type word is
  // unknown or the value does not fit the type. 256 is one more than a byte holds.
  const Case cases[] = {
      {"uint32 is not a word", Json::array({"ns=1;s=UInt32", "uint32", 5}), "N/A"},
      {"unknown node", Json::array({"ns=1;s=NoSuchNode", "int32", 1}), kUnknownNode},
      {"read-only node", Json::array({"ns=1;s=ReadOnly", "int32", 1}), kNotWritable},
      {"node id in no notation", Json::array({"Speed", "int32", 1}),
       "The syntax the node id is not valid or refers to a node that is not valid for the "
       "operation."},
      {"value out of range", Json::array({"ns=1;s=Byte", "byte", 256}), "N/A"},
      {"fraction for an integer", Json::array({"ns=1;s=Int16", "int16", 2.5}), "N/A"},
  };
  Json commands = Json::array();
  Json expected_ko = Json::array();
  for (const Case& c : cases) {
    commands.push_back(c.command);
    // A good command follows each bad one, so a refusal that ended the run would leave fewer than
    // six entries in commands_ok.
    commands.push_back(Json::array({"ns=1;s=UInt32", "unint32", 12}));
    expected_ko.push_back(Json{{"nodeid", c.command[0]}, {"error", c.error}});
  }
  Json report = write(with_server(commands));
  EXPECT_EQ(report["global_error"], false);
  EXPECT_EQ(report["commands_ko"], expected_ko);
  EXPECT_EQ(report["commands_ok"].size(), std::size(cases));
  for (const Json& ok : report["commands_ok"]) {
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(ok, (Json{{"nodeid", "ns=1;s=UInt32"}, {"value", 12}}));
  }
  // Refused values wrote nothing.
  EXPECT_EQ(value_of("ns=1;s=ReadOnly"), opcua::Variant::of(std::int32_t{7}));
}

TEST_F(OpcUaWrite, NumericNodeIdIsAddressedAsTextAndReportedAsGiven) {
  // i=5 in namespace 0 is a data type node: it has no value to write.
  Json report = write(with_server(Json::array({Json::array({5, "int32", 1})})));
  EXPECT_EQ(report["global_error"], false);
  // An ASSERT, as the checks below index the first entry.
  ASSERT_EQ(report["commands_ko"].size(), 1u) << report.dump();
  EXPECT_EQ(report["commands_ko"][0]["nodeid"], 5);
  EXPECT_TRUE(report["commands_ko"][0]["nodeid"].is_number());
  // The error is the text of a status, not the answer given for a bad word or value.
  EXPECT_NE(report["commands_ko"][0]["error"], "N/A");
}

TEST_F(OpcUaWrite, ShortCommandAfterAWrittenOneFailsTheWholeRequest) {
  // Between 1000 and 100999, and different from run to run, so the node is unlikely to hold it
  // already.
  std::int32_t fresh = static_cast<std::int32_t>(::getpid() % 100000) + 1000;
  Json report = write(with_server(Json::array(
      {Json::array({"ns=1;s=Int32", "int32", fresh}), Json::array({"ns=1;s=Int32", "int32"})})));
  ASSERT_TRUE(report["global_error"].is_string()) << report.dump();
  // Commands are counted from 1, and the second one has two fields where three are needed.
  EXPECT_NE(report["global_error"].get<std::string>().find("Command 2"), std::string::npos);
  EXPECT_EQ(report["commands_ok"], false);
  EXPECT_EQ(report["commands_ko"], false);
  // The first command had been carried out before the short one was found. A global error does not
  // undo it, and the report no longer mentions it.
  EXPECT_EQ(value_of("ns=1;s=Int32"), opcua::Variant::of(fresh));
}

TEST_F(OpcUaWrite, ServerNotRunningIsAGlobalError) {
  std::uint16_t port = test_support::free_tcp_port();
  Json report = write(Json{{"url", "opc.tcp://127.0.0.1:" + std::to_string(port)},
                           {"commands", Json::array({Json::array({"i=1", "int32", 1})})}});
  ASSERT_TRUE(report["global_error"].is_string()) << report.dump();
  EXPECT_NE(report["global_error"].get<std::string>().find("Connection refused"),
            std::string::npos);
  // The value false, as opposed to an empty array, says that the request failed as a whole and
  // there is no list to give.
  EXPECT_EQ(report["commands_ok"], false);
  EXPECT_EQ(report["commands_ko"], false);
}

TEST_F(OpcUaWrite, HttpLevelAnswers) {
  auto get =
      test_support::http_request("127.0.0.1", server_->port(), "GET", "/hw_proxy/opcua_write", "{}",
                                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(get.status, 405);
  // Broken JSON is refused by HTTP status, while the wrong content type below gets a 200 with the
  // error inside the report.
  EXPECT_EQ(post("{\"commands\": [").status, 400);
  auto text = post("{}", "text/plain");
  ASSERT_EQ(text.status, 200);
  Json report = Json::parse(text.body)["result"];
  EXPECT_TRUE(report["global_error"].is_string());
  EXPECT_EQ(report["commands_ok"], false);
}

// Accepts connections on a loopback port and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The address was bound with port 0, which lets the system choose a free port, and getsockname
    // tells which one it chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started after listen, so a client can connect as soon as the constructor returns. The system
    // queues the connection until the thread accepts it.
    thread_ = std::jthread([this](std::stop_token stop) {
      // Accepted sockets stay open until the thread ends. Closing one earlier would show the
      // client an end of stream where the test needs silence.
      std::vector<int> accepted;
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so that a stop request is noticed. A plain accept could
        // block for good and hold up the join in the destructor.
        if (::poll(&p, 1, 50) == 1) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            accepted.push_back(c);
            ++accepts_;
          }
        }
      }
      for (int c : accepted) ::close(c);
    });
  }
  ~SilentListener() {
    // The thread polls fd_, so it has to end before the descriptor is closed.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepts() const { return accepts_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Counted by the thread and read by the test, hence atomic.
  std::atomic<int> accepts_{0};
  std::jthread thread_;
};

TEST_F(OpcUaWrite, SilentServerEndsAtTheTimeLimit) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  Json report = write(Json{{"url", "opc.tcp://127.0.0.1:" + std::to_string(silent.port())},
                           {"timeout", 1},
                           {"commands", Json::array({Json::array({"i=1", "int32", 1})})}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report["global_error"].is_string()) << report.dump();
  EXPECT_NE(report["global_error"].get<std::string>().find("time limit"), std::string::npos)
      << report["global_error"];
  EXPECT_EQ(report["commands_ok"], false);
  // One connection in all: the service did not try again once the time was up.
  EXPECT_EQ(silent.accepts(), 1);
  // The lower bound is a little under the limit of one second to allow for timer slack. The upper
  // one leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST_F(OpcUaWrite, ReportsTheValueTheServerHoldsAfterTheWrite) {
  // Total adds each value written to what it holds.
  std::int32_t start = std::get<std::int32_t>(value_of("ns=1;s=Total").value);
  Json report = write(with_server(Json::array(
      {Json::array({"ns=1;s=Total", "int32", 5}), Json::array({"ns=1;s=Total", "int32", 5})})));
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ok"],
            Json::array({Json{{"nodeid", "ns=1;s=Total"}, {"value", start + 5}},
                         Json{{"nodeid", "ns=1;s=Total"}, {"value", start + 10}}}));
}

// Stands between the client and the server, and cuts both connections
// once it has passed on the server's `responses`-th whole service response.
class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t server_port, int responses)
      : server_port_(server_port), responses_(responses) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The listening socket and port_ are ready before the thread starts, so url() is valid at once
    // and an early connection waits in the queue.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~CuttingProxy() {
    thread_.request_stop();
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  // Serves a single client connection and then returns. A client that connects again after the cut
  // is queued but never accepted, so it gets no answer.
  void run(const std::stop_token& stop) {
    pollfd wait{listen_fd_, POLLIN, 0};
    // Waits in steps of 50 ms, as the destructor may ask for a stop before any client has come.
    while (!stop.stop_requested() && ::poll(&wait, 1, 50) != 1) {
    }
    if (stop.stop_requested()) return;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(server_port_);
    ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string from_server;  // bytes of a frame not yet whole
    int passed = 0;
    while (!stop.stop_requested() && passed < responses_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // A timeout or an interrupted wait leads back to the loop condition, where a stop request is
      // seen.
      if (::poll(p, 2, 50) <= 0) continue;
      char buffer[65536];
      // Tests for any event, since a hang-up or an error may come without POLLIN. The read then
      // returns 0 or less and ends the loop, and both sockets are closed.
      if (p[0].revents) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        ::send(server, buffer, n, MSG_NOSIGNAL);
      }
      if (p[1].revents) {
        ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) break;
        // A read may end in the middle of a frame or hold several. Bytes from the server wait here
        // until a frame is complete, while those from the client are passed on as they come.
        from_server.append(buffer, n);
        // Whole frames only, so that the cut falls between two of them.
        while (from_server.size() >= 8 && passed < responses_) {
          std::uint32_t size = 0;
          // The size field counts the whole frame, header included. The bytes are copied in the
          // host's order, which equals the protocol's on a little-endian machine.
          std::memcpy(&size, from_server.data() + 4, 4);
          if (from_server.size() < size) break;
          ::send(client, from_server.data(), size, MSG_NOSIGNAL);
          // Counts final MSG chunks alone. The acknowledgement, the OPN response and 'C' chunks
          // pass uncounted, so a response in several chunks counts once.
          if (from_server.compare(0, 4, "MSGF") == 0) ++passed;
          // Once the last response has been counted the inner loop stops, and whatever the server
          // sent after it is dropped.
          from_server.erase(0, size);
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::uint16_t server_port_;
  int responses_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(OpcUaWrite, ConnectionLostBetweenCommandsKeepsWhatWasWritten) {
  // Adds 2000 where the short command test adds 1000 to the same process id, so the value differs
  // from what that test may have left in this node.
  std::int32_t fresh = static_cast<std::int32_t>(::getpid() % 100000) + 2000;
  // CreateSession, ActivateSession, then the first command's Write and Read.
  CuttingProxy proxy(live_server().port(), 4);
  Json report = write(Json{{"url", proxy.url()},
                           {"timeout", 20},
                           {"commands", Json::array({Json::array({"ns=1;s=Int32", "int32", fresh}),
                                                     Json::array({"ns=1;s=Int16", "int16", 3}),
                                                     Json::array({"ns=1;s=Int16", "int16", 4})})}});
  // A connection lost after the first command is not a global error. The finished command stays in
  // commands_ok, and each of the two remaining ones is reported with the text for a closed
  // connection.
  EXPECT_EQ(report["global_error"], false) << report.dump();
  EXPECT_EQ(report["commands_ok"],
            Json::array({Json{{"nodeid", "ns=1;s=Int32"}, {"value", fresh}}}));
  const char* closed = "The network connection has been closed.";
  EXPECT_EQ(report["commands_ko"],
            Json::array({Json{{"nodeid", "ns=1;s=Int16"}, {"error", closed}},
                         Json{{"nodeid", "ns=1;s=Int16"}, {"error", closed}}}));
  // Read straight from the server, not through the proxy, which is done by now.
  EXPECT_EQ(value_of("ns=1;s=Int32"), opcua::Variant::of(fresh));
}

TEST_F(OpcUaWrite, EmptyBodyUsesTheLocalServerOnPort4841) {
  // Another program on this port would answer in place of the test's own server, so the test is
  // skipped.
  if (!test_support::tcp_port_is_free(4841)) GTEST_SKIP() << "port 4841 is taken on this machine";
  test_support::NodeOpcUaServer local(4841, "default");
  // An empty object gives neither url nor commands, so the defaults apply. Having nothing to do
  // counts as success: both lists are empty arrays, not false.
  Json report = write(Json::object());
  EXPECT_EQ(report, (Json{{"global_error", false},
                          {"commands_ok", Json::array()},
                          {"commands_ko", Json::array()}}));
}

}  // namespace
}  // namespace tillport::plugins
