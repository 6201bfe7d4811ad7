// The status page in a real browser: Debian's chromium, headless, driven
// through its DevTools protocol. It loads /status.html of a running service
// with two drivers at 360 and at 1280 pixels wide, saves a screenshot of
// each under the build tree (build-*/screenshots/), and checks what a
// person would see: the icons loaded, the stylesheet applied, nothing to
// scroll sideways on a phone, no console errors, and the list refreshed by
// the page itself.
//
// Without chromium the test is skipped, saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_service.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tillport::views::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using test_support::TempDir;

// The browser on PATH, or nothing.
std::optional<std::string> find_chromium() {
  const char* path = ::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Headless chromium with a fresh profile, in a process group of its own,
// which the destructor ends (the browser and its helper processes) and
// reaps.
class Chromium {
 public:
  Chromium(const std::string& binary, const std::filesystem::path& profile)
      : profile_(profile), log_(profile.parent_path() / "chromium.log") {
    std::vector<std::string> args = {
        binary,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile.string(),
        "--remote-debugging-port=0",
        "--remote-allow-origins=*",
        "about:blank",
    };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed =
        ::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) pid_ = -1;
  }

  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // the group this object started
    ::waitpid(pid_, nullptr, 0);
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool started() const { return pid_ > 0; }

  // The DevTools port, once the browser has written it into its profile.
  std::optional<int> devtools_port(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(profile_ / "DevToolsActivePort");
      int port = 0;
      if (in >> port && port > 0) return port;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  std::string log() const { return test_support::read_file(log_); }

 private:
  std::filesystem::path profile_;
  std::filesystem::path log_;
  mutable pid_t pid_ = -1;
};

// A DevTools session with one page: commands and their answers, and the
// events that arrive meanwhile, kept for the test to look at.
class DevTools {
 public:
  DevTools(int port, const std::string& target) {
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

  // Sends `method` and returns its result; throws on an error answer or
  // when none comes within `timeout`.
  Json call(const std::string& method, Json params = Json::object(),
            std::chrono::seconds timeout = 30s) {
    const int id = ++last_id_;
    ws_.write(net::buffer(Json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Json message = read(deadline);
      if (message.value("id", -1) == id) {
        if (message.contains("error")) throw std::runtime_error(method + ": " + message.dump());
        return message["result"];
      }
      events_.push_back(std::move(message));
    }
  }

  // Waits for an event named `method` that arrives from now on.
  void wait_for(const std::string& method, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Json message = read(deadline);
      const bool found = message.value("method", "") == method;
      events_.push_back(std::move(message));
      if (found) return;
    }
  }

  // Evaluates `expression` in the page and returns its value.
  Json evaluate(const std::string& expression) {
    Json result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails")) {
      throw std::runtime_error("evaluating " + expression + ": " + result.dump());
    }
    return result["result"].value("value", Json());
  }

  // What the page reported as errors: uncaught exceptions, console.error
  // and the browser's own error entries (a resource that failed to load).
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const Json& event : events_) {
      const std::string method = event.value("method", "");
      const Json& params = event.contains("params") ? event["params"] : Json::object();
      if (method == "Runtime.exceptionThrown" ||
          (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") ||
          (method == "Log.entryAdded" && params["entry"].value("level", "") == "error")) {
        out.push_back(params.dump());
      }
    }
    return out;
  }

 private:
  Json read(std::chrono::steady_clock::time_point deadline) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> outcome;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { outcome = ec; });
    ioc_.restart();
    ioc_.run_until(deadline);
    if (!outcome) {
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
      throw std::runtime_error("the browser did not answer in time");
    }
    if (*outcome) throw std::runtime_error("reading from the browser: " + outcome->message());
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_{ioc_};
  int last_id_ = 0;
  std::vector<Json> events_;
};

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("not Base64");
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// The whole page as an image, saved as `file`.
void save_screenshot(DevTools& page, const std::filesystem::path& file) {
  const Json metrics = page.call("Page.getLayoutMetrics");
  const Json& size = metrics["cssContentSize"];
  const Json shot = page.call(
      "Page.captureScreenshot",
      {{"format", "png"},
       {"captureBeyondViewport", true},
       {"clip",
        {{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}}}});
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << base64_decode(shot["data"].get<std::string>());
}

