/*
 * Runs a WebSocket server on loopback, so that a test can play the far end of a tunnel client. The
 * accept loop starts one coroutine per connection, which stalls, refuses or upgrades it according
 * to the mode. An upgraded connection is queued for nextConnection(), and the same coroutine then
 * reads its messages into an inbox from which the test takes them. Waiting methods check their
 * condition, sleep on a notifier until their deadline and check again; whoever changes the state
 * notifies afterwards. Nothing is locked against other threads, so the io_context and the test
 * must share one.
 */
#include "support/test_tunnel_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/async_mutex.h"

namespace ferrowyn::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Completion handler of the spawned coroutines. Rethrowing lets the exception leave the
// io_context's run call, so that the test sees it; asio::detached would drop it.
void reportEscaped(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// One upgraded connection. readLoop() is its reader and fills the queues; the test's methods take
// from them and never read messages from the socket themselves.
class ConnImpl final : public ServerConnection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(beast::tcp_stream stream, std::string target)
      : ws_(std::move(stream)), target_(std::move(target)), notifier_(ws_.get_executor()), writeLock_(ws_.get_executor()) {
    ws_.read_message_max(64 << 20);  // messages larger than any buffer between the two
    // Beast calls this from within a read, so pongs arrive only while readLoop() is reading, and
    // holding reads delays them. The payload is copied because the view does not outlive the call.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        pongs_.emplace_back(payload);
        notifier_.notify();
      }
    });
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  asio::awaitable<void> readLoop() {
    beast::flat_buffer buf;
    for (;;) {
      // The hold is looked at between messages, so a read already under way still delivers one.
      // The limit is set anew each time round: a hold never lifted delays each read by at most 30
      // seconds.
      const auto holdUntil = Clock::now() + std::chrono::seconds(30);
      while (held_ && !ended_ && Clock::now() < holdUntil) co_await notifier_.wait(holdUntil);
      auto [ec, n] = co_await ws_.async_read(buf, as_tuple(use_awaitable));
      if (ec) {
        // Without a close frame from the peer the code stays as it was, 0 by default.
        if (ws_.reason().code != websocket::close_code::none) closeCode_ = ws_.reason().code;
        ended_ = true;
        beast::get_lowest_layer(ws_).close();
        notifier_.notify();
        co_return;
      }
      // got_binary() speaks of the message just read, so it is saved before the next read.
      inbox_.push_back(Frame{ws_.got_binary(), beast::buffers_to_string(buf.data())});
      // async_read appends to the buffer; without this the next message would begin with this one.
      buf.consume(buf.size());
      notifier_.notify();
    }
  }

  const std::string& target() const override { return target_; }
  size_t bytesWaiting() override {
    boost::system::error_code ec;
    // Counts what the system holds unread for this socket, not bytes Beast has already taken in.
    const size_t n = beast::get_lowest_layer(ws_).socket().available(ec);
    return ec ? 0 : n;
  }
  void holdReads(bool held) override {
    // A small receive buffer, so that what the client may write ahead is
    // bounded whatever the system allows (autotuning goes to 32 MiB here).
    boost::system::error_code ignored;
    if (held) beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    held_ = held;
    // Wakes readLoop() out of its hold at once when reads are released.
    notifier_.notify();
  }
  size_t pending() const override { return inbox_.size(); }
  bool ended() const override { return ended_; }

  asio::awaitable<Frame> nextMessage(std::chrono::milliseconds within) override {
    const auto deadline = Clock::now() + within;
    while (inbox_.empty()) {
      // Checked only with an empty inbox, so messages that came before the end are still handed
      // out first.
      if (ended_) throw std::runtime_error("connection ended while waiting for a message");
      if (Clock::now() >= deadline) throw std::runtime_error("no message from the client in time");
      co_await notifier_.wait(deadline);
    }
    Frame f = std::move(inbox_.front());
    inbox_.pop_front();
    co_return f;
  }

  asio::awaitable<void> sendText(std::string text) override { co_await write(false, std::move(text)); }
  asio::awaitable<void> sendBinary(std::string data) override { co_await write(true, std::move(data)); }

  asio::awaitable<void> ping(std::string payload) override {
    // Goes without the write lock, as Beast allows a ping alongside a write. A control frame
    // carries at most 125 bytes, and c_str() ends the payload at its first zero byte.
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.c_str()), as_tuple(use_awaitable));
    if (ec) throw std::runtime_error("ping failed: " + ec.message());
  }

  asio::awaitable<std::string> nextPong(std::chrono::milliseconds within) override {
    const auto deadline = Clock::now() + within;
    // Pongs come in order of arrival and are not matched to a ping. The end of the connection is
    // not looked at, so in that case the wait lasts until the deadline.
    while (pongs_.empty()) {
      if (Clock::now() >= deadline) throw std::runtime_error("no pong in time");
      co_await notifier_.wait(deadline);
    }
    std::string p = std::move(pongs_.front());
    pongs_.pop_front();
    co_return p;
  }

  asio::awaitable<void> close(uint16_t code) override {
    // Waits for a message being written to finish before the close frame is sent.
    auto lock = co_await writeLock_.lock();
    co_await ws_.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
    // The client's answer to our close frame.
    if (ws_.reason().code != websocket::close_code::none) closeCode_ = ws_.reason().code;
  }

  // Closes the TCP connection without a close frame. The pending read then fails, and readLoop()
  // marks the connection ended.
  void drop() override { beast::get_lowest_layer(ws_).close(); }

  // Gives 0 if no close code came from the peer. Since readLoop() is what notices the end, held
  // reads delay this too.
  asio::awaitable<int> waitEnded(std::chrono::milliseconds within) override {
    const auto deadline = Clock::now() + within;
    while (!ended_) {
      if (Clock::now() >= deadline) throw std::runtime_error("connection did not end in time");
      co_await notifier_.wait(deadline);
    }
    co_return closeCode_;
  }

 private:
  asio::awaitable<void> write(bool binary, std::string data) {
    // Covers both steps below: binary() sets the type for the whole stream, so a second sender in
    // between could change it, and Beast allows one write at a time.
    auto lock = co_await writeLock_.lock();
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), as_tuple(use_awaitable));
    if (ec) throw std::runtime_error("server write failed: " + ec.message());
  }

  // Declared first, as the notifier and the lock are built from its executor.
  websocket::stream<beast::tcp_stream> ws_;
  std::string target_;
  Notifier notifier_;
  AsyncMutex writeLock_;
  std::deque<Frame> inbox_;
  std::deque<std::string> pongs_;
  bool ended_ = false;
  bool held_ = false;
  int closeCode_ = 0;
};

}  // namespace

