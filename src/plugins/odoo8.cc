#include "plugins/odoo8.h"

#include <cstdio>

#include "base/log_text.h"
#include "base/thread_annotations.h"

namespace tillport::plugins {

namespace {

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 cannot reach here (the parser rejects it), but keep the
  // writer from throwing on anything odd.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Serialises whole lines from concurrent log requests.
Mutex stdout_mutex;

// The longest part of a client's line that /hw_proxy/log writes: the
// client's debug lines are short; a receipt logged whole is not kept.
constexpr std::size_t kClientLineLimit = 4096;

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
  context.app.route("/hw_proxy/hello", {"GET"},
                    [](const http::Request&) { return http::text_response(200, "ping"); });

  context.app.jsonrpc_route("/hw_proxy/handshake",
                            [](const http::Request&) { return http::jsonrpc_reply(true); });

  DriverRegistry& drivers = context.drivers;
  context.app.jsonrpc_route("/hw_proxy/status_json", [&drivers](const http::Request& request) {
    const Json& params = request.params();
    Json statuses = Json::object();
    for (const auto& [key, status] : drivers.statuses(params)) {
      statuses[key] = status.to_json();
      // Clients from version 13 on read the receipt printer under this
      // name, older ones under "escpos": one query answers both.
      if (key == "escpos") statuses["printer"] = statuses[key];
    }
    return http::jsonrpc_reply(std::move(statuses));
  });

  context.app.jsonrpc_route("/hw_proxy/log", [](const http::Request& request) {
    // Escaped, so that the client's text stays on its one line of the
    // service's output (a line break in it would start a line that reads
    // like the service's own), and cut.
    std::string line = text::loggable(log_line(http::require_param(request.params(), "arguments")),
                                      kClientLineLimit) +
                       "\n";
    MutexLock lock(stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return http::jsonrpc_reply(true);
  });
}

}  // namespace tillport::plugins
