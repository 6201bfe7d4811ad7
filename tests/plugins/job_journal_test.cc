// journal_folder: the job history kept on disk survives a restart of the
// service, waiting jobs wait (and print) again, and a folder that cannot be
// written is said at start-up while everything else goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos_test_support.h"
#include "plugins/job_journal.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using ::testing::HasSubstr;

std::vector<std::string> job_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { link_.point_to(pty_->slave_path()); }

  Service& start(const std::string& folder, int retry_window = 60) {
    service_.reset();
    service_ = std::make_unique<Service>(
        "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link_.path() +
            "\nserial_baudrate = 38400\nserial_bytesize = 8\nserial_timeout = 3\nretry_window = " +
            std::to_string(retry_window) + "\njournal_folder = " + folder +
            "\n[server]\nport = 8069\n",
        Facilities::system());
    return *service_;
  }
  bool wait_for_outcome(std::uint64_t number, JobOutcome outcome) const {
    return wait_until([&] {
      auto found = service_->driver()->history().find(number);
      return found && found->outcome == outcome;
    });
  }

  test_support::TempDir dir_;
  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  test::DeviceLink link_{"ttyS9"};
  std::unique_ptr<Service> service_;
};

TEST_F(JournalTest, TheHistoryAfterARestartHoldsTheSameJobs) {
  const std::string folder = (dir_.path() / "journal").string();  // made at start
  Service& first = start(folder);
  const std::string markup = "<receipt><p>Kept on disk</p></receipt>";
  ASSERT_EQ(first.print_receipt(markup).body, kTrue);
  ASSERT_EQ(first.request("POST", "/hw_proxy/open_cashbox").body, kTrue);
  ASSERT_EQ(
      first.printer_action({{"action", ""}, {"document", base64(std::string("\0\x1b@", 3))}}).body,
      kTrue);
  ASSERT_TRUE(wait_for_outcome(3, JobOutcome::printed));
  pty_->read_for(300ms);
  const std::vector<JobRecord> before = first.driver()->history().list();
  EXPECT_EQ(job_files(folder),
            (std::vector<std::string>{"000001.job", "000002.job", "000003.job"}));

  Service& second = start(folder);
  const std::vector<JobRecord> after = second.driver()->history().list();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].number, before[i].number);
    EXPECT_EQ(after[i].kind, before[i].kind);
    EXPECT_EQ(after[i].outcome, JobOutcome::printed);
    EXPECT_EQ(*after[i].bytes, *before[i].bytes) << i;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(after[i].time - before[i].time)
                  .count(),
              0);
  }
  // Numbers go on; a job printed again from the restored history is the
  // same bytes.
  const auto reply = second.request("POST", "/receipts/print_again", "printer=escpos&job=1",
                                    "application/x-www-form-urlencoded");
  ASSERT_EQ(reply.status, 303);
  EXPECT_EQ(pty_->read_exact(before[2].size(), 10s), *before[2].bytes);
  ASSERT_TRUE(wait_for_outcome(4, JobOutcome::printed));

  // The history drops its oldest beyond its bound, and the journal their
  // files.
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(second.request("POST", "/hw_proxy/open_cashbox").body, kTrue);
  }
  ASSERT_TRUE(wait_for_outcome(54, JobOutcome::printed));
  // The journal hears of it just after the history.
  ASSERT_TRUE(wait_until([&] { return job_files(folder).size() == 50u; }));
  const auto files = job_files(folder);
  EXPECT_EQ(files.front(), "000005.job");
  EXPECT_EQ(files.back(), "000054.job");
}

TEST_F(JournalTest, AJobWaitingAtTheStopPrintsAfterTheStartWithinItsWindow) {
  const std::string folder = dir_.path().string();
  link_.remove();  // the printer is off
  {
    Service& first = start(folder);
    ASSERT_EQ(first.print_receipt("<receipt><p>Waited</p></receipt>").body, kTrue);
    ASSERT_TRUE(wait_for_outcome(1, JobOutcome::waiting));
  }
  service_.reset();  // the service stops with the job waiting
  // Beside it, as a crash leaves them: a job that was running, one that
  // waited longer than the window, and a file that is no job.
  JobJournal journal(folder);
  const auto ago = [](std::chrono::seconds s) { return std::chrono::system_clock::now() - s; };
  journal.write({.number = 2,
                 .time = ago(1s),
                 .kind = JobKind::drawer,
                 .bytes = std::make_shared<const std::string>("\x1bp"),
                 .outcome = JobOutcome::running});
  journal.write({.number = 3,
                 .time = ago(600s),
                 .kind = JobKind::receipt,
                 .bytes = std::make_shared<const std::string>("old"),
                 .outcome = JobOutcome::waiting,
                 .reason = kWaitingForPrinter});
  test_support::write_file(dir_.path() / "000009.job", "not a job");

  link_.point_to(pty_->slave_path());
  Service& second = start(folder);
  const std::string expected = encode_job("<receipt><p>Waited</p></receipt>");
  EXPECT_EQ(pty_->read_exact(expected.size(), 10s), expected);
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::printed));
  const JobHistory& history = second.driver()->history();
  EXPECT_EQ(history.find(2)->outcome, JobOutcome::failed);
  EXPECT_EQ(history.find(2)->reason, ESCPOSDriver::kStoppedWhileRunning);
  EXPECT_EQ(history.find(3)->reason, "the printer did not come back within 60 s");
  EXPECT_FALSE(history.find(9));
  EXPECT_EQ(pty_->read_for(1500ms), "") << "only the job that waited within its window";
}

