// End to end: the real ferrowyn-devserver, ferrowyn-client and
// ferrowyn-demo-app run as child processes on free loopback ports, with TCP
// services of the test's own beside them, and real visitors go through the
// dev server's public ports: HTTP under the tunnel prefix, WebSocket
// pass-through, TCP streams, and a reconnection in the middle of traffic.
//
// Every port comes from the lines the programs print; every wait has a
// deadline; the children are killed by id and reaped when a test ends.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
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

const std::string kDevServer = FERROWYN_DEVSERVER_BINARY;
const std::string kClient = FERROWYN_CLIENT_BINARY;

// The client under test: this build's, or the Windows client run by Wine
// when FERROWYN_WINDOWS_CLIENT names its .exe (scripts/test-windows).
struct ClientCommand {
  std::string program;
  std::vector<std::string> leadingArgs;
};
ClientCommand clientCommand() {
  const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT");
  if (exe && *exe) return {"/usr/bin/wine", {exe}};
  return {kClient, {}};
}
const std::string kDemoApp = FERROWYN_DEMO_APP_BINARY;
constexpr std::string_view kGreeting = "hello from the closing service\n";
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kExchangeLimit = std::chrono::seconds(10);

// ---- Test data ----

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The demo app's /bytes pattern: byte i is i mod 251.

// ---- Visitors ----

struct Reply {
  beast::error_code ec;  // set when the exchange failed (beast::error::timeout when it ran out of time)
  http::response<http::string_body> res;
};

// One HTTP exchange on a new connection to 127.0.0.1:`port`.
asio::awaitable<Reply> exchange(uint16_t port, http::verb method, std::string target, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::chrono::milliseconds limit = kExchangeLimit) {
  Reply reply;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await stream.async_connect(at, as_tuple(use_awaitable));
  if (cec) {
    reply.ec = cec;
    co_return reply;
  }
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.keep_alive(false);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
  if (wec) {
    reply.ec = wec;
    co_return reply;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  reply.ec = rec;
  if (!rec) reply.res = parser.release();
  co_return reply;
}

struct EchoRun {
  std::string received;
  beast::error_code writeEnd, readEnd;  // how each direction ended; timeout means it hung
};

asio::awaitable<void> writeAll(std::shared_ptr<beast::tcp_stream> s, std::shared_ptr<const std::string> data,
                               std::shared_ptr<EchoRun> run) {
  for (size_t at = 0; at < data->size();) {
    const size_t n = std::min<size_t>(48 * 1024, data->size() - at);
    auto [ec, wn] = co_await asio::async_write(*s, asio::buffer(data->data() + at, n), as_tuple(use_awaitable));
    if (ec) {
      run->writeEnd = ec;
      co_return;
    }
    at += n;
  }
}

// Reads until `want` bytes have come, or the stream ends.
asio::awaitable<void> readUpTo(std::shared_ptr<beast::tcp_stream> s, size_t want, std::shared_ptr<EchoRun> run) {
  std::vector<char> buf(64 * 1024);
  while (run->received.size() < want) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    run->received.append(buf.data(), n);
    if (ec) {
      run->readEnd = ec;
      co_return;
    }
  }
}

// Connects to 127.0.0.1:`port`, sends `payload` while reading, and stops
// reading once `want` bytes came back or the stream ended; all within `limit`.
asio::awaitable<EchoRun> exchangeBytes(uint16_t port, std::string payload, size_t want, std::chrono::milliseconds limit) {
  auto run = std::make_shared<EchoRun>();
  auto stream = std::make_shared<beast::tcp_stream>(co_await asio::this_coro::executor);
  stream->expires_after(limit);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await stream->async_connect(at, as_tuple(use_awaitable));
  if (cec) {
    run->writeEnd = run->readEnd = cec;
    co_return *run;
  }
  auto data = std::make_shared<const std::string>(std::move(payload));
  co_await (writeAll(stream, data, run) && readUpTo(stream, want, run));
  co_return *run;
}

// The echo of `payload` through 127.0.0.1:`port`.
asio::awaitable<EchoRun> echoThrough(uint16_t port, std::string payload, std::chrono::milliseconds limit) {
  const size_t want = payload.size();
  co_return co_await exchangeBytes(port, std::move(payload), want, limit);
}

// ---- The running tunnel ----

