// The pages through the service: which variables each template gets, in
// which order, and how they are computed. Most tests render small templates
// of their own that print the variables plainly; the last ones render the
// service's own templates.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/page_templates.h"
#include "page_service.h"
#include "support/temp_dir.h"

namespace tillport::views::test {
namespace {

using test_support::TempDir;
using test_support::write_file;

// Templates that print their variables one per line.
constexpr const char* kStatusTemplate =
    "{{#drivers_info}}{{key}} image={{#image}}{{image}}{{/image}}{{^image}}null{{/image}}"
    " status={{state.status}} messages={{#state.messages}}[{{{.}}}]{{/state.messages}}\n"
    "{{/drivers_info}}";
constexpr const char* kSystemTemplate =
    "{{#tillport_info}}info {{{name}}}={{{value}}}\n{{/tillport_info}}"
    "{{#system_info}}system {{{name}}}={{{value}}}\n{{/system_info}}"
    "{{#installed_packages}}package {{{name}}} {{{version}}} {{{summary}}}\n"
    "{{/installed_packages}}";
constexpr const char* kIndexTemplate = "{{#_}}Devices{{/_}}|{{#_}}Not   in the\n  catalogue{{/_}}";

class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    write_file(templates() / "status.html", kStatusTemplate);
    write_file(templates() / "system.html", kSystemTemplate);
    write_file(templates() / "index.html", kIndexTemplate);
    sources_.templates = templates();
    sources_.static_files = dir_.path() / "static";
    sources_.translations = dir_.path() / "translations";
  }

  std::filesystem::path templates() const { return dir_.path() / "templates"; }

  TempDir dir_;
  PageSources sources_;
};

TEST_F(PagesTest, StatusListsEveryDriverInRegistryOrderAskingTheIconFirst) {
  PageService service;
  service.add_driver("zebra", {.icon = "escpos-icon", .status = {"connected", {}}});
  service.add_driver("apple",
                     {.icon = false, .status = {"error", {"paper jam", "cover open, (again)"}}});
  service.add_driver("mango", {.icon = nullptr, .status = {"disconnected", {}}});
  service.start(sources_);

  const auto reply = service.get("/status.html");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body,
            "zebra image=static/images/escpos-icon.png status=connected messages=\n"
            "apple image=null status=error messages=[paper jam][cover open, (again)]\n"
            "mango image=null status=disconnected messages=\n");
  // Every icon is read before any status is asked; the statuses are asked
  // all at once, in no set order.
  std::vector<std::string> calls = service.calls().take();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"zebra icon", "apple icon", "mango icon"}));
  std::sort(calls.begin() + 3, calls.end());
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"apple status", "mango status", "zebra status"}));
}

// Only a non-empty text names an icon; anything else gives no image.
TEST_F(PagesTest, OnlyANonEmptyIconKeyGivesAnImage) {
  const struct {
    const char* name;
    Json icon;
    const char* image;
  } cases[] = {
      {"null", nullptr, "null"},
      {"false", false, "null"},
      {"empty", "", "null"},
      {"number", 7, "null"},
      {"key", "1504_11", "static/images/1504_11.png"},
  };
  PageService service;
  for (const auto& c : cases) service.add_driver(c.name, {.icon = c.icon});
  service.start(sources_);
  std::string expected;
  for (const auto& c : cases) {
    expected += std::string(c.name) + " image=" + c.image + " status=connected messages=\n";
  }
  EXPECT_EQ(service.get("/status.html").body, expected);
}

// An icon that follows the status query shows the previous query's: none
// before the first, the terminal's once a query has found its port.
TEST_F(PagesTest, AnIconSetByTheStatusQueryShowsFromTheNextPage) {
  PageService service;
  service.add_driver("telium", {.icon = nullptr, .icon_after_query = "telium_image"});
  service.start(sources_);
  EXPECT_EQ(service.get("/status.html").body, "telium image=null status=connected messages=\n");
  EXPECT_EQ(service.get("/status.html").body,
            "telium image=static/images/telium_image.png status=connected messages=\n");
}

TEST_F(PagesTest, AFailingStatusQueryFailsThePageAndNothingElse) {
  PageService service;
  service.add_driver("escpos", {});
  service.add_driver("display", {.fails = true});
  service.add_driver("telium", {});
  service.start(sources_);
  EXPECT_EQ(service.get("/status.html").status, 500);
  // All were asked at once; the failure of one fails the page.
  std::vector<std::string> calls = service.calls().take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"display icon", "display status", "escpos icon",
                                             "escpos status", "telium icon", "telium status"}));
  EXPECT_EQ(service.get("/index.html").status, 200);
}

