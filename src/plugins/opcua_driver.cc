/*
 * Turns a JSON request body into OPC UA writes and a report of their outcome. opcua_write checks
 * the settings, connects, then passes the commands in order to run_command, which converts the
 * value by its datatype word, writes it, reads the node back and files the result under ok or ko.
 * Inside a command, OpcUaError and OpcUaValueError end that command alone; any other standard
 * exception reaches opcua_write and becomes global_error. The route counts the outcomes from the
 * finished report.
 */
#include "plugins/opcua_driver.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/log_text.h"
#include "core/logging.h"
#include "opcua/client.h"
#include "opcua/node_id.h"
#include "opcua/status_codes.h"
#include "platform/private_file.h"
#include "plugins/device_metrics.h"

namespace tillport::plugins {

namespace {

using http::Json;
using opcua::BuiltinType;

constexpr const char* kDefaultUrl = "opc.tcp://localhost:4841";
constexpr double kDefaultTimeoutSeconds = 10;
// The message in read_settings spells this limit out as 86400, so the two must change together.
constexpr double kMaxTimeoutSeconds = 24 * 3600;

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.opcua_driver"); }

// A failure of the whole request: it becomes global_error.
class RequestError : public Error {
 public:
  using Error::Error;
};

// The lists are false here and not empty, so a client can tell a failed request from one without
// commands, which gets two empty lists.
Json failed(const std::string& why) {
  Json report = Json::object();
  report["global_error"] = why;
  report["commands_ok"] = false;
  report["commands_ko"] = false;
  return report;
}

// A value as JSON text for a message. Invalid UTF-8 is replaced so that dump does not throw while
// a failure is being reported, and the limit of 80 keeps a huge value from filling the log.
std::string shown(const Json& value) {
  return text::loggable(value.dump(-1, ' ', false, Json::error_handler_t::replace), 80);
}

template <typename T>
T whole_number(const Json& value, const OpcUaDatatype& datatype) {
  using limits = std::numeric_limits<T>;
  auto out_of_range = [&]() -> OpcUaValueError {
    return OpcUaValueError("The value " + shown(value) + " is out of the range of " +
                           datatype.word + " (" + std::to_string(limits::min()) + " to " +
                           std::to_string(limits::max()) + ")");
  };
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(limits::max())) throw out_of_range();
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // For an unsigned T this stops a negative number before the cast could turn -1 into the type's
    // largest value.
    if (v < 0 && !limits::is_signed) throw out_of_range();
    if (v < 0 && v < static_cast<std::int64_t>(limits::min())) throw out_of_range();
    // Compared as unsigned because int64 cannot hold the maximum of uint64; v is above zero here,
    // so its own cast keeps its value.
    if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(limits::max())) {
      throw out_of_range();
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    // isfinite is needed beside trunc, as an infinity equals its own truncation.
    if (!std::isfinite(v) || std::trunc(v) != v) {
      throw OpcUaValueError("The value " + shown(value) + " is not a whole number, as " +
                            datatype.word + " needs");
    }
    // Bounds as doubles: -2^(n-1) and 2^(n-1) (or 0 and 2^n) are exact.
    double low = static_cast<double>(limits::min());
    // digits leaves out the sign bit: 7 for int8 gives 128, so 127.0 passes and 128.0 does not.
    // The bound is exclusive because 2^64 - 1 has no exact double; it would round up to 2^64 and
    // let that value through to an undefined cast.
    double high_exclusive = std::ldexp(1.0, limits::digits);
    if (v < low || v >= high_exclusive) throw out_of_range();
    return static_cast<T>(v);
  }
  throw OpcUaValueError(std::string(datatype.word) + " takes a number, not " + shown(value));
}

// The shortest decimal that reads back as the same float, so that a Float
// written as 1.1 is reported as 1.1 rather than as the double nearest to it.
double float_as_shown(float f) {
  // to_chars writes no terminating zero, so end is the only mark of where the text stops.
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, f);
  if (error != std::errc{}) return f;
  double out = f;
  std::from_chars(text, end, out);
  return out;
}

