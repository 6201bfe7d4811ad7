#include "plugins/escpos_driver.h"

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
  static metrics::Registry& registry = [] () -> metrics::Registry& {
    auto& r = metrics::global();
    r.describe("tillport_printer_sent_bytes_total", metrics::Type::counter,
               "Bytes the receipt printer took, by printer.");
    return r;
  }();
  if (bytes > 0) registry.count("tillport_printer_sent_bytes_total", {{"printer", printer}},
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
                           Environment environment, escpos::Profile profile)
    : ThreadDriver(key),
      environment_(environment),
      connection_(std::move(connection)),
      progress_(*connection_),
      printer_(progress_, profile) {
  add_operation("receipt", [this](const Json& data) { receipt(data.get<std::string>()); });
  add_operation("receipt_jpeg",
                [this](const Json& data) { receipt_jpeg(data.get<std::string>()); });
  add_operation("open_cashbox", [this](const Json&) { open_cashbox(); });
  add_operation("print_raw", [this](const Json& data) { print_raw(data.get<std::string>()); });
  add_operation("printstatus", [this](const Json&) { printstatus(); });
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
  open_printer();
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

void ESCPOSDriver::receipt(const std::string& markup) {
  with_connection([&]() TILLPORT_REQUIRES(connection_mutex_) {
    printer_.begin_job();
    receipt_layout::Layout layout(markup);
    layout.format(printer_, [](std::string_view warning) { plugin_logger().warning(warning); });
    printer_.cut(false);
  });
}

void ESCPOSDriver::receipt_jpeg(const std::string& image_base64) {
  // Decoded before the printer is opened: data that is no image prints
  // nothing.
  const receipt_layout::Image image =
      receipt_layout::decode_image(receipt_layout::decode_base64(image_base64));
  with_connection([&]() TILLPORT_REQUIRES(connection_mutex_) {
    printer_.begin_job();
    printer_.receipt_image(image);
    printer_.cut(false);
  });
}

void ESCPOSDriver::print_raw(const std::string& document_base64) {
  const std::string bytes = base64::decode(document_base64);
  with_connection([&]() TILLPORT_REQUIRES(connection_mutex_) { printer_.raw(bytes); });
}

void ESCPOSDriver::open_cashbox() {
  with_connection([&]() TILLPORT_REQUIRES(connection_mutex_) {
    printer_.begin_job();
    printer_.cashdraw(2);
    printer_.cashdraw(5);
  });
}

void ESCPOSDriver::printstatus() {
  if (environment_.config == nullptr || environment_.network == nullptr) {
    throw Error("The status receipt needs the configuration and the network interfaces");
  }
  // Read before anything prints: without it the receipt is not printed.
  long long port = environment_.config->get_int("server", "port");
  std::string lines = interface_lines(environment_.network->list());
  receipt(fill_status_template(translate(kStatusTemplate), lines, port));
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
