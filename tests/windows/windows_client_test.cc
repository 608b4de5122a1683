// The Windows client (.exe), run by Wine as a user runs it: in a console
// (a pseudo-terminal, where Ctrl+C stops it), through a pipe (byte for byte
// what the Linux client writes), and in background mode with the stop
// command. The tunnel server is the in-process test server.
//
// Skipped unless FERROWYN_WINDOWS_CLIENT names the .exe; scripts/test-windows
// runs it in a network namespace of its own together with Wine's server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/co_test.h"
#include "support/test_tunnel_server.h"

namespace ferrowyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

const std::string kLinuxClient = FERROWYN_CLIENT_BINARY;
const std::string kWine = "/usr/bin/wine";
// Wine starts a program in about a second once its server runs, and in
// several on a cold prefix.
constexpr auto kStartLimit = 30s;

std::string windowsClient() {
  const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT");
  return exe ? exe : "";
}

std::vector<std::string> wineArgs(std::vector<std::string> args) {
  args.insert(args.begin(), windowsClient());
  return args;
}

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(as_tuple(use_awaitable));
}

// What a terminal shows, roughly: the text without control sequences and
// carriage returns. Wine's console paints the screen with VT sequences.
std::string terminalText(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size()) {
      const char kind = raw[++i];
      if (kind == '[') {  // CSI: parameters, then a final byte in 0x40..0x7e
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
        while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\x1b') ++i;
        ++i;
        if (i < raw.size() && raw[i] == '\x1b') ++i;
      }
      continue;
    }
    if (c != '\r') text += c;
  }
  return text;
}

// A program on a pseudo-terminal of its own: what it writes to the terminal
// is read as it comes, and keys are typed into it.
class PtyChild {
 public:
  PtyChild(asio::io_context& io, const std::string& program, const std::vector<std::string>& args)
      : master_(io), exited_(io) {
    int fd = -1;
    pid_ = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("LANG", "C.UTF-8", 1);
      setenv("TERM", "xterm", 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    master_.assign(fd);
    exited_.assign(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~PtyChild() {
    if (!status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  void type(std::string_view keys) { (void)::write(master_.native_handle(), keys.data(), keys.size()); }

  // Reads the terminal until its text holds `text`.
  asio::awaitable<bool> waitForText(std::string text, std::chrono::milliseconds within) {
    co_await (readUntil([&] { return screen().find(text) != std::string::npos; }) || sleepFor(within));
    co_return screen().find(text) != std::string::npos;
  }

  // Reads the terminal until the program ends; its exit status, or nothing
  // when it still runs after `within`.
  asio::awaitable<std::optional<int>> waitExit(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    co_await ((readUntil([] { return false; }) ||
               exited_.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable)) ||
              sleepFor(within));
    if (terminalGone_) {  // the terminal closed first: the end itself is still to come
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      co_await (exited_.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable) ||
                sleepFor(std::max(left, std::chrono::milliseconds(0))));
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    co_return status_;
  }

  std::string screen() const { return terminalText(raw_); }

 private:
  // Reads until `done()`, or until the terminal is gone (nothing more will
  // come then).
  template <class Done>
  asio::awaitable<void> readUntil(Done done) {
    std::array<char, 4096> buf;  // (no C array: g++ 12 mishandles one in a coroutine frame)
    while (!done() && !terminalGone_) {
      auto [ec, n] = co_await master_.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) {
        terminalGone_ = true;
        break;
      }
      raw_.append(buf.data(), n);
    }
  }

  asio::posix::stream_descriptor master_, exited_;
  pid_t pid_ = -1;
  std::string raw_;
  bool terminalGone_ = false;
  std::optional<int> status_;
};

// Waits until the file at `path` ends with `tail`, woken by its changes.
bool waitForFileEnding(const fs::path& path, std::string_view tail, std::chrono::milliseconds within) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool found = false;
  for (;;) {
    if (readWhole(path).ends_with(tail)) {
      found = true;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    char drain[4096];
    while (read(fd, drain, sizeof drain) > 0) {
    }
  }
  close(fd);
  return found;
}

// A Windows path of Wine's for a Linux path: Z: is the Linux root.
std::string windowsPathOf(const fs::path& p) {
  std::string w = "Z:" + p.string();
  for (auto& c : w)
    if (c == '/') c = '\\';
  return w;
}

fs::path linuxPathOf(const std::string& windowsPath) {
  ChildProcess wp("/usr/bin/winepath", {"-u", windowsPath});
  if (wp.wait(kStartLimit) != 0) return {};
  std::string out = wp.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class WindowsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsClient().empty()) GTEST_SKIP() << "FERROWYN_WINDOWS_CLIENT names no Windows client";
    ASSERT_TRUE(fs::exists(windowsClient())) << windowsClient();
    std::string dirTemplate = (fs::temp_directory_path() / "ferrowyn-windows-XXXXXX").string();
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    dir_ = dirTemplate;
    pidFile_ = dir_ / "ferrowyn-client.pid";
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // The environment entry that puts the PID file into this test's folder.
  std::string pidFileEntry() const { return "FERROWYN_PID_FILE=" + windowsPathOf(pidFile_); }

  ChildProcess stopCommand() { return ChildProcess(kWine, wineArgs({"--stop"}), {pidFileEntry()}); }

  fs::path dir_, pidFile_;
};

// ---- The console ----

TEST_F(WindowsClient, CtrlCInTheConsoleStopsInOrderAndTheLinesShowInChinese) {
  asio::io_context io;
  TestTunnelServer server(io);
  PtyChild child(io, kWine, wineArgs({"-k", "console-key-1234", "-s", server.address(), "--no-p2p"}));
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(kStartLimit);
        co_await conn->sendText(R"({"type":"ping"})");
        co_await conn->nextOfType("pong", 10s);
        EXPECT_TRUE(co_await child.waitForText("[连接中]...", 10s)) << child.screen();
        child.type("\x03");
        EXPECT_EQ(co_await conn->waitEnded(10s), 1000);
        EXPECT_EQ(co_await child.waitExit(10s), 0) << child.screen();
      },
      60s);
  const std::string screen = child.screen();
  EXPECT_NE(screen.find("  服务器:     " + server.address()), std::string::npos) << screen;
  const size_t signal = screen.find("  收到信号，正在关闭...");
  ASSERT_NE(signal, std::string::npos) << screen;
  EXPECT_NE(screen.find("  已关闭", signal), std::string::npos) << screen;
  EXPECT_EQ(screen.find("console-key-1234"), std::string::npos);
}

