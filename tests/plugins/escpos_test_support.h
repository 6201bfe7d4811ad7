// Helpers of the receipt printer's end-to-end tests: the bytes the encoder
// makes of a job (what the printer must receive), a loaded service on a
// loopback port, and small utilities.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/base64.h"
#include "core/config.h"
#include "core/http_app.h"
#include "escpos/escpos_printer.h"
#include "escpos/serial_connection.h"
#include "escpos/sink.h"
#include "escpos/usb_connection.h"
#include "plugins/escpos_driver.h"
#include "plugins/escpos_plugin.h"
#include "plugins/loader.h"
#include "receipt_layout/image.h"
#include "receipt_layout/layout.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

namespace tillport::plugins::escpos_test {

using namespace std::chrono_literals;
using test_support::read_fixture;
using test_support::StdoutCapture;

inline constexpr std::string_view kTrue = R"({"jsonrpc":"2.0","result":true})";
inline constexpr std::string_view kFalse = R"({"jsonrpc":"2.0","result":false})";

// What a printer must receive for a receipt task on `markup`: the rendered
// document, then the task's own full cut.
inline std::string encode_job(std::string_view markup) {
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink);
  printer.begin_job();
  receipt_layout::Layout(markup).format(printer);
  printer.cut(false);
  return sink.bytes();
}

// What a printer must receive for a receipt the browser drew (the
// default_printer_action image), given as base64.
inline std::string encode_image_job(std::string_view image_base64) {
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink);
  printer.begin_job();
  printer.receipt_image(receipt_layout::decode_image(receipt_layout::decode_base64(image_base64)));
  printer.cut(false);
  return sink.bytes();
}

// What a printer receives of a receipt that fails while rendering, and the
// failure's text. Fails the test when `markup` renders.
struct FailedJob {
  std::string bytes;
  std::string error;
};
inline FailedJob encode_failing_job(std::string_view markup) {
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink);
  printer.begin_job();
  try {
    receipt_layout::Layout(markup).format(printer);
  } catch (const std::exception& e) {
    return {sink.bytes(), e.what()};
  }
  ADD_FAILURE() << "renders without failing: " << markup;
  return {};
}

// The drawer task: pin 2, then pin 5.
inline std::string encode_pulses() {
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink);
  printer.cashdraw(2);
  printer.cashdraw(5);
  return sink.bytes();
}

inline std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

inline std::string base64(std::string_view data) {
  return ::tillport::base64::encode(data);
}

// A 24-bit BMP of a diagonal stripe pattern.
inline std::string bmp_image(int width, int height) {
  const int row = (width * 3 + 3) / 4 * 4;
  const int size = 54 + row * height;
  std::string out(static_cast<std::size_t>(size), '\0');
  auto put32 = [&](int at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  out[26] = 1;
  out[28] = 24;
  put32(34, row * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      char v = ((x + y) / 4) % 2 ? '\xff' : '\0';
      for (int c = 0; c < 3; ++c) out[54 + y * row + x * 3 + c] = v;
    }
  }
  return out;
}

// A 1x1 PNG, as the client sends receipt images.
inline constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

using test_support::wait_until;

// The system's facilities with the fakes that `fake` puts in their place.
template <typename F>
Facilities facilities_with(F fake) {
  Facilities facilities = Facilities::system();
  fake(facilities);
  return facilities;
}

// The plugins escpos_driver and odoo8 loaded from `ini` (which needs no
// [application] section) into an App served on a loopback port. The
// facilities handed in must outlive the Service.
class Service {
 public:
  explicit Service(const std::string& ini, Facilities facilities,
                   std::size_t max_request_size = 1u << 20)
      : config_(Config::parse("[application]\ndrivers = escpos_driver,odoo8\n" + ini)) {
    facilities.templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
    PluginContext context{config_, app_, drivers_, facilities};
    load_plugins(context);
    // As the service reads them at start-up; without them no origin is
    // allowed and any host is.
    app_.set_cors_origins(config_.get("server", "cors_origins", ""));
    app_.set_allowed_hosts(config_.get("server", "allowed_hosts", ""));
    http::ServerOptions options = test_support::loopback_options();
    options.max_request_size = max_request_size;
    server_ = std::make_unique<test_support::RunningServer>(app_, options);
  }
  ~Service() { server_.reset(); }

  ESCPOSDriver* driver() const { return dynamic_cast<ESCPOSDriver*>(drivers_.find("escpos")); }
  const http::App& app() const { return app_; }
  std::uint16_t port() const { return server_->port(); }

  // `extra` headers are sent after Content-Type.
  test_support::HttpReply request(std::string_view method, std::string_view target,
                                  std::string_view body = {},
                                  std::string_view content_type = "application/json",
                                  const test_support::HttpHeaders& extra = {}) {
    test_support::HttpHeaders headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
    headers.insert(headers.end(), extra.begin(), extra.end());
    return test_support::http_request("127.0.0.1", server_->port(), method, target, body, headers);
  }

  test_support::HttpReply print_receipt(std::string_view markup, std::string_view method = "POST") {
    http::Json body = {{"jsonrpc", "2.0"},
                       {"method", "call"},
                       {"id", 1},
                       {"params", {{"receipt", std::string(markup)}}}};
    return request(method, "/hw_proxy/print_xml_receipt", body.dump());
  }

  test_support::HttpReply printer_action(const http::Json& data) {
    http::Json body = {{"params", {{"data", data}}}};
    return request("POST", "/hw_proxy/default_printer_action", body.dump());
  }

  // The escpos member of the status map.
  http::Json status() {
    auto reply = request("POST", "/hw_proxy/status_json", R"({"params":{}})");
    if (reply.status != 200) return {{"http_status", reply.status}};
    return http::Json::parse(reply.body)["result"]["escpos"];
  }

  // Waits until the driver's recorded status is "error" with `count`
  // messages at least; false after the bound.
  bool wait_for_error(std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until(
        [&] {
          auto status = driver()->recorded_status();
          return status.status == "error" && status.messages.size() >= count;
        },
        timeout);
  }

 private:
  Config config_;
  http::App app_;
  DriverRegistry drivers_;
  std::unique_ptr<test_support::RunningServer> server_;
};

inline http::Json status_json(const std::string& status, std::vector<std::string> messages) {
  return {{"status", status}, {"messages", messages}};
}

}  // namespace tillport::plugins::escpos_test
