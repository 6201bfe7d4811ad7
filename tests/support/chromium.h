// Pages checked in a real browser: headless Chromium loads a page, lets
// its scripts run, and hands back the document as it then stands.
//
// A test serves a small harness page of its own from the same origin as
// the page under test: the harness loads that page in a frame and writes
// what it found (images decoded, texts, styles) into its own document,
// which the test then reads from dump_dom(). Nothing is added to the
// service's pages for testing.
//
// Chromium runs with its own temporary profile, without sandbox (tests may
// run as root) and without GPU, and is stopped by its process id when it
// outlives the time-out. Failures of the helper throw std::runtime_error.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tillport::test_support {

// The browser's program, or nothing on a machine without Chromium (tests
// then skip with a message).
std::optional<std::string> find_chromium();

// The document of `url` after its scripts ran for up to `budget` of
// virtual time. Throws when Chromium fails or outlives `timeout`.
std::string dump_dom(const std::string& chromium, const std::string& url,
                     std::chrono::milliseconds budget = std::chrono::seconds(5),
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Chromium showing `url` in real time (no virtual time: a page whose
// answers come late on a loaded machine is simply waited for), until this
// object goes: for a page that reports to its own server, which the test
// waits on. Throws when Chromium cannot be started.
class HeadlessBrowser {
 public:
  HeadlessBrowser(const std::string& chromium, const std::string& url);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

 private:
  TempDir profile_{"tillport-chromium"};
  int pid_ = -1;
};

}  // namespace tillport::test_support
