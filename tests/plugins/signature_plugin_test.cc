// The signature pad end to end: GET /hw_proxy/get_signature handled by the
// application, the pad an MTP device in memory, the copy a real file in a
// temporary folder.
#include "plugins/signature_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_text.h"
#include "core/logging.h"
#include "plugins/loader.h"
#include "support/debug_logging.h"
#include "support/fake_mtp.h"
#include "support/temp_dir.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;
using http::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The text ends in a line feed, so the tests that expect kSvg back also check that the end of the
// file is not trimmed on the way to the reply.
constexpr const char* kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0L9 9\"/></svg>\n";

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list. The iterator throws for a folder that does not exist, which is why the tabled test asks
// fs::exists first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SignatureTest : public ::testing::Test {
 protected:
  // Loads signature_driver with this [signature_driver] body (or none).
  void load(const std::optional<std::string>& keys) {
    // A test may load more than once. The application of the earlier load goes first, because its
    // handlers may still refer to config_, which the next statement replaces.
    app_.reset();
    // Without keys the section header is left out as well, so a test can tell a missing section
    // from a section that lacks a key.
    config_ = Config::parse("[application]\ndrivers = signature_driver\n" +
                            (keys ? "[signature_driver]\n" + *keys : std::string()));
    app_ = std::make_unique<http::App>();
    // The one facility exchanged is the MTP device. The others are the system's own, so the copies
    // land on the real disk.
    Facilities facilities = Facilities::system();
    facilities.mtp = &mtp_;
    PluginContext context{*config_, *app_, drivers_, facilities};
    load_plugins(context);
  }
  void load_folder(const fs::path& folder, const std::string& file = "signature.svg") {
    load("download_path = " + folder.string() + "\nsignature_file = " + file + "\n");
  }

  // The request is handled directly on the calling thread, without a server or socket.
  // OverlappingRequestsTakeTurns relies on this to run two requests on threads of its own.
  http::Response get() {
    return app_->handle(http::Request{.method = "GET", .path = "/hw_proxy/get_signature"});
  }
  // The result of a request that must be answered with a JSON-RPC reply.
  Json signature() {
    const http::Response response = get();
    EXPECT_EQ(response.status, 200) << response.body;
    // An error body need not be JSON, so it is not parsed. The text returned instead equals
    // neither null nor a signature, so the caller's comparison fails too and shows why.
    if (response.status != 200) return "(no reply)";
    const Json reply = Json::parse(response.body);
    // The reply has two members even when the result is null: a failed fetch is still a 200 with a
    // result, not a reply with an error member.
    EXPECT_EQ(reply.size(), 2u);
    return reply.at("result");
  }

  // The device is released after every request that opened it.
  void expect_released() {
    // Comparing the counts, not just the state, also catches a release too many. When nothing was
    // opened, both counts are 0 and the check still holds.
    EXPECT_FALSE(mtp_.is_open());
    EXPECT_EQ(mtp_.release_count(), mtp_.open_count());
  }

  // Members are destroyed in reverse order, so the application goes before the configuration, the
  // folder and the device that its handlers may use. Keep mtp_ and config_ above app_.
  test::FakeMtp mtp_;
  test_support::TempDir dir_{"tillport-signature"};
  std::optional<Config> config_;
  std::unique_ptr<http::App> app_;
  DriverRegistry drivers_;
};

// The level must match exactly and the logger must be "tillport", so a caller can demand the
// complete list of error or debug lines without meeting those of other loggers or levels.
std::vector<std::string> lines_at(const logging::Capture& log, logging::Level level) {
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    if (record.name == "tillport" && record.level == level) out.push_back(record.message);
  }
  return out;
}

// One row of what a request meets and what it must answer.
struct FailureCase {
  // Becomes the test's name, so it may hold letters, digits and underscores alone and must be
  // unique in the table.
  const char* what;
  // Prepares the device; returns the signature's item id, if it put one
  // there.
  std::function<std::optional<std::uint32_t>(test::FakeMtp&)> setup;
  // The download folder, relative to the test's folder.
  std::string folder = "";
  // The defaults describe the usual failure: a null result, the signature still on the device, one
  // open and no copy left. A row states just what differs from that.
  Json result = nullptr;
  // The error line, or its start when it ends with the system's own text.
  std::string error = "";
  bool error_is_prefix = false;
  bool device_file_kept = true;
  // Successful opens. A pad that is absent or refuses to open counts 0, as the first two rows
  // show.
  int opens = 1;
  // Whether the copy is left in the folder (whole, under its real name).
  bool copy_left = false;
};

