// The Windows platform facilities, run as a Windows program (under Wine in
// the tests: tests/windows/check-wine).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/host_system.h"
#include "platform/network_interfaces.h"
#include "platform/process.h"
#include "platform/replacing_file.h"
#include "platform/serial.h"
#include "platform/serial_win32.h"

namespace fs = std::filesystem;
using namespace tillport;
using namespace tillport::platform;

namespace {

fs::path self;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("tillport-test-" + std::to_string(::GetCurrentProcessId()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// Each argument reaches the child as it was given: the command line is
// quoted by the rules the child's C runtime parses back.
TEST(RunCommand, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain", "two words", "quote\"inside", "trailing\\", "back\\\\slashes\\\"quote",
      "",      "tab\there", "Crème brûlée"};
  std::vector<std::string> argv = {self.string(), "--echo-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutput out = run_command(argv);
  EXPECT_EQ(out.exit_status, 0);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(out.text, expected);
}

TEST(RunCommand, ExitStatusOutputAndFailures) {
  const CommandOutput out = run_command({"cmd.exe", "/c", "echo out& echo err 1>&2& exit 3"});
  EXPECT_EQ(out.exit_status, 3);
  EXPECT_NE(out.text.find("out"), std::string::npos);
  EXPECT_NE(out.text.find("err"), std::string::npos);
  EXPECT_THROW(run_command({"no-such-program-tillport.exe"}), ProcessError);
  EXPECT_THROW(run_command({}), ProcessError);
  // A program that outlives its time is ended, and the call fails.
  EXPECT_THROW(run_command({self.string(), "--sleep"}, std::chrono::milliseconds(300)),
               ProcessError);
}

TEST(ReplacingFile, CommitReplacesAndDiscardLeavesNothing) {
  TempDir dir;
  const fs::path target = dir.path() / fs::u8path("Crème.txt");
  std::ofstream(target) << "old";
  {
    ReplacingFile file(target);
    std::ofstream(file.path(), std::ios::binary) << "new";
    file.commit();
    EXPECT_TRUE(file.path().empty());
  }
  EXPECT_EQ(read_all(target), "new");
  {
    ReplacingFile file(target);
    std::ofstream(file.path(), std::ios::binary) << "dropped";
  }
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THROW(ReplacingFile(dir.path() / "no-such-folder" / "x"), Error);
}

TEST(Serial, PortNames) {
  const struct {
    const char* name;
    bool serial;
  } cases[] = {{"COM3", true},   {"\\\\.\\COM10", true}, {"com1", true},        {"COM", false},
               {"COM1X", false}, {"LPT1", false},        {"/dev/ttyS0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_serial_device_name(c.name), c.serial) << c.name;
}

TEST(Serial, SettingsAndMissingPort) {
  DCB dcb{};
  SerialSettings settings;
  settings.device = "COM3";
  settings.baudrate = 19200;
  settings.bytesize = 7;
  settings.parity = Parity::even;
  settings.stopbits = StopBits::two;
  settings.rtscts = true;
  apply_serial_settings(dcb, settings);
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_TRUE(dcb.fOutxCtsFlow);
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
  EXPECT_FALSE(dcb.fOutX);
  settings.bytesize = 9;
  EXPECT_THROW(apply_serial_settings(dcb, settings), SerialSettingError);
  settings.bytesize = 8;
  settings.baudrate = 10;
  EXPECT_THROW(apply_serial_settings(dcb, settings), SerialSettingError);

  settings.baudrate = 9600;
  settings.device = "COM97";
  try {
    system_serial_ports().open(settings);
    ADD_FAILURE() << "COM97 opened";
  } catch (const SerialSettingError&) {
    ADD_FAILURE() << "a missing port is no settings error";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("could not open port COM97"), std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(system_serial_ports().list());
}

TEST(System, HostFoldersAndInterfaces) {
  const HostSystem host = host_system();
  EXPECT_EQ(host.system, "Windows");
  EXPECT_FALSE(host.release.empty());
  EXPECT_FALSE(host.machine.empty());
  EXPECT_EQ(fs::canonical(executable_dir()), fs::canonical(self.parent_path()));
  const fs::path config = system_config_file();
  EXPECT_EQ(config.filename(), "config.ini");
  EXPECT_EQ(config.parent_path().filename(), "Tillport");
  EXPECT_EQ(config_candidates(executable_dir()).back(), config);
  for (const auto& interface : system_network_interfaces().list()) {
    EXPECT_FALSE(interface.name.empty());
  }
}

int main(int argc, char** argv) {
  self = fs::absolute(argv[0]);
  if (argc >= 2 && std::string(argv[1]) == "--echo-args") {
    // Arguments as the C runtime split them, UTF-8 from the wide command
    // line, with no CR added to the line ends.
    _setmode(_fileno(stdout), _O_BINARY);
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) {
      const std::wstring w = wide[i];
      std::string text(
          static_cast<std::size_t>(::WideCharToMultiByte(
              CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr)),
          '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), text.data(),
                            static_cast<int>(text.size()), nullptr, nullptr);
      std::fwrite(("[" + text + "]\n").data(), 1, text.size() + 3, stdout);
    }
    ::LocalFree(wide);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--sleep") {
    ::Sleep(30'000);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
