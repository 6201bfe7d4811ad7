// The receipt printer and its cash drawer: ESCPOSDriver runs receipts,
// image receipts, drawer pulses and the status receipt as tasks on its
// worker, against one printer connection of any kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "core/config.h"
#include "escpos/connection.h"
#include "escpos/escpos_printer.h"
#include "escpos/progress_sink.h"
#include "plugins/base_driver.h"

namespace tillport::platform {
class NetworkInterfaces;
struct NetworkInterface;
}  // namespace tillport::platform

namespace tillport::plugins {

// The status template of the status receipt, before translation: the
// first %s takes the interface lines, the %d the port.
extern const char* const kStatusTemplate;

// The markup lines of the status receipt's interfaces.
std::string interface_lines(const std::vector<platform::NetworkInterface>& interfaces);

class ESCPOSDriver : public ThreadDriver {
 public:
  // What the driver needs besides its connection: the configuration (the
  // status receipt reads [server] port on each run) and the network lister.
  struct Environment {
    const Config* config = nullptr;
    platform::NetworkInterfaces* network = nullptr;
  };

  // Made by make_driver<ESCPOSDriver>(connection, environment[, profile]).
  ESCPOSDriver(Key key, std::unique_ptr<escpos::Connection> connection, Environment environment,
               escpos::Profile profile = {});

  // While a job holds the printer, answers at once from what the job
  // knows: "connected" while the printer takes data, "connecting" with
  // kNotTakingData once a write has waited past kStallShown, "disconnected"
  // when the job could not open it, and "connecting" with kOpening while the
  // job's open has taken longer than kOpeningShown (a network printer's
  // connect); a quicker open is waited for. Otherwise opens the printer,
  // asks the connection for its status and closes it: "disconnected" when
  // it cannot be opened, but "error" with the message that says what to
  // change when the system refused this process the device.
  //
  // One status query at a time reaches the printer: callers that come while
  // one is under way wait for it (as long as the connection's own bounds)
  // and answer what it found, the moment it is found. Nothing polls: every
  // wait here is on a condition the job or the query signals.
  DriverStatus get_status(const Json& params) override;

  static constexpr std::chrono::seconds kStallShown{1};
  static constexpr const char* kNotTakingData = "The printer is not taking data";
  static constexpr std::chrono::milliseconds kOpeningShown{100};
  static constexpr const char* kOpening = "Opening the connection to the printer";

  // Tasks, run on the worker (public for tests, which may run them
  // directly).
  void receipt(const std::string& markup);
  // A receipt the point of sale's browser drew: one image (any format the
  // decoder knows), printed centred, crisp when it is text
  // (EscposPrinter::receipt_image), then cut. Data that is not an image
  // fails before the printer is opened.
  void receipt_jpeg(const std::string& image_base64);
  // The bytes of a Base64 document sent unchanged: the client's own
  // printer commands.
  void print_raw(const std::string& document_base64);
  void open_cashbox();
  void printstatus();

  // The connection, for tests: not to be used while the worker runs.
  escpos::Connection& connection() TILLPORT_NO_THREAD_SAFETY_ANALYSIS { return *connection_; }

 private:
  // Opens the connection unless it is open; a failure is recorded in the
  // status and swallowed, so the job fails at its first printer operation.
  // Returns the message of an open the system refused for lack of
  // permission (escpos::AccessDeniedError), which the status shows.
  std::optional<std::string> open_printer() TILLPORT_REQUIRES(connection_mutex_);
  // Runs `job` holding the connection, opened first; afterwards, whether
  // the job succeeded or failed, the connection is closed (on the spooler
  // the document ends), so a failed job never leaves a stale handle or a
  // half-written document for the next one.
  template <typename Job>
  void with_connection(Job&& job);
  // The status of the printer while no job holds it.
  DriverStatus query_idle_printer() TILLPORT_REQUIRES(connection_mutex_);

  // What the job holding the connection is doing, for status queries that
  // must not wait for it.
  enum class JobState { idle, opening, not_open, printing };
  // The status a job in `state` (not idle) shows.
  DriverStatus running_job_status(JobState state) const;
  // Records what the job does and wakes the status queries waiting on it.
  void set_job_state(JobState state) TILLPORT_EXCLUDES(state_mutex_);

  const Environment environment_;

  // Held for a whole job and a whole status query of an idle printer, so
  // the two never use the connection at once. Never waited for while
  // state_mutex_ is held.
  Mutex connection_mutex_;
  std::unique_ptr<escpos::Connection> connection_ TILLPORT_PT_GUARDED_BY(connection_mutex_);
  // Written through printer_ under the lock; stalled_for() is for any
  // thread.
  escpos::ProgressSink progress_;
  escpos::EscposPrinter printer_ TILLPORT_GUARDED_BY(connection_mutex_);

  // What status queries learn from the job and from each other: the job's
  // state, whether a query is asking the printer and its last answer, and
  // a count of changes that waiters watch.
  Mutex state_mutex_;
  std::condition_variable state_changed_;
  JobState job_state_ TILLPORT_GUARDED_BY(state_mutex_) = JobState::idle;
  bool query_running_ TILLPORT_GUARDED_BY(state_mutex_) = false;
  std::uint64_t queries_answered_ TILLPORT_GUARDED_BY(state_mutex_) = 0;
  DriverStatus query_answer_ TILLPORT_GUARDED_BY(state_mutex_);
  std::exception_ptr query_failure_ TILLPORT_GUARDED_BY(state_mutex_);
  std::uint64_t state_version_ TILLPORT_GUARDED_BY(state_mutex_) = 0;
};

}  // namespace tillport::plugins
