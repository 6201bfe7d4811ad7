// The Windows print spooler, in portable types: listing printers, reading
// a printer's status, sending a raw job, and the machine's default printer.
//
// The calls mirror the Win32 spooler functions one to one (named beside
// each), so that a caller's sequence of calls is the sequence the spooler
// sees. A raw job is framed as
//
//   SpoolerHandle printer = spooler.open_printer(name);  // OpenPrinter
//   spooler.start_doc(printer, "Receipt", "RAW");        // StartDocPrinter
//   spooler.start_page(printer);                         // StartPagePrinter
//   spooler.write(printer, bytes);                       // WritePrinter
//   spooler.end_page(printer);                           // EndPagePrinter
//   spooler.end_doc(printer);                            // EndDocPrinter
//   // ClosePrinter when `printer` is dropped or closed
//
// and a caller that wants the job to end also after a failed write must
// call end_doc itself: the handle's destructor only closes the printer.
//
// Texts. Printer names, document names and data types are UTF-8 here; the
// Windows implementation converts them to the system's wide strings and
// back. Printer names are compared by the spooler without regard to case.
//
// Time-outs. The spooler gives none: each call returns when the spooler
// has done it. Writes go to the spooler's queue, not to the device, so a
// printer that is out of paper does not block them.
//
// Threads. A Spooler may be used from any thread. A SpoolerHandle is used
// by one thread at a time.
//
// Failures throw SpoolerError (a tillport::Error) naming the call, the
// printer where there is one, the system's error code and its text.
//
// On systems without a spooler, system_spooler() is null: callers treat
// that as "this facility is not installed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tillport::platform {

class SpoolerError : public Error {
 public:
  // code: the Win32 error code (GetLastError), 0 when none applies.
  explicit SpoolerError(const std::string& what, std::uint32_t code = 0)
      : Error(what), code_(code) {}

  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// The part of a printer's PRINTER_INFO_2 record that callers use.
struct PrinterInfo {
  std::string name;          // pPrinterName
  std::uint32_t status = 0;  // Status: PRINTER_STATUS_* bits, 0 when idle and ready
  std::string port_name;     // pPortName
  std::string driver_name;   // pDriverName
  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

class Spooler;

// An open printer (the HANDLE of OpenPrinter). Move-only; dropping it, or
// reset(), closes the printer through the spooler that opened it
// (ClosePrinter). A default-constructed or moved-from handle holds nothing.
// The spooler must outlive its handles.
class SpoolerHandle {
 public:
  SpoolerHandle() noexcept = default;
  // For Spooler implementations: takes ownership of `raw`, an open printer
  // of `spooler`. raw == 0 means "none".
  SpoolerHandle(Spooler& spooler, std::uintptr_t raw) noexcept : spooler_(&spooler), raw_(raw) {}
  inline ~SpoolerHandle();

  SpoolerHandle(const SpoolerHandle&) = delete;
  SpoolerHandle& operator=(const SpoolerHandle&) = delete;
  SpoolerHandle(SpoolerHandle&& other) noexcept
      : spooler_(std::exchange(other.spooler_, nullptr)), raw_(std::exchange(other.raw_, 0)) {}
  SpoolerHandle& operator=(SpoolerHandle&& other) noexcept {
    if (this != &other) {
      reset();
      spooler_ = std::exchange(other.spooler_, nullptr);
      raw_ = std::exchange(other.raw_, 0);
    }
    return *this;
  }

  // The system's handle value, still owned by this object; 0 when empty.
  std::uintptr_t get() const noexcept { return raw_; }
  // The spooler that opened it; null when empty.
  Spooler* spooler() const noexcept { return raw_ != 0 ? spooler_ : nullptr; }
  explicit operator bool() const noexcept { return raw_ != 0; }

  // Gives up ownership without closing; the caller now owns the result.
  std::uintptr_t release() noexcept {
    spooler_ = nullptr;
    return std::exchange(raw_, 0);
  }

  // Closes the printer if one is held. Never throws.
  inline void reset() noexcept;

 private:
  Spooler* spooler_ = nullptr;
  std::uintptr_t raw_ = 0;
};

// The spooler facility as plugins see it. Production code uses
// system_spooler(); tests hand a fake. Every call that takes a handle
// throws SpoolerError for an empty handle or one of another spooler.
class Spooler {
 public:
  virtual ~Spooler() = default;

  // The local printers, in the spooler's order, with their status
  // (EnumPrinters, flags PRINTER_ENUM_NAME, no name, level 2). Asking
  // level 2 makes the spooler query each printer's state, which can be slow
  // with network printers; enum_printer_names() does not.
  virtual std::vector<PrinterInfo> enum_printers() = 0;

  // The local printers' names, in the spooler's order (EnumPrinters, flags
  // PRINTER_ENUM_NAME, no name, level 5).
  virtual std::vector<std::string> enum_printer_names() = 0;

  // Opens a printer by name, with default access (OpenPrinter). Throws
  // SpoolerError when there is no such printer or access is denied.
  virtual SpoolerHandle open_printer(const std::string& name) = 0;

  // The printer's record as it is now (GetPrinter, level 2).
  virtual PrinterInfo get_printer(SpoolerHandle& printer) = 0;

  // Starts a job (StartDocPrinter, level 1, no output file). datatype is
  // "RAW" for bytes the printer takes as they are.
  virtual void start_doc(SpoolerHandle& printer, const std::string& document_name,
                         const std::string& datatype) = 0;

  virtual void start_page(SpoolerHandle& printer) = 0;  // StartPagePrinter

  // Hands every byte to the job (WritePrinter, repeated while the spooler
  // takes part of the data). Throws SpoolerError when a call fails or
  // takes nothing; the bytes taken before that stay in the job.
  virtual void write(SpoolerHandle& printer, std::string_view bytes) = 0;

  virtual void end_page(SpoolerHandle& printer) = 0;  // EndPagePrinter
  virtual void end_doc(SpoolerHandle& printer) = 0;   // EndDocPrinter

  // ClosePrinter; empties the handle. Closing an empty handle does
  // nothing. Never throws.
  virtual void close_printer(SpoolerHandle& printer) noexcept = 0;

  // The name of the machine's default printer (GetDefaultPrinter), or
  // nothing when there is none.
  virtual std::optional<std::string> default_printer() = 0;

  // Makes `name` the machine's default printer (SetDefaultPrinter). This is
  // a setting of the whole machine, seen by every program.
  virtual void set_default_printer(const std::string& name) = 0;

  // Asks the shell to print a document file with the application that
  // handles its type (ShellExecute, verb "print", no owner window, no
  // parameters, hidden window). `directory` is the working directory and
  // `file_name` the file's name inside it. Returns once the shell has
  // started the printing application; does not wait for it. Throws
  // SpoolerError when the shell refuses.
  virtual void shell_print(const std::string& directory, const std::string& file_name) = 0;
};

SpoolerHandle::~SpoolerHandle() { reset(); }

void SpoolerHandle::reset() noexcept {
  if (raw_ != 0 && spooler_ != nullptr) spooler_->close_printer(*this);
  spooler_ = nullptr;
  raw_ = 0;
}

// The real spooler of this system, living for the whole process; null on
// systems that have none.
Spooler* system_spooler();

}  // namespace tillport::platform
