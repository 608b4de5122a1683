// Chaos: the real ferrowyn-devserver, ferrowyn-client and ferrowyn-demo-app
// on loopback while things break under them: the dev server killed
// (SIGKILL) and started again on the same ports, frozen (SIGSTOP) past the
// client's read deadline, the local service dying halfway through an
// answer, and the channel dropped twice under 200 concurrent visitors.
// Whatever breaks, every visitor ends with a whole, correct answer or an
// error (never a hang, never a short answer that looks whole, never another
// visitor's bytes), and the client comes back by itself.
//
// The dev server and the local services get fixed ports below the kernel's
// ephemeral range, so that a restart finds them free. Every wait has a
// deadline; the children are killed by id and reaped when a test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/co_test.h"
#include "support/local_tcp_service.h"
#include "support/pattern_download.h"

namespace ferrowyn::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using WebSocket = websocket::stream<beast::tcp_stream>;

const std::string kDevServer = FERROWYN_DEVSERVER_BINARY;
const std::string kClient = FERROWYN_CLIENT_BINARY;
const std::string kDemoApp = FERROWYN_DEMO_APP_BINARY;
constexpr auto kStartLimit = std::chrono::seconds(10);
// How long the client may take to be back after its channel ended: its
// first wait is 1 s plus up to 3 s, a second attempt waits 2 s plus up to 3 s.
constexpr auto kComeBackLimit = std::chrono::seconds(20);
// Built with AddressSanitizer (FERROWYN_SANITIZE), like the programs under
// test, which then run a few times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr int kSlowdown = kSanitized ? 3 : 1;
// How long traffic may take to get going, or to make progress in a phase.
constexpr auto kBusyLimit = std::chrono::seconds(kSlowdown * 15);
// One exchange of a visitor (one read or write of a stream) that takes
// longer than this has hung: it counts as a failure of the test.
constexpr auto kVisitorLimit = std::chrono::seconds(kSlowdown * 15);
// The read deadline given to the client where the dev server is frozen;
// the dev server pings every second, so a healthy channel stays inside it.
constexpr std::chrono::milliseconds kReadDeadline{2000};

// ---- Test data ----

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Bytes that no other exchange sends: the visitor's and the exchange's
// numbers, then bytes drawn from a generator seeded with both.
std::string uniquePayload(uint32_t visitor, uint32_t exchange, size_t size) {
  std::string s = "visitor " + std::to_string(visitor) + " exchange " + std::to_string(exchange) + "|";
  const size_t head = s.size();
  s.resize(std::max(size, head));
  std::mt19937 gen(visitor * 1000003u + exchange);
  for (size_t at = head; at < s.size(); at += 4) {
    const uint32_t word = gen();
    std::memcpy(s.data() + at, &word, std::min<size_t>(4, s.size() - at));
  }
  return s;
}

// The demo app's /bytes pattern: byte i is i mod 251.

std::string chunk(std::string_view data) {
  std::ostringstream size;
  size << std::hex << data.size();
  return size.str() + "\r\n" + std::string(data) + "\r\n";
}

// ---- Ports and processes ----

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// `n` distinct loopback ports, free now, below the kernel's ephemeral range:
// no outgoing connection is given one of them, so a server killed and
// started again finds its ports still free.
std::vector<uint16_t> portsBelowEphemeralRange(size_t n) {
  unsigned low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  if (low <= 2048) throw std::runtime_error("the ephemeral port range leaves no room below it");
  std::random_device rd;
  std::uniform_int_distribution<unsigned> pick(std::max(1024u, low > 20000 ? low - 20000 : 1024u), low - 1);
  asio::io_context io;
  std::vector<uint16_t> ports;
  for (int attempt = 0; attempt < 1000 && ports.size() < n; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(rd));
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    tcp::acceptor probe(io);
    beast::error_code ec;
    probe.open(tcp::v4(), ec);
    if (!ec) probe.bind(loopback(port), ec);
    if (!ec) ports.push_back(port);
  }
  if (ports.size() < n) throw std::runtime_error("no free loopback ports below the ephemeral range");
  return ports;
}

// Resident memory of process `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    long kib = -1;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// The descriptors of process `pid` (all is -1 when /proc cannot be read),
// and the sockets among them connected to 127.0.0.1:`port`.
struct Descriptors {
  int all = -1;
  int toPort = 0;
};
Descriptors descriptorsOf(pid_t pid, uint16_t port) {
  // The inodes of this network namespace's TCP sockets towards the port.
  std::array<char, 16> remote{};
  std::snprintf(remote.data(), remote.size(), "0100007F:%04X", port);
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::array<std::string, 10> f;  // sl local rem st queues timer retransmits uid timeout inode
    for (auto& field : f) fields >> field;
    if (f[2] == remote.data()) inodes.insert(f[9]);
  }
  Descriptors d;
  std::error_code ec;
  int all = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++all;
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();  // socket:[INODE]
    if (!lec && target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.count(target.substr(8, target.size() - 9)))
      ++d.toPort;
  }
  if (!ec) d.all = all;
  return d;
}

// The state letter of process `pid` ('T' when stopped), or '?'.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// ---- Waiting ----
//
// (g++ 12 destroys a temporary in a co_await expression twice: the
// conditions and callbacks below are built as named locals first.)

// Tasks started side by side (the visitors of a test), and their end.
class Crowd {
 public:
  Crowd(asio::any_io_executor ex, std::vector<asio::awaitable<void>> tasks)
      : state_(std::make_shared<State>(ex, tasks.size())) {
    for (auto& task : tasks)
      asio::co_spawn(ex, std::move(task), [state = state_](std::exception_ptr e) {
        if (e && !state->error) state->error = e;
        --state->left;
        state->done.notify();
      });
  }

  // Returns once every task has ended, at most `within` (each bounds itself;
  // this is a safety net); rethrows the first exception one of them threw.
  asio::awaitable<void> ended(std::chrono::milliseconds within) {
    const auto state = state_;
    const std::function<bool()> allEnded = [state] { return state->left == 0; };
    const bool ended = co_await until(state->done, allEnded, within);
    if (!ended) throw std::runtime_error(std::to_string(state->left) + " visitors had not ended in time");
    if (state->error) std::rethrow_exception(state->error);
  }

