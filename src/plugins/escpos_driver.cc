#include "plugins/escpos_driver.h"

#include <algorithm>

#include "base/base64.h"
#include "base/metrics.h"
#include "core/catalogue.h"
#include "core/logging.h"
#include "platform/network_interfaces.h"
#include "receipt_layout/image.h"
#include "receipt_layout/layout.h"

namespace tillport::plugins {

namespace {

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.escpos_driver"); }

void count_printer_bytes(const std::string& printer, std::uint64_t bytes) {
  static metrics::Registry& registry = []() -> metrics::Registry& {
    auto& r = metrics::global();
    r.describe("tillport_printer_sent_bytes_total", metrics::Type::counter,
               "Bytes the receipt printer took, by printer.");
    return r;
  }();
  if (bytes > 0)
    registry.count("tillport_printer_sent_bytes_total", {{"printer", printer}},
                   static_cast<double>(bytes));
}

// Escapes text for an XML attribute value or element content.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// printf-style filling of the (translated) status template: %s takes
// `text`, %d takes `number`, in the order they stand; %% is a percent sign.
std::string fill_status_template(std::string_view pattern, const std::string& text,
                                 long long number) {
  std::string out;
  bool text_used = false, number_used = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      char kind = pattern[i + 1];
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (kind == 's' && !text_used) {
        out += text;
        text_used = true;
        ++i;
        continue;
      }
      if (kind == 'd' && !number_used) {
        out += std::to_string(number);
        number_used = true;
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

// The text of a failure, for the job history.
std::string error_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A receipt from markup, cut at its end, on `printer`'s sink.
void encode_receipt(escpos::EscposPrinter& printer, const std::string& markup) {
  receipt_layout::Layout layout(markup);
  layout.format(printer, [](std::string_view warning) { plugin_logger().warning(warning); });
  printer.cut(false);
}

// Both drawer pins, as the drawers of either wiring open.
void pulse_drawer(escpos::EscposPrinter& printer) {
  printer.cashdraw(2);
  printer.cashdraw(5);
}

// Closes the connection when a scope ends, however it ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(escpos::Connection& connection) : connection_(connection) {}
  ~CloseOnExit() { connection_.close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  escpos::Connection& connection_;
};

}  // namespace

const char* const kStatusTemplate =
    "<div align=\"center\"><h4>Tillport Software Status</h4><br/><br/>"
    "<h5>IP Addresses:</h5>%s<br/>Port: %d</div>";

std::string interface_lines(const std::vector<platform::NetworkInterface>& interfaces) {
  std::string out;
  for (const auto& interface : interfaces) {
    std::string addresses;
    for (const auto& address : interface.ipv4) {
      if (!addresses.empty()) addresses += ",";
      addresses += address;
    }
    if (addresses.empty()) addresses = "No IP addr";
    // Escaped so that an odd interface name cannot break the receipt.
    out += "<p>" + xml_escape(addresses) + " (" + xml_escape(interface.name) + ")</p>";
  }
  return out;
}

ESCPOSDriver::ESCPOSDriver(Key key, std::unique_ptr<escpos::Connection> connection,
                           Environment environment, escpos::Profile profile,
                           HistoryLimits history_limits)
    : ThreadDriver(key),
      environment_(environment),
      connection_(std::move(connection)),
      progress_(*connection_),
      printer_(job_bytes_, profile),
      history_(history_limits) {
  // A receipt queue_receipt() kept, or one to encode here from its markup.
  add_operation("receipt", [this](const Json& data) {
    if (data.is_object()) {
      send_queued(data);
    } else {
      receipt(data.get<std::string>());
    }
  });
  // The default printer action's jobs are waited for by their requester,
  // who is told at once that the printer is off and may send them again:
  // they never wait for the printer, or they would print twice.
  add_operation("receipt_jpeg", [this](const Json& data) {
    may_wait_ = false;
    receipt_jpeg(data.get<std::string>());
  });
  // A drawer that opened by itself minutes after it was asked, when the
  // printer comes back, would leave the till open with nobody at it: the
  // pulse never waits.
  add_operation("open_cashbox", [this](const Json& data) {
    may_wait_ = false;
    if (data.is_object()) {
      send_queued(data);
    } else {
      open_cashbox();
    }
  });
  add_operation("print_raw", [this](const Json& data) {
    may_wait_ = false;
    print_raw(data.get<std::string>());
  });
  add_operation("retry_waiting", [this](const Json&) {
    {
      MutexLock lock(retry_mutex_);
      retry_queued_ = false;
    }
    flush_waiting();
  });
  add_operation("printstatus", [this](const Json&) { printstatus(); });
  add_operation("print_again", [this](const Json& data) { send_queued(data); });
  set_vendor_product("escpos-icon");
}

std::optional<std::string> ESCPOSDriver::open_printer() {
  if (connection_->is_open()) return std::nullopt;
  try {
    connection_->open();
  } catch (const escpos::AccessDeniedError& e) {
    set_status("error", std::string(e.what()));
    return std::string(e.what());
  } catch (const std::exception& e) {
    set_status("error", std::string(e.what()));
  }
  return std::nullopt;
}

template <typename Job>
void ESCPOSDriver::with_connection(Job&& job) {
  // Declared first, so that it runs last: the job shows as idle only once
  // the connection is free, and a status query that found it taken is
  // woken to look again.
  struct Idle {
    ESCPOSDriver& driver;
    ~Idle() { driver.set_job_state(JobState::idle); }
  } idle{*this};
  MutexLock lock(connection_mutex_);
  // Whatever the job sent stays sent; the connection closes on every path.
  // A job that failed on its data (a bad value, a wrong check digit) would
  // otherwise leave its document open for the next receipt to join, and a
  // printer unplugged meanwhile would fail the next job on a stale handle.
  CloseOnExit close_after(*connection_);
  // What the printer took counts, whether the job ends well or not.
  struct CountBytes {
    const escpos::ProgressSink& sink;
    const std::string& printer;
    const std::uint64_t before = sink.bytes_written();
    ~CountBytes() { count_printer_bytes(printer, sink.bytes_written() - before); }
  } count_bytes{progress_, registry_key()};
  set_job_state(JobState::opening);
  open_refused_ = open_printer().has_value();
  set_job_state(connection_->is_open() ? JobState::printing : JobState::not_open);
  job();
}

void ESCPOSDriver::set_job_state(JobState state) {
  {
    MutexLock lock(state_mutex_);
    job_state_ = state;
    ++state_version_;
  }
  state_changed_.notify_all();
}

void ESCPOSDriver::begin_encoding() {
  job_bytes_.clear();
  printer_.begin_job();
}

void ESCPOSDriver::finish_job(JobKind kind, std::exception_ptr encoding_failed) {
  std::string bytes = job_bytes_.bytes();
  job_bytes_.clear();
  send_job(history_.add(kind, bytes, JobOutcome::running), bytes, encoding_failed);
}

template <typename Render>
void ESCPOSDriver::run_job(JobKind kind, Render&& render) {
  begin_encoding();
  std::exception_ptr encoding_failed;
  try {
    render();
  } catch (...) {
    encoding_failed = std::current_exception();
  }
  finish_job(kind, encoding_failed);
}

void ESCPOSDriver::send_job(std::uint64_t number, const std::string& bytes,
                            std::exception_ptr encoding_failed) {
  const bool may_wait = may_wait_ && !encoding_failed && environment_.retry_window.count() > 0;
  may_wait_ = true;  // for the next job
  if (may_wait) {
    expire_waiting();
    // Behind the jobs already waiting, so that they print in order.
    if (!waiting_.empty()) {
      wait_for_printer(number, bytes);
      flush_waiting();
      return;
    }
  }
  bool sent = false;
  try {
    sent = try_send(bytes, encoding_failed, may_wait);
  } catch (...) {
    history_.set_outcome(number, JobOutcome::failed, error_text(std::current_exception()));
    throw;
  }
  if (sent) {
    history_.set_outcome(number, JobOutcome::printed);
  } else {
    wait_for_printer(number, bytes);
  }
}

bool ESCPOSDriver::try_send(const std::string& bytes, std::exception_ptr encoding_failed,
                            bool may_wait) {
  bool sent = true;
  with_connection([&]() TILLPORT_REQUIRES(connection_mutex_) {
    // A printer the system refuses this process does not come back by
    // itself: the job fails at once.
    if (may_wait && !connection_->is_open() && !open_refused_) {
      sent = false;
      return;
    }
    if (!bytes.empty()) progress_.write(bytes);
    // Thrown while the connection is held, so that it closes as after
    // any failed job (the preview printer marks the receipt cut short).
    if (encoding_failed) std::rethrow_exception(encoding_failed);
  });
  return sent;
}

void ESCPOSDriver::wait_for_printer(std::uint64_t number, const std::string& bytes) {
  if (waiting_.size() >= kMaxWaiting) {
    const std::string why =
        std::to_string(kMaxWaiting) + " jobs already wait for the printer: this one is not kept";
    history_.set_outcome(number, JobOutcome::failed, why);
    throw Error(why);
  }
  const auto record = history_.find(number);
  waiting_.push_back({number, record ? record->bytes : std::make_shared<const std::string>(bytes),
                      record ? record->time : std::chrono::system_clock::now()});
  history_.set_outcome(number, JobOutcome::waiting, kWaitingForPrinter);
  plugin_logger().info("job " + std::to_string(number) + ": " + kWaitingForPrinter);
  waiting_changed();
}

void ESCPOSDriver::restore_history(std::vector<JobRecord> jobs) {
  for (JobRecord& job : jobs) {
    const std::uint64_t number = job.number;
    const JobOutcome outcome = job.outcome;
    const auto bytes = job.bytes;
    const auto time = job.time;
    const std::string reason = job.reason;
    const JobKind kind = job.kind;
    history_.restore(std::move(job));
    if (outcome == JobOutcome::running) {
      history_.set_outcome(number, JobOutcome::failed, kStoppedWhileRunning);
    } else if (outcome == JobOutcome::waiting) {
      // A job still in the queue at the stop was never sent: it waits like
      // one the printer was off for.
      if (environment_.retry_window.count() > 0 && waiting_.size() < kMaxWaiting &&
          kind != JobKind::drawer) {
        waiting_.push_back({number, bytes, time});
      } else {
        history_.set_outcome(number, JobOutcome::failed,
                             reason == kQueued ? kStoppedWhileQueued
                                               : "no longer waiting for the printer");
      }
    }
  }
  // Those past their window fail now; the others are tried within a
  // second.
  expire_waiting();
  waiting_changed();
}

void ESCPOSDriver::expire_waiting() {
  const auto now = std::chrono::system_clock::now();
  const std::string why = "the printer did not come back within " +
                          std::to_string(environment_.retry_window.count()) + " s";
  // All of them, not only the first: jobs a journal brought back need not
  // be in the order of their times.
  const auto past = [&](const WaitingJob& job) {
    if (now - job.since < environment_.retry_window) return false;
    history_.set_outcome(job.number, JobOutcome::failed, why);
    plugin_logger().warning("job " + std::to_string(job.number) + ": " + why);
    return true;
  };
  const auto before = waiting_.size();
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), past), waiting_.end());
  if (waiting_.size() != before) {
    set_status("error", why);
    waiting_changed();
  }
}

