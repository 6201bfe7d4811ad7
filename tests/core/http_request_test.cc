#include "core/http_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/http_cors.h"

namespace tillport::http {
namespace {

Request with_body(std::string content_type, std::string body) {
  Request request;
  request.method = "POST";
  request.path = "/hw_proxy/x";
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

TEST(RequestHeader, ComparesNamesWithoutCaseAndTakesTheFirst) {
  Request request;
  request.headers = {{"content-TYPE", "application/json"}, {"X-Twice", "one"}, {"x-twice", "two"}};
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-TWICE"), "one");
  EXPECT_EQ(request.header("Missing"), "");
}

TEST(RequestDeclaredJson, MediaTypes) {
  const struct {
    const char* content_type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ;charset=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/ld+JSON; profile=x", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"+json", false},
      {"text/plain; note=+json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_body(c.content_type, "{}").declared_json(), c.json) << c.content_type;
  }
}

// How json() and params() fail decides the status the client sees: HttpError
// 400 for a declared body that does not parse, any other Error (500) for a
// body of the wrong kind.
TEST(RequestJson, Failures) {
  enum Outcome { kParams, kBadRequest, kInternal };
  const struct {
    const char* name;
    const char* content_type;
    std::string body;
    Outcome outcome;
  } cases[] = {
      {"params object", "application/json", R"({"jsonrpc":"2.0","params":{"a":1},"id":7})",
       kParams},
      {"empty params", "application/json", R"({"params":{}})", kParams},
      {"not JSON", "application/json", "{bad", kBadRequest},
      {"empty body", "application/json", "", kBadRequest},
      {"trailing text", "application/json", R"({"params":{}} x)", kBadRequest},
      {"invalid UTF-8", "application/json", "{\"params\":{\"a\":\"\xff\xfe\"}}", kBadRequest},
      {"overlong UTF-8", "application/json", "{\"params\":{\"a\":\"\xc0\xaf\"}}", kBadRequest},
      {"number out of range", "application/json", R"({"params":{"a":1e400}})", kBadRequest},
      {"negative out of range", "application/json", R"({"params":{"a":[-1e999]}})", kBadRequest},
      {"not declared", "text/plain", R"({"params":{}})", kInternal},
      {"no content type", "", R"({"params":{}})", kInternal},
      {"array body", "application/json", "[1,2]", kInternal},
      {"no params", "application/json", R"({"id":1})", kInternal},
      {"params list", "application/json", R"({"params":[1]})", kInternal},
      {"params null", "application/json", R"({"params":null})", kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = with_body(c.content_type, c.body);
    switch (c.outcome) {
      case kParams:
        EXPECT_TRUE(request.params().is_object());
        break;
      case kBadRequest:
        try {
          request.params();
          ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
          EXPECT_EQ(e.status(), 400);
        }
        break;
      case kInternal:
        try {
          request.params();
          ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
          ADD_FAILURE() << "HttpError " << e.status();
        } catch (const Error&) {
        }
        break;
    }
  }
}

TEST(RequestJson, ParsesOnceAndKeepsMemberOrder) {
  const Request request = with_body("application/json", R"({"params":{"z":1,"a":2}})");
  const Json& first = request.json();
  EXPECT_EQ(&first, &request.json());
  EXPECT_EQ(request.params().begin().key(), "z");
}

// Each value is the one ordered_json's own parse gives: order, duplicates
// (first place, last value), nesting, numbers of each kind.
TEST(RequestJson, SameTreeAsTheLibrarysParse) {
  const char* texts[] = {
      R"({"params":{"b":1,"a":2,"b":3,"c":{"x":[1,{"x":2,"x":3}],"x":4},"b":5}})",
      R"([1,-2,3.5,18446744073709551615,-9223372036854775808,1e300,"t",true,false,null,[],{}])",
      R"({"":{"":[]},"\u00e9":"\ud83d\ude00"})",
      R"("alone")",
      "17",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json expected = Json::parse(text);
    const Json parsed = parse_json_body(text);
    EXPECT_EQ(parsed.dump(), expected.dump());
  }
}

// Linear in the members: 200,000 keys in one object, and as many objects of
// 100 keys. ordered_json's own parse takes minutes for the first; a generous
// bound for a loaded machine.
TEST(RequestJson, ManyMembersParseInLinearTime) {
  std::string wide = "{";
  for (int i = 0; i < 200000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += ",\"7\":1}";
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) {
    many += i ? ",{" : "{";
    for (int k = 0; k < 100; ++k) many += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":0";
    many += "}";
  }
  many += "]";
  const auto started = std::chrono::steady_clock::now();
  const Json parsed = parse_json_body(wide);
  EXPECT_EQ(parse_json_body(many).size(), 2000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(parsed.size(), 200000u);
  EXPECT_EQ(parsed.begin().key(), "0");
  EXPECT_EQ(parsed["7"], 1);
}

// A client gone: the parse stops at its next look rather than at the end.
TEST(RequestJson, ParseStopsWhenTheClientIsGone) {
  std::string text = "[";
  for (int i = 0; i < 300000; ++i) text += i ? ",0" : "0";
  text += "]";
  int looks = 0;
  const std::function<bool()> gone = [&looks] { return ++looks == 2; };
  try {
    parse_json_body(text, gone);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  EXPECT_EQ(looks, 2);
  looks = 10;  // never 2 again: the parse goes to the end
  EXPECT_EQ(parse_json_body(text, gone).size(), 300000u);
}

TEST(RequestJson, NestingBound) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_NO_THROW(with_body("application/json", nested(kMaxJsonDepth)).json());
  try {
    with_body("application/json", nested(kMaxJsonDepth + 1)).json();
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  // Brackets inside texts are not nesting.
  const std::string text = "{\"params\":{\"s\":\"" + std::string(2000, '[') + "\\\"[\"}}";
  EXPECT_EQ(with_body("application/json", text).params()["s"].get<std::string>().size(), 2002u);
}

TEST(JsonRpcReply, ExactlyJsonrpcAndResult) {
  const struct {
    Json result;
    std::string body;
  } cases[] = {
      {true, R"({"jsonrpc":"2.0","result":true})"},
      {nullptr, R"({"jsonrpc":"2.0","result":null})"},
      {Json::object(), R"({"jsonrpc":"2.0","result":{}})"},
      {Json{{"weight", 1.5}, {"unit", "kg"}},
       R"({"jsonrpc":"2.0","result":{"weight":1.5,"unit":"kg"}})"},
      {"caf\xc3\xa9", "{\"jsonrpc\":\"2.0\",\"result\":\"caf\xc3\xa9\"}"},
      // Bytes from a device that are not UTF-8 must not fail the reply.
      {"a\xff", "{\"jsonrpc\":\"2.0\",\"result\":\"a\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    const Response response = jsonrpc_reply(c.result);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(CorsPolicy, OriginLists) {
  const struct {
    const char* configured;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"*", "https://pos.example", true},
      {"https://pos.example", "https://pos.example", true},
      {"https://pos.example", "HTTPS://POS.example", true},
      {"https://pos.example", "https://pos.example:8443", false},
      {"https://pos.example", "http://pos.example", false},
      {" https://a.example , https://b.example ", "https://b.example", true},
      {"https://a.example,https://b.example", "https://a.example", true},
      {"https://a.example,,", "https://c.example", false},
      {"https://a.example, *", "https://c.example", true},
      {"", "https://pos.example", false},
      {"*", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CorsPolicy(c.configured).allows(c.origin), c.allowed)
        << "'" << c.configured << "' / '" << c.origin << "'";
  }
}

}  // namespace
}  // namespace tillport::http
