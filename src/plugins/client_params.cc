#include "plugins/client_params.h"

#include <string>

namespace tillport::plugins {

const http::Json& client_params(const http::Request& request) {
  if (!request.declared_json()) {
    throw http::HttpError(400, "The request body is not declared JSON (Content-Type)");
  }
  const http::Json& body = request.json();  // HttpError(400) when it does not parse
  if (!body.is_object()) throw http::HttpError(400, "The JSON body is not an object");
  const auto params = body.find("params");
  if (params == body.end()) throw http::HttpError(400, "The JSON body has no params");
  if (!params->is_object()) throw http::HttpError(400, "params is not an object");
  return *params;
}

const http::Json& client_param(const http::Request& request, std::string_view name) {
  const http::Json& params = client_params(request);
  const auto it = params.find(name);
  if (it == params.end()) {
    throw http::HttpError(400, "The request has no '" + std::string(name) + "'");
  }
  return *it;
}

}  // namespace tillport::plugins
