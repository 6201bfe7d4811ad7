// The command runner on Windows: CreateProcessW with a command line built
// from the fixed argument list by the quoting rules programs' C runtimes
// parse back, so each argument arrives as it was given; no shell (cmd.exe)
// ever sees it. Only the pipe and the null device are inherited
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), not the server's sockets.
#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/win32_text.h"

namespace tillport::platform {

namespace {

// One argument as CommandLineToArgvW and the C runtimes split it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

class AttributeList {
 public:
  explicit AttributeList(HANDLE* handles, DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      throw ProcessError("Cannot prepare a child process: " + win32::error_text(::GetLastError()));
    }
  }
  ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty()) throw ProcessError("No program to run");
  const std::string& name = argv[0];

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0)) {
    throw ProcessError("Cannot run " + name + ": pipe: " + win32::error_text(::GetLastError()));
  }
  win32::Handle read_end(read_raw);
  win32::Handle write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  win32::Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_input) {
    throw ProcessError("Cannot run " + name + ": " + win32::error_text(::GetLastError()));
  }

  HANDLE inherited[] = {write_end.get(), null_input.get()};
  AttributeList attributes(inherited, 2);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.lpAttributeList = attributes.get();

  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, win32::widen(arg));
  }
  PROCESS_INFORMATION info{};
  // No application name: the first argument is looked for beside the
  // service, in the system folders and in PATH, as a shell would.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    throw ProcessError("Cannot run " + name + ": " + win32::error_text(::GetLastError()));
  }
  win32::Handle process(info.hProcess);
  win32::Handle thread(info.hThread);
  write_end.reset();  // the child holds the only writer now: its end is our end of file
  null_input.reset();

  CommandOutput output;
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      output.text.append(buffer, got);
    }
  });
  const DWORD waited = ::WaitForSingleObject(
      process.get(), static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1)));
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    // A grandchild may still hold the pipe: stop reading it.
    ::CancelSynchronousIo(static_cast<HANDLE>(::pthread_gethandle(reader.native_handle())));
    read_end.reset();
    reader.join();
    throw ProcessError(name + " did not finish within " + std::to_string(timeout.count()) + " ms");
  }
  reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  output.exit_status = static_cast<int>(code);
  return output;
}

}  // namespace tillport::platform