// The dev server, the demo app behind the client, and two TCP services of
// the test (an echo and one that greets and closes) declared by the client.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const ClientCommand command = clientCommand();
    for (const auto& binary : {kDevServer, command.program, kDemoApp})
      ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is not built";

    server_.emplace(kDevServer, std::vector<std::string>{"--key", key_, "--port", "0", "--http-port", "0"});
    const std::string control = server_->waitForLine("control ", kStartLimit);
    ASSERT_TRUE(RE2::FullMatch(control, R"(control ws://127\.0\.0\.1:(\d+)/ws)", &controlPort_)) << control;
    const std::string visitors = server_->waitForLine("visitors ", kStartLimit);
    ASSERT_TRUE(RE2::FullMatch(visitors, R"(visitors http://127\.0\.0\.1:(\d+)/([^/]+)/)", &httpPort_, &code_))
        << visitors;

    app_.emplace(kDemoApp, std::vector<std::string>{"--listen", "127.0.0.1", "--port", "0"});
    const std::string listening = app_->waitForLine("listening ", kStartLimit);
    ASSERT_TRUE(RE2::FullMatch(listening, R"(listening http://127\.0\.0\.1:(\d+)/)", &appPort_)) << listening;

    const std::string tcpPorts = std::to_string(echo_.port()) + "," + std::to_string(closer_.port());
    std::vector<std::string> args = command.leadingArgs;
    args.insert(args.end(), {"--key", key_, "--server", "127.0.0.1:" + std::to_string(controlPort_), "--host",
                             "127.0.0.1", "--port", std::to_string(appPort_), "--no-p2p", "--tcp-ports", tcpPorts});
    client_.emplace(command.program, args, clientEnv_);
    server_->waitForLine("client connected", kStartLimit);
    client_->waitForLine("  [OK] 隧道编码: " + code_, kStartLimit);
    readTcpLines();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto* child : {&server_, &client_, &app_})
        if (*child) std::cerr << (*child)->transcript();
    }
    // The client first, so that it stops in order instead of reconnecting.
    if (client_) {
      client_->signal(SIGTERM);
      client_->wait(std::chrono::seconds(5));
    }
  }

  // Reads the public ports of both TCP services from the dev server's next
  // "tcp <local port> ADDR:<public port>" lines.
  void readTcpLines() {
    for (int i = 0; i < 2; ++i) parseTcpLine(server_->waitForLine("tcp ", kStartLimit));
    ASSERT_NE(echoPublic_, 0) << "no tcp line for the echo service";
    ASSERT_NE(closerPublic_, 0) << "no tcp line for the closing service";
  }

  void parseTcpLine(const std::string& line) {
    int local = 0, pub = 0;
    ASSERT_TRUE(RE2::FullMatch(line, R"(tcp (\d+) 127\.0\.0\.1:(\d+))", &local, &pub)) << line;
    if (local == echo_.port()) echoPublic_ = static_cast<uint16_t>(pub);
    if (local == closer_.port()) closerPublic_ = static_cast<uint16_t>(pub);
  }

  // Runs `body` on the io_context, draining the children's output meanwhile.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    runDraining(io_, {&server_, &client_, &app_}, std::move(body), limit);
  }


  std::string prefixed(std::string_view path) const { return "/" + code_ + std::string(path); }

  asio::io_context io_;
  LocalTcpService echo_{io_, LocalTcpService::Mode::echo};
  LocalTcpService closer_{io_, LocalTcpService::Mode::greetAndClose, std::string(kGreeting)};
  const std::string key_ = randomKey();
  std::vector<std::string> clientEnv_;  // added to the client's environment
  std::optional<ChildProcess> server_, app_, client_;
  int controlPort_ = 0, httpPort_ = 0, appPort_ = 0;
  std::string code_;
  uint16_t echoPublic_ = 0, closerPublic_ = 0;
};

// ---- HTTP ----

