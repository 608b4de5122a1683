// Throughput of one WebSocket pass-through: messages sent by the tunnel
// server as "ws_data", echoed by a local WebSocket service, and returned,
// beside the same echo service reached directly, in the same run. At most 32
// messages are in flight, so the pass-through's queue of 64 never drops.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "client/tunnel_client.h"
#include "support/local_ws_service.h"
#include "support/test_tunnel_server.h"

using namespace ferrowyn;
using namespace ferrowyn::testing;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// A message that was dropped would never come back, and the loops here count replies, so a wider
// window could leave them waiting. Both measurements share it, which keeps the ratio fair.
constexpr int kWindow = 32;

struct Figures {
  double messagesPerSecond;
  double mbPerSecond;  // payload bytes, one way
};

// MB means 10^6 bytes, and an echoed payload counts once, not twice: 20000 messages of 100 bytes
// in 2 s give 10000 messages/s and 1.0 MB/s.
Figures figures(int messages, size_t size, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return {messages / s, messages * size / 1e6 / s};
}

// The test server and the echo service share the calling thread through serverIO, while the client
// runs on a thread of its own. The coroutine writes `result` on the calling thread, so it needs no
// lock.
Figures throughTunnel(int messages, size_t size) {
  asio::io_context serverIO, clientIO;
  TestTunnelServer server(serverIO);
  server.setCompression(false);
  LocalWsService echo(serverIO, {});
  auto client = NewTunnelClient(clientIO.get_executor(), TunnelClientOptions{.Server = server.address(),
                                                                             .Key = "bench-key-123",
                                                                             .LocalPort = echo.port(),
                                                                             .LocalHost = "127.0.0.1",
                                                                             .P2P = false,
                                                                             .P2PPort = 0,
                                                                             .print = [](std::string_view) {}});
  auto ctx = std::make_shared<CancelContext>(clientIO.get_executor());
  asio::co_spawn(clientIO, client->Run(ctx), asio::detached);
  std::thread clientThread([&] { clientIO.run(); });

  Figures result{};
  asio::co_spawn(
      serverIO,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(std::chrono::seconds(5));
        // The stream must be open before any data is sent on it; the reply awaited for the upgrade
        // has the type "tcp_opened".
        co_await conn->sendText(R"({"type":"ws_upgrade","stream_id":"b","url":"/"})");
        co_await conn->nextOfType("tcp_opened");
        // Built once, before the clock starts, so encoding it is not timed. Base64 swells 65536
        // bytes to 87384 characters, but the figures count the raw size.
        const std::string message = nlohmann::json{{"type", "ws_data"},
                                                   {"stream_id", "b"},
                                                   {"msg_type", 2},
                                                   {"data", base64Encode(std::string(size, 'x'))}}
                                        .dump();
        const auto start = Clock::now();
        int sent = 0, received = 0;
        while (received < messages) {
          // The first pass sends 32 messages; after that each reply frees room for one more, until
          // all are sent and the outer loop only drains.
          while (sent < messages && sent - received < kWindow) {
            co_await conn->sendText(message);
            ++sent;
          }
          co_await conn->nextMessage(std::chrono::seconds(10));
          ++received;
        }
        result = figures(messages, size, Clock::now() - start);
        // Closing runs on clientIO because the client lives on that thread. Nothing stops clientIO
        // directly: its run() returns, and the join below with it, once the client has no work
        // left.
        asio::co_spawn(
            clientIO,
            [client, ctx]() -> asio::awaitable<void> {
              co_await client->Close();
              ctx->cancel();
            },
            asio::detached);
        echo.stop();
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        // Ends run() even if the server or the echo service still has operations pending.
        serverIO.stop();
      });
  serverIO.run();
  clientThread.join();
  return result;
}

Figures direct(int messages, size_t size) {
  asio::io_context echoIO, io;
  LocalWsService echo(echoIO, {});
  // Keeps echoIO.run() from returning should it ever be out of work before the end.
  auto guard = asio::make_work_guard(echoIO);
  std::thread echoThread([&] { echoIO.run(); });
  Figures result{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        websocket::stream<beast::tcp_stream> ws(io);
        co_await beast::get_lowest_layer(ws).async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port()), use_awaitable);
        co_await ws.async_handshake("127.0.0.1", "/", use_awaitable);
        ws.binary(true);
        const std::string payload(size, 'x');
        // The reader runs beside the writer, as the tunnel's two directions do.
        int received = 0;
        const auto start = Clock::now();
        // Used as a signal, not a clock: it expires at the largest time point, so the reader's
        // cancel() is what ends a wait on it.
        asio::steady_timer readerDone(io, asio::steady_timer::time_point::max());
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              beast::flat_buffer buf;
              for (; received < messages; ++received) {
                // async_read appends to the buffer, which would otherwise grow with every message.
                buf.clear();
                co_await ws.async_read(buf, use_awaitable);
              }
              readerDone.cancel();
            },
            asio::detached);
        for (int sent = 0; sent < messages;) {
          // Both coroutines run on the one thread of `io`, so `received` can be a plain int, but
          // the writer must suspend for the reader to advance it.
          if (sent - received >= kWindow) {
            asio::steady_timer t(io, std::chrono::microseconds(20));
            co_await t.async_wait(use_awaitable);
            continue;
          }
          co_await ws.async_write(asio::buffer(payload), use_awaitable);
          ++sent;
        }
        // Waiting here also keeps alive the locals that the reader holds by reference. as_tuple
        // turns the cancellation into a value instead of an exception.
        co_await readerDone.async_wait(as_tuple(use_awaitable));
        result = figures(messages, size, Clock::now() - start);
        beast::get_lowest_layer(ws).close();
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  asio::post(echoIO, [&] { echo.stop(); });
  guard.reset();
  echoIO.stop();
  echoThread.join();
  return result;
}

}  // namespace

int main() {
  std::printf("%-26s %14s %10s %14s %10s %8s\n", "WS pass-through (echo)", "tunnel msg/s", "MB/s", "direct msg/s", "MB/s",
              "ratio");
  for (const auto& [size, messages] : {std::pair<size_t, int>{100, 20000}, {64 * 1024, 2000}}) {
    const Figures t = throughTunnel(messages, size);
    const Figures d = direct(messages, size);
    // Any size other than 100 gets the 64 KiB label, so a new pair above needs a change here too.
    const std::string label = size == 100 ? "100-byte messages" : "64 KiB messages";
    std::printf("%-26s %14.0f %10.1f %14.0f %10.1f %8.2f\n", label.c_str(), t.messagesPerSecond, t.mbPerSecond,
                d.messagesPerSecond, d.mbPerSecond, t.messagesPerSecond / d.messagesPerSecond);
  }
}
