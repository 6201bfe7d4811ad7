/*
 * Offers the platform's free privacy functions as one FilePrivacy object: its overrides only
 * forward, and one stateless instance, built on first use, serves all callers.
 */
#include "platform/private_file.h"

namespace tillport::platform {
namespace {

class SystemFilePrivacy final : public FilePrivacy {
 public:
  std::optional<Sharing> shared(const std::filesystem::path& file) const override {
    return shared_with(file);
  }
  void make_private(const std::filesystem::path& file) const override {
    // Unqualified, the name would find this member and recurse.
    platform::make_private(file);
  }
  void make_private_folder(const std::filesystem::path& folder) const override {
    platform::make_private_folder(folder);
  }
};

}  // namespace

const FilePrivacy& file_privacy() {
  static const SystemFilePrivacy privacy;
  return privacy;
}

}  // namespace tillport::platform
