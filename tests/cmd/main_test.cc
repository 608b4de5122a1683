// The real ferrowyn-client binary: exit statuses, error lines and the usage
// text, and an orderly stop on a signal while connected.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "cmd/key_source.h"
#include "cmd/options.h"
#include "build_config.h"
#include "client/version.h"
#include "support/child_process.h"
#include "support/co_test.h"
#include "support/local_ws_service.h"
#include "support/temp_dir.h"
#include "support/test_tunnel_server.h"

namespace ferrowyn::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

const std::string kBinary = FERROWYN_CLIENT_BINARY;

std::string usage() {
  return usageText({std::string(kDefaultServerHost) + ":6639", kTunnelDomain}, Version);
}

TEST(Entry, ExitStatusesAndErrorLines) {
  unsetenv(kKeyVariable);  // a key of the developer's own would change every case
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error
  };
  const std::vector<Case> cases = {
      {{}, 1, "错误: 必须提供认证令牌 (--key)\n" + usage()},
      {{"-p", "3000"}, 1, "错误: 必须提供认证令牌 (--key)\n" + usage()},
      {{"--key", "", "-p", "1"}, 1, "错误: 必须提供认证令牌 (--key)\n" + usage()},
      {{"--help"}, 0, usage()},
      {{"-h", "-k", "x"}, 0, usage()},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n" + usage()},
      {{"-k", "x", "-p", "abc"}, 2, "invalid value \"abc\" for flag -p: parse error\n" + usage()},
      {{"-k"}, 2, "flag needs an argument: -k\n" + usage()},
  };
  for (const auto& c : cases) {
    ChildProcess child(kBinary, c.args);
    const auto status = child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(child.err(), c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(child.out(), "");
  }
}

TEST(Entry, ASignalWhileConnectedStopsInOrder) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    asio::io_context io;
    TestTunnelServer server(io);
    ChildProcess child(kBinary, {"-k", "process-key-1234", "-s", server.address(), "--no-p2p"});
    runCo(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await server.nextConnection(std::chrono::seconds(10));
      EXPECT_EQ(conn->target(), "/ws?key=process-key-1234");
      co_await conn->sendText(R"({"type":"ping"})");
      co_await conn->nextOfType("pong");
      child.signal(signo);
      EXPECT_EQ(co_await conn->waitEnded(std::chrono::seconds(5)), 1000);
    });
    const auto status = child.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << child.out();
    EXPECT_EQ(*status, 0);
    const std::string& out = child.out();
    EXPECT_NE(out.find("  [连接中]...\n\n  收到信号，正在关闭...\n\n  已关闭\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n  已关闭\n")) << out;
    EXPECT_EQ(out.find("process-key-1234"), std::string::npos);
    EXPECT_EQ(child.err(), "");
  }
}

