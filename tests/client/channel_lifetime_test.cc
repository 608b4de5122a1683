// What the client starts belongs to a channel or to the client, and ends with
// its owner: streams and pass-throughs with their channel, whatever the read
// loop waits for with the channel, everything with Close; an exception in a
// handler ends only that handler.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/client_harness.h"
#include "support/local_http_service.h"
#include "support/local_tcp_service.h"
#include "support/local_ws_service.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;
using tcp = asio::ip::tcp;

constexpr const char* kWelcome =
    R"({"type":"connected","public_url":"http://t.example/abc","tunnel_code":"abc","client_ip":"203.0.113.7"})";

std::string frame(const std::string& id, std::string_view payload) {
  return std::string(1, static_cast<char>(id.size())) + id + std::string(payload);
}

std::string openMsg(const std::string& id, int port) {
  return nlohmann::json{{"type", "tcp_open"}, {"stream_id", id}, {"local_port", port}}.dump();
}

std::string upgradeMsg(const std::string& id) {
  return nlohmann::json{{"type", "ws_upgrade"}, {"stream_id", id}, {"url", "/ws"}}.dump();
}

std::string streamMsg(const char* type, const std::string& id) {
  return "{\"stream_id\":\"" + id + "\",\"type\":\"" + type + "\"}\n";
}

// Short waits between connections, so that a reconnection shows at once.
void quickReconnect(Harness& h) {
  h.client->timing.backoffBase = milliseconds(10);
  h.client->timing.backoffJitterMs = 1;
}

TEST(ChannelLifetime, StreamsAndPassThroughsEndWithTheirChannel) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalWsService ws(h.io, {});
  h.configure({.localPort = ws.port(), .localHost = "127.0.0.1", .tcpPorts = std::to_string(echo.port())});
  quickReconnect(h);
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto first = co_await h.server.nextConnection();
    co_await first->sendText(openMsg("s1", echo.port()));
    EXPECT_EQ((co_await first->nextMessage()).data, streamMsg("tcp_opened", "s1"));
    co_await first->sendText(upgradeMsg("w1"));
    EXPECT_EQ((co_await first->nextMessage()).data, streamMsg("tcp_opened", "w1"));
    co_await echo.waitOpen(1);

    // The channel drops while both are idle: their local connections close,
    // and nothing of them reaches the next channel.
    first->drop();
    co_await echo.waitOpen(0);
    auto second = co_await h.server.nextConnection();
    co_await ws.waitOpen(0);
    EXPECT_EQ(h.client->liveTCPStreams(), 0u);
    EXPECT_EQ(h.client->livePassThroughs(), 0u);
    // The server may give the same ids to new visitors: old frames and data
    // under them find nothing.
    co_await second->sendBinary(frame("s1", "for a new visitor"));
    co_await second->sendText(R"({"type":"ws_data","stream_id":"w1","msg_type":1,"data":"aGk="})");
    co_await Harness::sync(*second);
    EXPECT_EQ(second->pending(), 0u);
    EXPECT_EQ(echo.bytesReceived(), 0u);
    co_await h.stop();
  });
}

TEST(ChannelLifetime, ASecondOpenForALiveIdReplacesTheStreamSilently) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  LocalWsService ws(h.io, {});
  h.configure({.localPort = ws.port(), .localHost = "127.0.0.1", .tcpPorts = std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    for (int round = 0; round < 2; ++round) {
      co_await conn->sendText(openMsg("s1", echo.port()));
      // No "tcp_close" for the replaced stream: the id names the new one.
      EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "s1"));
    }
    co_await echo.waitOpen(1);
    EXPECT_EQ(echo.accepted(), 2);
    co_await conn->sendBinary(frame("s1", "once"));
    Frame back = co_await conn->nextMessage();
    EXPECT_EQ(back.data, frame("s1", "once"));

    for (int round = 0; round < 2; ++round) {
      co_await conn->sendText(upgradeMsg("w1"));
      EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "w1"));
    }
    co_await ws.waitOpen(1);
    co_await Harness::sync(*conn);
    EXPECT_EQ(conn->pending(), 0u);
    EXPECT_EQ(h.client->livePassThroughs(), 1u);
    co_await h.stop();
  });
}

