#include "plugins/win32print_driver.h"

#include <cmath>
#include <iostream>
#include <optional>

#include "base/base64.h"
#include "core/logging.h"
#include "platform/temp_file.h"

namespace tillport::plugins {

namespace {

logging::Logger& plugin_logger() {
  return logging::get_logger("tillport.plugins.win32print_driver");
}

// A value as a condition reads it: false, null, 0, and the empty text,
// list and object are false; everything else is true.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

http::Response printersapi(Win32printDriver& driver, const http::Request& request) {
  std::string printer;
  try {
    const PrintArguments arguments = bind_print_arguments(print_call_of(request));
    printer = arguments.printer;
    return http::jsonrpc_reply(
        driver.printData(arguments.printer, arguments.data, arguments.title, arguments.options));
  } catch (const http::HttpError&) {
    throw;  // a body that does not parse: the HTTP layer's own answer
  } catch (const std::exception& e) {
    plugin_logger().warning("printing on " + (printer.empty() ? "?" : printer) +
                            " failed: " + e.what());
    return print_error_reply(e.what());
  }
}

}  // namespace

namespace {

long long whole_copies(const Json& copies) {
  if (!truthy(copies)) return 1;
  if (copies.is_boolean()) return 1;  // true counts as one
  if (copies.is_number_unsigned()) {
    // Above the range of long long: certainly above the bound.
    return copies.get<unsigned long long>() > static_cast<unsigned long long>(kMaxRawCopies)
               ? kMaxRawCopies + 1
               : copies.get<long long>();
  }
  if (copies.is_number_integer()) return copies.get<long long>();
  if (copies.is_number_float()) {
    const double value = copies.get<double>();
    if (std::floor(value) == value && std::abs(value) < 1e15) return static_cast<long long>(value);
  }
  throw PrintArgumentError("printData: 'copies' must be a whole number, not " +
                           option_text(copies));
}

}  // namespace

long long raw_copies(const Json& copies) {
  const long long count = whole_copies(copies);
  if (count > kMaxRawCopies) {
    throw PrintArgumentError("printData: 'copies' must be at most " +
                             std::to_string(kMaxRawCopies) + ", not " + option_text(copies));
  }
  return count;
}

DriverStatus Win32printDriver::get_status(const Json&) {
  return {"connected", spooler_.enum_printer_names()};
}

int Win32printDriver::printData(const std::string& printer, const std::string& data,
                                const std::string& title, const Json& options) {
  if (!options.is_null() && !options.is_object()) {
    throw PrintArgumentError("printData: 'options' must be a map, not " + option_text(options));
  }
  if (options.is_object() && truthy(options.value("raw", Json(nullptr)))) {
    const long long copies = raw_copies(options.value("copies", Json(nullptr)));
    for (long long sent = 0; sent < copies; ++sent) {
      const int result = printRaw(printer, data, title);
      if (result != 0) return result;
    }
    return 0;
  }
  return printPdf(printer, data);
}

int Win32printDriver::printRaw(const std::string& printer, const std::string& data,
                               const std::string& title) {
  const std::string bytes = base64::decode(data);
  platform::SpoolerHandle handle = spooler_.open_printer(printer);
  spooler_.start_doc(handle, title, "RAW");
  try {
    spooler_.start_page(handle);
    spooler_.write(handle, bytes);
    spooler_.end_page(handle);
  } catch (...) {
    // End the job so the spooler does not keep it open; the first failure
    // is the one to report.
    try {
      spooler_.end_doc(handle);
    } catch (const std::exception& e) {
      plugin_logger().warning(std::string("ending the failed job: ") + e.what());
    }
    throw;
  }
  spooler_.end_doc(handle);
  return 0;
}

int Win32printDriver::printPdf(const std::string& printer, const std::string& data) {
  // Decoded first: data that is not Base64 changes nothing on the machine.
  const std::string document = base64::decode(data);
  MutexLock lock(pdf_mutex_);
  const std::optional<std::string> saved = spooler_.default_printer();
  spooler_.set_default_printer(printer);
  const auto restore = [&] {
    // A machine without a default printer keeps the chosen one: there is
    // no call that sets "none".
    if (saved) spooler_.set_default_printer(*saved);
  };
  try {
    platform::TempFile file =
        platform::TempFile::create("tillport-", ".pdf", platform::TempFile::OnClose::keep);
    file.write(document);
    // Closed before the shell starts the printing application, which may
    // open it at once.
    file.close();
    spooler_.shell_print(file.path().parent_path().string(), file.path().filename().string());
  } catch (...) {
    try {
      restore();
    } catch (const std::exception& e) {
      plugin_logger().error(std::string("putting back the default printer: ") + e.what());
    }
    throw;
  }
  restore();
  return 0;
}

void register_win32print_driver(PluginContext& context) {
  if (context.facilities.spooler == nullptr) {
    std::cout << "WIN32: the Windows print spooler and shell interfaces (winspool, shell32): "
                 "library not installed"
              << std::endl;
    return;
  }
  auto driver = std::make_shared<Win32printDriver>(*context.facilities.spooler);
  context.drivers.add("win32print", driver);
  const bool routes = add_print_routes(context.app, [driver](const http::Request& request) {
    return printersapi(*driver, request);
  });
  if (!routes) {
    plugin_logger().info("the document-printing routes are served by a plugin loaded earlier");
  }
}

}  // namespace tillport::plugins
