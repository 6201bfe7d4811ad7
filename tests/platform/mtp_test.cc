// The MTP facility on libmtp. A machine without a signature pad cannot
// show much through the library alone (its search finds nothing), so this
// test binary stands in for the library's entry points the facility calls:
// each passes the call through to libmtp unless a test has scripted an
// answer, and counts it. The facility's own code (the outcome of a search,
// the error texts, the bounded copy) then runs against answers in the
// library's own forms.
#include "platform/mtp.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libmtp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// What the stand-ins answer. Touched only by the test's own thread.
struct Script {
  int detect_calls = 0;
  // Scripted search: its return code and the devices it reports.
  std::optional<LIBMTP_error_number_t> detect_rc;
  std::vector<LIBMTP_raw_device_t> devices;
  // Scripted open: null (the device cannot be opened) or `pad`.
  bool open_scripted = false;
  bool open_succeeds = false;
  // The scripted device handle, and what its downloads send, chunk by chunk.
  LIBMTP_mtpdevice_t* pad = nullptr;
  std::vector<std::string> chunks;
  int releases = 0;
};
Script script;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool is_pad(LIBMTP_mtpdevice_t* device) { return device != nullptr && device == script.pad; }

}  // namespace

extern "C" {

LIBMTP_error_number_t LIBMTP_Detect_Raw_Devices(LIBMTP_raw_device_t** devices, int* count) {
  ++script.detect_calls;
  if (!script.detect_rc) {
    return real<LIBMTP_error_number_t (*)(LIBMTP_raw_device_t**, int*)>(
        "LIBMTP_Detect_Raw_Devices")(devices, count);
  }
  // The library hands out a block its caller frees with free().
  *count = static_cast<int>(script.devices.size());
  *devices = nullptr;
  if (!script.devices.empty()) {
    const std::size_t size = script.devices.size() * sizeof(LIBMTP_raw_device_t);
    *devices = static_cast<LIBMTP_raw_device_t*>(std::malloc(size));
    std::memcpy(*devices, script.devices.data(), size);
  }
  return *script.detect_rc;
}

LIBMTP_mtpdevice_t* LIBMTP_Open_Raw_Device(LIBMTP_raw_device_t* raw) {
  if (!script.open_scripted) {
    return real<LIBMTP_mtpdevice_t* (*)(LIBMTP_raw_device_t*)>("LIBMTP_Open_Raw_Device")(raw);
  }
  return script.open_succeeds ? script.pad : nullptr;
}

void LIBMTP_Release_Device(LIBMTP_mtpdevice_t* device) {
  if (!is_pad(device)) {
    return real<void (*)(LIBMTP_mtpdevice_t*)>("LIBMTP_Release_Device")(device);
  }
  ++script.releases;
}

LIBMTP_error_t* LIBMTP_Get_Errorstack(LIBMTP_mtpdevice_t* device) {
  if (!is_pad(device)) {
    return real<LIBMTP_error_t* (*)(LIBMTP_mtpdevice_t*)>("LIBMTP_Get_Errorstack")(device);
  }
  return nullptr;
}

void LIBMTP_Clear_Errorstack(LIBMTP_mtpdevice_t* device) {
  if (!is_pad(device)) {
    return real<void (*)(LIBMTP_mtpdevice_t*)>("LIBMTP_Clear_Errorstack")(device);
  }
}

int LIBMTP_Get_File_To_Handler(LIBMTP_mtpdevice_t* device, uint32_t const id, MTPDataPutFunc put,
                               void* priv, LIBMTP_progressfunc_t const progress,
                               void const* const data) {
  if (!is_pad(device)) {
    return real<int (*)(LIBMTP_mtpdevice_t*, uint32_t, MTPDataPutFunc, void*, LIBMTP_progressfunc_t,
                        void const*)>("LIBMTP_Get_File_To_Handler")(device, id, put, priv, progress,
                                                                    data);
  }
  // As the library does: chunk after chunk, until the handler says stop.
  for (std::string chunk : script.chunks) {
    std::uint32_t taken = 0;
    const std::uint16_t rc = put(nullptr, priv, static_cast<std::uint32_t>(chunk.size()),
                                 reinterpret_cast<unsigned char*>(chunk.data()), &taken);
    if (rc != LIBMTP_HANDLER_RETURN_OK || taken != chunk.size()) return -1;
  }
  return 0;
}

}  // extern "C"

