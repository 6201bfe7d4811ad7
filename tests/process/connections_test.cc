// The built service under many connections, its connection settings, and
// how it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "service_test.h"

namespace tillport::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kBinary = fs::path(TILLPORT_BINARY_DIR) / "tillportd";

class ConnectionsTest : public ServiceTest {
 protected:
  void write_config(const std::string& server_extra) {
    std::ofstream(dir_ / "config.ini")
        << "[server]\nport = " << port_ << "\nhost = 127.0.0.1\ncors_origins = *\n"
        << server_extra
        << "\n[localization]\nlocale =\n\n[application]\ndrivers = odoo8\n"
           "print_status_start = false\n";
  }
};

platform::FileDescriptor connect_to(int port) {
  platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

std::size_t threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// 2,000 clients that send half a request head and then nothing: the service
// holds them with a descriptor each and no thread, and answers a normal
// client meanwhile.
TEST_F(ConnectionsTest, ManyHalfRequestsCostNoThreads) {
  constexpr std::size_t kClients = 2000;
  // This process holds the client ends.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kClients + 200) {
    GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is too low for the test";
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  write_config("max_connections = 3000\nmax_connections_per_address = 3000\n");
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
  ASSERT_NE(http_get(port_, "/hw_proxy/hello").find("ping"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return descriptors_of(service.pid()) > 0; }));
  // The service's count before: the least seen over a moment, since the
  // hello's connection may still be closing on its side, and a sanitizer's
  // runtime opens files of its own now and then.
  std::size_t descriptors = descriptors_of(service.pid());
  for (const auto until = Clock::now() + 300ms; Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    descriptors = std::min(descriptors, descriptors_of(service.pid()));
  }
  const std::size_t threads = threads_of(service.pid());

  std::vector<platform::FileDescriptor> clients;
  clients.reserve(kClients);
  for (std::size_t i = 0; i < kClients; ++i) {
    platform::FileDescriptor client = connect_to(port_);
    ASSERT_TRUE(client) << "connection " << i << ": " << std::strerror(errno);
    constexpr std::string_view kHalf = "GET /hw_proxy/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-";
    ASSERT_EQ(::send(client.get(), kHalf.data(), kHalf.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kHalf.size()));
    clients.push_back(std::move(client));
  }
  ASSERT_TRUE(eventually([&] { return descriptors_of(service.pid()) >= descriptors + kClients; }))
      << descriptors_of(service.pid()) << " descriptors";

  const auto start = Clock::now();
  const std::string answer = http_get(port_, "/hw_proxy/hello");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(answer.ends_with("ping")) << answer;
  EXPECT_LT(threads_of(service.pid()), 64u);
  EXPECT_LT(descriptors_of(service.pid()), 2100u);

  clients.clear();
  EXPECT_TRUE(eventually([&] { return descriptors_of(service.pid()) == descriptors; }))
      << descriptors_of(service.pid()) << " descriptors open, " << descriptors << " before";
  EXPECT_LE(threads_of(service.pid()), threads);
  EXPECT_NE(http_get(port_, "/hw_proxy/hello").find("ping"), std::string::npos);
}

// A service started with the usual soft limit of open descriptors raises it
// to the hard limit, so idle clients cannot use up the few it was given.
TEST_F(ConnectionsTest, StartupRaisesTheDescriptorLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Linux refuses an unlimited soft limit, and a low hard one leaves
  // nothing to raise.
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max < 2048) {
    GTEST_SKIP() << "the hard descriptor limit (" << own.rlim_max << ") does not fit the test";
  }
  write_config("max_connections = 512\n");
  std::optional<ServiceProcess> service;
  {
    // The child inherits the lowered soft limit; this process gets its own
    // back at once.
    rlimit lowered = own;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    service.emplace(kBinary, dir_);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_TRUE(service->wait_listening(port_, 20s)) << service->err();
  rlimit child{};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &child), 0) << std::strerror(errno);
  EXPECT_EQ(child.rlim_max, own.rlim_max);
  EXPECT_EQ(child.rlim_cur, child.rlim_max);
}

TEST_F(ConnectionsTest, SignalsStopTheService) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    write_config("");
    ServiceProcess service(kBinary, dir_);
    ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
    // A kept-alive client does not hold the service up.
    platform::FileDescriptor idle = connect_to(port_);
    ASSERT_TRUE(idle);
    const std::string request = "GET /hw_proxy/hello HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(idle.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char reply[512];
    ASSERT_GT(::recv(idle.get(), reply, sizeof reply, 0), 0);

    service.send_signal(signal);
    EXPECT_EQ(service.wait_exit(10s), 0) << service.err();
    EXPECT_FALSE(connect_to(port_)) << "still listening";
  }
}

// Connection settings that cannot work stop start-up with a message naming
// the key.
TEST_F(ConnectionsTest, SettingsThatStopStartup) {
  const struct {
    const char* name;
    std::string server_extra;
    std::string message_part;
  } cases[] = {
      {"more connections than descriptors", "max_connections = 2000000000\n",
       "max_connections = 2000000000"},
      {"no connection", "max_connections = 0\n", "max_connections"},
      {"no connection per address", "max_connections_per_address = -1\n",
       "max_connections_per_address"},
      {"a zero time-out", "header_timeout = 0\n", "header_timeout"},
      {"a time-out that is not a number", "body_timeout = soon\n", "soon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.server_extra);
    ServiceProcess service(kBinary, dir_);
    const auto status = service.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(service.err().find(c.message_part), std::string::npos) << service.err();
  }
}

}  // namespace
}  // namespace tillport::testing
