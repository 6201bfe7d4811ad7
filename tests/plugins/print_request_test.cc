// The request form shared by the two document printers: which call a
// request makes, and how the call binds to printData's parameters.
#include "plugins/print_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tillport::plugins {
namespace {

using Json = http::Json;

// An empty content_type leaves the header out altogether, which is not the same as sending it
// empty. The query is given without its question mark.
http::Request request(std::string body, std::string query = "",
                      std::string content_type = "application/json") {
  http::Request r{.method = "POST", .path = "/cups/printData", .query = std::move(query)};
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

TEST(PrintRequestTest, CallOfARequest) {
  struct Case {
    const char* name;
    http::Request request;
    Json args;
    Json kwargs;
  };
  // In the row where the query replaces kwargs, nothing of the body's kwargs survives: options
  // disappears although the query does not name it. Of the two titles the first wins, so the
  // result is "Query" and not "second", and ZA%3D%3D is decoded to ZA==. A JSON body that is not
  // an object, or a body sent as text/plain, gives an empty call and no error here; the missing
  // arguments show only when the call is bound.
  const std::vector<Case> cases = {
      {"args and kwargs", request(R"({"args":["P","ZA=="],"kwargs":{"title":"T"}})"),
       Json::array({"P", "ZA=="}), Json{{"title", "T"}}},
      {"empty object", request("{}"), Json::array(), Json::object()},
      {"not an object", request(R"(["P"])"), Json::array(), Json::object()},
      {"body not declared JSON", request(R"({"args":["P"]})", "", "text/plain"), Json::array(),
       Json::object()},
      {"query replaces kwargs, keeps args",
       request(R"({"args":["P"],"kwargs":{"title":"Body","options":{"copies":2}}})",
               "title=Query&data=ZA%3D%3D&title=second"),
       Json::array({"P"}), Json{{"title", "Query"}, {"data", "ZA=="}}},
      {"query without a body", request("", "printer=P&options=raw", ""), Json::array(),
       Json{{"printer", "P"}, {"options", "raw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrintCall call = print_call_of(c.request);
    EXPECT_EQ(call.args, c.args);
    EXPECT_EQ(call.kwargs, c.kwargs);
  }
  // Two kinds of failure: text that cannot be parsed throws HttpError, while valid JSON whose args
  // is not a list or whose kwargs is not an object throws PrintArgumentError. A caller has to
  // handle both.
  EXPECT_THROW(print_call_of(request("{not json")), http::HttpError);
  EXPECT_THROW(print_call_of(request(R"({"args":"P"})")), PrintArgumentError);
  EXPECT_THROW(print_call_of(request(R"({"kwargs":["P"]})")), PrintArgumentError);
}

TEST(PrintRequestTest, BindsByPositionThenName) {
  PrintCall call;
  call.args = Json::array({"Office", "ZA=="});
  PrintArguments bound = bind_print_arguments(call);
  EXPECT_EQ(bound.printer, "Office");
  EXPECT_EQ(bound.data, "ZA==");
  // A title that is not given gets this default, while options stays null, so the absence of
  // options remains visible to the caller.
  EXPECT_EQ(bound.title, "Tillport");
  EXPECT_TRUE(bound.options.is_null());

  call.args = Json::array({"Office"});
  // The names come in another order than the parameters, and data, positional in the first call,
  // is now given by name: only the name decides where a value goes.
  call.kwargs = {{"options", {{"copies", 2}}}, {"data", "ZA=="}, {"title", "Invoice"}};
  bound = bind_print_arguments(call);
  EXPECT_EQ(bound.data, "ZA==");
  EXPECT_EQ(bound.title, "Invoice");
  EXPECT_EQ(bound.options, (Json{{"copies", 2}}));
}

TEST(PrintRequestTest, CallsThatDoNotFit) {
  struct Case {
    const char* name;
    Json args;
    Json kwargs;
    const char* text_part;
  };
  // The limit of 4 counts printer, data, title and options, so the fifth value is refused whatever
  // it is. In "twice" the printer is "P" by position and "Q" by name, and neither silently wins. A
  // null title counts as given: it is refused as not being a text and does not fall back to the
  // default.
  const std::vector<Case> cases = {
      {"nothing", Json::array(), Json::object(), "missing the argument 'printer'"},
      {"no data", Json::array({"P"}), Json::object(), "missing the argument 'data'"},
      {"five positional", Json::array({"P", "D", "T", nullptr, 1}), Json::object(), "at most 4"},
      {"unknown name", Json::array({"P", "D"}), Json{{"tray", 1}}, "unexpected argument 'tray'"},
      {"twice", Json::array({"P", "D"}), Json{{"printer", "Q"}}, "two values"},
      {"printer a number", Json::array({7, "D"}), Json::object(), "'printer' must be a text"},
      {"title null", Json::array({"P", "D", nullptr}), Json::object(), "'title' must be a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrintCall call{c.args, c.kwargs};
    try {
      bind_print_arguments(call);
      // Unlike FAIL(), this does not leave the function, so the remaining rows still run.
      ADD_FAILURE() << "bound";
    } catch (const PrintArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text_part), std::string::npos) << e.what();
    }
  }
}

TEST(PrintRequestTest, ErrorReplyHasNoEnvelope) {
  const http::Response reply = print_error_reply("printer not found");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.content_type, "application/json");
  // The whole body is compared, so an additional member, such as a JSON-RPC wrapper, would fail.
  // The message appears twice, as status and as description.
  EXPECT_EQ(Json::parse(reply.body), (Json{{"cups_error", "IPPError"},
                                           {"cups_error_status", "printer not found"},
                                           {"cups_error_description", "printer not found"}}));
}

}  // namespace
}  // namespace tillport::plugins
