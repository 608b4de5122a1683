// The control channel end to end: a real TunnelClient against the in-process
// test tunnel server on loopback.
#include "client/tunnel_client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <random>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/client_harness.h"
#include "support/socket_table.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

#if !defined(_WIN32)
// Exact on Linux. (Under Wine, /proc/self/fd lists Wine's own descriptors,
// which it opens and closes by itself; Windows has no such list.)
size_t openFileDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

// Reads the delay out of a "[重连] <d>s 后..." line, in milliseconds.
int64_t printedDelayMs(const std::string& line) {
  const size_t end = line.rfind("s ");
  size_t begin = end;
  while (begin > 0 && (std::isdigit(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '.')) --begin;
  return static_cast<int64_t>(std::stod(line.substr(begin, end - begin)) * 1000 + 0.5);
}

TEST(ControlChannel, ConnectsWithKeyAndAnswersPings) {
  Harness h({.key = "  the-key  "});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    EXPECT_EQ(conn->target(), "/ws?key=the-key");  // trimmed, unescaped
    // A "ping" message is answered with exactly {"type":"pong"} and a line feed.
    co_await conn->sendText(R"({"type":"ping"})");
    Frame f = co_await conn->nextMessage();
    EXPECT_FALSE(f.binary);
    EXPECT_EQ(f.data, "{\"type\":\"pong\"}\n");
    // A WebSocket ping is answered with a pong carrying its payload.
    co_await conn->ping("hb-1");
    EXPECT_EQ(co_await conn->nextPong(), "hb-1");
    co_await h.stop();
  });
}

TEST(ControlChannel, ErrorMessagesAndBadInput) {
  struct Case {
    const char* payload;
    const char* output;  // what the client prints for it
  };
  const std::vector<Case> cases = {
      {R"({"type":"error","message":"x"})", "  [错误] x\n"},
      {R"({"type":"error"})", "  [错误] 未知错误\n"},
      {R"({"type":"error","message":""})", "  [错误] 未知错误\n"},
      {R"({"type":"error","message":7})", "  [错误] 未知错误\n"},
      {R"({"type":"subdomain_error","message":"taken"})", "  [子域名] 注册失败: taken\n"},
      {R"({"type":"subdomain_error"})", "  [子域名] 注册失败: 未知错误\n"},
      // Dropped or ignored without output; the connection stays up.
      {R"({"type":"Ping"})", ""},
      {R"({"type":5})", ""},
      {R"({})", ""},
      {R"({"kind":"ping"})", ""},
      {R"(["ping"])", ""},
      {R"("ping")", ""},
      {R"(42)", ""},
      {R"(null)", ""},
      {R"({"type":"ping"}{"type":"ping"})", ""},
      {R"({"type":"ping")", ""},
      {R"({"type":"nonsense","message":"x"})", ""},
  };
  Harness h;
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await h.out.waitFor("[连接中]...\n");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.payload);
      co_await conn->sendText(c.payload);
      co_await Harness::sync(*conn);
      EXPECT_EQ(h.out.rest(), c.output);
      if (*c.output) co_await h.out.waitFor(c.output);
      EXPECT_EQ(conn->pending(), 0u);  // nothing but the pong was sent
    }
    EXPECT_EQ(h.server.accepted(), 1);
    co_await h.stop();
  });
}

