// The printer's job history: its bounds, and, against a serial printer on
// a pseudo-terminal, what it records of each kind of job, the receipts
// page that lists it, and "Print again".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos_test_support.h"
#include "plugins/job_history.h"
#include "support/pty.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using ::testing::HasSubstr;

// The history lists its newest job first, so the expected vectors in these tests read from the
// highest number down.
std::vector<std::uint64_t> numbers(const JobHistory& history) {
  std::vector<std::uint64_t> out;
  for (const auto& job : history.list()) out.push_back(job.number);
  return out;
}

TEST(JobHistory, KeepsTheNewestWithinItsBoundsButNeverAJobStillToPrint) {
  std::vector<std::uint64_t> dropped;
  // Both bounds are small enough to be reached separately: the short jobs below exceed the count
  // while adding up to 18 bytes at most, and the heavy one later exceeds the bytes.
  JobHistory history(HistoryLimits{.count = 3, .bytes = 100});
  history.set_listener({.kept = {}, .dropped = [&](std::uint64_t n) { dropped.push_back(n); }});
  history.add(JobKind::receipt, std::string(10, 'a'), JobOutcome::waiting, kWaitingForPrinter);
  // These become jobs 2 to 5. Adding job 4 makes four entries, so one must go: job 1 is the oldest
  // but still waiting, so job 2 is dropped. Adding job 5 drops job 3 in the same way, which leaves
  // 5, 4 and 1.
  for (int i = 0; i < 4; ++i) history.add(JobKind::drawer, "xy", JobOutcome::printed);
  // Job 1 still waits: the oldest printed ones went instead.
  EXPECT_EQ(numbers(history), (std::vector<std::uint64_t>{5, 4, 1}));
  EXPECT_EQ(dropped, (std::vector<std::uint64_t>{2, 3}));
  // A failed job is no longer still to print, so this lifts the protection job 1 had while
  // waiting. Without this step the heavy job below could not push it out.
  history.set_outcome(1, JobOutcome::failed, "gone");
  EXPECT_EQ(history.find(1)->reason, "gone");
  // The byte bound: one heavy job pushes the others out, and stays alone.
  history.add(JobKind::raw, std::string(150, 'z'), JobOutcome::printed);
  // The newest job is kept even though its 150 bytes alone exceed the bound of 100; dropping it
  // too would leave no trace of what was just printed.
  EXPECT_EQ(numbers(history), (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(history.bytes_kept(), 150u);
  EXPECT_FALSE(history.find(1));
  history.set_outcome(1, JobOutcome::printed);  // gone: nothing happens
  EXPECT_EQ(numbers(history), (std::vector<std::uint64_t>{6}));
}

TEST(JobHistory, NamesOfKindsAndOutcomesGoBothWays) {
  // The kinds are listed by hand, so a new kind is covered by the round trip once it is added
  // here.
  for (JobKind kind : {JobKind::receipt, JobKind::image_receipt, JobKind::drawer,
                       JobKind::status_receipt, JobKind::raw}) {
    EXPECT_EQ(job_kind_from_name(job_kind_name(kind)), kind) << job_kind_name(kind);
  }
  EXPECT_EQ(job_kind_name(JobKind::image_receipt), "image receipt");
  // An unknown name gives an empty result, not some default kind.
  EXPECT_FALSE(job_kind_from_name("fax"));
  for (JobOutcome outcome :
       {JobOutcome::waiting, JobOutcome::running, JobOutcome::printed, JobOutcome::failed}) {
    EXPECT_EQ(job_outcome_from_name(job_outcome_name(outcome)), outcome);
  }
}

// Runs the whole service against a pseudo-terminal in the printer's place. The service opens the
// device through a link, so a test can take the link away to unplug the printer while the terminal
// itself stays open.
class PrinterHistoryTest : public ::testing::Test {
 protected:
  PrinterHistoryTest() { link_.point_to(pty_->slave_path()); }

  // The extra text lands inside the escpos_driver section, before the server section begins, so it
  // can only hold that driver's settings and must end with a newline.
  Service& start(const std::string& extra = "") {
    service_ = std::make_unique<Service>(
        "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link_.path() +
            "\nserial_baudrate = 38400\nserial_bytesize = 8\nserial_timeout = 3\n" + extra +
            "[server]\nport = 8069\ncors_origins = https://pos.example\n",
        Facilities::system());
    return *service_;
  }

  // Reads as many bytes as the encoder produced, for 10 s at most. The size is checked first to
  // tell a short read from wrong content, and the comparison is a plain truth check so that a
  // failure does not dump binary data into the log.
  void expect_printed(const std::string& expected) {
    const std::string got = pty_->read_exact(expected.size(), 10s);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ from the encoder's";
  }

  // The bytes can reach the terminal before the driver has recorded the outcome, so tests poll for
  // it after reading. A number the history does not hold counts as not there yet, and the poll
  // goes on.
  bool wait_for_outcome(std::uint64_t number, JobOutcome outcome) {
    return wait_until([&] {
      auto job = service_->driver()->history().find(number);
      return job && job->outcome == outcome;
    });
  }

  test_support::HttpReply print_again(const std::string& form,
                                      const test_support::HttpHeaders& extra = {}) {
    return service_->request("POST", "/receipts/print_again", form,
                             "application/x-www-form-urlencoded", extra);
  }

  // Members are destroyed in reverse order, so the service stops before the link and the terminal
  // it writes to go away. Keep service_ last.
  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  test::DeviceLink link_{"ttyS9"};
  std::unique_ptr<Service> service_;
};

TEST_F(PrinterHistoryTest, EveryKindOfJobIsKeptNewestFirstAndShownOnTheReceiptsPage) {
  Service& service = start();
  const std::string markup = "<receipt><div>Kept</div></receipt>";
  // Jobs are numbered from 1 in the order of these requests, so this receipt is job 1 and the
  // status page's print below is job 5. Reading the bytes after each request keeps the next
  // comparison aligned.
  ASSERT_EQ(service.print_receipt(markup).body, kTrue);
  expect_printed(encode_job(markup));
  ASSERT_EQ(service.printer_action({{"action", "cashbox"}}).body, kTrue);
  expect_printed(encode_pulses());
  ASSERT_EQ(service.printer_action({{"action", "print_receipt"}, {"receipt", kOnePixelPng}}).body,
            kTrue);
  expect_printed(encode_image_job(kOnePixelPng));
  // An empty action with a document is a raw job: the base64 is decoded and the bytes go out as
  // they are.
  ASSERT_EQ(service.printer_action({{"action", ""}, {"document", base64("RAW\n")}}).body, kTrue);
  expect_printed("RAW\n");
  ASSERT_EQ(service.request("POST", "/print_status.html", "", "").status, 200);
  // The status receipt's bytes are not compared here, so its outcome is what tells that the last
  // job is done.
  ASSERT_TRUE(wait_for_outcome(5, JobOutcome::printed));

  const auto jobs = service.driver()->history().list();
  ASSERT_EQ(jobs.size(), 5u);
  // The requests above in reverse, since the list begins with the newest.
  const std::vector<JobKind> kinds = {JobKind::status_receipt, JobKind::raw, JobKind::image_receipt,
                                      JobKind::drawer, JobKind::receipt};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].kind, kinds[i]) << i;
    EXPECT_EQ(jobs[i].outcome, JobOutcome::printed) << i;
  }
  // Index 4 is the oldest entry, job 1, and index 1 is job 4, the raw one.
  EXPECT_EQ(*jobs[4].bytes, encode_job(markup));
  EXPECT_EQ(*jobs[1].bytes, "RAW\n");

  const std::string page = service.request("GET", "/receipts.html").body;
  EXPECT_THAT(page, HasSubstr("id=\"job-escpos-5\""));
  EXPECT_THAT(page, HasSubstr("<span class=\"job-kind\">image receipt</span>"));
  EXPECT_THAT(page, HasSubstr("Print again"));
  EXPECT_LT(page.find("job-escpos-5"), page.find("job-escpos-1"));
  // The job drawn from its bytes, as the preview printer draws it.
  EXPECT_EQ(service.request("GET", "/receipts/job/escpos/1.txt").body, "Kept\n");
  const auto png = service.request("GET", "/receipts/job/escpos/1.png");
  EXPECT_EQ(png.status, 200);
  // A PNG file opens with one byte outside ASCII and then these three letters.
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_EQ(service.request("GET", "/receipts/job/escpos/99.png").status, 404);
  EXPECT_EQ(service.request("GET", "/receipts/job/kitchen/1.png").status, 404);
}

