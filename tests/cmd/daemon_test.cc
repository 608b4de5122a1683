// Background mode with the real binary: the three generations, the PID and
// log files, and the stop command.
//
// Each test has a private directory for the log and the PID file (TEMP and
// FERROWYN_PID_FILE point into it), so that it never touches the machine's
// own files. The test process is the subreaper of what it starts: a
// background process whose parent has ended becomes its child, and is killed
// and reaped by id at the end of the test whatever happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/child_process.h"
#include "support/co_test.h"
#include "support/test_tunnel_server.h"

namespace ferrowyn::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = FERROWYN_CLIENT_BINARY;
// A server that refuses every connection: the client keeps retrying.
const std::string kNoServer = "127.0.0.1:1";

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t toPid(std::string_view text) {
  pid_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

std::vector<std::string> environOf(pid_t pid) {
  const std::string block = readWhole("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (size_t start = 0; start < block.size();) {
    const size_t end = std::min(block.find('\0', start), block.size());
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> stageEntries(pid_t pid) {
  std::vector<std::string> found;
  for (const auto& e : environOf(pid))
    if (e.starts_with("FERROWYN_DAEMON=")) found.push_back(e);
  return found;
}

struct ProcStat {
  pid_t ppid = 0, pgrp = 0, session = 0;
  int ttyNr = -1;
};

ProcStat statOf(pid_t pid) {
  const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  ProcStat s;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  char state = 0;
  std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %d", &state, &s.ppid, &s.pgrp, &s.session, &s.ttyNr);
  return s;
}

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  ChildProcess child(kBinary, args, env);
  Outcome o;
  o.status = child.wait(std::chrono::seconds(10));
  o.out = child.out();
  o.err = child.err();
  return o;
}

// Sets environment variables of the test process (children copy them) and
// puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    std::string dirTemplate = (fs::temp_directory_path() / "ferrowyn-daemon-XXXXXX").string();
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    dir_ = fs::canonical(dirTemplate);
    pidFile_ = dir_ / "ferrowyn-client.pid";
    logFile_ = dir_ / "ferrowyn-client.log";
    env_.set("TEMP", dir_.string());
    env_.set("TMP", std::nullopt);
    env_.set("TMPDIR", std::nullopt);
    env_.set("FERROWYN_PID_FILE", pidFile_.string());
    env_.set("FERROWYN_DAEMON", std::nullopt);
    env_.set("FERROWYN_KEY", std::nullopt);
  }

  void TearDown() override {
    // What is still running carries this test's directory in its
    // environment; intermediate processes that have ended wait to be reaped.
    // A remembered id counts only while it is our child: then it cannot
    // have passed to another process.
    std::set<pid_t> ids;
    for (const pid_t pid : pending_)
      if (statOf(pid).ppid == getpid()) ids.insert(pid);
    for (const pid_t pid : runningProcesses()) ids.insert(pid);
    for (const pid_t pid : ids) kill(pid, SIGKILL);
    for (const pid_t pid : ids) reap(pid, std::chrono::seconds(5));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the launcher; remembers the intermediate process it names.
  Outcome launch(const std::vector<std::string>& args) {
    Outcome o = run(args);
    if (const pid_t intermediate = intermediateOf(o); intermediate > 0) pending_.insert(intermediate);
    return o;
  }

  static pid_t intermediateOf(const Outcome& launched) {
    const std::string tag = "中间进程 PID: ";
    const size_t at = launched.out.find(tag);
    return at == std::string::npos ? 0 : toPid(std::string_view(launched.out).substr(at + tag.size()));
  }

  // Waits for a child (or an adopted orphan) to end and reaps it: its exit
  // status, -signo, or nothing while it still runs after `within`.
  std::optional<int> reap(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The end of a child wakes a poll on its pidfd. That an orphan has
    // become our child (its parent has ended) shows no event: that is
    // checked every 10 ms.
    const int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> result;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pending_.erase(pid);
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (r < 0 && (errno != ECHILD || kill(pid, 0) != 0)) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (r == 0 && exitFd >= 0) {
        pollfd ended{exitFd, POLLIN, 0};
        poll(&ended, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      }
    }
    if (exitFd >= 0) close(exitFd);
    return result;
  }

  // The background process: the id in the PID file, to be killed at the end.
  pid_t backgroundFromPIDFile() {
    const pid_t pid = toPid(readWhole(pidFile_));
    if (pid > 0) pending_.insert(pid);
    return pid;
  }

  // The processes of this test that have not ended: they carry its
  // directory in their environment.
  std::vector<pid_t> runningProcesses() const {
    const std::string marker = "FERROWYN_PID_FILE=" + dir_.string() + "/";
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const pid_t pid = toPid(e.path().filename().string());
      if (pid <= 0 || pid == getpid()) continue;
      const auto env = environOf(pid);
      if (std::any_of(env.begin(), env.end(), [&](const std::string& entry) { return entry.starts_with(marker); }))
        found.push_back(pid);
    }
    return found;
  }

  std::vector<pid_t> backgroundProcesses() const {
    std::vector<pid_t> found = runningProcesses();
    std::erase_if(found, [](pid_t pid) { return stageEntries(pid) != std::vector<std::string>{"FERROWYN_DAEMON=2"}; });
    return found;
  }

  void writePIDFile(const std::string& content) { std::ofstream(pidFile_, std::ios::binary) << content; }

  fs::path dir_, pidFile_, logFile_;
  ScopedEnv env_;
  std::set<pid_t> pending_;
};

