// The model base of the customer-display library: what every display model
// does to show one message, and the hooks by which a model changes it.
//
// A model is a class derived from AbstractDriver (directly, or from another
// model) that carries two class constants and supplies
// setup_customer_display():
//
//   class BixolonDriver : public AbstractDriver {
//    public:
//     using Parent = AbstractDriver;  // the class it derives from
//     static constexpr std::string_view kName = "bixolon";
//     static constexpr std::array<platform::UsbDeviceId, 3> kVendorIdProductId = {...};
//     using AbstractDriver::AbstractDriver;
//     void setup_customer_display() override;
//   };
//
// and is declared in a ModelRegistry (customer_display/model_registry.h),
// which constructs it through make_model().
//
// One message (send_text) opens the port, writes the set-up command, clears
// the screen, writes the lines with a cursor move between two lines, and
// closes the port, on every path. Every command takes the one path
// cmd_serial_write() -> serial_write(); text lines go to serial_write()
// directly. Nothing is kept open between two messages, so a display that was
// unplugged and plugged in again is reached by the next message.
//
// Threads: a model sends one message at a time (the open port lives in the
// model while a message is sent); it takes no lock. device_name() and the
// other settings are fixed after construction and may be read from any
// thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "customer_display/ascii.h"
#include "device/log.h"
#include "platform/serial.h"

namespace tillport::customer_display {

// The driver configuration map: text keys, values as text. Keys the library
// does not know are ignored; a missing key takes its default below.
using DriverConfig = std::map<std::string, std::string, std::less<>>;

// The serial device; the exact value "auto" asks for a search of the ports.
inline constexpr std::string_view kDeviceNameKey = "customer_display_device_name";
// The line speed in baud, a whole number.
inline constexpr std::string_view kDeviceRateKey = "customer_display_device_rate";
// The read time-out of the port in seconds, a decimal number.
inline constexpr std::string_view kDeviceTimeoutKey = "customer_display_device_timeout";

inline constexpr std::string_view kDefaultDeviceName = "/dev/ttyUSB0";
inline constexpr int kDefaultDeviceRate = 9600;
inline constexpr double kDefaultDeviceTimeout = 0.05;
inline constexpr std::string_view kAutoDeviceName = "auto";

// The texts a port's description must contain (one of them, letter case
// counting) for the "auto" search to take it.
inline constexpr std::string_view kAutoPortMarks[] = {"Serial",   "serial", "Prolific",
                                                      "prolific", "FVDI",   "USB Virtual COM"};

// Where the library's log lines go: debug lines about each step, and the
// error line of a failed message.
using Log = device::Log;

// A configuration value that does not convert: construction fails with it.
class ConfigValueError : public Error {
 public:
  using Error::Error;
};

// What a model is built with besides its configuration map. `serial_ports`
// must outlive the model.
struct ModelEnvironment {
  platform::SerialPorts* serial_ports = nullptr;
  // Nowhere when null. Must outlive the model.
  Log* log = nullptr;
};

// Reads the three keys of `config` (defaults for the missing ones). Throws
// ConfigValueError when the rate is not a whole number in the range of an
// int, or the time-out is not a finite number of seconds up to one hour.
struct PortConfig {
  std::string device_name;
  int device_rate;
  double device_timeout;  // seconds
};
PortConfig read_port_config(const DriverConfig& config);

// The most characters of one line that reach the display: the first ones
// of a longer line; the rest is dropped before it is transliterated. No
// model shows more than a few dozen on a line (20 on the common 2x20 pole
// displays), and transliteration costs grow faster than a line's length,
// so a line sent by mistake (megabytes of text) must not hold the display's
// worker.
inline constexpr std::size_t kMaxLineCharacters = 256;

class AbstractDriver {
 public:
  // Reads the configuration map; opens nothing. A device name "auto" is
  // resolved by make_model() right after construction. Throws
  // ConfigValueError (read_port_config) and Error when the transliterator
  // cannot be made.
  AbstractDriver(const DriverConfig& config, ModelEnvironment environment);
  virtual ~AbstractDriver();
  AbstractDriver(const AbstractDriver&) = delete;
  AbstractDriver& operator=(const AbstractDriver&) = delete;

  // The device opened for every message: the configured one, or what the
  // "auto" search found (empty when it found nothing, so that every message
  // fails when opening).
  const std::string& device_name() const { return device_name_; }
  int device_rate() const { return device_rate_; }
  double device_timeout() const { return device_timeout_; }
  // The port's read time-out in whole milliseconds, rounded up.
  std::chrono::milliseconds read_timeout() const;
  // Whether a message is being sent right now (the port is open).
  bool port_open() const { return serial_ != nullptr; }

  // Shows one message, top line first: opens the port at device_rate()
  // baud, 8 data bits, no parity, one stop bit, no flow control; set-up;
  // display_text(); closes the port. A failure anywhere (the port cannot be
  // opened, a write fails, a cursor position beyond one byte) is logged as
  // "Exception in serial connection: <what>" and thrown on, after the port
  // is closed; bytes already written stay on the display.
  virtual void send_text(const std::vector<std::string>& lines);

  // The model's set-up command, through cmd_serial_write(), and its debug
  // line. Every model supplies it.
  virtual void setup_customer_display() = 0;
  // 0C, the clear-screen byte, through cmd_serial_write().
  virtual void clear_customer_display();
  // With the port open: transliterates every line to ASCII first (its
  // first kMaxLineCharacters characters), then clears the screen and
  // writes each line, moving down between two lines.
  virtual void display_text(const std::vector<std::string>& lines);
  // To the start of the line after `row` (1-based): move_cursor(1, row + 1).
  virtual void move_down(int row);
  // 1F 24 col row, each a single byte (1-based); throws Error when either is
  // outside 1..255, having written nothing.
  virtual void move_cursor(int column, int row);
  // The one path of every command; hands the bytes to serial_write().
  virtual void cmd_serial_write(std::string_view bytes);
  // Writes the bytes to the open port. Throws Error when no port is open
  // and what the port throws.
  virtual void serial_write(std::string_view bytes);

 protected:
  // The "auto" search: the first listed port whose description holds one of
  // kAutoPortMarks, or empty. Logs the list it searched.
  virtual std::string find_auto_device_name();

  void debug(std::string_view message) const { log().debug(message); }
  void error(std::string_view message) const { log().error(message); }
  Log& log() const;
  platform::SerialPorts& serial_ports() const { return *environment_.serial_ports; }
  // The open port; throws Error when none is.
  platform::SerialPort& port();

 private:
  template <typename Model>
  friend std::unique_ptr<Model> make_model(const DriverConfig& config,
                                           ModelEnvironment environment);

  // Runs the "auto" search when the device name asks for it.
  void resolve_port();

  ModelEnvironment environment_;
  std::string device_name_;
  int device_rate_;
  double device_timeout_;
  AsciiTransliterator ascii_;
  std::unique_ptr<platform::SerialPort> serial_;  // open only during send_text
};

// Constructs a model and resolves its port ("auto"), with the model's own
// search. The only way models are made.
template <typename Model>
std::unique_ptr<Model> make_model(const DriverConfig& config, ModelEnvironment environment) {
  auto model = std::make_unique<Model>(config, std::move(environment));
  model->resolve_port();
  return model;
}

}  // namespace tillport::customer_display
