// Stop requests on Windows. The console reports Ctrl+C, Ctrl+Break, the
// closing of its window, log-off and shut-down to a control handler, on a
// thread of its own; once a process has loaded user32.dll (OpenSSL does),
// log-off and shut-down come as WM_QUERYENDSESSION/WM_ENDSESSION to its
// top-level windows instead, so a hidden window listens for them. The
// background process also waits on a named event for the stop command.
//
// For the window closed and the end of the session the system ends the
// process as soon as the handler returns (and after about 5 s in any case):
// those handlers wait until the stop is over, at most kUrgentStopBudget.
//
// A service listens for none of these: it gets the console's log-off and
// shut-down events whenever any user logs off, and its stops come from the
// service control manager (service_windows.cc), whose handler returns at
// once while the service reports its stop as it goes.
#include <windows.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <mutex>

#include "base/one_shot.h"
#include "platform/service.h"
#include "platform/stop_requests_windows.h"
#include "platform/windows_names.h"

namespace ferrowyn::platform {

namespace {

class WindowsStopRequests : public StopRequests, public std::enable_shared_from_this<WindowsStopRequests> {
 public:
  explicit WindowsStopRequests(asio::io_context& io)
      : io_(io), requested_(io.get_executor()), stoppedEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // From any thread.
  void request(StopUrgency urgency) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    asio::post(io_, [self = shared_from_this(), urgency] {
      if (self->requested_.fired()) return;
      self->urgency_ = urgency;
      self->requested_.fire();
    });
  }
  // From a handler thread that the system lets go of when it returns.
  void requestAndHold(StopUrgency urgency) {
    request(urgency);
    WaitForSingleObject(stoppedEvent_, static_cast<DWORD>(kUrgentStopBudget.count()));
  }

  asio::awaitable<std::optional<StopUrgency>> wait() override {
    co_await requested_.wait();
    co_return urgency_;
  }
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    if (!requested_.fired()) {
      urgency_ = std::nullopt;
      requested_.fire();
    }
  }
  void stopped() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    SetEvent(stoppedEvent_);
  }

  void listenForStopCommand();
  void listenForSessionEnd();

 private:
  asio::io_context& io_;
  OneShot requested_;
  std::optional<StopUrgency> urgency_;
  HANDLE stoppedEvent_;
  std::mutex mutex_;
  bool closed_ = false;  // the io_context may be gone: nothing is posted any more
};

// The handlers are plain functions of the system; the object lives until
// the process ends.
std::shared_ptr<WindowsStopRequests> g_requests;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_requests->request(StopUrgency::normal);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_requests->requestAndHold(StopUrgency::urgent);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) g_requests->requestAndHold(StopUrgency::urgent);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

DWORD WINAPI sessionWindowThread(void*) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = sessionWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ferrowyn-client-session";
  if (!RegisterClassW(&wc)) return 1;
  // A top-level window that is never shown: message-only windows do not
  // receive the session's broadcasts.
  if (!CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr))
    return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

void WindowsStopRequests::listenForSessionEnd() {
  if (const HANDLE thread = CreateThread(nullptr, 0, sessionWindowThread, nullptr, 0, nullptr)) CloseHandle(thread);
}

VOID CALLBACK onStopCommand(PVOID answer, BOOLEAN /*timedOut*/) {
  g_requests->request(StopUrgency::normal);
  SetEvent(static_cast<HANDLE>(answer));
}

void WindowsStopRequests::listenForStopCommand() {
  const int64_t pid = GetCurrentProcessId();
  const HANDLE request = CreateEventW(nullptr, FALSE, FALSE, stopRequestEventName(pid).c_str());
  const HANDLE answer = CreateEventW(nullptr, TRUE, FALSE, stopAnswerEventName(pid).c_str());
  HANDLE wait = nullptr;
  if (!request || !answer ||
      !RegisterWaitForSingleObject(&wait, request, onStopCommand, answer, INFINITE, WT_EXECUTEONLYONCE)) {
    // Without the events the stop command finds no background process
    // here and says so; the handles stay open until the process ends.
    if (request) CloseHandle(request);
    if (answer) CloseHandle(answer);
  }
}

}  // namespace

void requestStopFromService(StopUrgency urgency) {
  if (const auto requests = std::atomic_load(&g_requests)) requests->request(urgency);
}

std::shared_ptr<StopRequests> StopRequests::install(asio::io_context& io, bool background) {
  auto requests = std::make_shared<WindowsStopRequests>(io);
  std::atomic_store(&g_requests, requests);
  if (inService()) return requests;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  requests->listenForSessionEnd();
  if (background) requests->listenForStopCommand();
  return requests;
}

}  // namespace ferrowyn::platform
