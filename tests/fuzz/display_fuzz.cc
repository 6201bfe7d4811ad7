// Arbitrary client-controlled lines through each display model: the first
// byte picks the model, the rest is split into lines at line feeds (any
// bytes, invalid UTF-8 included). A message must either reach the port
// whole or fail with tillport::Error, never crash; every text write must
// hold 7-bit ASCII only, and the commands between the lines must be the
// model's own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "customer_display/driver.h"

namespace {

namespace cd = tillport::customer_display;
namespace platform = tillport::platform;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Keeps every write apart; reads return nothing.
class RecordingPort final : public platform::SerialPort {
 public:
  explicit RecordingPort(std::vector<std::string>& writes) : writes_(writes) {}
  std::string read(std::size_t, std::chrono::milliseconds) override { return {}; }
  void write(std::string_view bytes) override { writes_.emplace_back(bytes); }
  void flush_input() override {}
  bool is_open() const override { return open_; }
  void close() noexcept override { open_ = false; }

 private:
  std::vector<std::string>& writes_;
  bool open_ = true;
};

class RecordingPorts final : public platform::SerialPorts {
 public:
  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings&) override {
    return std::make_unique<RecordingPort>(writes);
  }
  std::vector<platform::PortInfo> list() override { return {}; }
  std::vector<std::string> writes;
};

class NoUsb final : public platform::UsbBus {
 public:
  bool is_present(std::uint16_t, std::uint16_t) override { return false; }
  std::vector<platform::UsbDeviceId> list_devices() override { return {}; }
  std::unique_ptr<platform::UsbPrinterDevice> open_printer(
      const platform::UsbPrinterTarget&) override {
    return nullptr;
  }
};

bool ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const kModels[] = {"bixolon", "labau", "epson"};
  const std::string model = kModels[data[0] % 3];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = rest.find('\n', start);
    lines.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  RecordingPorts ports;
  NoUsb usb;
  cd::Driver driver({}, model, ports, usb);
  try {
    driver.send_text(lines);
  } catch (const tillport::Error&) {
    check(lines.size() > 255);  // only a cursor beyond one byte fails
    return 0;
  }
  // Set-up, clear, then each line, with the model's move between two.
  const std::vector<std::string>& w = ports.writes;
  const bool labau = model == "labau";
  const std::size_t per_move = labau ? 2 : 1;
  check(w.size() == 2 + lines.size() + (lines.size() - 1) * per_move);
  check(w[1] == "\x0c");
  std::size_t at = 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    check(ascii(w[at]));
    ++at;
    if (i + 1 == lines.size()) break;
    if (labau) {
      check(w[at] == "\x0a" && w[at + 1] == "\x0d");
    } else {
      check(w[at] == std::string("\x1f\x24\x01") + static_cast<char>(i + 2));
    }
    at += per_move;
  }
  return 0;
}
