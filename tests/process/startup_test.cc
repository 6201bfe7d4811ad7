// Start-up of the built service: where the configuration comes from, what
// stops start-up and with which status, HTTPS.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_descriptor.h"
#include "service_test.h"
#include "support/http_client.h"

namespace tillport::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBinary = fs::path(TILLPORT_BINARY_DIR) / "tillportd";

class StartupTest : public ServiceTest {
 protected:
  // A working configuration with `extra` lines appended to [server] and
  // `replace` pairs applied to the whole text.
  std::string config(
      const std::string& server_extra = "", const std::string& locale = "en_US",
      const std::string& application = "drivers = odoo8\nprint_status_start = false\n") {
    return "[server]\nport = " + std::to_string(port_) + "\nhost = 127.0.0.1\ncors_origins = *\n" +
           server_extra + "\n[localization]\nlocale = " + locale + "\n\n[application]\n" +
           application;
  }
  void write_config(const std::string& text) { write(dir_ / "config.ini", text); }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST_F(StartupTest, ServesTheEndpointsWithAWorkingConfiguration) {
  write_config(config());
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
  std::string answer = http_get(port_, "/hw_proxy/hello");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("ping")) << answer;
}

// With no plugin at all only the pages answer.
TEST_F(StartupTest, ThePagesAnswerWithoutAnyPlugin) {
  write_config(config("", "en_US", "drivers =\nprint_status_start = false\n"));
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
  for (const char* path : {"/", "/status.html", "/system.html", "/static/tillport.css",
                           "/static/images/escpos-icon.png"}) {
    EXPECT_NE(http_get(port_, path).find("200 OK"), std::string::npos) << path;
  }
  EXPECT_NE(http_get(port_, "/status.html").find("No device plugin is loaded"), std::string::npos);
  EXPECT_NE(http_get(port_, "/hw_proxy/hello").find("404 Not Found"), std::string::npos);
}

