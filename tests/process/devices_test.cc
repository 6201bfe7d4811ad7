// The built service driving its serial devices: the customer display, the
// payment terminal and the scale, each played on a pseudo-terminal, each
// reached through its route over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "service_test.h"
#include "support/display_simulator.h"
#include "support/http_client.h"
#include "support/pty.h"
#include "support/terminal_simulator.h"
#include "support/toledo_simulator.h"
#include "support/wait.h"

namespace tillport::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kBinary = fs::path(TILLPORT_BINARY_DIR) / "tillportd";
const test_support::HttpHeaders kJson = {{"Content-Type", "application/json"}};

class DevicesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::ofstream(dir_ / "config.ini")
        << "[server]\nport = " << port_ << "\nhost = 127.0.0.1\ncors_origins = *\n"
        << "\n[localization]\nlocale =\n"
        << "\n[application]\ndrivers = odoo8,display_driver,telium_driver,scale_driver\n"
        << "print_status_start = false\n"
        << "\n[display_driver]\ndevice_name = " << display_pty_.slave_path()
        << "\ndevice_rate = 9600\ndevice_timeout = 0\ndriver_name = bixolon\n"
        << "\n[telium_driver]\ndevice_name = " << terminal_pty_.slave_path()
        << "\ndevice_rate = 9600\n"
        << "\n[scale_driver]\nprotocol_name = toledo\nport = " << scale_pty_.slave_path() << "\n";
  }

  test_support::HttpReply call(std::string_view path, const Json& params) {
    const Json body = {{"jsonrpc", "2.0"}, {"method", "call"}, {"id", 1}, {"params", params}};
    return test_support::http_request("127.0.0.1", static_cast<std::uint16_t>(port_), "POST", path,
                                      body.dump(), kJson);
  }

  test::Pty display_pty_;
  test::Pty terminal_pty_;
  test::Pty scale_pty_;
};

TEST_F(DevicesTest, DisplayTerminalAndScaleThroughTheirRoutes) {
  test::DisplaySimulator display(display_pty_);
  test::TerminalSimulator terminal(terminal_pty_, {});
  test::ToledoSimulator scale(scale_pty_, test::toledo_frame("2.5"));
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 30s)) << service.err();

  // The display: the lines queued, then shown without their accents.
  const auto shown =
      call("/hw_proxy/send_text_customer_display", {{"text_to_display", R"(["Crème", "2.50"])"}});
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(Json::parse(shown.body).at("result"), true);
  EXPECT_TRUE(display.wait_for_screen({"Creme", "2.50"}, 1, 20s)) << display.received();

  // The terminal: the request waits for the exchange and answers its outcome.
  const auto paid = call(
      "/hw_proxy/payment_terminal_transaction_start",
      {{"payment_info", R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "EUR"})"}});
  EXPECT_EQ(paid.status, 200);
  EXPECT_EQ(Json::parse(paid.body).at("result"), true) << paid.body;
  EXPECT_EQ(terminal.received().substr(0, 1 + test::kWorkedFrame.size()),
            std::string(1, test::kEnq) + test::kWorkedFrame);

  // The scale: polled in the background from the first request on.
  const Json weighed = {{"weight", 2.5}, {"unit", "kg"}, {"info", "ok"}};
  Json last;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        last = Json::parse(call("/hw_proxy/scale_read", Json::object()).body).at("result");
        return last == weighed;
      },
      20s))
      << last.dump();

  // A client's mistake is answered as such, and the service goes on.
  EXPECT_EQ(call("/hw_proxy/send_text_customer_display", Json::object()).status, 400);
  EXPECT_EQ(http_get(port_, "/hw_proxy/hello").find("200 OK") != std::string::npos, true);
}

}  // namespace
}  // namespace tillport::testing
