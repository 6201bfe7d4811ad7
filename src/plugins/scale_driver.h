// The weighing scale: the protocol-independent half of the scale plugin.
//
// A scale driver is a polling thread. It connects to the scale (again every
// second while that fails), takes a reading every poll_interval() seconds,
// and keeps the latest one under a lock; HTTP requests only copy that
// reading, so they never wait for the scale whatever state it is in. A
// protocol (scale_protocols/) supplies three things: how to connect, how to
// take one reading over the connection, and the interval between the starts
// of two polls.
//
// A scale that answers no poll for kSilenceLimit (switched off on a line
// that stays open) loses its reading and reports "connecting" until it
// answers again.
//
// The plugin reads nothing at load. It registers /hw_proxy/scale_read and a
// first-request hook that chooses the protocol from [scale_driver]
// protocol_name, builds its driver, starts it and registers it in `drivers`
// under "scale". That hook is tried once: its failure fails the request it
// ran before (500), and later requests are served without a scale (see
// register_scale_driver).
//
// Logging: logger "tillport.plugins.scale_driver", error level, one record
// per failed connection attempt, lost connection and failed reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "core/config.h"
#include "platform/serial.h"
#include "plugins/base_driver.h"
#include "plugins/plugin.h"
#include "plugins/scale_reading.h"

namespace tillport::plugins {

// What a protocol's acquire_data raises; the polling loop tells them apart.
class ScaleError : public Error {
 public:
  using Error::Error;
};

// The link to the scale is broken: the loop closes the connection and
// connects anew, clearing the stored reading.
class ScaleConnectionError : public ScaleError {
 public:
  using ScaleError::ScaleError;
};

// One reading failed and the connection stays in use: the loop logs it and
// polls again, keeping the stored reading. Any other exception from
// acquire_data is handled the same way.
class ScaleAcquireDataError : public ScaleError {
 public:
  using ScaleError::ScaleError;
};

// Kilograms per unit, by the unit's exact name (letter case counts): kg, g,
// lb and oz (0.02834952, eight decimals).
const std::map<std::string, double, std::less<>>& WEIGHT_UNIT_TO_KG();

Json to_json(const ScaleStatus& status);

// One reading as the client receives it: kilograms and a status.
struct ScaleAnswer {
  std::optional<double> weight;  // kilograms, or none
  ScaleStatus info;              // "ok", the status words, or ["error"]

  Json to_json() const;  // {"weight": ..., "unit": "kg", "info": ...}
  bool operator==(const ScaleAnswer&) const = default;
};

class AbstractScaleDriver;

template <typename D, typename... Args>
std::shared_ptr<D> make_scale_driver(Args&&... args);

// The driver and its polling thread. A protocol derives from it and
// supplies poll_interval, acquire_data and establish_connection, which run
// on the polling thread only.
//
// Lifetime: start() starts the thread once; the thread runs until the driver
// is destroyed. The thread calls the protocol's operations, so it must stop
// before any member of the derived class is destroyed, which the base
// destructor runs too late for. Drivers are therefore made only by
// make_scale_driver(), whose final wrapper stops the thread first: a
// derived class takes a Key (which only make_scale_driver can create) as
// its constructor's first argument and hands it to this one.
class AbstractScaleDriver : public AbstractDriver {
 public:
  static constexpr std::string_view VALID_WEIGHT_STATUS = plugins::VALID_WEIGHT_STATUS;

  // Proof of construction through make_scale_driver().
  class Key {
   private:
    Key() = default;
    template <typename D, typename... Args>
    friend std::shared_ptr<D> make_scale_driver(Args&&... args);
  };

  // Reads [scale_driver] unit ("kg" when the key or section is missing; an
  // empty value is looked up as it stands). Throws ScaleError "unsupported
  // scale unit: <unit>" for a unit WEIGHT_UNIT_TO_KG lacks. Does not start
  // the thread. `config` must outlive the driver.
  AbstractScaleDriver(Key key, const Config& config);
  ~AbstractScaleDriver() override;

  // The latest weight in kilograms: the stored value times the unit's
  // factor (0 stays a weight), or none. Any thread.
  std::optional<double> weight() const;
  // The latest status, or ["error"] when the stored reading has none. Any
  // thread.
  ScaleStatus scale_status() const;
  // weight() and scale_status() of one and the same stored reading, taken
  // under one hold of the lock. Any thread.
  ScaleAnswer read() const;

  // The time from the start of one poll to the start of the next, read
  // anew before every poll.
  virtual std::chrono::duration<double> poll_interval() const = 0;

  // The icon key, or "device_not_found" when the protocol set none.
  Json get_vendor_product() const override;
  // "connected" while a connection is open and the scale answers;
  // "connecting" with the message "The scale does not answer" while the
  // connection is open but no poll has been answered for kSilenceLimit;
  // else "disconnected" with no message. Reads two atomic flags; any
  // thread.
  DriverStatus get_status(const Json& params) override;

