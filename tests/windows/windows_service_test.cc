// The Windows client (.exe) as a service of Wine's service control manager,
// installed as the README says: `sc create` with the options in binPath,
// the key file named by FERROWYN_KEY_FILE in the service's Environment
// value, `sc start`, `sc stop`. It serves the tunnel, stops in order on the
// stop control, and writes its status lines to its log under ProgramData;
// a start that fails is reported as a stopped service with its exit code.
//
// Every service has a name of its own and is deleted at the end, also when
// the test fails, so the shared Wine prefix stays clean. Skipped unless
// FERROWYN_WINDOWS_CLIENT names the .exe; scripts/test-windows runs it with
// one persistent Wine server, which the services need (without it Wine shuts
// its services down 3 s after the last ordinary program has ended).
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/co_test.h"
#include "support/local_tcp_service.h"
#include "support/test_tunnel_server.h"

namespace ferrowyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWine = "/usr/bin/wine";
constexpr auto kStartLimit = 30s;

std::string windowsClient() {
  const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT");
  return exe ? exe : "";
}

fs::path winePrefix() {
  if (const char* p = std::getenv("WINEPREFIX"); p && *p) return p;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/root") / ".wine";
}

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A Windows path of Wine's for a Linux path: Z: is the Linux root.
std::string windowsPathOf(const fs::path& p) {
  std::string w = "Z:" + p.string();
  for (auto& c : w)
    if (c == '/') c = '\\';
  return w;
}

struct ToolRun {
  std::optional<int> status;
  std::string out, transcript;
};

// One of Wine's own tools (sc, reg), to its end. Arguments reach it as UTF-8.
ToolRun wineTool(const std::vector<std::string>& args) {
  ChildProcess tool(kWine, args, {"LANG=C.UTF-8"});
  ToolRun run;
  run.status = tool.wait(kStartLimit);
  run.out = tool.out();
  run.transcript = tool.transcript();
  return run;
}

struct ServiceState {
  int state = 0;  // SERVICE_STOPPED 1, START_PENDING 2, STOP_PENDING 3, RUNNING 4; 0 unknown
  int64_t win32ExitCode = -1;
  int64_t serviceExitCode = -1;
};

ServiceState query(const std::string& name) {
  const ToolRun sc = wineTool({"sc", "query", name});
  ServiceState s;
  RE2::PartialMatch(sc.out, R"(STATE\s*:\s*(\d+))", &s.state);
  RE2::PartialMatch(sc.out, R"(WIN32_EXIT_CODE\s*:\s*(\d+))", &s.win32ExitCode);
  RE2::PartialMatch(sc.out, R"(SERVICE_EXIT_CODE\s*:\s*(\d+))", &s.serviceExitCode);
  return s;
}

// Wine's manager tells nobody when a service's state changes: its state is
// asked for until it is `state` (each question takes a Wine process).
ServiceState waitForState(const std::string& name, int state, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  ServiceState s = query(name);
  while (s.state != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    s = query(name);
  }
  return s;
}

// The Linux process of the Windows program whose command line holds
// `marker`: Wine gives it the program's Windows command line.
std::optional<pid_t> processWith(const std::string& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readWhole(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos && cmdline.find("ferrowyn-client.exe") != std::string::npos)
      return static_cast<pid_t>(std::stol(pidText));
  }
  return std::nullopt;
}

// Waits for process `pid` (not our child) to end, on its pidfd.
bool waitForExit(pid_t pid, std::chrono::milliseconds within) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, static_cast<int>(within.count())) == 1;
  close(fd);
  return ended;
}

// A service of the Windows client, made under a name of its own, with its
// key file (under ProgramData, in a folder whose name is not ASCII) and its
// log; the destructor stops and deletes it and removes both.
class TestService {
 public:
  explicit TestService(std::string tag) {
    static int made = 0;
    name_ = "ferrowyn-test-" + std::to_string(getpid()) + "-" + std::to_string(++made) + "-" + tag;
    programData_ = winePrefix() / "drive_c" / "ProgramData";
    keyDir_ = programData_ / ("ferrowyn-测试-" + name_);
  }
  ~TestService() {
    if (created_) {
      if (query(name_).state != 1) {
        wineTool({"sc", "stop", name_});
        waitForState(name_, 1, 15s);
      }
      wineTool({"sc", "delete", name_});
    }
    std::error_code ignored;
    fs::remove_all(keyDir_, ignored);
    fs::remove(log(), ignored);
    fs::remove(fs::path(log()) += ".1", ignored);
    fs::remove(logFolder(), ignored);  // when empty: the next run makes it again
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  const std::string& name() const { return name_; }
  fs::path log() const { return programData_ / "ferrowyn-client" / (name_ + ".log"); }
  fs::path logFolder() const { return programData_ / "ferrowyn-client"; }

  // The key file, and its path as the service's Environment value names it.
  std::string writeKeyFile(const std::string& key) {
    fs::create_directories(keyDir_);
    std::ofstream(keyDir_ / "key", std::ios::binary) << key << "\r\n";
    return keyFilePath();
  }
  std::string keyFilePath() const { return "C:\\ProgramData\\" + keyDir_.filename().string() + "\\key"; }

  // `sc create` with `options` in binPath, then the Environment value.
  void create(const std::string& options, const std::vector<std::string>& environment) {
    const ToolRun sc = wineTool({"sc", "create", name_, "binPath=", windowsPathOf(windowsClient()) + " " + options,
                                "start=", "demand"});
    ASSERT_EQ(sc.status, 0) << sc.transcript;
    created_ = true;
    if (environment.empty()) return;
    std::string value;
    for (const auto& e : environment) value += (value.empty() ? "" : "\\0") + e;
    const ToolRun reg = wineTool({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name_, "/v",
                                 "Environment", "/t", "REG_MULTI_SZ", "/d", value, "/f"});
    ASSERT_EQ(reg.status, 0) << reg.transcript;
  }

 private:
  std::string name_;
  fs::path programData_, keyDir_;
  bool created_ = false;
};

class WindowsService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsClient().empty()) GTEST_SKIP() << "FERROWYN_WINDOWS_CLIENT names no Windows client";
    ASSERT_TRUE(fs::exists(windowsClient())) << windowsClient();
  }
};