// FERROWYN_KEY gives the key without putting it on the command line, where
// every local user can read it; so do a key file named by FERROWYN_KEY_FILE
// (a Windows service's) and systemd's credential. An option wins over all of
// them, and each source over the ones after it.
TEST(Entry, TheKeyFromTheEnvironmentOrAFile) {
  unsetenv(kKeyVariable);
  unsetenv(kKeyFileVariable);
  unsetenv("CREDENTIALS_DIRECTORY");
  TempDir dir;
  const std::string keyFile = dir.path() + "/key";
  writeFile(keyFile, "\xEF\xBB\xBF file-key-2468 \r\nsecond line\n");
  const std::string credentials = dir.path() + "/credentials";
  mkdir(credentials.c_str(), 0700);
  writeFile(credentials + "/ferrowyn-key", "credential-key-1357\n");
  const std::string env = std::string(kKeyVariable) + "=env-key-5678";
  const std::string file = std::string(kKeyFileVariable) + "=" + keyFile;
  const std::string credential = "CREDENTIALS_DIRECTORY=" + credentials;
  struct Case {
    std::vector<std::string> args, env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {env, file, credential}, "/ws?key=env-key-5678"},
      {{"-k", "option-key-1234"}, {env, file, credential}, "/ws?key=option-key-1234"},
      {{}, {file, credential}, "/ws?key=file-key-2468"},
      {{}, {credential}, "/ws?key=credential-key-1357"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    asio::io_context io;
    TestTunnelServer server(io);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", server.address(), "--no-p2p"});
    ChildProcess child(kBinary, args, c.env);
    runCo(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await server.nextConnection(std::chrono::seconds(10));
      EXPECT_EQ(conn->target(), c.want);
      child.signal(SIGTERM);
      co_await conn->waitEnded(std::chrono::seconds(5));
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
    for (const char* key : {"env-key-5678", "file-key-2468", "credential-key-1357"})
      EXPECT_EQ(child.out().find(key), std::string::npos) << "the key is never printed";
  }
  // A key file that was named must be read; a credential directory without
  // the credential gives no key.
  struct Failure {
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Failure> failures = {
      {{std::string(kKeyFileVariable) + "=" + dir.path() + "/missing", credential},
       "错误: 无法读取 FERROWYN_KEY_FILE 指定的认证令牌文件: No such file or directory\n"},
      {{"CREDENTIALS_DIRECTORY=" + dir.path()}, "错误: 必须提供认证令牌 (--key)\n" + usage()},
  };
  for (const auto& f : failures) {
    ChildProcess child(kBinary, {"-s", "127.0.0.1:1", "--no-p2p"}, f.env);
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(child.err(), f.err);
  }
}

// The datagrams a service manager receives on its notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(asio::io_context& io) : socket_(io) {
    path_ = dir_.path() + "/notify";
    socket_.open();
    socket_.bind(asio::local::datagram_protocol::endpoint(path_));
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "" after `within`.
  asio::awaitable<std::string> next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::string buffer(4096, '\0');
    asio::steady_timer timer(socket_.get_executor(), within);
    auto received = co_await (socket_.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (received.index() != 0) co_return std::string();
    const auto [ec, n] = std::get<0>(received);
    buffer.resize(ec ? 0 : n);
    co_return buffer;
  }
  // Datagrams up to the first that contains `part`; all of them, in order.
  asio::awaitable<std::vector<std::string>> until(std::string part) {
    std::vector<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      seen.push_back(co_await next());
      if (seen.back().empty() || seen.back().find(part) != std::string::npos) break;
    }
    co_return seen;
  }

 private:
  TempDir dir_;
  std::string path_;
  asio::local::datagram_protocol::socket socket_;
};

// Under systemd (Type=notify) the client says READY=1 once its channel is
// up, welcomed and its subdomain answered, and not before; STATUS= follows
// the channel through a reconnection; STOPPING=1 comes with a stop.
TEST(Entry, TellsTheServiceManagerWhenItIsReady) {
  asio::io_context io;
  TestTunnelServer server(io);
  NotifySocket notify(io);
  ChildProcess child(kBinary, {"-k", "notify-key-1234", "-s", server.address(), "--no-p2p", "--subdomain", "shop"},
                     {"NOTIFY_SOCKET=" + notify.path()});
  const std::string welcome = R"({"type":"connected","tunnel_code":"abc","public_url":"http://t/abc/"})";
  const std::string registered =
      R"({"type":"subdomain_registered","subdomain":"shop","subdomain_url":"http://shop.t/","local_port":8080})";
  auto joined = [](const std::vector<std::string>& v) { return ::testing::PrintToString(v); };
  runCo(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await server.nextConnection(std::chrono::seconds(10));
    co_await conn->sendText(welcome);
    co_await conn->nextOfType("subdomain_register");
    auto seen = co_await notify.until("等待注册结果");
    EXPECT_TRUE(seen.back().starts_with("STATUS=已连接 http://t/abc/")) << joined(seen);
    for (const auto& d : seen) EXPECT_EQ(d.find("READY=1"), std::string::npos) << "ready too early: " << joined(seen);
    co_await conn->sendText(registered);
    seen = co_await notify.until("READY=1");
    EXPECT_EQ(seen.back(), "READY=1\nSTATUS=已就绪 http://t/abc/") << joined(seen);

    // The server goes away and comes back: the status says so; READY=1 is
    // said once for the life of the process.
    co_await conn->close(4000);
    seen = co_await notify.until("未连接");
    EXPECT_TRUE(seen.back().starts_with("STATUS=未连接 (4000")) << joined(seen);
    conn = co_await server.nextConnection(std::chrono::seconds(10));
    co_await conn->sendText(welcome);
    co_await conn->nextOfType("subdomain_register");
    co_await conn->sendText(registered);
    seen = co_await notify.until("已重连");
    EXPECT_EQ(seen.back(), "STATUS=已就绪 http://t/abc/ (已重连 1 次)") << joined(seen);
    for (const auto& d : seen) EXPECT_EQ(d.find("READY=1"), std::string::npos) << joined(seen);

    child.signal(SIGTERM);
    EXPECT_EQ(co_await notify.next(), "STOPPING=1\nSTATUS=正在关闭");
    EXPECT_EQ(co_await conn->waitEnded(std::chrono::seconds(5)), 1000);
  });
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(child.out().ends_with("\n  已关闭\n")) << child.out();
}

