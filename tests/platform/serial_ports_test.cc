// Serial port enumeration from a made-up sysfs tree.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/serial.h"
#include "platform/serial_sysfs.h"

namespace tillport::platform {

// Found by argument-dependent lookup, so it sits beside PortInfo.
void PrintTo(const PortInfo& port, std::ostream* out) {
  *out << "{" << port.device << ", " << port.description << "}";
}

namespace {

namespace fs = std::filesystem;

// Lays out terminals the way the kernel does: the terminal's directory
// under its device, a class/tty link to it, and a `device` link back up.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "tillport-sysfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(root_ / "class" / "tty");
  }
  ~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }

  // A USB device (the directory holding idVendor, idProduct, product).
  void usb_device(const std::string& path, std::optional<std::string> product) {
    const fs::path dir = root_ / "devices" / path;
    fs::create_directories(dir);
    write(dir / "idVendor", "067b\n");
    write(dir / "idProduct", "2303\n");
    if (product) write(dir / "product", *product);
  }

  // A terminal belonging to the device at devices/<device>, or to none.
  void tty(const std::string& name, std::optional<std::string> device,
           std::optional<std::string> type = std::nullopt) {
    const fs::path device_dir = root_ / "devices" / device.value_or("virtual");
    const fs::path dir = device_dir / "tty" / name;
    fs::create_directories(dir);
    write(dir / "dev", "4:64\n");
    if (device) fs::create_directory_symlink("../..", dir / "device");
    if (type) write(dir / "type", *type);
    fs::create_directory_symlink(fs::relative(dir, root_ / "class" / "tty"),
                                 root_ / "class" / "tty" / name);
  }

 private:
  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  fs::path root_;
};

const std::string kUsbHub = "pci0000:00/0000:00:14.0/usb1";

// The kinds of terminal a till computer shows.
void usb_serial_adapter(FakeSysfs& sys, const std::string& port, const std::string& tty,
                        std::optional<std::string> product) {
  const std::string usb = kUsbHub + "/" + port;
  sys.usb_device(usb, std::move(product));
  sys.tty(tty, usb + "/" + port + ":1.0/" + tty);  // usb-serial device below the interface
}
void usb_cdc_device(FakeSysfs& sys, const std::string& port, const std::string& tty,
                    std::optional<std::string> product) {
  const std::string usb = kUsbHub + "/" + port;
  sys.usb_device(usb, std::move(product));
  sys.tty(tty, usb + "/" + port + ":1.0");  // the interface itself
}
void builtin_uart(FakeSysfs& sys, const std::string& tty, const std::string& type) {
  sys.tty(tty, "pnp0/00:05/00:05:0/00:05:0.0", type);
}
void reserved_uart_slot(FakeSysfs& sys, const std::string& tty) {
  sys.tty(tty, "platform/serial8250/serial8250:0/serial8250:0." + tty.substr(4), "0");
}

struct ListCase {
  const char* name;
  std::function<void(FakeSysfs&)> build;
  std::vector<PortInfo> expected;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class SerialPortListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(SerialPortListTest, ListsPresentPortsWithDescriptions) {
  FakeSysfs sys;
  GetParam().build(sys);
  EXPECT_EQ(list_serial_ports(sys.root()), GetParam().expected);
}

const ListCase kListCases[] = {
    {"UsbAdapterIsDescribedByItsProduct",
     [](FakeSysfs& s) { usb_serial_adapter(s, "1-2", "ttyUSB0", "USB-Serial Controller\n"); },
     {{"/dev/ttyUSB0", "USB-Serial Controller"}}},
    {"UsbCdcDeviceIsDescribedByItsProduct",
     [](FakeSysfs& s) { usb_cdc_device(s, "1-3", "ttyACM0", "Payment Terminal\n"); },
     {{"/dev/ttyACM0", "Payment Terminal"}}},
    {"UsbDeviceWithoutProductIsDescribedByName",
     [](FakeSysfs& s) { usb_serial_adapter(s, "1-4", "ttyUSB1", std::nullopt); },
     {{"/dev/ttyUSB1", "ttyUSB1"}}},
    {"UsbDeviceWithBlankProductIsDescribedByName",
     [](FakeSysfs& s) { usb_serial_adapter(s, "1-4", "ttyUSB1", " \n"); },
     {{"/dev/ttyUSB1", "ttyUSB1"}}},
    {"BuiltInUartIsDescribedByName",
     [](FakeSysfs& s) { builtin_uart(s, "ttyS0", "4\n"); },
     {{"/dev/ttyS0", "ttyS0"}}},
    {"ReservedUartSlotIsLeftOut", [](FakeSysfs& s) { reserved_uart_slot(s, "ttyS1"); }, {}},
    {"VirtualConsoleIsLeftOut",
     [](FakeSysfs& s) {
       s.tty("tty1", std::nullopt);
       s.tty("console", std::nullopt);
     },
     {}},
    {"SlashInNameIsRestored",
     [](FakeSysfs& s) { builtin_uart(s, "tts!0", "4"); },
     {{"/dev/tts/0", "tts!0"}}},
    {"EmptyTree", [](FakeSysfs&) {}, {}},
    {"NoTtyClass", [](FakeSysfs& s) { fs::remove_all(s.root() / "class"); }, {}},
    {"MixedMachineIsSortedByDevice",
     [](FakeSysfs& s) {
       usb_serial_adapter(s, "1-2", "ttyUSB0", "FT232R USB UART\n");
       s.tty("tty1", std::nullopt);
       reserved_uart_slot(s, "ttyS3");
       usb_cdc_device(s, "1-1", "ttyACM0", "Display\n");
       builtin_uart(s, "ttyS0", "4\n");
       reserved_uart_slot(s, "ttyS2");
       s.tty("tty0", std::nullopt);
     },
     {{"/dev/ttyACM0", "Display"}, {"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "FT232R USB UART"}}},
};
INSTANTIATE_TEST_SUITE_P(Serial, SerialPortListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SerialPortList, MissingRootGivesAnEmptyList) {
  EXPECT_TRUE(list_serial_ports("/nonexistent/sysfs").empty());
}

// The real tree of this machine: whatever it holds, the result is well formed.
TEST(SerialPortList, SystemListIsSortedDevicePaths) {
  const std::vector<PortInfo> ports = system_serial_ports().list();
  for (const PortInfo& port : ports) {
    EXPECT_EQ(port.device.rfind("/dev/", 0), 0u) << port.device;
    EXPECT_FALSE(port.description.empty()) << port.device;
  }
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(),
                             [](const auto& a, const auto& b) { return a.device < b.device; }));
}

}  // namespace
}  // namespace tillport::platform