TEST_F(JournalTest, AReceiptIsOnDiskWhenItsRequestIsAnsweredAndPrintsAfterTheStart) {
  const std::string folder = dir_.path().string();
  const std::string queued = "<receipt><p>Still in the queue</p></receipt>";
  {
    Service& first = start(folder);
    // Nobody reads the printer's line: the first receipt holds the worker.
    ASSERT_EQ(first.print_receipt("<receipt><p>" + std::string(400000, 'K') + "</p></receipt>").body,
              kTrue);
    ASSERT_TRUE(wait_for_outcome(1, JobOutcome::running));
    ASSERT_EQ(first.print_receipt(queued).body, kTrue);
    ASSERT_EQ(first.request("POST", "/hw_proxy/open_cashbox").body, kTrue);
    // Read at once, as a crash would leave it.
    std::vector<JobRecord> on_disk = JobJournal(folder).load();
    ASSERT_EQ(on_disk.size(), 3u);
    EXPECT_EQ(on_disk[2].kind, JobKind::drawer);
    EXPECT_EQ(on_disk[2].reason, ESCPOSDriver::kQueued);
    EXPECT_EQ(on_disk[1].number, 2u);
    EXPECT_EQ(on_disk[1].kind, JobKind::receipt);
    EXPECT_EQ(on_disk[1].outcome, JobOutcome::waiting);
    EXPECT_EQ(on_disk[1].reason, ESCPOSDriver::kQueued);
    EXPECT_EQ(*on_disk[1].bytes, encode_job(queued));
  }
  service_.reset();  // stops with the second receipt still queued
  pty_->read_for(500ms);

  Service& second = start(folder);
  const std::string expected = encode_job(queued);
  EXPECT_EQ(pty_->read_exact(expected.size(), 10s), expected);
  ASSERT_TRUE(wait_for_outcome(2, JobOutcome::printed));
  EXPECT_EQ(second.driver()->history().find(1)->outcome, JobOutcome::failed);
  // A drawer that opened by itself at the start would be left open with
  // nobody at it.
  EXPECT_EQ(second.driver()->history().find(3)->reason, ESCPOSDriver::kStoppedWhileQueued);
  EXPECT_EQ(pty_->read_for(500ms), "");

  // Without a window, a receipt the stop left in the queue is failed at
  // the next start, never printed late.
  {
    JobJournal journal(folder);
    journal.write({.number = 7,
                   .time = std::chrono::system_clock::now(),
                   .kind = JobKind::receipt,
                   .bytes = std::make_shared<const std::string>("late"),
                   .outcome = JobOutcome::waiting,
                   .reason = ESCPOSDriver::kQueued});
  }
  Service& third = start(folder, 0);
  EXPECT_EQ(third.driver()->history().find(7)->reason, ESCPOSDriver::kStoppedWhileQueued);
  EXPECT_EQ(pty_->read_for(500ms), "");
}

TEST_F(JournalTest, AFolderThatCannotBeWrittenIsSaidAndTheServiceGoesOn) {
  test_support::write_file(dir_.path() / "plain-file", "x");
  StdoutCapture out;
  Service& service = start((dir_.path() / "plain-file" / "journal").string());
  EXPECT_THAT(out.text(),
              HasSubstr("ESCPOS: journal_folder " +
                        (dir_.path() / "plain-file" / "journal").string() + " cannot be written"));
  const std::string markup = "<receipt><p>Still prints</p></receipt>";
  ASSERT_EQ(service.print_receipt(markup).body, kTrue);
  const std::string expected = encode_job(markup);
  EXPECT_EQ(pty_->read_exact(expected.size(), 10s), expected);
  ASSERT_TRUE(wait_for_outcome(1, JobOutcome::printed));
}

}  // namespace
}  // namespace tillport::plugins