// A listener that accepts nothing and whose queue is full: a connection
// attempt to it hangs (the system drops the SYNs).
struct FullListener {
  explicit FullListener(asio::io_context& io) : acceptor(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(0);
    // The first attempts fill the queue; later ones (and the client's) hang.
    for (auto& s : fillers) {
      s = std::make_unique<tcp::socket>(io);
      s->async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
    }
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
  std::array<std::unique_ptr<tcp::socket>, 4> fillers;
};

// What may wait for ever on a channel: a stream's write to a local
// connection that does not read, a local connect that hangs, the
// direct-path negotiation (which holds the read loop). When the read
// deadline ends the channel, each ends with it and the client reconnects.
TEST(ChannelLifetime, TheReadDeadlineEndsWhateverHoldsTheReadLoop) {
  enum class Hold { localWrite, localConnect, negotiation };
  for (Hold hold : {Hold::localWrite, Hold::localConnect, Hold::negotiation}) {
    SCOPED_TRACE(static_cast<int>(hold));
    Harness h;
    LocalTcpService stall(h.io, LocalTcpService::Mode::stall);
    // Only where it is needed: under Wine the attempts that fill its queue can
    // hold up the client's first connection.
    std::optional<FullListener> full;
    if (hold == Hold::localConnect) full.emplace(h.io);
    // An SSDP search that nobody answers, for as long as a minute.
    asio::ip::udp::socket silent(h.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    h.configure({.tcpPorts = std::to_string(stall.port()) + (full ? "," + std::to_string(full->port()) : "")});
    if (hold == Hold::negotiation) {
      h.client = NewTunnelClient(h.io.get_executor(), TunnelClientOptions{.Server = h.server.address(),
                                                                          .Key = "k-0123456789",
                                                                          .LocalPort = 8080,
                                                                          .LocalHost = "127.0.0.1",
                                                                          .P2P = true,
                                                                          .P2PPort = 0,
                                                                          .print = h.out.printer()});
      auto& s = h.client->p2pSettings;
      s.discovery.ipv4RouteProbe = "127.0.0.1";
      s.discovery.ipv6RouteProbe = "::1";
      s.upnp.ssdpGroup = "127.0.0.1";
      s.upnp.ssdpPort = silent.local_endpoint().port();
      s.upnp.ssdpDeadline = std::chrono::seconds(60);
    }
    quickReconnect(h);
    h.client->timing.readDeadline = milliseconds(400);
    // Frames of 256 KiB, deflated and inflated by a sanitizer's build, can
    // take longer between two messages than that deadline.
    h.server.setCompression(false);
    h.start();
    runCo(h.io, [&]() -> asio::awaitable<void> {
      auto first = co_await h.server.nextConnection();
      if (hold == Hold::localWrite) {
        co_await first->sendText(openMsg("s1", stall.port()));
        EXPECT_EQ((co_await first->nextMessage()).data, streamMsg("tcp_opened", "s1"));
        // More than the stalled connection's buffers take, less than the
        // stream's bound: its writer waits in a local write that never ends
        // by itself, and the read loop goes on.
        const std::string chunk = frame("s1", std::string(256 << 10, 'x'));
        // (Beyond what the kernel may take into the socket's send buffer, which
        // grows to 4 MiB.)
        for (int i = 0; i < 24; ++i) co_await first->sendBinary(chunk);
        co_await Harness::sync(*first);
        EXPECT_GT(h.client->queuedStreamBytes(), 0u);
      } else if (hold == Hold::localConnect) {
        co_await first->sendText(openMsg("s2", full->port()));
      } else {
        co_await first->sendText(kWelcome);
        co_await h.out.waitFor("[P2P] 尝试 UPnP IPv4 端口映射...");
      }
      // Well before the 10 s connect limit and the 60 s SSDP wait.
      auto second = co_await h.server.nextConnection(std::chrono::seconds(3));
      EXPECT_EQ(h.client->liveTCPStreams(), 0u);
      if (hold == Hold::localWrite) {
        // The writer's connection was closed: once the service reads, it ends.
        stall.resume();
        co_await stall.waitOpen(0);
        EXPECT_EQ(h.client->queuedStreamBytes(), 0u);
      }
      co_await h.stop();
    });
  }
}

TEST(ChannelLifetime, CloseEndsEveryTaskAndRunReturnsLast) {
  Harness h;
  LocalTcpService echo(h.io, LocalTcpService::Mode::echo);
  // A local service that never answers: a request and a WebSocket handshake
  // to it stay in flight until Close ends them.
  LocalHttpService never(h.io, [](const SeenRequest&) { return CannedResponse{.behaviour = CannedResponse::Behaviour::hang}; });
  h.configure({.localPort = never.port(), .localHost = "127.0.0.1", .tcpPorts = std::to_string(echo.port())});
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(openMsg("s1", echo.port()));
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_opened", "s1"));
    co_await conn->sendText(upgradeMsg("w1"));
    co_await conn->sendText(R"({"type":"request","id":"r1","method":"GET","url":"/slow"})");
    co_await Harness::sync(*conn);
    EXPECT_GE(h.client->runningTasks(), 3u);  // the relay, the pass-through, the request

    co_await h.client->Close();
    h.ctx->cancel();
    co_await h.waitRunEnded(std::chrono::milliseconds(3000));
    EXPECT_EQ(h.client->runningTasks(), 0u);
    co_await echo.waitOpen(0);
    // The stream's "tcp_close" went out before the close frame; nothing after it.
    EXPECT_EQ((co_await conn->nextMessage()).data, streamMsg("tcp_close", "s1"));
    EXPECT_EQ(co_await conn->waitEnded(), 1000);
    EXPECT_EQ(conn->pending(), 0u);
  });
}

TEST(ChannelLifetime, AnExceptionInAHandlerIsReportedOnceAndTheChannelGoesOn) {
  Harness h;
  // A handler that throws: here its status line cannot be printed.
  const Printer capture = h.out.printer();
  h.client->print = [capture](std::string_view line) {
    if (line.find("[子域名] localhost") != std::string_view::npos) throw std::runtime_error("printer broke");
    capture(line);
  };
  h.start();
  runCo(h.io, [&]() -> asio::awaitable<void> {
    auto conn = co_await h.server.nextConnection();
    co_await conn->sendText(
        R"({"type":"subdomain_registered","subdomain":"a","local_port":8080,"subdomain_url":"http://a.t.example"})");
    co_await Harness::sync(*conn);
    co_await h.out.waitFor("  [错误] 处理消息 subdomain_registered 失败: printer broke\n");
    co_await conn->sendText(R"({"type":"error","message":"still here"})");
    co_await h.out.waitFor("  [错误] still here\n");
    EXPECT_EQ(h.server.accepted(), 1);
    EXPECT_FALSE(conn->ended());
    co_await h.stop();
  });
}

}  // namespace
}  // namespace ferrowyn::testing
