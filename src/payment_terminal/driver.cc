#include "payment_terminal/driver.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <thread>

#include "base/json_depth.h"
#include "base/text.h"
#include "device/numbers.h"
#include "device/operation_port.h"
#include "device/ports.h"
#include "payment_terminal/currency.h"

namespace tillport::payment_terminal {

namespace {

using Json = nlohmann::ordered_json;

// A map value as a whole number, or its default when the key is absent.
int map_int(const ConfigurationMap& config, std::string_view key, int fallback, int low) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  const std::optional<long long> value = device::parse_whole_number(it->second);
  if (!value || *value > std::numeric_limits<int>::max() ||
      *value < std::numeric_limits<int>::min()) {
    throw DriverConfigError(std::string(key) + ": '" + device::printable(it->second) +
                            "' is not a whole number");
  }
  if (*value < low) {
    throw DriverConfigError(std::string(key) + ": " + std::to_string(*value) + " is below " +
                            std::to_string(low));
  }
  return static_cast<int>(*value);
}

// A payment info is a flat object. Text nested deeper than this is refused
// before it is parsed: every level costs memory, and the text comes from
// the network.
constexpr std::size_t kMaxPaymentInfoDepth = 64;

// Releases the payment slot when a transaction ends, however it ends.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::atomic<bool>& busy) : busy_(busy) {}
  ~ReleaseOnExit() { busy_.store(false, std::memory_order_release); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// A member of the payment info; throws naming it when absent.
const Json& member(const Json& info, const char* name) {
  auto it = info.find(name);
  if (it == info.end()) throw Error(std::string("The payment info has no '") + name + "'");
  return *it;
}

// A JSON value for a log line: a text as it stands, anything else as JSON.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string describe(const AnswerRecord& answer) {
  std::string out;
  const std::pair<const char*, const std::string*> members[] = {
      {"pos_number", &answer.pos_number},
      {"transaction_result", &answer.transaction_result},
      {"amount_msg", &answer.amount_msg},
      {"payment_mode", &answer.payment_mode},
      {"currency_numeric", &answer.currency_numeric},
      {"private", &answer.private_}};
  for (const auto& [name, value] : members) {
    out += out.empty() ? "{" : ", ";
    out += std::string("'") + name + "': '" + *value + "'";
  }
  return out + "}";
}

}  // namespace

Driver::Driver(const ConfigurationMap& config, Environment environment)
    : ports_(environment.ports ? *environment.ports : platform::system_serial_ports()),
      log_(environment.log ? *environment.log : device::discard_log()),
      timing_(environment.timing) {
  auto name = config.find(kDeviceNameKey);
  device_name_ = name == config.end() ? std::string(kDefaultDeviceName) : name->second;
  device_rate_ = map_int(config, kDeviceRateKey, kDefaultDeviceRate, 1);
  retry_count_ = map_int(config, kRetryCountKey, kDefaultRetryCount, 0);
  if (device_name_ == kAutoDeviceName) device_name_ = find_auto_device_name();
}

Driver::~Driver() = default;

std::string Driver::find_auto_device_name() {
  return device::find_auto_device(device::list_ports(ports_, log_), AUTO_DEVICE_NAMES);
}

nlohmann::ordered_json Driver::vendor_product() const {
  MutexLock lock(vendor_product_mutex_);
  return vendor_product_;
}

device::DriverStatus Driver::get_status() {
  device::DriverStatus status =
      device::port_list_status(device::list_ports(ports_, log_), device_name_);
  nlohmann::ordered_json vendor_product = false;
  if (status.status == "connected") vendor_product = "telium_image";
  MutexLock lock(vendor_product_mutex_);
  vendor_product_ = std::move(vendor_product);
  return status;
}

bool Driver::transaction_start(std::string_view payment_info) {
  if (json_depth(payment_info) > kMaxPaymentInfoDepth) {
    throw PaymentInfoError("payment_info_dict is nested too deep");
  }
  const Json info = Json::parse(payment_info);
  if (!info.is_object()) throw PaymentInfoError("payment_info_dict should be a dict");
  if (logs(Log::Level::debug)) debug("payment_info_dict = " + info.dump());

  // One payment at a time: the second would find the port taken, or worse
  // wait and then charge the customer again.
  if (busy_.exchange(true, std::memory_order_acq_rel)) {
    warning("A payment is already in progress on the payment terminal: this one is refused");
    return false;
  }
  // Declared first, so released last: the slot is free only once the port
  // is closed, and the next payment cannot find the device still held.
  ReleaseOnExit release(busy_);
  device::OperationPort port(serial_, log_, "Closing serial port for payment terminal");

  bool result = false;
  try {
    debug("Opening serial port " + device_name_ + " for payment terminal with baudrate " +
          std::to_string(device_rate_));
    platform::SerialSettings settings;
    settings.device = device_name_;
    settings.baudrate = device_rate_;
    const platform::SerialPort& open = port.open(ports_, settings);
    debug(std::string("Serial port for payment terminal open: ") + (open.is_open() ? "yes" : "no"));
    exchange(info, result);
  } catch (const std::exception& e) {
    error(std::string("Exception in serial connection: ") + e.what());
  }
  return result;
}

