// The Toledo scale protocol on a serial line: the driver sends the one-byte
// weight request "W" and reads the scale's one framed answer
// (toledo_answer.h has the framing and the grammar).
//
// Line: [scale_driver] port (default /dev/ttyS0) at baudrate (default
// 9600), both read at each connection attempt; 7 data bits, even parity, 1
// stop bit, no flow control. Each byte of an answer is awaited at most 1
// second. poll_interval (seconds, default 0.2) is read once, when the
// driver is built.
//
// Nothing is discarded before a request and nothing is read past the CR
// that ends an answer: bytes the scale sends after it wait in the input
// and count, in the next exchange, as bytes before its STX (a whole older
// frame still waiting is taken as the next answer). Only an exchange that
// ends at the frame bound discards what the line has queued, so that the
// next one starts in step with the scale.
//
// Logging: each matched answer at debug level on logger
// "tillport.plugins.scale_protocols.toledo".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/config.h"
#include "platform/serial.h"
#include "plugins/scale_driver.h"
#include "plugins/scale_protocols/toledo_answer.h"

namespace tillport::plugins {

namespace toledo {
// The longest wait for each byte of an answer.
inline constexpr std::chrono::milliseconds kReadTimeout{1000};
}  // namespace toledo

class ToledoScaleDriver : public AbstractScaleDriver {
 public:
  // Made by make_scale_driver<ToledoScaleDriver>(config, ports). Runs the
  // base's unit check, then reads poll_interval: a value that is not a
  // number (empty included) throws ConfigError. `config` and `ports` must
  // outlive the driver.
  ToledoScaleDriver(Key key, const Config& config, platform::SerialPorts& ports);

  std::chrono::duration<double> poll_interval() const override { return poll_interval_; }

  // The line settings of the next connection attempt: port and baudrate
  // read now, the fixed 7E1 framing. Throws ConfigError for a baudrate that
  // is not a whole number from 1 to 4000000.
  platform::SerialSettings line_settings() const;

  // Opens the port with line_settings(). Throws what the configuration or
  // the serial layer throws.
  std::unique_ptr<platform::SerialPort> establish_connection() override;

  // One exchange, then the answer parsed (toledo::parse_answer).
  ScaleReading acquire_data(platform::SerialPort& connection) override;

  // One exchange: sends the weight request and returns the answer without
  // STX and CR. Throws ScaleConnectionError (the serial failure as its
  // nested cause) when writing or reading fails, ScaleAcquireDataError
  // "read time-out" when no byte comes within a second, and
  // ScaleAcquireDataError when the frame does not end within
  // toledo::kMaxFrameBytes bytes.
  std::string read_raw_data(platform::SerialPort& connection);

  // The last weight the scale sent as a number; 0 until the first. Kept
  // across reconnections. For the polling thread (or a test that has not
  // started the driver).
  double last_weight() const { return last_weight_; }

 private:
  platform::SerialPorts& ports_;
  const std::chrono::duration<double> poll_interval_;
  double last_weight_ = 0.0;
};

}  // namespace tillport::plugins
