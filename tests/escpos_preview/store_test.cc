// The previews kept: bounds by count and bytes, files in the preview
// folder, and the preview printer's jobs reaching the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "escpos/connection.h"
#include "escpos_preview/preview_connection.h"
#include "escpos_preview/store.h"
#include "receipt_layout/image.h"
#include "support/temp_dir.h"

namespace tillport::escpos_preview {
namespace {

using namespace std::string_literals;
using test_support::read_file;
using test_support::TempDir;

StoredPreview preview_of(std::string job, std::size_t png_bytes = 0) {
  StoredPreview p;
  p.job = std::move(job);
  p.png = std::string(png_bytes, 'p');
  p.transcript = "text\n";
  return p;
}

std::vector<std::uint64_t> numbers(const PreviewStore& store) {
  std::vector<std::uint64_t> out;
  for (const auto& p : store.list()) out.push_back(p->number);
  return out;
}

TEST(PreviewStore, KeepsTheNewestWithinCountAndBytes) {
  PreviewStore by_count(StoreLimits{.count = 3, .bytes = 1 << 20});
  for (int i = 0; i < 5; ++i) by_count.add(preview_of("job " + std::to_string(i)));
  EXPECT_EQ(numbers(by_count), (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_EQ(by_count.find(2), nullptr);
  ASSERT_NE(by_count.find(4), nullptr);
  EXPECT_EQ(by_count.find(4)->job, "job 3");

  // Each preview is 100 + 5 bytes: two fit in 250, not three.
  PreviewStore by_bytes(StoreLimits{.count = 50, .bytes = 250});
  for (int i = 0; i < 4; ++i) by_bytes.add(preview_of("", 100));
  EXPECT_EQ(numbers(by_bytes), (std::vector<std::uint64_t>{4, 3}));
  // One over the bound alone is still kept, and pushes out the rest.
  by_bytes.add(preview_of("", 1000));
  EXPECT_EQ(numbers(by_bytes), (std::vector<std::uint64_t>{5}));

  // A preview handed out stays whole after the store drops it.
  auto held = by_count.find(5);
  for (int i = 0; i < 5; ++i) by_count.add(preview_of("later"));
  EXPECT_EQ(by_count.find(5), nullptr);
  EXPECT_EQ(held->job, "job 4");
}

TEST(PreviewStore, WritesEachPreviewToTheFolder) {
  TempDir dir;
  const auto folder = dir.path() / "previews";
  {
    PreviewStore store({}, folder);
    store.add(preview_of("\x1b@first\n", 3));
    auto second = store.add(preview_of("second\n", 4));
    EXPECT_EQ(second->number, 2u);
    EXPECT_TRUE(second->notes.empty());
  }
  EXPECT_EQ(read_file(folder / "000001.bin"), "\x1b@first\n");
  EXPECT_EQ(read_file(folder / "000002.bin"), "second\n");
  EXPECT_EQ(read_file(folder / "000002.png"), "pppp");
  EXPECT_EQ(read_file(folder / "000002.txt"), "text\n");

  // After a restart, numbers go on from the highest file: nothing is
  // overwritten.
  std::filesystem::create_directory(folder / "000007.png");  // and this one is in the way
  PreviewStore again({}, folder);
  auto next = again.add(preview_of("third\n"));
  EXPECT_EQ(next->number, 8u);
  EXPECT_EQ(read_file(folder / "000001.bin"), "\x1b@first\n");

  // A file that cannot be written leaves a note; the preview is kept.
  std::filesystem::create_directory(folder / "000009.png");
  std::filesystem::remove(folder / "000007.png");
  PreviewStore blocked({}, folder);
  auto kept = blocked.add(preview_of("fourth\n"));
  EXPECT_EQ(kept->number, 10u);
  std::filesystem::create_directory(folder / "000011.png");
  kept = blocked.add(preview_of("fifth\n"));
  ASSERT_EQ(kept->notes.size(), 1u);
  EXPECT_NE(kept->notes[0].find("could not write"), std::string::npos) << kept->notes[0];
  EXPECT_EQ(read_file(folder / "000011.bin"), "fifth\n");
  EXPECT_EQ(blocked.find(11), kept);
}

TEST(PreviewConnection, EachJobBecomesAPreview) {
  auto store = std::make_shared<PreviewStore>();
  PreviewConnection printer(store);
  EXPECT_EQ(printer.describe(), "preview printer");
  EXPECT_THROW(printer.write("x"), escpos::ConnectionError);

  // A status query opens and closes without a job: no preview.
  printer.open();
  printer.close();
  EXPECT_TRUE(store->list().empty());

  printer.open();
  EXPECT_TRUE(printer.is_open());
  printer.write("Caf\x82\n");
  printer.write("\x1dV\x41\x00"s);
  printer.close();
  EXPECT_FALSE(printer.is_open());
  ASSERT_EQ(store->list().size(), 1u);
  const auto p = store->list().front();
  EXPECT_EQ(p->job, "Caf\x82\n\x1dV\x41\x00"s);
  EXPECT_EQ(p->transcript, "Caf\xc3\xa9\n");
  EXPECT_TRUE(p->notes.empty());
  const receipt_layout::Image image = receipt_layout::decode_image(p->png);
  EXPECT_EQ(image.width, 512);
  EXPECT_EQ(image.height, p->height);
  EXPECT_LT(std::chrono::system_clock::now() - p->time, std::chrono::minutes(1));

  // A job past the bound keeps its beginning and says so.
  printer.open();
  printer.write(std::string(kMaxJobBytes - 2, '\n'));
  printer.write("abcd");
  printer.close();
  const auto big = store->list().front();
  EXPECT_EQ(big->job.size(), kMaxJobBytes);
  EXPECT_EQ(big->job.substr(big->job.size() - 2), "ab");
  bool noted = false;
  for (const auto& note : big->notes)
    noted |= note.find("the rest was not kept") != std::string::npos;
  EXPECT_TRUE(noted);
}

// A job abandoned by a failure is closed while the failure unwinds (the
// driver closes its connection on every path): the preview keeps what was
// sent, marked failed, and the status says so until a job ends whole.
TEST(PreviewConnection, JobThatFailsHalfWayIsMarkedAndTurnsTheStatusToError) {
  auto store = std::make_shared<PreviewStore>();
  PreviewConnection printer(store);
  struct CloseOnExit {
    escpos::Connection& connection;
    ~CloseOnExit() { connection.close(); }
  };
  const auto job = [&](bool fails) {
    CloseOnExit close_after{printer};
    printer.open();
    printer.write("Before\n");
    if (fails) throw std::runtime_error("bad value in the receipt");
    printer.write("After\n");
  };
  job(false);
  EXPECT_EQ(printer.query_status().status, "connected");
  EXPECT_THROW(job(true), std::runtime_error);
  EXPECT_FALSE(printer.is_open());

  ASSERT_EQ(store->list().size(), 2u);
  const auto whole = store->list()[1];
  const auto failed = store->list()[0];
  EXPECT_FALSE(whole->failed);
  EXPECT_TRUE(whole->notes.empty());
  EXPECT_TRUE(failed->failed);
  EXPECT_EQ(failed->transcript, "Before\n");
  ASSERT_EQ(failed->notes.size(), 1u);
  EXPECT_NE(failed->notes[0].find("failed half-way"), std::string::npos) << failed->notes[0];

  const escpos::ConnectionStatus after_failure = printer.query_status();
  EXPECT_EQ(after_failure.status, "error");
  EXPECT_EQ(
      after_failure.messages,
      (std::vector<std::string>{"Preview printer (no hardware): 2 receipts kept",
                                "Receipt 2 failed half-way: the rest of it was never printed"}));

  // A status query (no job) leaves it so; the next whole job clears it.
  printer.open();
  printer.close();
  EXPECT_EQ(printer.query_status().status, "error");
  job(false);
  EXPECT_EQ(printer.query_status().status, "connected");
  EXPECT_EQ(printer.query_status().messages.size(), 1u);
  EXPECT_FALSE(store->list().front()->failed);
}

}  // namespace
}  // namespace tillport::escpos_preview
