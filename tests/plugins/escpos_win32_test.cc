// The receipt printer behind the Windows spooler, through a fake spooler:
// the printer chosen by name or pattern, raw jobs, and the status from the
// printer's Status value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "escpos_test_support.h"
#include "plugins/escpos_driver.h"
#include "support/fake_network_interfaces.h"
#include "support/fake_spooler.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using test::FakeSpooler;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the service against a fake spooler that logs its calls and keeps the jobs, so a test can
// check both the order of the calls and the bytes each job carried.
class SpoolerPrinterTest : public ::testing::Test {
 protected:
  // `keys` are further lines of the driver's section. Each must end in a newline, as the [server]
  // header follows directly.
  Service& start(const std::string& keys) {
    service_ = std::make_unique<Service>(
        "[escpos_driver]\ndevice_type = win32\n" + keys + "[server]\nport = 8069\n",
        facilities_with([&](Facilities& f) {
          f.spooler = &spooler_;
          f.network = &network_;
        }));
    return *service_;
  }

  // The jobs once `n` have ended.
  std::vector<FakeSpooler::Job> ended_jobs(std::size_t n) {
    // Waits for ended jobs, not just started ones, because a job still being written holds part of
    // its data. The cast gives both sides of the comparison a signed type.
    wait_until([&] {
      auto jobs = spooler_.jobs();
      return std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.ended; }) >=
             static_cast<long>(n);
    });
    // Returns every job, ended or not, and on a timeout perhaps fewer than `n`; callers check the
    // size before they index.
    return spooler_.jobs();
  }

  // The printer name the driver was set up with: the one its status query
  // opens.
  std::string chosen_name() {
    // Drops the calls made so far, so that the first OpenPrinter found below belongs to this
    // status query.
    spooler_.clear_calls();
    service_->status();
    for (const auto& call : spooler_.calls()) {
      // The prefix is 12 characters long with its blank, so the rest is the exact name:
      // "OpenPrinter  Caisse 2" gives " Caisse 2", leading blank kept.
      if (call.rfind("OpenPrinter ", 0) == 0) return call.substr(12);
    }
    return "(none)";
  }

  FakeSpooler spooler_;
  test::FakeNetworkInterfaces network_;
  std::unique_ptr<Service> service_;
};

TEST_F(SpoolerPrinterTest, ReceiptIsOneRawJob) {
  spooler_.add_printer("EPSON TM-T20", 0x10);  // even out of paper: the name is taken as given
  Service& service = start("printer_name = EPSON TM-T20\n");
  const std::string receipt = read_fixture("client-receipt.xml");
  EXPECT_EQ(service.print_receipt(receipt).body, kTrue);
  auto jobs = ended_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, "EPSON TM-T20");
  EXPECT_EQ(jobs[0].datatype, "RAW");
  EXPECT_TRUE(jobs[0].data == encode_job(receipt));
  // The handle is closed after the job has ended, so it needs a wait of its own; the call log is
  // read once ClosePrinter is in it.
  EXPECT_TRUE(wait_until([&] { return spooler_.open_handles() == 0; }));
  auto calls = spooler_.calls();
  // Three calls to open, at least one between, and three to close. How many writes a receipt takes
  // is left open, which is why the last three are counted from the end.
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[0], "OpenPrinter EPSON TM-T20");
  EXPECT_EQ(calls[1], "StartDocPrinter Receipt RAW");
  EXPECT_EQ(calls[2], "StartPagePrinter");
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("EndPagePrinter", "EndDocPrinter", "ClosePrinter"));
  // The printer list is not even read when the name is configured.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EnumPrinters 2"), 0);
}

// A receipt that fails on its data ends as a job of its own, holding what
// it sent; the next receipt is a new job that holds only itself.
TEST_F(SpoolerPrinterTest, FailedReceiptEndsItsJobAndTheNextIsNew) {
  spooler_.add_printer("Caisse", 0);
  Service& service = start("printer_name = Caisse\n");
  service.print_receipt("<receipt><p>Before</p><value>abc</value></receipt>");
  ASSERT_TRUE(service.wait_for_error());
  const std::string next = "<receipt><p>Next</p></receipt>";
  service.print_receipt(next);
  auto jobs = ended_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  // What was rendered before the bad value has reached the spooler and stays in the failed job.
  EXPECT_NE(jobs[0].data.find("Before"), std::string::npos);
  EXPECT_EQ(jobs[0].data.find("Next"), std::string::npos);
  EXPECT_TRUE(jobs[1].data == encode_job(next));
  EXPECT_TRUE(wait_until([&] { return spooler_.open_handles() == 0; }));
}