 private:
  struct State {
    State(asio::any_io_executor e, size_t n) : left(n), done(std::move(e)) {}
    size_t left;
    std::exception_ptr error;
    Notifier done;
  };
  std::shared_ptr<State> state_;
};

// ---- Visitors ----

// An HTTP answer as the visitor got it: the error that ended the exchange
// (beast::error::timeout: it hung), the status once a head came, the body
// as far as it came, and whether the answer was whole by its own framing
// (its Content-Length, or the last chunk).
struct Answer {
  beast::error_code ec;
  int status = 0;
  bool whole = false;
  std::string body;
};

// One exchange on a new connection to 127.0.0.1:`port`.
asio::awaitable<Answer> fetch(uint16_t port, http::verb method, std::string target, std::string body = {}) {
  Answer a;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kVisitorLimit);
  auto [cec] = co_await stream.async_connect(loopback(port), as_tuple(use_awaitable));
  if (cec) {
    a.ec = cec;
    co_return a;
  }
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/octet-stream");
  req.body() = std::move(body);
  req.keep_alive(false);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
  if (wec) {
    a.ec = wec;
    co_return a;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  a.ec = rec;
  if (parser.is_header_done()) a.status = parser.get().result_int();
  a.whole = !rec && parser.is_done();
  a.body = std::move(parser.get().body());
  co_return a;
}

// `piece` to an echo and back whole, on an open stream.
asio::awaitable<beast::error_code> echoPiece(beast::tcp_stream& s, const std::string& piece, std::string& back) {
  s.expires_after(kVisitorLimit);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece), as_tuple(use_awaitable));
  if (wec) co_return wec;
  back.assign(piece.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), as_tuple(use_awaitable));
  back.resize(rn);
  co_return rec;
}

asio::awaitable<beast::error_code> connectStream(beast::tcp_stream& s, uint16_t port) {
  s.expires_after(kVisitorLimit);
  auto [ec] = co_await s.async_connect(loopback(port), as_tuple(use_awaitable));
  co_return ec;
}

// A visitor's WebSocket through the tunnel; reads that wait kVisitorLimit
// without data fail with a timeout.
asio::awaitable<beast::error_code> openWebSocket(WebSocket& ws, uint16_t port, std::string target) {
  auto& layer = beast::get_lowest_layer(ws);
  layer.expires_after(kVisitorLimit);
  auto [cec] = co_await layer.async_connect(loopback(port), as_tuple(use_awaitable));
  if (cec) co_return cec;
  layer.expires_never();
  ws.set_option(websocket::stream_base::timeout{kVisitorLimit, kVisitorLimit, false});
  ws.binary(true);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto [hec] = co_await ws.async_handshake(host, target, as_tuple(use_awaitable));
  co_return hec;
}

// One message to the echo and back.
asio::awaitable<beast::error_code> wsEcho(WebSocket& ws, const std::string& message, std::string& back) {
  auto [wec, wn] = co_await ws.async_write(asio::buffer(message), as_tuple(use_awaitable));
  if (wec) co_return wec;
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
  back = beast::buffers_to_string(buffer.data());
  co_return rec;
}

// ---- The tunnel ----

