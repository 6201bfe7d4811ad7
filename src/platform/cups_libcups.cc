// The CUPS connection on libcups.
#include <cups/cups.h>
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cups.h"

namespace tillport::platform {

namespace {

std::string status_text(int status, const std::string& message) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(status));
  return message + " (IPP status " + code + " " +
         ippErrorString(static_cast<ipp_status_t>(status)) + ")";
}

// The failure of the last request on this thread.
[[noreturn]] void fail_last() {
  const ipp_status_t status = cupsLastError();
  const char* message = cupsLastErrorString();
  throw CupsError(status,
                  message != nullptr && *message != '\0' ? message : ippErrorString(status));
}

// Options in libcups' own array, freed with it.
class OptionArray {
 public:
  explicit OptionArray(const CupsOptions& options) {
    for (const auto& [name, value] : options) {
      count_ = cupsAddOption(name.c_str(), value.c_str(), count_, &options_);
    }
  }
  ~OptionArray() { cupsFreeOptions(count_, options_); }
  OptionArray(const OptionArray&) = delete;
  OptionArray& operator=(const OptionArray&) = delete;

  int count() const { return count_; }
  cups_option_t* get() const { return options_; }

 private:
  int count_ = 0;
  cups_option_t* options_ = nullptr;
};

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

}  // namespace

CupsError::CupsError(int status, const std::string& message)
    : Error(status_text(status, message)), status_(status) {}

CupsConnection CupsConnection::connect_default() {
  // Forget what this thread looked up before, so that a changed
  // CUPS_SERVER or client.conf applies from the next connection on.
  cupsSetServer(nullptr);
  return connect(cupsServer(), ippPort());
}

CupsConnection CupsConnection::connect(const std::string& host, int port) {
  std::string server = host;
  if (host.empty() || host.front() != '/') server += ":" + std::to_string(port);
  errno = 0;
  http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(kConnectTimeout.count()), nullptr);
  if (http == nullptr) {
    const int error = errno;
    throw CupsConnectError("cannot connect to the CUPS server " + server +
                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  return CupsConnection(http, std::move(server));
}

CupsConnection::~CupsConnection() {
  if (http_ != nullptr) httpClose(http_);
}

CupsConnection::CupsConnection(CupsConnection&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)), server_(std::move(other.server_)) {}

CupsConnection& CupsConnection::operator=(CupsConnection&& other) noexcept {
  if (this != &other) {
    if (http_ != nullptr) httpClose(http_);
    http_ = std::exchange(other.http_, nullptr);
    server_ = std::move(other.server_);
  }
  return *this;
}

int CupsConnection::print_files(const std::string& printer, const std::vector<std::string>& files,
                                const std::string& title, const CupsOptions& options) {
  std::vector<const char*> names;
  names.reserve(files.size());
  for (const auto& file : files) names.push_back(file.c_str());
  const OptionArray array(options);
  const int job = cupsPrintFiles2(http_, printer.c_str(), static_cast<int>(names.size()),
                                  names.data(), title.c_str(), array.count(), array.get());
  if (job <= 0) fail_last();
  return job;
}

int CupsConnection::print_file(const std::string& printer, const std::string& file,
                               const std::string& title, const CupsOptions& options) {
  const OptionArray array(options);
  const int job = cupsPrintFile2(http_, printer.c_str(), file.c_str(), title.c_str(), array.count(),
                                 array.get());
  if (job <= 0) fail_last();
  return job;
}

std::vector<CupsPrinter> CupsConnection::get_printers() {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kWanted[] = {"printer-name", "printer-state"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // cupsDoRequest takes the request and frees it.
  const IppMessage response(cupsDoRequest(http_, request, "/"));
  const ipp_status_t status = cupsLastError();
  // A server without printers answers "not found".
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return {};
  if (!response || status > IPP_STATUS_OK_CONFLICTING) fail_last();

  std::vector<CupsPrinter> printers;
  ipp_attribute_t* attr = ippFirstAttribute(response.get());
  while (attr != nullptr) {
    while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      attr = ippNextAttribute(response.get());
    }
    if (attr == nullptr) break;
    CupsPrinter printer;
    bool named = false;
    for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER;
         attr = ippNextAttribute(response.get())) {
      const char* name = ippGetName(attr);
      if (name == nullptr) continue;
      if (std::strcmp(name, "printer-name") == 0 && ippGetValueTag(attr) == IPP_TAG_NAME) {
        const char* text = ippGetString(attr, 0, nullptr);
        printer.name = text != nullptr ? text : "";
        named = text != nullptr;
      } else if (std::strcmp(name, "printer-state") == 0 && ippGetValueTag(attr) == IPP_TAG_ENUM) {
        printer.state = ippGetInteger(attr, 0);
      }
    }
    if (named) printers.push_back(std::move(printer));
  }
  return printers;
}

}  // namespace tillport::platform