TEST_F(SpoolerPrinterTest, DrawerIsAJobOfItsOwn) {
  spooler_.add_printer("Caisse", 0);
  Service& service = start("printer_name = Caisse\n");
  service.request("POST", "/hw_proxy/open_cashbox");
  auto jobs = ended_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  // The pulses alone: unlike a receipt, the drawer job has no start sequence and no cut.
  EXPECT_TRUE(jobs[0].data == encode_pulses());
}

struct PatternCase {
  const char* what;
  std::string printer_names;
  // Name and status value, in the order in which the spooler is given them.
  std::vector<std::pair<std::string, std::uint32_t>> printers;
  std::string chosen;
};
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.what; }

class SpoolerPatterns : public SpoolerPrinterTest,
                        public ::testing::WithParamInterface<PatternCase> {};

TEST_P(SpoolerPatterns, ChooseTheFirstUsableMatch) {
  for (const auto& [name, status] : GetParam().printers) spooler_.add_printer(name, status);
  // Added last and matched by none of the patterns, so it is chosen when no listed printer is
  // usable.
  spooler_.add_printer("escpos", 0);  // where the driver falls back to
  start("printer_names = " + GetParam().printer_names + "\n");
  EXPECT_EQ(chosen_name(), GetParam().chosen);
}

// Patterns are tried in their own order, so "Bar 1" wins although "Caisse 1" was added first. A
// blank after a comma belongs to the pattern: " Caisse*" misses "Caisse 1" and takes " Caisse 2".
// Case is ignored and each "?" stands for one character. Statuses 0x10 and 144 rule a printer out,
// while 0x400 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, SpoolerPatterns,
    ::testing::Values(
        PatternCase{"skips_unknown_and_paper_out",
                    "EPSON*",
                    {{"EPSON A", 144}, {"EPSON B", 0x10}, {"EPSON C", 0}},
                    "EPSON C"},
        PatternCase{"paper_out_never_chosen", "EPSON*", {{"EPSON B", 0x10}}, "escpos"},
        PatternCase{"status_144_never_chosen", "EPSON*", {{"EPSON A", 144}}, "escpos"},
        PatternCase{"pattern_order", "Bar*,Caisse*", {{"Caisse 1", 0}, {"Bar 1", 0}}, "Bar 1"},
        PatternCase{"blank_after_comma", "Bar*, Caisse*", {{"Caisse 1", 0}}, "escpos"},
        PatternCase{"blank_after_comma_matches_leading_blank",
                    "Bar*, Caisse*",
                    {{"Caisse 1", 0}, {" Caisse 2", 0}},
                    " Caisse 2"},
        PatternCase{"without_case", "epson tm-t??", {{"EPSON TM-T20", 0x400}}, "EPSON TM-T20"}),
    [](const auto& info) { return std::string(info.param.what); });

struct StatusCase {
  std::uint32_t value;
  http::Json status;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.value; }

class SpoolerStatus : public SpoolerPrinterTest,
                      public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SpoolerStatus, FromThePrinterStatusValue) {
  spooler_.add_printer("EPSON", 0);
  Service& service = start("printer_name = EPSON\n");
  // Changed after the start, so the answer must come from a fresh query and not from a value read
  // during set-up.
  spooler_.set_status("EPSON", GetParam().value);
  EXPECT_EQ(service.status(), GetParam().status);
  // Opened for the query only: no job, nothing left open.
  EXPECT_TRUE(spooler_.jobs().empty());
  EXPECT_EQ(spooler_.open_handles(), 0);
  // A query that succeeds leaves the record alone, even when its answer is an error or offline.
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
}