void Driver::exchange(const Json& payment_info, bool& result) {
  if (!initialize_msg()) return;
  // From here the terminal has acknowledged ENQ; a refused payment info
  // leaves it without a frame.
  std::optional<RequestRecord> data = prepare_data_to_send(payment_info);
  if (!data) return;
  // Whatever the line still holds (a second ACK to ENQ, a late byte of an
  // earlier exchange) must not be taken for the frame's acknowledgement.
  serial_->flush_input();
  send_message(*data);
  if (!get_one_byte_answer(Signal::ACK)) return;
  // Acknowledged: the terminal has the payment, whether or not the EOT
  // below reaches it. Reporting false now would have the cashier charge
  // again.
  result = true;
  send_one_byte_signal(Signal::EOT);
  info("Now expecting answer from Terminal");
  if (!get_one_byte_answer(Signal::ENQ)) return;
  send_one_byte_signal(Signal::ACK);
  get_answer_from_terminal(*data);
  send_one_byte_signal(Signal::ACK);
  if (get_one_byte_answer(Signal::EOT)) info("Answer received from Terminal");
}

bool Driver::initialize_msg() {
  for (long long attempt = 0; attempt <= retry_count_; ++attempt) {
    send_one_byte_signal(Signal::ENQ);
    if (get_one_byte_answer(Signal::ACK)) return true;
    warning("Terminal : SAME PLAYER TRY AGAIN");
    send_one_byte_signal(Signal::EOT);
    std::this_thread::sleep_for(timing_.retry_pause);
  }
  return false;
}

void Driver::send_one_byte_signal(Signal signal) {
  serial_write(std::string(1, byte_of(signal)));
  if (logs(Log::Level::debug)) {
    debug("Signal " + std::string(signal_name(signal)) + " sent to terminal");
  }
}

bool Driver::get_one_byte_answer(Signal expected) {
  const std::string got = serial_read(1, timing_.byte_wait);
  if (got.size() != 1 || got[0] != byte_of(expected)) return false;
  if (logs(Log::Level::debug)) {
    debug(std::string(signal_name(expected)) + " received from terminal");
  }
  return true;
}

std::optional<RequestRecord> Driver::prepare_data_to_send(const Json& payment_info) {
  RequestRecord data;
  const Json& mode = member(payment_info, "payment_mode");
  if (mode == "check") {
    data.payment_mode = "C";
  } else if (mode == "card") {
    data.payment_mode = "1";
  } else {
    error("The payment mode '" + as_text(mode) + "' is not supported");
    return std::nullopt;
  }

  double decimals = 2;
  if (auto it = payment_info.find("currency_decimals"); it != payment_info.end()) {
    if (!it->is_number()) throw Error("currency_decimals should be a number");
    decimals = it->get<double>();
    // A fractional count of decimals would scale the amount by a power of
    // ten that is no currency's: refused rather than charged.
    if (std::floor(decimals) != decimals) {
      throw Error("currency_decimals should be a whole number");
    }
    // A negative count would divide the amount: 12.5 with -3 decimals
    // becomes a payment of nothing.
    if (decimals < 0) throw Error("currency_decimals should not be negative");
  }
  const double factor = decimals_factor(decimals);

  const Json& iso = member(payment_info, "currency_iso");
  if (!iso.is_string()) throw Error("currency_iso should be a text");
  const std::string code = upper_ascii(iso.get<std::string>());
  std::optional<std::string> numeric = code == "EUR" ? "978" : iso4217_numeric(code);
  if (!numeric) {
    error("Currency " + code + " is not recognized");
    return std::nullopt;
  }
  data.currency_numeric = *numeric;

  const Json& amount = member(payment_info, "amount");
  if (!amount.is_number()) throw Error("amount should be a number");
  data.amount_msg = amount_msg(amount.get<double>(), factor);
  return data;
}

void Driver::send_message(const RequestRecord& data) {
  const std::string message = eplus_message(data);
  debug("Real message to send = " + message);
  if (message.size() != kMessageLength) throw Error("Wrong length for protocol E+");
  serial_write(eplus_frame(message));
  info("Message sent to terminal");
}

AnswerRecord Driver::get_answer_from_terminal(const RequestRecord& data) {
  const std::string answer = serial_read(kAnswerLength, timing_.answer_wait);
  if (answer.size() != kAnswerLength) throw AnswerSizeError();
  for (const std::string& fault : answer_faults(answer)) error(fault);
  const std::string_view payload = answer_payload(answer);
  debug("Real answer received = " + std::string(payload));
  AnswerRecord record = parse_terminal_answer(payload);
  if (logs(Log::Level::debug)) debug("answer_data = " + describe(record));
  compare_data_vs_answer(data, record);
  return record;
}

void Driver::compare_data_vs_answer(const RequestRecord& data, const AnswerRecord& answer) {
  for (const FieldDifference& d : differing_fields(data, answer)) {
    warning("Field " + d.field + " has value '" + d.sent + "' in data and value '" + d.received +
            "' in answer");
  }
}

void Driver::serial_write(std::string_view text) { serial_->write(text); }

std::string Driver::serial_read(std::size_t n, std::chrono::milliseconds timeout) {
  std::string got = serial_->read(n, timeout);
  for (char c : got) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      throw Error(std::string("The terminal sent a byte that is not ASCII: 0x") +
                  kDigits[byte >> 4] + kDigits[byte & 0x0F]);
    }
  }
  return got;
}

}  // namespace tillport::payment_terminal