// The order of adding matters: notes.txt comes first, so the signature becomes item 2, the number
// that the fake names in "file 2 of the fake device is larger than 1048576 bytes".
std::optional<std::uint32_t> pad_with(test::FakeMtp& mtp, const std::string& content) {
  mtp.attach();
  mtp.add_file("notes.txt", "not this one");
  return mtp.add_file("signature.svg", content);
}

class SignatureFailures : public SignatureTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignatureFailures, LogResultAndDeviceFileAsTabled) {
  const FailureCase& c = GetParam();
  // With an empty c.folder this is the temporary folder itself. The folder "missing" is
  // deliberately not created here.
  const fs::path folder = dir_.path() / c.folder;
  load_folder(folder);
  const std::optional<std::uint32_t> item = c.setup(mtp_);
  // Capturing starts after loading and preparing, so the exact counts of lines below concern this
  // one request.
  test_support::DebugLogging debug;
  logging::Capture log;

  EXPECT_EQ(signature(), c.result);

  const std::vector<std::string> errors = lines_at(log, logging::Level::error);
  if (c.error.empty()) {
    EXPECT_TRUE(errors.empty()) << log.text();
  } else {
    ASSERT_EQ(errors.size(), 1u) << log.text();
    if (c.error_is_prefix) {
      EXPECT_THAT(errors[0], StartsWith(c.error));
    } else {
      EXPECT_EQ(errors[0], c.error);
    }
  }
  // Rows whose setup returns no id have no signature to follow on an attached device, so this
  // check is skipped for them.
  if (item) EXPECT_EQ(mtp_.holds(*item), c.device_file_kept);
  EXPECT_EQ(mtp_.open_count(), c.opens);
  expect_released();

  const fs::path local = folder / "signature.svg";
  EXPECT_EQ(fs::exists(local), c.copy_left);
  if (c.result.is_string()) {
    // The copy stays, with what the device held.
    EXPECT_EQ(test_support::read_file(local), c.result.get<std::string>());
    // The whole list is compared: first the path of the copy, then the signature in its loggable
    // form. A further debug line from the plugin would fail the row.
    EXPECT_EQ(lines_at(log, logging::Level::debug),
              (std::vector<std::string>{"file downloaded to " + local.string(),
                                        text::loggable(c.result.get<std::string>())}));
  }
  // Nothing else is left in the folder: no temporary copy.
  if (fs::exists(folder)) {
    const std::vector<std::string> expected =
        c.copy_left ? std::vector<std::string>{"signature.svg"} : std::vector<std::string>{};
    EXPECT_EQ(names_in(folder), expected);
  }
}

// A pad holding the signature (and another file), told by `fail` how to
// fail.
template <typename Fail>
auto pad_failing(Fail fail) {
  // The step to fail is captured by value, since the returned function is stored in the table and
  // runs long after this call. The files are added first and the failure is armed last.
  return [fail](test::FakeMtp& mtp) {
    auto item = pad_with(mtp, kSvg);
    fail(mtp);
    return item;
  };
}

// An SVG text of exactly `size` bytes.
std::string svg_of_size(std::size_t size) {
  std::string text = "<svg>";
  // The opening tag takes 5 bytes and the closing one 6; blanks fill the rest. For 1048576 bytes
  // that is 5 + 1048565 + 6. The size must be at least 11, or the unsigned subtraction wraps
  // round.
  text.append(size - text.size() - 6, ' ');
  return text + "</svg>";
}

