// The spooler on the Win32 API. The wide-character ("W") functions are used
// throughout, so that printer names outside the system's ANSI code page
// survive; texts cross this file's boundary as UTF-8.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the other Win32 headers rely on its types.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <winspool.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace tillport::platform {
namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size) - 1);  // the terminating null
  return out;
}

// The system's text for an error code, without its trailing line break.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "unknown error";
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
  std::string text = narrow(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// code must be read with GetLastError() right after the failed call, before
// anything else can overwrite it.
[[noreturn]] void fail(const char* call, const std::string& printer, DWORD code) {
  std::string what = std::string(call) + " failed";
  if (!printer.empty()) what += " for printer \"" + printer + "\"";
  what += ": error " + std::to_string(code) + ": " + system_message(code);
  throw SpoolerError(what, code);
}

std::wstring widen(const std::string& text, const char* what) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    throw SpoolerError(std::string(what) + " is too long");
  const int length = static_cast<int>(text.size());
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) throw SpoolerError(std::string(what) + " is not valid UTF-8", GetLastError());
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
  return wide;
}

PrinterInfo info_of(const PRINTER_INFO_2W& record) {
  return {narrow(record.pPrinterName), static_cast<std::uint32_t>(record.Status),
          narrow(record.pPortName), narrow(record.pDriverName)};
}

// EnumPrinters of the local printers at `level`: the records are in the
// returned buffer, `count` of them. Asks again while printers appear
// between the size query and the call.
std::vector<BYTE> enumerate(DWORD level, DWORD& count) {
  std::vector<BYTE> buffer;
  for (;;) {
    DWORD needed = 0;
    count = 0;
    if (EnumPrintersW(PRINTER_ENUM_NAME, nullptr, level, buffer.empty() ? nullptr : buffer.data(),
                      static_cast<DWORD>(buffer.size()), &needed, &count)) {
      return buffer;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
      fail("EnumPrinters", {}, error);
    }
    buffer.resize(needed);
  }
}

// COM for the calling thread while ShellExecute runs: shell extensions
// that handle the "print" verb may be COM objects.
class ComScope {
 public:
  ComScope()
      : initialized_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComScope() {
    if (initialized_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_;
};

class WindowsSpooler final : public Spooler {
 public:
  std::vector<PrinterInfo> enum_printers() override {
    DWORD count = 0;
    const std::vector<BYTE> buffer = enumerate(2, count);
    const auto* records = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    std::vector<PrinterInfo> printers;
    printers.reserve(count);
    for (DWORD i = 0; i < count; ++i) printers.push_back(info_of(records[i]));
    return printers;
  }

  std::vector<std::string> enum_printer_names() override {
    DWORD count = 0;
    const std::vector<BYTE> buffer = enumerate(5, count);
    const auto* records = reinterpret_cast<const PRINTER_INFO_5W*>(buffer.data());
    std::vector<std::string> names;
    names.reserve(count);
    for (DWORD i = 0; i < count; ++i) names.push_back(narrow(records[i].pPrinterName));
    return names;
  }

  SpoolerHandle open_printer(const std::string& name) override {
    std::wstring wide = widen(name, "printer name");
    HANDLE handle = nullptr;
    if (!OpenPrinterW(wide.data(), &handle, nullptr)) fail("OpenPrinter", name, GetLastError());
    return SpoolerHandle(*this, reinterpret_cast<std::uintptr_t>(handle));
  }

  PrinterInfo get_printer(SpoolerHandle& printer) override {
    const HANDLE handle = handle_of(printer, "GetPrinter");
    std::vector<BYTE> buffer;
    for (;;) {
      DWORD needed = 0;
      if (GetPrinterW(handle, 2, buffer.empty() ? nullptr : buffer.data(),
                      static_cast<DWORD>(buffer.size()), &needed)) {
        break;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
        fail("GetPrinter", {}, error);
      }
      buffer.resize(needed);
    }
    return info_of(*reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data()));
  }

  void start_doc(SpoolerHandle& printer, const std::string& document_name,
                 const std::string& datatype) override {
    const HANDLE handle = handle_of(printer, "StartDocPrinter");
    std::wstring name = widen(document_name, "document name");
    std::wstring type = widen(datatype, "data type");
    DOC_INFO_1W info{};
    info.pDocName = name.data();
    info.pOutputFile = nullptr;
    // No data type asks for the printer's default one.
    info.pDatatype = type.empty() ? nullptr : type.data();
    if (StartDocPrinterW(handle, 1, reinterpret_cast<LPBYTE>(&info)) == 0) {
      fail("StartDocPrinter", {}, GetLastError());
    }
  }

  void start_page(SpoolerHandle& printer) override {
    if (!StartPagePrinter(handle_of(printer, "StartPagePrinter"))) {
      fail("StartPagePrinter", {}, GetLastError());
    }
  }

  void write(SpoolerHandle& printer, std::string_view bytes) override {
    const HANDLE handle = handle_of(printer, "WritePrinter");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      DWORD written = 0;
      // WritePrinter takes a non-const buffer but only reads it.
      if (!WritePrinter(handle, const_cast<char*>(bytes.data() + done), chunk, &written)) {
        fail("WritePrinter", {}, GetLastError());
      }
      if (written == 0) {
        throw SpoolerError("WritePrinter took nothing: " + std::to_string(done) + " of " +
                           std::to_string(bytes.size()) + " bytes written");
      }
      done += written;
    }
  }

