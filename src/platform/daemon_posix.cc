// Background mode on Linux. The launcher gives the intermediate process a
// session of its own, which leaves the user's terminal behind; the
// intermediate process gives the background process only a process group of
// its own, so that the background process, not being a session leader, can
// never gain a controlling terminal again. Every generation is a fresh start
// of /proc/self/exe: exactly this executable, even if its file has been
// replaced since. Processes are told apart through /proc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/daemon.h"

extern char** environ;

namespace ferrowyn::platform {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";
constexpr const char* kNullDevice = "/dev/null";

std::string errnoText(int err) { return std::generic_category().message(err); }

bool validPid(int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

// The log is appended to, never truncated; a link planted at its name in a
// shared temporary directory is not followed.
int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// The program a process runs, by the link /proc/<pid>/exe. A program whose
// file was replaced (an upgrade) since it started reads as "<path> (deleted)"
// and is still the same program.
std::optional<std::string> programOf(const std::string& exeLink, std::error_code& ec) {
  std::string target = std::filesystem::read_symlink(exeLink, ec).string();
  if (ec) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::vector<std::string> splitEnvironBlock(const std::string& block) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The environment a process was started with; nothing, with errno set, when
// it cannot be read.
std::optional<std::vector<std::string>> environOf(int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string block;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    block.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return splitEnvironBlock(block);
}

bool deniedAccess(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::string daemonLogPath() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* dir = std::getenv(name);
    if (dir && *dir) return (std::filesystem::path(dir) / kLogFileName).lexically_normal().string();
  }
  return (std::filesystem::path("/tmp") / kLogFileName).string();
}

StartedProcess startNextGeneration(const std::vector<std::string>& args, std::string_view stage) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(kSelfExe, ec);
  if (ec) return {0, StartFailure::executable, Error("readlink " + std::string(kSelfExe) + ": " + ec.message())};

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore = withStage(std::move(envStore), stage);

  const std::string logPath = daemonLogPath();
  const int log = openLog(logPath);
  if (log < 0) return {0, StartFailure::logFile, Error("open " + logPath + ": " + errnoText(errno))};

  std::vector<std::string> argStore{exe.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  // Nothing else that the user's shell or our parent left open reaches the
  // background process (a pipe held open would keep its reader waiting).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (stage == kIntermediateStage) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kSelfExe, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (rc != 0) return {0, StartFailure::start, Error("posix_spawn " + exe.string() + ": " + errnoText(rc))};
  return {pid, StartFailure::none, Error()};
}

void redirectStdio() {
  const int in = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
  if (in > STDIN_FILENO) {
    ::dup2(in, STDIN_FILENO);
    ::close(in);
  }
  const int log = openLog(daemonLogPath());
  if (log >= 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    if (log > STDERR_FILENO) ::close(log);
  }
  // Started as /proc/self/exe, the process would be listed as "exe" by ps,
  // top and pgrep; it takes its executable's name back.
  std::error_code ec;
  if (const auto program = programOf(kSelfExe, ec)) {
    ::prctl(PR_SET_NAME, std::filesystem::path(*program).filename().c_str(), 0, 0, 0);
  }
}

Error sendTermSignal(int64_t pid) {
  // 0 and negative ids name process groups (-1 every process): never a
  // process that a PID file can mean.
  if (!validPid(pid)) return Error(errnoText(EINVAL));
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return Error(errnoText(errno));
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return Error("SIGTERM failed: " + errnoText(errno) + ", try taskkill /PID " + std::to_string(pid) + " /F");
  }
  return Error();
}

ProcessCheck checkBackgroundProcess(int64_t pid) {
  if (!validPid(pid)) return ProcessCheck::notOurs;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessCheck::notOurs;
  // A process that has ended but not been reaped yet shows an empty
  // environment and no executable: not ours either.
  const auto env = environOf(pid);
  if (!env) return deniedAccess(errno) ? ProcessCheck::unknown : ProcessCheck::notOurs;
  if (stageOf(*env) != kBackgroundStage) return ProcessCheck::notOurs;
  std::error_code ec;
  const auto program = programOf("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!program) return deniedAccess(ec.value()) ? ProcessCheck::unknown : ProcessCheck::notOurs;
  const auto self = programOf(kSelfExe, ec);
  if (!self) return ProcessCheck::unknown;
  return *program == *self ? ProcessCheck::ours : ProcessCheck::notOurs;
}

int64_t currentProcessId() { return ::getpid(); }

Error replaceFile(const std::string& path, std::string_view content) {
  // The file may sit in a directory that everyone can write to, where a
  // link planted at its name would redirect a plain open. The content goes
  // into a new file of our own beside it (created exclusively, so never
  // through a link), which then takes the name: rename replaces a link
  // instead of following it.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error("create " + path + ": " + errnoText(errno));
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n == 0)
      err = EIO;
    else if (errno != EINTR)
      err = errno;
  }
  bool ok = err == 0;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Error("write " + path + ": " + errnoText(err));
  }
  return Error();
}

}  // namespace ferrowyn::platform