// Known drivers by their title, further receipt printers by their name,
// any other by its key.
TEST_F(PagesTest, EachDriverIsShownByItsTitle) {
  write_file(templates() / "status.html", "{{#drivers_info}}{{title}}|{{/drivers_info}}");
  PageService service;
  for (const char* key : {"escpos", "escpos:kitchen", "escpos:", "display", "zebra"}) {
    service.add_driver(key, {});
  }
  service.start(sources_);
  EXPECT_EQ(service.get("/status.html").body,
            "Receipt printer|Receipt printer (kitchen)|escpos:|Customer display|zebra|");
}

TEST_F(PagesTest, WithoutDriversTheStatusPageIsEmpty) {
  PageService service;
  service.start(sources_);
  const auto reply = service.get("/status.html");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
}

// Names of the lister's packages 4 onwards: "lib" and "zed" in turns, in
// eight spellings each, all equal but for letter case.
std::string spelling(const char* word, int variant) {
  std::string name = word;
  for (int bit = 0; bit < 3; ++bit) {
    if (variant & (1 << bit)) name[bit] = static_cast<char>(std::toupper(name[bit]));
  }
  return name;
}
constexpr int kEqualNames = 48;

TEST_F(PagesTest, SystemPageRowsInTheirOrderAndPackagesSortedByUpperCaseName) {
  sources_.packages = [] {
    std::vector<Package> packages{{"beta", "2", "second"},
                                  {"Alpha", "1.0", "first of the two alphas"},
                                  {"alpha", "1.1", "second of the two alphas"},
                                  {"_under", "0", "sorts after the letters in upper case"}};
    // Enough names equal but for case that a sort which is not stable
    // shows it (a short range is sorted by insertion, stably either way).
    for (int i = 0; i < kEqualNames; ++i) {
      packages.push_back({spelling(i % 2 ? "zed" : "lib", i / 2 % 8), std::to_string(i), "#"});
    }
    return packages;
  };
  // In the lister's order within each name.
  std::string lib_rows, zed_rows;
  for (int i = 0; i < kEqualNames; ++i) {
    const std::string row =
        "package " + spelling(i % 2 ? "zed" : "lib", i / 2 % 8) + " " + std::to_string(i) + " #\n";
    (i % 2 ? zed_rows : lib_rows) += row;
  }
  PageService service("[server]\ncors_origins = https://pos.example, https://backoffice.example\n");
  service.start(sources_);

  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  const auto reply = service.get("/system.html");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            std::string("info CORS allowed origins=https://pos.example, "
                        "https://backoffice.example\n") +
                "system OS - System=" + host.sysname + "\n" +
                "system OS - Release=" + host.release + "\n" +
                "system OS - Version=" + host.version + "\n" + "system Machine=" + host.machine +
                "\n" + "system Compiler and C++ runtime=" + runtime_version() + "\n" +
                "package Alpha 1.0 first of the two alphas\n"
                "package alpha 1.1 second of the two alphas\n"
                "package beta 2 second\n" +
                lib_rows + zed_rows + "package _under 0 sorts after the letters in upper case\n");
}

// The origins are read on each request: without them only this page fails.
TEST_F(PagesTest, SystemPageWithoutCorsOriginsFails) {
  PageService service("[server]\nport = 8069\n");
  service.start(sources_);
  EXPECT_EQ(service.get("/system.html").status, 500);
  EXPECT_EQ(service.get("/index.html").status, 200);
}

TEST_F(PagesTest, PageTextsGoThroughTheEnUsCatalogueWhateverElseIsInstalled) {
  const auto compile = [&](const std::string& locale, const std::string& po) {
    const auto folder = sources_.translations / locale / "LC_MESSAGES";
    write_file(folder / "messages.po", po);
    const std::string command =
        "msgfmt -o " + (folder / "messages.mo").string() + " " + (folder / "messages.po").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  compile("en_US",
          "msgid \"Devices\"\nmsgstr \"Equipment\"\n"
          "msgid \"Machine\"\nmsgstr \"Processor\"\n");
  compile("fr", "msgid \"Devices\"\nmsgstr \"Appareils\"\n");
  PageService service;
  service.start(sources_);
  EXPECT_EQ(service.get("/index.html").body, "Equipment|Not in the catalogue");
  EXPECT_NE(service.get("/system.html").body.find("system Processor="), std::string::npos);
}

TEST_F(PagesTest, IndexAtBothPathsForGetOnly) {
  PageService service;
  service.start(sources_);
  const auto root = service.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, service.get("/index.html").body);
  EXPECT_EQ(service.get("/", "POST").status, 405);
  EXPECT_EQ(service.get("/status.html", "PUT").status, 405);
}