TEST_F(EndToEnd, PagesAreRewrittenForTheTunnelPrefix) {
  const std::string p = "/" + code_;
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> requestHeaders;
    int status;
    std::vector<std::pair<std::string, std::string>> wantHeaders;  // exact values
    std::vector<std::string> bodyHas, bodyLacks;
  };
  const std::vector<Case> cases = {
      {p + "/",
       {},
       200,
       {{"Set-Cookie", "demo=1; Path=" + p + "/"}},
       {"href=\"" + p + "/static/style.css\"", "src=\"" + p + "/static/app.js\"", "href=\"" + p + "/redirect\"",
        "href=\"" + p + "/bytes?n=1024\"", "<script data-tunnel-interceptor=\"1\">", "'" + p + "'"},
       {"href=\"/static/", "src=\"/static/", "href=\"/redirect\""}},
      {p + "/static/app.js",
       {},
       200,
       {},
       {"fetch('" + p + "/api/hello')", "new URL('" + p + "/ws/echo'"},
       {"fetch('/api/hello')", "new URL('/ws/echo'"}},
      {p + "/static/style.css", {}, 200, {}, {"#style-on[hidden]"}, {}},
      {p + "/api/hello",
       {{"Cookie", "demo=1"}},
       200,
       {{"Content-Type", "application/json"}},
       {"\"path\":\"/api/hello\"", "\"cookie\":\"demo=1\"", "\"method\":\"GET\""},
       {}},
      {p + "/redirect", {}, 302, {{"Location", p + "/landing"}}, {}, {}},
      {p + "/landing", {}, 200, {}, {"id=\"landing\"", "href=\"" + p + "/\""}, {}},
      {p + "/no-such-page", {}, 404, {}, {}, {}},
      // Large enough that the page arrives in many reads.
      {p + "/big.html?kib=256",
       {},
       200,
       {},
       {"href=\"" + p + "/landing?item=0\"", "src=\"" + p + "/static/img/1000.png\"", "href=\"" + p + "/api/hello?from=2000\"",
        "src=\"" + p + "/static/app.js\"", "</body></html>"},
       {"href=\"/landing", "src=\"/static/", "href=\"/api/"}},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      const Reply r =
          co_await exchange(static_cast<uint16_t>(httpPort_), http::verb::get, c.target, std::string(), c.requestHeaders);
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.res.result_int(), c.status);
      for (const auto& [name, value] : c.wantHeaders) EXPECT_EQ(r.res[name], value) << name;
      for (const auto& s : c.bodyHas) EXPECT_NE(r.res.body().find(s), std::string::npos) << s << "\n" << r.res.body();
      for (const auto& s : c.bodyLacks) EXPECT_EQ(r.res.body().find(s), std::string::npos) << s << "\n" << r.res.body();
    }
    // The script goes in right before the end of the head.
    const Reply page = co_await exchange(static_cast<uint16_t>(httpPort_), http::verb::get, p + "/");
    const std::string& html = page.res.body();
    const size_t script = html.find("<script data-tunnel-interceptor=\"1\">");
    const size_t head = html.find("</head>");
    EXPECT_TRUE(script != std::string::npos && head != std::string::npos && script < head);
  });
}

TEST_F(EndToEnd, BodiesArriveByteExact) {
  run([&]() -> asio::awaitable<void> {
    const std::string body = randomBytes(1 << 20, 7);
    const std::vector<std::pair<std::string, std::string>> binary = {{"Content-Type", "application/octet-stream"}};
    const Reply echoed = co_await exchange(static_cast<uint16_t>(httpPort_), http::verb::post, prefixed("/echo"), body, binary);
    EXPECT_FALSE(echoed.ec) << echoed.ec.message();
    EXPECT_EQ(echoed.res.result_int(), 200);
    EXPECT_EQ(echoed.res.body().size(), body.size());
    EXPECT_TRUE(echoed.res.body() == body) << "the echoed body differs";

    // /sink answers the length of what it dropped; /echo refuses at once a
    // body it would not hold, and closes.
    for (const size_t n : {size_t{0}, size_t{3 << 20} + 5}) {
      SCOPED_TRACE(n);
      const Reply sunk = co_await exchange(static_cast<uint16_t>(httpPort_), http::verb::post, prefixed("/sink"),
                                           randomBytes(n, 11), binary);
      EXPECT_FALSE(sunk.ec) << sunk.ec.message();
      EXPECT_EQ(sunk.res.result_int(), 200);
      EXPECT_EQ(sunk.res.body(), std::to_string(n) + "\n");
    }
    const std::string overEcho = "Content-Length: " + std::to_string((uint64_t{256} << 20) + 1) + "\r\n";
    const EchoRun refused = co_await exchangeBytes(
        static_cast<uint16_t>(appPort_), "POST /echo HTTP/1.1\r\nHost: app\r\n" + overEcho + "\r\n", 1 << 20,
        std::chrono::seconds(10));
    EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 413 ")) << refused.received;
    EXPECT_NE(refused.readEnd, beast::error::timeout) << "the demo app kept the refused connection open";

    // Around the whole-message limit (65536) and the chunk size (131072).
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{65535}, uint64_t{65536}, uint64_t{65537},
                             uint64_t{131072}, uint64_t{131073}, uint64_t{20} * 1024 * 1024 + 3}) {
      SCOPED_TRACE(n);
      const Download s = co_await download(static_cast<uint16_t>(httpPort_), prefixed("/bytes?n=" + std::to_string(n)), kExchangeLimit);
      EXPECT_FALSE(s.ec) << s.ec.message();
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.received, n);
      EXPECT_FALSE(s.firstMismatch.has_value()) << "first wrong byte at " << s.firstMismatch.value_or(0);
    }
  });
}