struct TestTunnelServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        notifier(io.get_executor()) {}

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      // Small frames go out at once instead of waiting to be merged with later ones.
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), reportEscaped);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    ++openCount;
    // Lowers the count on whichever way the coroutine ends, exceptions included. It is declared
    // after `self` and so destroyed before it, while Impl is still alive.
    struct Closed {
      Impl* impl;
      ~Closed() { --impl->openCount; }
    } closed{this};
    if (mode == Mode::stall) {
      // Shared with the list so that stop() can close it and end the read below.
      stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      auto s = stalled.back();
      char byte;
      // Reads until the client gives up; never answers.
      while (true) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
        if (ec) co_return;
      }
    }
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buf, req, as_tuple(use_awaitable));
    if (rec) co_return;
    const std::string target(req.target());
    // A prefix test, so "/ws?id=1" passes as well. The mode is read here, after the request has
    // arrived, and a change made until then still counts.
    if (mode == Mode::refuse || !websocket::is_upgrade(req) || !target.starts_with("/ws")) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "unauthorized\n";
      res.prepare_payload();
      co_await http::async_write(stream, res, as_tuple(use_awaitable));
      stream.close();
      co_return;
    }
    auto conn = std::make_shared<ConnImpl>(std::move(stream), target);
    websocket::permessage_deflate pmd;
    pmd.server_enable = compression;
    // Has to precede the accept, because compression is negotiated in the handshake and used only
    // if the client offers it.
    conn->ws().set_option(pmd);
    auto [aec] = co_await conn->ws().async_accept(req, as_tuple(use_awaitable));
    if (aec) co_return;
    // `all` keeps the connection for stop(), `waiting` hands it to the test once.
    all.push_back(conn);
    waiting.push_back(conn);
    ++acceptedCount;
    notifier.notify();
    // Stays here for the life of the connection, so open() counts it until reading ends.
    co_await conn->readLoop();
  }

  // May run twice, once by the test and once by the destructor; closing what is closed already
  // does no harm.
  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& c : all) c->drop();
    for (auto& s : stalled) s->close(ec);
  }

  tcp::acceptor acceptor;
  uint16_t port;
  Notifier notifier;
  Mode mode = Mode::accept;
  bool compression = true;
  std::vector<std::shared_ptr<ConnImpl>> all;
  std::deque<std::shared_ptr<ConnImpl>> waiting;
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  int acceptedCount = 0;
  int openCount = 0;
};

asio::awaitable<std::string> ServerConnection::nextOfType(const std::string& type, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    // What is left shrinks with each message skipped, so a stream of other messages cannot extend
    // the wait. Less than a millisecond rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no \"" + type + "\" message in time");
    Frame f = co_await nextMessage(left);
    // Binary messages and those of other types are taken out of the inbox and lost to later calls.
    if (f.binary) continue;
    // Without exceptions, invalid JSON gives a discarded value, which fails the is_object() test
    // and is skipped.
    auto j = nlohmann::json::parse(f.data, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) co_return f.data;
  }
}

TestTunnelServer::TestTunnelServer(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {
  asio::co_spawn(io, impl_->acceptLoop(), reportEscaped);
}

TestTunnelServer::~TestTunnelServer() { impl_->stop(); }

uint16_t TestTunnelServer::port() const { return impl_->port; }
std::string TestTunnelServer::address() const { return "127.0.0.1:" + std::to_string(port()); }
void TestTunnelServer::setMode(Mode m) { impl_->mode = m; }
void TestTunnelServer::setCompression(bool on) { impl_->compression = on; }
int TestTunnelServer::accepted() const { return impl_->acceptedCount; }
int TestTunnelServer::open() const { return impl_->openCount; }
void TestTunnelServer::stop() { impl_->stop(); }

// Hands out connections in the order their handshakes finished. It goes through the server object
// after each wait, so the server has to outlive the call.
asio::awaitable<std::shared_ptr<ServerConnection>> TestTunnelServer::nextConnection(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (impl_->waiting.empty()) {
    if (Clock::now() >= deadline) throw std::runtime_error("no control-channel connection in time");
    co_await impl_->notifier.wait(deadline);
  }
  auto c = impl_->waiting.front();
  impl_->waiting.pop_front();
  co_return c;
}

}  // namespace ferrowyn::testing
