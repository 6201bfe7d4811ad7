#include "plugins/odoo8.h"

#include <cstdio>
#include <mutex>

namespace tillport::plugins {

namespace {

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 cannot reach here (the parser rejects it), but keep the
  // writer from throwing on anything odd.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Serialises whole lines from concurrent log requests.
std::mutex stdout_mutex;

}  // namespace

std::string log_line(const Json& arguments) {
  if (!arguments.is_array()) return text_form(arguments);
  std::string line;
  bool first = true;
  for (const auto& element : arguments) {
    if (!first) line += ' ';
    first = false;
    line += text_form(element);
  }
  return line;
}

void register_odoo8(PluginContext& context) {
  const std::vector<std::string> json_methods = {"POST", "GET", "PUT"};

  context.app.route("/hw_proxy/hello", {"GET"}, [](const http::Request&) {
    return http::text_response(200, "ping");
  });

  context.app.route("/hw_proxy/handshake", json_methods,
                    [](const http::Request&) { return http::jsonrpc_reply(true); });

  DriverRegistry& drivers = context.drivers;
  context.app.route("/hw_proxy/status_json", json_methods, [&drivers](const http::Request& request) {
    const Json& params = request.params();
    Json statuses = Json::object();
    for (const auto& [key, driver] : drivers.entries()) {
      statuses[key] = driver->get_status(params).to_json();
    }
    return http::jsonrpc_reply(std::move(statuses));
  });

  context.app.route("/hw_proxy/log", json_methods, [](const http::Request& request) {
    const Json& params = request.params();
    auto it = params.find("arguments");
    if (it == params.end()) throw Error("The log request has no 'arguments'");
    std::string line = log_line(*it) + "\n";
    std::lock_guard lock(stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return http::jsonrpc_reply(true);
  });
}

}  // namespace tillport::plugins
