#include "core/http_request.h"

#include <algorithm>

#include "base/json_depth.h"
#include "core/http_text.h"

namespace tillport::http {
namespace {

using detail::iequals;
using detail::trim;

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool Request::declared_json() const {
  std::string_view type = header("Content-Type");
  type = trim(type.substr(0, type.find(';')));
  constexpr std::string_view kSuffix = "+json";
  return iequals(type, "application/json") ||
         (type.size() > kSuffix.size() &&
          iequals(type.substr(type.size() - kSuffix.size()), kSuffix));
}

const Json& Request::json() const {
  if (parsed_json_) return *parsed_json_;
  if (!declared_json()) {
    throw Error("the request body is not declared as JSON (Content-Type: " +
                std::string(header("Content-Type")) + ")");
  }
  if (json_depth(body) > kMaxJsonDepth) {
    throw HttpError(
        400, "invalid JSON body: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    parsed_json_ = Json::parse(body);
  } catch (const Json::parse_error& e) {
    throw HttpError(400, std::string("invalid JSON body: ") + e.what());
  }
  return *parsed_json_;
}

const Json& Request::params() const {
  const Json& document = json();
  if (!document.is_object()) throw Error("the JSON body is not an object");
  const auto found = document.find("params");
  if (found == document.end()) throw Error("the JSON body has no params");
  if (!found->is_object()) throw Error("params is not an object");
  return *found;
}

Response jsonrpc_reply(Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  Response response;
  response.content_type = "application/json";
  response.body = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

Response text_response(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

const Json& require_param(const Json& params, std::string_view name) {
  const auto it = params.find(name);
  if (it == params.end()) throw Error("The request has no '" + std::string(name) + "'");
  return *it;
}

}  // namespace tillport::http
