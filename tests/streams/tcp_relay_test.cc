// The TCP stream relay against real loopback services.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "support/client_harness.h"
#include "support/local_http_service.h"
#include "support/local_tcp_service.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;

// One byte of id length, then the id, then the payload: frame("s1", "x") is the four bytes 0x02
// 's' '1' 'x'. The single length byte limits an id to 255 characters.
std::string frame(const std::string& id, std::string_view payload) {
  return std::string(1, static_cast<char>(id.size())) + id + std::string(payload);
}

std::string openMsg(const std::string& id, int port) {
  return nlohmann::json{{"type", "tcp_open"}, {"stream_id", id}, {"local_port", port}}.dump();
}

// Written by hand because tests compare it byte for byte with what the client sends, so the key
// order and the final newline count. The id is not escaped and must need no JSON escaping.
std::string streamMsg(const char* type, const std::string& id) {
  return "{\"stream_id\":\"" + id + "\",\"type\":\"" + type + "\"}\n";
}

// Collects the payload of `id`'s frames until `want` bytes have come.
asio::awaitable<std::string> collect(ServerConnection& conn, const std::string& id, size_t want,
                                     size_t* largestFrame = nullptr) {
  // Counts bytes, not frames, since the relay may split or join what the local service wrote. A
  // frame that runs past `want` is kept whole, so the caller's comparison then fails on the extra
  // bytes. With `want` 0 nothing is read.
  std::string got;
  while (got.size() < want) {
    Frame f = co_await conn.nextMessage();
    // A text message such as an early "tcp_close" throws here, so a stream that ends too soon
    // fails at once instead of leaving the loop waiting.
    if (!f.binary) throw std::runtime_error("expected a frame, got " + f.data);
    // Through unsigned char, since a plain char may be signed and would turn id lengths above 127
    // into negative numbers.
    const size_t l = static_cast<unsigned char>(f.data[0]);
    EXPECT_EQ(f.data.substr(1, l), id);
    const size_t payload = f.data.size() - 1 - l;
    // An empty frame would add nothing to `got` and pass unnoticed, so it is checked for here.
    EXPECT_GE(payload, 1u);
    if (largestFrame) *largestFrame = std::max(*largestFrame, payload);
    got += f.data.substr(1 + l);
  }
  co_return got;
}

