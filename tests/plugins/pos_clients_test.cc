// What each generation of the point-of-sale client sends, as it sends it,
// and what it reads of the answers, against a serial printer that takes
// the bytes, one that is unplugged, and one that stops taking bytes:
// - up to 12: print_xml_receipt with the receipt markup, open_cashbox,
//   the printer under "escpos" in status_json;
// - 14 to 16: default_printer_action with the receipt as a JPEG its
//   browser drew, and with "cashbox"; the printer under "printer";
// - 17 and 18: the same through fetch from the shop's origin (preflight,
//   then the call), and hello answering 200.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "escpos_test_support.h"
#include "receipt_layout/test_images.h"
#include "support/browser_receipt.h"
#include "support/pty.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using test_support::HttpHeaders;
using test_support::HttpReply;

constexpr const char* kShop = "https://shop.example.com";

enum class Generation { v12, v14_16, v17_18 };
enum class Printer { takes_bytes, unplugged, stops_taking };

struct ClientCase {
  const char* name;
  Generation generation;
  Printer printer;
  // What the client reads: the print's and the drawer's result, and the
  // printer's status word.
  bool printed;
  bool drawer;
  const char* status;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// The receipt a client from 13 on draws: 512 dots wide, as a JPEG. Tall
// enough that a printer which stops taking bytes fills the line's buffers.
const std::string& receipt_jpeg_base64() {
  static const std::string image = [] {
    const test_support::GreyPicture drawn = test_support::browser_receipt(512, 2400);
    return receipt_layout::testing::encode_base64(
        receipt_layout::testing::jpeg_bytes(drawn.width, drawn.height, 1, drawn.luma));
  }();
  return image;
}

class PosClient : public ::testing::TestWithParam<ClientCase> {
 protected:
  void SetUp() override {
    const ClientCase& c = GetParam();
    if (c.printer != Printer::unplugged) link_.point_to(pty_.slave_path());
    if (c.printer == Printer::takes_bytes) {
      printer_ = std::make_unique<test::PtySimulator>(pty_, [](std::string_view) { return ""; });
    }
    service_ = std::make_unique<Service>(
        "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link_.path() +
            "\nserial_baudrate = 115200\nserial_bytesize = 8\nserial_timeout = 2\n"
            "[server]\nport = 8069\ncors_origins = " +
            kShop + "\n",
        Facilities::system(), 8u << 20);
  }

