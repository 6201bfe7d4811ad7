// The Windows service control manager (SCM). Started by the SCM, the
// program hands its main thread to StartServiceCtrlDispatcherW, which runs
// the service on a thread of its own (service_main) and the controls on the
// main thread; started from a console, the dispatcher refuses at once and
// the program serves as on Linux.
//
// States: START_PENDING until ready(), RUNNING from then on, STOP_PENDING
// once STOP or SHUTDOWN came (with a wait hint a little longer than the
// server's 5-second grace), STOPPED from stopped().
#include <windows.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_manager.h"
#include "platform/win32_text.h"

namespace tillport::platform {
namespace {

constexpr wchar_t kServiceName[] = L"tillportd";
constexpr wchar_t kDisplayName[] = L"Tillport hardware proxy";
constexpr wchar_t kDescription[] =
    L"Lets the point-of-sale web client drive the till's printer, display, scale and payment "
    L"terminal.";
// The server lets running handlers finish for 5 s after a stop.
constexpr DWORD kStopWaitHintMs = 10'000;
constexpr DWORD kStartWaitHintMs = 60'000;

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

std::filesystem::path program_path() {
  std::wstring name(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  name.resize(n);
  return name;
}

std::filesystem::path program_data_folder() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  const std::filesystem::path base = n > 0 && n < MAX_PATH
                                         ? std::filesystem::path(buffer)
                                         : std::filesystem::path(L"C:\\ProgramData");
  return base / L"Tillport";
}

int fail(const std::string& what) {
  std::cerr << "tillportd: " << what << ": " << win32::error_text(::GetLastError()) << std::endl;
  return 1;
}

class WindowsServiceManager final : public ServiceManager {
 public:
  // The process's one manager: the dispatcher's callbacks take no object.
  static WindowsServiceManager& instance();

  void ready(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (status_handle_ == nullptr || stop_requested_) return;
    set_state(SERVICE_RUNNING, NO_ERROR, 0);
  }

  int run(const std::function<int()>& serve) override {
    serve_ = &serve;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), &service_main},
                                    {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return exit_status_;
    if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return serve();  // a console
    return fail("cannot connect to the service control manager");
  }

  void on_stop(std::function<void()> stop) override {
    std::unique_lock lock(mutex_);
    stop_ = std::move(stop);
    if (!stop_requested_ || !stop_) return;
    auto call = stop_;
    lock.unlock();
    call();  // the stop came while start-up was still going on
  }

  void stopped(int status) override {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
    if (status_handle_ == nullptr) return;
    if (status == 0) {
      set_state(SERVICE_STOPPED, NO_ERROR, 0);
    } else {
      // A failure exit counts as a failure for the restart actions
      // (install() sets them to apply to such exits too).
      set_state(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(status));
    }
    status_handle_ = nullptr;
  }

  std::optional<std::filesystem::path> default_log_file() override {
    std::lock_guard lock(mutex_);
    if (status_handle_ == nullptr) return std::nullopt;
    return program_data_folder() / L"tillportd.log";
  }

  std::optional<int> command(std::string_view argument) override {
    if (argument == "--install-service") return install();
    if (argument == "--uninstall-service") return uninstall();
    return std::nullopt;
  }

 private:
  static void WINAPI service_main(DWORD, LPWSTR*) { instance().serve_in_service(); }

  static DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    return instance().handle_control(code);
  }

  void serve_in_service() {
    {
      std::lock_guard lock(mutex_);
      status_handle_ = ::RegisterServiceCtrlHandlerExW(kServiceName, &control, nullptr);
      if (status_handle_ == nullptr) return;
      set_state(SERVICE_START_PENDING, NO_ERROR, 0);
    }
    const int status = (*serve_)();
    stopped(status);
  }

  DWORD handle_control(DWORD code) {
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        std::unique_lock lock(mutex_);
        if (stop_requested_) return NO_ERROR;
        stop_requested_ = true;
        if (status_handle_ != nullptr) set_state(SERVICE_STOP_PENDING, NO_ERROR, 0);
        auto call = stop_;
        lock.unlock();
        if (call) call();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Under mutex_, with status_handle_ set.
  void set_state(DWORD state, DWORD win32_exit, DWORD specific_exit) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = win32_exit;
    status.dwServiceSpecificExitCode = specific_exit;
    status.dwCheckPoint =
        state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? ++checkpoint_ : 0;
    status.dwWaitHint = state == SERVICE_START_PENDING  ? kStartWaitHintMs
                        : state == SERVICE_STOP_PENDING ? kStopWaitHintMs
                                                        : 0;
    ::SetServiceStatus(status_handle_, &status);
  }

  static int install() {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return fail("cannot open the service control manager");
    const std::wstring command = L"\"" + program_path().wstring() + L"\"";
    ScHandle service(::CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                      SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      L"Tcpip\0\0", nullptr, nullptr));
    if (!service) return fail("cannot register the service tillportd");
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
    // Restarted 5 s after each failure; the count starts afresh after a day.
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      return fail("cannot set the restart of the service tillportd");
    }
    // Also when the service stops by itself with a failure status.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
    std::cout << "the service tillportd is registered (automatic start, restarted on failure)"
              << std::endl;
    return 0;
  }

  static int uninstall() {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return fail("cannot open the service control manager");
    ScHandle service(
        ::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return fail("cannot open the service tillportd");
    SERVICE_STATUS status{};
    if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      // The grace of the running requests, and a little more.
      for (int i = 0; i < 150 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!::QueryServiceStatus(service.get(), &status)) break;
      }
    }
    if (!::DeleteService(service.get())) return fail("cannot remove the service tillportd");
    std::cout << "the service tillportd is removed" << std::endl;
    return 0;
  }

  std::mutex mutex_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  std::function<void()> stop_;
  bool stop_requested_ = false;
  DWORD checkpoint_ = 0;
  int exit_status_ = 0;
  const std::function<int()>* serve_ = nullptr;
};

WindowsServiceManager& WindowsServiceManager::instance() {
  static WindowsServiceManager manager;
  return manager;
}

}  // namespace

ServiceManager& system_service_manager() { return WindowsServiceManager::instance(); }

}  // namespace tillport::platform