// A node id as a command gives it: text, or a number in its text form.
std::string node_id_text(const Json& nodeid) {
  if (nodeid.is_string()) return nodeid.get<std::string>();
  if (nodeid.is_number()) return nodeid.dump();
  throw OpcUaValueError("The node id must be a text or a number, not " + shown(nodeid));
}

// The match is exact, case included. Null stands for an unknown word and for JSON that is not a
// text, so the caller needs a single check.
const OpcUaDatatype* find_datatype(const Json& word) {
  if (!word.is_string()) return nullptr;
  const std::string& text = word.get_ref<const std::string&>();
  for (const OpcUaDatatype& datatype : opcua_datatypes()) {
    if (text == datatype.word) return &datatype;
  }
  return nullptr;
}

// The description of a failure's status code, or "N/A".
std::string error_text(const opcua::OpcUaError& failure) {
  if (failure.status()) {
    // A code that the table does not list falls through to "N/A" as well.
    if (const auto* entry = opcua::find_status_code(*failure.status())) {
      return std::string(entry->description);
    }
  }
  return "N/A";
}

// The request's members once checked, with defaults for those left out. commands points into the
// body given to read_settings, so that body must outlive this object; null means the body had no
// such member, and the connection is still made and closed.
struct Settings {
  std::string url = kDefaultUrl;
  std::chrono::milliseconds timeout{static_cast<long long>(kDefaultTimeoutSeconds * 1000)};
  opcua::ClientOptions client;
  const Json* commands = nullptr;
};

// Runs before the connection is made, so a bad member is refused without reaching the server.
// Members not looked up here are ignored.
Settings read_settings(const Json& body) {
  if (!body.is_object()) throw RequestError("The request body is not a JSON object");
  Settings settings;
  if (auto it = body.find("url"); it != body.end()) {
    if (!it->is_string()) throw RequestError("url must be a text, not " + shown(*it));
    settings.url = it->get<std::string>();
  }
  if (auto it = body.find("timeout"); it != body.end()) {
    // The -1 makes anything but a number fail the range test. Written as a negation, the test
    // would refuse a NaN too, since both comparisons are false for it.
    double seconds = it->is_number() ? it->get<double>() : -1;
    if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) {
      throw RequestError("timeout must be a number of seconds above 0 and at most 86400, not " +
                         shown(*it));
    }
    // Rounded up so that a tiny timeout does not become zero: 0.0001 seconds is 0.1 ms and gives 1
    // ms.
    settings.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  }
  if (auto it = body.find("security"); it != body.end()) {
    if (!it->is_string()) throw RequestError("security must be a text, not " + shown(*it));
    settings.client.security = opcua::parse_security(it->get<std::string>());
  }
  // The first letter alone picks the field to fill, so a further member added to this list would
  // land in password unless it began with u.
  for (const char* member : {"user", "password"}) {
    if (auto it = body.find(member); it != body.end()) {
      // The password itself is never shown.
      if (!it->is_string()) throw RequestError(std::string(member) + " must be a text");
      (member[0] == 'u' ? settings.client.user : settings.client.password) = it->get<std::string>();
    }
  }
  // An empty password counts as none given and passes without a user.
  if (settings.client.user.empty() && !settings.client.password.empty()) {
    throw RequestError("A password was given without a user");
  }
  if (auto it = body.find("commands"); it != body.end()) {
    if (!it->is_array()) throw RequestError("commands must be a list, not " + shown(*it));
    settings.commands = &*it;
  }
  return settings;
}