// ---- TCP ----

TEST_F(EndToEnd, TcpStreamsRoundTripAndEndFromEitherSide) {
  run([&]() -> asio::awaitable<void> {
    // Several streams at once, each with its own bytes.
    constexpr size_t kEach = 2 << 20;
    const auto [a, b, c, d] = co_await (echoThrough(echoPublic_, randomBytes(kEach, 1), std::chrono::seconds(20)) &&
                                        echoThrough(echoPublic_, randomBytes(kEach, 2), std::chrono::seconds(20)) &&
                                        echoThrough(echoPublic_, randomBytes(kEach, 3), std::chrono::seconds(20)) &&
                                        echoThrough(echoPublic_, randomBytes(kEach, 4), std::chrono::seconds(20)));
    uint32_t seed = 1;
    for (const EchoRun* r : {&a, &b, &c, &d}) {
      SCOPED_TRACE(seed);
      EXPECT_FALSE(r->writeEnd) << r->writeEnd.message();
      EXPECT_FALSE(r->readEnd) << r->readEnd.message();
      EXPECT_EQ(r->received.size(), kEach);
      EXPECT_TRUE(r->received == randomBytes(kEach, seed)) << "stream " << seed << " came back altered";
      ++seed;
    }
    // The visitors' sockets are gone with the runs: the client closes its
    // local connections in turn.
    EXPECT_TRUE(co_await pollUntil([&] { return echo_.open() == 0; }, std::chrono::seconds(5)))
        << echo_.open() << " local connections still open";
    EXPECT_EQ(echo_.accepted(), 4);

    // The service ends the stream: the visitor gets the greeting, then the end.
    const EchoRun closed = co_await exchangeBytes(closerPublic_, std::string(), SIZE_MAX, std::chrono::seconds(5));
    EXPECT_EQ(closed.received, kGreeting);
    EXPECT_TRUE(closed.readEnd == asio::error::eof || closed.readEnd == asio::error::connection_reset)
        << closed.readEnd.message();
  });
}

// ---- WebSocket ----

TEST_F(EndToEnd, WebSocketEchoPassesThroughThePrefix) {
  run([&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    beast::get_lowest_layer(ws).expires_after(kExchangeLimit);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(httpPort_));
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(at, as_tuple(use_awaitable));
    if (cec) throw std::runtime_error("connect: " + cec.message());
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{kExchangeLimit, kExchangeLimit, false});
    ws.read_message_max(8 << 20);
    auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(httpPort_), prefixed("/ws/echo"),
                                             as_tuple(use_awaitable));
    if (hec) throw std::runtime_error("handshake: " + hec.message());

    std::string allBytes(256, '\0');
    for (int i = 0; i < 256; ++i) allBytes[i] = static_cast<char>(i);
    struct Case {
      bool text;
      std::string payload;
    };
    const std::vector<Case> cases = {
        {true, "hello over the tunnel"},
        {false, allBytes},
        {true, ""},
        {false, randomBytes(1 << 20, 11)},
        {true, std::string(100000, 'w')},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (c.text ? "text " : "binary ") << c.payload.size());
      ws.text(c.text);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(c.payload), as_tuple(use_awaitable));
      EXPECT_FALSE(wec) << wec.message();
      beast::flat_buffer buffer;
      auto [rec, rn] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      EXPECT_FALSE(rec) << rec.message();
      if (rec) break;
      EXPECT_EQ(ws.got_text(), c.text);
      EXPECT_TRUE(beast::buffers_to_string(buffer.data()) == c.payload) << "the echo differs";
    }
    auto [xec] = co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
    EXPECT_FALSE(xec) << xec.message();
  });
}

// ---- Reconnection ----

