/*
 * Checks how temporary files are created, written, moved between owners and removed, with the file
 * system itself as the witness. The fixture redirects TMPDIR to a private folder before each test
 * and restores it afterwards, so counting that folder's entries shows exactly what a test left
 * behind. Most tests create a file, let its owner go out of scope and then look at the path they
 * remembered.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "support/temp_dir.h"

namespace tillport::platform {
namespace {

namespace fs = std::filesystem;

// Points the system's temporary folder (TMPDIR) at a folder of the test.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer.
    if (const char* old = ::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", folder_.path().string().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set is removed again, which differs from setting it to an empty
    // value.
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::size_t files() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()));
  }

  test_support::TempDir folder_{"tillport-tempfile"};
  std::optional<std::string> saved_;
};

TEST_F(TempFileTest, CreatedPrivateInTheSystemsFolder) {
  TempFile file = TempFile::create("tillport-", ".pdf", TempFile::OnClose::remove);
  EXPECT_EQ(file.path().parent_path(), folder_.path());
  const std::string name = file.path().filename().string();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("tillport-", 0), 0u) << name;
  EXPECT_EQ(file.path().extension(), ".pdf");
  struct stat info {};
  ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Names never repeat while the files exist.
  TempFile other = TempFile::create("tillport-", ".pdf", TempFile::OnClose::remove);
  EXPECT_NE(other.path(), file.path());
}

TEST_F(TempFileTest, BytesAreReadableOnceWritten) {
  TempFile file = TempFile::create("doc-", "", TempFile::OnClose::remove);
  // The length is explicit because a zero byte sits inside: 4 + 1 + 1 + 7 = 13.
  const std::string bytes("%PDF\0\xff binary", 13);
  file.write(bytes);
  // Read while the file is still open: written bytes must not wait for close.
  EXPECT_EQ(test_support::read_file(file.path()), bytes);
  file.close();
  file.close();  // closing again does nothing
  EXPECT_EQ(test_support::read_file(file.path()), bytes);
  EXPECT_THROW(file.write("more"), Error);
}

TEST_F(TempFileTest, RemovedOrKeptWhenDropped) {
  // Outside the block, since the paths must outlive the files' owners.
  fs::path removed;
  fs::path kept;
  {
    TempFile a = TempFile::create("a-", "", TempFile::OnClose::remove);
    TempFile b = TempFile::create("b-", ".pdf", TempFile::OnClose::keep);
    removed = a.path();
    kept = b.path();
    b.write("kept");
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_EQ(test_support::read_file(kept), "kept");
}

TEST_F(TempFileTest, RemovedAfterAFailureToo) {
  fs::path path;
  try {
    TempFile file = TempFile::create("fail-", "", TempFile::OnClose::remove);
    path = file.path();
    file.write("half");
    // Unwinding destroys the file before the handler runs.
    throw Error("the printer refused");
  } catch (const Error&) {
  }
  // Proves creation succeeded, so the next check is not about an empty path.
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files(), 0u);
}

TEST_F(TempFileTest, MovingHandsOverTheFile) {
  TempFile first = TempFile::create("m-", "", TempFile::OnClose::remove);
  const fs::path path = first.path();
  TempFile second = std::move(first);
  EXPECT_EQ(second.path(), path);
  second.write("x");
  {
    TempFile third = TempFile::create("n-", "", TempFile::OnClose::remove);
    third = std::move(second);  // drops third's own file
    EXPECT_EQ(third.path(), path);
    EXPECT_EQ(files(), 1u);
  }
  // first and second are still in scope but own nothing.
  EXPECT_EQ(files(), 0u);
}

TEST_F(TempFileTest, UnwritableFolderThrows) {
  ::setenv("TMPDIR", (folder_.path() / "missing").c_str(), 1);
  // No fallback to another folder.
  EXPECT_THROW(TempFile::create("x-", "", TempFile::OnClose::remove), Error);
}

}  // namespace
}  // namespace tillport::platform
