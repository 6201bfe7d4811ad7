// Form fields of a request: the query string and a body posted by an HTML
// form (application/x-www-form-urlencoded), as the pages read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_request.h"

namespace tillport::http {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x+y&c=%C3%A9" into its fields, in order, decoding "+" as a
// blank and %XX as the byte XX. A field without "=" has the empty value; a
// "%" not followed by two hexadecimal digits stands for itself; empty
// pieces ("a=1&&b=2") are skipped. Never throws.
FormFields parse_urlencoded(std::string_view text);

// The first field of `name` in the query string; nothing when absent.
std::optional<std::string> query_value(const Request& request, std::string_view name);

// The first field of `name` in a form body: the body is read only when its
// Content-Type is application/x-www-form-urlencoded. Nothing when absent.
std::optional<std::string> form_value(const Request& request, std::string_view name);

// The query string first, then the form: the first field of `name` found.
std::optional<std::string> request_value(const Request& request, std::string_view name);

}  // namespace tillport::http
