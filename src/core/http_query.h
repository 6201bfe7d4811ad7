// The parameters of a URL's query string, as HTML forms and the client's
// GET requests write them ("a=1&b=two+words&c=%C3%A9").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillport::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// `query` (the target after '?', without it) cut at '&' into name=value
// pairs, in order, names repeated as they come. '+' is a blank and %XX a
// byte, in names and values alike; a '%' not followed by two hex digits
// stays as it is. A piece without '=' is a name with an empty value; empty
// pieces ("a=1&&b=2", a trailing '&') are skipped. The bytes are not
// checked for UTF-8.
QueryParams parse_query(std::string_view query);

}  // namespace tillport::http
