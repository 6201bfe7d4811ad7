// Document printing through the Windows spooler: the same routes, request
// form and error reply as the CUPS plugin. A document is printed either as
// raw bytes sent straight to a printer (a RAW spooler job per copy), or as
// a PDF file handed to the application the shell associates with the
// "print" verb, with the machine's default printer switched to the chosen
// one for the length of the call.
#pragma once

#include <string>

#include "base/thread_annotations.h"
#include "platform/spooler.h"
#include "plugins/plugin.h"
#include "plugins/print_request.h"

namespace tillport::plugins {

class Win32printDriver final : public AbstractDriver {
 public:
  // `spooler` outlives the driver.
  explicit Win32printDriver(platform::Spooler& spooler) : spooler_(spooler) {}

  // "connected", with the spooler's printers' names in its order
  // (EnumPrinters level 5). A failure of the enumeration throws.
  DriverStatus get_status(const Json& params) override;

  Json get_vendor_product() const override { return "windows-icon"; }

  // With `options` an object whose `raw` is true (any true value): `copies`
  // raw jobs (missing, null, false or 0 meaning 1, fewer than 1 none, at
  // most kMaxRawCopies), each named `title`. Otherwise the data is printed
  // as a PDF through the shell, and `title` and the other options are not
  // used. Returns 0. Throws on any failure: `options` neither null nor an
  // object, `copies` not a whole number or above kMaxRawCopies (then no job
  // is sent), data that is not Base64, a refused spooler or shell call. The
  // raw jobs sent before a failing one stay printed.
  int printData(const std::string& printer, const std::string& data,
                const std::string& title = kDefaultTitle, const Json& options = nullptr);

  // One RAW job of the decoded data, named `title`. Data that is not
  // Base64 throws before the printer is opened; once a job is started it
  // is ended, and the printer closed, also when a later call fails.
  int printRaw(const std::string& printer, const std::string& data, const std::string& title);

  // Makes `printer` the machine's default, writes the decoded data to a new
  // ".pdf" file of the temporary folder, which stays there, has the shell
  // print it, and makes the previous default printer the default again, on
  // every path once it has been changed. Calls run one at a time: they
  // change a setting of the whole machine.
  int printPdf(const std::string& printer, const std::string& data);

 private:
  platform::Spooler& spooler_;
  // Held for a whole PDF print: the machine's default printer is changed
  // and put back under it.
  Mutex pdf_mutex_;
};

// The most raw jobs one request may send. Each copy is a spooler job of
// its own, so an unbounded count would let one request fill the spooler's
// queue for hours.
inline constexpr long long kMaxRawCopies = 100;

// The number of raw jobs `copies` asks for (see printData). Throws
// PrintArgumentError for a value that is not a whole number or is above
// kMaxRawCopies.
long long raw_copies(const Json& copies);

// Registers Win32printDriver as "win32print" and, unless a plugin loaded
// earlier serves them, the routes /cups/printData and /printers/printData.
// Without the spooler (every system but Windows) it prints the "WIN32: "
// notice and registers nothing. Reads no configuration.
void register_win32print_driver(PluginContext& context);

}  // namespace tillport::plugins
