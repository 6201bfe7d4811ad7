/*
 * Reads a printData call out of an HTTP request and binds it to parameters much as a Python call
 * does. print_call_of gathers positional and named arguments from the body and the query string;
 * bind_print_arguments then assigns them to the four parameters and throws PrintArgumentError when
 * they do not fit. The remaining functions turn option values and errors into text and put one
 * handler on the print routes.
 */
#include "plugins/print_request.h"

#include <array>
#include <string_view>

#include "core/http_query.h"

namespace tillport::plugins {

namespace {

// This is the positional order. bind_print_arguments uses the indexes 0 to 3 directly, so both
// must change together.
constexpr std::array<std::string_view, 4> kParameters = {"printer", "data", "title", "options"};

std::string text_argument(const Json& value, std::string_view name) {
  if (!value.is_string()) {
    throw PrintArgumentError("printData: '" + std::string(name) + "' must be a text, not " +
                             value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return value.get<std::string>();
}

}  // namespace

PrintCall print_call_of(const http::Request& request) {
  PrintCall call;
  if (request.declared_json() && !request.body.empty()) {
    const Json& body = request.json();
    if (body.is_object() && !body.empty()) {
      if (const auto args = body.find("args"); args != body.end()) {
        if (!args->is_array()) throw PrintArgumentError("printData: 'args' must be a list");
        call.args = *args;
      }
      if (const auto kwargs = body.find("kwargs"); kwargs != body.end()) {
        if (!kwargs->is_object()) throw PrintArgumentError("printData: 'kwargs' must be an object");
        call.kwargs = *kwargs;
      }
    }
  }
  const http::QueryParams query = http::parse_query(request.query);
  if (!query.empty()) {
    // A query string replaces the named arguments of the body as a whole, while args stay. The
    // first of two equal names wins: title=a&title=b gives a.
    call.kwargs = Json::object();
    for (const auto& [name, value] : query) {
      if (!call.kwargs.contains(name)) call.kwargs[name] = value;
    }
  }
  return call;
}

PrintArguments bind_print_arguments(const PrintCall& call) {
  if (call.args.size() > kParameters.size()) {
    throw PrintArgumentError(
        "printData takes at most 4 arguments (printer, data, title, "
        "options), " +
        std::to_string(call.args.size()) + " given");
  }
  // Pointers into call, with null for a parameter not given; the checks below rely on that null.
  std::array<const Json*, kParameters.size()> bound{};
  for (std::size_t i = 0; i < call.args.size(); ++i) bound[i] = &call.args[i];
  for (const auto& [name, value] : call.kwargs.items()) {
    std::size_t at = 0;
    while (at < kParameters.size() && kParameters[at] != name) ++at;
    if (at == kParameters.size()) {
      throw PrintArgumentError("printData got an unexpected argument '" + name + "'");
    }
    // Catches a parameter given both by position and by name, such as args ["p1"] with kwargs
    // {"printer": "p2"}.
    if (bound[at] != nullptr) {
      throw PrintArgumentError("printData got two values for the argument '" + name + "'");
    }
    bound[at] = &value;
  }
  // Only the first two, printer and data, are required.
  for (std::size_t at = 0; at < 2; ++at) {
    if (bound[at] == nullptr) {
      throw PrintArgumentError("printData is missing the argument '" +
                               std::string(kParameters[at]) + "'");
    }
  }
  PrintArguments arguments;
  arguments.printer = text_argument(*bound[0], kParameters[0]);
  arguments.data = text_argument(*bound[1], kParameters[1]);
  if (bound[2] != nullptr) arguments.title = text_argument(*bound[2], kParameters[2]);
  if (bound[3] != nullptr) arguments.options = *bound[3];
  return arguments;
}

std::string option_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

http::Response print_error_reply(const std::string& text) {
  Json body = Json::object();
  body["cups_error"] = "IPPError";
  body["cups_error_status"] = text;
  body["cups_error_description"] = text;
  return http::Response{
      .status = 400,
      .content_type = "application/json",
      .body = body.dump(-1, ' ', false, Json::error_handler_t::replace),
  };
}

bool add_print_routes(http::App& app, const http::Handler& handler) {
  // All paths are checked before the first is added, so either every print route gets this handler
  // or none does.
  for (const char* path : kPrintRoutes) {
    if (app.has_route(path)) return false;
  }
  for (const char* path : kPrintRoutes) app.jsonrpc_route(path, handler);
  return true;
}

}  // namespace tillport::plugins
