// A printer behind the Windows print spooler, written to as a raw job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "escpos/connection.h"
#include "platform/spooler.h"

namespace tillport::escpos {

// A row of PRINTER_STATUS_DICT: the title of a printer's Status value and
// whether a printer in that state can take a receipt.
struct PrinterStatusRow {
  std::uint32_t value;
  const char* title;
  bool usable;
};

// The table in order; rows are looked up by the exact Status value, so a
// value with two or more bits set matches none.
const std::vector<PrinterStatusRow>& printer_status_dict();
const PrinterStatusRow* lookup_printer_status(std::uint32_t status);

// The printer the `printer_names` patterns choose: for each pattern in
// order, and within it each printer in enumeration order, the first printer
// whose name matches (wildcard_match, base/wildcard.h) and whose status row is usable. `debug`
// hears each (printer, status title) pair looked at. Nothing when none qualifies.
std::optional<std::string> choose_spooler_printer(
    const std::vector<std::string>& patterns, const std::vector<platform::PrinterInfo>& printers,
    const std::function<void(const std::string&)>& debug = {});

class SpoolerConnection final : public Connection {
 public:
  // `spooler` must outlive the connection.
  SpoolerConnection(platform::Spooler& spooler, std::string printer_name);
  ~SpoolerConnection() override { close(); }

  // Opens the printer (OpenPrinter). The raw job starts with the first
  // write, so a status query that only opens and closes leaves no empty job
  // in the queue.
  void open() override;
  // Ends the job if one was started, then closes the printer.
  void close() noexcept override;
  bool is_open() const override { return static_cast<bool>(handle_); }
  std::string describe() const override { return "spooler printer " + printer_name_; }
  void write(std::string_view bytes) override;
  // The printer's name, then the title of its Status in the status table
  // ("UNKNOWN: <value>" without a row): "disconnected" for OFFLINE,
  // NOT_AVAILABLE and unknown values, "connected" otherwise. A failing
  // GetPrinter is thrown (printer_info).
  ConnectionStatus query_status() override;

  const std::string& printer_name() const { return printer_name_; }
  // The printer's PRINTER_INFO_2 (GetPrinter); throws SpoolerError (not
  // caught by the status query, as operators see it) when it fails, and
  // ConnectionError when the connection is closed.
  platform::PrinterInfo printer_info();

 private:
  platform::Spooler& spooler_;
  const std::string printer_name_;
  platform::SpoolerHandle handle_;
  bool job_started_ = false;
};

}  // namespace tillport::escpos