TEST_F(Daemon, RunsDetachedAndStopsInOrderOnStop) {
  asio::io_context io;
  TestTunnelServer server(io);
  const Outcome launched = launch({"-k", "daemon-key-1234", "-s", server.address(), "--no-p2p", "--daemon"});
  ASSERT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.err, "");
  const pid_t intermediate = intermediateOf(launched);
  const pid_t bg = backgroundFromPIDFile();
  ASSERT_GT(bg, 0) << launched.out;
  EXPECT_EQ(launched.out, "  守护进程启动中 (中间进程 PID: " + std::to_string(intermediate) + ")...\n" +
                              "  日志文件: " + logFile_.string() + "\n" +
                              "  停止命令: ferrowyn-client --stop\n" +
                              "  守护进程已启动 (PID: " + std::to_string(bg) + ")\n");

  // The PID file: the id alone, no line break, 0644.
  EXPECT_EQ(readWhole(pidFile_), std::to_string(bg));
  struct stat st {};
  ASSERT_EQ(stat(pidFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Three generations: the intermediate process led a session of its own
  // without a terminal; the background process is in that session but leads
  // only its process group, so it can never take a terminal again.
  const ProcStat ps = statOf(bg);
  EXPECT_NE(bg, intermediate);
  EXPECT_EQ(ps.session, intermediate);
  EXPECT_NE(ps.session, getsid(0));
  EXPECT_EQ(ps.pgrp, bg);
  EXPECT_EQ(ps.ttyNr, 0);
  EXPECT_EQ(stageEntries(bg), std::vector<std::string>{"FERROWYN_DAEMON=2"});
  EXPECT_EQ(readWhole("/proc/" + std::to_string(bg) + "/comm"), "ferrowyn-client\n");
  const std::string fds = "/proc/" + std::to_string(bg) + "/fd/";
  EXPECT_EQ(fs::read_symlink(fds + "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fds + "1"), logFile_);
  EXPECT_EQ(fs::read_symlink(fds + "2"), logFile_);

  runCo(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await server.nextConnection(std::chrono::seconds(10));
    EXPECT_EQ(conn->target(), "/ws?key=daemon-key-1234");
    co_await conn->sendText(R"({"type":"ping"})");
    co_await conn->nextOfType("pong");
    const Outcome stopped = run({"--stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "  守护进程已停止 (PID: " + std::to_string(bg) + ")\n");
    EXPECT_EQ(stopped.err, "");
    EXPECT_EQ(co_await conn->waitEnded(std::chrono::seconds(5)), 1000);
  });
  EXPECT_EQ(reap(bg, std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(pidFile_));

  // Only the background process writes to the log: the intermediate process
  // printed nothing, and did not take itself for a launcher.
  const std::string log = readWhole(logFile_);
  EXPECT_TRUE(log.starts_with("\n  Tunnel Client v")) << log;
  EXPECT_NE(log.find("  服务器:     " + server.address() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  [连接中]...\n\n  收到信号，正在关闭...\n\n  已关闭\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n  已关闭\n")) << log;
  EXPECT_EQ(log.find("daemon-key-1234"), std::string::npos);

  // The log is appended to, never truncated.
  const Outcome again = launch({"-k", "daemon-key-1234", "-s", kNoServer, "--no-p2p", "--daemon"});
  ASSERT_EQ(again.status, 0) << again.err;
  const pid_t bg2 = backgroundFromPIDFile();
  ASSERT_GT(bg2, 0) << again.out;
  EXPECT_TRUE(readWhole(logFile_).starts_with(log));
  EXPECT_EQ(run({"--stop"}).status, 0);
  EXPECT_EQ(reap(bg2, std::chrono::seconds(10)), 0);
}

// The key given in FERROWYN_KEY reaches the background process, and no
// process of the three shows it on its command line.
TEST_F(Daemon, TheKeyFromTheEnvironmentGoesToTheBackground) {
  asio::io_context io;
  TestTunnelServer server(io);
  env_.set("FERROWYN_KEY", "daemon-env-key-5678");
  const Outcome launched = launch({"-s", server.address(), "--no-p2p", "--daemon"});
  ASSERT_EQ(launched.status, 0) << launched.err;
  const pid_t bg = backgroundFromPIDFile();
  ASSERT_GT(bg, 0) << launched.out;
  EXPECT_EQ(readWhole("/proc/" + std::to_string(bg) + "/cmdline").find("daemon-env-key-5678"), std::string::npos);
  runCo(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await server.nextConnection(std::chrono::seconds(10));
    EXPECT_EQ(conn->target(), "/ws?key=daemon-env-key-5678");
    EXPECT_EQ(run({"--stop"}).status, 0);
    co_await conn->waitEnded(std::chrono::seconds(5));
  });
  EXPECT_EQ(reap(bg, std::chrono::seconds(10)), 0);
  EXPECT_EQ(readWhole(logFile_).find("daemon-env-key-5678"), std::string::npos);
}

TEST_F(Daemon, AStalePIDFileIsNotTakenForTheNewProcess) {
  ChildProcess otherProgram("/bin/sleep", {"60"});
  ChildProcess foreground(kBinary, {"-k", "k", "-s", kNoServer, "--no-p2p"});  // same executable, not in background
  ChildProcess ended("/bin/true", {});
  ASSERT_TRUE(ended.wait(std::chrono::seconds(10)).has_value());

  for (const std::string& stale : {std::to_string(otherProgram.pid()), std::to_string(foreground.pid()),
                                  std::to_string(ended.pid()), std::string("abc")}) {
    SCOPED_TRACE(stale);
    writePIDFile(stale);
    const Outcome launched = launch({"-k", "k", "-s", kNoServer, "--no-p2p", "--daemon"});
    ASSERT_EQ(launched.status, 0) << launched.err;
    const pid_t bg = backgroundFromPIDFile();
    ASSERT_GT(bg, 0);
    EXPECT_NE(std::to_string(bg), stale);
    EXPECT_TRUE(launched.out.ends_with("  守护进程已启动 (PID: " + std::to_string(bg) + ")\n")) << launched.out;
    const Outcome stopped = run({"--stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(reap(bg, std::chrono::seconds(10)), 0);
  }
  EXPECT_FALSE(otherProgram.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(foreground.wait(std::chrono::milliseconds(0)).has_value());
}

TEST_F(Daemon, StopRefusals) {
  ChildProcess otherProgram("/bin/sleep", {"60"});
  ChildProcess foreground(kBinary, {"-k", "k", "-s", kNoServer, "--no-p2p"});  // same executable, not in background
  ChildProcess ended("/bin/true", {});
  ASSERT_TRUE(ended.wait(std::chrono::seconds(10)).has_value());
  const auto stale = [](pid_t pid) {
    return "进程 " + std::to_string(pid) + " 不是 ferrowyn-client 守护进程，已删除过期的 PID 文件\n";
  };

  struct Case {
    std::optional<std::string> content;  // nothing: no PID file
    std::string err;
    bool fileStays;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "守护进程未运行 (PID 文件不存在)\n", false},
      {"abc", "PID 文件格式错误\n", true},
      {"0", "PID 文件格式错误\n", true},
      {" \n", "PID 文件格式错误\n", true},
      {" -5\n", "发送终止信号到进程 -5 失败: Invalid argument\n", true},
      {"-1", "发送终止信号到进程 -1 失败: Invalid argument\n", true},
      {std::to_string(otherProgram.pid()), stale(otherProgram.pid()), false},
      {std::to_string(foreground.pid()), stale(foreground.pid()), false},
      {std::to_string(ended.pid()) + "\n", stale(ended.pid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    std::error_code ignored;
    fs::remove(pidFile_, ignored);
    if (c.content) writePIDFile(*c.content);
    const Outcome stopped = run({"--stop"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, c.err);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(fs::exists(pidFile_), c.fileStays);
  }
  EXPECT_FALSE(otherProgram.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(foreground.wait(std::chrono::milliseconds(0)).has_value());
}

TEST_F(Daemon, MissingDirectories) {
  const fs::path missing = dir_ / "missing";
  const std::vector<std::string> args = {"-k", "k", "-s", kNoServer, "--no-p2p", "--daemon"};

  // No temporary directory for the log: nothing is started.
  env_.set("TEMP", missing.string());
  const Outcome launched = launch(args);
  EXPECT_EQ(launched.status, 1);
  EXPECT_EQ(launched.err, "守护进程错误: 无法打开日志文件: open " + (missing / "ferrowyn-client.log").string() +
                              ": No such file or directory\n");
  EXPECT_EQ(launched.out, "");
  // The intermediate process fails in silence.
  const Outcome intermediate = run(args, {"FERROWYN_DAEMON=1"});
  EXPECT_EQ(intermediate.status, 1);
  EXPECT_EQ(intermediate.out + intermediate.err, "");
  EXPECT_TRUE(backgroundProcesses().empty());

  // No directory for the PID file: the background process runs without one.
  env_.set("TEMP", dir_.string());
  env_.set("FERROWYN_PID_FILE", (missing / "ferrowyn-client.pid").string());
  const Outcome unnamed = launch(args);
  EXPECT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_TRUE(unnamed.out.ends_with("  守护进程已启动 (PID 文件尚未写入，请查看日志)\n")) << unnamed.out;
  EXPECT_EQ(backgroundProcesses().size(), 1u);
  const Outcome stopped = run({"--stop"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err, "守护进程未运行 (PID 文件不存在)\n");
}

TEST_F(Daemon, OnlyTheBackgroundStageWritesThePIDFile) {
  // Without --daemon the stage variable only decides about the PID file; the
  // process stays in the foreground.
  struct Case {
    std::string stage;
    bool writes;
  };
  for (const Case& c : std::vector<Case>{{"2", true}, {"1", false}, {"22", false}}) {
    SCOPED_TRACE(c.stage);
    asio::io_context io;
    TestTunnelServer server(io);
    ChildProcess child(kBinary, {"-k", "k", "-s", server.address(), "--no-p2p"}, {"FERROWYN_DAEMON=" + c.stage});
    runCo(io, [&]() -> asio::awaitable<void> {
      // The PID file is written before the client connects.
      auto conn = co_await server.nextConnection(std::chrono::seconds(10));
      EXPECT_EQ(fs::exists(pidFile_), c.writes);
      if (c.writes) {
        EXPECT_EQ(readWhole(pidFile_), std::to_string(child.pid()));
      }
      child.signal(SIGTERM);
      EXPECT_EQ(co_await conn->waitEnded(std::chrono::seconds(5)), 1000);
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(child.out().ends_with("\n  已关闭\n")) << child.out();
    EXPECT_FALSE(fs::exists(pidFile_));
  }
}

}  // namespace
}  // namespace ferrowyn::testing