// The rows follow the steps of a request: connect, find the file, download it, read the copy,
// delete the original. A failure up to the reading yields null; a failed delete still yields the
// signature.
const FailureCase kFailureCases[] = {
    {.what = "no_device",
     .setup = [](test::FakeMtp& mtp) -> std::optional<std::uint32_t> {
       mtp.add_file("signature.svg", kSvg);  // on a pad not plugged in
       return std::nullopt;
     },
     .error = "Unable to connect device ",
     .opens = 0},
    {.what = "device_cannot_be_opened",
     .setup = pad_failing([](test::FakeMtp& mtp) {
       mtp.fail_next_open("could not open the MTP device: no permission");
     }),
     .error = "Unable to connect device could not open the MTP device: no permission",
     .opens = 0},
    {.what = "no_file_of_that_name",
     .setup = [](test::FakeMtp& mtp) -> std::optional<std::uint32_t> {
       // Both files come close to the wanted name, one differing in case and one by a suffix, so a
       // match that ignores case or looks at the start would be caught.
       mtp.attach();
       mtp.add_file("Signature.svg", kSvg);  // case counts
       mtp.add_file("signature.svg.bak", kSvg);
       return std::nullopt;
     },
     .error = "file not found on the device: signature.svg"},
    {.what = "empty_device",
     .setup = [](test::FakeMtp& mtp) -> std::optional<std::uint32_t> {
       mtp.attach();
       return std::nullopt;
     },
     .error = "file not found on the device: signature.svg"},
    {.what = "listing_fails",
     .setup = pad_failing([](test::FakeMtp& mtp) {
       mtp.fail_next_listing("could not list the files: PTP I/O error");
     }),
     .error = "error during file transfer could not list the files: PTP I/O error"},
    {.what = "download_folder_missing",
     .setup = [](test::FakeMtp& mtp) { return pad_with(mtp, kSvg); },
     .folder = "missing",
     .error = "error during file transfer could not create a file in ",
     .error_is_prefix = true},
    {.what = "download_refused_by_device",
     .setup = pad_failing([](test::FakeMtp& mtp) {
       mtp.fail_next_download("could not copy file 2: the device refused");
     }),
     .error = "error during file transfer could not copy file 2: the device refused"},
    {.what = "download_fails_half_way",
     .setup = pad_failing([](test::FakeMtp& mtp) {
       // Unlike the refusal above, this transfer breaks off after it has begun. The folder must
       // still end up empty, so the partial copy has to be removed.
       mtp.fail_next_download("could not copy file 2: USB transfer cut", 20);
     }),
     .error = "error during file transfer could not copy file 2: USB transfer cut"},
    {.what = "file_larger_than_the_bound",
     .setup = [](test::FakeMtp& mtp) { return pad_with(mtp, svg_of_size(kMaxSignatureBytes + 1)); },
     .error = "error during file transfer file 2 of the fake device is larger than 1048576 bytes"},
    {.what = "file_at_the_bound",
     .setup = [](test::FakeMtp& mtp) { return pad_with(mtp, svg_of_size(kMaxSignatureBytes)); },
     .result = svg_of_size(kMaxSignatureBytes),
     .device_file_kept = false,
     .copy_left = true},
    {.what = "copy_is_not_text",
     .setup = [](test::FakeMtp& mtp) { return pad_with(mtp, "<svg>\xff\xfe</svg>"); },
     .error = "error during file transfer ",
     .error_is_prefix = true,
     .copy_left = true},
    {.what = "delete_fails",
     .setup = pad_failing([](test::FakeMtp& mtp) {
       // The copy is complete by the time the delete is tried, so the signature is answered along
       // with an error line, and the default device_file_kept = true holds.
       mtp.fail_next_remove("could not delete file 2: the device refused");
     }),
     .result = kSvg,
     .error = "error during file transfer could not delete file 2: the device refused",
     .copy_left = true},
    {.what = "all_steps_succeed",
     .setup = [](test::FakeMtp& mtp) { return pad_with(mtp, kSvg); },
     .result = kSvg,
     .device_file_kept = false,
     .copy_left = true},
};
INSTANTIATE_TEST_SUITE_P(Table, SignatureFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SignatureTest, SecondRequestFindsNothingAfterASuccess) {
  load_folder(dir_.path());
  pad_with(mtp_, kSvg);
  EXPECT_EQ(signature(), kSvg);
  // Started after the first request, so the "not found" line can come from the second one alone.
  logging::Capture log;
  EXPECT_EQ(signature(), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("file not found on the device: signature.svg"));
  EXPECT_EQ(test_support::read_file(dir_.path() / "signature.svg"), kSvg);
  expect_released();
}