// One command: its outcome goes to ok or ko. A connection lost on the way
// fails this command like any other failure of its own: what the commands
// before it did stands, and the ones after it fail at once on the closed
// connection.
void run_command(opcua::Client& client, const Json& command, Json& ok, Json& ko) {
  // The caller must have checked that command is a list of three: indexing a const JSON array past
  // its end is undefined.
  const Json& nodeid = command[0];
  auto refuse = [&](const std::string& error) {
    ko.push_back(Json{{"nodeid", nodeid}, {"error", error}});
  };
  try {
    opcua::NodeId node = opcua::parse_node_id(node_id_text(nodeid));
    const OpcUaDatatype* datatype = find_datatype(command[1]);
    if (datatype == nullptr) {
      plugin_logger().info("Unknown datatype " + shown(command[1]) + " for node " + shown(nodeid));
      refuse("N/A");
      return;
    }
    opcua::Variant value = opcua_variant(command[2], *datatype);
    client.write_value(node, value);
    // The report shows the value the server holds after the write, which may differ from the one
    // sent. When the read fails, or gives a type that cannot be reported, the command goes to ko
    // although its write went through.
    ok.push_back(Json{{"nodeid", nodeid}, {"value", opcua_json(client.read_value(node))}});
  } catch (const opcua::OpcUaError& e) {
    plugin_logger().info(std::string("Command on ") + shown(nodeid) + " failed: " + e.what());
    refuse(error_text(e));
  } catch (const OpcUaValueError& e) {
    // No status code: the client hears "N/A", the log says why.
    plugin_logger().info(std::string("Command on ") + shown(nodeid) + " refused: " + e.what());
    refuse("N/A");
  }
}

}  // namespace

const std::vector<OpcUaDatatype>& opcua_datatypes() {
  // The table is never changed once built, so the pointers that find_datatype returns into it stay
  // valid.
  static const std::vector<OpcUaDatatype> table = {
      {"bool", BuiltinType::boolean},   {"sbyte", BuiltinType::sbyte},
      {"byte", BuiltinType::byte},      {"uint16", BuiltinType::uint16},
      {"unint32", BuiltinType::uint32}, {"uint64", BuiltinType::uint64},
      {"int16", BuiltinType::int16},    {"int32", BuiltinType::int32},
      {"int64", BuiltinType::int64},    {"float", BuiltinType::float_},
      {"double", BuiltinType::double_}, {"string", BuiltinType::string},
  };
  return table;
}

// Variant::of gets no type but that of its argument, so each case must convert to the exact C++
// type: an int16 handed over as int32 would go out as a different built-in type.
opcua::Variant opcua_variant(const Json& value, const OpcUaDatatype& datatype) {
  using opcua::Variant;
  switch (datatype.type) {
    case BuiltinType::boolean:
      if (!value.is_boolean()) {
        throw OpcUaValueError("bool takes true or false, not " + shown(value));
      }
      return Variant::of(value.get<bool>());
    case BuiltinType::sbyte:
      return Variant::of(whole_number<std::int8_t>(value, datatype));
    case BuiltinType::byte:
      return Variant::of(whole_number<std::uint8_t>(value, datatype));
    case BuiltinType::int16:
      return Variant::of(whole_number<std::int16_t>(value, datatype));
    case BuiltinType::uint16:
      return Variant::of(whole_number<std::uint16_t>(value, datatype));
    case BuiltinType::int32:
      return Variant::of(whole_number<std::int32_t>(value, datatype));
    case BuiltinType::uint32:
      return Variant::of(whole_number<std::uint32_t>(value, datatype));
    case BuiltinType::int64:
      return Variant::of(whole_number<std::int64_t>(value, datatype));
    case BuiltinType::uint64:
      return Variant::of(whole_number<std::uint64_t>(value, datatype));
    case BuiltinType::float_: {
      if (!value.is_number()) {
        throw OpcUaValueError("float takes a number, not " + shown(value));
      }
      double v = value.get<double>();
      // Only the size is checked: 1e39 is refused, where the cast would be undefined, while 0.1 is
      // rounded to a float without an error.
      if (std::fabs(v) > std::numeric_limits<float>::max()) {
        throw OpcUaValueError("The value " + shown(value) + " is out of the range of float");
      }
      return Variant::of(static_cast<float>(v));
    }
    case BuiltinType::double_:
      if (!value.is_number()) {
        throw OpcUaValueError("double takes a number, not " + shown(value));
      }
      return Variant::of(value.get<double>());
    case BuiltinType::string:
      if (!value.is_string()) {
        throw OpcUaValueError("string takes a text, not " + shown(value));
      }
      return Variant::of(value.get<std::string>());
    // Each row of opcua_datatypes has a case above; this catches a type added to the table without
    // one.
    default:
      throw OpcUaValueError(std::string("No conversion to ") + datatype.word);
  }
}

