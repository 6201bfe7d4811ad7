#include "plugins/signature_plugin.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "base/log_text.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "core/logging.h"
#include "platform/mtp.h"
#include "platform/replacing_file.h"

namespace tillport::plugins {

namespace {

using http::Json;

constexpr const char* kSection = "signature_driver";
constexpr const char* kDefaultFolder = "/tmp";
constexpr const char* kDefaultFile = "signature.svg";

logging::Logger& app_logger() { return logging::get_logger("tillport"); }

// A name that, joined to a folder, names a file in that folder and nothing
// else.
bool is_bare_file_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The whole file as text: UTF-8, with CR LF and lone CR turned into LF.
// Throws Error when the file cannot be read or is not UTF-8.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("could not open " + file.string() + " for reading");
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw Error("could not read " + file.string());
  for (std::size_t at = 0; at < bytes.size();) {
    const utf8::Decoded step = utf8::decode(std::string_view(bytes).substr(at));
    if (!step.valid) {
      throw Error(file.string() + " is not UTF-8 text (byte " + std::to_string(at) + ")");
    }
    at += step.length;
  }
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != '\r') {
      text += bytes[at];
      continue;
    }
    text += '\n';
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') ++at;
  }
  return text;
}

class SignaturePad {
 public:
  SignaturePad(const Config& config, platform::Mtp& mtp) : config_(config), mtp_(mtp) {}

  Json fetch() TILLPORT_EXCLUDES(device_mutex_) {
    std::string folder = config_.get(kSection, "download_path");
    std::string name = config_.get(kSection, "signature_file");
    if (folder.empty()) folder = kDefaultFolder;
    if (name.empty()) name = kDefaultFile;
    if (!is_bare_file_name(name)) {
      app_logger().error("[" + std::string(kSection) + "] signature_file '" + name +
                         "' is refused: a bare file name is expected, without a folder, "
                         "and not '.' or '..'");
      return nullptr;
    }
    MutexLock lock(device_mutex_);
    return fetch_from_device(folder, name);
  }

 private:
  Json fetch_from_device(const std::filesystem::path& folder, const std::string& name)
      TILLPORT_REQUIRES(device_mutex_) {
    std::unique_ptr<platform::MtpDevice> device;
    try {
      device = mtp_.open_first_device();
    } catch (const std::exception& e) {
      app_logger().error(std::string("Unable to connect device ") + text::loggable(e.what()));
      return nullptr;
    }
    if (!device) {
      app_logger().error("Unable to connect device ");
      return nullptr;
    }
    Json result = transfer(*device, folder, name);
    device->release();
    return result;
  }

  // The listing, the copy, the reading and the deletion.
  static Json transfer(platform::MtpDevice& device, const std::filesystem::path& folder,
                       const std::string& name) {
    Json result = nullptr;
    try {
      std::optional<std::uint32_t> item;
      for (const platform::MtpFile& file : device.list_files()) {
        if (file.name == name) {
          item = file.item_id;
          break;
        }
      }
      if (!item) {
        app_logger().error("file not found on the device: " + text::loggable(name));
        return result;
      }
      const std::filesystem::path local = folder / name;
      platform::ReplacingFile copy(local);
      device.download(*item, copy.path(), kMaxSignatureBytes);
      copy.commit();
      app_logger().debug("file downloaded to " + text::loggable(local.string()));
      result = read_text(local);
      app_logger().debug(text::loggable(result.get_ref<const std::string&>()));
      device.remove(*item);
    } catch (const std::exception& e) {
      app_logger().error(std::string("error during file transfer ") + text::loggable(e.what()));
    }
    return result;
  }

  const Config& config_;
  platform::Mtp& mtp_;
  // Held for a request's whole use of the device, from open to release:
  // the device takes one session at a time.
  Mutex device_mutex_;
};

}  // namespace

void register_signature_driver(PluginContext& context) {
  auto pad = std::make_shared<SignaturePad>(context.config, *context.facilities.mtp);
  context.app.route("/hw_proxy/get_signature", {"GET"},
                    [pad](const http::Request&) { return http::jsonrpc_reply(pad->fetch()); });
}

}  // namespace tillport::plugins
