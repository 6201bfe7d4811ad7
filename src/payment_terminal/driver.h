// The payment terminal: starts a card or cheque payment on a terminal that
// speaks protocol E+ over a serial line, and tells whether its port is
// present. Knows nothing of HTTP; the telium_driver plugin joins it to the
// service.
//
// One payment, transaction_start(), is one whole exchange on a port opened
// for it alone (8 data bits, no parity, 1 stop bit, no flow control) and
// closed at its end, whatever the outcome. On the wire (POS is this
// driver, T the terminal):
//
//   1  POS -> T  ENQ
//   2  T -> POS  ACK            else: EOT, pause 1 s, back to 1 while
//                               attempts remain (retry count + 1 attempts)
//   3  POS -> T  E+ frame       STX, 34-character message, ETX, LRC; the
//                               line's input is discarded just before it
//   4  T -> POS  ACK            else the payment ends, false, no EOT; once
//                               read, the result is true
//   5  POS -> T  EOT            its failure leaves the result true
//   6  T -> POS  ENQ            optional: its absence ends the exchange
//   7  POS -> T  ACK
//   8  T -> POS  answer         28 bytes, read within one 3-second deadline
//   9  POS -> T  ACK
//  10  T -> POS  EOT
//
// Waits. Every byte expected from the terminal is waited for at most 3 s
// (Timing::byte_wait), and the whole 28-byte answer at most 3 s
// (Timing::answer_wait); a failed handshake attempt then pauses 1 s
// (Timing::retry_pause) after its EOT. So an absent or silent terminal
// costs about 4 s per attempt (one attempt with the default retry count
// 0), ACK to the frame followed by silence costs 3 s after EOT, and a full
// exchange can wait up to about 15 s. transaction_start() blocks its caller
// for all of it.
//
// Outcomes. true means the terminal acknowledged the request frame (step
// 4); what it answers afterwards, or fails to, never turns it back to
// false. Everything after the port is opened is caught and logged, never
// thrown:
//   port cannot be opened, a read or write fails   error "Exception in serial
//                                                  connection: <text>"; false
//                                                  (true once acknowledged)
//   no ACK to ENQ                    warning "Terminal : SAME PLAYER TRY AGAIN"
//                                    per failed attempt; false
//   payment_mode not "card"/"check"  error "The payment mode '<m>' is not
//                                    supported", after the handshake; false
//   currency not in ISO 4217         error "Currency <CODE> is not recognized";
//                                    false
//   amount, payment_mode or currency_iso missing or of the wrong type, or
//   currency_decimals not a whole number or negative
//                                    "Exception in serial connection: ..."; false
//   amount longer than 8 characters  "Exception in serial connection: Wrong
//                                    length for protocol E+"; nothing of the
//                                    frame is written; false
//   no ACK to the frame              nothing more; false
//   no ENQ after EOT                 nothing more; true
//   answer shorter than 28 bytes     "Exception in serial connection: Answer
//                                    has a wrong size", no ACK; true
//   answer with a wrong STX, ETX or LRC
//                                    one error line each; still parsed and
//                                    acknowledged; true
//   answer members differing from the request
//                                    one warning per member; true
// A byte of 0x80 or above from the terminal is a read failure where it is
// read: the exchange ends at once, without EOT or retry. The payment info
// is only examined after the handshake, so a bad one still wakes the
// terminal. The answer is only logged; it never reaches the caller.
//
// Threads. A Driver holds one port, so it runs one payment at a time: a
// transaction_start() that arrives while another runs on the same Driver
// (from any thread) is refused at once, returns false and logs a warning,
// without touching the port; it never waits and then charges the customer
// a second time. get_status() may run on any thread at any time; it opens
// nothing. Construction and the accessors of the configuration are
// thread-safe once built.
//
// Logging. Every line is made printable (device/log.h), so no text from
// the request or the terminal can break a log line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "device/driver_status.h"
#include "device/log.h"
#include "payment_terminal/message.h"
#include "platform/serial.h"