// While HTTP requests follow each other and a TCP stream carries bytes, the
// dev server drops the control channel (SIGUSR1, close 1001). The client
// comes back by itself; what was in flight ends within its deadline (it may
// fail, but it never hangs), and everything after the reconnection works.
TEST_F(EndToEnd, ReconnectsInTheMiddleOfTraffic) {
  enum class Phase { before, dropped, back };
  struct Outcome {
    Phase phase;  // when the request started
    beast::error_code ec;
    int status;
  };
  run(
      [&]() -> asio::awaitable<void> {
        Phase phase = Phase::before;
        bool stop = false;
        Notifier progress(io_.get_executor());  // a request answered, bytes echoed
        std::vector<Outcome> requests;
        uint64_t streamed = 0;           // bytes echoed on the stream in flight
        std::optional<beast::error_code> streamEnd;
        std::string streamProblem;

        const std::vector<std::pair<std::string, std::string>> noHeaders;
        auto requestSeries = [&]() -> asio::awaitable<void> {
          // Paced and bounded: at most a few thousand requests, each within 5 s.
          for (int i = 0; i < 4000 && !stop; ++i) {
            const Phase startedIn = phase;
            const Reply r = co_await exchange(static_cast<uint16_t>(httpPort_), http::verb::get, prefixed("/api/hello"),
                                              std::string(), noHeaders, std::chrono::seconds(5));
            requests.push_back({startedIn, r.ec, r.ec ? 0 : static_cast<int>(r.res.result_int())});
            progress.notify();
            co_await pause(std::chrono::milliseconds(10));
          }
        };
        // One stream that echoes 64 KiB pieces back and forth until it ends.
        auto streamInFlight = [&]() -> asio::awaitable<void> {
          beast::tcp_stream s(co_await asio::this_coro::executor);
          s.expires_after(std::chrono::seconds(5));
          const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), echoPublic_);
          auto [cec] = co_await s.async_connect(at, as_tuple(use_awaitable));
          if (cec) {
            streamEnd = cec;
            co_return;
          }
          std::vector<char> back(64 * 1024);
          for (uint32_t round = 0; round < 100000 && !stop; ++round) {
            const std::string piece = randomBytes(64 * 1024, round);
            s.expires_after(std::chrono::seconds(5));
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece), as_tuple(use_awaitable));
            if (wec) {
              streamEnd = wec;
              co_return;
            }
            auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), as_tuple(use_awaitable));
            if (rec) {
              // What did come back must still be the bytes sent.
              if (std::string_view(back.data(), rn) != std::string_view(piece).substr(0, rn))
                streamProblem = "the stream's last bytes came back altered";
              streamEnd = rec;
              co_return;
            }
            if (std::string_view(back.data(), rn) != piece) {
              streamProblem = "the stream's bytes came back altered";
              co_return;
            }
            streamed += rn;
            progress.notify();
          }
        };
        auto disrupt = [&]() -> asio::awaitable<void> {
          const bool busy = co_await until(
              progress, [&] { return requests.size() >= 3 && streamed >= (1 << 20); }, std::chrono::seconds(10));
          if (!busy) {
            stop = true;
            throw std::runtime_error("no traffic before the drop");
          }
          phase = Phase::dropped;
          server_->signal(SIGUSR1);
          co_await server_->awaitLine("client disconnected", std::chrono::seconds(5));
          co_await server_->awaitLine("client connected", std::chrono::seconds(10));
          // The same tunnel code after the welcome, and the TCP services registered anew.
          co_await client_->awaitLine("  [OK] 隧道编码: " + code_, std::chrono::seconds(5));
          for (int i = 0; i < 2; ++i) parseTcpLine(co_await server_->awaitLine("tcp ", std::chrono::seconds(5)));
          phase = Phase::back;
          const bool enough = co_await until(
              progress,
              [&] {
                int after = 0;
                for (const auto& o : requests) after += o.phase == Phase::back;
                return after >= 5;
              },
              std::chrono::seconds(10));
          EXPECT_TRUE(enough) << "too few requests after the reconnection";
          stop = true;
        };
        co_await (requestSeries() && streamInFlight() && disrupt());

        EXPECT_NE(client_->out().find("  [重连] "), std::string::npos) << client_->out();
        int before = 0, after = 0;
        for (const auto& o : requests) {
          // No request ran out of its 5 s: each one answered or failed.
          EXPECT_TRUE(o.ec != beast::error::timeout) << "a request hung in phase " << static_cast<int>(o.phase);
          if (o.phase == Phase::before) before += !o.ec && o.status == 200;
          if (o.phase == Phase::back) {
            EXPECT_FALSE(o.ec) << o.ec.message();
            EXPECT_EQ(o.status, 200);
            after += !o.ec && o.status == 200;
          }
        }
        EXPECT_GE(before, 3);
        EXPECT_GE(after, 5);
        EXPECT_EQ(streamProblem, "");
        EXPECT_GE(streamed, uint64_t{1} << 20);
        // The stream in flight either went on through the drop or ended; it
        // did not sit there until its deadline.
        if (streamEnd) {
          EXPECT_TRUE(*streamEnd != beast::error::timeout) << "the stream in flight hung";
        }

        // New streams work again, through the port registered anew.
        const std::string payload = randomBytes(1 << 20, 99);
        const EchoRun again = co_await echoThrough(echoPublic_, payload, std::chrono::seconds(10));
        EXPECT_FALSE(again.readEnd) << again.readEnd.message();
        EXPECT_TRUE(again.received == payload) << "the stream after the reconnection came back altered";
      },
      std::chrono::seconds(45));
}

