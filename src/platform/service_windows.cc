// The Windows service. StartServiceCtrlDispatcherW keeps the main thread
// until the service has stopped; the manager calls serviceMain on a thread
// of its own, which runs the client (main's body) and reports its state, and
// sends controls to onControl, which must return at once: a stop control
// becomes the client's stop request, carried out on its io_context as after
// Ctrl+C, while the service reports SERVICE_STOP_PENDING with a checkpoint
// that advances every second for as long as that stop may take.
#include <windows.h>
#include <shlobj.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/output.h"
#include "base/rotating_log.h"
#include "platform/protected_files_windows.h"
#include "platform/service.h"
#include "platform/stop_requests_windows.h"

namespace ferrowyn::platform {

namespace {

namespace fs = std::filesystem;

// The log is rotated past this size.
constexpr uint64_t kLogLimit = uint64_t{10} << 20;
// What the start may take until the client runs (the key file is read then).
constexpr DWORD kStartHintMs = 10'000;
// What a stop of normal urgency may take: Close, whose steps are bounded
// (kCloseLockWait, the close handshake's grace, the finishing waits), then
// the end of Run and the last status lines. An urgent stop ends itself
// within kUrgentStopBudget.
constexpr DWORD kNormalStopHintMs = 15'000;

class Service {
 public:
  explicit Service(const std::function<int()>& body) : body_(body) {}

  void main(DWORD argc, LPWSTR* argv);
  DWORD control(DWORD code);
  void running();
  void stopped(int status);
  bool started() const { return handle_ != nullptr; }
  int exitStatus() const { return exitStatus_; }

 private:
  bool report(DWORD state, DWORD accepted, DWORD waitHintMs);  // mutex_ held
  void beginStop(StopUrgency urgency, DWORD waitHintMs);
  DWORD openLog();

  const std::function<int()>& body_;
  int exitStatus_ = 1;  // of a service that never ran its body
  std::wstring name_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable over_;
  SERVICE_STATUS status_{};
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread ticker_;  // advances the checkpoint while stopping
};

Service* g_service = nullptr;

DWORD WINAPI onControl(DWORD code, DWORD, void*, void*) { return g_service->control(code); }
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) { g_service->main(argc, argv); }

bool Service::report(DWORD state, DWORD accepted, DWORD waitHintMs) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = state;
  status_.dwControlsAccepted = accepted;
  status_.dwWaitHint = waitHintMs;
  status_.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : 1;
  return SetServiceStatus(handle_, &status_);
}

// A service name may hold characters that a file name may not.
std::wstring fileNameOf(const std::wstring& name) {
  std::wstring file = name;
  for (auto& c : file)
    if (c < 32 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) c = L'_';
  return file;
}

DWORD Service::openLog() {
  PWSTR programData = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData);
  if (FAILED(found)) return HRESULT_CODE(found);
  const fs::path dir = fs::path(programData) / L"ferrowyn-client";
  CoTaskMemFree(programData);
  const std::wstring sid = processUserSid();
  if (sid.empty()) return GetLastError();
  if (const DWORD err = createProtectedDirectory(dir, sid)) return err;
  // Lives as long as the process: a line may still be written at its end.
  auto* log = new RotatingLog(dir / (fileNameOf(name_) + L".log"), kLogLimit,
                              [sid](const fs::path& path) { return openProtectedForAppending(path, sid); });
  if (!log->isOpen()) {
    const DWORD err = GetLastError();
    return err ? err : ERROR_OPEN_FAILED;
  }
  redirectOutput([log](std::string_view text) { log->write(text); });
  return 0;
}