TEST(ControlChannel, CloseCodesAndTheWaitsThatFollow) {
  struct Case {
    int code;            // 0: the server drops the TCP connection
    const char* line;    // the status line, or "" for none
    const char* wait;    // the reconnect line's beginning
    int64_t minMs, maxMs;
  };
  const std::vector<Case> cases = {
      {1000, "", "  [重连] ", 1000, 3999},
      {1001, "", "  [重连] ", 1000, 3999},
      {4008, "  [错误] 心跳超时，服务器断开连接\n", "  [重连] ", 1000, 3999},
      {4009, "  [错误] 连接被新连接替换\n", "  [重连] ", 1000, 3999},
      {4010, "  [占用] 隧道已被其他客户端占用，等待重连\n", "  [重连] 隧道被占用，", 30000, 39999},
      {4000, "  [错误] WebSocket 读取错误: websocket: close 4000\n", "  [重连] ", 1000, 3999},
      {1011, "  [错误] WebSocket 读取错误: websocket: close 1011\n", "  [重连] ", 1000, 3999},
      {0, "  [错误] WebSocket 读取错误: websocket: close 1006 (abnormal closure): unexpected EOF\n", "  [重连] ",
       1000, 3999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h;
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await h.server.nextConnection();
      co_await h.out.waitFor("[连接中]...\n");
      co_await Harness::sync(*conn);
      if (c.code == 0)
        conn->drop();
      else
        co_await conn->close(static_cast<uint16_t>(c.code));
      const std::string seen = co_await h.out.waitFor(" 后");
      const size_t waitAt = seen.find(c.wait);
      if (waitAt == std::string::npos) throw std::runtime_error("no reconnect line in: " + seen);
      EXPECT_EQ(seen.substr(0, waitAt), c.line);
      const int64_t ms = printedDelayMs(seen);
      EXPECT_GE(ms, c.minMs);
      EXPECT_LE(ms, c.maxMs);
      // The client answered the server's close frame with the same code.
      if (c.code != 0) {
        EXPECT_EQ(co_await conn->waitEnded(), c.code);
      }
      // Close and cancel end the wait at once.
      co_await h.stop();
      EXPECT_EQ(h.server.accepted(), 1);
    });
  }
}

TEST(ControlChannel, BackoffGrowsWhileRefusedAndResetsAfterAHandshake) {
  Harness h;
  h.client->timing.backoffBase = milliseconds(20);
  h.client->timing.backoffCap = milliseconds(100);
  h.client->timing.backoffJitterMs = 0;
  h.server.setMode(TestTunnelServer::Mode::refuse);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    for (const char* expected : {"0.02s", "0.04s", "0.08s", "0.1s", "0.1s", "0.1s"}) {
      const std::string seen = co_await h.out.waitFor(" 后...\n");
      EXPECT_NE(seen.find("  [错误] 连接失败: websocket: bad handshake (HTTP 401)\n  [重连] " + std::string(expected) +
                          " 后...\n"),
                std::string::npos)
          << seen;
    }
    h.server.setMode(TestTunnelServer::Mode::accept);
    auto conn = co_await h.server.nextConnection();
    co_await Harness::sync(*conn);
    conn->drop();
    // An established connection that drops starts again from the base.
    const std::string seen = co_await h.out.waitFor(" 后...\n");
    EXPECT_NE(seen.find("  [重连] 0.02s 后...\n"), std::string::npos) << seen;
    co_await h.server.nextConnection();
    co_await h.stop();
  });
}

TEST(ControlChannel, CloseSendsNormalClosureAndStopsSending) {
  Harness h;
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await Harness::sync(*conn);
    co_await h.client->Close();
    EXPECT_EQ(co_await conn->waitEnded(), 1000);
    const Message msg = {{"type", "x"}};
    EXPECT_EQ((co_await h.client->sendText(encodeJSON(msg))).text(), "WebSocket 未连接");
    EXPECT_EQ((co_await h.client->sendBinary("abc")).text(), "WebSocket 未连接");
    co_await h.waitRunEnded();  // Run ends by itself once Close has run
    EXPECT_EQ(h.out.text().find("[重连]"), std::string::npos);
    EXPECT_EQ(h.out.text().find("[错误]"), std::string::npos);
  });
}

TEST(ControlChannel, SendsFailWhileNotConnected) {
  Harness h;  // never started
  runCo(h.io, [&]() -> asio::awaitable<void> {
    const Message msg = {{"type", "x"}};
    EXPECT_EQ((co_await h.client->sendText(encodeJSON(msg))).text(), "WebSocket 未连接");
    EXPECT_EQ((co_await h.client->sendBinary("abc")).text(), "WebSocket 未连接");
  });
}