  // How long a scale on an open line may answer no poll before it counts
  // as gone: its last reading is then dropped (weight none, status
  // ["error"]) so that no stale weight is sold as a current one. Failed
  // polls within that time keep the last reading.
  static constexpr std::chrono::seconds kSilenceLimit{10};

  // Starts the polling thread; later calls do nothing.
  void start();

  // Whether a connection to the scale is open.
  bool active() const { return active_.load(std::memory_order_acquire); }
  const Config& config() const { return config_; }
  double kg_per_unit() const { return kg_per_unit_; }

 protected:
  // Takes one reading over the open connection. Throws
  // ScaleConnectionError when the link is broken, anything else when only
  // this reading failed.
  virtual ScaleReading acquire_data(platform::SerialPort& connection) = 0;
  // Opens a connection to the scale; throws when it cannot.
  virtual std::unique_ptr<platform::SerialPort> establish_connection() = 0;

  void set_vendor_product(std::string key) { vendor_product_ = std::move(key); }

  // Stops the polling thread and waits for it: at most the rest of the
  // acquisition or connection attempt in progress. Idempotent. Called by
  // make_scale_driver's wrapper before the derived driver is destroyed.
  void stop();

 private:
  using PollClock = std::chrono::steady_clock;

  // The polling thread's body: connect, poll while connected, again.
  void run();
  // Connects, retrying every second; null when stopped meanwhile.
  std::unique_ptr<platform::SerialPort> connect();
  // Polls over `connection` until it breaks or the driver stops.
  void poll(platform::SerialPort& connection);
  void store(ScaleReading reading);
  // After a failed poll: drops the reading and marks the scale silent once
  // it has answered nothing since `answered` for kSilenceLimit.
  void note_unanswered(PollClock::time_point answered);
  // Sleeps until `deadline` unless stopped first; false when stopped.
  bool sleep_until(PollClock::time_point deadline);
  bool stopping() const;

  const Config& config_;
  double kg_per_unit_ = 1.0;
  std::string vendor_product_ = "default_scale";  // fixed once constructed

  // Written by the polling thread only.
  std::atomic<bool> active_{false};
  std::atomic<bool> silent_{false};  // no poll answered for kSilenceLimit

  // Held only to copy or replace the reading, never while the scale is
  // spoken to.
  mutable Mutex data_lock_;
  ScaleReading data_ TILLPORT_GUARDED_BY(data_lock_);

  // Wakes the thread's sleeps when stop() is called.
  mutable Mutex stop_mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ TILLPORT_GUARDED_BY(stop_mutex_) = false;

  Mutex thread_mutex_;  // the start and the join of the thread
  std::thread thread_ TILLPORT_GUARDED_BY(thread_mutex_);
};

// Makes a scale driver D from D's constructor arguments (after its Key).
// The polling thread, once started, is stopped when the last owner lets
// go, before D's own members are destroyed.
template <typename D, typename... Args>
std::shared_ptr<D> make_scale_driver(Args&&... args) {
  static_assert(std::is_base_of_v<AbstractScaleDriver, D>, "make_scale_driver makes scale drivers");
  struct Final final : D {
    explicit Final(AbstractScaleDriver::Key key, Args&&... a) : D(key, std::forward<Args>(a)...) {}
    ~Final() override { this->stop(); }
  };
  return std::make_shared<Final>(AbstractScaleDriver::Key{}, std::forward<Args>(args)...);
}

// What a protocol needs to build its driver.
struct ScaleProtocolContext {
  const Config& config;
  platform::SerialPorts& serial;
};

// A protocol by name and how to build its driver.
struct ScaleProtocol {
  std::string_view name;
  std::shared_ptr<AbstractScaleDriver> (*make)(const ScaleProtocolContext& context);
};

// Every scale protocol of this build ("toledo").
const std::vector<ScaleProtocol>& scale_protocols();

// Reads [scale_driver] protocol_name, builds that protocol's driver and
// starts it. Throws ScaleError "scale_driver.protocol_name is not defined"
// when the name is missing or empty, ScaleError naming the name when no
// protocol bears it, and whatever the driver's construction throws.
std::shared_ptr<AbstractScaleDriver> start_scale_driver(const ScaleProtocolContext& context);

// Registers /hw_proxy/scale_read (POST) and the first-request hook that
// starts the configured scale and adds it to `drivers` under "scale". The
// hook runs once even when first requests arrive together; if it fails, it
// does not run again (the configuration it reads cannot change while the
// service runs) and /hw_proxy/scale_read answers as for a scale not read yet:
// weight null, info ["error"].
void register_scale_driver(PluginContext& context);

}  // namespace tillport::plugins
