// The USB page through the service, with a stand-in lsusb first on PATH
// that prints what each case gives, on standard output and error.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "page_service.h"
#include "support/temp_dir.h"

namespace tillport::views::test {
namespace {

using test_support::TempDir;
using test_support::write_file;

// Puts `folder` first on PATH until destroyed. Set before the server starts
// and restored after it stops, so no request thread reads PATH meanwhile.
// With `alone`, PATH holds `folder` only.
class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& folder, bool alone = false) {
    const char* old = ::getenv("PATH");
    saved_ = old ? old : "";
    const std::string path = alone ? folder.string() : folder.string() + ":" + saved_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved_.c_str(), 1); }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string saved_;
};

constexpr const char* kTemplate =
    "{{#devices}}bus={{{bus}}} device={{{device}}} id={{{id}}} description={{{description}}}|\n"
    "{{/devices}}";

struct UsbCase {
  std::string name;
  std::string out;  // what lsusb writes to standard output
  std::string err;  // ... and to standard error, after it
  int exit_status;
  int status;        // of the page
  std::string page;  // the page, when it answers 200
};

void PrintTo(const UsbCase& c, std::ostream* os) { *os << c.name; }

class UsbPageTest : public ::testing::TestWithParam<UsbCase> {
 protected:
  UsbPageTest() {
    write_file(dir_.path() / "templates" / "usb_devices.html", kTemplate);
    sources_.templates = dir_.path() / "templates";
    sources_.static_files = dir_.path() / "static";
    sources_.translations = dir_.path() / "translations";
    std::filesystem::create_directories(bin());
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  // A stand-in lsusb printing `c`'s output and exiting with its status.
  void stand_in(const UsbCase& c) {
    write_file(dir_.path() / "out.txt", c.out);
    write_file(dir_.path() / "err.txt", c.err);
    write_file(bin() / "lsusb", "#!/bin/sh\ncat '" + (dir_.path() / "out.txt").string() +
                                    "'\ncat '" + (dir_.path() / "err.txt").string() +
                                    "' >&2\nexit " + std::to_string(c.exit_status) + "\n");
    std::filesystem::permissions(bin() / "lsusb", std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  PageSources sources_;
};

TEST_P(UsbPageTest, ListsWhatLsusbPrints) {
  const UsbCase& c = GetParam();
  stand_in(c);
  PathFirst path(bin());
  PageService service;
  service.start(sources_);
  const auto reply = service.get("/usb_devices.html");
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (c.status == 200) EXPECT_EQ(reply.body, c.page);
}

const UsbCase kUsbCases[] = {
    {"usual_lines",
     "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.\n"
     "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n",
     "", 0, 200,
     "bus=001 device=004 id=04b8:0e15 description=Seiko Epson Corp.|\n"
     "bus=002 device=001 id=1d6b:0003 description=Linux Foundation 3.0 root hub|\n"},
    {"description_with_blanks_commas_and_parentheses",
     "Bus 003 Device 012: ID 0403:6001 Future Technology Devices International, Ltd FT232 "
     "Serial (UART) IC\n",
     "", 0, 200,
     "bus=003 device=012 id=0403:6001 description=Future Technology Devices International, Ltd "
     "FT232 Serial (UART) IC|\n"},
    {"no_description", "Bus 001 Device 002: ID 1234:abcd\n", "", 0, 200,
     "bus=001 device=002 id=1234:abcd description=|\n"},
    {"second_id_mark_ends_the_description", "Bus 001 Device 003: ID 1234:5678 Odd: ID device\n", "",
     0, 200, "bus=001 device=003 id=1234:5678 description=Odd|\n"},
    {"without_final_line_break", "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.", "", 0, 200,
     "bus=001 device=004 id=04b8:0e15 description=Seiko Epson Corp.|\n"},
    {"a_failure_status_with_a_listing_still_lists",
     "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.\n", "", 1, 200,
     "bus=001 device=004 id=04b8:0e15 description=Seiko Epson Corp.|\n"},
    {"a_line_without_the_id_mark",
     "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.\nsomething else\n", "", 0, 500, ""},
    {"a_complaint_on_standard_error", "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.\n",
     "unable to initialize libusb: -99\n", 0, 500, ""},
    {"fewer_than_four_pieces_before_the_mark", "Bus 001: ID 04b8:0e15 Seiko Epson Corp.\n", "", 0,
     500, ""},
    {"empty_output", "", "", 1, 500, ""},
    {"a_blank_line_at_the_end", "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.\n\n", "", 0,
     500, ""},
};

INSTANTIATE_TEST_SUITE_P(Lines, UsbPageTest, ::testing::ValuesIn(kUsbCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(UsbPageTest, AHostWithoutLsusbAnswers500AndSaysWhy) {
  PathFirst path(bin(), /*alone=*/true);  // an empty folder: no lsusb anywhere
  PageService service;
  service.start(sources_);
  const auto reply = service.get("/usb_devices.html");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("lsusb"), std::string::npos) << reply.body;
  EXPECT_EQ(service.get("/usb_devices.html").status, 500);  // and goes on serving
}

// An lsusb that floods valid lines for ever, deaf to SIGTERM: the page
// fails (500) once 1 MiB has come, soon, and the service goes on serving.
TEST_F(UsbPageTest, AnLsusbThatFloodsIsEndedAndThePageFails) {
  write_file(bin() / "lsusb",
             "#!/bin/sh\ntrap '' TERM\nyes 'Bus 001 Device 001: ID 0000:0000 Flood'\n");
  std::filesystem::permissions(bin() / "lsusb", std::filesystem::perms::owner_all);
  PathFirst path(bin());
  PageService service;
  service.start(sources_);
  const auto start = std::chrono::steady_clock::now();
  const auto reply = service.get("/usb_devices.html");
  EXPECT_EQ(reply.status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_NE(reply.body.find("wrote more than"), std::string::npos) << reply.body;
  EXPECT_EQ(service.get("/usb_devices.html").status, 500);  // and goes on serving
}

// What a request carries never reaches the command line.
TEST_F(UsbPageTest, TheQueryDoesNotReachTheCommand) {
  write_file(bin() / "lsusb", "#!/bin/sh\necho \"Bus 001 Device 001: ID 0000:0000 args=$#\"\n");
  std::filesystem::permissions(bin() / "lsusb", std::filesystem::perms::owner_all);
  PathFirst path(bin());
  PageService service;
  service.start(sources_);
  const auto reply = service.get("/usb_devices.html?-v;touch%20/tmp/x");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "bus=001 device=001 id=0000:0000 description=args=0|\n");
}

}  // namespace
}  // namespace tillport::views::test
