// Cross-origin access for a point-of-sale page served from another origin
// (often over HTTPS, often from the internet) that calls the till.
//
// Policy: every path; the configured origins, or every origin with "*";
// "Content-Type" as the one allowed request header, so JSON bodies pass a
// preflight; and private-network access granted to allowed origins, without
// which a browser refuses a public page's calls to a local address.
// The answer to an origin not allowed carries no CORS headers, so the
// browser withholds it from the page; that such a request is not served at
// all is the guard's part (core/http_guard.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_request.h"

namespace tillport::http {

class CorsPolicy {
 public:
  // No origin allowed.
  CorsPolicy() = default;
  // `origins`: "*", or origins separated by commas, blanks around each
  // ignored (as "https://a.example, https://b.example:8443"). An entry "*"
  // among others allows every origin. Origins compare without letter case.
  explicit CorsPolicy(std::string_view origins);

  bool allows_any() const { return any_; }
  bool allows(std::string_view origin) const;

  // A browser's preflight: OPTIONS with Origin and
  // Access-Control-Request-Method.
  static bool is_preflight(const Request& request);

  // Adds to `response` the headers of an actual (non-preflight) request:
  // Access-Control-Allow-Origin for an allowed Origin, nothing otherwise.
  void decorate(const Request& request, Response& response) const;

  // The answer to a preflight for a path whose route accepts `methods`:
  // 204 with the allowed origin, methods and header (and private-network
  // access when asked) for an allowed origin; 204 without CORS headers for
  // any other origin, which the browser then refuses.
  Response preflight(const Request& request, const std::vector<std::string>& methods) const;

 private:
  // Adds Access-Control-Allow-Origin (and Vary) when the origin is allowed.
  bool allow_origin(const Request& request, Response& response) const;

  bool any_ = false;
  std::vector<std::string> origins_;
};

}  // namespace tillport::http
