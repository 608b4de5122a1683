#include "channel/control_socket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/cancel_context.h"
#include "channel/tls_trust.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// The WebSocket layer masks each outgoing message into its write buffer and
// writes the buffer whenever it is full: one that takes a whole stream frame
// (a length byte, an id of up to 255 bytes and 256 KiB of payload) sends
// each frame with one write instead of several. Its pages are only touched
// by messages that need them.
constexpr std::size_t kWriteBufferBytes = 256 * 1024 + 512;

std::string describeClose(uint16_t code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

bool isEndOfStream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// What the read buffer keeps between messages: a stream frame and then
// some. A larger buffer is given back once its message has been handled.
constexpr std::size_t kReadBufferKept = 1 << 20;

// The read buffer: a dynamic buffer (Beast's) whose storage is a string, so
// that a message can leave it whole. Hand-written because asio's
// dynamic_string_buffer zero-fills the rest of a frame at every prepare,
// once for every read from the socket; here each byte is filled once, when
// the string first grows over it. Beast prepares a single-frame message
// whole once its header is in, so such a message is allocated once.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return storage_.max_size(); }
  std::size_t capacity() const { return storage_.capacity(); }
  const_buffers_type data() const { return {storage_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("control message too large");
    if (storage_.size() < size_ + n) storage_.resize(size_ + n);
    return {storage_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, storage_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    storage_.erase(0, n);
    size_ -= n;
  }

  // Starts the next message, giving back a large buffer.
  void clear() {
    size_ = 0;
    if (storage_.capacity() > kReadBufferKept) std::string().swap(storage_);
  }
  std::string take() {
    storage_.resize(size_);
    size_ = 0;
    return std::exchange(storage_, std::string());
  }

 private:
  std::string storage_;  // its size is what has been prepared
  std::size_t size_ = 0;  // the bytes of the message so far
};

template <class NextLayer>
class BeastControlSocket final : public ControlSocket, public std::enable_shared_from_this<BeastControlSocket<NextLayer>> {
 public:
  template <class... Args>
  BeastControlSocket(std::shared_ptr<void> keepAlive, std::chrono::milliseconds closeGrace, Args&&... args)
      : keepAlive_(std::move(keepAlive)), closeGrace_(closeGrace), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }

  void setControlFrameHandler(std::function<void()> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) fn();
    });
  }

  asio::awaitable<ReadResult> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, as_tuple(use_awaitable));
    ReadResult r;
    if (!ec) {
      r.status = ReadStatus::message;
      r.binary = ws_.got_binary();
      r.data = std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    } else if (ec == websocket::error::closed) {
      // A close frame without a code is reported as 1005, "no status".
      r.status = ReadStatus::closed;
      r.closeCode = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      r.closeText = describeClose(r.closeCode, std::string_view(ws_.reason().reason.data(), ws_.reason().reason.size()));
    } else if (isEndOfStream(ec) && !dropped_) {
      // The server vanished without a close frame.
      r.status = ReadStatus::closed;
      r.closeCode = 1006;
      r.closeText = "websocket: close 1006 (abnormal closure): unexpected EOF";
    } else {
      r.status = ReadStatus::error;
      r.closeText = ec.message();
    }
    co_return r;
  }

  std::string takeMessage() override { return buffer_.take(); }

  asio::awaitable<Error> write(bool binary, std::string_view head, std::string_view body) override {
    ws_.binary(binary);
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await ws_.async_write(parts, as_tuple(use_awaitable));
    co_return ec ? Error(ec.message()) : Error();
  }

  asio::awaitable<void> close(uint16_t code) override {
    if (dropped_) co_return;
    // The server normally answers at once; one that does not is cut off
    // after the grace period.
    asio::steady_timer grace(ws_.get_executor(), closeGrace_);
    grace.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    co_await ws_.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
    grace.cancel();
    drop();
  }

  void drop() override {
    dropped_ = true;
    // A write that waits for a peer that takes nothing ends here too:
    // closing alone leaves it pending under Wine, a shutdown ends it.
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.cancel(ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  std::shared_ptr<void> keepAlive_;  // the TLS context, which must outlive the stream
  std::chrono::milliseconds closeGrace_;
  websocket::stream<NextLayer> ws_;
  MessageBuffer buffer_;
  bool dropped_ = false;
};

using PlainSocket = BeastControlSocket<beast::tcp_stream>;
using TlsSocket = BeastControlSocket<beast::ssl_stream<beast::tcp_stream>>;

// One TLS context for every connection: loading the system's roots is not
// free, and they do not change while the client runs.
std::shared_ptr<ssl::context> tlsContext() {
  static std::shared_ptr<ssl::context> ctx = [] {
    prepareTls();
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    loadSystemRoots(*c);
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// What an abandoned dial must reach from outside the dialling coroutine.
struct DialState {
  DialState(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline)
      : resolver(ex), deadline(deadline) {}
  void abort() {
    resolver.cancel();
    if (trust) trust->abandon();
    if (socket) socket->drop();
  }
  tcp::resolver resolver;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<ControlSocket> socket;
  std::optional<PeerTrust> trust;  // for wss, once the TLS handshake begins
  bool timedOut = false;
  bool done = false;
};

// TLS with the peer checked for the endpoint's host. The verify callback
// runs on the io thread inside the handshake and cannot wait, so a chain
// the roots cannot complete passes the handshake only to be confirmed here,
// by the chain check on a worker thread, before this returns; the upgrade,
// which carries the key, is written only after a success.
asio::awaitable<Error> secureHandshake(TlsSocket& sock, const WsEndpoint& ep, const ChainCheck& check,
                                       DialState& st) {
  auto& tls = sock.ws().next_layer();
  beast::error_code aec;
  asio::ip::make_address(ep.host, aec);
  if (aec && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
    co_return Error("tls: cannot set server name");
  st.trust.emplace(ep.host, check);
  tls.set_verify_callback(st.trust->verifier());
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (tec) co_return Error("tls: " + tec.message());

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(st.deadline - std::chrono::steady_clock::now());
  const auto budget = std::max(left, std::chrono::milliseconds(1));
  beast::error_code vec = co_await st.trust->confirm(budget);
  if (vec) co_return Error("tls: " + vec.message());
  co_return Error();
}

template <class Socket>
asio::awaitable<Error> handshake(Socket& sock, const WsEndpoint& ep, const DialOptions& options, DialState& st) {
  auto [rec, results] = co_await st.resolver.async_resolve(ep.host, ep.port, as_tuple(use_awaitable));
  if (rec) co_return Error("lookup " + ep.host + ": " + rec.message());

  auto& ws = sock.ws();
  auto& tcpStream = beast::get_lowest_layer(ws);
  auto [cec, endpoint] = co_await tcpStream.async_connect(results, as_tuple(use_awaitable));
  if (cec) co_return Error("dial tcp " + ep.hostHeader + ": " + cec.message());
  beast::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    Error terr = co_await secureHandshake(sock, ep, options.chainCheck, st);
    if (terr) co_return terr;
    // Whatever the path above, nothing goes out to a peer not confirmed.
    if (!st.trust || !st.trust->trusted()) co_return Error("tls: " + untrustedPeerError().message());
  }

  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.client_no_context_takeover = true;
  pmd.server_no_context_takeover = true;
  ws.set_option(pmd);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.read_message_max(0);  // the server's messages are not limited in size

  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, ep.hostHeader, ep.target, as_tuple(use_awaitable));
  if (hec == websocket::error::upgrade_declined)
    co_return Error("websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")");
  if (hec) co_return Error("websocket: " + hec.message());
  co_return Error();
}

}  // namespace

asio::awaitable<DialResult> dialControlSocket(asio::any_io_executor ex, WsEndpoint endpoint, DialOptions options,
                                              std::shared_ptr<CancelContext> ctx) {
  auto st = std::make_shared<DialState>(ex, std::chrono::steady_clock::now() + options.handshakeTimeout);
  std::shared_ptr<PlainSocket> plain;
  std::shared_ptr<TlsSocket> tls;
  if (endpoint.tls) {
    auto tctx = tlsContext();
    tls = std::make_shared<TlsSocket>(tctx, options.closeGrace, ex, *tctx);
    st->socket = tls;
  } else {
    plain = std::make_shared<PlainSocket>(nullptr, options.closeGrace, ex);
    st->socket = plain;
  }

  asio::steady_timer guard(ex, options.handshakeTimeout);
  guard.async_wait([st](beast::error_code ec) {
    if (!ec && !st->done) {
      st->timedOut = true;
      st->abort();
    }
  });
  auto reg = ctx->onCancel([st] { st->abort(); });

  // (Not a conditional expression: g++ 12 miscompiles co_await inside one.)
  Error err;
  if (tls)
    err = co_await handshake(*tls, endpoint, options, *st);
  else
    err = co_await handshake(*plain, endpoint, options, *st);
  st->done = true;
  guard.cancel();
  if (st->timedOut) err = Error("handshake timed out after " + std::to_string(options.handshakeTimeout.count()) + "ms");
  else if (ctx->cancelled()) err = Error("operation cancelled");
  if (err) {
    st->socket->drop();
    co_return DialResult{nullptr, err};
  }
  co_return DialResult{st->socket, Error()};
}

}  // namespace ferrowyn
