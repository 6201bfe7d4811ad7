#include "escpos/spooler_connection.h"

#include <functional>

#include "base/wildcard.h"

namespace tillport::escpos {

const std::vector<PrinterStatusRow>& printer_status_dict() {
  static const std::vector<PrinterStatusRow> rows = {
      {0x0, "AVAILABLE", true},
      {0x1, "PAUSED", false},
      {0x2, "ERROR", false},
      {0x4, "PENDING_DELETION", false},
      {0x8, "PAPER_JAM", false},
      {0x10, "PAPER_OUT", false},
      {0x20, "MANUAL_FEED", false},
      {0x40, "PAPER_PROBLEM", false},
      {0x80, "OFFLINE", false},
      {0x100, "IO_ACTIVE", false},
      {0x200, "BUSY", false},
      {0x400, "PRINTING", true},
      {0x800, "OUTPUT_BIN_FULL", false},
      {0x1000, "NOT_AVAILABLE", false},
      {0x2000, "WAITING", true},
      {0x4000, "PROCESSING", true},
      {0x8000, "INITIALIZING", true},
      {0x10000, "WARMING_UP", true},
      {0x20000, "TONER_LOW", true},
      {0x40000, "NO_TONER", false},
      {0x80000, "PAGE_PUNT", false},
      {0x100000, "USER_INTERVENTION", false},
      {0x200000, "OUT_OF_MEMORY", false},
      {0x400000, "DOOR_OPEN", true},
      {0x800000, "SERVER_UNKNOWN", false},
      {0x1000000, "POWER_SAVE", true},
  };
  return rows;
}

const PrinterStatusRow* lookup_printer_status(std::uint32_t status) {
  for (const auto& row : printer_status_dict()) {
    if (row.value == status) return &row;
  }
  return nullptr;
}

std::optional<std::string> choose_spooler_printer(
    const std::vector<std::string>& patterns, const std::vector<platform::PrinterInfo>& printers,
    const std::function<void(const std::string&)>& debug) {
  for (const auto& pattern : patterns) {
    for (const auto& printer : printers) {
      if (!wildcard_match(pattern, printer.name)) continue;
      const PrinterStatusRow* row = lookup_printer_status(printer.status);
      if (debug) {
        debug("(" + printer.name + ", " +
              (row ? std::string(row->title) + (row->usable ? ", usable" : ", not usable")
                   : std::string("no status row for ") + std::to_string(printer.status)) +
              ")");
      }
      if (row && row->usable) return printer.name;
    }
  }
  return std::nullopt;
}

SpoolerConnection::SpoolerConnection(platform::Spooler& spooler, std::string printer_name)
    : spooler_(spooler), printer_name_(std::move(printer_name)) {}

void SpoolerConnection::open() {
  if (handle_) return;
  try {
    handle_ = spooler_.open_printer(printer_name_);
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
  job_started_ = false;
}

void SpoolerConnection::close() noexcept {
  if (!handle_) return;
  if (job_started_) {
    try {
      spooler_.end_page(handle_);
    } catch (...) {
      // The job ends with the handle anyway.
    }
    try {
      spooler_.end_doc(handle_);
    } catch (...) {
    }
    job_started_ = false;
  }
  handle_.reset();
}

void SpoolerConnection::write(std::string_view bytes) {
  if (!handle_) throw ConnectionError("The printer " + printer_name_ + " is not open");
  try {
    if (!job_started_) {
      spooler_.start_doc(handle_, "Receipt", "RAW");
      job_started_ = true;
      spooler_.start_page(handle_);
    }
    spooler_.write(handle_, bytes);
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
}

platform::PrinterInfo SpoolerConnection::printer_info() {
  if (!handle_) throw ConnectionError("The printer " + printer_name_ + " is not open");
  return spooler_.get_printer(handle_);
}

ConnectionStatus SpoolerConnection::query_status() {
  ConnectionStatus result{"disconnected", {printer_name_}};
  const platform::PrinterInfo info = printer_info();
  const PrinterStatusRow* row = lookup_printer_status(info.status);
  if (row == nullptr) {
    result.messages.push_back("UNKNOWN: " + std::to_string(info.status));
    return result;
  }
  result.messages.push_back(row->title);
  const std::string_view title = row->title;
  if (title != "OFFLINE" && title != "NOT_AVAILABLE") result.status = "connected";
  return result;
}

}  // namespace tillport::escpos