  void end_page(SpoolerHandle& printer) override {
    if (!EndPagePrinter(handle_of(printer, "EndPagePrinter"))) {
      fail("EndPagePrinter", {}, GetLastError());
    }
  }

  void end_doc(SpoolerHandle& printer) override {
    if (!EndDocPrinter(handle_of(printer, "EndDocPrinter"))) {
      fail("EndDocPrinter", {}, GetLastError());
    }
  }

  void close_printer(SpoolerHandle& printer) noexcept override {
    // A handle of another spooler is not ours to close.
    if (printer.spooler() != this) return;
    ClosePrinter(reinterpret_cast<HANDLE>(printer.release()));
  }

  std::optional<std::string> default_printer() override {
    DWORD size = 0;
    std::wstring name;
    for (;;) {
      if (GetDefaultPrinterW(name.empty() ? nullptr : name.data(), &size)) break;
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;  // no default printer
      if (error != ERROR_INSUFFICIENT_BUFFER || size <= name.size()) {
        fail("GetDefaultPrinter", {}, error);
      }
      name.assign(size, L'\0');
    }
    return narrow(name.c_str());
  }

  void set_default_printer(const std::string& name) override {
    const std::wstring wide = widen(name, "printer name");
    if (!SetDefaultPrinterW(wide.c_str())) fail("SetDefaultPrinter", name, GetLastError());
  }

  void shell_print(const std::string& directory, const std::string& file_name) override {
    const std::wstring folder = widen(directory, "directory name");
    const std::wstring file = widen(file_name, "file name");
    const ComScope com;
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"print", file.c_str(), nullptr, folder.c_str(), SW_HIDE);
    // ShellExecute reports failure as a value of 32 or less, an SE_ERR_*
    // code; GetLastError holds the system's own reason.
    const auto code = reinterpret_cast<INT_PTR>(result);
    if (code <= 32) {
      const DWORD error = GetLastError();
      throw SpoolerError("ShellExecute could not print \"" + file_name + "\" (result " +
                             std::to_string(code) + "): error " + std::to_string(error) + ": " +
                             system_message(error),
                         error);
    }
  }

 private:
  HANDLE handle_of(SpoolerHandle& printer, const char* call) {
    if (!printer || printer.spooler() != this) {
      throw SpoolerError(std::string(call) + ": the printer is not open");
    }
    return reinterpret_cast<HANDLE>(printer.get());
  }
};

}  // namespace

Spooler* system_spooler() {
  static WindowsSpooler spooler;
  return &spooler;
}

}  // namespace tillport::platform
