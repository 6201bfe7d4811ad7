// The request form of the two document-printing plugins (CUPS and the
// Windows spooler), which serve the same routes with the same arguments and
// the same error reply.
//
// A request calls printData(printer, data, title = "Tillport", options =
// none) with the positional arguments of its JSON body's `args` and the
// keyword arguments of its `kwargs`; a query string replaces the keyword
// arguments as a whole:
//
//   POST /cups/printData   {"args": ["Office", "JVBERi0..."]}
//   POST /cups/printData   {"kwargs": {"printer": "Office", "data": "...", "options": {"copies":
//   2}}} GET  /cups/printData?printer=Office&data=JVBERi0...&title=Invoice
#pragma once

#include <string>

#include "base/error.h"
#include "core/http_app.h"
#include "plugins/base_driver.h"

namespace tillport::plugins {

// The routes both plugins serve.
inline constexpr const char* kPrintRoutes[] = {"/cups/printData", "/printers/printData"};

inline constexpr const char* kDefaultTitle = "Tillport";

// A call as the request makes it: positional arguments (a JSON array) and
// keyword arguments (a JSON object).
struct PrintCall {
  Json args = Json::array();
  Json kwargs = Json::object();
};

// printData's parameters once the call is bound to them.
struct PrintArguments {
  std::string printer;
  std::string data;  // Base64
  std::string title = kDefaultTitle;
  Json options = nullptr;  // null when not given; otherwise as sent
};

// Arguments that do not fit printData: too many, unknown or repeated
// names, a required one missing, a text that is not a text.
class PrintArgumentError : public Error {
 public:
  using Error::Error;
};

// The call a request makes. A JSON body (declared JSON and not empty) that
// is a non-empty object gives `args` and `kwargs`, each missing being
// none; then a query string with at least one parameter replaces the
// keyword arguments by its parameters, each name with its first value, as
// text. Throws http::HttpError (400) for a declared-JSON body that does not
// parse, and PrintArgumentError when `args` is not a list or `kwargs` not
// an object.
PrintCall print_call_of(const http::Request& request);

// Binds a call to printer, data, title and options by position, then by
// name. Throws PrintArgumentError for more than four positional arguments,
// a name outside the four, a name also given by position, a missing printer
// or data, and a printer, data or title that is not a text.
PrintArguments bind_print_arguments(const PrintCall& call);

// The text a job option's name or value is turned into: a text as it
// stands, a whole number in decimal, true and false as "True" and "False",
// anything else (a fraction, null, a list, an object) in its JSON form.
std::string option_text(const Json& value);

// The reply to a failed print: HTTP 400, without the JSON-RPC envelope,
// {"cups_error": "IPPError", "cups_error_status": text,
//  "cups_error_description": text}.
http::Response print_error_reply(const std::string& text);

// Adds `handler` for the two routes (POST, GET, PUT) where no plugin loaded
// before serves them: the first document-printing plugin loaded answers.
// Returns false, having added nothing, when they are served already.
bool add_print_routes(http::App& app, const http::Handler& handler);

}  // namespace tillport::plugins