TEST(TCPRelay, OneMebibyteRoundTripsByteExact) {
  Harness h;
  // The service comes before configure() because its port goes into the declared list, and after
  // `h` so that it is destroyed while the io context it uses still exists.
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  h.configure({.tcpPorts = std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(openMsg("s1", echo.port()));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "s1"));
    std::string data(1 << 20, '\0');
    // Byte 1, for example, is 7919 >> 3 = 989, of which the low eight bits, 221, are kept. A
    // doubled byte shifts all that follow and shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    // One frame far larger than the relay's buffer, then smaller ones, and
    // an empty one that writes nothing.
    co_await conn->sendBinary(frame("s1", std::string_view(data).substr(0, 600'000)));
    co_await conn->sendBinary(frame("s1", ""));
    // The remaining 448,576 bytes go out as five frames: four of 100,000 and, as substr stops at
    // the end of the data, a last one of 48,576.
    for (size_t off = 600'000; off < data.size(); off += 100'000)
      co_await conn->sendBinary(frame("s1", std::string_view(data).substr(off, 100'000)));
    size_t largest = 0;
    const std::string back = co_await collect(*conn, "s1", data.size(), &largest);
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print two strings of a
    // mebibyte each.
    EXPECT_TRUE(back == data);
    EXPECT_LE(largest, 262'144u);
    EXPECT_EQ(h.client->liveTCPStreams(), 1u);
    co_await h.stop();
  });
}

// A local service that writes several MiB at once and closes: the relay
// reads the next full buffer while it sends the last one, and still delivers
// every byte in order, in frames of at most 256 KiB, before its "tcp_close".
TEST(TCPRelay, ABurstArrivesWholeAndInOrderBeforeTcpClose) {
  // 5,255,225 bytes are 20 times 256 KiB plus 12,345, so at least 21 frames are needed and they
  // cannot all be full ones.
  std::string data((5 << 20) + 12'345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  Harness h;
  LocalTcpService burst(h.io, LocalTcpService::Mode::greetAndClose, data);
  h.configure({.tcpPorts = std::to_string(burst.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(openMsg("b", burst.port()));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "b"));
    size_t largest = 0;
    const std::string got = co_await collect(*conn, "b", data.size(), &largest);
    EXPECT_TRUE(got == data);
    EXPECT_LE(largest, 262'144u);
    // collect() stops as soon as it has every byte, so a surplus frame would be read here in place
    // of "tcp_close" and fail the comparison.
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", "b"));
    co_await h.stop();
  });
}

// The greeter speaks without being spoken to, so its bytes can reach the relay as soon as the
// connection stands. The order is tried on 20 fresh ids, "g0" to "g19", because a wrong one might
// show only now and then.
TEST(TCPRelay, OpenedAlwaysPrecedesTheFirstFrame) {
  Harness h;
  LocalTcpService greeter(h.io, LocalTcpService::Mode::greet, "SSH-2.0-test\r\n");
  h.configure({.tcpPorts = std::to_string(greeter.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    for (int i = 0; i < 20; ++i) {
      // (Appended: g++ 12 warns falsely (-Wrestrict) on "g" + std::to_string(i).)
      std::string id = "g";
      id += std::to_string(i);
      co_await conn->sendText(openMsg(id, greeter.port()));
      EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", id));
      // The greeting has 12 visible characters plus CR and LF, which makes 14. Earlier streams are
      // not closed between rounds; a "tcp_close" from one of them would be read as the next
      // round's reply and fail.
      EXPECT_EQ(co_await collect(*conn, id, 14), "SSH-2.0-test\r\n");
    }
    co_await h.stop();
  });
}

TEST(TCPRelay, EitherSideEndsAStreamWithTcpClose) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalTcpService closer(h.io, LocalTcpService::Mode::greetAndClose, "bye");
  // Several declared ports are given as one comma-separated string.
  h.configure({.tcpPorts = std::to_string(echo.port()) + "," + std::to_string(closer.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    // The local service closes: its bytes, then "tcp_close"; the entry is gone.
    co_await conn->sendText(openMsg("c", closer.port()));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "c"));
    EXPECT_EQ(co_await collect(*conn, "c", 3), "bye");
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", "c"));
    co_await conn->sendBinary(frame("c", "late"));  // dropped

    // The server closes: the local connection ends and the client answers.
    co_await conn->sendText(openMsg("e", echo.port()));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "e"));
    co_await conn->sendBinary(frame("e", "ping"));
    EXPECT_EQ(co_await collect(*conn, "e", 4), "ping");
    co_await conn->sendText(streamMsg("tcp_close", "e"));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", "e"));
    co_await conn->sendBinary(frame("e", "late"));  // dropped
    co_await conn->sendText(streamMsg("tcp_close", "e"));  // no effect the second time
    // The sync makes sure the client has dealt with the late frames and the second close before
    // the queue is checked. Without it an unwanted answer could still be on its way when pending()
    // is read.
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u);
    EXPECT_EQ(h.client->liveTCPStreams(), 0u);
    // The entry being gone in the client is not enough: the echo service must also see its side of
    // the connection end.
    co_await echo.waitOpen(0);
    co_await h.stop();
  });
}

TEST(TCPRelay, RefusedOpens) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  // A declared port with no listener: take a free port and close it again.
  int deadPort;
  {
    // Port 0 lets the system choose a free port. The inner block destroys the acceptor before the
    // test goes on, so nothing listens there and a connection is refused.
    asio::ip::tcp::acceptor a(h.io, {asio::ip::make_address("127.0.0.1"), 0});
    deadPort = a.local_endpoint().port();
  }
  // 70000 is declared as well, so that its case gets past the check for declared ports and fails
  // on the port number itself, which may not exceed 65535. The host is fixed because its text
  // appears in that case's message.
  h.configure({.localHost = "127.0.0.1", .tcpPorts = std::to_string(deadPort) + ",70000"});
  h.start();
  struct Case {
    std::string open;
    std::string line;  // printed, or "" for none
    bool closes;       // answered with "tcp_close"
  };
  // One character more than the length byte of a frame can express, so no frame could ever name
  // this stream. It is answered with "tcp_close" but prints nothing.
  const std::string longID(256, 'x');
  const std::vector<Case> cases = {
      {openMsg("d", deadPort), "  [TCP] 连接本地端口 " + std::to_string(deadPort) + " 失败: Connection refused\n", true},
      // Not declared: no connection is even attempted.
      {openMsg("u", echo.port()), "  [TCP] 连接本地端口 " + std::to_string(echo.port()) + " 失败: 端口未在 --tcp-ports 中声明\n",
       true},
      {openMsg("r", 70000), "  [TCP] 解析地址失败 127.0.0.1:70000: invalid port\n", true},
      {openMsg(longID, deadPort), "", true},
      // Ignored without a word.
      {R"({"type":"tcp_open","local_port":22})", "", false},
      {R"({"type":"tcp_open","stream_id":"","local_port":22})", "", false},
      {R"({"type":"tcp_open","stream_id":"x"})", "", false},
      {R"({"type":"tcp_open","stream_id":"x","local_port":0})", "", false},
      {R"({"type":"tcp_open","stream_id":"x","local_port":"abc"})", "", false},
  };
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    // Moves past the startup output, so that rest() holds only what the cases below print.
    co_await h.out.waitFor("[连接中]...\n");
    for (const auto& c : cases) {
      // Cut to 80 characters because the case with the 256-character id would flood the trace.
      SCOPED_TRACE(c.open.substr(0, 80));
      co_await conn->sendText(c.open);
      if (c.closes) {
        const auto id = nlohmann::json::parse(c.open)["stream_id"].get<std::string>();
        EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", id));
      }
      co_await Harness::sync(*conn);
      // For a refused open this shows that exactly one answer came, and for an ignored one that
      // none did.
      EXPECT_EQ(conn->pending(), 0u);
      // An empty `line` matches anything here; the last check of the loop then proves that nothing
      // was printed.
      EXPECT_TRUE(h.out.rest().starts_with(c.line)) << h.out.rest();
      // Steps over the expected line, after which rest() must be empty: the line was printed once
      // and no other with it.
      if (!c.line.empty()) co_await h.out.waitFor("\n");
      EXPECT_EQ(h.out.rest(), "");
    }
    EXPECT_EQ(echo.accepted(), 0);
    EXPECT_EQ(h.client->liveTCPStreams(), 0u);
    co_await h.stop();
  });
}