namespace tillport::payment_terminal {

// The keys of the driver configuration map. Every key is optional.
inline constexpr std::string_view kDeviceNameKey = "telium_terminal_device_name";
inline constexpr std::string_view kDeviceRateKey = "telium_terminal_device_rate";
inline constexpr std::string_view kRetryCountKey = "telium_terminal_retry_count";

inline constexpr std::string_view kDefaultDeviceName = "/dev/ttyACM0";
inline constexpr int kDefaultDeviceRate = 9600;
inline constexpr int kDefaultRetryCount = 0;

// The device name that asks for a search of the serial ports.
inline constexpr std::string_view kAutoDeviceName = "auto";
// What the search looks for in a port's description (case-sensitive).
inline constexpr std::array<std::string_view, 2> AUTO_DEVICE_NAMES = {"ttyACM", "Desk500"};

// The text-keyed map the plugin builds from its configuration section.
// Values are texts; the rate and the retry count must be whole numbers.
using ConfigurationMap = std::map<std::string, std::string, std::less<>>;

// A map entry that does not convert (a rate or retry count that is not a
// whole number, a rate below 1, a retry count below 0).
class DriverConfigError : public Error {
 public:
  using Error::Error;
};

// The payment info given to transaction_start() is not JSON text holding
// an object. No port was opened.
class PaymentInfoError : public Error {
 public:
  using Error::Error;
};

// Where the driver's lines go; the plugin hands the service's logger. Calls
// come from whichever thread runs a payment or a status query.
using Log = device::Log;

// The waits of the exchange. Tests shorten them; the service keeps these.
struct Timing {
  std::chrono::milliseconds byte_wait{3000};    // each expected one-byte signal
  std::chrono::milliseconds answer_wait{3000};  // the whole 28-byte answer
  std::chrono::milliseconds retry_pause{1000};  // after a failed handshake attempt
};

// What a Driver reaches outside itself.
struct Environment {
  // Opens and lists the ports; the system's when null. Must outlive the
  // Driver.
  platform::SerialPorts* ports = nullptr;
  // Where the exchange is logged; nowhere when null. Must outlive the
  // Driver.
  Log* log = nullptr;
  Timing timing = {};
};

class Driver {
 public:
  // Reads the three keys (defaults "/dev/ttyACM0", 9600, 0) and, when the
  // device name is "auto", searches the ports once (see
  // find_auto_device_name). Opens nothing. Throws DriverConfigError for a
  // value that does not convert.
  explicit Driver(const ConfigurationMap& config, Environment environment = {});
  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs one payment (file comment). `payment_info` is JSON text holding an
  // object with `amount` (number), `payment_mode` ("card" or "check"),
  // `currency_iso` (ISO 4217 alphabetic code, any case) and optionally
  // `currency_decimals` (whole number from 0, default 2); other members are
  // ignored. Returns true when the terminal acknowledged the request.
  // Throws only for text that is not JSON (nlohmann::json::parse_error) or
  // not an object (PaymentInfoError "payment_info_dict should be a dict"),
  // or nested more than 64 levels deep (PaymentInfoError), before any port
  // is opened.
  bool transaction_start(std::string_view payment_info);

  // Lists the ports: "connected" when one of them is device_name(), by
  // name or as the same device once symbolic links are resolved (a
  // /dev/serial/by-id/... name counts), else "disconnected" with
  // "Available device:" and each port's description (device/ports.h). Sets vendor_product() to
  // "telium_image" or false accordingly. Any thread; opens nothing.
  device::DriverStatus get_status();

  // The status page's icon key: null until the first get_status(), then
  // "telium_image" or false.
  nlohmann::ordered_json vendor_product() const;

  // The payment info turned into the request record, or nothing after
  // logging why the payment mode or the currency is refused. Throws Error
  // for a missing member or one of the wrong type, AmountError for an
  // amount that does not scale to a finite number. Touches no port.
  std::optional<RequestRecord> prepare_data_to_send(const nlohmann::ordered_json& payment_info);

  // Empty when "auto" found no port.
  const std::string& device_name() const { return device_name_; }
  int device_rate() const { return device_rate_; }
  int retry_count() const { return retry_count_; }

 private:
  // The first listed port whose description contains one of
  // AUTO_DEVICE_NAMES, or "" when none does.
  std::string find_auto_device_name();

  // Steps 3 to 8 of a transaction on the open port; `result` becomes true
  // once the terminal acknowledged the frame, and keeps that value when a
  // later step throws.
  void exchange(const nlohmann::ordered_json& payment_info, bool& result);
  bool initialize_msg();
  void send_one_byte_signal(Signal signal);
  bool get_one_byte_answer(Signal expected);
  void send_message(const RequestRecord& data);
  AnswerRecord get_answer_from_terminal(const RequestRecord& data);
  void compare_data_vs_answer(const RequestRecord& data, const AnswerRecord& answer);
  void serial_write(std::string_view text);
  // Reads up to n bytes within `timeout`; throws Error for a byte of 0x80
  // or above.
  std::string serial_read(std::size_t n, std::chrono::milliseconds timeout);

  bool logs(Log::Level level) const { return log_.enabled_for(level); }
  void debug(std::string_view line) { log_.debug(line); }
  void info(std::string_view line) { log_.info(line); }
  void warning(std::string_view line) { log_.warning(line); }
  void error(std::string_view line) { log_.error(line); }

  platform::SerialPorts& ports_;
  Log& log_;
  const Timing timing_;

  std::string device_name_;
  int device_rate_ = kDefaultDeviceRate;
  int retry_count_ = kDefaultRetryCount;

  // Set while a transaction runs, from before its port opens until after
  // the port is closed; whoever sets it owns serial_.
  std::atomic<bool> busy_{false};
  std::unique_ptr<platform::SerialPort> serial_;

  mutable Mutex vendor_product_mutex_;
  nlohmann::ordered_json vendor_product_ TILLPORT_GUARDED_BY(vendor_product_mutex_) = nullptr;
};

}  // namespace tillport::payment_terminal
