/*
 * Runs a table of query strings through parse_query and compares each full list of decoded pairs.
 */
#include "core/http_query.h"

#include <gtest/gtest.h>

namespace tillport::http {
namespace {

TEST(HttpQueryTest, Parses) {
  struct Case {
    const char* query;
    QueryParams params;
  };
  // Only the first "=" divides a pair, so "x=a=b" gives x the value "a=b". A bare "+" becomes a
  // space, while "%2B" stays a plus, which keeps the base64-like data value intact.
  const std::vector<Case> cases = {
      {"", {}},
      {"printer=Office&title=two+words", {{"printer", "Office"}, {"title", "two words"}}},
      {"data=QUJD%2B%2F%3D&name=%C3%A9", {{"data", "QUJD+/="}, {"name", "\xC3\xA9"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},  // repeats kept in order
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"p=100%&q=%4", {{"p", "100%"}, {"q", "%4"}}},  // '%' without two hex digits stays
      {"x=a=b", {{"x", "a=b"}}},
      {"%41%42=%4a", {{"AB", "J"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query(c.query), c.params) << c.query;
  }
}

}  // namespace
}  // namespace tillport::http