std::string openMessage(const std::string& id, uint16_t port) {
  return nlohmann::json{{"type", "tcp_open"}, {"stream_id", id}, {"local_port", port}}.dump();
}

TEST_F(WindowsService, ServesTheTunnelAndStopsInOrderOnTheStopControl) {
  asio::io_context io;
  TestTunnelServer server(io);
  const std::string greeting = "hello from the local service";
  LocalTcpService local(io, LocalTcpService::Mode::greet, greeting);
  TestService service("serves");
  const std::string key = "service-key-" + std::to_string(getpid());
  const std::string keyFile = service.writeKeyFile(key);
  ASSERT_NO_FATAL_FAILURE(service.create(
      "-s " + server.address() + " --no-p2p -p 1 --tcp-ports " + std::to_string(local.port()),
      {"FERROWYN_KEY_FILE=" + keyFile}));
  const ToolRun start = wineTool({"sc", "start", service.name()});
  ASSERT_EQ(start.status, 0) << start.transcript;

  std::optional<pid_t> pid;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(kStartLimit);
        EXPECT_EQ(conn->target(), "/ws?key=" + key);
        pid = processWith(server.address());
        // A TCP stream to the local service through the tunnel.
        co_await conn->sendText(openMessage("s1", local.port()));
        const auto opened = nlohmann::json::parse((co_await conn->nextMessage(10s)).data, nullptr, false);
        EXPECT_EQ(opened, (nlohmann::json{{"type", "tcp_opened"}, {"stream_id", "s1"}}));
        const Frame frame = co_await conn->nextMessage(10s);
        EXPECT_TRUE(frame.binary);
        EXPECT_EQ(frame.data, std::string(1, '\x02') + "s1" + greeting);
        EXPECT_EQ(query(service.name()).state, 4);
        const ToolRun stop = wineTool({"sc", "stop", service.name()});
        EXPECT_EQ(stop.status, 0) << stop.transcript;
        EXPECT_EQ(co_await conn->waitEnded(10s), 1000);
      },
      90s);
  ASSERT_TRUE(pid) << "no process of the service";
  EXPECT_TRUE(waitForExit(*pid, 10s)) << "the service's process is still there";
  const ServiceState stopped = waitForState(service.name(), 1, 10s);
  EXPECT_EQ(stopped.state, 1);
  EXPECT_EQ(stopped.win32ExitCode, 0);

  const std::string log = readWhole(service.log());
  EXPECT_NE(log.find("  服务器:     " + server.address() + "\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n  收到信号，正在关闭...\n\n  已关闭\n")) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  // Wine keeps a file's DACL as its Unix mode: one that names neither
  // Everyone nor Users leaves nothing for others.
  for (const fs::path& p : {service.logFolder(), service.log()}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & S_IRWXO, 0u) << p;
  }
}

// Whatever ends the start (an option error, a key file that cannot be read,
// no key at all) is in the log, and the manager sees a stopped service with
// the client's exit status as its service-specific exit code.
TEST_F(WindowsService, AFailedStartIsAStoppedServiceWithItsExitCode) {
  struct Case {
    const char* tag;
    std::string options;
    bool keyFile;      // a key file exists
    bool environment;  // FERROWYN_KEY_FILE in the Environment value
    int exitCode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"option", "-s 127.0.0.1:9 --no-such-option", true, true, 2, "flag provided but not defined: -no-such-option\n"},
      {"nofile", "-s 127.0.0.1:9 --no-p2p", false, true, 1,
       "错误: 无法读取 FERROWYN_KEY_FILE 指定的认证令牌文件: No such file or directory\n"},
      {"nokey", "-s 127.0.0.1:9 --no-p2p", false, false, 1, "错误: 必须提供认证令牌 (--key)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    TestService service(c.tag);
    const std::string keyFile = c.keyFile ? service.writeKeyFile("unused-key-1234") : service.keyFilePath();
    std::vector<std::string> environment;
    if (c.environment) environment.push_back("FERROWYN_KEY_FILE=" + keyFile);
    ASSERT_NO_FATAL_FAILURE(service.create(c.options, environment));
    wineTool({"sc", "start", service.name()});  // fails or not, as the start ends first or not
    const ServiceState s = waitForState(service.name(), 1, kStartLimit);
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.win32ExitCode, 1066);  // ERROR_SERVICE_SPECIFIC_ERROR
    EXPECT_EQ(s.serviceExitCode, c.exitCode);
    const std::string log = readWhole(service.log());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ferrowyn::testing
