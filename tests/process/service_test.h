// The fixture of the tests that run the built service: a fresh folder of
// each test's own to run it in (removed after the test) and a port that was
// free a moment ago.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service_process.h"

namespace tillport::testing {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("tillport-" + std::string(test->test_suite_name()) + "-" + std::to_string(::getpid()) +
            "-" + test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    port_ = free_port();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // True once the service's standard error holds `text`, within `timeout`:
  // its lines about where it listens come a moment after its sockets do.
  static bool says(const ServiceProcess& service, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (service.err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A free port other than port_, for a second listener.
  int another_free_port() const {
    int port = free_port();
    while (port == port_) port = free_port();
    return port;
  }

  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace tillport::testing