Json opcua_json(const opcua::Variant& value) {
  // A node without a value is reported as JSON null and not refused. An array of type null does
  // not count as that and goes on to the next check.
  if (value.type == BuiltinType::null && !value.is_array) return nullptr;
  if (!value.has_scalar()) {
    throw OpcUaValueError("The value read back is of built-in type " +
                          std::to_string(static_cast<int>(value.type)) +
                          (value.is_array ? " (an array)" : "") + ", which cannot be reported");
  }
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        // if constexpr compiles just the branch that fits each alternative; with a plain if,
        // float_as_shown would have to accept a text as well.
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else if constexpr (std::is_same_v<T, float>)
          return float_as_shown(v);
        else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t>)
          return static_cast<std::int64_t>(v);
        else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>)
          return static_cast<std::uint64_t>(v);
        else
          return v;
      },
      value.value);
}

// Standard exceptions do not leave this function: they are logged and turned into a report, so the
// route can treat the result alike in both cases.
Json opcua_write(const Json& body, opcua::Connector& connector, const std::string& trusted_folder) {
  try {
    Settings settings = read_settings(body);
    // These two options come from the service and not from the body. They must be set before the
    // move below; settings.commands stays usable after it, as only the client member is given
    // away.
    settings.client.trusted_folder = trusted_folder;
    settings.client.key_privacy = &platform::file_privacy();
    opcua::Client client(settings.url, settings.timeout, connector, std::move(settings.client));
    client.connect();
    Json ok = Json::array();
    Json ko = Json::array();
    if (settings.commands != nullptr) {
      std::size_t number = 0;
      for (const Json& command : *settings.commands) {
        ++number;
        // The shape is checked as the loop reaches each command, so a malformed third one ends the
        // request after the first two have run, and their outcomes are dropped from the report.
        if (!command.is_array() || command.size() != 3) {
          throw RequestError("Command " + std::to_string(number) + " is not a list of three " +
                             "elements (node id, datatype, value): " + shown(command));
        }
        run_command(client, command, ok, ko);
      }
    }
    client.disconnect();
    Json report = Json::object();
    report["global_error"] = false;
    report["commands_ok"] = std::move(ok);
    report["commands_ko"] = std::move(ko);
    return report;
  } catch (const std::exception& e) {
    // The client, if made, has disconnected by now, ignoring any failure.
    plugin_logger().warning(std::string("OPC UA write failed: ") + e.what());
    return failed(e.what());
  }
}

// The folder is read once at start-up and copied into the handler, which runs after this function
// has returned and so cannot refer to the local string.
void register_opcua_driver(PluginContext& context) {
  std::string trusted_folder = context.config.get("opcua_driver", "trusted_folder", "");
  context.app.route(
      "/hw_proxy/opcua_write", {"POST"}, [trusted_folder](const http::Request& request) {
        // This reply has the form of a write report, but it returns before the counters and is not
        // counted.
        if (!request.declared_json()) {
          return http::jsonrpc_reply(failed("The request body is not declared as JSON"));
        }
        // A body declared JSON that does not parse is answered
        // 400 here.
        Json report = opcua_write(request.json(), opcua::tcp_connector(), trusted_folder);
        // global_error is either false or a text, and the lists are arrays only when it is false.
        // The size of a JSON false is 1, so counting the lists of a failed request would add
        // commands that never ran.
        if (report["global_error"].is_string()) {
          device_metrics::count_opcua_writes("request_failed");
        } else {
          device_metrics::count_opcua_writes("ok", report["commands_ok"].size());
          device_metrics::count_opcua_writes("failed", report["commands_ko"].size());
        }
        return http::jsonrpc_reply(std::move(report));
      });
}

}  // namespace tillport::plugins