TEST_F(PagesTest, AMissingOrBrokenTemplateFailsItsPage) {
  write_file(templates() / "system.html", "{{#_}}A page text never closed");
  write_file(templates() / "status.html", "{{#drivers_info}}");
  PageService service;
  service.start(sources_);
  EXPECT_EQ(service.get("/usb_devices.html").status, 500);  // no template, whatever lsusb says
  EXPECT_EQ(service.get("/system.html").status, 500);
  EXPECT_EQ(service.get("/status.html").status, 500);
  EXPECT_EQ(service.get("/index.html").status, 200);
}

// Parsed templates are kept between requests, but not past an edit.
TEST_F(PagesTest, AnEditedTemplateShowsAtTheNextRequest) {
  PageService service;
  service.start(sources_);
  EXPECT_EQ(service.get("/").body, "Devices|Not in the catalogue");
  write_file(templates() / "index.html", "{{#_}}Edited{{/_}} while serving");
  EXPECT_EQ(service.get("/").body, "Edited while serving");
  std::filesystem::remove(templates() / "index.html");
  EXPECT_EQ(service.get("/").status, 500);
}

// A partial stands in its tag, goes through the catalogue like the page,
// and knows the page it is shown on.
TEST_F(PagesTest, APartialStandsInItsTagAndKnowsItsPage) {
  write_file(templates() / "partials" / "menu.html",
             "{{#_}}Devices{{/_}}{{#this_page.index}} (here){{/this_page.index}}"
             "{{#this_page.status}} (wrong){{/this_page.status}}{{> inner}}\n");
  write_file(templates() / "partials" / "inner.html", "!\n");
  write_file(templates() / "index.html", "<{{> menu }}>\n<{{>menu}}>");
  write_file(templates() / "system.html", "<{{> menu}}>");
  sources_.packages = [] { return std::vector<Package>{}; };
  PageService service("[server]\ncors_origins = *\n");
  service.start(sources_);
  EXPECT_EQ(service.get("/").body, "<Devices (here)!>\n<Devices (here)!>");
  EXPECT_EQ(service.get("/system.html").body, "<Devices!>");
  // An edited partial shows at the next request, as an edited page does.
  write_file(templates() / "partials" / "inner.html", "?");
  EXPECT_EQ(service.get("/system.html").body, "<Devices?>");
}