TEST(Entry, ALivePassThroughDoesNotKeepTheProcessAlive) {
  asio::io_context io;
  TestTunnelServer server(io);
  LocalWsService echo(io, {});
  ChildProcess child(kBinary, {"-k", "process-key-1234", "-s", server.address(), "--no-p2p", "--host", "127.0.0.1",
                               "-p", std::to_string(echo.port())});
  runCo(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await server.nextConnection(std::chrono::seconds(10));
    co_await conn->sendText(R"({"type":"ws_upgrade","stream_id":"w","url":"/"})");
    co_await conn->nextOfType("tcp_opened");
    child.signal(SIGINT);
    EXPECT_EQ(co_await conn->waitEnded(std::chrono::seconds(5)), 1000);
  });
  const auto status = child.wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << child.out();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(child.out().ends_with("\n  已关闭\n")) << child.out();
}

// Whether child `pid` ends within `within`: waited for on a pidfd, without
// reaping it (ChildProcess does) and without reading its output.
bool endsWithin(pid_t pid, std::chrono::milliseconds within) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    const int n = ::poll(&ended, 1, static_cast<int>(within.count()));
    ::close(fd);
    return n == 1;
  }
  // No pidfd (before Linux 5.3): the end is looked for every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
}

// Standard output that nobody reads: the client goes on serving (status
// lines wait in a bounded queue, the rest are dropped). Once the pipe is
// read again one line says how many were lost, before the next line; and a
// stop (SIGINT) while nobody reads still ends the client in order: the
// close frame goes out at once and the process ends within the bound of a
// stop, with the pipe still full.
TEST(Entry, StandardOutputThatNobodyReadsNeverHoldsTheClient) {
  for (const bool readAgain : {true, false}) {
    SCOPED_TRACE(readAgain ? "read again, then stopped" : "stopped while nobody reads");
    asio::io_context io;
    TestTunnelServer server(io);
    ChildProcess child(kBinary, {"-k", "process-key-1234", "-s", server.address(), "--no-p2p"});
    runCo(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await server.nextConnection(std::chrono::seconds(10));
      // Far more than the pipe and the queue hold: about 400 KB of lines.
      const std::string padding(200, 'x');
      for (int i = 0; i < 2000; ++i) {
        const std::string line = R"({"type":"error","message":")" + std::to_string(i) + " " + padding + R"("})";
        co_await conn->sendText(line);
      }
      // The io thread is not waiting for the pipe: the ping is answered.
      co_await conn->sendText(R"({"type":"ping"})");
      co_await conn->nextOfType("pong", std::chrono::seconds(10));
      if (readAgain) {
        // The pipe is read again. Lines printed before the writer has made
        // room are still dropped, so one more is printed until one gets through.
        co_await child.awaitLine("  [错误] 0 ", std::chrono::seconds(10));
        std::string report;
        for (int i = 0; i < 40 && report.empty(); ++i) {
          co_await conn->sendText(R"({"type":"error","message":"after"})");
          try {
            report = co_await child.awaitLine("  [输出] 输出阻塞，已丢弃 ", std::chrono::milliseconds(500));
          } catch (const std::runtime_error&) {
            // not through yet
          }
        }
        EXPECT_FALSE(report.empty()) << "the lost lines are reported";
        co_await child.awaitLine("  [错误] after", std::chrono::seconds(10));
        if (!report.empty()) {
          const std::string dropped = report.substr(report.find("已丢弃 ") + std::string("已丢弃 ").size());
          EXPECT_GT(std::stoi(dropped), 0) << report;
        }
      }
      child.signal(SIGINT);
      EXPECT_EQ(co_await conn->waitEnded(std::chrono::seconds(5)), 1000);
    });
    if (!readAgain) {
      EXPECT_TRUE(endsWithin(child.pid(), std::chrono::seconds(15)))
          << "the client still ran 15 s after SIGINT, its standard output full";
    }
    const auto status = child.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << child.transcript();
    EXPECT_EQ(*status, 0);
    if (readAgain) {
      EXPECT_TRUE(child.out().ends_with("\n  已关闭\n"));
    } else {
      // The pipe was full to the end: it holds the first lines, not the last.
      EXPECT_NE(child.out().find("  [错误] 0 "), std::string::npos);
      EXPECT_EQ(child.out().find("已关闭"), std::string::npos) << child.out().size() << " bytes came through";
    }
  }
}

}  // namespace
}  // namespace ferrowyn::testing