// The dev server on fixed ports with a fixed tunnel code (so that it can
// be started again the same), the client in front of a local HTTP service
// (the demo app, or one of the test's own) with a TCP echo of the test
// declared with --tcp-ports.
class Chaos : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& binary : {kDevServer, kClient, kDemoApp})
      ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is not built";
    const std::vector<uint16_t> ports = portsBelowEphemeralRange(4);
    controlPort_ = ports[0];
    httpPort_ = ports[1];
    tcpPublic_ = ports[2];
    appPort_ = ports[3];
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << earlier_;
      for (auto* child : {&server_, &client_, &app_})
        if (*child) std::cerr << (*child)->transcript();
    }
    // The client first, so that it stops in order instead of reconnecting.
    if (client_) {
      client_->signal(SIGTERM);
      client_->wait(std::chrono::seconds(5));
    }
  }

  // The dev server, the demo app, and the client in front of the demo app
  // with `clientEnv`, registered.
  void startAll(std::vector<std::string> clientEnv = {}) {
    startServer();
    startApp();
    startClient(appPort_, std::move(clientEnv));
  }

  void startServer() {
    server_.emplace(kDevServer, serverArgs());
    EXPECT_EQ(server_->waitForLine("control ", kStartLimit), controlLine());
    EXPECT_EQ(server_->waitForLine("visitors ", kStartLimit), visitorsLine());
  }

  void startApp() {
    app_.emplace(kDemoApp, std::vector<std::string>{"--listen", "127.0.0.1", "--port", std::to_string(appPort_)});
    EXPECT_EQ(app_->waitForLine("listening ", kStartLimit), "listening http://127.0.0.1:" + std::to_string(appPort_) + "/");
  }

  void startClient(uint16_t localPort, std::vector<std::string> env) {
    client_.emplace(kClient,
                    std::vector<std::string>{"--key", key_, "--server", "127.0.0.1:" + std::to_string(controlPort_),
                                             "--host", "127.0.0.1", "--port", std::to_string(localPort), "--no-p2p",
                                             "--tcp-ports", std::to_string(echo_.port())},
                    env);
    server_->waitForLine("client connected", kStartLimit);
    client_->waitForLine("  [OK] 隧道编码: " + code_, kStartLimit);
    EXPECT_EQ(server_->waitForLine("tcp ", kStartLimit), tcpLine());
  }

  // The client connected again, with its TCP port registered again (on the
  // same public port: the dev server gives it --tcp-port-base).
  asio::awaitable<void> awaitRegistered() {
    co_await server_->awaitLine("client connected", kComeBackLimit);
    co_await client_->awaitLine("  [OK] 隧道编码: " + code_, kStartLimit);
    const std::string tcp = co_await server_->awaitLine("tcp ", kStartLimit);
    EXPECT_EQ(tcp, tcpLine());
  }

  // SIGKILL, then the same dev server again on the same ports.
  asio::awaitable<void> killAndRestartServer() {
    server_->signal(SIGKILL);
    const std::optional<int> status = server_->wait(std::chrono::seconds(5));
    if (status != -SIGKILL) throw std::runtime_error("the dev server did not end by SIGKILL");
    earlier_ += server_->transcript();
    server_.emplace(kDevServer, serverArgs());
    const std::string control = co_await server_->awaitLine("control ", kStartLimit);
    EXPECT_EQ(control, controlLine());
    const std::string visitors = co_await server_->awaitLine("visitors ", kStartLimit);
    EXPECT_EQ(visitors, visitorsLine());
  }

  // Runs `body` on the io_context, draining the children's output meanwhile
  // so that no child ever blocks on a full pipe. (The drain runs beside the
  // body rather than raced against it with ||: an exception that ends the
  // body then ends the run at once, with its message.)
  void run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
    if (!draining_) {
      draining_ = true;
      asio::co_spawn(io_, drain(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    // Where visitors run side by side (&&), the first failure is the one
    // that tells what happened; the others are the cancellations it caused.
    auto firstFailure = [body = std::move(body)]() -> asio::awaitable<void> {
      try {
        co_await body();
      } catch (const asio::multiple_exceptions& e) {
        std::rethrow_exception(e.first_exception());
      }
    };
    runCo(io_, firstFailure, limit);
  }

  asio::awaitable<void> drain() { return drainChildren({&server_, &client_, &app_}); }


  // New HTTP, TCP and WebSocket traffic goes through whole: a 4 MB
  // download, an upload echoed back, a TCP stream, WebSocket messages.
  asio::awaitable<void> expectTrafficWorks(uint32_t seed) {
    const uint64_t n = 4'000'000;
    const std::string target = prefixed("/bytes?n=" + std::to_string(n));
    const Download d = co_await download(httpPort_, target, kVisitorLimit);
    EXPECT_FALSE(d.ec) << d.ec.message();
    EXPECT_EQ(d.status, 200);
    EXPECT_TRUE(d.whole);
    EXPECT_EQ(d.received, n);
    EXPECT_FALSE(d.firstMismatch) << "first wrong byte at " << d.firstMismatch.value_or(0);

    const std::string upload = uniquePayload(seed, 0, 300 * 1024);
    const Answer echoed = co_await fetch(httpPort_, http::verb::post, prefixed("/echo"), upload);
    EXPECT_FALSE(echoed.ec) << echoed.ec.message();
    EXPECT_EQ(echoed.status, 200);
    EXPECT_TRUE(echoed.whole && echoed.body == upload) << "the echoed upload differs";

    beast::tcp_stream stream(co_await asio::this_coro::executor);
    const beast::error_code cec = co_await connectStream(stream, tcpPublic_);
    EXPECT_FALSE(cec) << "TCP connect: " << cec.message();
    for (uint32_t i = 0; !cec && i < 16; ++i) {
      const std::string piece = uniquePayload(seed, 100 + i, 64 * 1024);
      std::string back;
      const beast::error_code ec = co_await echoPiece(stream, piece, back);
      EXPECT_FALSE(ec) << "TCP echo: " << ec.message();
      EXPECT_TRUE(back == piece) << "the TCP echo differs";
      if (ec) break;
    }
    stream.close();

    WebSocket ws(co_await asio::this_coro::executor);
    const beast::error_code wec = co_await openWebSocket(ws, httpPort_, prefixed("/ws/echo"));
    EXPECT_FALSE(wec) << "WebSocket: " << wec.message();
    for (uint32_t i = 0; !wec && i < 8; ++i) {
      const std::string message = uniquePayload(seed, 200 + i, 20'000);
      std::string back;
      const beast::error_code ec = co_await wsEcho(ws, message, back);
      EXPECT_FALSE(ec) << "WebSocket echo: " << ec.message();
      EXPECT_TRUE(back == message) << "the WebSocket echo differs";
      if (ec) break;
    }
    if (!wec) co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
  }

  std::vector<std::string> serverArgs() const {
    return {"--key", key_, "--port", std::to_string(controlPort_), "--http-port", std::to_string(httpPort_),
            "--code", code_, "--tcp-port-base", std::to_string(tcpPublic_), "--ping-interval", "1"};
  }
  std::string controlLine() const { return "control ws://127.0.0.1:" + std::to_string(controlPort_) + "/ws"; }
  std::string visitorsLine() const {
    return "visitors http://127.0.0.1:" + std::to_string(httpPort_) + "/" + code_ + "/";
  }
  std::string tcpLine() const {
    return "tcp " + std::to_string(echo_.port()) + " 127.0.0.1:" + std::to_string(tcpPublic_);
  }
  std::string prefixed(std::string_view path) const { return "/" + code_ + std::string(path); }

  asio::io_context io_;
  LocalTcpService echo_{io_, LocalTcpService::Mode::echo};
  const std::string key_ = randomKey();
  const std::string code_ = "chaos" + randomKey().substr(0, 6);
  uint16_t controlPort_ = 0, httpPort_ = 0, tcpPublic_ = 0, appPort_ = 0;
  std::optional<ChildProcess> server_, app_, client_;
  std::string earlier_;  // what the dev servers killed before printed
  bool draining_ = false;
};

// ---- The dev server killed ----

// The dev server is killed (SIGKILL) while a download, a TCP stream and a
// WebSocket carry bytes, and started again on the same ports. The three
// visitors end with an error or a short read, with nothing altered, before
// their deadlines; the client closes its local end of the TCP stream, comes
// back by itself, registers its TCP port again, and new HTTP, TCP and
// WebSocket traffic goes through whole.
TEST_F(Chaos, AServerKilledMidTrafficIsStartedAgainOnItsPortsAndServes) {
  startAll();
  constexpr uint64_t kHuge = uint64_t{1} << 40;  // far more than can pass before the kill
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        Notifier progress(ex);
        uint64_t downloaded = 0, streamed = 0;
        int messages = 0;
        Download dl;
        beast::error_code tcpEnd, wsEnd;
        std::string problems, tooLittle;

        const std::function<void(uint64_t)> onProgress = [&](uint64_t n) {
          downloaded = n;
          progress.notify();
        };
        auto downloader = [&]() -> asio::awaitable<void> {
          const std::string target = prefixed("/bytes?n=" + std::to_string(kHuge));
          dl = co_await download(httpPort_, target, kVisitorLimit, onProgress);
        };
        auto tcpVisitor = [&]() -> asio::awaitable<void> {
          beast::tcp_stream s(ex);
          tcpEnd = co_await connectStream(s, tcpPublic_);
          // Bounded: the kill ends it long before.
          for (uint32_t i = 0; !tcpEnd && i < 20'000; ++i) {
            const std::string piece = uniquePayload(1, i, 64 * 1024);
            std::string back;
            tcpEnd = co_await echoPiece(s, piece, back);
            if (!piece.starts_with(back)) problems += "the TCP stream's bytes came back altered\n";
            streamed += back.size();
            progress.notify();
          }
        };
        auto wsVisitor = [&]() -> asio::awaitable<void> {
          WebSocket ws(ex);
          wsEnd = co_await openWebSocket(ws, httpPort_, prefixed("/ws/echo"));
          for (uint32_t i = 0; !wsEnd && i < 100'000; ++i) {
            const std::string message = uniquePayload(2, i, 4096);
            std::string back;
            wsEnd = co_await wsEcho(ws, message, back);
            if (!wsEnd && back != message) problems += "a WebSocket echo came back altered\n";
            ++messages;
            progress.notify();
          }
        };
        auto killer = [&]() -> asio::awaitable<void> {
          const std::function<bool()> busyEnough = [&] {
            return downloaded >= (2 << 20) && streamed >= (512 << 10) && messages >= 20;
          };
          const bool busy = co_await until(progress, busyEnough, kBusyLimit);
          if (!busy)
            tooLittle = "too little traffic before the kill: " + std::to_string(downloaded) + " bytes downloaded, " +
                        std::to_string(streamed) + " streamed, " + std::to_string(messages) + " messages";
          // Killed either way: it ends the visitors.
          server_->signal(SIGKILL);
        };
        co_await (downloader() && tcpVisitor() && wsVisitor() && killer());
        if (!tooLittle.empty()) throw std::runtime_error(tooLittle);

        EXPECT_EQ(problems, "");
        EXPECT_EQ(dl.status, 200);
        EXPECT_FALSE(dl.whole) << "the download was cut off, yet ended as a whole answer";
        EXPECT_TRUE(dl.ec && dl.ec != beast::error::timeout) << "the download ended with: " << dl.ec.message();
        EXPECT_FALSE(dl.firstMismatch) << "first wrong byte at " << dl.firstMismatch.value_or(0);
        EXPECT_TRUE(tcpEnd && tcpEnd != beast::error::timeout) << "the TCP stream ended with: " << tcpEnd.message();
        EXPECT_TRUE(wsEnd && wsEnd != beast::error::timeout) << "the WebSocket ended with: " << wsEnd.message();
        // The stream belonged to the channel that ended: its local end closes.
        co_await echo_.waitOpen(0, std::chrono::seconds(5));

        co_await killAndRestartServer();
        co_await awaitRegistered();
        co_await expectTrafficWorks(10);
      },
      kSlowdown * std::chrono::seconds(55));
}

