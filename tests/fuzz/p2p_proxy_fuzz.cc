// The direct-access proxy's handling of what a visitor sends, through the
// code that serves real visitors: a proxy on loopback in front of a small
// local service; each input is written on a new visitor connection, whose
// sending side is then shut, and the proxy's answer is read to its end.
// Short time limits keep every input bounded.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "direct/p2p_proxy.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace std::chrono_literals;

// The local service: reads each request whole and answers it, keeping the
// connection while the proxy does.
asio::awaitable<void> serveLocal(tcp::socket s) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> req;
    req.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(s, buf, req, as_tuple(use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, 11);
    res.body() = std::string(req.get().target()) + "\n";
    res.keep_alive(req.get().keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, as_tuple(use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLocal(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serveLocal(std::move(s)), asio::detached);
  }
}

struct World {
  asio::io_context io;
  tcp::acceptor local{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<ferrowyn::P2PProxy> proxy;

  World() {
    asio::co_spawn(io, acceptLocal(local), asio::detached);
    ferrowyn::P2PProxySettings s;
    s.connectTimeout = s.headTimeout = s.keepAliveTimeout = s.visitorIdleTimeout = s.answerHeadTimeout =
        s.localIdleTimeout = 200ms;
    proxy = ferrowyn::NewP2PProxy(io.get_executor(), "127.0.0.1", 0, "127.0.0.1", local.local_endpoint().port(),
                                  "fuzz", s);
    if (proxy->Start()) std::abort();
  }
};

asio::awaitable<void> visit(uint16_t port, std::string input, bool& done) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, as_tuple(use_awaitable));
  if (!cec) {
    co_await asio::async_write(s, asio::buffer(input), as_tuple(use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> sink;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (ec) break;
    }
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives as long as the process
  bool done = false;
  asio::co_spawn(world->io, visit(world->proxy->boundPort(), std::string(reinterpret_cast<const char*>(data), size), done),
                 asio::detached);
  // Every wait of the proxy ends within its 200 ms limits; a visit that
  // takes far longer is a fault.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done) {
    world->io.run_one_for(100ms);
    if (std::chrono::steady_clock::now() > deadline) std::abort();
  }
  return 0;
}
