#include "fake_spooler.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tillport::test {

using platform::PrinterInfo;
using platform::SpoolerError;
using platform::SpoolerHandle;

namespace {

bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

void FakeSpooler::add_printer(std::string name, std::uint32_t status, std::string port_name,
                              std::string driver_name) {
  const std::lock_guard lock(mutex_);
  printers_.push_back({std::move(name), status, std::move(port_name), std::move(driver_name)});
}

void FakeSpooler::set_status(const std::string& name, std::uint32_t status) {
  const std::lock_guard lock(mutex_);
  const auto printer = find_locked(name);
  if (printer == printers_.end()) throw std::invalid_argument("no fake printer " + name);
  printer->status = status;
}

void FakeSpooler::remove_printer(const std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto printer = find_locked(name);
  if (printer != printers_.end()) printers_.erase(printer);
}

void FakeSpooler::set_default(std::optional<std::string> name) {
  const std::lock_guard lock(mutex_);
  default_printer_ = std::move(name);
}

void FakeSpooler::fail_next(Call call, std::uint32_t code, std::string message) {
  const std::lock_guard lock(mutex_);
  failures_[call] = {code, std::move(message)};
}

std::vector<std::string> FakeSpooler::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void FakeSpooler::clear_calls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<FakeSpooler::Job> FakeSpooler::jobs() const {
  const std::lock_guard lock(mutex_);
  return jobs_;
}

std::vector<FakeSpooler::ShellPrint> FakeSpooler::shell_prints() const {
  const std::lock_guard lock(mutex_);
  return shell_prints_;
}

int FakeSpooler::open_handles() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

std::vector<PrinterInfo> FakeSpooler::enum_printers() {
  const std::lock_guard lock(mutex_);
  log_locked("EnumPrinters 2");
  maybe_fail_locked(Call::enum_printers, "EnumPrinters");
  return printers_;
}

std::vector<std::string> FakeSpooler::enum_printer_names() {
  const std::lock_guard lock(mutex_);
  log_locked("EnumPrinters 5");
  maybe_fail_locked(Call::enum_printers, "EnumPrinters");
  std::vector<std::string> names;
  for (const auto& printer : printers_) names.push_back(printer.name);
  return names;
}

SpoolerHandle FakeSpooler::open_printer(const std::string& name) {
  const std::lock_guard lock(mutex_);
  log_locked("OpenPrinter " + name);
  maybe_fail_locked(Call::open_printer, "OpenPrinter");
  if (find_locked(name) == printers_.end()) {
    throw SpoolerError(
        "OpenPrinter failed for printer \"" + name + "\": error 1801: The printer name is invalid.",
        kErrorInvalidPrinterName);
  }
  const std::uintptr_t raw = next_handle_++;
  open_.emplace(raw, Open{name, std::nullopt, false});
  return SpoolerHandle(*this, raw);
}

PrinterInfo FakeSpooler::get_printer(SpoolerHandle& printer) {
  const std::lock_guard lock(mutex_);
  log_locked("GetPrinter");
  const Open& open = open_locked(printer, "GetPrinter");
  maybe_fail_locked(Call::get_printer, "GetPrinter");
  const auto found = find_locked(open.printer);
  if (found == printers_.end()) {
    throw SpoolerError("GetPrinter failed: error 1801: The printer name is invalid.",
                       kErrorInvalidPrinterName);
  }
  return *found;
}

void FakeSpooler::start_doc(SpoolerHandle& printer, const std::string& document_name,
                            const std::string& datatype) {
  const std::lock_guard lock(mutex_);
  log_locked("StartDocPrinter " + document_name + " " + datatype);
  Open& open = open_locked(printer, "StartDocPrinter");
  maybe_fail_locked(Call::start_doc, "StartDocPrinter");
  if (open.job) {
    throw SpoolerError("StartDocPrinter: a document is already started on this handle",
                       kErrorInvalidPrinterState);
  }
  open.job = jobs_.size();
  jobs_.push_back(Job{open.printer, document_name, datatype, {}, 0, false});
}

void FakeSpooler::start_page(SpoolerHandle& printer) {
  const std::lock_guard lock(mutex_);
  log_locked("StartPagePrinter");
  Open& open = open_locked(printer, "StartPagePrinter");
  maybe_fail_locked(Call::start_page, "StartPagePrinter");
  if (!open.job || open.in_page) {
    throw SpoolerError(open.job ? "StartPagePrinter: a page is already started"
                                : "StartPagePrinter: no document is started",
                       kErrorInvalidPrinterState);
  }
  open.in_page = true;
  ++jobs_[*open.job].pages;
}

void FakeSpooler::write(SpoolerHandle& printer, std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  log_locked("WritePrinter " + std::to_string(bytes.size()));
  Open& open = open_locked(printer, "WritePrinter");
  maybe_fail_locked(Call::write, "WritePrinter");
  if (!open.job) {
    throw SpoolerError("WritePrinter: no document is started", kErrorInvalidPrinterState);
  }
  jobs_[*open.job].data.append(bytes);
}

void FakeSpooler::end_page(SpoolerHandle& printer) {
  const std::lock_guard lock(mutex_);
  log_locked("EndPagePrinter");
  Open& open = open_locked(printer, "EndPagePrinter");
  maybe_fail_locked(Call::end_page, "EndPagePrinter");
  if (!open.in_page) {
    throw SpoolerError("EndPagePrinter: no page is started", kErrorInvalidPrinterState);
  }
  open.in_page = false;
}

void FakeSpooler::end_doc(SpoolerHandle& printer) {
  const std::lock_guard lock(mutex_);
  log_locked("EndDocPrinter");
  Open& open = open_locked(printer, "EndDocPrinter");
  maybe_fail_locked(Call::end_doc, "EndDocPrinter");
  if (!open.job) {
    throw SpoolerError("EndDocPrinter: no document is started", kErrorInvalidPrinterState);
  }
  jobs_[*open.job].ended = true;
  open.job.reset();
  open.in_page = false;
}

void FakeSpooler::close_printer(SpoolerHandle& printer) noexcept {
  if (printer.spooler() != this) return;
  const std::lock_guard lock(mutex_);
  calls_.emplace_back("ClosePrinter");
  open_.erase(printer.release());
}

std::optional<std::string> FakeSpooler::default_printer() {
  const std::lock_guard lock(mutex_);
  log_locked("GetDefaultPrinter");
  maybe_fail_locked(Call::default_printer, "GetDefaultPrinter");
  return default_printer_;
}

void FakeSpooler::set_default_printer(const std::string& name) {
  const std::lock_guard lock(mutex_);
  log_locked("SetDefaultPrinter " + name);
  maybe_fail_locked(Call::set_default_printer, "SetDefaultPrinter");
  const auto found = find_locked(name);
  if (found == printers_.end()) {
    throw SpoolerError("SetDefaultPrinter failed for printer \"" + name +
                           "\": error 1801: The printer name is invalid.",
                       kErrorInvalidPrinterName);
  }
  default_printer_ = found->name;
}

void FakeSpooler::shell_print(const std::string& directory, const std::string& file_name) {
  const std::lock_guard lock(mutex_);
  log_locked("ShellExecute print " + directory + " " + file_name);
  maybe_fail_locked(Call::shell_print, "ShellExecute");
  shell_prints_.push_back({directory, file_name, default_printer_});
}

void FakeSpooler::log_locked(std::string call) { calls_.push_back(std::move(call)); }

void FakeSpooler::maybe_fail_locked(Call call, const char* name) {
  const auto failure = failures_.find(call);
  if (failure == failures_.end()) return;
  auto [code, message] = std::move(failure->second);
  failures_.erase(failure);
  if (message.empty()) message = std::string(name) + " failed: error " + std::to_string(code);
  throw SpoolerError(message, code);
}

FakeSpooler::Open& FakeSpooler::open_locked(SpoolerHandle& printer, const char* name) {
  const auto open = printer.spooler() == this ? open_.find(printer.get()) : open_.end();
  if (open == open_.end()) {
    throw SpoolerError(std::string(name) + " failed: error 6: The handle is invalid.",
                       kErrorInvalidHandle);
  }
  return open->second;
}

std::vector<PrinterInfo>::iterator FakeSpooler::find_locked(const std::string& name) {
  return std::find_if(printers_.begin(), printers_.end(),
                      [&](const PrinterInfo& printer) { return same_name(printer.name, name); });
}

}  // namespace tillport::test
