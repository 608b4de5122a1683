#include "support/local_ws_service.h"

#include "support/co_test.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ferrowyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

struct LocalWsService::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Options o) : acceptor(io), options(std::move(o)), resumed(io), changed(io.get_executor()) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    // A paused service should push back soon: a small receive buffer keeps
    // the bytes in flight few.
    if (options.paused) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buf, req, as_tuple(use_awaitable));
    if (rec) co_return;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req.base()) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    seen.push_back(std::move(headers));
    targetList.emplace_back(req.target());
    if (options.refuse) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.body() = "no";
      res.prepare_payload();
      co_await http::async_write(stream, res, as_tuple(use_awaitable));
      stream.close();
      co_return;
    }
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    conns.push_back(ws);
    if (!options.subprotocolFields.empty())
      ws->set_option(websocket::stream_base::decorator([fields = options.subprotocolFields](websocket::response_type& res) {
        for (const auto& f : fields) res.insert(http::field::sec_websocket_protocol, f);
      }));
    auto [aec] = co_await ws->async_accept(req, as_tuple(use_awaitable));
    if (aec) co_return;
    ++openCount;
    changed.notify();
    struct Ended {
      Impl* i;
      ~Ended() {
        --i->openCount;
        i->changed.notify();
      }
    } ended{this};
    if (!options.greeting.empty()) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(options.greeting), as_tuple(use_awaitable));
    }
    while (options.paused && !isResumed) {
      resumed.expires_at(asio::steady_timer::time_point::max());
      co_await resumed.async_wait(as_tuple(use_awaitable));
    }
    beast::flat_buffer msg;
    for (int n = 0;; ++n) {
      if (n == options.closeAfter) {
        co_await ws->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
        co_return;
      }
      msg.clear();
      auto [ec, bytes] = co_await ws->async_read(msg, as_tuple(use_awaitable));
      if (ec) co_return;
      const std::string ack = "ack:" + std::to_string(msg.size());
      ws->text(options.ackOnly || ws->got_text());
      auto [wec, wn] = options.ackOnly ? co_await ws->async_write(asio::buffer(ack), as_tuple(use_awaitable))
                                       : co_await ws->async_write(msg.data(), as_tuple(use_awaitable));
      if (wec) co_return;
      ++echoedCount;
    }
  }

  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& c : conns) beast::get_lowest_layer(*c).close();
  }

  tcp::acceptor acceptor;
  Options options;
  uint16_t port = 0;
  asio::steady_timer resumed;
  bool isResumed = false;
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> conns;
  std::vector<std::vector<std::pair<std::string, std::string>>> seen;
  std::vector<std::string> targetList;
  int openCount = 0;
  Notifier changed;  // every open and every end
  uint64_t echoedCount = 0;
};

LocalWsService::LocalWsService(asio::io_context& io, Options options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
  asio::co_spawn(io, impl_->acceptLoop(), asio::detached);
}
LocalWsService::~LocalWsService() { impl_->stop(); }
uint16_t LocalWsService::port() const { return impl_->port; }
const std::vector<std::vector<std::pair<std::string, std::string>>>& LocalWsService::handshakes() const {
  return impl_->seen;
}
std::vector<std::string> LocalWsService::targets() const { return impl_->targetList; }
int LocalWsService::open() const { return impl_->openCount; }

asio::awaitable<void> LocalWsService::waitOpen(int n, std::chrono::milliseconds within) {
  auto impl = impl_;
  const auto deadline = Clock::now() + within;
  while (impl->openCount != n) {
    if (Clock::now() >= deadline)
      throw std::runtime_error("local WebSocket service: " + std::to_string(impl->openCount) +
                               " connections open, expected " + std::to_string(n));
    co_await impl->changed.wait(deadline);
  }
}
uint64_t LocalWsService::echoed() const { return impl_->echoedCount; }
void LocalWsService::resume() {
  impl_->isResumed = true;
  impl_->resumed.cancel();
}
void LocalWsService::stop() { impl_->stop(); }

}  // namespace ferrowyn::testing