TEST(ControlChannel, ConcurrentWritersNeverInterleave) {
  Harness h;
  h.start();
  constexpr int kWriters = 8, kEach = 6;
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    int failures = 0;
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(
          h.io,
          [&, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Large enough to be written in many frames.
              const Message m = {{"type", "blob"}, {"w", w}, {"i", i}, {"data", std::string(200'000 + w, 'a' + w)}};
              if (co_await h.client->sendText(encodeJSON(m))) ++failures;
            }
          },
          rethrow);
    }
    std::map<int, int> nextIndex;
    for (int n = 0; n < kWriters * kEach; ++n) {
      Frame f = co_await conn->nextMessage();
      auto j = nlohmann::json::parse(f.data);
      const int w = j["w"].get<int>();
      EXPECT_EQ(j["i"].get<int>(), nextIndex[w]++);  // each writer's messages stay in order
      EXPECT_EQ(j["data"].get<std::string>(), std::string(200'000 + w, 'a' + w));
    }
    EXPECT_EQ(failures, 0);
    co_await h.stop();
  });
}

// A text message larger than every buffer between the client and the
// server (the channel is not compressed in the tests that send it): it
// cannot be written while the server reads nothing.
std::string messageLargerThanTheBuffers() {
  std::string bytes(12 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u;  // xorshift: bytes that do not compress, made fast
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&bytes[i], &x, 8);
  }
  return R"({"type":"blob","data":")" + base64Encode(bytes) + R"("})";
}

// A message larger than every buffer, being written to a server that reads
// nothing: the writer's outcome, and a signal that cancels the writer.
struct StuckWrite {
  const std::string big = messageLargerThanTheBuffers();
  Error result;
  bool finished = false;
  asio::cancellation_signal cancelWriter;
};

// Holds the server's reads for certain (the read under way when the hold
// begins ends with a marker; no other read begins after it), starts `w` and
// waits until more of it waits at the server than anything else could.
asio::awaitable<void> startStuckWrite(Harness& h, ServerConnection& conn, StuckWrite& w) {
  conn.holdReads(true);
  const std::string marker = R"({"type":"marker"})";
  EXPECT_FALSE(co_await h.client->sendText(marker));
  EXPECT_EQ((co_await conn.nextMessage()).data, marker);
  asio::co_spawn(
      h.io,
      [&h, &w]() -> asio::awaitable<void> {
        w.result = co_await h.client->sendText(w.big);
        w.finished = true;
      },
      asio::bind_cancellation_slot(w.cancelWriter.slot(), [](std::exception_ptr) {}));
  for (int i = 0; i < 10000 && conn.bytesWaiting() < 32 * 1024; ++i) co_await asio::post(h.io, asio::use_awaitable);
  EXPECT_GE(conn.bytesWaiting(), 32u * 1024);
}

// A write that has begun on the shared channel is never cut by its writer's
// cancellation (a visitor who left): the message goes out whole and the
// channel goes on.
TEST(ControlChannel, AWriteBegunIsNotCutByItsWritersCancellation) {
  Harness h;
  h.server.setCompression(false);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await Harness::sync(*conn);
    StuckWrite w;
    co_await startStuckWrite(h, *conn, w);
    EXPECT_FALSE(w.finished);
    w.cancelWriter.emit(asio::cancellation_type::terminal);

    conn->holdReads(false);
    const Frame whole = co_await conn->nextMessage(20s);
    EXPECT_EQ(whole.data.size(), w.big.size());
    EXPECT_TRUE(whole.data == w.big) << "the message arrives whole";
    const std::string after = R"({"type":"after"})";
    EXPECT_FALSE(co_await h.client->sendText(after)) << "the channel goes on";
    EXPECT_EQ((co_await conn->nextMessage()).data, after);
    EXPECT_EQ(h.server.accepted(), 1);
    co_await h.stop();
  }, std::chrono::seconds(60));  // a sanitizer build moves 16 MB slowly
}

