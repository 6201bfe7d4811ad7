/*
 * Turns a print request into a job on the CUPS server, and the server's printer list into a driver
 * status. A print goes from printersapi through getConnection to printData, which writes the
 * decoded document to a temporary file and hands its path to printFile, where cups_options
 * converts the options. A status check uses getConnection with its own limits and then lists the
 * printers. A failed connection comes back as an empty optional, and each caller decides what it
 * means: an Error for a print, a "disconnected" answer for a status.
 */
#include "plugins/cups_driver.h"

#include <iostream>

#include "base/base64.h"
#include "base/log_text.h"
#include "core/logging.h"
#include "platform/temp_file.h"

namespace tillport::plugins {

namespace {

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.cups_driver"); }

// What a print request answers when the server cannot be reached: the
// request fails (500); there is no connection to print on.
constexpr const char* kNotRunning = "Cups Sever is not running";

http::Response printersapi(CupsDriver& driver, const http::Request& request) {
  // Bound before the connection is opened, so arguments that fail to bind end the request without
  // contacting the server.
  const PrintArguments arguments = bind_print_arguments(print_call_of(request));
  std::optional<ExtendedCups> cups = driver.getConnection();
  if (!cups) throw Error(kNotRunning);
  try {
    return http::jsonrpc_reply(
        cups->printData(arguments.printer, arguments.data, arguments.title, arguments.options));
  } catch (const platform::CupsError& e) {
    // Only a CupsError is answered here; the Error for undecodable Base64 leaves the function as
    // it is. The log gets loggable text, the client the message unchanged.
    plugin_logger().warning("printing on " + text::loggable(arguments.printer) +
                            " refused: " + text::loggable(e.what()));
    return print_error_reply(e.what());
  }
}

}  // namespace

platform::CupsOptions cups_options(const Json& options) {
  // Null and an empty object both give an empty list, so leaving the options out is the same as
  // setting none.
  if (options.is_null()) return {};
  if (!options.is_object()) {
    throw PrintArgumentError("printData: 'options' must be a map, not " + option_text(options));
  }
  platform::CupsOptions out;
  out.reserve(options.size());
  for (const auto& [name, value] : options.items()) out.emplace_back(name, option_text(value));
  return out;
}

std::string printer_state_word(int state) {
  switch (state) {
    case 3:
      return "Idle";
    case 4:
      return "Printing";
    case 5:
      return "Stopped";
    default:
      return std::to_string(state);
  }
}

int ExtendedCups::printData(const std::string& printer, std::string_view data,
                            const std::string& title, const Json& options) {
  // Decoded first: data that is not Base64 leaves nothing on disk.
  const std::string document = base64::decode(data);
  platform::TempFile file =
      platform::TempFile::create("tillport-print-", "", platform::TempFile::OnClose::remove);
  file.write(document);
  // libcups is given the path and not this open file, so the writing has to be finished before
  // printFile runs.
  file.close();
  // libcups has sent the whole file to the server when this returns, so
  // the file may go as soon as the object does.
  return printFile(printer, file.path(), title, options);
}

int ExtendedCups::printFile(const std::string& printer, const std::filesystem::path& filename,
                            const std::string& title, const Json& options) {
  return connection_.print_file(printer, filename.string(), title, cups_options(options));
}

int ExtendedCups::printFiles(const std::string& printer,
                             const std::vector<std::filesystem::path>& filenames,
                             const std::string& title, const Json& options) {
  std::vector<std::string> files;
  files.reserve(filenames.size());
  for (const auto& name : filenames) files.push_back(name.string());
  return connection_.print_files(printer, files, title, cups_options(options));
}

std::optional<ExtendedCups> CupsDriver::getConnection(platform::CupsConnection::Limits limits) {
  try {
    return ExtendedCups(platform::CupsConnection::connect_default(limits));
  } catch (const std::exception& e) {
    // The cause is kept only in this debug line, since the caller sees nothing but the empty
    // optional.
    plugin_logger().debug(e.what());
    return std::nullopt;
  }
}

DriverStatus CupsDriver::get_status(const Json&) {
  std::optional<ExtendedCups> cups = getConnection(platform::CupsConnection::kStatusLimits);
  if (!cups) return {"disconnected", {kNotRunning}};
  std::vector<platform::CupsPrinter> printers;
  try {
    printers = cups->getPrinters();
  } catch (const platform::CupsTimeoutError& e) {
    // A hung server is as good as none for the till, and must not fail the
    // statuses of every other device with it.
    plugin_logger().warning(e.what());
    return {"disconnected", {e.what()}};
  }
  DriverStatus status{"connected", {}};
  for (const auto& printer : printers) {
    // A printer "Bar" in state 4 reads "Bar : Printing"; in state 7 it reads "Bar : 7".
    status.messages.push_back(printer.name + " : " + printer_state_word(printer.state));
  }
  return status;
}

void register_cups_driver(PluginContext& context) {
  // Without the library neither the driver nor the routes are added.
  if (!platform::cups_library_available()) {
    std::cout << "CUPS: the CUPS client library (libcups): library not installed" << std::endl;
    return;
  }
  auto driver = std::make_shared<CupsDriver>();
  context.drivers.add("cups", driver);
  // The handler holds its own shared_ptr, so the driver lives at least as long as the route that
  // uses it.
  const bool routes = add_print_routes(context.app, [driver](const http::Request& request) {
    return printersapi(*driver, request);
  });
  // The driver stays registered in this case, so its status is still reported although another
  // plugin prints.
  if (!routes) {
    plugin_logger().info("the document-printing routes are served by a plugin loaded earlier");
  }
}

}  // namespace tillport::plugins