TEST_F(SignatureTest, FailedDeleteReturnsTheSameSignatureNextTime) {
  load_folder(dir_.path());
  const auto item = pad_with(mtp_, kSvg);
  // The failure covers one delete. The second request finds the same item, downloads it over the
  // first copy and then removes it, so the signature is answered twice but not lost.
  mtp_.fail_next_remove("could not delete");
  EXPECT_EQ(signature(), kSvg);
  EXPECT_TRUE(mtp_.holds(*item));
  EXPECT_EQ(signature(), kSvg);
  EXPECT_FALSE(mtp_.holds(*item));
}

TEST_F(SignatureTest, OfTwoFilesOfTheNameTheFirstListedWins) {
  load_folder(dir_.path());
  mtp_.attach();
  const auto first = mtp_.add_file("signature.svg", "<svg>first</svg>");
  mtp_.add_file("other.svg", "<svg>other</svg>");
  const auto second = mtp_.add_file("signature.svg", "<svg>second</svg>");
  // The listing follows the order of adding. A success deletes just the item it read, so the
  // second file of that name is answered next and the third request finds none.
  EXPECT_EQ(signature(), "<svg>first</svg>");
  EXPECT_FALSE(mtp_.holds(first));
  EXPECT_TRUE(mtp_.holds(second));
  EXPECT_EQ(signature(), "<svg>second</svg>");
  EXPECT_EQ(signature(), nullptr);
}

TEST_F(SignatureTest, TextIsReadWithSingleLineFeeds) {
  load_folder(dir_.path());
  // A CR LF pair must become one line feed, not two, and a lone CR becomes one as well. The two
  // pairs at the end give two line feeds, so the closing blank line survives.
  pad_with(mtp_, "<svg>\r\n<g/>\r<path/>\n</svg>\r\n\r\n");
  EXPECT_EQ(signature(), "<svg>\n<g/>\n<path/>\n</svg>\n\n");
  // The copy on disk is the device's file as it was.
  EXPECT_EQ(test_support::read_file(dir_.path() / "signature.svg"),
            "<svg>\r\n<g/>\r<path/>\n</svg>\r\n\r\n");
}

TEST_F(SignatureTest, FailedDownloadLeavesTheEarlierCopyWhole) {
  load_folder(dir_.path());
  test_support::write_file(dir_.path() / "signature.svg", "<svg>yesterday</svg>");
  const auto item = pad_with(mtp_, kSvg);
  mtp_.fail_next_download("USB transfer cut", 10);
  EXPECT_EQ(signature(), nullptr);
  EXPECT_EQ(test_support::read_file(dir_.path() / "signature.svg"), "<svg>yesterday</svg>");
  EXPECT_THAT(names_in(dir_.path()), ::testing::ElementsAre("signature.svg"));
  // The download went to a name of its own in the same folder.
  ASSERT_EQ(mtp_.download_paths().size(), 1u);
  EXPECT_EQ(mtp_.download_paths()[0].parent_path(), dir_.path());
  EXPECT_NE(mtp_.download_paths()[0].filename(), "signature.svg");
  // The next request replaces the old copy.
  EXPECT_EQ(signature(), kSvg);
  EXPECT_FALSE(mtp_.holds(*item));
  EXPECT_EQ(test_support::read_file(dir_.path() / "signature.svg"), kSvg);
}

