// A connection to a CUPS server through libcups: print jobs of whole
// files, and the server's printers with their states.
//
//   CupsConnection cups = CupsConnection::connect_default(CupsConnection::kPrintLimits);
//   int job = cups.print_file("Office", "/tmp/doc.pdf", "Invoice 12", {{"copies", "2"}});
//
// The default server is the one libcups is configured with, looked up
// afresh on every connect_default(): the CUPS_SERVER environment variable,
// then the user's and the system's client.conf, then the local server.
//
// Time-outs. Every connection carries Limits: connecting, and every wait
// on the server once connected (for it to take the request or the
// document, or to answer), fail when the server stays silent for
// Limits::silence; with Limits::total, everything from the connect on
// fails once that much time has passed, however the server trickles. A
// server that is not listening is reported at once. A status check uses
// kStatusLimits (a few seconds in all), a print kPrintLimits (a longer
// silence, no overall bound: a large document to a slow server keeps
// going while the server takes it). A request that ran out of time throws
// CupsTimeoutError; the connection is then of no further use.
//
// Connections. Every request goes over the connection that this object
// owns, and that connection is closed when the object goes; libcups' own
// per-thread connection to the default server is never used, so nothing
// stays open behind a request, on any path.
//
// Threads. libcups keeps its last error, and its idea of the default
// server, per thread. One connection is used by one thread at a time; any
// number of connections may be open at once on different threads.
//
// Failures. A request the server refuses, or that fails on the way, throws
// CupsError with the IPP status and message libcups reports for it
// (cupsLastError, cupsLastErrorString). A server that cannot be reached
// throws CupsConnectError, one that stops answering CupsTimeoutError.
#pragma once

#include <chrono>
#include <memory>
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

// The server took the connection but did not answer in time (Limits).
class CupsTimeoutError : public CupsConnectError {
 public:
  using CupsConnectError::CupsConnectError;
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

// Whether this build has the CUPS client library. Without it (Windows)
// every connection fails with CupsConnectError. Never throws.
bool cups_library_available();

class CupsConnection {
 public:
  // How long the connection may wait on the server (see above).
  struct Limits {
    std::chrono::milliseconds silence;
    std::chrono::milliseconds total;  // 0: no overall bound
  };
  static constexpr Limits kStatusLimits{std::chrono::milliseconds(1500),
                                        std::chrono::milliseconds(1500)};
  static constexpr Limits kPrintLimits{std::chrono::seconds(15), std::chrono::milliseconds(0)};

  // Connects to the default server (see above).
  static CupsConnection connect_default(Limits limits);
  // Connects to `host` (a name, an address, or a domain socket's path) and
  // `port`.
  static CupsConnection connect(const std::string& host, int port, Limits limits);

  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;
  CupsConnection(CupsConnection&& other) noexcept;
  CupsConnection& operator=(CupsConnection&& other) noexcept;

  // "host:port" as connected to.
  const std::string& server() const { return server_; }

  // Submits the files as one job to the destination `printer`, with a
  // title and options: Create-Job, then one Send-Document per file, the
  // last one marked last. Every file has been sent to the server when this
  // returns. Returns the job id, a positive number. A job the server
  // created but whose documents failed is cancelled.
  int print_files(const std::string& printer, const std::vector<std::string>& files,
                  const std::string& title, const CupsOptions& options);

  // The same for one file, as one Print-Job request.
  int print_file(const std::string& printer, const std::string& file, const std::string& title,
                 const CupsOptions& options);

  // The server's printers and classes in the order it lists them
  // (CUPS-Get-Printers); empty when it has none.
  std::vector<CupsPrinter> get_printers();

 private:
  // What the time-out callback of libcups needs; on the heap, so that its
  // address stays put when the connection moves.
  struct Watch;

  CupsConnection(_http_s* http, std::string server, std::unique_ptr<Watch> watch) noexcept;
  void close() noexcept;
  // Throws for the last request on this thread: CupsTimeoutError when it
  // ran out of time, else CupsError.
  [[noreturn]] void fail_last() const;

  _http_s* http_ = nullptr;  // owned; null once moved from
  std::string server_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace tillport::platform
