// Background mode on Windows. Each generation is started with CreateProcess
// in a process group of its own; the console window is neither hidden nor
// detached. Windows lets one process send another no termination signal,
// only forced termination, so the background process waits on a named event
// of its own for the stop command's request and answers on a second one
// (see stop_requests_windows.cc); it then stops as after SIGTERM on Linux.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/daemon.h"
#include "platform/windows_names.h"

namespace ferrowyn::platform {

namespace {

// UTF-8 to UTF-16 in two calls: the first only measures, the second fills a string of that size.
// The length is passed explicitly, so no terminator is counted, and empty input returns early
// because the conversion call rejects a length of zero.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// Process ids are DWORDs here, and the callers cast after this check. Without the upper bound,
// 4294967296 would be cut down to 0 and name another process.
bool validPid(int64_t pid) { return pid > 0 && pid <= 0xFFFFFFFFLL; }

// Returns the full path of this executable. On failure the caller reads GetLastError, so nothing
// may reset it on the way out.
std::optional<std::wstring> modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (buf.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A result that fills the buffer means the path was cut off, so only a shorter one is
    // accepted. Otherwise the buffer doubles (260, 520, 1040 and so on) until it would pass 32768.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so they are counted until the next
    // character decides. Before a quote they are doubled and one more escapes the quote: one
    // backslash and a quote become three backslashes and a quote. Before anything else they stay
    // as they were.
    cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // The block is a run of zero-terminated entries closed by an empty one, so each step skips an
  // entry and its terminator.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env.push_back(narrow(e));
  FreeEnvironmentStringsW(block);
  return env;
}

HANDLE openInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; without it the child could not use the handle as a standard
  // stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The first of the two variables that is not empty wins. The child gets the same environment apart
// from the stage, so its redirectStdio arrives at the same file that startNextGeneration opened.
std::string daemonLogPath() {
  std::filesystem::path dir = L"C:\\Temp";
  for (const wchar_t* name : {L"TEMP", L"TMP"}) {
    const wchar_t* value = _wgetenv(name);
    if (value && *value) {
      dir = value;
      break;
    }
  }
  return narrow((dir / kLogFileName).lexically_normal().wstring());
}

StartedProcess startNextGeneration(const std::vector<std::string>& args, std::string_view stage) {
  const auto exe = modulePath();
  if (!exe) return {0, StartFailure::executable, Error("GetModuleFileName: " + systemText(GetLastError()))};

  std::wstring cmd;
  appendQuoted(cmd, *exe);
  for (const auto& a : args) appendQuoted(cmd, widen(a));
  std::wstring envBlock;
  for (const auto& e : withStage(currentEnvironment(), stage)) {
    envBlock += widen(e);
    envBlock += L'\0';
  }
  envBlock += L'\0';

  const std::string logPath = daemonLogPath();
  const HANDLE log = openInheritable(widen(logPath), FILE_APPEND_DATA, OPEN_ALWAYS);
  if (log == INVALID_HANDLE_VALUE) {
    return {0, StartFailure::logFile, Error("open " + logPath + ": " + systemText(GetLastError()))};
  }
  const HANDLE nul = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);