TEST(TCPRelay, MalformedFramesAreDroppedAndTheStreamGoesOn) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  h.configure({.tcpPorts = std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(openMsg("ok", echo.port()));
    co_await conn->nextOfType("tcp_opened");
    // In order: no length byte at all, a length of 2 with no id behind it, a length of 5 with two
    // characters, an empty id, an unknown id, a mere prefix of the open id "ok", and a length of
    // 255, which a signed char would read as -1. The explicit sizes matter for the string that
    // begins with a zero byte, which would otherwise end there.
    for (const std::string& bad : {std::string(), std::string("\x02", 1), std::string("\x05ok", 3),
                                  std::string("\x00zz", 3), frame("nope", "zz"), frame("o", "zz"),
                                  std::string("\xff") + "ok"}) {
      co_await conn->sendBinary(bad);
    }
    co_await conn->sendBinary(frame("ok", "still here"));
    // Had a bad frame's payload reached the local service, its echo would come back ahead of this
    // one, and a closed stream would give a "tcp_close" instead.
    EXPECT_EQ(co_await collect(*conn, "ok", 10), "still here");
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u);
    EXPECT_EQ(h.out.rest().find("[TCP]"), std::string::npos);
    co_await h.stop();
  });
}

TEST(TCPRelay, CloseEndsEveryStreamBeforeTheChannel) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  h.configure({.tcpPorts = std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    for (const char* id : {"a", "b", "c"}) {
      co_await conn->sendText(openMsg(id, echo.port()));
      co_await conn->nextOfType("tcp_opened");
    }
    // All three connections must have reached the service first, or the wait for 0 at the end
    // could succeed before they were ever counted.
    co_await echo.waitOpen(3);
    co_await h.client->Close();
    // A set, because the order in which the streams are closed is not part of the check; that each
    // id occurs once is.
    std::set<std::string> closed;
    for (int i = 0; i < 3; ++i) {
      auto j = nlohmann::json::parse((co_await conn->nextMessage()).data);
      EXPECT_EQ(j["type"], "tcp_close");
      closed.insert(j["stream_id"].get<std::string>());
    }
    EXPECT_EQ(closed, (std::set<std::string>{"a", "b", "c"}));
    // 1000 is the WebSocket status for a normal closure. It is looked at only after the three
    // closes have been read as messages, which shows that they came before the end of the channel.
    EXPECT_EQ(co_await conn->waitEnded(), 1000);
    co_await h.waitRunEnded();
    co_await echo.waitOpen(0);
  });
}

// Frames for `id`, `total` bytes in all, as a visitor pushing data would
// send them.
asio::awaitable<void> push(ServerConnection& conn, const std::string& id, size_t total) {
  const std::string chunk = frame(id, std::string(256 * 1024, 'p'));
  for (size_t sent = 0; sent < total; sent += 256 * 1024) co_await conn.sendBinary(chunk);
}

