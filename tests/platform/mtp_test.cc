// The MTP facility on libmtp, as far as a machine without a signature pad
// can take it: the search for a device runs its whole course (library
// set-up, USB scan) and answers "no device" or a named failure, never a
// crash or a leak, however often it is asked.
#include "platform/mtp.h"

#include <gtest/gtest.h>

#include <memory>

namespace tillport::platform {
namespace {

TEST(SystemMtp, SearchWithoutAPadFindsNothingOrSaysWhy) {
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
  }
}

}  // namespace
}  // namespace tillport::platform
