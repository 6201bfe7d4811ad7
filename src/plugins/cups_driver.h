// Document printing through CUPS: the client sends a printer's name and a
// whole document in Base64; the document goes to the default CUPS server
// as one job. CupsDriver also lists the server's printers for the status
// request.
//
// Nothing is kept between requests: each print and each status check opens
// its own connection to the server and closes it at the end, on every
// path, and a print's temporary file is gone when its request ends.
//
// Time-outs (platform/cups.h): a status check gives the server
// CupsConnection::kStatusLimits in all, connect included; a print fails
// once the server has been silent for kPrintLimits' silence. A server that
// takes the connection and never answers thus costs a status check a few
// seconds and a print a quarter of a minute, then the connection and the
// temporary file are gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cups.h"
#include "plugins/plugin.h"
#include "plugins/print_request.h"

namespace tillport::plugins {

// An open connection to the CUPS server with the print operations of a
// request. Each gives the job a title ("Tillport" unless given) and passes
// every option in its text form (option_text); `options` is null or an
// object (anything else throws PrintArgumentError). A job the server
// refuses throws platform::CupsError.
class ExtendedCups {
 public:
  explicit ExtendedCups(platform::CupsConnection connection) : connection_(std::move(connection)) {}

  // Decodes `data` (Base64) into a new temporary file of the system's
  // temporary folder, readable by this user only, prints it with
  // printFile, and removes it, whatever happened. Returns the job id.
  // Undecodable data throws tillport::Error.
  int printData(const std::string& printer, std::string_view data,
                const std::string& title = kDefaultTitle, const Json& options = nullptr);

  // Submits one file as a job (cupsPrintFile2); returns the job id.
  int printFile(const std::string& printer, const std::filesystem::path& filename,
                const std::string& title = kDefaultTitle, const Json& options = nullptr);

  // Submits several files as one job (cupsPrintFiles2); returns the job id.
  int printFiles(const std::string& printer, const std::vector<std::filesystem::path>& filenames,
                 const std::string& title = kDefaultTitle, const Json& options = nullptr);

  // The server's printers in its order (CUPS-Get-Printers).
  std::vector<platform::CupsPrinter> getPrinters() { return connection_.get_printers(); }

 private:
  platform::CupsConnection connection_;
};

// `options` as CUPS takes them. Throws PrintArgumentError when it is
// neither null nor an object.
platform::CupsOptions cups_options(const Json& options);

// The word for an IPP printer-state: "Idle", "Printing", "Stopped"; another
// value (none is defined) as its number.
std::string printer_state_word(int state);

class CupsDriver final : public AbstractDriver {
 public:
  // A new connection to the default CUPS server with `limits`, or nothing
  // when it cannot be opened.
  std::optional<ExtendedCups> getConnection(
      platform::CupsConnection::Limits limits = platform::CupsConnection::kPrintLimits);

  // "connected" with one message "<printer> : <state word>" per printer, in
  // the server's order; "disconnected" with "Cups Sever is not running" when
  // the server cannot be reached, and with the message "The CUPS server
  // <host:port> did not answer within <bound>" when it takes the connection
  // but does not answer within kStatusLimits.
  // Another failure of the listing throws.
  DriverStatus get_status(const Json& params) override;

  Json get_vendor_product() const override { return "cups-icon"; }
};

// Registers CupsDriver as "cups" and, unless a plugin loaded earlier serves
// them, the routes /cups/printData and /printers/printData. Reads no
// configuration; the server is libcups' default.
void register_cups_driver(PluginContext& context);

}  // namespace tillport::plugins
