// Request forwarding: requests/s and latency (p50, p99) of "request"
// messages answered through the client by a local HTTP service, for 1 KiB
// and 1 MiB bodies with 1 and 64 requests in flight, beside the same load
// sent straight to the local service in the same run.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/tunnel_client.h"
#include "support/local_http_service.h"
#include "support/test_tunnel_server.h"

using namespace ferrowyn;
using namespace ferrowyn::testing;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using Micros = std::chrono::duration<double, std::micro>;

namespace {

struct Figures {
  double perSecond, p50, p99;  // latencies in milliseconds
};

// Takes latencies in microseconds and divides by 1000 to report milliseconds. A percentile is the
// sorted entry at the rank rounded down, without interpolation: for 3020 samples p99 reads index
// 2989. The list must not be empty, or size() - 1 would wrap around.
Figures summarise(std::vector<double> latencies, Clock::duration total) {
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))] / 1000; };
  return {latencies.size() / std::chrono::duration<double>(total).count(), at(0.5), at(0.99)};
}

// Totals for the loads in main: 3020 and 4280 requests for 1 KiB, 204 and 456 for 1 MiB, with 1
// and 64 in flight.
int requestsFor(size_t body, int inFlight) { return body > 4096 ? 200 + 4 * inFlight : 3000 + 20 * inFlight; }

// The tunnel server, the local service and the measuring coroutine share serverIO on the calling
// thread, while the client has clientIO and a thread of its own.
Figures throughTunnel(size_t body, int inFlight) {
  asio::io_context serverIO, clientIO;
  TestTunnelServer server(serverIO);
  server.setCompression(false);
  const std::string payload(body, 'x');
  LocalHttpService service(serverIO, [&](const SeenRequest&) {
    return CannedResponse{200, {{"Content-Type", "application/octet-stream"}}, payload};
  });
  auto client = NewTunnelClient(clientIO.get_executor(), server.address(), "bench-key-123", service.port(), "127.0.0.1",
                                false, 0, "", false, "");
  client->print = [](std::string_view) {};
  auto ctx = std::make_shared<CancelContext>(clientIO.get_executor());
  asio::co_spawn(clientIO, client->Run(ctx), asio::detached);
  // Run was spawned before this thread starts, so run() finds work and does not return at once.
  std::thread clientThread([&] { clientIO.run(); });

  Figures result{};
  asio::co_spawn(
      serverIO,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await server.nextConnection(std::chrono::seconds(5));
        const int total = requestsFor(body, inFlight);
        // Send time of each unanswered request by id; its size is the number in flight.
        std::map<std::string, Clock::time_point> started;
        std::vector<double> latencies;
        int sent = 0;
        const auto begin = Clock::now();
        while (static_cast<int>(latencies.size()) < total) {
          // Tops the window up before waiting. With 64 in flight the first pass sends 64 requests,
          // then each finished answer makes room for one more; with 1, each request waits for the
          // previous answer.
          while (sent < total && static_cast<int>(started.size()) < inFlight) {
            const std::string id = "r" + std::to_string(sent++);
            started[id] = Clock::now();
            co_await conn->sendText(R"({"type":"request","id":")" + id + R"(","method":"GET","url":"/b","routing_mode":"direct"})");
          }
          const Frame f = co_await conn->nextMessage(std::chrono::seconds(30));
          const auto m = nlohmann::json::parse(f.data);
          const std::string type = m.value("type", "");
          // An answer ends with either of these two types. Anything else is skipped without
          // freeing a slot, so a latency runs to the end of the answer.
          if (type != "response" && type != "response_end") continue;
          const auto it = started.find(m.value("id", ""));
          latencies.push_back(Micros(Clock::now() - it->second).count());
          started.erase(it);
        }
        result = summarise(std::move(latencies), Clock::now() - begin);
        // Closing runs on clientIO, the context the client itself uses, and lets that context run
        // out of work so that the join below can return.
        asio::co_spawn(
            clientIO,
            [client, ctx]() -> asio::awaitable<void> {
              co_await client->Close();
              ctx->cancel();
            },
            asio::detached);
        service.stop();
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        // Ends run() even if the server still has operations pending.
        serverIO.stop();
      });
  serverIO.run();
  clientThread.join();
  return result;
}

Figures direct(size_t body, int inFlight) {
  asio::io_context serviceIO, io;
  const std::string payload(body, 'x');
  LocalHttpService service(serviceIO, [&](const SeenRequest&) {
    return CannedResponse{200, {{"Content-Type", "application/octet-stream"}}, payload};
  });
  // Keeps run() from returning while the service has nothing to do.
  auto guard = asio::make_work_guard(serviceIO);
  std::thread serviceThread([&] { serviceIO.run(); });
  const int total = requestsFor(body, inFlight);
  std::vector<double> latencies;
  // Shared by the coroutines without a lock because io runs on one thread. No co_await separates
  // the test from the increment, so exactly total requests are sent.
  int next = 0;
  const auto begin = Clock::now();
  for (int w = 0; w < inFlight; ++w) {
    // One keep-alive connection per request in flight.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          beast::tcp_stream stream(io);
          co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()),
                                        use_awaitable);
          // Outlives the loop because a read may leave bytes in it that belong to the next
          // response.
          beast::flat_buffer buf;
          while (next < total) {
            ++next;
            http::request<http::empty_body> req{http::verb::get, "/b", 11};
            req.set(http::field::host, "127.0.0.1");
            // Connecting falls outside the latencies but inside the total time, since begin is
            // taken before the coroutines start.
            const auto start = Clock::now();
            co_await http::async_write(stream, req, use_awaitable);
            http::response_parser<http::string_body> parser;
            parser.body_limit(64 << 20);
            co_await http::async_read(stream, buf, parser, use_awaitable);
            latencies.push_back(Micros(Clock::now() - start).count());
          }
        },
        asio::detached);
  }
  io.run();
  const Figures f = summarise(std::move(latencies), Clock::now() - begin);
  asio::post(serviceIO, [&] { service.stop(); });
  guard.reset();
  serviceIO.stop();
  serviceThread.join();
  return f;
}

}  // namespace

int main() {
  std::printf("%-22s %10s %8s %8s %10s %8s %8s %7s\n", "HTTP forwarding", "tunnel r/s", "p50 ms", "p99 ms", "direct r/s",
              "p50 ms", "p99 ms", "ratio");
  // The two measurements run one after the other, so they don't compete for the processor. A ratio
  // of 0.25 means the tunnel handled a quarter of the direct rate.
  for (const size_t body : {size_t{1024}, size_t{1} << 20}) {
    for (const int inFlight : {1, 64}) {
      const Figures t = throughTunnel(body, inFlight);
      const Figures d = direct(body, inFlight);
      // Any size other than 1024 is labelled 1 MiB, so a new body size needs its own label here.
      const std::string label = std::string(body == 1024 ? "1 KiB" : "1 MiB") + ", " + std::to_string(inFlight) + " in flight";
      std::printf("%-22s %10.0f %8.2f %8.2f %10.0f %8.2f %8.2f %7.2f\n", label.c_str(), t.perSecond, t.p50, t.p99,
                  d.perSecond, d.p50, d.p99, t.perSecond / d.perSecond);
    }
  }
}