void ESCPOSDriver::flush_waiting() {
  expire_waiting();
  // Whatever happens below, the ticker learns what is left.
  struct Tell {
    ESCPOSDriver& driver;
    ~Tell() { driver.waiting_changed(); }
  } tell{*this};
  while (!waiting_.empty()) {
    const WaitingJob job = waiting_.front();
    history_.set_outcome(job.number, JobOutcome::running);
    bool sent = false;
    try {
      sent = try_send(*job.bytes, nullptr, true);
    } catch (...) {
      // Cut off half-way: never sent again by itself.
      waiting_.pop_front();
      history_.set_outcome(job.number, JobOutcome::failed, error_text(std::current_exception()));
      throw;
    }
    if (!sent) {
      history_.set_outcome(job.number, JobOutcome::waiting, kWaitingForPrinter);
      return;
    }
    waiting_.pop_front();
    history_.set_outcome(job.number, JobOutcome::printed);
    plugin_logger().info("job " + std::to_string(job.number) + " printed after waiting");
  }
}

void ESCPOSDriver::waiting_changed() {
  waiting_count_ = waiting_.size();
  MutexLock lock(retry_mutex_);
  retry_wanted_ = !waiting_.empty();
  if (retry_wanted_ && !retry_thread_.joinable() && !retry_stopping_) {
    retry_thread_ = std::thread([this] { run_retry_ticker(); });
  }
  retry_changed_.notify_all();
}