asio::awaitable<void> echoRoundTrip(ServerConnection& conn, const std::string& id) {
  co_await conn.sendBinary(frame(id, "beside"));
  EXPECT_EQ(co_await collect(conn, id, 6), "beside");
}

// A local service that stops reading holds up its own stream and nothing
// else: the read loop queues its frames and goes on, so another stream, a
// request and a ping are served while it is still stalled.
TEST(TCPRelayStalled, ALocalReaderThatStopsHoldsOnlyItsOwnStream) {
  Harness h;
  LocalTcpService stall(h.io, LocalTcpService::Mode::stall);
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalHttpService web(h.io, [](const SeenRequest&) { return CannedResponse{.body = "small"}; });
  h.configure({.localPort = web.port(),
               .localHost = "127.0.0.1",
               .tcpPorts = std::to_string(stall.port()) + "," + std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(openMsg("stalled", stall.port()));
    co_await conn->sendText(openMsg("moving", echo.port()));
    co_await conn->nextOfType("tcp_opened");
    co_await conn->nextOfType("tcp_opened");
    // Far more than the stalled connection's buffers take.
    co_await push(*conn, "stalled", 8 << 20);
    co_await Harness::sync(*conn);
    EXPECT_GT(h.client->queuedStreamBytes(), 1u << 20);

    co_await echoRoundTrip(*conn, "moving");
    co_await conn->sendText(R"({"type":"request","id":"r1","method":"GET","url":"/small"})");
    const auto answer = nlohmann::json::parse(co_await conn->nextOfType("response"));
    EXPECT_EQ(answer["status_code"], 200);
    EXPECT_EQ(h.client->liveTCPStreams(), 2u);
    EXPECT_EQ(conn->pending(), 0u);  // no "tcp_close": a stalled stream within its limits lives on
    co_await h.stop();
  });
}

// A stream whose local side falls too far behind ends alone, with
// "tcp_close" and a status line; its queued bytes are given back, and the
// channel and the other streams go on.
TEST(TCPRelayStalled, AStreamTooFarBehindEndsAlone) {
  struct Case {
    const char* name;
    uint64_t queueBytes;
    uint64_t budgetBytes;
    milliseconds stallLimit;
    const char* line;
  };
  const Case cases[] = {
      {"its own bound", 1 << 20, 256 << 20, milliseconds(60'000), "[TCP] 本地连接积压数据超过上限，已关闭该流"},
      {"the budget of all streams", 64 << 20, 1 << 20, milliseconds(60'000), "[TCP] 本地连接积压数据超过上限，已关闭该流"},
      {"no progress for the stall limit", 64 << 20, 256 << 20, milliseconds(200), "未读取数据，已关闭该流"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    LocalTcpService stall(h.io, LocalTcpService::Mode::stall);
    LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
    h.configure({.tcpPorts = std::to_string(stall.port()) + "," + std::to_string(echo.port())});
    h.client->streamLimits = StreamLimits{.queueBytes = c.queueBytes,
                                          .stallLimit = c.stallLimit,
                                          .budget = std::make_shared<MemoryBudget>(c.budgetBytes)};
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto conn = co_await h.server.nextConnection();
      co_await conn->sendText(openMsg("stalled", stall.port()));
      co_await conn->sendText(openMsg("moving", echo.port()));
      co_await conn->nextOfType("tcp_opened");
      co_await conn->nextOfType("tcp_opened");
      co_await stall.waitOpen(1);
      co_await push(*conn, "stalled", 8 << 20);
      EXPECT_EQ(co_await conn->nextOfType("tcp_close", milliseconds(10'000)), streamMsg("tcp_close", "stalled"));
      co_await h.out.waitFor(c.line);
      // The stalled connection was closed: once the service reads, it ends.
      stall.resume();
      co_await stall.waitOpen(0);
      EXPECT_EQ(h.client->queuedStreamBytes(), 0u);
      EXPECT_EQ(h.client->liveTCPStreams(), 1u);
      co_await echoRoundTrip(*conn, "moving");
      co_await h.stop();
    });
  }
}

// The local connect runs beside the read loop: frames that come while it is
// made wait for it in the stream's queue.
TEST(TCPRelayStalled, FramesThatComeWhileTheStreamConnectsWaitForIt) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  h.configure({.tcpPorts = std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(openMsg("s1", echo.port()));
    co_await conn->sendBinary(frame("s1", "early "));
    co_await conn->sendBinary(frame("s1", "bytes"));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "s1"));
    EXPECT_EQ(co_await collect(*conn, "s1", 11), "early bytes");
    co_await h.stop();
  });
}

}  // namespace
}  // namespace ferrowyn::testing