// Log-off and shut-down reach a program that has loaded user32.dll (the
// client has, through OpenSSL) as window messages: the client stops in order
// within the few seconds Windows gives it.
TEST_F(WindowsClient, TheEndOfTheSessionStopsInOrder) {
  const fs::path tool = fs::path(windowsClient()).parent_path() / "tests" / "ferrowyn_end_session.exe";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  asio::io_context io;
  TestTunnelServer server(io);
  ChildProcess client(kWine, wineArgs({"-k", "session-key-1234", "-s", server.address(), "--no-p2p"}));
  std::optional<ChildProcess> endSession;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(kStartLimit);
        co_await conn->sendText(R"({"type":"ping"})");
        co_await conn->nextOfType("pong", 10s);
        endSession.emplace(kWine, std::vector<std::string>{tool.string()});
        EXPECT_EQ(co_await conn->waitEnded(kStartLimit), 1000);
      },
      60s);
  EXPECT_EQ(endSession->wait(kStartLimit), 0) << endSession->transcript();
  EXPECT_EQ(client.wait(10s), 0) << client.transcript();
  EXPECT_TRUE(client.out().ends_with("\n  收到信号，正在关闭...\n\n  已关闭\n")) << client.out();
}

// Through a pipe the .exe writes exactly the bytes of the Linux client: UTF-8
// with "\n" line ends, from the banner to the closing line. The Windows
// client is stopped by the stop command here (a pipe has no console to
// press Ctrl+C in), which it answers as the background process it claims
// to be.
TEST_F(WindowsClient, OutputThroughAPipeIsByteForByteTheLinuxClients) {
  asio::io_context io;
  TestTunnelServer server(io);
  const std::vector<std::string> args = {"-k", "pipe-key-1234", "-s", server.address(), "--no-p2p"};

  auto session = [&](ChildProcess& child, std::function<void()> stop) {
    runCo(
        io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await server.nextConnection(kStartLimit);
          co_await conn->sendText(R"({"type":"ping"})");
          co_await conn->nextOfType("pong", 10s);
          stop();
          EXPECT_EQ(co_await conn->waitEnded(10s), 1000);
        },
        60s);
    EXPECT_EQ(child.wait(10s), 0) << child.transcript();
  };

  ChildProcess onLinux(kLinuxClient, args);
  session(onLinux, [&] { onLinux.signal(SIGTERM); });

  ChildProcess onWindows(kWine, wineArgs(args), {"FERROWYN_DAEMON=2", pidFileEntry()});
  session(onWindows, [&] {
    ChildProcess stop = stopCommand();
    EXPECT_EQ(stop.wait(kStartLimit), 0) << stop.transcript();
  });

  EXPECT_NE(onLinux.out().find("\n  已关闭\n"), std::string::npos) << onLinux.out();
  EXPECT_EQ(onWindows.out(), onLinux.out());
  EXPECT_EQ(onWindows.err(), onLinux.err());
  EXPECT_FALSE(fs::exists(pidFile_));
}

