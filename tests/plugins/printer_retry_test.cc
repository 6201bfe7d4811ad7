// A printer that was off: jobs that could not reach it at all wait for it,
// in order, and print when it comes back within retry_window; a job cut
// off half-way is never sent again by itself. The printer is a
// pseudo-terminal behind a link that the tests remove and put back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "escpos_test_support.h"
#include "support/pty.h"
#include "support/wait.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using ::testing::HasSubstr;

class PrinterRetryTest : public ::testing::Test {
 protected:
  Service& start(int retry_window, int serial_timeout = 3) {
    service_ = std::make_unique<Service>(
        "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link_.path() +
            "\nserial_baudrate = 38400\nserial_bytesize = 8\nserial_timeout = " +
            std::to_string(serial_timeout) + "\nretry_window = " + std::to_string(retry_window) +
            "\n[server]\nport = 8069\n",
        Facilities::system());
    return *service_;
  }

  std::optional<JobRecord> job(std::uint64_t number) const {
    return service_->driver()->history().find(number);
  }
  bool wait_for_outcome(std::uint64_t number, JobOutcome outcome,
                        std::chrono::milliseconds timeout = 10s) const {
    return wait_until(
        [&] {
          auto found = job(number);
          return found && found->outcome == outcome;
        },
        timeout);
  }

  void plug_in() { link_.point_to(pty_->slave_path()); }

  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  test::DeviceLink link_{"ttyS9"};
  std::unique_ptr<Service> service_;
};

std::string markup(int n) { return "<receipt><p>Order " + std::to_string(n) + "</p></receipt>"; }

TEST_F(PrinterRetryTest, JobsWaitForThePrinterAndPrintInOrderWhenItComesBack) {
  Service& service = start(/*retry_window=*/60);  // switched off: no link
  std::string expected;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(service.print_receipt(markup(n)).body, kTrue);
    expected += encode_job(markup(n));
  }
  // A drawer pulse never waits: it fails at once with the printer off.
  ASSERT_EQ(service.request("POST", "/hw_proxy/open_cashbox").body, kTrue);
  ASSERT_TRUE(wait_for_outcome(4, JobOutcome::failed));
  for (std::uint64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(job(n)->outcome, JobOutcome::waiting) << n;
    EXPECT_EQ(job(n)->reason, "waiting for the printer") << n;
  }
  EXPECT_EQ(service.driver()->waiting_jobs(), 3u);
  EXPECT_THAT(service.request("GET", "/receipts.html").body,
              HasSubstr("job-waiting\">waiting</span>\n          "
                        "<span class=\"job-reason\">(waiting for the printer)</span>"));
  // The client that waits for its answer is told at once, and its job does
  // not wait: the cashier sends it again when the printer is back.
  EXPECT_EQ(service.printer_action({{"action", "cashbox"}}).body, kFalse);
  EXPECT_EQ(job(5)->outcome, JobOutcome::failed);

  plug_in();
  const std::string got = pty_->read_exact(expected.size(), 15s);
  EXPECT_TRUE(got == expected) << "the waiting jobs, whole and in order";
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(wait_for_outcome(n, JobOutcome::printed));
  EXPECT_EQ(service.driver()->waiting_jobs(), 0u);
  // A job after them prints as ever, and nothing is printed twice.
  ASSERT_EQ(service.print_receipt(markup(6)).body, kTrue);
  const std::string sixth = encode_job(markup(6));
  EXPECT_EQ(pty_->read_exact(sixth.size(), 10s), sixth);
  EXPECT_EQ(pty_->read_for(1500ms), "");
}

TEST_F(PrinterRetryTest, APrinterBackAfterTheWindowPrintsNothing) {
  Service& service = start(/*retry_window=*/2);
  ASSERT_EQ(service.print_receipt(markup(1)).body, kTrue);
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::waiting));
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::failed, 15s));
  EXPECT_EQ(job(1)->reason, "the printer did not come back within 2 s");
  // Among the status's messages: a later look at the absent printer may
  // add its own after it.
  EXPECT_TRUE(test_support::wait_until([&] {
    const auto messages = service.driver()->recorded_status().messages;
    return std::find(messages.begin(), messages.end(),
                     "the printer did not come back within 2 s") != messages.end();
  }));
  plug_in();
  EXPECT_EQ(pty_->read_for(2500ms), "");
}

TEST_F(PrinterRetryTest, WaitingJobsAreBoundedAndAZeroWindowWaitsForNothing) {
  {
    Service& service = start(/*retry_window=*/60);
    for (std::size_t n = 1; n <= ESCPOSDriver::kMaxWaiting + 1; ++n) {
      ASSERT_EQ(service.print_receipt(markup(static_cast<int>(n))).body, kTrue);
    }
    const std::uint64_t last = ESCPOSDriver::kMaxWaiting + 1;
    ASSERT_TRUE(wait_for_outcome(last, JobOutcome::failed));
    EXPECT_EQ(job(last)->reason, "20 jobs already wait for the printer: this one is not kept");
    EXPECT_EQ(service.driver()->waiting_jobs(), ESCPOSDriver::kMaxWaiting);
  }
  Service& service = start(/*retry_window=*/0);
  ASSERT_EQ(service.print_receipt(markup(1)).body, kTrue);
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::failed));
  plug_in();
  EXPECT_EQ(pty_->read_for(2500ms), "");
}

// The printer stops taking bytes half-way through a long receipt; the
// write's time-out fails the job. It is not sent again by itself when the
// printer takes bytes again, but "Print again" sends all of it.
TEST_F(PrinterRetryTest, AJobCutOffHalfWayIsNeverSentAgainByItself) {
  plug_in();
  Service& service = start(/*retry_window=*/60, /*serial_timeout=*/1);
  std::string long_markup = "<receipt>";
  for (int i = 0; i < 3000; ++i) long_markup += "<p>Line " + std::to_string(i) + "</p>";
  long_markup += "</receipt>";
  const std::string bytes = encode_job(long_markup);
  ASSERT_EQ(service.print_receipt(long_markup).body, kTrue);  // nobody reads the printer
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::failed, 20s));
  const std::string part = pty_->read_for(1000ms);
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), bytes.size());
  EXPECT_EQ(pty_->read_for(2500ms), "") << "the rest was sent again by itself";

  const auto reply = service.request("POST", "/receipts/print_again", "printer=escpos&job=1",
                                     "application/x-www-form-urlencoded");
  ASSERT_EQ(reply.status, 303);
  const std::string again = pty_->read_exact(bytes.size(), 20s);
  EXPECT_TRUE(again == bytes) << "printed again whole";
}

}  // namespace
}  // namespace tillport::plugins
