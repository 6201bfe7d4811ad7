// Files only their owner may read, by the POSIX mode bits.
#include "platform/private_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "support/temp_dir.h"

namespace tillport::platform {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using ::testing::HasSubstr;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Any right of group or others counts: one who may write a key may put
// their own in its place.
TEST(PrivateFile, AnyRightOfGroupOrOthersIsSharing) {
  test_support::TempDir dir;
  const fs::path key = dir.path() / "key.pem";
  write_file(key, "secret");
  const struct {
    mode_t mode;
    bool shared;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true}, {0604, true},
               {0620, true},  {0602, true},  {0610, true},  {0601, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    const auto sharing = shared_with(key);
    ASSERT_EQ(sharing.has_value(), c.shared) << std::oct << c.mode;
    if (sharing) {
      EXPECT_EQ(sharing->who, "other users");
      EXPECT_EQ(sharing->remedy, "chmod 600");
    }
  }
}

TEST(PrivateFile, MadePrivateWhateverItWas) {
  test_support::TempDir dir;
  const fs::path key = dir.path() / "key.pem";
  write_file(key, "secret");
  ::chmod(key.c_str(), 0777);
  make_private(key);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_FALSE(shared_with(key));

  const fs::path folder = dir.path() / "tls";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  file_privacy().make_private_folder(folder);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(PrivateFile, FailuresNameTheFileAndTheSystemsReason) {
  test_support::TempDir dir;
  const fs::path missing = dir.path() / "missing.pem";
  for (auto call :
       {+[](const fs::path& p) { shared_with(p); }, +[](const fs::path& p) { make_private(p); },
        +[](const fs::path& p) { make_private_folder(p); }}) {
    try {
      call(missing);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(missing.string()));
      EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    }
  }
}

}  // namespace
}  // namespace tillport::platform