namespace tillport::platform {
namespace {

using ::testing::HasSubstr;

class SystemMtp : public ::testing::Test {
 protected:
  void SetUp() override { script = Script{}; }
  void TearDown() override { script = Script{}; }
};

// The search runs its whole course through the library (set-up, USB scan)
// and answers "no device" or a named failure, never a crash or a leak,
// however often it is asked.
TEST_F(SystemMtp, SearchWithoutAPadFindsNothingOrSaysWhy) {
  Mtp& mtp = system_mtp();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    try {
      std::unique_ptr<MtpDevice> device = mtp.open_first_device();
      if (device) GTEST_SKIP() << "an MTP device is attached to this machine";
    } catch (const MtpError& e) {
      // No USB access here, for instance: a failure with its reason.
      EXPECT_NE(std::string(e.what()), "");
    }
    // The library itself was asked, once per search.
    EXPECT_EQ(script.detect_calls, round + 1);
  }
}

LIBMTP_raw_device_t acme_pad() {
  LIBMTP_raw_device_t raw{};
  raw.device_entry.vendor = const_cast<char*>("Acme");
  raw.device_entry.vendor_id = 0x1234;
  raw.device_entry.product = const_cast<char*>("Pad");
  raw.device_entry.product_id = 0x5678;
  return raw;
}

TEST_F(SystemMtp, SearchAnswersWhatTheLibraryFound) {
  struct Case {
    const char* what;
    LIBMTP_error_number_t rc;
    std::vector<LIBMTP_raw_device_t> devices;
    const char* error;  // null: no device, and no error
  };
  const std::vector<Case> cases = {
      {"nothing attached", LIBMTP_ERROR_NO_DEVICE_ATTACHED, {}, nullptr},
      {"an empty list", LIBMTP_ERROR_NONE, {}, nullptr},
      {"no USB access", LIBMTP_ERROR_USB_LAYER, {}, "USB layer"},
      {"a pad that cannot be opened", LIBMTP_ERROR_NONE, {acme_pad()}, "Acme Pad (1234:5678)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script{};
    script.detect_rc = c.rc;
    script.devices = c.devices;
    script.open_scripted = true;
    std::optional<std::string> error;
    try {
      EXPECT_EQ(system_mtp().open_first_device(), nullptr);
    } catch (const MtpError& e) {
      error = e.what();
    }
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error);
      EXPECT_THAT(*error, HasSubstr(c.error));
    }
  }
}

// A copy takes at most its bound, whatever the device sends.
TEST_F(SystemMtp, DownloadStopsAtItsBound) {
  test_support::TempDir dir("tillport-mtp");
  LIBMTP_mtpdevice_t pad{};
  struct Case {
    const char* what;
    std::uint64_t bound;
    const char* error;  // null: the whole file is copied
  };
  const std::vector<Case> cases = {
      {"within the bound", 1200, nullptr},
      {"exactly the bound", 1000, nullptr},
      {"one byte over", 999, "file 7 of Acme Pad (1234:5678) is larger than 999 bytes"},
      {"far over", 10, "is larger than 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script{};
    script.detect_rc = LIBMTP_ERROR_NONE;
    script.devices = {acme_pad()};
    script.open_scripted = true;
    script.open_succeeds = true;
    script.pad = &pad;
    script.chunks = {std::string(400, 'a'), std::string(400, 'b'), std::string(200, 'c')};
    const std::filesystem::path local = dir.path() / "copy";
    std::unique_ptr<MtpDevice> device = system_mtp().open_first_device();
    ASSERT_NE(device, nullptr);
    std::optional<std::string> error;
    try {
      device->download(7, local, c.bound);
    } catch (const MtpError& e) {
      error = e.what();
    }
    const std::string copied = test_support::read_file(local);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << *error;
      EXPECT_EQ(copied, script.chunks[0] + script.chunks[1] + script.chunks[2]);
    } else {
      ASSERT_TRUE(error);
      EXPECT_THAT(*error, HasSubstr(c.error));
      EXPECT_LE(copied.size(), c.bound);
    }
    device.reset();
    EXPECT_EQ(script.releases, 1);
  }
}

TEST_F(SystemMtp, DownloadIntoAMissingFolderSaysWhy) {
  test_support::TempDir dir("tillport-mtp");
  LIBMTP_mtpdevice_t pad{};
  script.detect_rc = LIBMTP_ERROR_NONE;
  script.devices = {acme_pad()};
  script.open_scripted = true;
  script.open_succeeds = true;
  script.pad = &pad;
  script.chunks = {"<svg/>"};
  std::unique_ptr<MtpDevice> device = system_mtp().open_first_device();
  ASSERT_NE(device, nullptr);
  try {
    device->download(7, dir.path() / "missing" / "copy", 100);
    ADD_FAILURE() << "the copy into a missing folder succeeded";
  } catch (const MtpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not copy file 7 of Acme Pad (1234:5678)"));
    EXPECT_THAT(e.what(), HasSubstr(std::strerror(ENOENT)));
  }
}

}  // namespace
}  // namespace tillport::platform
