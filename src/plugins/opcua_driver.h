// The plugin opcua_driver: POST /hw_proxy/opcua_write writes typed values
// to the nodes of an OPC UA server and reads each back, over one connection
// made for the request and closed before the reply. It registers no driver,
// reads no configuration and keeps nothing between requests.
//
// The request body's top level (not `params`) holds, all optional:
//   url       text    the server (default opc.tcp://localhost:4841)
//   timeout   number  seconds each exchange with the server may take
//                     (default 10; above 0, at most a day)
//   security  text    "" for none; anything that asks for security fails
//                     the request (opcua/client.h, check_security)
//   commands  list    [node id, datatype word, value] each, in order
//
// The reply's `result` is the write report:
//   {"global_error": false | text,
//    "commands_ok": [{"nodeid", "value"}, ...] | false,
//    "commands_ko": [{"nodeid", "error"}, ...] | false}
// A failure to connect, a body or member of the wrong kind, or a command
// that is not a list of three sets global_error, and both lists are false
// (even when some values were written). A command that fails goes to
// commands_ko with the standard's description of the status code its
// failure carries (or "N/A" without one) and the others go on; a
// connection lost during a command is such a failure (BadConnectionClosed,
// BadTimeout...): the commands before it stay in commands_ok, and the ones
// after it fail the same way without being tried on the server.
//
// Values are converted without wrapping: an integer type takes a JSON
// number that is whole and within the type's range, "float" one within
// Float's range, "bool" only true or false, "string" only a text; anything
// else fails that command with "N/A" (the log says why), and nothing is
// written.
//
// Threads: each request runs on its own thread with its own client;
// nothing is shared.
#pragma once

#include "core/http_request.h"
#include "opcua/stream.h"
#include "opcua/types.h"
#include "plugins/plugin.h"

namespace tillport::plugins {

// The datatype words a command may name and the built-in type of each.
// "unint32" is the word for UInt32; "uint32" is not one.
struct OpcUaDatatype {
  const char* word;
  opcua::BuiltinType type;
};
const std::vector<OpcUaDatatype>& opcua_datatypes();

// A JSON value the datatype cannot take as it is.
class OpcUaValueError : public Error {
 public:
  using Error::Error;
};

// The variant of `type` holding `value`; throws OpcUaValueError.
opcua::Variant opcua_variant(const http::Json& value, const OpcUaDatatype& datatype);

// A value read back, as the report shows it. Throws OpcUaValueError for a
// value that is not a single value of one of the twelve types.
http::Json opcua_json(const opcua::Variant& value);

// Runs one request on its body and returns the write report.
// `trusted_folder` holds the PEM certificates of the servers trusted
// without being named in the security text.
http::Json opcua_write(const http::Json& body, opcua::Connector& connector = opcua::tcp_connector(),
                       const std::string& trusted_folder = "");

// Registers /hw_proxy/opcua_write (POST).
void register_opcua_driver(PluginContext& context);

}  // namespace tillport::plugins