  // A call as the client's generation makes it: the JSON-RPC envelope with
  // its id; from 17 through fetch from the shop's page, after the
  // preflight its content type calls for.
  HttpReply call(const std::string& path, const http::Json& params) {
    const http::Json body = {
        {"jsonrpc", "2.0"}, {"method", "call"}, {"params", params}, {"id", ++id_}};
    if (GetParam().generation != Generation::v17_18) {
      return service_->request("POST", path, body.dump());
    }
    HttpReply preflight = service_->request("OPTIONS", path, "", "",
                                            {{"Origin", kShop},
                                             {"Access-Control-Request-Method", "POST"},
                                             {"Access-Control-Request-Headers", "content-type"},
                                             {"Sec-Fetch-Mode", "cors"},
                                             {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_LT(preflight.status, 300) << path;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), kShop) << path;
    HttpReply reply = service_->request(
        "POST", path, body.dump(), "application/json",
        {{"Origin", kShop}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kShop) << path;
    return reply;
  }

  // The client's reading of a JSON-RPC answer: its result.
  static http::Json result(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return nullptr;
    return http::Json::parse(reply.body).at("result");
  }

  test::Pty pty_;
  test::DeviceLink link_;
  std::unique_ptr<test::PtySimulator> printer_;
  std::unique_ptr<Service> service_;
  int id_ = 0;
};

TEST_P(PosClient, PrintsOpensTheDrawerAndReadsTheStatus) {
  const ClientCase& c = GetParam();
  std::string expected_bytes;
  bool printed = false, drawer = false;
  std::string status;
  if (c.generation == Generation::v12) {
    const http::Json request = http::Json::parse(read_fixture("client-receipt-request.json"));
    const std::string markup = request["params"]["receipt"];
    // Queued and answered at once, whatever the printer does: the older
    // clients' routes are unchanged.
    printed = result(call("/hw_proxy/print_xml_receipt", request["params"])) == true;
    drawer = result(call("/hw_proxy/open_cashbox", http::Json::object())) == true;
    expected_bytes = encode_job(rewrite_ean13(markup)) + encode_pulses();
    status = result(call("/hw_proxy/status_json", http::Json::object()))["escpos"]["status"];
  } else {
    if (c.generation == Generation::v17_18) {
      const HttpReply hello = service_->request(
          "GET", "/hw_proxy/hello", "", "",
          {{"Origin", kShop}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "cross-site"}});
      EXPECT_EQ(hello.status, 200);
      EXPECT_EQ(hello.body, "ping");
    }
    const auto asked = std::chrono::steady_clock::now();
    printed =
        result(call(
            "/hw_proxy/default_printer_action",
            {{"data", {{"action", "print_receipt"}, {"receipt", receipt_jpeg_base64()}}}})) == true;
    // Within the action's wait, and far from the 10 s of a job still running.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 9s);
    drawer = result(call("/hw_proxy/default_printer_action",
                         {{"data", {{"action", "cashbox"}}}})) == true;
    expected_bytes = encode_image_job(receipt_jpeg_base64()) + encode_pulses();
    const http::Json statuses = result(call("/hw_proxy/status_json", http::Json::object()));
    status = statuses["printer"]["status"];
    EXPECT_EQ(statuses["printer"], statuses["escpos"]);
  }
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(drawer, c.drawer);
  EXPECT_EQ(status, c.status);
  if (c.printer == Printer::takes_bytes) {
    ASSERT_TRUE(printer_->wait_until(
        [&](std::string_view got) { return got.size() >= expected_bytes.size(); }, 20s));
    EXPECT_TRUE(printer_->received() == expected_bytes) << "the bytes differ from the encoder's";
  } else if (c.generation != Generation::v12) {
    // The reason is where the installer looks: in the printer's record.
    EXPECT_TRUE(service_->wait_for_error());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Generations, PosClient,
    ::testing::Values(
        ClientCase{"V12Printing", Generation::v12, Printer::takes_bytes, true, true, "connected"},
        ClientCase{"V12Unplugged", Generation::v12, Printer::unplugged, true, true, "disconnected"},
        ClientCase{"V12Stalled", Generation::v12, Printer::stops_taking, true, true, "connected"},
        ClientCase{"V14To16Printing", Generation::v14_16, Printer::takes_bytes, true, true,
                   "connected"},
        ClientCase{"V14To16Unplugged", Generation::v14_16, Printer::unplugged, false, false,
                   "disconnected"},
        // The receipt fills the line's buffers, so the drawer's pulse after
        // it cannot go out either. A serial line cannot say more than that
        // it opens: "connected".
        ClientCase{"V14To16Stalled", Generation::v14_16, Printer::stops_taking, false, false,
                   "connected"},
        ClientCase{"V17To18Printing", Generation::v17_18, Printer::takes_bytes, true, true,
                   "connected"},
        ClientCase{"V17To18Unplugged", Generation::v17_18, Printer::unplugged, false, false,
                   "disconnected"},
        ClientCase{"V17To18Stalled", Generation::v17_18, Printer::stops_taking, false, false,
                   "connected"}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

// A job still running when the action's wait ends is answered true (the
// client must not send it again) and goes on to print whole.
TEST(PosClientAction, AJobStillRunningAfterTheWaitAnswersTrueAndPrints) {
  test::Pty pty;
  test::DeviceLink link;
  link.point_to(pty.slave_path());
  Service service("[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link.path() +
                      "\nserial_baudrate = 9600\nserial_bytesize = 8\nserial_timeout = 60\n",
                  Facilities::system(), 8u << 20);
  const auto asked = std::chrono::steady_clock::now();
  std::string answer;
  std::thread client([&] {
    answer =
        service.printer_action({{"action", "print_receipt"}, {"receipt", receipt_jpeg_base64()}})
            .body;
  });
  // The printer takes nothing for a while, then everything.
  std::this_thread::sleep_for(std::chrono::milliseconds(kPrinterActionWait) + 2s);
  std::string got = pty.read_for(200ms);
  client.join();
  EXPECT_EQ(answer, kTrue);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, kPrinterActionWait);
  const std::string expected = encode_image_job(receipt_jpeg_base64());
  got += pty.read_until(
      [&](std::string_view all) { return got.size() + all.size() >= expected.size(); }, 30s);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(service.driver()->recorded_status().status, "disconnected");
}

// An empty action with a Base64 document: its bytes reach the printer as
// they are, after the jobs queued before it.
TEST(PosClientAction, RawDocumentIsSentUnchangedInQueueOrder) {
  test::Pty pty;
  test::DeviceLink link;
  link.point_to(pty.slave_path());
  test::PtySimulator printer(pty, [](std::string_view) { return ""; });
  Service service("[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link.path() +
                      "\nserial_baudrate = 115200\nserial_bytesize = 8\nserial_timeout = 2\n",
                  Facilities::system());
  const std::string markup = "<receipt><p>Before the raw data</p></receipt>";
  EXPECT_EQ(service.print_receipt(markup).body, kTrue);
  const std::string raw("\x1b@\x1b!\x30RAW\n\x1dV\x41\x03\x00\xff", 14);
  EXPECT_EQ(service.printer_action({{"action", ""}, {"document", base64(raw)}}).body, kTrue);
  const std::string expected = encode_job(markup) + raw;
  ASSERT_TRUE(
      printer.wait_until([&](std::string_view got) { return got.size() >= expected.size(); }, 10s));
  EXPECT_TRUE(printer.received() == expected);
}

}  // namespace
}  // namespace tillport::plugins
