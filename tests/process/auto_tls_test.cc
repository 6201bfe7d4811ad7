// The built service with [server] tls = auto: HTTPS beside HTTP with its
// own certificates, trusted through /ca.crt; what stops start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/http_app.h"
#include "core/http_server.h"
#include "service_test.h"
#include "support/chromium.h"
#include "support/http_client.h"
#include "support/http_test_server.h"

namespace tillport::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpClient;
using test_support::HttpClientOptions;
using ::testing::HasSubstr;

// Each test writes a config.ini into the fixture's directory, starts tillportd there as a child
// process and judges it from outside: by its answers, its error output, its exit status and the
// files it leaves. The config has to be written before the ServiceProcess is built, and
// wait_listening has to succeed before a client connects. The first tests cover a normal start, a
// restart over the same folder and starts that must fail. The browser test reuses the fixture and
// adds a second HTTPS origin, run inside the test process with the service's own key pair.
const fs::path kBinary = fs::path(TILLPORT_BINARY_DIR) / "tillportd";

class AutoTlsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Both ports go into the same config, so this one must differ from port_ for the two listeners
    // to bind side by side.
    https_port_ = another_free_port();
  }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // service starts. Each call truncates the previous config, which lets a loop call it once per
  // case. The folder need not exist yet.
  void write_config(const fs::path& folder) {
    std::ofstream(dir_ / "config.ini")
        << "[server]\nport = " << port_ << "\nhost = 127.0.0.1\ncors_origins = *\ntls = auto\n"
        << "https_port = " << https_port_ << "\ntls_folder = " << folder.string()
        << "\n\n[localization]\nlocale =\n\n[application]\ndrivers = odoo8\n"
           "print_status_start = false\n";
  }

  // Takes a path, not PEM text: the certificate must already be on disk when the client uses it.
  HttpClientOptions trusting(const fs::path& ca) {
    HttpClientOptions options;
    options.tls = true;
    options.ca_file = ca;
    options.timeout = 10s;
    return options;
  }

  int https_port_ = 0;
};

