/*
 * Finds one field by name in the query string or a form body, splitting the text anew on each call
 * and copying out the first match.
 */
#include "core/http_form.h"

#include "core/http_query.h"
#include "core/http_text.h"

namespace tillport::http {
namespace {

std::optional<std::string> find(const QueryParams& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool form_encoded(const Request& request) {
  std::string_view type = request.header("Content-Type");
  // Parameters are cut off before comparing: "application/x-www-form-urlencoded; charset=UTF-8"
  // still counts.
  type = detail::trim(type.substr(0, type.find(';')));
  return detail::iequals(type, "application/x-www-form-urlencoded");
}

}  // namespace

std::optional<std::string> query_value(const Request& request, std::string_view name) {
  return find(parse_query(request.query), name);
}

std::optional<std::string> form_value(const Request& request, std::string_view name) {
  if (!form_encoded(request)) return std::nullopt;
  return find(parse_query(request.body), name);
}

std::optional<std::string> request_value(const Request& request, std::string_view name) {
  // An empty field in the query ("?a=") is a match too, and the body is then not looked at.
  if (auto value = query_value(request, name)) return value;
  return form_value(request, name);
}

}  // namespace tillport::http