  // The next generation inherits these two handles and nothing else: not
  // the standard output its caller gave us (a pipe that a script or
  // "| more" reads until every writer is gone), nor any other.
  HANDLE inherited[] = {log, nul != INVALID_HANDLE_VALUE ? nul : log};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listBuffer(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
  const bool listed = listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                (inherited[0] == inherited[1] ? 1 : 2) * sizeof(HANDLE), nullptr,
                                                nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = log;
  si.StartupInfo.hStdError = log;
  si.lpAttributeList = listed ? list : nullptr;
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (listed) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, envBlock.data(),
                                      nullptr, &si.StartupInfo, &pi);
  const DWORD startError = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  CloseHandle(log);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return {0, StartFailure::start, Error("CreateProcess: " + systemText(startError))};
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {static_cast<int64_t>(pi.dwProcessId), StartFailure::none, Error()};
}

void redirectStdio() {
  const int in = _wopen(L"NUL", _O_RDONLY);
  if (in >= 0) {
    _dup2(in, 0);
    _close(in);
  }
  const int log = _wopen(widen(daemonLogPath()).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
  if (log >= 0) {
    // Descriptors 1 and 2 become copies of the log descriptor, so the log stays open after the
    // original is closed.
    _dup2(log, 1);
    _dup2(log, 2);
    _close(log);
  }
}

// How long the stop command waits for the background process to take its
// request.
constexpr DWORD kStopAnswerWaitMs = 5'000;

Error sendTermSignal(int64_t pid) {
  const std::string hint = ", try taskkill /PID " + std::to_string(pid) + " /F";
  if (!validPid(pid)) return Error("SIGTERM failed: " + systemText(ERROR_INVALID_PARAMETER) + hint);
  const HANDLE request = OpenEventW(EVENT_MODIFY_STATE, FALSE, stopRequestEventName(pid).c_str());
  if (!request) return Error("SIGTERM failed: " + systemText(GetLastError()) + hint);
  // Both events are opened before the request is set, so a process that offers no answer event is
  // reported as an error without having been asked to stop.
  const HANDLE answer = OpenEventW(SYNCHRONIZE, FALSE, stopAnswerEventName(pid).c_str());
  if (!answer) {
    const DWORD err = GetLastError();
    CloseHandle(request);
    return Error("SIGTERM failed: " + systemText(err) + hint);
  }
  const bool sent = SetEvent(request);
  const DWORD err = sent ? 0 : GetLastError();
  const DWORD waited = sent ? WaitForSingleObject(answer, kStopAnswerWaitMs) : WAIT_FAILED;
  CloseHandle(request);
  CloseHandle(answer);
  if (!sent) return Error("SIGTERM failed: " + systemText(err) + hint);
  // The text repeats the value of kStopAnswerWaitMs, so the two must change together. An answer
  // only shows that the request was taken, not that the process has ended.
  if (waited != WAIT_OBJECT_0) return Error("SIGTERM failed: no answer within 5 s" + hint);
  return Error();
}

// The environment of another process is out of reach here. A live process
// of this executable that listens for the stop command is the background
// process: a foreground client or an intermediate process listens for none.
ProcessCheck checkBackgroundProcess(int64_t pid) {
  if (!validPid(pid)) return ProcessCheck::notOurs;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? ProcessCheck::unknown : ProcessCheck::notOurs;
  DWORD exitCode = 0;
  // An ended process can still be opened while someone holds a handle to it, so opening it proves
  // nothing and the exit code is checked too.
  const bool alive = GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  const bool named = QueryFullProcessImageNameW(process, 0, image.data(), &size);
  CloseHandle(process);
  if (!alive) return ProcessCheck::notOurs;
  const auto self = modulePath();
  if (!named || !self) return ProcessCheck::unknown;
  // `size` now holds the length of the path without its terminator, so the unused rest of the
  // buffer is not compared. TRUE ignores case.
  const bool same = CompareStringOrdinal(image.c_str(), static_cast<int>(size), self->c_str(),
                                         static_cast<int>(self->size()), TRUE) == CSTR_EQUAL;
  if (!same) return ProcessCheck::notOurs;
  // Opened only to see whether the event exists; it is not set here, so a check never stops the
  // process.
  const HANDLE request = OpenEventW(SYNCHRONIZE, FALSE, stopRequestEventName(pid).c_str());
  if (!request) return GetLastError() == ERROR_ACCESS_DENIED ? ProcessCheck::unknown : ProcessCheck::notOurs;
  CloseHandle(request);
  return ProcessCheck::ours;
}

int64_t currentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

Error replaceFile(const std::string& path, std::string_view content) {
  // A new file of our own (CREATE_NEW never opens through a link) takes the
  // name; replacing moves a link aside instead of writing through it.
  const std::wstring target = widen(path);
  const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  const HANDLE file =
      CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Returns without deleting anything: when CREATE_NEW fails, the file at the temporary name is
  // not one that this call created.
  if (file == INVALID_HANDLE_VALUE) return Error("create " + path + ": " + systemText(GetLastError()));
  DWORD written = 0;
  bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size();
  DWORD err = ok ? 0 : GetLastError();
  // The file was opened with no sharing, so it must be closed before it can be renamed.
  CloseHandle(file);
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    return Error("write " + path + ": " + systemText(err));
  }
  return Error();
}

}  // namespace ferrowyn::platform