TEST_F(PrinterHistoryTest, PrintAgainSendsTheSameBytesAndOnlyForThisServicesPages) {
  Service& service = start();
  const std::string markup =
      "<receipt><div>Again</div><barcode encoding=\"ean13\">"
      "5449000000996</barcode></receipt>";
  ASSERT_EQ(service.print_receipt(markup).body, kTrue);
  const std::string bytes = encode_job(markup);
  expect_printed(bytes);
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::printed));

  struct Case {
    const char* what;
    test_support::HttpHeaders headers;
    int status;
  };
  // The port is taken from the running service, so that the Host and Origin sent below name the
  // same place.
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  const std::string own = "http://" + host;
  // A reprint is refused on what the browser's headers say of its origin. Being listed in
  // cors_origins is not enough: pos.example gets 403 with or without the Sec-Fetch headers. A
  // request with none of these headers is accepted, as command-line tools send none.
  const std::vector<Case> cases = {
      {"another site's form",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"},
        {"Origin", "https://evil.example"}},
       403},
      {"another site's script, even an allowed origin",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"},
        {"Origin", "https://pos.example"}},
       403},
      {"a sibling site", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      {"an Origin that is not the service's", {{"Origin", "https://pos.example"}}, 403},
      {"the service's own page",
       {{"Host", host},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Origin", own}},
       303},
      {"no word of where it comes from (curl)", {}, 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = print_again("printer=escpos&job=1", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // The accepted cases are answered with a redirect back to the list. Their bytes must be read
    // here, or they would be taken for unasked ones by the silence check that follows.
    if (c.status == 303) {
      EXPECT_EQ(reply.header("Location"), "/receipts.html");
      expect_printed(bytes);
    }
    EXPECT_EQ(pty_->read_for(200ms), "") << "bytes nobody asked for";
  }
  // Each reprint is a job of its own, of the same kind.
  const auto jobs = service.driver()->history().list();
  // The original print and the two accepted cases; the four refused ones left no entry.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].kind, JobKind::receipt);
  EXPECT_EQ(*jobs[0].bytes, bytes);

  // A job or a printer that is not there.
  for (const char* form : {"printer=escpos&job=77", "printer=escpos&job=", "printer=escpos",
                           "printer=kitchen&job=1", "printer=escpos&job=1&to=kitchen"}) {
    SCOPED_TRACE(form);
    // A missing or empty job number is answered like an unknown one. The last form names a job
    // that exists but a target printer that does not, and that must not fall back to the job's own
    // printer.
    EXPECT_EQ(print_again(form).status, 404);
  }
  EXPECT_EQ(pty_->read_for(200ms), "");
  EXPECT_EQ(service.driver()->history().list().size(), 3u);
}

TEST_F(PrinterHistoryTest, FailuresAreKeptWithTheirReason) {
  // With no retry window, the job sent to the unplugged printer below fails at once instead of
  // waiting for the printer's return.
  Service& service = start("retry_window = 0\n");
  // The barcode has too few digits for EAN13, so encoding stops there. The helper gives both the
  // bytes made up to that point and the error text.
  const FailedJob half = encode_failing_job(
      "<receipt><div>Half</div><barcode encoding=\"EAN13\">123</barcode></receipt>");
  ASSERT_EQ(service
                .print_receipt(
                    "<receipt><div>Half</div><barcode encoding=\"EAN13\">123</barcode></receipt>")
                .body,
            kTrue);
  // The part encoded before the error is still printed, and the request was answered with true, so
  // the history is where the failure shows.
  expect_printed(half.bytes);
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::failed));
  EXPECT_EQ(service.driver()->history().find(1)->reason, half.error);
  EXPECT_EQ(*service.driver()->history().find(1)->bytes, half.bytes);

  link_.remove();  // unplugged
  // Again the answer is true although the drawer cannot open; the reason is found in job 2.
  ASSERT_EQ(service.request("POST", "/hw_proxy/open_cashbox").body, kTrue);
  ASSERT_TRUE(wait_for_outcome(2, JobOutcome::failed));
  EXPECT_THAT(service.driver()->history().find(2)->reason, HasSubstr("not open"));
  const std::string page = service.request("GET", "/receipts.html").body;
  EXPECT_THAT(page, HasSubstr("receipt-failed\">failed</span>"));
}

}  // namespace
}  // namespace tillport::plugins
