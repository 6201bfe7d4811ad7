// Form fields of a request: the query string and a body posted by an HTML
// form (application/x-www-form-urlencoded), as the pages read them. Both
// are split by parse_query (core/http_query.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http_request.h"

namespace tillport::http {

// The first field of `name` in the query string; nothing when absent.
std::optional<std::string> query_value(const Request& request, std::string_view name);

// The first field of `name` in a form body: the body is read only when its
// Content-Type is application/x-www-form-urlencoded. Nothing when absent.
std::optional<std::string> form_value(const Request& request, std::string_view name);

// The query string first, then the form: the first field of `name` found.
std::optional<std::string> request_value(const Request& request, std::string_view name);

}  // namespace tillport::http
