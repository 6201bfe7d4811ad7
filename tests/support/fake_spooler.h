// A Windows print spooler in memory: a list of printers with statuses that
// a test can change at any time, a log of every call, the jobs sent, and
// failures on demand.
//
//   FakeSpooler spooler;
//   spooler.add_printer("EPSON TM-T20", 0);
//   ... code under test prints through `spooler` ...
//   EXPECT_THAT(spooler.calls(), ElementsAre("OpenPrinter EPSON TM-T20",
//       "StartDocPrinter Receipt RAW", "StartPagePrinter", "WritePrinter 42",
//       "EndPagePrinter", "EndDocPrinter", "ClosePrinter"));
//
// It is stricter than it needs to be to run a job, so that mistakes of
// framing show in tests: a second StartDocPrinter before EndDocPrinter, a
// page outside a document, a page ended twice, a write or EndDocPrinter
// outside a document, and any call on a closed handle or one of another
// spooler throw SpoolerError. Like the spooler, it compares printer names
// without regard to (ASCII) case and lets a job be written without pages.
//
// Threads: every member may be called from any thread (one lock guards
// all), so a test may change a status while a worker prints.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace tillport::test {

class FakeSpooler final : public platform::Spooler {
 public:
  // Win32 error codes the fake reports.
  static constexpr std::uint32_t kErrorInvalidHandle = 6;           // ERROR_INVALID_HANDLE
  static constexpr std::uint32_t kErrorInvalidPrinterName = 1801;   // ERROR_INVALID_PRINTER_NAME
  static constexpr std::uint32_t kErrorInvalidPrinterState = 1906;  // ERROR_INVALID_PRINTER_STATE

  // The calls that fail_next() can make fail.
  enum class Call {
    enum_printers,  // both levels
    open_printer,
    get_printer,
    start_doc,
    start_page,
    write,
    end_page,
    end_doc,
    default_printer,
    set_default_printer,
    shell_print,
  };

  // One StartDocPrinter ... EndDocPrinter.
  struct Job {
    std::string printer;  // as opened
    std::string document_name;
    std::string datatype;
    std::string data;    // every byte written, in order
    int pages = 0;       // pages started
    bool ended = false;  // EndDocPrinter was called (false: closed or left mid-job)
  };

  // One shell_print(), with the machine's default printer at that moment.
  struct ShellPrint {
    std::string directory;
    std::string file_name;
    std::optional<std::string> default_printer;
  };

  // Adds a printer at the end of the enumeration order.
  void add_printer(std::string name, std::uint32_t status = 0, std::string port_name = "USB001",
                   std::string driver_name = "Generic / Text Only");
  // Changes a printer's status; throws std::invalid_argument for an unknown name.
  void set_status(const std::string& name, std::uint32_t status);
  // Removes a printer; open handles of it then fail GetPrinter.
  void remove_printer(const std::string& name);

  // The machine's default printer as default_printer() reports it.
  void set_default(std::optional<std::string> name);

  // The next call of that kind throws SpoolerError with `code` (and
  // `message`, or a text naming the call and code), having done nothing.
  // It is still logged.
  void fail_next(Call call, std::uint32_t code, std::string message = {});

  // Every call made, in order, as "<Win32 name>[ <arguments>]":
  // "EnumPrinters 2", "EnumPrinters 5", "OpenPrinter <name>", "GetPrinter",
  // "StartDocPrinter <document> <datatype>", "StartPagePrinter",
  // "WritePrinter <byte count>", "EndPagePrinter", "EndDocPrinter",
  // "ClosePrinter", "GetDefaultPrinter", "SetDefaultPrinter <name>",
  // "ShellExecute print <directory> <file>". Failed calls are logged too.
  std::vector<std::string> calls() const;
  void clear_calls();

  std::vector<Job> jobs() const;  // in the order they were started
  std::vector<ShellPrint> shell_prints() const;
  int open_handles() const;  // printers opened and not yet closed

  std::vector<platform::PrinterInfo> enum_printers() override;
  std::vector<std::string> enum_printer_names() override;
  platform::SpoolerHandle open_printer(const std::string& name) override;
  platform::PrinterInfo get_printer(platform::SpoolerHandle& printer) override;
  void start_doc(platform::SpoolerHandle& printer, const std::string& document_name,
                 const std::string& datatype) override;
  void start_page(platform::SpoolerHandle& printer) override;
  void write(platform::SpoolerHandle& printer, std::string_view bytes) override;
  void end_page(platform::SpoolerHandle& printer) override;
  void end_doc(platform::SpoolerHandle& printer) override;
  void close_printer(platform::SpoolerHandle& printer) noexcept override;
  std::optional<std::string> default_printer() override;
  void set_default_printer(const std::string& name) override;
  void shell_print(const std::string& directory, const std::string& file_name) override;

 private:
  struct Open {
    std::string printer;             // the name as opened
    std::optional<std::size_t> job;  // index into jobs_ while a document is open
    bool in_page = false;
  };

  // All below: mutex_ held.
  void log_locked(std::string call);
  void maybe_fail_locked(Call call, const char* name);
  Open& open_locked(platform::SpoolerHandle& printer, const char* name);
  std::vector<platform::PrinterInfo>::iterator find_locked(const std::string& name);

  mutable std::mutex mutex_;  // guards every field below
  std::vector<platform::PrinterInfo> printers_;
  std::optional<std::string> default_printer_;
  std::map<Call, std::pair<std::uint32_t, std::string>> failures_;
  std::vector<std::string> calls_;
  std::vector<Job> jobs_;
  std::vector<ShellPrint> shell_prints_;
  std::map<std::uintptr_t, Open> open_;  // by handle value
  std::uintptr_t next_handle_ = 1;
};

}  // namespace tillport::test
