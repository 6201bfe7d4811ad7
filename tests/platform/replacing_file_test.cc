// A file replaced whole: written under a fresh name, renamed into place.
#include "platform/replacing_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tillport::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ReplacingFileTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"tillport-replacing"};
  fs::path target_ = dir_.path() / "signature.svg";
};

TEST_F(ReplacingFileTest, CommitPutsTheNewContentUnderTheRealName) {
  write_file(target_, "old");
  ReplacingFile file(target_);
  // A fresh, private, empty file beside the target, which is untouched.
  EXPECT_EQ(file.path().parent_path(), dir_.path());
  EXPECT_NE(file.path(), target_);
  EXPECT_EQ(fs::file_size(file.path()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(target_), "old");

  write_file(file.path(), "new");
  file.commit();
  EXPECT_TRUE(file.path().empty());
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("signature.svg"));
}

TEST_F(ReplacingFileTest, DroppedWithoutCommitLeavesTheRealFileAsItWas) {
  write_file(target_, "old");
  {
    ReplacingFile file(target_);
    write_file(file.path(), "half");
  }
  EXPECT_EQ(read_file(target_), "old");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("signature.svg"));
}

TEST_F(ReplacingFileTest, LinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path elsewhere = dir_.path() / "elsewhere.txt";
  write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, target_);
  ReplacingFile file(target_);
  write_file(file.path(), "new");
  file.commit();
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(elsewhere), "keep");
}

TEST_F(ReplacingFileTest, FailuresNameWhatFailed) {
  try {
    ReplacingFile file(dir_.path() / "missing" / "signature.svg");
    FAIL() << "created " << file.path();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not create a file in " +
                                    (dir_.path() / "missing").string() + ": "));
  }
  // A folder in the target's place: the rename fails and the fresh file
  // goes with the object.
  fs::create_directories(target_ / "inside");
  {
    ReplacingFile file(target_);
    const fs::path fresh = file.path();
    EXPECT_THROW(file.commit(), Error);
    EXPECT_TRUE(fs::exists(fresh));
  }
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("signature.svg"));
}

TEST_F(ReplacingFileTest, MovedFromOwnsNothing) {
  ReplacingFile first(target_);
  const fs::path fresh = first.path();
  ReplacingFile second(std::move(first));
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second.path(), fresh);
  EXPECT_THROW(first.commit(), Error);
  second.commit();
  EXPECT_TRUE(fs::exists(target_));
}

}  // namespace
}  // namespace tillport::platform