TEST_F(SignatureTest, FileNameThatLeavesTheFolderIsRefusedBeforeTheDevice) {
  const fs::path folder = dir_.path() / "pad";
  fs::create_directories(folder);
  // The pad is attached and holds a signature, so a null result below cannot be blamed on a
  // missing device or file.
  pad_with(mtp_, kSvg);
  for (const std::string name :
       {"../signature.svg", "..", ".", "sub/signature.svg", "/etc/signature.svg", "a\\b.svg"}) {
    SCOPED_TRACE(name);
    load_folder(folder, name);
    // A fresh capture for each name, so that exactly one error line can be demanded.
    logging::Capture log;
    EXPECT_EQ(signature(), nullptr);
    const auto errors = lines_at(log, logging::Level::error);
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_THAT(errors[0], HasSubstr("signature_file '" + name + "' is refused"));
  }
  // The device outlives the repeated loads, so this 0 covers all six names. The folder checks
  // after it show that "../signature.svg" left nothing beside "pad" either.
  EXPECT_EQ(mtp_.open_count(), 0);
  EXPECT_THAT(names_in(dir_.path()), ::testing::ElementsAre("pad"));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SignatureTest, EmptyValuesTakeTheDefaults) {
  // An empty folder is /tmp; the name is made unique to this run.
  const std::string name = "tillport-signature-test-" + std::to_string(::getpid()) + ".svg";
  const fs::path copy = fs::path("/tmp") / name;
  // Removes the copy from the shared /tmp even when a check ends the test early. The error_code
  // form of remove keeps the destructor from throwing if the file was never made.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{copy};
  mtp_.attach();
  mtp_.add_file(name, "<svg>in tmp</svg>");
  load("download_path =\nsignature_file = " + name + "\n");
  EXPECT_EQ(signature(), "<svg>in tmp</svg>");
  EXPECT_EQ(test_support::read_file(copy), "<svg>in tmp</svg>");

  // An empty name is signature.svg.
  mtp_.add_file("signature.svg", kSvg);
  load("download_path = " + dir_.path().string() + "\nsignature_file =\n");
  EXPECT_EQ(signature(), kSvg);
  EXPECT_TRUE(fs::exists(dir_.path() / "signature.svg"));
}

TEST_F(SignatureTest, MissingKeyOrSectionFailsBeforeTheDevice) {
  pad_with(mtp_, kSvg);
  // No section, no download_path, no signature_file. Unlike an empty value, which takes the
  // default, an absent key is a failure, and it shows at the request: load() itself must still
  // succeed.
  const std::optional<std::string> sections[] = {
      std::nullopt,
      "signature_file = signature.svg\n",
      "download_path = " + dir_.path().string() + "\n",
  };
  for (const auto& keys : sections) {
    SCOPED_TRACE(keys.value_or("(no section)"));
    load(keys);
    EXPECT_EQ(get().status, 500);
  }
  EXPECT_EQ(mtp_.open_count(), 0);
}

TEST_F(SignatureTest, RouteIsGetOnlyAndRegistersNoDriver) {
  load_folder(dir_.path());
  EXPECT_EQ(app_->handle(http::Request{.method = "POST", .path = "/hw_proxy/get_signature"}).status,
            405);
  EXPECT_EQ(drivers_.size(), 0u);
}

// Two requests at once: the second waits for the first to release the
// device instead of failing to open it.
TEST_F(SignatureTest, OverlappingRequestsTakeTurns) {
  load_folder(dir_.path());
  pad_with(mtp_, kSvg);
  logging::Capture log;
  // Set before the first thread starts, so its download is sure to stop while it has the device
  // open.
  mtp_.hold_downloads();
  Json first, second;
  {
    // Lifts the hold before the threads are joined, on every path.
    struct Release {
      test::FakeMtp& mtp;
      ~Release() { mtp.release_downloads(); }
    };
    std::jthread a([&] { first = signature(); });
    Release release_a{mtp_};
    // The second request starts once the first is known to hold the device, which settles who
    // comes first and makes the two results predictable.
    ASSERT_TRUE(mtp_.wait_for_held_download(10s));
    std::jthread b([&] { second = signature(); });
    // Locals go in reverse order: this lifts the hold, then b is joined, then release_a and a
    // follow. With release_a alone, b would be joined while the first download was still held, and
    // the test would hang.
    Release release_b{mtp_};
    // Long enough for a second open to fail if the requests did not take
    // turns.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(first, kSvg);
  // The first request deleted the file before it released the device, so the second opens the pad
  // in its turn and finds nothing there.
  EXPECT_EQ(second, nullptr);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Unable to connect device")));
  EXPECT_THAT(log.text(), HasSubstr("file not found on the device: signature.svg"));
  EXPECT_EQ(mtp_.open_count(), 2);
  expect_released();
}

}  // namespace
}  // namespace tillport::plugins
