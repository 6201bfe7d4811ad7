// MTP on Windows: libmtp has no Windows build, so no device is ever found;
// the signature pad's requests report that the device cannot be connected.
#include "platform/mtp.h"

namespace tillport::platform {

namespace {

class NoMtp final : public Mtp {
 public:
  std::unique_ptr<MtpDevice> open_first_device() override {
    throw MtpError("the MTP library (libmtp) is not available on Windows");
  }
};

}  // namespace

Mtp& system_mtp() {
  static NoMtp mtp;
  return mtp;
}

}  // namespace tillport::platform