// The value is looked up whole, not bit by bit: 144 is 0x80 plus 0x10, both known singly, yet it
// is reported as unknown. Unknown values appear in decimal, so 0x2000000 reads 33554432, and count
// as disconnected. Out of paper and error still count as connected.
INSTANTIATE_TEST_SUITE_P(
    Table, SpoolerStatus,
    ::testing::Values(StatusCase{0, status_json("connected", {"EPSON", "AVAILABLE"})},
                      StatusCase{0x10, status_json("connected", {"EPSON", "PAPER_OUT"})},
                      StatusCase{0x2, status_json("connected", {"EPSON", "ERROR"})},
                      StatusCase{0x400, status_json("connected", {"EPSON", "PRINTING"})},
                      StatusCase{0x80, status_json("disconnected", {"EPSON", "OFFLINE"})},
                      StatusCase{0x1000, status_json("disconnected", {"EPSON", "NOT_AVAILABLE"})},
                      StatusCase{144, status_json("disconnected", {"EPSON", "UNKNOWN: 144"})},
                      StatusCase{0x2000000,
                                 status_json("disconnected", {"EPSON", "UNKNOWN: 33554432"})}));

TEST_F(SpoolerPrinterTest, MissingPrinterIsDisconnectedAndJobsFail) {
  // Nothing matches: "escpos".
  Service& service = start("printer_names = EPSON*\nretry_window = 0\n");
  // The status request itself tries to open the printer. The caller sees a plain "disconnected",
  // and the reason goes to the record as its first message.
  EXPECT_EQ(service.status(), status_json("disconnected", {}));
  DriverStatus recorded = service.driver()->recorded_status();
  EXPECT_EQ(recorded.status, "error");
  ASSERT_EQ(recorded.messages.size(), 1u);
  EXPECT_THAT(recorded.messages[0], HasSubstr("escpos"));

  service.print_receipt("<receipt><p>x</p></receipt>");
  // The second message can only come from the receipt, since the first was there before it.
  ASSERT_TRUE(service.wait_for_error(2));
  EXPECT_TRUE(spooler_.jobs().empty());

  // Once a printer of that name exists, the next job prints.
  spooler_.add_printer("escpos", 0);
  const std::string markup = "<receipt><p>Now</p></receipt>";
  service.print_receipt(markup);
  auto jobs = ended_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].data == encode_job(markup));
}

TEST_F(SpoolerPrinterTest, FailedGetPrinterFailsTheStatusRequest) {
  spooler_.add_printer("EPSON", 0);
  Service& service = start("printer_name = EPSON\n");
  spooler_.fail_next(FakeSpooler::Call::get_printer, FakeSpooler::kErrorInvalidHandle);
  // Unlike a printer that cannot be opened, one that opens and then fails the query makes the
  // whole request fail. The request is made directly to check its HTTP status.
  EXPECT_EQ(service.request("POST", "/hw_proxy/status_json", R"({"params":{}})").status, 500);
  // The handle opened for the query must be closed on the failure path too.
  EXPECT_EQ(spooler_.open_handles(), 0);
  // The fault hits one call, so the next query succeeds and shows that nothing of the failure was
  // kept.
  EXPECT_EQ(service.status(), status_json("connected", {"EPSON", "AVAILABLE"}));
}

TEST_F(SpoolerPrinterTest, FailedWriteEndsTheJobAndTheNextStartsAfresh) {
  spooler_.add_printer("EPSON", 0);
  Service& service = start("printer_name = EPSON\n");
  // Strikes the first write after this point, when the document has already been started; that is
  // why the failed receipt still leaves a job behind.
  spooler_.fail_next(FakeSpooler::Call::write, FakeSpooler::kErrorInvalidPrinterState);
  service.print_receipt("<receipt><p>Fails</p></receipt>");
  ASSERT_TRUE(service.wait_for_error());
  EXPECT_TRUE(wait_until([&] { return spooler_.open_handles() == 0; }));

  const std::string markup = "<receipt><p>Prints</p></receipt>";
  service.print_receipt(markup);
  auto jobs = ended_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  // A job whose write failed must be ended as well; left open, it would also keep the wait for two
  // ended jobs from being met.
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_TRUE(jobs[1].data == encode_job(markup));
}

}  // namespace
}  // namespace tillport::plugins
