// The server: its two listeners, the control channel's handshake with the
// key check, and the one current session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "base/output.h"
#include "devserver/server.h"

namespace ferrowyn::devserver {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::chrono::seconds kHandshakeLimit{10};
// How long stop() waits for the tasks to end by themselves, and again for
// the cancelled ones.
constexpr std::chrono::milliseconds kStopTasksLimit{500};
// Above the largest message the client sends in normal work (a TCP frame of
// 256 KiB, a chunk of 128 KiB in base64) and room for large WebSocket
// messages; a bound all the same.
constexpr uint64_t kControlMessageLimit = 256ull << 20;

asio::awaitable<void> writeRefusal(beast::tcp_stream& stream, unsigned version, http::status status,
                                   std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  stream.expires_after(kHandshakeLimit);
  co_await http::async_write(stream, res, as_tuple(use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

asio::awaitable<void> Server::refuseOccupied(websocket::stream<beast::tcp_stream>& ws, const std::string& clientIP) {
  say("refused a control connection from " + clientIP + ": the tunnel is occupied");
  // The closing handshake is bounded by the handshake limit set on `ws`.
  co_await ws.async_close(websocket::close_reason(msg::kCloseOccupied), as_tuple(use_awaitable));
}

std::shared_ptr<DevServer> DevServer::create(asio::io_context& io, DevOptions options) {
  return std::make_shared<Server>(io, std::move(options));
}

Server::Server(asio::io_context& io, DevOptions options)
    : ex_(io.get_executor()),
      opts_(std::move(options)),
      tasks_(ex_, [this](std::string_view what) { say("internal error: " + std::string(what)); }) {}

void Server::say(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeAndFlush(stdout, text);
}

std::shared_ptr<tcp::acceptor> Server::listenOn(uint16_t port, std::string& error) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(opts_.listen, ec);
  if (ec) {
    error = "invalid listen address " + opts_.listen;
    return nullptr;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(ex_);
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  error = "cannot listen on " + joinHostPort(opts_.listen, port) + ": " + ec.message();
  return nullptr;
}

std::string Server::open() {
  std::string error;
  control_ = listenOn(opts_.port, error);
  if (!control_) return error;
  visitor_ = listenOn(opts_.httpPort, error);
  if (!visitor_) return error;
  controlPort_ = control_->local_endpoint().port();
  httpPort_ = visitor_->local_endpoint().port();
  say("control ws://" + address(controlPort_) + "/ws");
  say("visitors " + publicURL());
  auto self = shared_from_this();
  spawn(acceptControl(control_));
  spawn(acceptVisitors(self, visitor_, false, {}));
  return "";
}

asio::awaitable<std::optional<tcp::socket>> acceptNext(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (!acceptor.is_open()) co_return std::nullopt;
    if (!ec) co_return std::move(sock);
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(as_tuple(use_awaitable));
  }
}

asio::awaitable<void> Server::acceptControl(std::shared_ptr<tcp::acceptor> acceptor) {
  while (auto sock = co_await acceptNext(*acceptor)) spawn(serveControl(std::move(*sock)));
}

asio::awaitable<void> Server::serveControl(tcp::socket sock) {
  auto self = shared_from_this();
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  const auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  std::string clientIP = peer.address().to_string();
  if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
    clientIP = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string();

  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(kHandshakeLimit);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(4096);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  if (rec) co_return;
  http::request<http::string_body> req = parser.release();
  const std::string_view target = req.target();

  if (targetPath(target) != "/ws") {
    co_await writeRefusal(stream, req.version(), http::status::not_found, "not found\n");
    co_return;
  }
  if (!controlKeyMatches(target, opts_.key)) {
    say("refused a control connection from " + clientIP + ": wrong key");
    co_await writeRefusal(stream, req.version(), http::status::unauthorized, "unauthorized\n");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await writeRefusal(stream, req.version(), http::status::bad_request, "expected a WebSocket upgrade\n");
    co_return;
  }

  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // No per-message compression: it would cost more than it saves on loopback.
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = kHandshakeLimit;  // also bounds the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(kControlMessageLimit);
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (aec || stopping_) co_return;

  // A newcomer with the key takes the tunnel only from a client that no
  // longer answers: a live one keeps it, and the newcomer is told that it
  // is occupied (the client then waits 30 s or more before it tries
  // again), so two clients with one key cannot take it from each other in
  // turn. Newcomers during a check are told the same at once.
  if (checking_) {
    co_await refuseOccupied(ws, clientIP);
    co_return;
  }
  if (const auto older = current_) {
    checking_ = true;
    const bool answered = co_await older->answersWithin(kOccupiedCheckWindow);
    checking_ = false;
    if (stopping_) co_return;
    if (answered) {
      co_await refuseOccupied(ws, clientIP);
      co_return;
    }
    if (!older->retired()) {
      say("replacing the client: no answer to a ping within " + std::to_string(kOccupiedCheckWindow.count()) + " s");
      older->retire(msg::kCloseReplaced);
    }
  }
  auto session = std::make_shared<Session>(self, std::move(ws), clientIP);
  current_ = session;
  say("client connected " + clientIP);
  co_await session->run();
}

void Server::sessionEnded(Session* s) {
  if (current_.get() == s) current_.reset();
}

void Server::closeClient(uint16_t code) {
  if (const auto session = current_) session->retire(code);
}

asio::awaitable<void> Server::stop() {
  stopping_ = true;
  beast::error_code ignored;
  if (control_) control_->close(ignored);
  if (visitor_) visitor_->close(ignored);
  std::shared_ptr<Session> session = current_;
  if (session) session->retire(1001);
  for (auto& [raw, weak] : visitors_)
    if (auto s = weak.lock()) s->socket().close(ignored);
  if (session) co_await session->closed().wait(std::chrono::milliseconds(1500));
  // Every task ends by itself once its connection has closed; what is still
  // running after that is cancelled.
  co_await tasks_.finish(kStopTasksLimit);
}

}  // namespace ferrowyn::devserver
