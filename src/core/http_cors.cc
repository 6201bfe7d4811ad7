#include "core/http_cors.h"

#include <algorithm>

#include "core/http_text.h"

namespace tillport::http {
using detail::iequals;
using detail::trim;

CorsPolicy::CorsPolicy(std::string_view origins) {
  for (const std::string& piece : text::split_at_commas(origins)) {
    const std::string_view entry = trim(piece);
    if (entry == "*") {
      any_ = true;
    } else if (!entry.empty()) {
      origins_.emplace_back(entry);
    }
  }
}

bool CorsPolicy::allows(std::string_view origin) const {
  if (origin.empty()) return false;
  if (any_) return true;
  return std::any_of(origins_.begin(), origins_.end(),
                     [&](const std::string& allowed) { return iequals(allowed, origin); });
}

bool CorsPolicy::is_preflight(const Request& request) {
  return request.method == "OPTIONS" && !request.header("Origin").empty() &&
         !request.header("Access-Control-Request-Method").empty();
}

bool CorsPolicy::allow_origin(const Request& request, Response& response) const {
  const std::string_view origin = request.header("Origin");
  if (!allows(origin)) return false;
  if (any_) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  } else {
    // The answer names one origin, so caches must keep one copy per origin.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    response.headers.emplace_back("Vary", "Origin");
  }
  return true;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  allow_origin(request, response);
}

Response CorsPolicy::preflight(const Request& request,
                               const std::vector<std::string>& methods) const {
  Response response = text_response(204, "", "");
  if (!allow_origin(request, response)) return response;
  std::string listed;
  for (const std::string& method : methods) {
    if (!listed.empty()) listed += ", ";
    listed += method;
  }
  response.headers.emplace_back("Access-Control-Allow-Methods", listed);
  response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  if (iequals(request.header("Access-Control-Request-Private-Network"), "true")) {
    response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return response;
}

}  // namespace tillport::http