void ESCPOSDriver::run_retry_ticker() {
  MutexLock lock(retry_mutex_);
  while (!retry_stopping_) {
    if (!retry_wanted_) {
      lock.wait(retry_changed_);
      continue;
    }
    const auto next = std::chrono::steady_clock::now() + kRetryInterval;
    while (!retry_stopping_ && std::chrono::steady_clock::now() < next) {
      lock.wait_until(retry_changed_, next);
    }
    if (retry_stopping_ || !retry_wanted_ || retry_queued_) continue;
    retry_queued_ = true;
    lock.unlock();
    const bool queued = push_task("retry_waiting");
    lock.lock();
    // A full queue has jobs to run, each of which tries the waiting ones
    // first; the next tick asks again.
    if (!queued) retry_queued_ = false;
  }
}

void ESCPOSDriver::on_stop() {
  std::thread ticker;
  {
    MutexLock lock(retry_mutex_);
    retry_stopping_ = true;
    ticker = std::move(retry_thread_);
  }
  retry_changed_.notify_all();
  if (ticker.joinable()) ticker.join();
}

void ESCPOSDriver::receipt(const std::string& markup) { receipt_job(JobKind::receipt, markup); }

void ESCPOSDriver::receipt_job(JobKind kind, const std::string& markup) {
  // Without run_job()'s lambda, so that the trace of a failed receipt stays
  // short in the log.
  begin_encoding();
  std::exception_ptr encoding_failed;
  try {
    encode_receipt(printer_, markup);
  } catch (...) {
    encoding_failed = std::current_exception();
  }
  finish_job(kind, encoding_failed);
}

