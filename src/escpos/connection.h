// A printer connection: the Sink the encoder writes a job to, opened for
// each job and each status query and closed after it.
//
// Thread rules: one thread at a time (the driver serialises its jobs and
// status queries with one lock).
//
// Failure: open() and write() throw ConnectionError when the device cannot
// be reached (absent, unplugged, refusing data); a write on a connection
// that is not open throws ConnectionError too. close() never throws and
// leaves the connection closed.
#pragma once

#include <string>

#include "core/error.h"
#include "escpos/sink.h"

namespace tillport::escpos {

// A failure of the connection itself, as opposed to one of the job's data.
class ConnectionError : public Error {
 public:
  using Error::Error;
};

class Connection : public Sink {
 public:
  virtual void open() = 0;
  virtual void close() noexcept = 0;
  virtual bool is_open() const = 0;
  // Names the device for messages ("serial /dev/ttyS0", "USB 04b8:0e15").
  virtual std::string describe() const = 0;
};

}  // namespace tillport::escpos