// What the test reads of the rendered page.
constexpr const char* kLook = R"JS((() => {
  const states = {};
  for (const card of document.querySelectorAll('[data-driver]')) {
    const word = card.querySelector('.state');
    states[card.dataset.driver] = {
      word: word.textContent,
      colour: getComputedStyle(word).color,
      background: getComputedStyle(word).backgroundColor,
      messages: Array.from(card.querySelectorAll('.messages li'), li => li.textContent),
    };
  }
  return {
    images: Array.from(document.images, img => ({
      src: img.getAttribute('src'), complete: img.complete, width: img.naturalWidth })),
    drivers: Array.from(document.querySelectorAll('[data-driver]'), e => e.dataset.driver),
    states,
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    menuLinks: document.querySelectorAll('.menu a').length,
  };
})())JS";

TEST(BrowserTest, StatusPageAtPhoneAndDesktopWidths) {
  const auto chromium = find_chromium();
  if (!chromium) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): the status "
                    "page is not checked in a browser";
  }

  PageService service;
  service.add_driver("escpos", {.icon = "escpos-icon",
                                .status = {"error",
                                           {"The printer does not answer on USB 04b8:0e15",
                                            "Check the cable and the printer's power"}},
                                .later_statuses = {{"connecting", {"Opening USB 04b8:0e15"}}}});
  service.add_driver(
      "display", {.icon = "1504_11", .status = {"connected", {"Epson DM-D110 on /dev/ttyUSB0"}}});
  service.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/status.html";

  TempDir dir("tillport-chromium");
  Chromium browser(*chromium, dir.path() / "profile");
  ASSERT_TRUE(browser.started());
  const auto port = browser.devtools_port(60s);
  ASSERT_TRUE(port) << "chromium did not open its DevTools port:\n" << browser.log();

  const auto targets =
      Json::parse(test_support::http_request("127.0.0.1", static_cast<std::uint16_t>(*port), "GET",
                                             "/json/list")
                      .body);
  std::string target;
  for (const auto& entry : targets) {
    if (entry.value("type", "") == "page") {
      const std::string address = entry.value("webSocketDebuggerUrl", "");
      target = address.substr(address.find("/devtools/"));
      break;
    }
  }
  ASSERT_FALSE(target.empty()) << targets.dump();

  DevTools page(*port, target);
  page.call("Page.enable");
  page.call("Runtime.enable");
  page.call("Log.enable");

  const std::filesystem::path shots = std::filesystem::path(TILLPORT_BINARY_DIR) / "screenshots";
  for (const int width : {360, 1280}) {
    SCOPED_TRACE("width " + std::to_string(width));
    page.call("Emulation.setDeviceMetricsOverride", {{"width", width},
                                                     {"height", width < 600 ? 740 : 800},
                                                     {"deviceScaleFactor", 1},
                                                     {"mobile", width < 600}});
    page.call("Page.navigate", {{"url", url}});
    page.wait_for("Page.loadEventFired");
    const Json look = page.evaluate(kLook);

    EXPECT_EQ(look["drivers"], Json::parse(R"(["escpos","display"])"));
    EXPECT_EQ(look["menuLinks"], 7);
    std::vector<std::string> sources;
    for (const auto& image : look["images"]) {
      sources.push_back(image["src"].get<std::string>());
      EXPECT_TRUE(image["complete"].get<bool>()) << image.dump();
      EXPECT_GT(image["width"].get<int>(), 0) << image.dump();
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"/static/images/tillport.png",
                                                 "static/images/escpos-icon.png",
                                                 "static/images/1504_11.png"}));
    // The stylesheet colours each state word its own way.
    const Json& states = look["states"];
    EXPECT_NE(states["escpos"]["background"], states["display"]["background"]);
    EXPECT_NE(states["display"]["background"], "rgba(0, 0, 0, 0)");
    EXPECT_EQ(states["display"]["messages"], Json::parse(R"(["Epson DM-D110 on /dev/ttyUSB0"])"));
    EXPECT_LE(look["scrollWidth"].get<int>(), look["innerWidth"].get<int>())
        << "the page scrolls sideways";

    save_screenshot(page, shots / ("status-" + std::to_string(width) + ".png"));

    if (width == 360) {
      // The page takes the list afresh by itself: the printer's next
      // status shows without a reload.
      EXPECT_EQ(states["escpos"]["word"], "error");
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      Json word;
      while (std::chrono::steady_clock::now() < deadline) {
        word = page.evaluate("document.querySelector('[data-driver=escpos] .state').textContent");
        if (word == "connecting") break;
        std::this_thread::sleep_for(250ms);
      }
      EXPECT_EQ(word, "connecting");
    }
  }
  EXPECT_TRUE(page.errors().empty()) << ::testing::PrintToString(page.errors());
}

}  // namespace
}  // namespace tillport::views::test
