// The Windows platform facilities, run as a Windows program (under Wine in
// the tests: tests/windows/check-wine).
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/tls_authority.h"
#include "platform/host_system.h"
#include "platform/network_interfaces.h"
#include "platform/private_file.h"
#include "platform/private_file_win32.h"
#include "platform/process.h"
#include "platform/replacing_file.h"
#include "platform/serial.h"
#include "platform/serial_win32.h"
#include "platform/temp_file.h"
#include "platform/win32_text.h"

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

// The accounts a file's access list lets in, as the system reads it back.
std::vector<std::string> allowed_in(const fs::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> sids;
  const DWORD err = ::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << file;
  if (err != ERROR_SUCCESS) return sids;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) &&
        static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
        sids.push_back(win32::narrow(text));
        ::LocalFree(text);
      }
    }
  }
  ::LocalFree(sd);
  return sids;
}

std::string process_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  const std::string sid = win32::narrow(text);
  ::LocalFree(text);
  return sid;
}

// Only the user running the tests, SYSTEM and Administrators.
void expect_private_list(const fs::path& file) {
  const std::vector<std::string> trusted = {process_user_sid(), "S-1-5-18", "S-1-5-32-544"};
  const auto sids = allowed_in(file);
  EXPECT_FALSE(sids.empty()) << file;
  for (const auto& sid : sids) {
    EXPECT_NE(std::find(trusted.begin(), trusted.end(), sid), trusted.end()) << file << ": " << sid;
  }
}

struct LocalFreeDeleter {
  void operator()(void* p) const noexcept { ::LocalFree(p); }
};
using Descriptor = std::unique_ptr<void, LocalFreeDeleter>;

// A security descriptor in SDDL, "@" standing for the user running the tests.
Descriptor descriptor(std::string sddl) {
  for (auto at = sddl.find('@'); at != std::string::npos; at = sddl.find('@')) {
    sddl.replace(at, 1, process_user_sid());
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr))
      << sddl;
  return Descriptor(sd);
}

// Gives the file the access list of `sddl` as it stands.
void set_list(const fs::path& file, const std::string& sddl) {
  const Descriptor sd = descriptor(sddl);
  ASSERT_TRUE(::SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, sd.get())) << sddl;
}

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

// Windows' judgement of an access list, on descriptors in memory, so that
// every kind of entry is tried whatever the file system can keep.
TEST(PrivateFile, WhoMayReadByTheAccessList) {
  const struct {
    const char* sddl;
    const char* who;  // "" when nobody else may read
  } cases[] = {
      {"O:@D:P(A;;FA;;;@)(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      {"O:@D:(A;;FA;;;@)(A;;FR;;;WD)", "Everyone (S-1-1-0)"},
      {"O:@D:(A;;GR;;;BU)", "Users (S-1-5-32-545)"},
      {"O:@D:(A;;GA;;;BU)", "Users (S-1-5-32-545)"},
      {"O:@D:(A;;0x1;;;AU)", "Authenticated Users (S-1-5-11)"},
      // Whoever may change the list or the owner may let themselves read.
      {"O:@D:(A;;WD;;;WD)", "Everyone (S-1-1-0)"},
      {"O:@D:(A;;WO;;;BU)", "Users (S-1-5-32-545)"},
      // Seeing the attributes or the list reads nothing of the key.
      {"O:@D:(A;;0x120080;;;WD)", ""},
      // Passed on to a folder's contents only, or refusing: no reading here.
      {"O:@D:(A;OIIO;GA;;;WD)", ""},
      {"O:@D:(D;;GA;;;WD)", ""},
      // Another owner's own entry is its owner's.
      {"O:S-1-5-21-7-8-9-1001D:(A;;FA;;;S-1-5-21-7-8-9-1001)", ""},
      {"O:@D:(A;;FA;;;S-1-5-21-7-8-9-1001)", "S-1-5-21-7-8-9-1001"},
  };
  for (const auto& c : cases) {
    const Descriptor sd = descriptor(c.sddl);
    const auto sharing = win32::sharing_of(sd.get());
    ASSERT_EQ(sharing.has_value(), *c.who != '\0') << c.sddl;
    if (sharing) {
      EXPECT_NE(sharing->who.find(c.who), std::string::npos) << c.sddl << ": " << sharing->who;
      EXPECT_FALSE(sharing->remedy.empty());
    }
  }
  // No access list at all lets everyone in.
  SECURITY_DESCRIPTOR open{};
  ::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  const auto everyone = win32::sharing_of(&open);
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->who, "everyone (the file has no access list)");

  const Descriptor two = descriptor("O:@D:(A;;FR;;;WD)(A;;FA;;;SY)(A;;FR;;;BU)(A;;FR;;;WD)");
  const auto both = win32::sharing_of(two.get());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->who, "Everyone (S-1-1-0), BUILTIN\\Users (S-1-5-32-545)");
}

