#include "platform/daemon.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/output.h"

namespace ferrowyn {

namespace {

constexpr int kStartupReads = 20;
constexpr auto kStartupReadInterval = std::chrono::milliseconds(100);

// A PID file holds a few digits; what stands at its name in a shared
// directory may be anything (a link to /dev/zero), so reading stops early.
constexpr std::streamsize kPIDFileReadLimit = 4096;

std::optional<std::string> readPIDFileText() {
  std::ifstream in(pidFilePath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<size_t>(kPIDFileReadLimit), '\0');
  in.read(content.data(), kPIDFileReadLimit);
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

std::optional<int64_t> readPIDFile() {
  const auto content = readPIDFileText();
  if (!content) return std::nullopt;
  return parsePIDFileContent(*content);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A PID file that does not name a live background process of ours was left
// by a process that was killed (or holds no id at all). Left in place, the
// launcher would take it for the process it is about to start. Returns the id
// that the file still rightly holds, or 0.
int64_t clearStalePIDFile() {
  const auto content = readPIDFileText();
  if (!content) return 0;
  const auto pid = parsePIDFileContent(*content);
  if (pid && *pid > 0) {
    const auto check = platform::checkBackgroundProcess(*pid);
    if (check != platform::ProcessCheck::notOurs) return *pid;
  }
  removePIDFile();
  return 0;
}

}  // namespace

std::string pidFilePath() {
  const char* override = std::getenv(std::string(kPIDFileVariable).c_str());
  if (override && *override) return override;
  return std::string(kDefaultPIDFilePath);
}

std::optional<int64_t> parsePIDFileContent(std::string_view content) {
  while (!content.empty() && isSpace(content.front())) content.remove_prefix(1);
  while (!content.empty() && isSpace(content.back())) content.remove_suffix(1);
  // from_chars takes a minus sign but no plus sign.
  if (content.starts_with('+') && !content.starts_with("+-")) content.remove_prefix(1);
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), pid, 10);
  if (ec != std::errc()) return std::nullopt;
  return pid;
}

std::optional<std::string> stageOf(const std::vector<std::string>& env) {
  const std::string prefix = std::string(kDaemonStageVariable) + "=";
  for (const auto& entry : env) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::vector<std::string> withStage(std::vector<std::string> env, std::string_view stage) {
  const std::string prefix = std::string(kDaemonStageVariable) + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + std::string(stage));
  return env;
}

int startDaemon(const std::vector<std::string>& args) {
  const int64_t previous = clearStalePIDFile();
  const auto child = platform::startNextGeneration(args, kIntermediateStage);
  switch (child.failure) {
    case platform::StartFailure::none:
      break;
    case platform::StartFailure::executable:
      writeAndFlush(stderr, "守护进程错误: 无法获取可执行文件路径: " + child.err.text() + "\n");
      return 1;
    case platform::StartFailure::logFile:
      writeAndFlush(stderr, "守护进程错误: 无法打开日志文件: " + child.err.text() + "\n");
      return 1;
    case platform::StartFailure::start:
      writeAndFlush(stderr, "守护进程错误: 启动失败: " + child.err.text() + "\n");
      return 1;
  }
  writeAndFlush(stdout, "  守护进程启动中 (中间进程 PID: " + std::to_string(child.pid) + ")...\n" +
                            "  日志文件: " + platform::daemonLogPath() + "\n" +
                            "  停止命令: ferrowyn-client --stop\n");

  // Only a live background process other than the one the file named before
  // is the process just started.
  for (int attempt = 0; attempt < kStartupReads; ++attempt) {
    const auto pid = readPIDFile();
    if (pid && *pid > 0 && *pid != previous &&
        platform::checkBackgroundProcess(*pid) == platform::ProcessCheck::ours) {
      writeAndFlush(stdout, "  守护进程已启动 (PID: " + std::to_string(*pid) + ")\n");
      return 0;
    }
    std::this_thread::sleep_for(kStartupReadInterval);
  }
  writeAndFlush(stdout, "  守护进程已启动 (PID 文件尚未写入，请查看日志)\n");
  return 0;
}

int daemonFork2(const std::vector<std::string>& args) {
  const auto child = platform::startNextGeneration(args, kBackgroundStage);
  return child.failure == platform::StartFailure::none ? 0 : 1;
}

int stopDaemon() {
  const auto content = readPIDFileText();
  if (!content) {
    writeAndFlush(stderr, "守护进程未运行 (PID 文件不存在)\n");
    return 1;
  }
  const auto pid = parsePIDFileContent(*content);
  if (!pid || *pid == 0) {
    writeAndFlush(stderr, "PID 文件格式错误\n");
    return 1;
  }
  // A positive id that is no longer our background process must not be
  // signalled: the process died without removing the file, and the id may
  // have gone to an unrelated process since. Other ids are refused by
  // sendTermSignal.
  if (*pid > 0 && platform::checkBackgroundProcess(*pid) == platform::ProcessCheck::notOurs) {
    removePIDFile();
    writeAndFlush(stderr, "进程 " + std::to_string(*pid) + " 不是 ferrowyn-client 守护进程，已删除过期的 PID 文件\n");
    return 1;
  }
  if (const Error err = platform::sendTermSignal(*pid)) {
    writeAndFlush(stderr, "发送终止信号到进程 " + std::to_string(*pid) + " 失败: " + err.text() + "\n");
    return 1;
  }
  removePIDFile();
  writeAndFlush(stdout, "  守护进程已停止 (PID: " + std::to_string(*pid) + ")\n");
  return 0;
}

void writePIDFile() { (void)platform::replaceFile(pidFilePath(), std::to_string(platform::currentProcessId())); }

void removePIDFile() {
  std::error_code ignored;
  std::filesystem::remove(pidFilePath(), ignored);
}

}  // namespace ferrowyn