// ---- Background mode ----

TEST_F(WindowsClient, RunsInTheBackgroundAndStopsInOrderOnStop) {
  asio::io_context io;
  TestTunnelServer server(io);
  ChildProcess launcher(kWine, wineArgs({"-k", "daemon-key-1234", "-s", server.address(), "--no-p2p", "--daemon"}),
                        {pidFileEntry()});
  ASSERT_EQ(launcher.wait(kStartLimit), 0) << launcher.transcript();
  int64_t intermediate = 0, background = 0;
  std::string logPath;
  ASSERT_TRUE(RE2::FullMatch(launcher.out(),
                             "  守护进程启动中 \\(中间进程 PID: (\\d+)\\)\\.\\.\\.\n"
                             "  日志文件: (.+\\\\ferrowyn-client\\.log)\n"
                             "  停止命令: ferrowyn-client --stop\n"
                             "  守护进程已启动 \\(PID: (\\d+)\\)\n",
                             &intermediate, &logPath, &background))
      << launcher.transcript();
  EXPECT_NE(intermediate, background);
  EXPECT_EQ(readWhole(pidFile_), std::to_string(background));
  const fs::path log = linuxPathOf(logPath);
  ASSERT_FALSE(log.empty()) << logPath;

  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(kStartLimit);
        EXPECT_EQ(conn->target(), "/ws?key=daemon-key-1234");
        co_await conn->sendText(R"({"type":"ping"})");
        co_await conn->nextOfType("pong", 10s);
        ChildProcess stop = stopCommand();
        EXPECT_EQ(stop.wait(kStartLimit), 0) << stop.transcript();
        EXPECT_EQ(stop.out(), "  守护进程已停止 (PID: " + std::to_string(background) + ")\n");
        EXPECT_EQ(co_await conn->waitEnded(10s), 1000);
      },
      90s);
  EXPECT_TRUE(waitForFileEnding(log, "\n  收到信号，正在关闭...\n\n  已关闭\n", 10s)) << readWhole(log);
  EXPECT_FALSE(fs::exists(pidFile_));

  // The process is gone: a second stop finds no PID file.
  ChildProcess again = stopCommand();
  EXPECT_EQ(again.wait(kStartLimit), 1);
  EXPECT_EQ(again.err(), "守护进程未运行 (PID 文件不存在)\n");
}

// A caller that reads the launcher's output through a pipe ("| more", a
// script capturing it, a CI step) gets its end once the launcher is done:
// the background process keeps only its log and NUL, not the caller's pipe.
TEST_F(WindowsClient, BackgroundModeLeavesItsCallersPipe) {
  asio::io_context io;
  TestTunnelServer server(io);
  std::string command;
  for (const auto& a : wineArgs({"-k", "daemon-key-1234", "-s", server.address(), "--no-p2p", "--daemon"}))
    command += "'" + a + "' ";
  ChildProcess shell("/bin/sh", {"-c", "'" + kWine + "' " + command + "| cat"}, {pidFileEntry()});
  const auto status = shell.wait(kStartLimit);
  EXPECT_EQ(status, 0) << "the pipe stayed open behind the background process\n" << shell.transcript();
  EXPECT_NE(shell.out().find("  守护进程已启动 (PID: "), std::string::npos) << shell.transcript();
  ChildProcess stop = stopCommand();
  EXPECT_EQ(stop.wait(kStartLimit), 0) << stop.transcript();
  if (!status) shell.signal(SIGKILL);
}

TEST_F(WindowsClient, StopRefusesWhatIsNotABackgroundProcess) {
  struct Case {
    std::optional<std::string> pidFile;  // nothing: no PID file
    std::string err;
    bool pidFileStays;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "守护进程未运行 (PID 文件不存在)\n", false},
      {"abc", "PID 文件格式错误\n", true},
      {"0", "PID 文件格式错误\n", true},
      // No process has this id.
      {"4000000", "进程 4000000 不是 ferrowyn-client 守护进程，已删除过期的 PID 文件\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pidFile.value_or("(none)"));
    if (c.pidFile) std::ofstream(pidFile_, std::ios::binary) << *c.pidFile;
    ChildProcess stop = stopCommand();
    EXPECT_EQ(stop.wait(kStartLimit), 1) << stop.transcript();
    EXPECT_EQ(stop.err(), c.err);
    EXPECT_EQ(stop.out(), "");
    EXPECT_EQ(fs::exists(pidFile_), c.pidFileStays);
    std::error_code ignored;
    fs::remove(pidFile_, ignored);
  }

}

}  // namespace
}  // namespace ferrowyn::testing