// ---- A second client with the key ----

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A second client with the key, in front of a service that answers no HTTP
// (the closing service), while visitors keep asking for /api/hello. Until
// the second client has been refused as occupied twice (its wait after the
// first refusal is 30 to 40 s), the tunnel never changes hands: every
// request is answered by the demo application behind the first client.
TEST_F(EndToEnd, ASecondClientWithTheKeyDoesNotTakeTheTunnel) {
  const ClientCommand command = clientCommand();
  std::vector<std::string> args = command.leadingArgs;
  args.insert(args.end(), {"--key", key_, "--server", "127.0.0.1:" + std::to_string(controlPort_), "--host",
                           "127.0.0.1", "--port", std::to_string(closer_.port()), "--no-p2p"});
  ChildProcess second(command.program, args);
  const std::string occupied = "  [占用] 隧道已被其他客户端占用，等待重连";
  const std::string waitsLong = "  [重连] 隧道被占用，";
  struct Outcome {
    beast::error_code ec;
    int status;
    bool fromTheDemoApp;
  };
  std::vector<Outcome> requests;
  run(
      [&]() -> asio::awaitable<void> {
        bool stop = false;
        const std::vector<std::pair<std::string, std::string>> noHeaders;
        auto visitors = [&]() -> asio::awaitable<void> {
          // Paced and bounded: at most a few hundred requests, each within 5 s.
          for (int i = 0; i < 1000 && !stop; ++i) {
            const Reply r = co_await exchange(static_cast<uint16_t>(httpPort_), http::verb::get, prefixed("/api/hello"),
                                              std::string(), noHeaders, std::chrono::seconds(5));
            requests.push_back({r.ec, r.ec ? 0 : static_cast<int>(r.res.result_int()),
                                r.res.body().find("\"path\":\"/api/hello\"") != std::string::npos});
            co_await pause(std::chrono::milliseconds(100));
          }
        };
        auto refusals = [&]() -> asio::awaitable<void> {
          try {
            // Each refusal, and the client's long wait after it.
            co_await second.awaitLine(occupied, std::chrono::seconds(15));
            co_await second.awaitLine(waitsLong, std::chrono::seconds(5));
            co_await second.awaitLine(occupied, std::chrono::seconds(50));
            co_await second.awaitLine(waitsLong, std::chrono::seconds(5));
          } catch (...) {
            stop = true;  // the visitors end too, and the missing line is reported
            throw;
          }
          stop = true;
        };
        co_await (visitors() && refusals());
      },
      std::chrono::seconds(80));

  const std::string serverOut = server_->out();
  EXPECT_EQ(countOf(serverOut, "client connected"), 1u) << serverOut;
  EXPECT_EQ(countOf(serverOut, "client disconnected"), 0u) << serverOut;
  EXPECT_EQ(countOf(serverOut, "replacing the client"), 0u) << serverOut;
  EXPECT_GE(countOf(serverOut, "refused a control connection from 127.0.0.1: the tunnel is occupied"), 2u) << serverOut;
  EXPECT_EQ(countOf(client_->out(), "[重连]"), 0u) << client_->out();
  EXPECT_EQ(countOf(second.out(), "[OK] 隧道编码"), 0u) << second.out();
  EXPECT_EQ(countOf(second.out(), "[重连]"), 2u) << second.out();
  EXPECT_GE(requests.size(), 10u);
  for (const auto& o : requests) {
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(o.fromTheDemoApp);
  }
  if (HasFailure()) std::cerr << second.transcript();
}

// ---- Streamed answers ----

// The dev server (which announces streamed answers) and the client in front
// of a local service that the test plays itself, and a visitor that has
// asked it for an event stream of unknown length.
// ---- The local inspector ----

// The client with FERROWYN_INSPECT: its output is a pipe, so the status line
// names a file with the address and its token instead of showing them.
class EndToEndInspector : public EndToEnd {
 protected:
  EndToEndInspector() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    inspectPort_ = probe.local_endpoint().port();
    clientEnv_ = {"FERROWYN_INSPECT=127.0.0.1:" + std::to_string(inspectPort_)};
  }
  // The file the status line names, as a path of this system (the Windows
  // client names one of its own drive, which Wine maps).
  std::string tokenFilePath(const std::string& named) {
    if (named.empty() || named[0] == '/') return named;
    std::string command = "winepath -u '" + named + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  uint16_t inspectPort_ = 0;
};