// The same on files, as far as the file system keeps access lists (under
// Wine: as mode bits, where only the owner and Everyone have a place).
TEST(PrivateFile, FilesMadePrivateAndFilesOthersMayRead) {
  TempDir dir;
  const fs::path key = dir.path() / fs::u8path("clé.pem");
  std::ofstream(key) << "secret";
  set_list(key, "D:(A;;FA;;;@)(A;;FR;;;WD)");
  const auto shared = shared_with(key);
  ASSERT_TRUE(shared);
  EXPECT_NE(shared->who.find("Everyone (S-1-1-0)"), std::string::npos) << shared->who;

  make_private(key);
  EXPECT_FALSE(shared_with(key));
  expect_private_list(key);

  // No access list at all lets everyone in.
  SECURITY_DESCRIPTOR open{};
  ::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  ASSERT_TRUE(::SetFileSecurityW(key.c_str(), DACL_SECURITY_INFORMATION, &open));
  EXPECT_TRUE(shared_with(key));
  file_privacy().make_private(key);
  EXPECT_FALSE(file_privacy().shared(key));

  // A file replaced whole is private from its first moment, and stays so.
  const fs::path journal = dir.path() / "journal.json";
  std::ofstream(journal) << "old";
  set_list(journal, "D:(A;;FA;;;@)(A;;FR;;;WD)");
  ReplacingFile fresh(journal);
  expect_private_list(fresh.path());
  std::ofstream(fresh.path(), std::ios::binary) << "new";
  fresh.commit();
  EXPECT_EQ(read_all(journal), "new");
  EXPECT_FALSE(shared_with(journal));
  expect_private_list(journal);

  // So is a document on its way to the printer.
  {
    TempFile document = TempFile::create("tillport-test-", ".pdf", TempFile::OnClose::remove);
    document.write("%PDF");
    document.close();
    EXPECT_FALSE(shared_with(document.path()));
    expect_private_list(document.path());
  }

  for (auto call :
       {+[](const fs::path& p) { shared_with(p); }, +[](const fs::path& p) { make_private(p); }}) {
    try {
      call(dir.path() / "missing.pem");
      ADD_FAILURE() << "a missing file was looked at";
    } catch (const Error& e) {
      // The file, then the system's reason.
      const std::string what = e.what();
      EXPECT_LT(what.find("missing.pem"), what.rfind(": ")) << what;
    }
  }
}

// The folder of tls = auto: made private, its keys accepted on the next
// start, a key someone let others read refused naming them.
TEST(PrivateFile, TheTlsFolderAcceptsItsOwnKeysAndRefusesASharedOne) {
  TempDir dir;
  const fs::path folder = dir.path() / "tls";
  const auto identity = tls::identity_of_host("till", {});
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(tls::ensure_certificates(folder, identity, now, file_privacy()).made_authority);
  for (const char* name : {"ca.key", "server.key"}) {
    EXPECT_FALSE(shared_with(folder / name)) << name;
    expect_private_list(folder / name);
  }
  const auto again = tls::ensure_certificates(folder, identity, now, file_privacy());
  EXPECT_FALSE(again.made_authority);
  EXPECT_FALSE(again.made_server);

  set_list(folder / "ca.key", "D:(A;;FA;;;@)(A;;FR;;;WD)");
  try {
    tls::ensure_certificates(folder, identity, now, file_privacy());
    ADD_FAILURE() << "a shared key was taken";
  } catch (const tls::TlsFolderError& e) {
    EXPECT_NE(std::string(e.what()).find("may be read by Everyone"), std::string::npos) << e.what();
  }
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
  for (const auto& adapter : system_network_interfaces().list()) {
    EXPECT_FALSE(adapter.name.empty());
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
