#include "support/local_http_service.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>

namespace ferrowyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return "";
}

bool SeenRequest::has(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
  return false;
}

std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct LocalHttpService::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Handler h)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        handler(std::move(h)) {}

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      ++connectionCount;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      conns.push_back(s);
      asio::co_spawn(acceptor.get_executor(), serve(s), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    for (;;) {
      // Uploads of any size.
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(*s, buf, parser, as_tuple(use_awaitable));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req.base()) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      seen_.push_back(seen);
      CannedResponse r = handler(seen);
      if (r.behaviour == CannedResponse::Behaviour::hang) {
        co_await holdOpen(*s);
        co_return;
      }
      if (r.behaviour == CannedResponse::Behaviour::garbage) {
        co_await asio::async_write(*s, asio::buffer(std::string("SSH-2.0-not-http\r\n\r\n")), as_tuple(use_awaitable));
        s->close(ec);
        co_return;
      }
      std::string body = r.body;
      bool gzipped = false;
      if (r.gzipWhenAsked && seen.header("Accept-Encoding").find("gzip") != std::string::npos) {
        body = gzipBytes(body);
        gzipped = true;
      }
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
      for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
      if (gzipped) head += "Content-Encoding: gzip\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      const bool partial = r.behaviour == CannedResponse::Behaviour::hangInBody ||
                           r.behaviour == CannedResponse::Behaviour::closeInBody;
      const std::string wire = head + (seen.method == "HEAD" ? "" : partial ? body.substr(0, body.size() / 2) : body);
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(wire), as_tuple(use_awaitable));
      if (wec) co_return;
      if (r.behaviour == CannedResponse::Behaviour::hangInBody) {
        co_await holdOpen(*s);
        co_return;
      }
      if (r.behaviour == CannedResponse::Behaviour::closeInBody) {
        s->close(wec);
        co_return;
      }
    }
  }

  // Keeps the connection open without answering, until the peer goes.
  asio::awaitable<void> holdOpen(tcp::socket& s) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
      if (ec) co_return;
    }
  }

  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& c : conns) c->close(ec);
  }

  tcp::acceptor acceptor;
  uint16_t port;
  Handler handler;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<SeenRequest> seen_;
  int connectionCount = 0;
};

LocalHttpService::LocalHttpService(asio::io_context& io, Handler handler)
    : impl_(std::make_shared<Impl>(io, std::move(handler))) {
  asio::co_spawn(io, impl_->acceptLoop(), asio::detached);
}
LocalHttpService::~LocalHttpService() { impl_->stop(); }
uint16_t LocalHttpService::port() const { return impl_->port; }
const std::vector<SeenRequest>& LocalHttpService::requests() const { return impl_->seen_; }
int LocalHttpService::connections() const { return impl_->connectionCount; }
void LocalHttpService::stop() { impl_->stop(); }

}  // namespace ferrowyn::testing