TEST_F(EndToEndInspector, SeesTheTrafficBehindItsTokenAndSaysWhenReady) {
  std::string named;
  ASSERT_TRUE(RE2::PartialMatch(client_->out(),
                                R"(  \[检查器\] 本地检查器: http://127\.0\.0\.1:\d+/ \(令牌见文件 ([^)\r\n]+)\))", &named))
      << client_->out();
  EXPECT_EQ(client_->out().find("token="), std::string::npos) << "the token reached the output";
  const std::string file = tokenFilePath(named);
  std::ifstream in(file);
  std::string url;
  std::getline(in, url);
  std::string token;
  ASSERT_TRUE(RE2::FullMatch(url, R"(http://127\.0\.0\.1:(?:\d+)/\?token=([0-9a-f]{64})\r?)", &token)) << url;
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + token}};
  run([&]() -> asio::awaitable<void> {
    const Reply visit = co_await exchange(httpPort_, http::verb::get, prefixed("/api/hello"));
    EXPECT_FALSE(visit.ec) << visit.ec.message();
    EXPECT_EQ(visit.res.result_int(), 200);
    const Reply refused = co_await exchange(inspectPort_, http::verb::get, "/api/exchanges");
    EXPECT_EQ(refused.res.result_int(), 403);
    const Reply list = co_await exchange(inspectPort_, http::verb::get, "/api/exchanges", std::string(), bearer);
    EXPECT_EQ(list.res.result_int(), 200);
    EXPECT_NE(list.res.body().find(R"("target":"/api/hello")"), std::string::npos) << list.res.body();
    const Reply ready = co_await exchange(inspectPort_, http::verb::get, "/ready", std::string(), bearer);
    EXPECT_EQ(ready.res.result_int(), 200) << ready.res.body();
    const Reply metrics = co_await exchange(inspectPort_, http::verb::get, "/metrics", std::string(), bearer);
    EXPECT_NE(metrics.res.body().find("ferrowyn_http_requests_total{class=\"2xx\"} 1\n"), std::string::npos)
        << metrics.res.body();
    EXPECT_NE(metrics.res.body().find("ferrowyn_channel_up 1\n"), std::string::npos);
  });
  // The file goes with the client when it stops in order. (Under Wine a
  // SIGTERM ends the process without the stop request a Windows program
  // gets, so only the Linux client is asked.)
  if (clientCommand().leadingArgs.empty()) {
    client_->signal(SIGTERM);
    EXPECT_TRUE(client_->wait(std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
}

class EndToEndStreamed : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = randomKey();
    server_.emplace(kDevServer, std::vector<std::string>{"--key", key, "--port", "0", "--http-port", "0"});
    int controlPort = 0;
    const std::string control = server_->waitForLine("control ", kStartLimit);
    ASSERT_TRUE(RE2::FullMatch(control, R"(control ws://127\.0\.0\.1:(\d+)/ws)", &controlPort)) << control;
    const std::string visitors = server_->waitForLine("visitors ", kStartLimit);
    ASSERT_TRUE(RE2::FullMatch(visitors, R"(visitors http://127\.0\.0\.1:(\d+)/([^/]+)/)", &httpPort_, &code_))
        << visitors;
    const ClientCommand command = clientCommand();
    std::vector<std::string> args = command.leadingArgs;
    args.insert(args.end(), {"--key", key, "--server", "127.0.0.1:" + std::to_string(controlPort), "--host",
                             "127.0.0.1", "--port", std::to_string(service_.local_endpoint().port()), "--no-p2p"});
    client_.emplace(command.program, args);
    server_->waitForLine("client connected", kStartLimit);
    client_->waitForLine("  [OK] 隧道编码: " + code_, kStartLimit);
  }

  void TearDown() override {
    if (HasFailure() && server_ && client_) std::cerr << server_->transcript() << client_->transcript();
    if (client_) {
      client_->signal(SIGTERM);
      client_->wait(std::chrono::seconds(5));
    }
  }

  // The visitor's GET of /events, and the local service's connection once
  // the client has forwarded it and been answered with a chunked event
  // stream's head. The visitor reads the answer through a parser (the dev
  // server chunks it as it arrives).
  struct Opened {
    Opened(tcp::socket v, tcp::socket l) : visitor(std::move(v)), local(std::move(l)) {}
    tcp::socket visitor;
    tcp::socket local;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> answer;
  };
  asio::awaitable<std::unique_ptr<Opened>> open() {
    tcp::socket visitor(io_);
    co_await visitor.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(httpPort_)},
                                   use_awaitable);
    const std::string get =
        "GET /" + code_ + "/events HTTP/1.1\r\nHost: t.example\r\nAccept: text/event-stream\r\n\r\n";
    co_await asio::async_write(visitor, asio::buffer(get), use_awaitable);
    tcp::socket local = co_await service_.async_accept(use_awaitable);
    asio::streambuf request;
    co_await asio::async_read_until(local, request, "\r\n\r\n", use_awaitable);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(local, asio::buffer(head), use_awaitable);
    auto o = std::make_unique<Opened>(std::move(visitor), std::move(local));
    o->answer.body_limit(boost::none);
    co_return o;
  }

  static std::string chunk(const std::string& data) {
    std::array<char, 16> size{};
    std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
    return size.data() + data + "\r\n";
  }

  // Sends event `text` as one chunk, then reads the visitor's side until
  // the event has arrived there whole; what arrived before it is dropped.
  static asio::awaitable<void> sendAndSee(Opened& o, const std::string& text) {
    const std::string piece = chunk(text);
    co_await asio::async_write(o.local, asio::buffer(piece), use_awaitable);
    std::string& body = o.answer.get().body();
    size_t at;
    while ((at = body.find(text)) == std::string::npos)
      co_await http::async_read_some(o.visitor, o.buffer, o.answer, use_awaitable);
    body.erase(0, at + text.size());
  }

  // Once the visitor has left, the local service's connection ends.
  static asio::awaitable<void> leaveAndSeeTheServiceClosed(Opened& o) {
    o.visitor.close();
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await o.local.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (!ec) continue;
      EXPECT_EQ(ec, asio::error::eof) << "the service's connection ends when the visitor leaves";
      co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor service_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<ChildProcess> server_, client_;
  int httpPort_ = 0;
  std::string code_;
};

