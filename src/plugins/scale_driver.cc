#include "plugins/scale_driver.h"

#include "core/logging.h"
#include "plugins/device_metrics.h"
#include "plugins/registry.h"
#include "plugins/scale_protocols/toledo.h"

namespace tillport::plugins {

namespace {

constexpr const char* kSection = "scale_driver";
constexpr std::chrono::seconds kConnectRetry{1};

logging::Logger& scale_logger() { return logging::get_logger("tillport.plugins.scale_driver"); }

// A trace ends with a line feed; a log record does not.
std::string without_final_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The interval in clock ticks. A negative or not-a-number interval means no
// wait; one beyond a year is taken as a year, which keeps the sum with a
// clock reading from overflowing.
std::chrono::steady_clock::duration clock_interval(std::chrono::duration<double> interval) {
  constexpr std::chrono::duration<double> kLongest = std::chrono::hours(24 * 365);
  if (!(interval.count() > 0)) return {};
  if (interval > kLongest) interval = kLongest;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
}

const ScaleStatus& error_status() {
  static const ScaleStatus status = std::vector<std::string>{"error"};
  return status;
}

}  // namespace

const std::map<std::string, double, std::less<>>& WEIGHT_UNIT_TO_KG() {
  static const std::map<std::string, double, std::less<>> table = {
      {"kg", 1.0},
      {"g", 0.001},
      {"lb", 0.45359237},
      {"oz", 0.02834952},
  };
  return table;
}

Json to_json(const ScaleStatus& status) {
  return std::visit([](const auto& value) { return Json(value); }, status);
}

Json ScaleAnswer::to_json() const {
  Json out = Json::object();
  out["weight"] = weight ? Json(*weight) : Json(nullptr);
  out["unit"] = "kg";
  out["info"] = plugins::to_json(info);
  return out;
}

AbstractScaleDriver::AbstractScaleDriver(Key, const Config& config) : config_(config) {
  const std::string unit = config.get(kSection, "unit", "kg");
  const auto& units = WEIGHT_UNIT_TO_KG();
  auto it = units.find(unit);
  if (it == units.end()) throw ScaleError("unsupported scale unit: " + unit);
  kg_per_unit_ = it->second;
}

AbstractScaleDriver::~AbstractScaleDriver() {
  // make_scale_driver's wrapper has stopped the thread already.
  stop();
}

std::optional<double> AbstractScaleDriver::weight() const { return read().weight; }

ScaleStatus AbstractScaleDriver::scale_status() const { return read().info; }

ScaleAnswer AbstractScaleDriver::read() const {
  ScaleAnswer answer;
  {
    MutexLock lock(data_lock_);
    answer = ScaleAnswer{data_.value, data_.status ? *data_.status : error_status()};
  }
  if (answer.weight) *answer.weight *= kg_per_unit_;
  return answer;
}

Json AbstractScaleDriver::get_vendor_product() const {
  return vendor_product_.empty() ? Json("device_not_found") : Json(vendor_product_);
}

DriverStatus AbstractScaleDriver::get_status(const Json& /*params*/) {
  if (!active()) return DriverStatus{"disconnected", {}};
  if (silent_.load(std::memory_order_acquire)) {
    return DriverStatus{"connecting", {"The scale does not answer"}};
  }
  return DriverStatus{"connected", {}};
}

void AbstractScaleDriver::start() {
  if (stopping()) return;
  MutexLock lock(thread_mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void AbstractScaleDriver::stop() {
  {
    MutexLock lock(stop_mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  MutexLock lock(thread_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool AbstractScaleDriver::stopping() const {
  MutexLock lock(stop_mutex_);
  return stopping_;
}

bool AbstractScaleDriver::sleep_until(PollClock::time_point deadline) {
  MutexLock lock(stop_mutex_);
  while (!stopping_) {
    if (!lock.wait_until(stop_requested_, deadline)) return !stopping_;
  }
  return false;
}

void AbstractScaleDriver::note_unanswered(PollClock::time_point answered) {
  if (silent_.load(std::memory_order_acquire)) return;
  if (PollClock::now() - answered < kSilenceLimit) return;
  // Cleared before the status says so, as for a lost connection.
  store({});
  silent_.store(true, std::memory_order_release);
  scale_logger().error("The scale does not answer");
}

void AbstractScaleDriver::store(ScaleReading reading) {
  MutexLock lock(data_lock_);
  data_ = std::move(reading);
}

void AbstractScaleDriver::run() {
  logging::set_thread_name("scale");
  while (!stopping()) {
    std::unique_ptr<platform::SerialPort> connection = connect();
    if (!connection) return;
    active_.store(true, std::memory_order_release);
    poll(*connection);
    // A lost connection's reading goes with it, before the status says
    // "disconnected", so that no one sees the old weight of a scale that
    // is no longer there.
    store({});
    active_.store(false, std::memory_order_release);
    silent_.store(false, std::memory_order_release);
    // Closed before the next attempt opens the device again.
    connection.reset();
  }
}

std::unique_ptr<platform::SerialPort> AbstractScaleDriver::connect() {
  while (!stopping()) {
    try {
      std::unique_ptr<platform::SerialPort> connection = establish_connection();
      if (connection) return connection;
      throw ScaleConnectionError("the protocol opened no connection");
    } catch (const std::exception& e) {
      scale_logger().error("failed to connect to scale");
      scale_logger().debug(e.what());
    }
    if (!sleep_until(PollClock::now() + kConnectRetry)) break;
  }
  return nullptr;
}

void AbstractScaleDriver::poll(platform::SerialPort& connection) {
  // The interval runs from the start of one poll to the start of the next,
  // so a failed or slow poll keeps the cadence; the first poll of a
  // connection does not wait.
  std::optional<PollClock::time_point> previous;
  // A new connection counts as an answer: its first polls get the same
  // time as any others before the scale counts as silent.
  PollClock::time_point answered = PollClock::now();
  while (!stopping()) {
    try {
      if (previous) {
        const auto next = *previous + clock_interval(poll_interval());
        if (next > PollClock::now() && !sleep_until(next)) return;
      }
      previous = PollClock::now();
      try {
        store(acquire_data(connection));
      } catch (...) {
        note_unanswered(answered);
        throw;
      }
      answered = PollClock::now();
      silent_.store(false, std::memory_order_release);
      device_metrics::count_scale_reading("answered");
    } catch (const ScaleConnectionError& e) {
      device_metrics::count_scale_reading("connection_lost");
      scale_logger().error("connection with scale lost");
      scale_logger().debug(without_final_newline(describe_trace(e)));
      return;
    } catch (const std::exception& e) {
      device_metrics::count_scale_reading("failed");
      scale_logger().error("error during acquiring of data\n" +
                           without_final_newline(describe_trace(e)));
    } catch (...) {
      device_metrics::count_scale_reading("failed");
      scale_logger().error("error during acquiring of data\nunknown error");
    }
  }
}

const std::vector<ScaleProtocol>& scale_protocols() {
  static const std::vector<ScaleProtocol> table = {
      {"toledo",
       [](const ScaleProtocolContext& context) -> std::shared_ptr<AbstractScaleDriver> {
         return make_scale_driver<ToledoScaleDriver>(context.config, context.serial);
       }},
  };
  return table;
}

std::shared_ptr<AbstractScaleDriver> start_scale_driver(const ScaleProtocolContext& context) {
  const std::string name = context.config.get(kSection, "protocol_name", "");
  if (name.empty()) throw ScaleError("scale_driver.protocol_name is not defined");
  for (const ScaleProtocol& protocol : scale_protocols()) {
    if (protocol.name != name) continue;
    std::shared_ptr<AbstractScaleDriver> driver = protocol.make(context);
    driver->start();
    return driver;
  }
  throw ScaleError("no scale protocol named '" + name + "' (tillport.plugins.scale_protocols." +
                   name + ")");
}

void register_scale_driver(PluginContext& context) {
  const Config& config = context.config;
  DriverRegistry& drivers = context.drivers;
  platform::SerialPorts& serial = *context.facilities.serial;

  // The hook's one attempt. The application runs hooks one at a time, but
  // the flag keeps its own lock rather than lean on that.
  struct Attempt {
    Mutex mutex;
    bool made TILLPORT_GUARDED_BY(mutex) = false;
  };
  auto attempt = std::make_shared<Attempt>();
  context.app.before_first_request([&config, &drivers, &serial, attempt] {
    MutexLock lock(attempt->mutex);
    if (attempt->made) return;
    attempt->made = true;
    drivers.add("scale", start_scale_driver(ScaleProtocolContext{config, serial}));
  });

  context.app.route("/hw_proxy/scale_read", {"POST"}, [&drivers](const http::Request&) {
    // Registered by the hook, which has finished before any handler runs;
    // absent only when the hook failed.
    const auto* scale = dynamic_cast<const AbstractScaleDriver*>(drivers.find("scale"));
    ScaleAnswer answer = scale ? scale->read() : ScaleAnswer{std::nullopt, error_status()};
    return http::jsonrpc_reply(answer.to_json());
  });
}

}  // namespace tillport::plugins
