// Form fields from the query string and from a form-encoded body.
#include "core/http_form.h"
#include "core/http_query.h"

#include <gtest/gtest.h>

namespace tillport::http {
namespace {

// Checks how form text is split and decoded, then which part of a request a field's value comes
// from. The first test runs a table through parse_query and compares whole lists of pairs. The
// second builds one POST request, reads it through query_value, form_value and request_value, then
// swaps its headers and body.
TEST(FormFields, DecodingAndSplitting) {
  struct Case {
    const char* text;
    QueryParams fields;
  };
  // Splitting comes before decoding: in "k%3Dv=1" the escaped "=" ends up inside the name. The NUL
  // case passes its length, since a std::string made from the bare literal would be empty.
  const Case cases[] = {
      {"", {}},
      {"price=12.5&payment_mode=card", {{"price", "12.5"}, {"payment_mode", "card"}}},
      {"a=x+y&b=%C3%A9%2b%26%3D", {{"a", "x y"}, {"b", "\xc3\xa9+&="}}},
      {"flag&empty=&=nameless", {{"flag", ""}, {"empty", ""}, {"", "nameless"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      // A "%" that starts no escape stands for itself.
      {"p=100%&q=%4&r=%zz&s=%", {{"p", "100%"}, {"q", "%4"}, {"r", "%zz"}, {"s", "%"}}},
      {"n=%00%0A", {{"n", std::string("\0\n", 2)}}},
      {"k%3Dv=1", {{"k=v", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.text), c.fields) << c.text;
}

TEST(RequestValue, QueryFirstThenFormBodyOfTheFormType) {
  Request form{.method = "POST",
               .path = "/telium_status.html",
               .query = "payment_mode=check",
               .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
               .body = "price=7&payment_mode=card"};
  // payment_mode is in both places, so "check" rather than "card" shows the query wins.
  EXPECT_EQ(request_value(form, "payment_mode"), "check");
  EXPECT_EQ(query_value(form, "price"), std::nullopt);
  EXPECT_EQ(form_value(form, "price"), "7");
  EXPECT_EQ(request_value(form, "price"), "7");
  EXPECT_EQ(request_value(form, "missing"), std::nullopt);

  // A body of another type is not a form.
  Request json = form;
  json.headers = {{"Content-Type", "application/json"}};
  json.body = R"({"price": 7})";
  EXPECT_EQ(form_value(json, "price"), std::nullopt);
  // The body is still form text here; without the header it is not read as one.
  Request untyped = form;
  untyped.headers = {};
  EXPECT_EQ(form_value(untyped, "price"), std::nullopt);
  EXPECT_EQ(request_value(untyped, "payment_mode"), "check");
}

}  // namespace
}  // namespace tillport::http