// ---- The dev server frozen ----

// The dev server is frozen (SIGSTOP) past the client's read deadline (2 s
// through FERROWYN_TEST_READ_DEADLINE_MS; the dev server pings every
// second). Nothing reaches the client any more, its connection stays open;
// the client gives the channel up by itself while the server is still
// frozen: it closes the local end of the TCP stream that was open and sets
// out to reconnect. Then the server is resumed (SIGCONT), or killed and
// started again: either way the client registers again and traffic goes
// through; the TCP visitor of the old channel and a visitor that came
// during the freeze end with an answer or an error, not at their deadlines.
TEST_F(Chaos, AFrozenServerIsGivenUpAfterTheReadDeadline) {
  startAll({"FERROWYN_TEST_READ_DEADLINE_MS=" + std::to_string(kReadDeadline.count())});
  enum class Then { resume, killAndRestart };
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // The pings renew the shortened deadline: a healthy idle channel outlives it.
        co_await pause(2 * kReadDeadline);
        EXPECT_EQ(client_->out().find("  [重连] "), std::string::npos) << "the client gave up a healthy channel";

        uint32_t seed = 20;
        for (const Then then : {Then::resume, Then::killAndRestart}) {
          SCOPED_TRACE(then == Then::resume ? "resumed" : "killed and started again");
          ++seed;
          beast::tcp_stream stream(ex);
          beast::error_code ec = co_await connectStream(stream, tcpPublic_);
          const std::string piece = uniquePayload(seed, 0, 64 * 1024);
          std::string back;
          if (!ec) ec = co_await echoPiece(stream, piece, back);
          if (ec || back != piece) throw std::runtime_error("the TCP stream before the freeze failed: " + ec.message());
          co_await echo_.waitOpen(1, std::chrono::seconds(5));

          const size_t seenBefore = client_->out().size();
          server_->signal(SIGSTOP);
          const pid_t frozen = server_->pid();
          const std::function<bool()> isStopped = [&] { return processState(frozen) == 'T'; };
          const bool stopped = co_await pollUntil(isStopped, std::chrono::seconds(5), std::chrono::milliseconds(20));
          if (!stopped) throw std::runtime_error("the dev server did not stop");

          Answer late;  // a visitor that comes while the server is frozen
          auto lateVisitor = [&]() -> asio::awaitable<void> {
            late = co_await fetch(httpPort_, http::verb::get, prefixed("/api/hello"));
          };
          auto giveUpAndRecover = [&]() -> asio::awaitable<void> {
            // The client says it reconnects: it has given the channel up.
            const std::function<bool()> givenUp = [&] {
              return client_->out().find("  [重连] ", seenBefore) != std::string::npos;
            };
            const bool gaveUp = co_await pollUntil(givenUp, kReadDeadline + std::chrono::seconds(5), std::chrono::milliseconds(20));
            if (!gaveUp) throw std::runtime_error("the client kept the channel of the frozen server");
            // Still frozen: the client alone ended the channel, and with it the stream's local end.
            EXPECT_EQ(processState(frozen), 'T');
            co_await echo_.waitOpen(0, std::chrono::seconds(5));
            if (then == Then::resume)
              server_->signal(SIGCONT);
            else
              co_await killAndRestartServer();
            co_await awaitRegistered();
          };
          co_await (lateVisitor() && giveUpAndRecover());

          EXPECT_NE(late.ec, beast::error::timeout) << "the visitor that came during the freeze hung";
          if (!late.ec) {
            EXPECT_TRUE(late.whole);
            EXPECT_TRUE(late.status == 200 || late.status == 502) << late.status;
            if (late.status == 200) {
              EXPECT_NE(late.body.find("\"path\":\"/api/hello\""), std::string::npos) << late.body;
            }
          }
          // The TCP visitor of the old channel is closed, now that the server has run again.
          stream.expires_after(kVisitorLimit);
          std::array<char, 512> rest;
          auto [rec, rn] = co_await stream.async_read_some(asio::buffer(rest), as_tuple(use_awaitable));
          EXPECT_TRUE(rec && rec != beast::error::timeout) << "the TCP visitor of the old channel: " << rec.message();

          co_await expectTrafficWorks(seed);
        }
      },
      kSlowdown * std::chrono::seconds(55));
}

