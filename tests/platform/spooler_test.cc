// The spooler handle's ownership, and the fake spooler that driver tests
// use in place of Windows: its job framing and its refusals.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/spooler.h"
#include "support/fake_spooler.h"

namespace tillport::platform {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;
using test::FakeSpooler;

TEST(SystemSpooler, IsAbsentOnThisSystem) { EXPECT_EQ(system_spooler(), nullptr); }

class SpoolerTest : public ::testing::Test {
 protected:
  SpoolerTest() {
    spooler_.add_printer("EPSON TM-T20", 0);
    spooler_.add_printer("Office", 0x10);
  }

  // The SpoolerError code of `call`, or -1 when it does not throw one.
  template <typename Call>
  static long long error_code(Call&& call) {
    try {
      call();
    } catch (const SpoolerError& e) {
      return e.code();
    }
    return -1;
  }

  FakeSpooler spooler_;
};

TEST_F(SpoolerTest, HandleClosesItsPrinterOnceWhenDroppedMovedOrReset) {
  {
    SpoolerHandle a = spooler_.open_printer("EPSON TM-T20");
    EXPECT_TRUE(a);
    EXPECT_EQ(a.spooler(), &spooler_);
    SpoolerHandle b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.spooler(), nullptr);
    SpoolerHandle c = spooler_.open_printer("Office");
    EXPECT_EQ(spooler_.open_handles(), 2);
    c = std::move(b);  // closes what c held
    EXPECT_EQ(spooler_.open_handles(), 1);
    c.reset();
    EXPECT_FALSE(c);
    c.reset();  // nothing left to close
    EXPECT_EQ(spooler_.open_handles(), 0);
    SpoolerHandle d = spooler_.open_printer("Office");
  }
  EXPECT_EQ(spooler_.open_handles(), 0);
  const std::vector<std::string> calls = spooler_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ClosePrinter"), 3);
}

TEST_F(SpoolerTest, ReleasedHandleIsNotClosed) {
  std::uintptr_t raw = 0;
  {
    SpoolerHandle handle = spooler_.open_printer("Office");
    raw = handle.release();
  }
  EXPECT_NE(raw, 0u);
  EXPECT_EQ(spooler_.open_handles(), 1);
  SpoolerHandle adopted(spooler_, raw);
  adopted.reset();
  EXPECT_EQ(spooler_.open_handles(), 0);
}

TEST_F(SpoolerTest, RawJobIsRecordedWithItsFraming) {
  {
    SpoolerHandle printer = spooler_.open_printer("epson tm-t20");  // any case, as on Windows
    spooler_.start_doc(printer, "Receipt", "RAW");
    spooler_.start_page(printer);
    spooler_.write(printer, "\x1b@hello");
    spooler_.write(printer, "\x1dV\x00"s);
    spooler_.end_page(printer);
    spooler_.end_doc(printer);
  }
  EXPECT_THAT(spooler_.calls(),
              ElementsAre("OpenPrinter epson tm-t20", "StartDocPrinter Receipt RAW",
                          "StartPagePrinter", "WritePrinter 7", "WritePrinter 3", "EndPagePrinter",
                          "EndDocPrinter", "ClosePrinter"));
  ASSERT_EQ(spooler_.jobs().size(), 1u);
  const FakeSpooler::Job job = spooler_.jobs()[0];
  EXPECT_EQ(job.printer, "epson tm-t20");
  EXPECT_EQ(job.document_name, "Receipt");
  EXPECT_EQ(job.datatype, "RAW");
  EXPECT_EQ(job.data, "\x1b@hello\x1dV\x00"s);
  EXPECT_EQ(job.pages, 1);
  EXPECT_TRUE(job.ended);
}

TEST_F(SpoolerTest, CallsOutOfFrameAreRefused) {
  SpoolerHandle printer = spooler_.open_printer("Office");
  const struct {
    const char* name;
    std::function<void()> call;
  } outside_doc[] = {
      {"page", [&] { spooler_.start_page(printer); }},
      {"write", [&] { spooler_.write(printer, "x"); }},
      {"end page", [&] { spooler_.end_page(printer); }},
      {"end doc", [&] { spooler_.end_doc(printer); }},
  };
  for (const auto& c : outside_doc) {
    EXPECT_EQ(error_code(c.call), FakeSpooler::kErrorInvalidPrinterState) << c.name;
  }
  spooler_.start_doc(printer, "Job", "RAW");
  EXPECT_EQ(error_code([&] { spooler_.start_doc(printer, "Job", "RAW"); }),
            FakeSpooler::kErrorInvalidPrinterState);
  spooler_.start_page(printer);
  EXPECT_EQ(error_code([&] { spooler_.start_page(printer); }),
            FakeSpooler::kErrorInvalidPrinterState);
  printer.reset();
  // A job closed without EndDocPrinter stays unended.
  ASSERT_EQ(spooler_.jobs().size(), 1u);
  EXPECT_FALSE(spooler_.jobs()[0].ended);
}