// Once listening, one line on standard error says where, whatever logging
// is configured: with no logging sections, and with logging sent to a file
// at its quietest.
TEST_F(StartupTest, SaysWhereItListens) {
  const std::string quiet_logging =
      "\n[loggers]\nkeys = root\n[handlers]\nkeys = file\n[formatters]\nkeys = plain\n"
      "[logger_root]\nlevel = CRITICAL\nhandlers = file\n"
      "[handler_file]\nclass = FileHandler\nargs = ('" +
      (dir_ / "log.txt").string() +
      "', 'a')\n"
      "formatter = plain\n[formatter_plain]\nformat = %(message)s\n";
  for (const std::string& extra : {std::string(), quiet_logging}) {
    SCOPED_TRACE(extra.empty() ? "default logging" : "logging to a file");
    write_config(config("", "en_US", "drivers = odoo8,odoo8\nprint_status_start = false\n") +
                 extra);
    ServiceProcess service(kBinary, dir_);
    ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
    const std::string expected =
        " listening on http://127.0.0.1:" + std::to_string(port_) + " (plugins: odoo8)\n";
    for (int i = 0; i < 100 && service.err().find(expected) == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(service.err().rfind("tillportd ", 0), 0u) << service.err();
    EXPECT_NE(service.err().find(expected), std::string::npos) << service.err();
  }
}

// Started by systemd as a unit of Type=notify, the service says it is ready
// once it listens, and not before: a request sent the moment systemd hears
// it is answered.
TEST_F(StartupTest, TellsTheServiceManagerOnceItListens) {
#ifndef TILLPORT_HAVE_SYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  const fs::path socket_path = dir_ / "notify";
  platform::FileDescriptor manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(manager.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(manager.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  write_config(config());
  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  ServiceProcess service(kBinary, dir_);
  ::unsetenv("NOTIFY_SOCKET");

  pollfd ready{manager.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "no word from the service: " << service.err();
  char buffer[4096];
  const ssize_t size = ::recv(manager.get(), buffer, sizeof buffer, 0);
  ASSERT_GT(size, 0);
  const std::string said(buffer, static_cast<std::size_t>(size));
  EXPECT_TRUE(said.starts_with("READY=1\n")) << said;
  EXPECT_NE(said.find("STATUS=tillportd "), std::string::npos) << said;
  EXPECT_NE(said.find(" listening on http://127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << said;
  const std::string answer = http_get(port_, "/hw_proxy/hello");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

TEST_F(StartupTest, HelpAndVersionPrintAndExit) {
  for (std::string arg : {"--help", "--version"}) {
    ServiceProcess service(kBinary, dir_, {arg});
    EXPECT_EQ(service.wait_exit(10s), 0) << arg;
    EXPECT_NE(service.out().find("tillportd"), std::string::npos) << arg;
  }
  ServiceProcess bad(kBinary, dir_, {"--frobnicate"});
  EXPECT_EQ(bad.wait_exit(10s), 2);
}

TEST_F(StartupTest, NoConfigurationAnywhere) {
  // A copy of the program in a folder with no config folder beside it.
  fs::create_directories(dir_ / "app" / "bin");
  fs::copy_file(kBinary, dir_ / "app" / "bin" / "tillportd");
  fs::create_directories(dir_ / "run" / "config.ini");  // a folder is passed over
  if (fs::exists("/etc/tillport/config.ini")) GTEST_SKIP() << "this machine has a configuration";
  ServiceProcess service(dir_ / "app" / "bin" / "tillportd", dir_ / "run");
  auto status = service.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(service.err().find("Could not find config file (looking at"), std::string::npos)
      << service.err();
  EXPECT_NE(service.err().find("/etc/tillport/config.ini"), std::string::npos);
}

// Configurations that must stop start-up, and what the message must name.
TEST_F(StartupTest, StartupFailures) {
  struct Case {
    std::string name, text, message_part;
  };
  const std::string app = "drivers = odoo8\nprint_status_start = false\n";
  const std::vector<Case> cases = {
      {"no cors_origins",
       "[server]\nport = 1\n[localization]\nlocale = en_US\n[application]\n" + app, "cors_origins"},
      {"no localization", "[server]\ncors_origins = *\n[application]\n" + app, "localization"},
      {"no print_status_start",
       "[server]\ncors_origins = *\n[localization]\nlocale =\n[application]\ndrivers = odoo8\n",
       "print_status_start"},
      {"debug maybe", config("debug = maybe\n"), "maybe"},
      {"unknown plugin",
       config("", "en_US", "drivers = odoo8, odoo8\nprint_status_start = false\n"), " odoo8"},
      {"locale without catalogue", config("", "xx_YY"), "messages"},
      {"not an INI file", "port = 3000\n", ""},
      {"duplicate key", config("debug = true\ndebug = false\n"), "debug"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    ServiceProcess service(kBinary, dir_);
    auto status = service.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_NE(*status, 0) << c.name;
    EXPECT_NE(*status, 255) << c.name;
    EXPECT_NE(service.err().find(c.message_part), std::string::npos)
        << c.name << ": " << service.err();
  }
}

TEST_F(StartupTest, RemarkAfterThePortStopsStartup) {
  std::string text = config();
  text.replace(text.find("port = " + std::to_string(port_)),
               ("port = " + std::to_string(port_)).size(),
               "port = " + std::to_string(port_) + " ; the usual port");
  write_config(text);
  ServiceProcess service(kBinary, dir_);
  auto status = service.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service.err().find("the usual port"), std::string::npos) << service.err();
}

TEST_F(StartupTest, AcceptedVariants) {
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"debug Yes", config("debug = Yes\n")},
      {"empty locale", config("", "")},
      {"language catalogue for a country locale", config("", "fr_FR")},
      {"empty sslcert, no sslkey", config("sslcert =\n")},
      {"status receipt without a printer",
       config("", "en_US", "drivers = odoo8\nprint_status_start = true\n")},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    ServiceProcess service(kBinary, dir_);
    EXPECT_TRUE(service.wait_listening(port_, 20s)) << c.name << ": " << service.err();
    EXPECT_NE(http_get(port_, "/hw_proxy/hello").find("ping"), std::string::npos) << c.name;
  }
}

// A page whose name resolves to the till (DNS rebinding) sends that name as
// Host: with allowed_hosts set it is refused; without, any Host is served.
TEST_F(StartupTest, AllowedHostsRefusesOtherHostNames) {
  const auto hello = [&](const std::string& host) {
    return test_support::http_request("127.0.0.1", static_cast<std::uint16_t>(port_), "GET",
                                      "/hw_proxy/hello", {}, {{"Host", host}});
  };
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "allowed_hosts set" : "allowed_hosts absent");
    write_config(config(set ? "allowed_hosts = localhost, 127.0.0.1\n" : ""));
    ServiceProcess service(kBinary, dir_);
    ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
    const auto attacker = hello("attacker.example:" + std::to_string(port_));
    EXPECT_EQ(attacker.status, set ? 403 : 200) << attacker.body;
    EXPECT_EQ(attacker.body, set ? "Forbidden: host not in allowed_hosts" : "ping");
    for (const std::string& host : {own, "localhost:" + std::to_string(port_)}) {
      const auto served = hello(host);
      EXPECT_EQ(served.status, 200) << host;
      EXPECT_EQ(served.body, "ping") << host;
    }
  }
}

TEST_F(StartupTest, HttpsProblemsExitWithStatusMinusOne) {
  write(dir_ / "cert.pem", "x");
  struct Case {
    std::string server_extra, message;
  };
  const std::vector<Case> cases = {
      {"sslcert = " + (dir_ / "cert.pem").string() + "\n",
       "If you want SSL, you must also provide the sslkey\n"},
      {"sslcert = /nonexistent/cert.pem\nsslkey = /nonexistent/key.pem\n",
       "SSL cert not found at /nonexistent/cert.pem\n"},
      {"sslcert = " + (dir_ / "cert.pem").string() + "\nsslkey = /nonexistent/key.pem\n",
       "SSL key not found at /nonexistent/key.pem\n"},
      {"sslcert = " + (dir_ / "cert.pem").string() + "\nsslkey =\n", "SSL key not found at \n"},
  };
  for (const auto& c : cases) {
    write_config(config(c.server_extra));
    ServiceProcess service(kBinary, dir_);
    EXPECT_EQ(service.wait_exit(20s), 255) << c.server_extra;
    EXPECT_EQ(service.out(), c.message) << c.server_extra;
  }
}

TEST_F(StartupTest, ServesHttpsWithThePemFiles) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Given in DEFAULT, the certificate still switches HTTPS on.
  write_config("[DEFAULT]\nsslcert = " + (dir_ / "cert.pem").string() + "\n\n" +
               config("sslkey = " + (dir_ / "key.pem").string() + "\n"));
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
  std::string curl = "curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(port_) +
                     "/hw_proxy/hello > " + (dir_ / "curl.txt").string();
  ASSERT_EQ(std::system(curl.c_str()), 0);
  std::ifstream in(dir_ / "curl.txt");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "ping");
  // Plain HTTP on the same port gets no answer.
  EXPECT_EQ(http_get(port_, "/hw_proxy/hello").find("ping"), std::string::npos);
  EXPECT_NE(service.err().find(" listening on https://127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << service.err();
}

TEST_F(StartupTest, ConfigInWorkingDirectoryWins) {
  // The repository's sample sits beside the build folder; the working
  // directory's file comes first, so the service listens on our port.
  write_config(config());
  ServiceProcess service(kBinary, dir_);
  EXPECT_TRUE(service.wait_listening(port_, 20s)) << service.err();
}

}  // namespace
}  // namespace tillport::testing