// ---- The local service dying mid-answer ----

// A local service of the test's own on a fixed port dies halfway through an
// answer: it sends the head and part of the body, then closes (FIN) or
// resets (RST) its connection and closes its listener; then it comes back
// on the same port and answers the next request whole. The visitor gets a
// whole 502 or a connection that ends before the answer does, with what
// came a prefix of what the service sent; never a short answer that looks
// whole. After the service came back, the next visitor gets its answer
// whole.
TEST_F(Chaos, ALocalServiceDyingMidAnswerNeverGivesAShortAnswerAsWhole) {
  const uint16_t servicePort = appPort_;
  startServer();
  startClient(servicePort, {});

  struct Case {
    std::string name;
    std::string wire;  // what the service sends before it dies
    std::string data;  // the body bytes in it
  };
  const std::string octets = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  const std::string small = randomBytes(10'000, 1), large = randomBytes(1'000'000, 2);
  const std::string c1 = randomBytes(5000, 3), c2 = randomBytes(70'000, 4), c3 = randomBytes(3, 5);
  const std::string inside = randomBytes(1000, 6);
  const std::vector<Case> cases = {
      {"Content-Length 40000 (kept whole by the client), 10000 sent", octets + "Content-Length: 40000\r\n\r\n" + small,
       small},
      {"Content-Length 3000000 (streamed by the client), 1000000 sent",
       octets + "Content-Length: 3000000\r\n\r\n" + large, large},
      {"chunked, cut after three chunks", octets + "Transfer-Encoding: chunked\r\n\r\n" + chunk(c1) + chunk(c2) + chunk(c3),
       c1 + c2 + c3},
      {"chunked, cut inside a chunk of 65536", octets + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + inside, inside},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", ""},
  };

  tcp::acceptor service(io_);
  auto listen = [&] {
    service.open(tcp::v4());
    service.set_option(tcp::acceptor::reuse_address(true));
    service.bind(loopback(servicePort));
    service.listen();
  };
  // Accepts one connection and reads one request head from it, within the
  // visitor's limit.
  auto acceptRequest = [&]() -> asio::awaitable<std::shared_ptr<beast::tcp_stream>> {
    asio::steady_timer limit(io_, kVisitorLimit);
    auto outcome = co_await (service.async_accept(as_tuple(use_awaitable)) || limit.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() != 0) throw std::runtime_error("the client did not connect to the local service");
    auto [aec, sock] = std::move(std::get<0>(outcome));
    if (aec) throw std::runtime_error("accept: " + aec.message());
    auto conn = std::make_shared<beast::tcp_stream>(std::move(sock));
    conn->expires_after(kVisitorLimit);
    asio::streambuf request;
    auto [rec, rn] = co_await asio::async_read_until(*conn, request, "\r\n\r\n", as_tuple(use_awaitable));
    if (rec) throw std::runtime_error("reading the forwarded request: " + rec.message());
    co_return conn;
  };

  run(
      [&]() -> asio::awaitable<void> {
        uint32_t seed = 40;
        for (const Case& c : cases) {
          for (const bool reset : {false, true}) {
            SCOPED_TRACE(c.name + (reset ? ", then reset" : ", then closed"));
            ++seed;
            listen();
            Answer got;
            auto visitor = [&]() -> asio::awaitable<void> {
              got = co_await fetch(httpPort_, http::verb::get, prefixed("/cut"));
            };
            auto dyingService = [&]() -> asio::awaitable<void> {
              const auto conn = co_await acceptRequest();
              auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(c.wire), as_tuple(use_awaitable));
              EXPECT_FALSE(wec) << "the service's write: " << wec.message();
              beast::error_code ignored;
              if (reset) conn->socket().set_option(tcp::socket::linger(true, 0), ignored);
              conn->socket().close(ignored);
              service.close(ignored);
            };
            co_await (visitor() && dyingService());

            EXPECT_NE(got.ec, beast::error::timeout) << "the visitor hung";
            EXPECT_FALSE(got.whole && got.status == 200)
                << "a short answer went out as whole: " << got.body.size() << " bytes of a body that was cut off";
            if (got.whole) {
              EXPECT_EQ(got.status, 502);
            }
            if (got.status == 200) {
              EXPECT_TRUE(c.data.starts_with(got.body)) << "what came differs from what was sent";
            }

            // The service is back on its port: the next answer comes whole.
            listen();
            const std::string body = uniquePayload(seed, 0, 200'000);
            Answer again;
            auto nextVisitor = [&]() -> asio::awaitable<void> {
              again = co_await fetch(httpPort_, http::verb::get, prefixed("/again"));
            };
            auto backAgain = [&]() -> asio::awaitable<void> {
              const auto conn = co_await acceptRequest();
              const std::string answer = octets + "Content-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body;
              co_await asio::async_write(*conn, asio::buffer(answer), as_tuple(use_awaitable));
              beast::error_code ignored;
              conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
              service.close(ignored);
            };
            co_await (nextVisitor() && backAgain());
            EXPECT_FALSE(again.ec) << again.ec.message();
            EXPECT_EQ(again.status, 200);
            EXPECT_TRUE(again.whole && again.body == body) << "the answer after the service came back differs";
          }
        }
      },
      kSlowdown * std::chrono::seconds(50));
}

// The demo app is killed (SIGKILL) while it sends a large answer (/bytes,
// with its Content-Length) and started again on the same port: the
// download ends short with an error, never as a whole answer; the next
// requests, a POST and a GET, are answered whole by the new process,
// although the client still holds an idle connection to the old one.
TEST_F(Chaos, TheDemoAppKilledMidDownloadAndStartedAgain) {
  startAll();
  run(
      [&]() -> asio::awaitable<void> {
        // Four requests at once leave four kept-alive connections to the demo
        // app in the client's pool: the download takes one, the others stay idle.
        const auto [h1, h2, h3, h4] = co_await (fetch(httpPort_, http::verb::get, prefixed("/api/hello")) &&
                                                fetch(httpPort_, http::verb::get, prefixed("/api/hello")) &&
                                                fetch(httpPort_, http::verb::get, prefixed("/api/hello")) &&
                                                fetch(httpPort_, http::verb::get, prefixed("/api/hello")));
        for (const Answer* hello : {&h1, &h2, &h3, &h4}) EXPECT_EQ(hello->status, 200) << hello->ec.message();

        constexpr uint64_t kHuge = uint64_t{1} << 40;
        Notifier progress(co_await asio::this_coro::executor);
        uint64_t downloaded = 0;
        Download dl;
        bool busy = false;
        const std::function<void(uint64_t)> onProgress = [&](uint64_t n) {
          downloaded = n;
          progress.notify();
        };
        auto downloader = [&]() -> asio::awaitable<void> {
          const std::string target = prefixed("/bytes?n=" + std::to_string(kHuge));
          dl = co_await download(httpPort_, target, kVisitorLimit, onProgress);
        };
        auto killer = [&]() -> asio::awaitable<void> {
          const std::function<bool()> started = [&] { return downloaded >= (2 << 20); };
          busy = co_await until(progress, started, kBusyLimit);
          app_->signal(SIGKILL);  // either way: it ends the download
        };
        co_await (downloader() && killer());
        if (!busy) throw std::runtime_error("the download did not start");
        EXPECT_EQ(dl.status, 200);
        EXPECT_FALSE(dl.whole) << "the download was cut off, yet ended as a whole answer";
        EXPECT_TRUE(dl.ec && dl.ec != beast::error::timeout) << "the download ended with: " << dl.ec.message();
        EXPECT_FALSE(dl.firstMismatch) << "first wrong byte at " << dl.firstMismatch.value_or(0);

        EXPECT_EQ(app_->wait(std::chrono::seconds(5)), -SIGKILL);
        earlier_ += app_->transcript();
        app_.emplace(kDemoApp, std::vector<std::string>{"--listen", "127.0.0.1", "--port", std::to_string(appPort_)});
        co_await app_->awaitLine("listening ", kStartLimit);

        const std::string upload = uniquePayload(60, 0, 100'000);
        const Answer echoed = co_await fetch(httpPort_, http::verb::post, prefixed("/echo"), upload);
        EXPECT_FALSE(echoed.ec) << echoed.ec.message();
        EXPECT_EQ(echoed.status, 200) << echoed.body;
        EXPECT_TRUE(echoed.whole && echoed.body == upload) << "the echoed upload differs";
        co_await expectTrafficWorks(61);
      },
      kSlowdown * std::chrono::seconds(40));
}

// ---- Many visitors, two drops ----

enum Kind { kSmallHttp, kLargeHttp, kWebSocket, kTcp, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"small HTTP", "large HTTP", "WebSocket", "TCP"};
constexpr int kPhases = 3;  // before the first drop, between the drops, after the second

// What the visitors of one run share: the phase (how many drops the client
// has come back from), and per kind and phase (the phase an exchange began
// in) the exchanges that came back whole and correct, and those that
// failed. Wrong ones (altered, another visitor's bytes, a short answer as
// whole) and hung ones are failures of the test.
struct Swarm {
  explicit Swarm(asio::any_io_executor ex) : progress(std::move(ex)) {}

  enum class Outcome { ok, failed, hung, wrong };
  void record(Kind kind, int startedIn, Outcome outcome, std::string why = {}) {
    if (outcome == Outcome::ok) ++ok[kind][startedIn];
    if (outcome == Outcome::failed) ++failed[kind][startedIn];
    if (outcome == Outcome::hung) hung.push_back(std::string(kKindNames[kind]) + ": " + why);
    if (outcome == Outcome::wrong) wrong.push_back(std::string(kKindNames[kind]) + ": " + why);
    progress.notify();
  }
  static Outcome ofError(const beast::error_code& ec) {
    return ec == beast::error::timeout ? Outcome::hung : Outcome::failed;
  }

  int phase = 0;
  bool stop = false;
  std::array<std::array<int, kPhases>, kKinds> ok{}, failed{};
  std::vector<std::string> wrong, hung;
  Notifier progress;
};

// 200 concurrent visitors of four kinds, each with payloads of its own,
// while the dev server is killed and started again twice. Every exchange
// ends whole and correct or with an error; each kind completes exchanges
// after each drop; afterwards the client's descriptors come back to their
// number before the run and its resident memory to within 4 MiB.
class ChaosSwarm : public Chaos {
 protected:
  // 200 in all; a quarter of them under the sanitizers, where each costs
  // several times the CPU (the run is there to catch memory faults).
  static constexpr std::array<int, kKinds> kVisitors =
      kSanitized ? std::array<int, kKinds>{18, 2, 15, 15} : std::array<int, kKinds>{70, 6, 62, 62};
  // The idle connections the client keeps to one local service at most.
  static constexpr int kIdleBound = 20;

  // Starts the 200 visitors; each does up to `rounds` exchanges (requests,
  // WebSocket messages, TCP pieces), paced, until the swarm stops.
  Crowd startSwarm(std::shared_ptr<Swarm> sw, uint32_t firstId, uint32_t rounds) {
    std::vector<asio::awaitable<void>> visitors;
    uint32_t id = firstId;
    for (int kind = 0; kind < kKinds; ++kind)
      for (int i = 0; i < kVisitors[kind]; ++i, ++id) {
        if (kind == kSmallHttp) visitors.push_back(smallHttpVisitor(sw, id, rounds));
        if (kind == kLargeHttp) visitors.push_back(largeHttpVisitor(sw, id, rounds));
        if (kind == kWebSocket) visitors.push_back(webSocketVisitor(sw, id, rounds));
        if (kind == kTcp) visitors.push_back(tcpVisitor(sw, id, rounds));
      }
    return Crowd(io_.get_executor(), std::move(visitors));
  }

  // Runs `plan` while the visitors run, then stops them (also when `plan`
  // failed) and waits for their end; rethrows what `plan` threw.
  static asio::awaitable<void> steer(std::shared_ptr<Swarm> sw, Crowd& crowd,
                                     std::function<asio::awaitable<void>()> plan) {
    std::exception_ptr failure;
    try {
      co_await plan();
    } catch (...) {
      failure = std::current_exception();
    }
    sw->stop = true;
    co_await crowd.ended(kSlowdown * std::chrono::seconds(60));
    if (failure) std::rethrow_exception(failure);
  }

  // The pause between exchanges: each visitor does about two a second.
  // (Under the sanitizers everything runs slower, and so do the visitors.)
  static asio::awaitable<void> pace() { co_await pause(kSlowdown * std::chrono::milliseconds(500)); }

  // POST /echo with a body of its own: up to 16 KB, and every eighth time
  // 66 to 100 KB (the client sends those over 64 KiB in chunks).
  asio::awaitable<void> smallHttpVisitor(std::shared_ptr<Swarm> sw, uint32_t id, uint32_t rounds) {
    for (uint32_t seq = 0; seq < rounds && !sw->stop; ++seq) {
      const int phase = sw->phase;
      const size_t size = seq % 8 == 7 ? 66'000 + (id * 7919 + seq * 104729) % 34'000
                                       : 100 + (id * 7919 + seq * 104729) % 16'000;
      const std::string body = uniquePayload(id, seq, size);
      const Answer a = co_await fetch(httpPort_, http::verb::post, prefixed("/echo"), body);
      Swarm::Outcome outcome = Swarm::Outcome::wrong;
      std::string why;
      if (a.status == 200 && a.whole) {
        if (a.body == body) outcome = Swarm::Outcome::ok;
        else why = "visitor " + std::to_string(id) + " got another body";
      } else if (a.status == 200 && !body.starts_with(a.body)) {
        why = "visitor " + std::to_string(id) + " got other bytes before the error";
      } else if (a.ec || (a.whole && (a.status == 502 || a.status == 504))) {
        outcome = Swarm::ofError(a.ec);
        why = a.ec.message();
      } else {
        why = "visitor " + std::to_string(id) + " got status " + std::to_string(a.status) + (a.whole ? "" : " cut short");
      }
      sw->record(kSmallHttp, phase, outcome, why);
      co_await pace();
    }
  }

  // GET /bytes?n=N with an N of its own (4 MB and a little), checked byte by byte.
  asio::awaitable<void> largeHttpVisitor(std::shared_ptr<Swarm> sw, uint32_t id, uint32_t rounds) {
    for (uint32_t seq = 0; seq < rounds && seq < 1000 && !sw->stop; ++seq) {
      const int phase = sw->phase;
      const uint64_t n = 4'000'000 + uint64_t{id} * 1000 + seq;
      const std::string target = prefixed("/bytes?n=" + std::to_string(n));
      const Download d = co_await download(httpPort_, target, kVisitorLimit);
      Swarm::Outcome outcome = Swarm::Outcome::wrong;
      std::string why = "visitor " + std::to_string(id) + ": ";
      if (d.firstMismatch) {
        why += "byte " + std::to_string(*d.firstMismatch) + " off the pattern";
      } else if (d.status == 200 && d.received > n) {
        why += "more bytes than asked for";
      } else if (d.status == 200 && d.whole) {
        if (d.received == n) outcome = Swarm::Outcome::ok;
        else why += std::to_string(d.received) + " bytes of " + std::to_string(n) + " as a whole answer";
      } else if (d.ec || (d.whole && (d.status == 502 || d.status == 504))) {
        outcome = Swarm::ofError(d.ec);
        why += d.ec.message();
      } else {
        why += "status " + std::to_string(d.status);
      }
      sw->record(kLargeHttp, phase, outcome, why);
      co_await pace();
    }
  }

  // Sessions of up to 50 messages of its own (up to 8 KB), each echoed back.
  asio::awaitable<void> webSocketVisitor(std::shared_ptr<Swarm> sw, uint32_t id, uint32_t rounds) {
    uint32_t seq = 0;
    while (seq < rounds && !sw->stop) {
      WebSocket ws(co_await asio::this_coro::executor);
      const int opened = sw->phase;
      beast::error_code ec = co_await openWebSocket(ws, httpPort_, prefixed("/ws/echo"));
      if (ec) sw->record(kWebSocket, opened, Swarm::ofError(ec), "opening: " + ec.message());
      if (ec) {
        ++seq;  // a failed opening counts as an exchange
        co_await pace();
      }
      for (uint32_t m = 0; !ec && m < 50 && seq < rounds && !sw->stop; ++m, ++seq) {
        const int phase = sw->phase;
        const std::string message = uniquePayload(id, seq, 100 + (id * 7919 + seq * 104729) % 8'000);
        std::string back;
        ec = co_await wsEcho(ws, message, back);
        if (ec)
          sw->record(kWebSocket, phase, Swarm::ofError(ec), ec.message());
        else if (back != message)
          sw->record(kWebSocket, phase, Swarm::Outcome::wrong, "visitor " + std::to_string(id) + " got another message");
        else
          sw->record(kWebSocket, phase, Swarm::Outcome::ok);
        co_await pace();
      }
      if (!ec) co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
    }
  }

  // Sessions of up to 50 pieces of its own (up to 16 KB) through the TCP echo.
  asio::awaitable<void> tcpVisitor(std::shared_ptr<Swarm> sw, uint32_t id, uint32_t rounds) {
    uint32_t seq = 0;
    while (seq < rounds && !sw->stop) {
      beast::tcp_stream s(co_await asio::this_coro::executor);
      const int opened = sw->phase;
      beast::error_code ec = co_await connectStream(s, tcpPublic_);
      if (ec) sw->record(kTcp, opened, Swarm::ofError(ec), "connecting: " + ec.message());
      if (ec) {
        ++seq;  // a failed connection counts as an exchange
        co_await pace();
      }
      for (uint32_t m = 0; !ec && m < 50 && seq < rounds && !sw->stop; ++m, ++seq) {
        const int phase = sw->phase;
        const std::string piece = uniquePayload(id, seq, 100 + (id * 7919 + seq * 104729) % 16'000);
        std::string back;
        ec = co_await echoPiece(s, piece, back);
        if (!piece.starts_with(back))
          sw->record(kTcp, phase, Swarm::Outcome::wrong, "visitor " + std::to_string(id) + " got other bytes");
        else if (ec)
          sw->record(kTcp, phase, Swarm::ofError(ec), ec.message());
        else
          sw->record(kTcp, phase, Swarm::Outcome::ok);
        co_await pace();
      }
    }
  }

  // Waits until each kind has completed `n` exchanges begun in the current
  // phase (one for the large downloads).
  static asio::awaitable<void> awaitEachKindCompleted(std::shared_ptr<Swarm> sw, int n) {
    const int phase = sw->phase;
    const std::function<bool()> enough = [sw, phase, n] {
      for (int kind = 0; kind < kKinds; ++kind)
        if (sw->ok[kind][phase] < (kind == kLargeHttp ? 1 : n)) return false;
      return true;
    };
    const bool done = co_await until(sw->progress, enough, kBusyLimit + std::chrono::seconds(5));
    if (!done) {
      std::string counts;
      for (int kind = 0; kind < kKinds; ++kind)
        counts += std::string(", ") + kKindNames[kind] + " " + std::to_string(sw->ok[kind][phase]);
      throw std::runtime_error("too few exchanges completed in phase " + std::to_string(phase) + counts);
    }
  }
};

TEST_F(ChaosSwarm, TwoHundredVisitorsThroughTwoDropsGetWholeAnswersOrErrors) {
  startAll();
  const pid_t client = client_->pid();
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // The same swarm first without a drop, in which nothing may fail; the
        // client's descriptors and memory are measured after it.
        auto warm = std::make_shared<Swarm>(ex);
        Crowd warmCrowd = startSwarm(warm, 0, 100'000);
        const std::function<asio::awaitable<void>()> warmPlan = [&]() -> asio::awaitable<void> {
          co_await awaitEachKindCompleted(warm, 10);
        };
        co_await steer(warm, warmCrowd, warmPlan);
        for (int kind = 0; kind < kKinds; ++kind)
          EXPECT_EQ(warm->failed[kind][0], 0) << kKindNames[kind] << " without a drop";
        co_await echo_.waitOpen(0, std::chrono::seconds(5));
        const Descriptors before = descriptorsOf(client, appPort_);
        const long rssBefore = residentKiB(client);
        if (before.all <= 0 || rssBefore <= 0) throw std::runtime_error("cannot read the client's /proc entries");

        auto sw = std::make_shared<Swarm>(ex);
        Crowd crowd = startSwarm(sw, 1000, 100'000);
        const std::function<asio::awaitable<void>()> drops = [&]() -> asio::awaitable<void> {
          for (int drop = 1; drop < kPhases; ++drop) {
            co_await awaitEachKindCompleted(sw, 10);
            co_await killAndRestartServer();
            co_await awaitRegistered();
            sw->phase = drop;
          }
          co_await awaitEachKindCompleted(sw, 10);
        };
        co_await steer(sw, crowd, drops);

        for (const auto& w : sw->wrong) ADD_FAILURE() << "wrong: " << w;
        for (const auto& h : sw->hung) ADD_FAILURE() << "hung: " << h;
        for (int kind = 0; kind < kKinds; ++kind) {
          std::cout << kKindNames[kind] << ": completed/failed by phase";
          for (int phase = 0; phase < kPhases; ++phase) {
            std::cout << "  " << sw->ok[kind][phase] << "/" << sw->failed[kind][phase];
            EXPECT_GT(sw->ok[kind][phase], 0) << kKindNames[kind] << " in phase " << phase;
          }
          std::cout << "\n";
        }

        // Everything of the run has ended: the local ends of the TCP streams
        // close, and the client's descriptors and memory come back (it hands
        // freed memory back to the system every 5 s). Idle connections to the
        // local HTTP service are kept for later requests (90 s, at most 20):
        // they are counted apart, within that bound.
        co_await echo_.waitOpen(0, std::chrono::seconds(10));
        Descriptors after;
        const std::function<bool()> descriptorsCameBack = [&] {
          after = descriptorsOf(client, appPort_);
          return after.all - after.toPort <= before.all - before.toPort && after.toPort <= kIdleBound;
        };
        const bool back = co_await pollUntil(descriptorsCameBack, std::chrono::seconds(10), std::chrono::milliseconds(20));
        EXPECT_TRUE(back) << "the client has " << after.all << " descriptors open (" << after.toPort
                          << " connections to the local service), " << before.all << " before the run ("
                          << before.toPort << ")";
        long rss = -1;
        const std::function<bool()> rssCameBack = [&] { return (rss = residentKiB(client)) <= rssBefore + 4096; };
        const bool rssBack = co_await pollUntil(rssCameBack, std::chrono::seconds(12), std::chrono::milliseconds(20));
        // (AddressSanitizer holds freed memory in its quarantine: there the
        // resident size says nothing.)
        EXPECT_TRUE(rssBack || kSanitized) << "the client's RSS is " << rss << " KiB, " << rssBefore
                                           << " KiB before the run";
        std::cout << "client: " << before.all << " descriptors and " << rssBefore << " KiB before the run, "
                  << after.all << " and " << rss << " KiB after\n";
      },
      kSlowdown * std::chrono::seconds(90));
}

}  // namespace
}  // namespace ferrowyn::testing