// A server that takes nothing more while a message is being written does not
// hold Close: the message gets a moment to finish, then the connection drops.
TEST(ControlChannel, CloseIsBoundedWhileAWriteIsStuck) {
  Harness h;
  h.server.setCompression(false);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await Harness::sync(*conn);
    StuckWrite w;
    co_await startStuckWrite(h, *conn, w);
    const auto begun = Clock::now();
    co_await h.client->Close();
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(8));
    for (int i = 0; i < 1000 && !w.finished; ++i) co_await asio::post(h.io, asio::use_awaitable);
    EXPECT_TRUE(w.finished);
    EXPECT_TRUE(w.result) << "the stuck message failed with the connection";
    co_await h.waitRunEnded();
  }, std::chrono::seconds(60));  // a sanitizer build moves 16 MB slowly
}

TEST(ControlChannel, ReadDeadlineDropsASilentServerButNotAPingingOne) {
  Harness h;
  h.client->timing.readDeadline = milliseconds(600);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    // WebSocket pings and messages, each well inside the deadline, keep it alive.
    for (int i = 0; i < 4; ++i) {
      co_await pause(milliseconds(150));
      co_await conn->ping("p");
    }
    for (int i = 0; i < 4; ++i) {
      co_await pause(milliseconds(150));
      co_await Harness::sync(*conn);
    }
    EXPECT_FALSE(conn->ended());
    // Silence ends the connection without an error line; the client reconnects.
    EXPECT_EQ(co_await conn->waitEnded(milliseconds(2000)), 0);
    const std::string seen = co_await h.out.waitFor("  [重连] ");
    EXPECT_EQ(seen.find("[错误]"), std::string::npos) << seen;
    co_await h.stop();
  });
}

TEST(ControlChannel, HandshakeTimeoutIsAConnectFailure) {
  Harness h;
  h.client->timing.handshakeTimeout = milliseconds(200);
  h.server.setMode(TestTunnelServer::Mode::stall);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    co_await h.out.waitFor("  [错误] 连接失败: handshake timed out after 200ms\n  [重连] ");
    co_await h.stop();
    EXPECT_EQ(h.server.accepted(), 0);
  });
}

TEST(ControlChannel, CancellingTheRunEndsAHandshakeAtOnce) {
  Harness h;
  h.server.setMode(TestTunnelServer::Mode::stall);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    co_await h.out.waitFor("[连接中]...\n");
    co_await pause(milliseconds(50));
    h.ctx->cancel();
    co_await h.waitRunEnded(milliseconds(500));
  });
}

TEST(ControlChannel, ReconnectsManyTimesWithoutLeaking) {
  Harness h;
  h.client->timing.backoffBase = milliseconds(1);
  h.client->timing.backoffCap = milliseconds(1);
  h.client->timing.backoffJitterMs = 2;
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto first = co_await h.server.nextConnection();
    co_await Harness::sync(*first);
#if !defined(_WIN32)
    const size_t fdsConnected = openFileDescriptors();
#endif
    first->drop();
    for (int i = 0; i < 40; ++i) {
      auto conn = co_await h.server.nextConnection();
      if (i % 2)
        co_await conn->close(4000);
      else
        conn->drop();
      co_await conn->waitEnded();
    }
    auto last = co_await h.server.nextConnection();
    co_await Harness::sync(*last);
    // Each ended connection was closed on the client's side as well.
    const HeldSockets held = socketsHeldTowards(h.server.port());
    EXPECT_EQ(held.established, 1);
    EXPECT_EQ(held.total(), 1) << "half-closed: " << held.closeWait << ", connecting: " << held.connecting;
#if !defined(_WIN32)
    EXPECT_EQ(openFileDescriptors(), fdsConnected);
#endif
    EXPECT_EQ(h.server.open(), 1);
    co_await h.stop();
  });
}

