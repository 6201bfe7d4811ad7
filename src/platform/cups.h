// A connection to a CUPS server through libcups: print jobs of whole
// files, and the server's printers with their states.
//
//   CupsConnection cups = CupsConnection::connect_default();
//   int job = cups.print_file("Office", "/tmp/doc.pdf", "Invoice 12", {{"copies", "2"}});
//
// The default server is the one libcups is configured with, looked up
// afresh on every connect_default(): the CUPS_SERVER environment variable,
// then the user's and the system's client.conf, then the local server.
//
// Time-outs. Connecting waits at most kConnectTimeout; a server that is
// not listening is reported at once. Requests on an open connection wait
// as long as libcups does for the server's answer.
//
// Threads. libcups keeps its last error, and its idea of the default
// server, per thread. One connection is used by one thread at a time; any
// number of connections may be open at once on different threads.
//
// Failures. A request the server refuses, or that fails on the way, throws
// CupsError with the IPP status and message libcups reports for it
// (cupsLastError, cupsLastErrorString). A server that cannot be reached
// throws CupsConnectError.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

struct _http_s;  // libcups' http_t

namespace tillport::platform {

// A request the CUPS server refused or that failed: what() reads
// "<message> (IPP status 0x0406 client-error-not-found)".
class CupsError : public Error {
 public:
  CupsError(int status, const std::string& message);
  int status() const noexcept { return status_; }  // the ipp_status_t value

 private:
  int status_;
};

// The server could not be reached.
class CupsConnectError : public Error {
 public:
  using Error::Error;
};

// One printer as CUPS-Get-Printers lists it.
struct CupsPrinter {
  std::string name;  // printer-name
  int state = 0;     // printer-state: 3 idle, 4 processing, 5 stopped
  friend bool operator==(const CupsPrinter&, const CupsPrinter&) = default;
};

// Job options as CUPS takes them: names and values in their text form, in
// order ("copies" = "2", "media" = "A4").
using CupsOptions = std::vector<std::pair<std::string, std::string>>;

class CupsConnection {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{30000};

  // Connects to the default server (see above).
  static CupsConnection connect_default();
  // Connects to `host` (a name, an address, or a domain socket's path) and
  // `port`.
  static CupsConnection connect(const std::string& host, int port);

  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;
  CupsConnection(CupsConnection&& other) noexcept;
  CupsConnection& operator=(CupsConnection&& other) noexcept;

  // "host:port" as connected to.
  const std::string& server() const { return server_; }

  // Submits the files as one job to the destination `printer`, with a
  // title and options (cupsPrintFiles2). Every file has been sent to the
  // server when this returns. Returns the job id, a positive number.
  int print_files(const std::string& printer, const std::vector<std::string>& files,
                  const std::string& title, const CupsOptions& options);

  // The same for one file (cupsPrintFile2).
  int print_file(const std::string& printer, const std::string& file, const std::string& title,
                 const CupsOptions& options);

  // The server's printers and classes in the order it lists them
  // (CUPS-Get-Printers); empty when it has none.
  std::vector<CupsPrinter> get_printers();

 private:
  CupsConnection(_http_s* http, std::string server) noexcept
      : http_(http), server_(std::move(server)) {}

  _http_s* http_ = nullptr;  // owned; null once moved from
  std::string server_;
};

}  // namespace tillport::platform
