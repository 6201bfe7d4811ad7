// The display plugin of a build without the customer-display library
// (TILLPORT_WITHOUT_CUSTOMER_DISPLAY): a notice at load, no driver, no
// configuration read, and both routes answering result false through
// check(), each call logging the missing-dependency warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/http_app.h"
#include "core/logging.h"
#include "plugins/display_plugin.h"
#include "plugins/loader.h"
#include "support/stdout_capture.h"

namespace tillport::plugins {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kFalse = R"({"jsonrpc":"2.0","result":false})";

TEST(DisplayWithoutLibrary, NoticeNoDriverAndRoutesAnsweringFalse) {
  // No [display_driver] section: without the library its keys are not read.
  const Config config = Config::parse("[application]\ndrivers = display_driver,odoo8\n");
  http::App app;
  DriverRegistry drivers;
  PluginContext context{config, app, drivers};
  test_support::StdoutCapture out;
  load_plugins(context);
  const std::string printed = out.text();
  EXPECT_THAT(printed, StartsWith("DISPLAY: "));
  EXPECT_THAT(printed, EndsWith("library not installed\n"));
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);  // one line
  EXPECT_FALSE(display_library_installed());
  EXPECT_EQ(drivers.size(), 0u);

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string type = "application/json";
  };
  const Case cases[] = {
      {"POST", "/hw_proxy/send_text_customer_display",
       R"({"params":{"text_to_display":"[\"AB\",\"CD\"]"}})"},
      {"GET", "/hw_proxy/send_text_customer_display", R"({"params":{}})"},
      // Left unread: a body not declared JSON is never parsed.
      {"PUT", "/hw_proxy/send_text_customer_display", "not even JSON", "text/plain"},
      {"GET", "/display_status.html", ""},
      {"POST", "/display_status.html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    logging::Capture log;
    http::Request request{.method = c.method,
                          .path = c.path,
                          .headers = {{"Content-Type", c.type}, {"Host", "till:8069"}},
                          .body = c.body};
    const http::Response reply = app.handle(request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kFalse);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::warning);
    EXPECT_THAT(records[0].message,
                StartsWith("The plugin POS Display can not be loaded as one of its dependency is "
                           "missing."));
    EXPECT_THAT(records[0].message, EndsWith("\nReturn False to the API Call"));
  }
  // The point-of-sale endpoints see no display.
  const http::Response status =
      app.handle(http::Request{.method = "POST",
                               .path = "/hw_proxy/status_json",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"params":{}})"});
  EXPECT_EQ(status.body, R"({"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace tillport::plugins
