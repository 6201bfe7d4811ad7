// The pages on a running service for the page tests: an App with the views
// registered, drivers the test scripts, and a real server on a loopback
// port.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "core/config.h"
#include "core/http_app.h"
#include "plugins/registry.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "views/views.h"

namespace tillport::views::test {

using plugins::DriverStatus;
using plugins::Json;

// The folders of the build tree, where the build puts the templates, the
// icons and the compiled catalogues beside the program.
inline PageSources build_tree_sources() { return PageSources::beside(TILLPORT_BINARY_DIR); }

// What the drivers of one test were asked, in order ("escpos icon",
// "escpos status"), from whatever thread.
class CallLog {
 public:
  void add(std::string call) {
    MutexLock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    MutexLock lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  Mutex mutex_;  // guards calls_
  std::vector<std::string> calls_ TILLPORT_GUARDED_BY(mutex_);
};

// A driver with a scripted status and icon key. The first status query
// answers `status`, later ones `later_statuses` in turn, the last of them
// for ever. With `icon_after_query` its icon key changes once its status has
// been asked, as the payment terminal's does when a query finds its port;
// with `fails` the status query throws.
class ScriptedDriver : public plugins::AbstractDriver {
 public:
  struct Script {
    Json icon = nullptr;
    DriverStatus status{"connected", {}};
    std::optional<Json> icon_after_query = {};
    std::vector<DriverStatus> later_statuses = {};
    bool fails = false;
  };

  ScriptedDriver(std::string name, CallLog& log, Script script)
      : name_(std::move(name)), log_(log), script_(std::move(script)), icon_(script_.icon) {}

  DriverStatus get_status(const Json&) override {
    log_.add(name_ + " status");
    if (script_.fails) throw Error("the " + name_ + " does not answer");
    MutexLock lock(mutex_);
    if (script_.icon_after_query) icon_ = *script_.icon_after_query;
    const std::size_t query = queries_++;
    if (query == 0 || script_.later_statuses.empty()) return script_.status;
    return script_.later_statuses[std::min(query - 1, script_.later_statuses.size() - 1)];
  }

  Json get_vendor_product() const override {
    log_.add(name_ + " icon");
    MutexLock lock(mutex_);
    return icon_;
  }

 private:
  const std::string name_;
  CallLog& log_;
  const Script script_;
  mutable Mutex mutex_;  // guards icon_ and queries_
  Json icon_ TILLPORT_GUARDED_BY(mutex_);
  std::size_t queries_ TILLPORT_GUARDED_BY(mutex_) = 0;
};

// The service: config, drivers and the views on a real server. Drivers are
// added before start().
class PageService {
 public:
  explicit PageService(std::string ini = "[server]\ncors_origins = *\n")
      : config_(Config::parse(ini)) {}

  void add_driver(const std::string& key, ScriptedDriver::Script script) {
    drivers_.add(key, std::make_shared<ScriptedDriver>(key, calls_, std::move(script)));
  }

  void start(PageSources sources = build_tree_sources()) {
    register_views(app_, config_, drivers_, std::move(sources));
    server_.emplace(app_);
  }

  test_support::HttpReply get(const std::string& path, const std::string& method = "GET") {
    return test_support::http_request("127.0.0.1", server_->port(), method, path);
  }

  std::uint16_t port() const { return server_->port(); }
  CallLog& calls() { return calls_; }

 private:
  Config config_;
  CallLog calls_;
  plugins::DriverRegistry drivers_;
  http::App app_;
  std::optional<test_support::RunningServer> server_;  // stopped first, before what it serves
};

}  // namespace tillport::views::test
