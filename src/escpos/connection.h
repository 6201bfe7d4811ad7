// A printer connection: the Sink the encoder writes a job to, opened for
// each job and each status query and closed after it.
//
// Thread rules: one thread at a time (the driver serialises its jobs and
// status queries with one lock).
//
// Failure: open() and write() throw ConnectionError when the device cannot
// be reached (absent, unplugged, refusing data); a write on a connection
// that is not open throws ConnectionError too. A ConnectionError raised for
// a lower failure keeps it as its cause (std::throw_with_nested), so the
// log shows it and cause_of<platform::UsbError>() or
// cause_of<platform::SerialError>() can tell, say, a permission failure from
// an unplugged device. A device that is there but that the system will not
// let this process open fails open() with AccessDeniedError, whose message
// names the device and says how to allow it. close() never throws and
// leaves the connection closed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "escpos/sink.h"

namespace tillport::escpos {

// A failure of the connection itself, as opposed to one of the job's data.
class ConnectionError : public Error {
 public:
  using Error::Error;
};

// The device is there, but this process may not open it: a permission
// missing, not a fault of the device. The message says what to change
// (platform/device_access.h).
class AccessDeniedError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// What a status query found: a status word ("connected", "connecting",
// "disconnected", "error") and lines for people.
struct ConnectionStatus {
  std::string status;
  std::vector<std::string> messages;
};

class Connection : public Sink {
 public:
  virtual void open() = 0;
  virtual void close() noexcept = 0;
  virtual bool is_open() const = 0;
  // Names the device for messages ("serial /dev/ttyS0", "USB 04b8:0e15").
  virtual std::string describe() const = 0;
  // Asks the device how it is, on a connection that is open. Each kind
  // answers what it can learn: a kind that cannot ask is "connected" once
  // open. A failure the kind can put in words is answered as "error" with
  // its message (the connection then closes itself, so the next job opens
  // afresh); anything else is thrown.
  virtual ConnectionStatus query_status() = 0;
};

}  // namespace tillport::escpos