void ESCPOSDriver::receipt_jpeg(const std::string& image_base64) {
  // Decoded before the printer is opened: data that is no image prints
  // nothing.
  const receipt_layout::Image image =
      receipt_layout::decode_image(receipt_layout::decode_base64(image_base64));
  run_job(JobKind::image_receipt, [&] {
    printer_.receipt_image(image);
    printer_.cut(false);
  });
}

void ESCPOSDriver::print_raw(const std::string& document_base64) {
  const std::string bytes = base64::decode(document_base64);
  run_job(JobKind::raw, [&] { printer_.raw(bytes); });
}

void ESCPOSDriver::open_cashbox() {
  run_job(JobKind::drawer, [&] { pulse_drawer(printer_); });
}

bool ESCPOSDriver::queue_open_cashbox() {
  escpos::StringSink sink;
  escpos::EscposPrinter encoder(sink, printer_.profile());
  encoder.begin_job();
  pulse_drawer(encoder);
  return queue_job("open_cashbox", JobKind::drawer, sink.bytes(), {});
}

void ESCPOSDriver::print_again(JobKind kind, const std::string& bytes) {
  may_wait_ = kind != JobKind::drawer;
  send_job(history_.add(kind, bytes, JobOutcome::running), bytes);
}

bool ESCPOSDriver::queue_print_again(JobKind kind, const std::string& bytes) {
  return queue_job("print_again", kind, bytes, {});
}

bool ESCPOSDriver::queue_receipt(const std::string& markup) {
  // The worker's encoder is its own: this one is made for the job, with
  // the same profile.
  escpos::StringSink sink;
  escpos::EscposPrinter encoder(sink, printer_.profile());
  encoder.begin_job();
  std::string failure;
  try {
    encode_receipt(encoder, markup);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "the receipt could not be encoded";
  }
  return queue_job("receipt", JobKind::receipt, sink.bytes(), std::move(failure));
}