TEST_F(AutoTlsTest, ServesHttpsTrustedThroughItsOwnAuthorityAndMakesNothingTwice) {
  const fs::path folder = dir_ / "state" / "tls";
  write_config(folder);
  // Declared outside the block because it carries the first run's timestamp over to the check on
  // the second.
  fs::file_time_type made;
  {
    // The block ends this process's lifetime before the second one starts on the same ports and
    // folder.
    ServiceProcess service(kBinary, dir_);
    ASSERT_TRUE(service.wait_listening(https_port_, 20s)) << service.err();
    EXPECT_TRUE(says(service, "listening on https://127.0.0.1:" + std::to_string(https_port_)))
        << service.err();
    // The authority comes over plain HTTP, as a device first fetches it.
    HttpClient plain("127.0.0.1", static_cast<std::uint16_t>(port_));
    const auto ca = plain.request("GET", "/ca.crt");
    ASSERT_EQ(ca.status, 200);
    EXPECT_EQ(ca.header("Content-Type"), "application/x-x509-ca-cert");
    EXPECT_THAT(ca.body, HasSubstr("BEGIN CERTIFICATE"));
    EXPECT_THAT(ca.body, ::testing::Not(HasSubstr("PRIVATE KEY")));
    // Kept outside the TLS folder, so the trust used below rests on what the route returned, not
    // on the service's own files. The second run uses this same copy, which fails if the authority
    // has been replaced.
    std::ofstream(dir_ / "ca.crt") << ca.body;

    HttpClient secure("127.0.0.1", static_cast<std::uint16_t>(https_port_),
                      trusting(dir_ / "ca.crt"));
    EXPECT_EQ(secure.request("GET", "/hw_proxy/hello").body, "ping");
    const auto page = secure.request("GET", "/https.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("127.0.0.1"));
    EXPECT_THAT(page.body, HasSubstr(std::to_string(https_port_)));
    // The same cross-site rules as on plain HTTP.
    EXPECT_EQ(secure
                  .request("GET", "/hw_proxy/open_cashbox", "",
                           {{"Sec-Fetch-Site", "cross-site"},
                            {"Sec-Fetch-Mode", "no-cors"},
                            {"Sec-Fetch-Dest", "image"}})
                  .status,
              403);
    made = fs::last_write_time(folder / "server.crt");
    // The keyword is needed because stat also names the function.
    struct stat key {};
    // An ASSERT, since after a failed stat the zeroed mode would pass the permission check below.
    ASSERT_EQ(::stat((folder / "ca.key").c_str(), &key), 0);
    // 077 keeps the group and other bits: 0600 gives 0, while 0640 would give 040 and fail.
    EXPECT_EQ(key.st_mode & 077, 0u);
  }
  // A second start takes what is there.
  ServiceProcess again(kBinary, dir_);
  ASSERT_TRUE(again.wait_listening(https_port_, 20s)) << again.err();
  // An unchanged modification time shows that the restart did not write the certificate again.
  EXPECT_EQ(fs::last_write_time(folder / "server.crt"), made);
  HttpClient secure("127.0.0.1", static_cast<std::uint16_t>(https_port_),
                    trusting(dir_ / "ca.crt"));
  EXPECT_EQ(secure.request("GET", "/hw_proxy/hello").body, "ping");
}

// Every case prepares its folder, points the config at it and expects the service to exit by
// itself with a non-zero status. The error output must hold both the reason and the folder.
TEST_F(AutoTlsTest, FoldersAndFilesItCannotUseStopStartUpNamingThem) {
  struct Case {
    const char* what;
    fs::path folder;
    std::function<void(const fs::path&)> prepare;
    const char* says;
  };
  // A regular file where a parent directory is needed: creating blocker/tls fails whatever rights
  // the test runs with, even as root, which a permission bit would not ensure.
  const fs::path blocker = dir_ / "a-file";
  std::ofstream(blocker) << "not a folder";
  const std::vector<Case> cases = {
      {"a folder that cannot be made", blocker / "tls", [](const fs::path&) {},
       "cannot make the TLS folder"},
      {"a damaged key", dir_ / "damaged",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         std::ofstream(folder / "ca.crt") << "-----BEGIN CERTIFICATE-----\nAAAA\n";
         std::ofstream(folder / "ca.key") << "junk";
         // Owner-only access replaces whatever the umask left, so that the expected message turns
         // on the key's content and not on its mode.
         fs::permissions(folder / "ca.key", fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
       },
       "is not a PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(c.folder);
    write_config(c.folder);
    ServiceProcess service(kBinary, dir_);
    const auto status = service.wait_exit(20s);
    // Has to stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_THAT(service.err(), HasSubstr(c.says));
    // A substring match, so a message that names a file inside the folder passes too.
    EXPECT_THAT(service.err(), HasSubstr(c.folder.string()));
  }
}

}  // namespace
}  // namespace tillport::testing

