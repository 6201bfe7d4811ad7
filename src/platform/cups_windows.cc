// CUPS on Windows: there is no CUPS client library here. Printers of the
// machine are reached through the spooler (win32print_driver); every
// connection attempt fails, and cups_library_available() says so before
// any is tried.
#include "platform/cups.h"

namespace tillport::platform {

namespace {

constexpr const char* kMissing = "the CUPS client library (libcups) is not available on Windows";

}  // namespace

struct CupsConnection::Watch {};

bool cups_library_available() { return false; }

CupsError::CupsError(int status, const std::string& message) : Error(message), status_(status) {}

CupsConnection CupsConnection::connect_default(Limits) { throw CupsConnectError(kMissing); }

CupsConnection CupsConnection::connect(const std::string&, int, Limits) {
  throw CupsConnectError(kMissing);
}

CupsConnection::CupsConnection(_http_s* http, std::string server,
                               std::unique_ptr<Watch> watch) noexcept
    : http_(http), server_(std::move(server)), watch_(std::move(watch)) {}

CupsConnection::~CupsConnection() { close(); }

CupsConnection::CupsConnection(CupsConnection&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)),
      server_(std::move(other.server_)),
      watch_(std::move(other.watch_)) {}

CupsConnection& CupsConnection::operator=(CupsConnection&& other) noexcept {
  http_ = std::exchange(other.http_, nullptr);
  server_ = std::move(other.server_);
  watch_ = std::move(other.watch_);
  return *this;
}

int CupsConnection::print_files(const std::string&, const std::vector<std::string>&,
                                const std::string&, const CupsOptions&) {
  fail_last();
}

int CupsConnection::print_file(const std::string&, const std::string&, const std::string&,
                               const CupsOptions&) {
  fail_last();
}

std::vector<CupsPrinter> CupsConnection::get_printers() { fail_last(); }

void CupsConnection::close() noexcept { http_ = nullptr; }

void CupsConnection::fail_last() const { throw CupsConnectError(kMissing); }

}  // namespace tillport::platform