bool ESCPOSDriver::queue_job(const std::string& task, JobKind kind, std::string bytes,
                             std::string encoding_failure) {
  const std::size_t size = bytes.size();
  MutexLock order(queue_order_mutex_);
  const std::uint64_t number = history_.add(kind, std::move(bytes), JobOutcome::waiting, kQueued);
  Json data{{"job", number}};
  if (!encoding_failure.empty()) data["encoding_failed"] = std::move(encoding_failure);
  if (!push_task(task, std::move(data), Done(), size)) {
    history_.set_outcome(number, JobOutcome::failed, kQueueFull);
    return false;
  }
  return true;
}

void ESCPOSDriver::send_queued(const Json& data) {
  const auto number = data.at("job").get<std::uint64_t>();
  const auto job = history_.find(number);
  // Waiting jobs are never dropped, so this is only a job a journal's
  // restore has already ended.
  if (!job) throw Error("job " + std::to_string(number) + " is no longer kept");
  if (job->outcome != JobOutcome::waiting) return;
  std::exception_ptr encoding_failed;
  if (data.contains("encoding_failed")) {
    encoding_failed = std::make_exception_ptr(Error(data["encoding_failed"].get<std::string>()));
  }
  may_wait_ = job->kind != JobKind::drawer;
  history_.set_outcome(number, JobOutcome::running);
  send_job(number, *job->bytes, encoding_failed);
}

void ESCPOSDriver::printstatus() {
  if (environment_.config == nullptr || environment_.network == nullptr) {
    throw Error("The status receipt needs the configuration and the network interfaces");
  }
  // Read before anything prints: without it the receipt is not printed.
  long long port = environment_.config->get_int("server", "port");
  std::string lines = interface_lines(environment_.network->list());
  receipt_job(JobKind::status_receipt,
              fill_status_template(translate(kStatusTemplate), lines, port));
}

DriverStatus ESCPOSDriver::get_status(const Json& /*params*/) {
  MutexLock lock(state_mutex_);
  const auto open_waited = std::chrono::steady_clock::now() + kOpeningShown;
  for (;;) {
    if (job_state_ != JobState::idle) {
      // The printer is not yet known to be there or not: a moment's open
      // is worth waiting for, a long connect is shown as what it is.
      if (job_state_ == JobState::opening && std::chrono::steady_clock::now() < open_waited) {
        lock.wait_until(state_changed_, open_waited);
        continue;
      }
      return running_job_status(job_state_);
    }
    if (query_running_) {
      // Another caller is asking the printer: its answer is this one's.
      const std::uint64_t before = queries_answered_;
      while (queries_answered_ == before) lock.wait(state_changed_);
      if (query_failure_) std::rethrow_exception(query_failure_);
      return query_answer_;
    }
    if (connection_mutex_.try_lock()) {
      query_running_ = true;
      lock.unlock();
      DriverStatus answer;
      std::exception_ptr failure;
      {
        MutexLock connection(connection_mutex_, std::adopt_lock);
        try {
          answer = query_idle_printer();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      // The connection is free before the answer is told, so that no one
      // woken by it finds the connection still taken.
      lock.lock();
      query_running_ = false;
      query_answer_ = answer;
      query_failure_ = failure;
      ++queries_answered_;
      ++state_version_;
      state_changed_.notify_all();
      if (failure) std::rethrow_exception(failure);
      return answer;
    }
    // A job has taken the connection and is about to say so, or has just
    // let it go: either wakes this caller.
    const std::uint64_t seen = state_version_;
    while (state_version_ == seen) lock.wait(state_changed_);
  }
}

DriverStatus ESCPOSDriver::query_idle_printer() {
  CloseOnExit close_after(*connection_);
  if (auto refused = open_printer()) return {"error", {std::move(*refused)}};
  if (!connection_->is_open()) return {"disconnected", {}};
  escpos::ConnectionStatus status = connection_->query_status();
  return {std::move(status.status), std::move(status.messages)};
}

DriverStatus ESCPOSDriver::running_job_status(JobState state) const {
  switch (state) {
    case JobState::idle:
    case JobState::printing:
      break;
    case JobState::opening:
      return DriverStatus{"connecting", {kOpening}};
    case JobState::not_open:
      return DriverStatus{"disconnected", {}};
  }
  if (progress_.stalled_for() > kStallShown) return DriverStatus{"connecting", {kNotTakingData}};
  return DriverStatus{"connected", {}};
}

}  // namespace tillport::plugins