TEST_F(SpoolerTest, EmptyOrForeignHandlesAreRefused) {
  FakeSpooler other;
  other.add_printer("Office");
  SpoolerHandle foreign = other.open_printer("Office");
  SpoolerHandle empty;
  for (SpoolerHandle* handle : {&foreign, &empty}) {
    EXPECT_EQ(error_code([&] { spooler_.get_printer(*handle); }), FakeSpooler::kErrorInvalidHandle);
    EXPECT_EQ(error_code([&] { spooler_.start_doc(*handle, "Job", "RAW"); }),
              FakeSpooler::kErrorInvalidHandle);
  }
  // Closing another spooler's handle through this one leaves it open.
  spooler_.close_printer(foreign);
  EXPECT_TRUE(foreign);
  EXPECT_EQ(other.open_handles(), 1);
}

TEST_F(SpoolerTest, StatusIsReadFreshAndPrintersCanDisappear) {
  SpoolerHandle printer = spooler_.open_printer("Office");
  EXPECT_EQ(spooler_.get_printer(printer).status, 0x10u);
  spooler_.set_status("OFFICE", 0x90);
  EXPECT_EQ(spooler_.get_printer(printer).status, 0x90u);
  EXPECT_EQ(spooler_.enum_printers()[1],
            (PrinterInfo{"Office", 0x90, "USB001", "Generic / Text Only"}));
  EXPECT_THAT(spooler_.enum_printer_names(), ElementsAre("EPSON TM-T20", "Office"));

  spooler_.remove_printer("Office");
  EXPECT_EQ(error_code([&] { spooler_.get_printer(printer); }),
            FakeSpooler::kErrorInvalidPrinterName);
  EXPECT_EQ(error_code([&] { spooler_.open_printer("Office"); }),
            FakeSpooler::kErrorInvalidPrinterName);
}

TEST_F(SpoolerTest, InjectedFailuresHappenOnceAndAreLogged) {
  const struct {
    FakeSpooler::Call call;
    std::function<void(SpoolerHandle&)> run;
  } cases[] = {
      {FakeSpooler::Call::enum_printers, [&](SpoolerHandle&) { spooler_.enum_printers(); }},
      {FakeSpooler::Call::open_printer, [&](SpoolerHandle&) { spooler_.open_printer("Office"); }},
      {FakeSpooler::Call::get_printer, [&](SpoolerHandle& h) { spooler_.get_printer(h); }},
      {FakeSpooler::Call::start_doc,
       [&](SpoolerHandle& h) {
         spooler_.start_doc(h, "Job", "RAW");
         spooler_.end_doc(h);
       }},
      {FakeSpooler::Call::set_default_printer,
       [&](SpoolerHandle&) { spooler_.set_default_printer("Office"); }},
      {FakeSpooler::Call::shell_print,
       [&](SpoolerHandle&) { spooler_.shell_print("C:\\Temp", "a.pdf"); }},
  };
  for (const auto& c : cases) {
    SpoolerHandle printer = spooler_.open_printer("Office");
    spooler_.fail_next(c.call, 5, "denied");
    const auto before = spooler_.calls().size();
    EXPECT_EQ(error_code([&] { c.run(printer); }), 5);
    EXPECT_GT(spooler_.calls().size(), before);
    EXPECT_EQ(error_code([&] { c.run(printer); }), -1);
  }
  EXPECT_EQ(spooler_.default_printer(), "Office");
}

TEST_F(SpoolerTest, WriteFailureLeavesTheJobToBeEnded) {
  SpoolerHandle printer = spooler_.open_printer("Office");
  spooler_.start_doc(printer, "Tillport", "RAW");
  spooler_.start_page(printer);
  spooler_.fail_next(FakeSpooler::Call::write, 1722);
  EXPECT_EQ(error_code([&] { spooler_.write(printer, "data"); }), 1722);
  spooler_.end_doc(printer);
  EXPECT_EQ(spooler_.jobs()[0].data, "");
  EXPECT_TRUE(spooler_.jobs()[0].ended);
}

TEST_F(SpoolerTest, ShellPrintSeesTheDefaultPrinterOfItsMoment) {
  spooler_.set_default("EPSON TM-T20");
  const auto saved = spooler_.default_printer();
  spooler_.set_default_printer("office");
  spooler_.shell_print("C:\\Temp", "tmp1.pdf");
  spooler_.set_default_printer(*saved);
  ASSERT_EQ(spooler_.shell_prints().size(), 1u);
  EXPECT_EQ(spooler_.shell_prints()[0].file_name, "tmp1.pdf");
  EXPECT_EQ(spooler_.shell_prints()[0].default_printer, "Office");
  EXPECT_EQ(spooler_.default_printer(), "EPSON TM-T20");
  EXPECT_EQ(error_code([&] { spooler_.set_default_printer("Nobody"); }),
            FakeSpooler::kErrorInvalidPrinterName);
}

}  // namespace
}  // namespace tillport::platform
