// The CUPS connection on libcups.
#include <cups/cups.h>
#include <errno.h>

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// The longest single wait under an overall bound: how late the bound may
// be noticed.
constexpr std::chrono::milliseconds kSlice{250};

double seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// The destination's address as the server takes it in a request.
std::string printer_uri(const std::string& printer) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", printer.c_str());
  return uri;
}

// A job request to `printer` with the attributes every one carries.
ipp_t* job_request(ipp_op_t operation, const std::string& uri) {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// The document's format: what the options say (libcups reads "raw" and
// "document-format"), else left to the server to recognise.
void add_document_format(ipp_t* request, const OptionArray& options) {
  if (options.count() > 0) {
    // Puts document-format first, then the options of the group.
    cupsEncodeOptions2(request, options.count(), options.get(), IPP_TAG_OPERATION);
  } else {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 CUPS_FORMAT_AUTO);
  }
}

}  // namespace

// The bounds of one connection, read by libcups' time-out callback on the
// thread that uses the connection.
struct CupsConnection::Watch {
  Limits limits;
  Clock::time_point deadline;  // with limits.total
  bool timed_out = false;

  // libcups calls this when a wait on the server has lasted its slice: 1
  // waits on, 0 gives up.
  static int keep_waiting(http_t*, void* data) {
    Watch& watch = *static_cast<Watch*>(data);
    if (watch.limits.total.count() > 0 && Clock::now() < watch.deadline) return 1;
    watch.timed_out = true;
    return 0;
  }

  // "1.5 s", "15 s"
  std::string bound_text() const {
    const auto bound = limits.total.count() > 0 ? limits.total : limits.silence;
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds(bound));
    return text;
  }
};

bool cups_library_available() { return true; }

CupsError::CupsError(int status, const std::string& message)
    : Error(status_text(status, message)), status_(status) {}

CupsConnection CupsConnection::connect_default(Limits limits) {
  // Forget what this thread looked up before, so that a changed
  // CUPS_SERVER or client.conf applies from the next connection on. This
  // also closes the thread's own default connection, should anything have
  // opened it.
  cupsSetServer(nullptr);
  return connect(cupsServer(), ippPort(), limits);
}

CupsConnection CupsConnection::connect(const std::string& host, int port, Limits limits) {
  std::string server = host;
  if (host.empty() || host.front() != '/') server += ":" + std::to_string(port);
  auto watch = std::make_unique<Watch>();
  watch->limits = limits;
  watch->deadline = Clock::now() + limits.total;
  const auto connect_within =
      limits.total.count() > 0 ? std::min(limits.silence, limits.total) : limits.silence;
  errno = 0;
  http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(connect_within.count()), nullptr);
  if (http == nullptr) {
    const int error = errno;
    throw CupsConnectError("cannot connect to the CUPS server " + server +
                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  // Under an overall bound every wait is a short slice, so that the bound
  // is checked however the server trickles; otherwise a wait is the whole
  // silence allowed.
  const auto slice = limits.total.count() > 0 ? std::min(kSlice, limits.silence) : limits.silence;
  httpSetTimeout(http, seconds(slice), &Watch::keep_waiting, watch.get());
  return CupsConnection(http, std::move(server), std::move(watch));
}

CupsConnection::CupsConnection(_http_s* http, std::string server,
                               std::unique_ptr<Watch> watch) noexcept
    : http_(http), server_(std::move(server)), watch_(std::move(watch)) {}

void CupsConnection::close() noexcept {
  if (http_ != nullptr) httpClose(std::exchange(http_, nullptr));
}

CupsConnection::~CupsConnection() { close(); }

CupsConnection::CupsConnection(CupsConnection&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)),
      server_(std::move(other.server_)),
      watch_(std::move(other.watch_)) {}

CupsConnection& CupsConnection::operator=(CupsConnection&& other) noexcept {
  if (this != &other) {
    close();
    http_ = std::exchange(other.http_, nullptr);
    server_ = std::move(other.server_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void CupsConnection::fail_last() const {
  if (watch_ && watch_->timed_out) {
    throw CupsTimeoutError("The CUPS server " + server_ + " did not answer within " +
                           watch_->bound_text());
  }
  const ipp_status_t status = cupsLastError();
  const char* message = cupsLastErrorString();
  throw CupsError(status,
                  message != nullptr && *message != '\0' ? message : ippErrorString(status));
}

namespace {

// The job id of a job-creating request's answer, or 0.
int job_id_of(const IppMessage& response) {
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return 0;
  ipp_attribute_t* attr = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  return attr != nullptr ? ippGetInteger(attr, 0) : 0;
}

}  // namespace

int CupsConnection::print_files(const std::string& printer, const std::vector<std::string>& files,
                                const std::string& title, const CupsOptions& options) {
  if (files.size() == 1) return print_file(printer, files.front(), title, options);
  if (files.empty()) throw CupsError(IPP_STATUS_ERROR_BAD_REQUEST, "no file to print");
  const std::string uri = printer_uri(printer);
  const std::string resource = "/printers/" + printer;
  const OptionArray array(options);

  ipp_t* create = job_request(IPP_OP_CREATE_JOB, uri);
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  cupsEncodeOptions2(create, array.count(), array.get(), IPP_TAG_JOB);
  // cupsDoRequest takes the request and frees it.
  const int job = job_id_of(IppMessage(cupsDoRequest(http_, create, resource.c_str())));
  if (job <= 0) fail_last();

  for (std::size_t i = 0; i < files.size(); ++i) {
    ipp_t* send = job_request(IPP_OP_SEND_DOCUMENT, uri);
    ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    add_document_format(send, array);
    ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", i + 1 == files.size() ? 1 : 0);
    const IppMessage sent(cupsDoFileRequest(http_, send, resource.c_str(), files[i].c_str()));
    if (!sent || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
      // A job with part of its documents must not print. The failure is
      // read before the cancel replaces it; a server that stopped
      // answering is not asked again.
      try {
        fail_last();
      } catch (...) {
        if (!watch_->timed_out) cupsCancelJob2(http_, printer.c_str(), job, 0);
        throw;
      }
    }
  }
  return job;
}

int CupsConnection::print_file(const std::string& printer, const std::string& file,
                               const std::string& title, const CupsOptions& options) {
  const OptionArray array(options);
  ipp_t* request = job_request(IPP_OP_PRINT_JOB, printer_uri(printer));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  add_document_format(request, array);
  cupsEncodeOptions2(request, array.count(), array.get(), IPP_TAG_JOB);
  const std::string resource = "/printers/" + printer;
  // cupsDoFileRequest takes the request and frees it.
  const int job =
      job_id_of(IppMessage(cupsDoFileRequest(http_, request, resource.c_str(), file.c_str())));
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
  if (watch_->timed_out) fail_last();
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