namespace tillport::testing {
namespace {

// A page of another origin (https://localhost:<its port>, served here with
// the service's own server certificate) calls the service's
// https://127.0.0.1:<https_port>/hw_proxy/hello by fetch, in headless
// Chromium whose certificate store trusts only what the test puts there.
class AutoTlsBrowserTest : public AutoTlsTest {
 protected:
  // The page's text after Chromium ran it, with a fresh home whose NSS
  // store holds `trusted` (none: an empty store).
  std::string load_in_browser(const std::string& chromium, const std::string& url,
                              const std::optional<fs::path>& trusted) {
    // The counter gives home-1, then home-2, so a certificate trusted in one load cannot carry
    // over to the next.
    const fs::path home = dir_ / ("home-" + std::to_string(++homes_));
    const fs::path nssdb = home / ".pki" / "nssdb";
    fs::create_directories(nssdb);
    std::string command = "certutil -N -d sql:" + nssdb.string() + " --empty-password";
    if (trusted) {
      // The trust flags have three fields, for TLS, e-mail and code signing. C in the first marks
      // an authority trusted to issue server certificates; the other two stay empty.
      command += " && certutil -A -d sql:" + nssdb.string() + " -t C,, -n tillport -i " +
                 trusted->string();
    }
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      // ASSERT macros return void and cannot be used in a function that returns a string, hence
      // ADD_FAILURE and an explicit return.
      ADD_FAILURE() << "certutil failed: " << command;
      return "";
    }
    const char* old_home = std::getenv("HOME");
    // Copied at once, because the setenv that follows may invalidate the pointer getenv returned.
    const std::string kept = old_home != nullptr ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    std::string dom;
    try {
      dom = test_support::dump_dom(chromium, url, 8s);
    } catch (const std::exception& e) {
      // Turning the exception into the returned text lets control reach the line that puts HOME
      // back, and shows the reason in the test's failure output.
      dom = std::string("chromium: ") + e.what();
    }
    ::setenv("HOME", kept.c_str(), 1);
    return dom;
  }
  int homes_ = 0;
};

// Loads the same page twice, first with the authority in the browser's store and then with an
// empty store, so trust is the one thing that differs.
TEST_F(AutoTlsBrowserTest, APageOfAnotherHttpsOriginReachesTheTillOnlyOnceItsAuthorityIsTrusted) {
  const auto chromium = test_support::find_chromium();
  if (!chromium) GTEST_SKIP() << "Chromium is missing: the browser check did not run";
  if (std::system("command -v certutil >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "certutil (Debian's libnss3-tools) is missing: the browser check did not run";
  }
  const fs::path folder = dir_ / "tls";
  write_config(folder);
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(https_port_, 20s)) << service.err();

  // The other origin: a page of its own on localhost, with the till's
  // server certificate (which names localhost).
  http::App pages;
  // The address differs from the page's localhost in host and port, which makes the fetch
  // cross-origin; the script may read the answer because the config allows every origin.
  const std::string target = "https://127.0.0.1:" + std::to_string(https_port_) + "/hw_proxy/hello";
  // The handler holds target by reference. That works because target is declared before the server
  // and so outlives it.
  pages.route("/", {"GET"}, [&target](const http::Request&) {
    return http::text_response(
        200,
        "<!DOCTYPE html><html><body><p id=out>waiting</p><script>"
        "fetch('" +
            target +
            "').then(r => r.text())"
            ".then(t => { document.getElementById('out').textContent = 'got:' + t; })"
            ".catch(e => { document.getElementById('out').textContent = 'failed:' + e; });"
            "</script></body></html>",
        "text/html; charset=utf-8");
  });
  // Read only after wait_listening has succeeded, when the service has its certificate and key in
  // place.
  std::ifstream chain_in(folder / "server.crt"), key_in(folder / "server.key");
  const std::string chain((std::istreambuf_iterator<char>(chain_in)), {});
  const std::string key((std::istreambuf_iterator<char>(key_in)), {});
  http::ServerOptions options = test_support::loopback_options();
  // Port 0 leaves the choice to the system; the port actually bound is read back below as port(1),
  // this added listener.
  options.more_listeners.push_back({0, nullptr, http::TlsCredentials{chain, key}});
  test_support::RunningServer other(pages, options);
  const std::string page = "https://localhost:" + std::to_string(other.server().port(1)) + "/";

  const std::string trusted = load_in_browser(*chromium, page, folder / "ca.crt");
  EXPECT_THAT(trusted, HasSubstr("got:ping")) << trusted;
  // Here the page's own certificate comes from the untrusted authority as well, so its script may
  // not run at all. The check is therefore that got:ping is absent, not that failed: appears.
  const std::string untrusted = load_in_browser(*chromium, page, std::nullopt);
  EXPECT_THAT(untrusted, ::testing::Not(HasSubstr("got:ping"))) << untrusted;
}

}  // namespace
}  // namespace tillport::testing