std::string event(int n, size_t padding = 0) {
  return "data: " + std::to_string(n) + std::string(padding, '.') + "\n\n";
}

// The service sends event n+1 only once the visitor has seen event n, so a
// path that buffers the answer can never pass.
TEST_F(EndToEndStreamed, EventsReachTheVisitorOneByOneAndItsLeavingEndsTheStream) {
  runCo(
      io_,
      [&]() -> asio::awaitable<void> {
        const auto o = co_await open();
        for (int n = 0; n < 5; ++n) co_await sendAndSee(*o, event(n));
        EXPECT_EQ(o->answer.get().result_int(), 200);
        EXPECT_TRUE(o->answer.chunked());
        EXPECT_EQ(o->answer.get()[http::field::content_type], "text/event-stream");
        co_await leaveAndSeeTheServiceClosed(*o);
      },
      std::chrono::seconds(30));
}

// Resident memory of process `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  long kib = -1;
  std::array<char, 256> line{};
  while (std::fgets(line.data(), line.size(), f))
    if (std::sscanf(line.data(), "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Slow (run by ctest as e2e.slow, with the label "slow"): an endless stream
// keeps flowing past the 120 s that bound a whole exchange, 256 KiB events
// twice a second, 64 MiB in all, while the client's resident memory stays
// where it was after the first few seconds.
TEST_F(EndToEndStreamed, AnEndlessStreamFlowsPastTheExchangeLimitInFlatMemory) {
  if (!std::getenv("FERROWYN_SLOW_TESTS")) GTEST_SKIP() << "slow: set FERROWYN_SLOW_TESTS=1 (ctest -L slow)";
  const bool measurable = clientCommand().leadingArgs.empty();  // not a Windows client under Wine
  constexpr auto kLast = std::chrono::seconds(130);
  long settledKiB = -1, peakKiB = -1;
  int events = 0;
  runCo(
      io_,
      [&]() -> asio::awaitable<void> {
        const auto o = co_await open();
        asio::steady_timer pace(io_);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kLast) {
          co_await sendAndSee(*o, event(events, 256 * 1024));
          ++events;
          if (measurable && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
            const long now = residentKiB(client_->pid());
            if (settledKiB < 0) settledKiB = now;
            peakKiB = std::max(peakKiB, now);
          }
          pace.expires_after(std::chrono::milliseconds(500));
          co_await pace.async_wait(use_awaitable);
        }
        co_await leaveAndSeeTheServiceClosed(*o);
      },
      kLast + std::chrono::seconds(40));
  EXPECT_GT(events, 200);
  if (measurable) {
    ASSERT_GT(settledKiB, 0);
    EXPECT_LT(peakKiB - settledKiB, 8 * 1024) << "client RSS went from " << settledKiB << " KiB to " << peakKiB
                                              << " KiB over " << events << " events of 256 KiB";
    std::cout << "client RSS " << settledKiB << " KiB after 10 s, at most " << peakKiB << " KiB after " << events
              << " events\n";
  }
}

}  // namespace
}  // namespace ferrowyn::testing