TEST_F(PagesTest, ABrokenPartialFailsThePagesThatHoldIt) {
  struct Case {
    const char* what;
    std::string page;
    std::string partial;  // the body of partials/p.html
  };
  const std::vector<Case> cases = {
      {"missing partial", "{{> absent}}", ""},
      {"name leaving the folder", "{{> ../index}}", ""},
      {"tag not closed", "{{> p", ""},
      {"empty name", "{{>}}", ""},
      {"partial including itself", "{{> p}}", "again {{> p}}"},
      {"partial that does not parse", "{{> p}}", "{{#open}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(templates() / "partials" / "p.html", c.partial);
    write_file(templates() / "status.html", c.page);
    PageService service;
    service.start(sources_);
    EXPECT_EQ(service.get("/status.html").status, 500);
    EXPECT_EQ(service.get("/index.html").status, 200);
  }
}

// Many requests at once for the same pages all get the whole page.
TEST_F(PagesTest, ConcurrentRequestsGetWholePages) {
  PageService service;
  service.add_driver("escpos", {.icon = "escpos-icon", .status = {"error", {"paper out"}}});
  service.start(sources_);
  const std::string status = service.get("/status.html").body;
  const std::string system = service.get("/system.html").body;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        try {
          test_support::HttpClient client("127.0.0.1", service.port());
          for (int n = 0; n < 20; ++n) {
            const bool odd = (i + n) % 2;
            const auto reply = client.request("GET", odd ? "/status.html" : "/system.html");
            if (reply.status != 200 || reply.body != (odd ? status : system)) ++wrong;
          }
        } catch (const std::exception&) {
          ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(LinkedLibrariesTest, EveryLibraryHasANameAVersionAndOneLine) {
  const auto packages = linked_libraries();
  ASSERT_FALSE(packages.empty());
  for (const auto& package : packages) {
    SCOPED_TRACE(package.name);
    EXPECT_FALSE(package.name.empty());
    EXPECT_NE(package.version.find_first_of("0123456789"), std::string::npos) << package.version;
    EXPECT_FALSE(package.summary.empty());
    EXPECT_EQ(package.summary.find('\n'), std::string::npos);
  }
  EXPECT_NE(runtime_version().find("C++20"), std::string::npos) << runtime_version();
}

// The service's own templates, with the build tree's icons and catalogue.
class OwnPagesTest : public ::testing::Test {};

TEST_F(OwnPagesTest, StatusPageShowsEachDriverWithItsIconStateAndMessages) {
  PageService service;
  service.add_driver("escpos", {.icon = "escpos-icon",
                                .status = {"error", {"Printer offline: <cover open> & out"}}});
  service.add_driver("display", {.icon = false, .status = {"connected", {}}});
  service.start();
  const auto reply = service.get("/status.html");
  ASSERT_EQ(reply.status, 200);
  const std::string& page = reply.body;
  const auto at = [&](const std::string& text) { return page.find(text); };
  EXPECT_LT(at("data-driver=\"escpos\""), at("data-driver=\"display\""));
  EXPECT_NE(at("<img src=\"static/images/escpos-icon.png\""), std::string::npos);
  EXPECT_EQ(page.find("<img src=\"static/images/", at("data-driver=\"display\"")),
            std::string::npos);
  EXPECT_NE(at("class=\"state state-error\">error<"), std::string::npos);
  EXPECT_NE(at("class=\"state state-connected\">connected<"), std::string::npos);
  // Messages are text, never markup.
  EXPECT_NE(at("Printer offline: &lt;cover open&gt; &amp; out"), std::string::npos);
  EXPECT_EQ(at("<cover open>"), std::string::npos);
  // It refreshes itself, with a script or, without one, a meta refresh.
  EXPECT_NE(at("setTimeout(refresh, 5000)"), std::string::npos);
  EXPECT_NE(at("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
}

TEST_F(OwnPagesTest, EveryPageLinksTheOthersAndLoadsOnlyTheServicesFiles) {
  PageService service;
  service.add_driver("escpos", {.icon = "escpos-icon"});
  service.start();
  for (const char* path : {"/", "/status.html", "/system.html"}) {
    SCOPED_TRACE(path);
    const auto reply = service.get(path);
    ASSERT_EQ(reply.status, 200);
    for (const char* link : {"href=\"/\"", "href=\"/status.html\"", "href=\"/usb_devices.html\"",
                             "href=\"/system.html\"", "href=\"/print_status.html\"",
                             "href=\"/receipts.html\"", "href=\"/static/tillport.css\""}) {
      EXPECT_NE(reply.body.find(link), std::string::npos) << link;
    }
    EXPECT_EQ(reply.body.find("http://"), std::string::npos);
    EXPECT_EQ(reply.body.find("https://"), std::string::npos);
    EXPECT_EQ(reply.body.find("{{"), std::string::npos);
  }
  EXPECT_EQ(service.get("/static/tillport.css").header("Content-Type"), "text/css; charset=utf-8");
}

// The msgids of a .po file, each as one text.
std::set<std::string> po_msgids(const std::string& po) {
  std::set<std::string> ids;
  std::istringstream lines(po);
  std::string line;
  std::optional<std::string> id;
  const auto quoted = [](std::string_view text) {
    std::string out;
    for (std::size_t i = text.find('"') + 1; i < text.rfind('"'); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("msgid ", 0) == 0) {
      id = quoted(line);
    } else if (id && line.rfind("\"", 0) == 0) {
      *id += quoted(line);
    } else if (id) {
      ids.insert(*id);
      id.reset();
    }
  }
  return ids;
}

// Every page of the templates folder, the plugins' pages included, wears
// the same header, menu and stylesheet, and each of its texts has its entry
// in the en_US catalogue.
TEST_F(OwnPagesTest, EveryTemplateSharesTheHeaderAndHasItsTextsInTheCatalogue) {
  const std::filesystem::path templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
  const std::set<std::string> catalogued = po_msgids(test_support::read_file(
      std::filesystem::path(TILLPORT_SOURCE_DIR) / "translations/en_US/LC_MESSAGES/messages.po"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(templates)) {
    if (entry.path().extension() == ".html") names.push_back(entry.path().filename().string());
  }
  for (const char* plugin_page :
       {"print_status.html", "display_status.html", "telium_status.html", "receipts.html"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), plugin_page), names.end()) << plugin_page;
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string page = render_page(templates, name, nullptr);
    // The screen facing the customer is the one page without them.
    const bool kiosk = name == "customer_display.html";
    for (const char* part :
         {"class=\"page-header\"", "<ul class=\"menu\">", "href=\"/\"", "href=\"/status.html\"",
          "href=\"/usb_devices.html\"", "href=\"/system.html\"", "href=\"/print_status.html\"",
          "href=\"/receipts.html\"", "href=\"/static/tillport.css\""}) {
      if (kiosk && std::string_view(part) != "href=\"/static/tillport.css\"") {
        EXPECT_EQ(page.find(part), std::string::npos) << part;
      } else {
        EXPECT_NE(page.find(part), std::string::npos) << part;
      }
    }
  }
  // The texts of the pages and of the partials they share.
  std::vector<std::filesystem::path> sources;
  for (const std::string& name : names) sources.push_back(templates / name);
  for (const auto& entry : std::filesystem::directory_iterator(templates / "partials")) {
    sources.push_back(entry.path());
  }
  for (const auto& file : sources) {
    SCOPED_TRACE(file.string());
    const std::string source = test_support::read_file(file);
    for (std::size_t open = 0; (open = source.find("{{#_}}", open)) != std::string::npos;) {
      const std::size_t close = source.find("{{/_}}", open);
      ASSERT_NE(close, std::string::npos);
      std::istringstream words(source.substr(open + 6, close - open - 6));
      std::string text, word;
      while (words >> word) text += (text.empty() ? "" : " ") + word;
      EXPECT_TRUE(catalogued.count(text)) << "not in the en_US catalogue: " << text;
      open = close;
    }
  }
}

// The menu is one partial: each page of the menu marks its own entry as
// the current one, and only that one; the test pages mark none.
TEST_F(OwnPagesTest, EachPageMarksItselfInTheMenuAndNoOther) {
  const std::filesystem::path templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"index.html", "/"},
      {"status.html", "/status.html"},
      {"usb_devices.html", "/usb_devices.html"},
      {"system.html", "/system.html"},
      {"print_status.html", "/print_status.html"},
      {"receipts.html", "/receipts.html"},
      {"https.html", "/https.html"},
      {"display_status.html", ""},
      {"telium_status.html", ""},
  };
  for (const auto& [name, path] : pages) {
    SCOPED_TRACE(name);
    const std::string page = render_page(templates, name, nullptr);
    std::size_t marks = 0;
    for (std::size_t at = 0; (at = page.find("aria-current=", at)) != std::string::npos; ++at) {
      ++marks;
    }
    EXPECT_EQ(marks, path.empty() ? 0u : 1u);
    if (!path.empty()) {
      EXPECT_NE(page.find("<a href=\"" + path + "\" class=\"current\" aria-current=\"page\">"),
                std::string::npos);
    }
  }
}

// POST, GET, PUT and OPTIONS all answer an icon; the rest of static only GET.
TEST_F(OwnPagesTest, ImagesAnswerFourMethodsAndTheirFolderNothingOutside) {
  PageService service;
  service.start();
  const std::string icon = test_support::read_file(std::filesystem::path(TILLPORT_SOURCE_DIR) /
                                                   "static/images/escpos-icon.png");
  ASSERT_FALSE(icon.empty());
  for (const char* method : {"POST", "GET", "PUT", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const auto reply = service.get("/static/images/escpos-icon.png", method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "image/png");
    EXPECT_EQ(reply.body, icon);
  }
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"DELETE", "/static/images/escpos-icon.png", 405},
      {"GET", "/static/images/escpos-icon.png", 200},  // through the image route
      {"GET", "/static/tillport.css", 200},
      {"POST", "/static/tillport.css", 405},
      {"GET", "/static/images/no-such-icon.png", 404},
      {"POST", "/static/images/no-such-icon.png", 404},
      {"GET", "/static/images/../tillport.css", 404},  // leaves the images folder
      {"GET", "/static/images/%2e%2e/tillport.css", 404},
      {"PUT", "/static/images/..%2Ftillport.css", 404},
      {"OPTIONS", "/static/images/%2E%2E%2Fimages%2Fescpos-icon.png", 404},
      {"GET", "/static/../templates/index.html", 404},
      {"GET", "/static/images", 404},
      {"GET", "/static/images/", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service.get(c.path, c.method).status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tillport::views::test
