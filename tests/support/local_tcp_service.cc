#include "support/local_tcp_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <vector>

#include "support/co_test.h"

namespace ferrowyn::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

struct LocalTcpService::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Mode m, std::string g)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        mode(m),
        greeting(std::move(g)),
        changed(io.get_executor()) {
    // A service that never reads should push back soon: a small receive
    // buffer (inherited by accepted connections) bounds what the system
    // takes for it.
    if (m == Mode::stall) acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      ++acceptedCount;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      conns.push_back(s);
      asio::co_spawn(acceptor.get_executor(), serve(s), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    auto self = shared_from_this();
    ++openCount;
    changed.notify();
    struct Ended {
      Impl* i;
      ~Ended() {
        --i->openCount;
        i->changed.notify();
      }
    } ended{this};
    if (mode == Mode::stall && !resumed) {
      // Holds the connection without reading until it fails, stop(), or
      // resume(), which cancels the wait and makes it a sink.
      co_await s->async_wait(tcp::socket::wait_error, as_tuple(use_awaitable));
      if (!resumed) co_return;
    }
    if (mode == Mode::greet || mode == Mode::greetAndClose) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(greeting), as_tuple(use_awaitable));
      if (ec || mode == Mode::greetAndClose) {
        s->close(ec);
        co_return;
      }
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) break;
      received += n;
      if (mode == Mode::sink || mode == Mode::stall) continue;
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), as_tuple(use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    s->close(ignored);
  }

  void resume() {
    resumed = true;
    boost::system::error_code ec;
    for (auto& c : conns) c->cancel(ec);
  }

  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& c : conns) c->close(ec);
  }

  tcp::acceptor acceptor;
  uint16_t port;
  Mode mode;
  std::string greeting;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  int acceptedCount = 0, openCount = 0;
  bool resumed = false;  // a stalling service reads (and drops) from now on
  Notifier changed;  // every open and every end
  std::atomic<uint64_t> received = 0;  // read by benchmarks from another thread
};

LocalTcpService::LocalTcpService(asio::io_context& io, Mode mode, std::string greeting)
    : impl_(std::make_shared<Impl>(io, mode, std::move(greeting))) {
  asio::co_spawn(io, impl_->acceptLoop(), asio::detached);
}
LocalTcpService::~LocalTcpService() { impl_->stop(); }
uint16_t LocalTcpService::port() const { return impl_->port; }
int LocalTcpService::accepted() const { return impl_->acceptedCount; }
int LocalTcpService::open() const { return impl_->openCount; }
uint64_t LocalTcpService::bytesReceived() const { return impl_->received; }
void LocalTcpService::stop() { impl_->stop(); }
void LocalTcpService::resume() { impl_->resume(); }

asio::awaitable<void> LocalTcpService::waitOpen(int n, std::chrono::milliseconds within) {
  auto impl = impl_;
  const auto deadline = Clock::now() + within;
  while (impl->openCount != n) {
    if (Clock::now() >= deadline)
      throw std::runtime_error("local TCP service: " + std::to_string(impl->openCount) + " connections open, expected " +
                               std::to_string(n));
    co_await impl->changed.wait(deadline);
  }
}

}  // namespace ferrowyn::testing
