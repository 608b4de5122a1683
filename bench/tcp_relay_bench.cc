// Throughput of the TCP stream relay: bulk bytes from the tunnel server
// through the client into a local sink, over 1 and 64 parallel streams,
// beside a plain loopback TCP copy of the same bytes measured in the same run.
//
// The test tunnel server (and the sink) run on one thread, the client on
// another, as they would on separate machines' worth of cores.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "client/tunnel_client.h"
#include "support/local_tcp_service.h"
#include "support/test_tunnel_server.h"

using namespace ferrowyn;
using namespace ferrowyn::testing;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kTotalBytes = 256u << 20;
constexpr size_t kFramePayload = 64 * 1024;

double mbPerSecond(size_t bytes, Clock::duration d) {
  return bytes / 1e6 / std::chrono::duration<double>(d).count();
}

// Waits (polling, on the sink's thread) until the sink has taken `bytes`.
asio::awaitable<void> waitSink(LocalTcpService& sink, uint64_t bytes) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (sink.bytesReceived() < bytes) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(as_tuple(use_awaitable));
  }
}

// Through the tunnel: the server opens `streams` streams and pushes
// kTotalBytes / streams into each.
double throughTunnel(int streams, bool compression) {
  asio::io_context serverIO, clientIO;
  TestTunnelServer server(serverIO);
  server.setCompression(compression);
  LocalTcpService sink(serverIO, LocalTcpService::Mode::sink);
  auto client = NewTunnelClient(clientIO.get_executor(), server.address(), "bench-key-123", 8080, "127.0.0.1", false,
                                8080, std::to_string(sink.port()), false, "");
  client->print = [](std::string_view) {};
  auto ctx = std::make_shared<CancelContext>(clientIO.get_executor());
  asio::co_spawn(clientIO, client->Run(ctx), asio::detached);
  std::thread clientThread([&] { clientIO.run(); });

  double result = 0;
  asio::co_spawn(
      serverIO,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(std::chrono::seconds(5));
        for (int i = 0; i < streams; ++i) {
          co_await conn->sendText(R"({"type":"tcp_open","stream_id":"s)" + std::to_string(i) +
                                  R"(","local_port":)" + std::to_string(sink.port()) + "}");
          co_await conn->nextOfType("tcp_opened");
        }
        const size_t each = kTotalBytes / streams;
        std::string payload(kFramePayload, 'x');
        const auto start = Clock::now();
        for (size_t off = 0; off < each; off += kFramePayload) {
          for (int i = 0; i < streams; ++i) {
            const std::string id = "s" + std::to_string(i);
            co_await conn->sendBinary(std::string(1, static_cast<char>(id.size())) + id + payload);
          }
        }
        co_await waitSink(sink, each * streams);
        result = mbPerSecond(each * streams, Clock::now() - start);
        // The client's objects belong to its own thread.
        asio::co_spawn(
            clientIO,
            [client, ctx]() -> asio::awaitable<void> {
              co_await client->Close();
              ctx->cancel();
            },
            asio::detached);
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        serverIO.stop();
      });
  serverIO.run();
  clientThread.join();
  return result;
}

// The same bytes over plain loopback connections straight into the sink.
double plainCopy(int streams) {
  asio::io_context sinkIO, writerIO;
  LocalTcpService sink(sinkIO, LocalTcpService::Mode::sink);
  auto guard = asio::make_work_guard(sinkIO);
  std::thread sinkThread([&] { sinkIO.run(); });
  const size_t each = kTotalBytes / streams;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < streams; ++i) {
    socks.emplace_back(writerIO);
    socks.back().connect({asio::ip::make_address("127.0.0.1"), sink.port()});
    socks.back().set_option(tcp::no_delay(true));
  }
  std::string payload(kFramePayload, 'x');
  const auto start = Clock::now();
  for (auto& s : socks) {
    asio::co_spawn(
        writerIO,
        [&]() -> asio::awaitable<void> {
          for (size_t off = 0; off < each; off += kFramePayload)
            co_await asio::async_write(s, asio::buffer(payload), use_awaitable);
        },
        asio::detached);
  }
  writerIO.run();
  while (sink.bytesReceived() < each * streams) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double mbs = mbPerSecond(each * streams, Clock::now() - start);
  for (auto& s : socks) s.close();
  asio::post(sinkIO, [&] { sink.stop(); });
  guard.reset();
  sinkIO.stop();
  sinkThread.join();
  return mbs;
}

}  // namespace

int main() {
  std::printf("%-44s %12s %12s %8s\n", "TCP relay, server -> local sink, 256 MiB", "tunnel MB/s", "plain MB/s",
              "ratio");
  for (bool compression : {false, true}) {
    for (int streams : {1, 64}) {
      const double tunnel = throughTunnel(streams, compression);
      const double plain = plainCopy(streams);
      const std::string label = std::to_string(streams) + (streams == 1 ? " stream" : " streams") +
                                (compression ? ", permessage-deflate" : ", no compression");
      std::printf("%-44s %12.1f %12.1f %8.2f\n", label.c_str(), tunnel, plain, tunnel / plain);
    }
  }
}