// Wine's service manager starts every service with one environment of its
// own and ignores the service's Environment value, so what that value sets
// and the environment lacks is set here: the same installation then works
// there. On Windows the manager has set all of it already.
void applyServiceEnvironment(const std::wstring& name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS)
    return;
  std::wstring block(size / sizeof(wchar_t) + 2, L'\0');
  size = static_cast<DWORD>(block.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, block.data(),
                   &size) != ERROR_SUCCESS)
    return;
  for (const wchar_t* entry = block.c_str(); *entry; entry += wcslen(entry) + 1) {
    const wchar_t* equals = wcschr(entry + 1, L'=');
    if (!equals) continue;
    const std::wstring variable(entry, equals);
    if (!_wgetenv(variable.c_str())) _wputenv(entry);
  }
}

void Service::main(DWORD argc, LPWSTR* argv) {
  name_ = argc > 0 && argv[0] ? argv[0] : L"";
  handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), onControl, nullptr);
  if (!handle_) return;  // nobody to report to: the dispatcher returns
  {
    std::lock_guard lock(mutex_);
    report(SERVICE_START_PENDING, 0, kStartHintMs);
  }
  if (const DWORD err = openLog()) {
    std::lock_guard lock(mutex_);
    status_.dwWin32ExitCode = err;
    stopped_ = true;
    report(SERVICE_STOPPED, 0, 0);
    return;
  }
  applyServiceEnvironment(name_);
  exitStatus_ = body_();
  stopped(exitStatus_);
}

void Service::running() {
  std::lock_guard lock(mutex_);
  if (stopping_ || stopped_) return;
  // Preshutdown gives a service time while the network is still up; a
  // system without it (before Vista) refuses the flag and sends shut-down.
  if (!report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN, 0) &&
      GetLastError() == ERROR_INVALID_PARAMETER)
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
}

DWORD Service::control(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      beginStop(StopUrgency::normal, kNormalStopHintMs);
      return NO_ERROR;
    // At shut-down Windows gives a service 5 s, and its preshutdown 10 s by
    // default since Windows 10 1703 (3 s under Wine); a normal stop may need
    // up to kNormalStopHintMs when the server does not answer, so both take
    // the urgent stop, which keeps within kUrgentStopBudget.
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      beginStop(StopUrgency::urgent, static_cast<DWORD>(kUrgentStopBudget.count()));
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void Service::beginStop(StopUrgency urgency, DWORD waitHintMs) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || stopped_) return;
    stopping_ = true;
    report(SERVICE_STOP_PENDING, 0, waitHintMs);
    ticker_ = std::thread([this, ticks = waitHintMs / 1000] {
      std::unique_lock lock(mutex_);
      for (DWORD i = 0; i < ticks; ++i) {
        if (over_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) return;
        ++status_.dwCheckPoint;
        SetServiceStatus(handle_, &status_);
      }
    });
  }
  requestStopFromService(urgency);
}

void Service::stopped(int status) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  over_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(mutex_);
  status_.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = static_cast<DWORD>(status);
  report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

std::optional<int> runAsService(const std::function<int()>& body) {
  // The manager gives a service neither a console nor standard handles.
  // Anything else is not a service, and is not kept waiting: Wine's
  // dispatcher looks for the manager's pipe for 10 s before it gives up.
  if (GetConsoleWindow() || GetStdHandle(STD_INPUT_HANDLE) || GetStdHandle(STD_OUTPUT_HANDLE) ||
      GetStdHandle(STD_ERROR_HANDLE))
    return std::nullopt;
  Service service(body);
  g_service = &service;
  // An own-process service may leave its name empty; ServiceMain gets it.
  static wchar_t anyName[] = L"";
  const SERVICE_TABLE_ENTRYW table[] = {
      {anyName, serviceMain},
      {nullptr, nullptr},
  };
  const bool dispatched = StartServiceCtrlDispatcherW(table);
  // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: a program without a console
  // that the manager did not start.)
  if (!dispatched) {
    g_service = nullptr;
    return std::nullopt;
  }
  g_service = nullptr;
  return service.exitStatus();
}

bool inService() { return g_service && g_service->started(); }

void reportServiceRunning() {
  if (inService()) g_service->running();
}

void endProcessNow(int status) {
  if (inService()) g_service->stopped(status);
  std::_Exit(status);
}

}  // namespace ferrowyn::platform
