// The receipt printer and its cash drawer: ESCPOSDriver runs receipts,
// image receipts, drawer pulses and the status receipt as tasks on its
// worker, against one printer connection of any kind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "core/config.h"
#include "escpos/connection.h"
#include "escpos/escpos_printer.h"
#include "escpos/progress_sink.h"
#include "plugins/base_driver.h"
#include "plugins/job_history.h"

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
    // How long a job waits for a printer that could not be opened at all
    // (nothing was sent) and prints when it comes back; 0: such a job
    // fails at once.
    std::chrono::seconds retry_window{0};
  };

  // At most this many jobs wait for the printer; one more fails at once.
  static constexpr std::size_t kMaxWaiting = 20;
  // How often waiting jobs try the printer again.
  static constexpr std::chrono::seconds kRetryInterval{1};

  // Made by make_driver<ESCPOSDriver>(connection, environment[, profile[,
  // history limits]]).
  ESCPOSDriver(Key key, std::unique_ptr<escpos::Connection> connection, Environment environment,
               escpos::Profile profile = {}, HistoryLimits history_limits = {});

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
  // Prints a kept job's bytes again as a new job of the same kind.
  void print_again(JobKind kind, const std::string& bytes);

  // Encodes a receipt from markup on the calling thread, keeps it in the
  // history as waiting (kQueued), and so in the journal, then queues it on
  // the worker: once this returns true, a receipt the journal keeps is not
  // lost by a crash before it prints. An encoding that fails half-way is
  // kept as far as it went and fails when it is sent, as receipt() does.
  // False when the queue's budget refuses it (push_task, the job's bytes
  // counted): the job is then failed with kQueueFull.
  [[nodiscard]] bool queue_receipt(const std::string& markup);
  // The same for a kept job's bytes, printed again as a new job of `kind`.
  [[nodiscard]] bool queue_print_again(JobKind kind, const std::string& bytes);
  // The same for a drawer pulse (open_cashbox()). A pulse still queued
  // when the service stops is failed at the next start, never given late.
  [[nodiscard]] bool queue_open_cashbox();
  static constexpr const char* kQueued = "queued";
  static constexpr const char* kQueueFull = "the printer's queue is full: not queued";
  static constexpr const char* kStoppedWhileQueued =
      "the service stopped before the job was sent";

  // The printer's last jobs. Every job is encoded in full before the
  // printer is opened and is kept here with its bytes, so a job can be
  // printed again exactly as it was sent.
  const JobHistory& history() const { return history_; }
  JobHistory& history() { return history_; }

  // Takes back the jobs a journal kept (oldest first), before the first
  // job: a job that was waiting waits again within its window (counted
  // from when it was queued); one that was running when the service
  // stopped may have printed in part, so it is failed, never sent again
  // by itself.
  void restore_history(std::vector<JobRecord> jobs);
  static constexpr const char* kStoppedWhileRunning =
      "the service stopped while the job ran: not sent again by itself";

  // Jobs waiting for the printer now (any thread).
  std::size_t waiting_jobs() const { return waiting_count_.load(); }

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

  // Encodes a job with `render` (its bytes are kept in the history), then
  // sends them. A job whose encoding fails half-way sends what was encoded,
  // as a printer fed live would have printed it, and fails with the
  // encoding's error.
  template <typename Render>
  void run_job(JobKind kind, Render&& render);
  // The two ends of run_job(): clears the encoder's bytes; keeps the bytes
  // encoded in the history and sends them.
  void begin_encoding();
  void finish_job(JobKind kind, std::exception_ptr encoding_failed);
  // A receipt from markup, kept as `kind`.
  void receipt_job(JobKind kind, const std::string& markup);
  // Sends job `number`'s `bytes` and records how it went; a failure is
  // recorded and rethrown. `encoding_failed`, when set, is thrown once the
  // bytes are sent. A job that may wait (may_wait_, the retry window) and
  // finds the printer not open, or jobs already waiting, joins the waiting
  // jobs instead.
  void send_job(std::uint64_t number, const std::string& bytes,
                std::exception_ptr encoding_failed = nullptr);
  // Sends `bytes` holding the connection. False, with nothing sent, when
  // `may_wait` and the printer could not be opened; otherwise true once
  // sent, or throws (nothing recorded).
  bool try_send(const std::string& bytes, std::exception_ptr encoding_failed, bool may_wait);

  // Keeps job `bytes` as waiting (kQueued) and queues `task` to send it,
  // in the order jobs are kept. See queue_receipt().
  [[nodiscard]] bool queue_job(const std::string& task, JobKind kind, std::string bytes,
                               std::string encoding_failure);
  // The worker's half: sends the kept job `data` names ({"job": number,
  // "encoding_failed": text}).
  void send_queued(const Json& data);
  // Keeping a job and queueing it take turns, so that the worker takes
  // jobs in the order of their numbers.
  Mutex queue_order_mutex_;

  // The waiting jobs, oldest first: worker only.
  struct WaitingJob {
    std::uint64_t number;
    std::shared_ptr<const std::string> bytes;
    std::chrono::system_clock::time_point since;
  };
  // Puts job `number` behind the waiting ones; when kMaxWaiting already
  // wait, fails it (recorded and thrown).
  void wait_for_printer(std::uint64_t number, const std::string& bytes);
  // Fails the waiting jobs older than the window, then prints the others
  // in order for as long as the printer takes them.
  void flush_waiting();
  void expire_waiting();
  // Tells the retry ticker whether jobs wait, starting it the first time.
  void waiting_changed();
  // The ticker's body: while jobs wait, queues retry_waiting every
  // kRetryInterval (one at a time).
  void run_retry_ticker();
  void on_stop() override;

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
  // The encoder and the bytes of the job being encoded: the worker's
  // alone.
  escpos::StringSink job_bytes_;
  escpos::EscposPrinter printer_;
  // The job's open was refused for want of permission.
  bool open_refused_ TILLPORT_GUARDED_BY(connection_mutex_) = false;

  JobHistory history_;

  // Worker only: whether the job being run may wait for the printer (its
  // requester does not wait for the outcome, and it is no drawer pulse),
  // and the jobs waiting.
  bool may_wait_ = true;
  std::deque<WaitingJob> waiting_;
  std::atomic<std::size_t> waiting_count_{0};

  // The retry ticker: whether jobs wait, whether a retry task is queued,
  // and the stop; its thread, started when a job first waits.
  Mutex retry_mutex_;
  std::condition_variable retry_changed_;
  bool retry_wanted_ TILLPORT_GUARDED_BY(retry_mutex_) = false;
  bool retry_queued_ TILLPORT_GUARDED_BY(retry_mutex_) = false;
  bool retry_stopping_ TILLPORT_GUARDED_BY(retry_mutex_) = false;
  std::thread retry_thread_ TILLPORT_GUARDED_BY(retry_mutex_);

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