// The leak check above relies on the system's TCP table showing a socket
// that its peer has closed and its holder has not.
TEST(SocketTable, ShowsASocketHeldAfterItsPeerClosed) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  tcp::socket held(io);
  held.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  EXPECT_EQ(socketsHeldTowards(port).established, 1);
  peer.close();
  char byte;
  boost::system::error_code ec;
  held.read_some(asio::buffer(&byte, 1), ec);  // returns once the peer's FIN is in
  EXPECT_EQ(ec, asio::error::eof);
  const HeldSockets halfClosed = socketsHeldTowards(port);
  EXPECT_EQ(halfClosed.closeWait, 1);
  EXPECT_EQ(halfClosed.total(), 1);
  held.close();
  EXPECT_EQ(socketsHeldTowards(port).total(), 0);
}

TEST(ControlChannel, TheKeyNeverAppearsInOutput) {
  const std::string key = "SECRET-b7f3c1d9e2";
  for (const auto mode : {TestTunnelServer::Mode::refuse, TestTunnelServer::Mode::stall}) {
    Harness h({.key = key});
    h.client->timing.handshakeTimeout = milliseconds(100);
    h.server.setMode(mode);
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      co_await h.out.waitFor("  [重连] ");
      co_await h.stop();
    });
    EXPECT_NE(h.out.text().find("  密钥:       SECR...\n"), std::string::npos) << h.out.text();
    EXPECT_EQ(h.out.text().find(key), std::string::npos) << h.out.text();
  }
}

// A server address that cannot be parsed is reported with the key hidden
// whole, also when the key holds "&" or "key=" of its own.
TEST(ControlChannel, AnUnparsableServerIsReportedWithoutTheKey) {
  asio::io_context io;
  OutputCapture out(io.get_executor());
  const std::string key = "left&key=SECRET-0c9e&tail";
  auto client = NewTunnelClient(io.get_executor(), TunnelClientOptions{.Server = "127.0.0.1:x80",
                                                                       .Key = key,
                                                                       .LocalPort = 3000,
                                                                       .LocalHost = "127.0.0.1",
                                                                       .print = out.printer()});
  auto ctx = std::make_shared<CancelContext>(io.get_executor());
  auto stopAtTheRetry = [&]() -> asio::awaitable<void> {
    co_await out.waitFor("  [重连] ");
    ctx->cancel();
  };
  runCo(io, [&]() -> asio::awaitable<void> { co_await (client->Run(ctx) && stopAtTheRetry()); });
  EXPECT_NE(out.text().find("  [错误] 连接失败: parse ws://127.0.0.1:x80/ws?key=***: invalid port \":x80\" after host\n"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(out.text().find("SECRET"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("tail"), std::string::npos) << out.text();
}

TEST(ControlChannel, BannerShowsTheSettings) {
  asio::io_context io;
  OutputCapture out(io.get_executor());
  auto client = NewTunnelClient(io.get_executor(), TunnelClientOptions{.Server = "127.0.0.1:1",
                                                                       .Key = "short",
                                                                       .LocalPort = 3000,
                                                                       .LocalHost = "127.0.0.1",
                                                                       .P2P = true,
                                                                       .P2PPort = 4000,
                                                                       .TCPPorts = " 22,3306 ",
                                                                       .Subdomain = " MyAgent ",
                                                                       .print = out.printer()});
  auto ctx = std::make_shared<CancelContext>(io.get_executor());
  ctx->cancel();  // the banner, then nothing
  runCo(io, [&]() -> asio::awaitable<void> { co_await client->Run(ctx); });
  EXPECT_EQ(out.text(),
            "\n  Tunnel Client vdev (IPv6/IPv4 P2P + 服务器中转 + HTTP-Port + TCP + Subdomain)\n"
            "  服务器:     127.0.0.1:1\n"
            "  密钥:       ***\n"
            "  本地:       127.0.0.1:3000\n"
            "  P2P直连:    自动 (端口 4000)\n"
            "  TCP转发:    22,3306\n"
            "  子域名:     myagent\n"
            "\n");
}

}  // namespace
}  // namespace ferrowyn::testing
