#include "direct/p2p_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <vector>

#include "base/text_util.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPieceBytes = 32 * 1024;    // one piece of a streamed body
// Beast reads at most the free room of its buffer (at least 512 bytes): room
// for 64 KiB saves a system call for every kilobyte or two of a long body.
constexpr size_t kReadRoom = 65536;
constexpr uint32_t kHeaderLimit = 1 << 20;  // request and response headers

bool droppedFromRequest(std::string_view name) {
  const std::string n = toLowerASCII(name);
  return n == "host" || n == "connection" || n == "transfer-encoding";
}

bool droppedFromResponse(std::string_view name) {
  const std::string n = toLowerASCII(name);
  return n == "transfer-encoding" || n == "connection" || n == "content-length";
}

bool isStaleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lexical clean-up of a rooted path: doubled slashes, "." and ".." segments
// go; a trailing slash stays.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const auto seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) out += "/" + std::string(s);
  if (out.empty()) return "/";
  if (p.ends_with('/')) out += "/";
  return out;
}

// Reads the next piece of a streamed body into `data`; returns the bytes got.
template <class Stream, bool isRequest>
asio::awaitable<std::pair<beast::error_code, size_t>> readPiece(Stream& s, beast::flat_buffer& buf,
                                                                http::parser<isRequest, http::buffer_body>& p,
                                                                char* data, size_t cap) {
  p.get().body().data = data;
  p.get().body().size = cap;
  auto [ec, n] = co_await http::async_read_some(s, buf, p, as_tuple(use_awaitable));
  if (ec == http::error::need_buffer) ec = {};
  co_return std::pair{ec, cap - p.get().body().size};
}

// Writes the header (the first time) and one piece of the body.
template <class Stream, bool isRequest>
asio::awaitable<beast::error_code> writePiece(Stream& s, http::serializer<isRequest, http::buffer_body>& sr,
                                              http::message<isRequest, http::buffer_body>& m, char* data, size_t n,
                                              bool more) {
  m.body().data = n ? data : nullptr;
  m.body().size = n;
  m.body().more = more;
  auto [ec, w] = co_await http::async_write(s, sr, as_tuple(use_awaitable));
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

struct Visitor {
  explicit Visitor(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool idle = true;  // waiting for the next request
};

}  // namespace

std::optional<std::string> cleanPathRedirect(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string clean = cleanPath(path);
  if (clean == path) return std::nullopt;
  std::string location = clean;
  if (q != std::string_view::npos && q + 1 < target.size()) location += std::string(target.substr(q));
  return location;
}

struct P2PProxy::Server : std::enable_shared_from_this<Server> {
  struct IdleLocal {
    uint64_t id;
    std::shared_ptr<beast::tcp_stream> stream;
    std::shared_ptr<asio::steady_timer> timer;
  };

  Server(asio::any_io_executor e, std::string host, uint16_t port, P2PProxySettings st)
      : ex(e), acceptor(e), targetHost(std::move(host)), targetPort(port),
        hostHeader(joinHostPort(targetHost, targetPort)), s(st), drained(e) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveVisitor(std::shared_ptr<Visitor> v);
  // One exchange; returns whether the visitor's connection may carry another.
  asio::awaitable<bool> handle(Visitor& v, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& req);
  asio::awaitable<bool> answer(Visitor& v, http::response<http::string_body> res, bool keepAlive);

  std::shared_ptr<beast::tcp_stream> takeIdle() {
    if (idleLocal.empty()) return nullptr;
    IdleLocal e = std::move(idleLocal.back());
    idleLocal.pop_back();
    e.timer->cancel();
    return e.stream;
  }

  void putIdle(std::shared_ptr<beast::tcp_stream> stream) {
    if (stopping || idleLocal.size() >= s.maxIdle) {
      stream->close();
      return;
    }
    const uint64_t id = nextIdleId++;
    auto timer = std::make_shared<asio::steady_timer>(ex, s.idleTimeout);
    timer->async_wait([weak = weak_from_this(), id](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::erase_if(self->idleLocal, [id](IdleLocal& e) {
        if (e.id != id) return false;
        e.stream->close();
        return true;
      });
    });
    idleLocal.push_back(IdleLocal{id, std::move(stream), std::move(timer)});
  }

  // Ends accepting and every connection that waits for a request.
  void beginShutdown() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& v : visitors)
      if (v->idle) v->socket.close(ignored);
    for (auto& e : idleLocal) {
      e.timer->cancel();
      e.stream->close();
    }
    idleLocal.clear();
  }

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  const std::string targetHost;
  const uint16_t targetPort;
  const std::string hostHeader;
  const P2PProxySettings s;
  bool stopping = false;
  std::set<std::shared_ptr<Visitor>> visitors;
  int busy = 0;                // requests in progress
  asio::steady_timer drained;  // cancelled when the last request in progress ends
  std::vector<IdleLocal> idleLocal;
  uint64_t nextIdleId = 1;
};

asio::awaitable<void> P2PProxy::Server::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::connection_aborted) continue;
    if (ec || stopping) break;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto v = std::make_shared<Visitor>(std::move(socket));
    visitors.insert(v);
    asio::co_spawn(ex, serveVisitor(v), asio::detached);
  }
}

asio::awaitable<void> P2PProxy::Server::serveVisitor(std::shared_ptr<Visitor> v) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  buf.reserve(kReadRoom);
  while (!stopping) {
    http::request_parser<http::buffer_body> req;
    req.header_limit(kHeaderLimit);
    req.body_limit(boost::none);  // bodies stream through in pieces; none is held whole
    v->idle = true;
    auto [ec, n] = co_await http::async_read_header(v->socket, buf, req, as_tuple(use_awaitable));
    v->idle = false;
    if (ec) break;
    ++busy;
    bool again = false;
    try {
      again = co_await handle(*v, buf, req);
    } catch (const std::exception&) {
      again = false;
    }
    if (--busy == 0) drained.cancel();
    if (!again) break;
  }
  beast::error_code ignored;
  v->socket.shutdown(tcp::socket::shutdown_send, ignored);
  v->socket.close(ignored);
  visitors.erase(v);
}

asio::awaitable<bool> P2PProxy::Server::answer(Visitor& v, http::response<http::string_body> res, bool keepAlive) {
  res.keep_alive(keepAlive && !stopping);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(v.socket, res, as_tuple(use_awaitable));
  co_return !ec && res.keep_alive();
}

asio::awaitable<bool> P2PProxy::Server::handle(Visitor& v, beast::flat_buffer& buf,
                                               http::request_parser<http::buffer_body>& req) {
  const auto& in = req.get();
  const bool visitorKeepAlive = in.keep_alive();
  const bool isHead = in.method() == http::verb::head;

  // The router's path clean-up comes before the handler.
  if (in.method() != http::verb::connect) {
    if (auto location = cleanPathRedirect(in.target())) {
      http::response<http::string_body> res(http::status::moved_permanently, in.version());
      res.set(http::field::location, *location);
      if (in.method() == http::verb::get || isHead)
        res.set(http::field::content_type, "text/html; charset=utf-8");
      if (in.method() == http::verb::get)
        res.body() = "<a href=\"" + htmlEscape(*location) + "\">Moved Permanently</a>.\n\n";
      co_return co_await answer(v, std::move(res), visitorKeepAlive && req.is_done());
    }
  }

  http::request<http::buffer_body> out;
  out.version(11);
  out.method_string(in.method_string());
  out.target(in.target());
  for (const auto& field : in)
    if (!droppedFromRequest(field.name_string())) out.insert(field.name_string(), field.value());
  out.set(http::field::host, hostHeader);
  if (in.chunked()) {
    out.erase(http::field::content_length);
    out.chunked(true);
  }
  const bool hasBody = !req.is_done();
  const bool expectContinue = hasBody && equalsIgnoreCase(in[http::field::expect], "100-continue");
  std::vector<char> piece(kPieceBytes);

  auto badGateway = [&](const std::string& text) -> asio::awaitable<bool> {
    http::response<http::string_body> res(http::status::bad_gateway, in.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "P2P proxy error: " + text + "\n";
    co_return co_await answer(v, std::move(res), visitorKeepAlive && req.is_done());
  };

  std::shared_ptr<beast::tcp_stream> local = takeIdle();
  bool reused = local != nullptr;
  beast::flat_buffer localBuf;
  localBuf.reserve(kReadRoom);
  std::optional<http::response_parser<http::buffer_body>> res;
  bool sentContinue = false;
  for (;;) {
    if (!local) {
      tcp::resolver resolver(ex);
      auto [rec, endpoints] = co_await resolver.async_resolve(targetHost, std::to_string(targetPort), as_tuple(use_awaitable));
      if (rec) co_return co_await badGateway("dial tcp: lookup " + targetHost + ": " + rec.message());
      local = std::make_shared<beast::tcp_stream>(ex);
      local->expires_after(s.connectTimeout);
      auto [cec, ep] = co_await local->async_connect(endpoints, as_tuple(use_awaitable));
      if (cec == beast::error::timeout) co_return co_await badGateway("dial tcp " + hostHeader + ": i/o timeout");
      if (cec) co_return co_await badGateway("dial tcp " + hostHeader + ": " + cec.message());
      beast::error_code ignored;
      local->socket().set_option(tcp::no_delay(true), ignored);
    }
    local->expires_never();

    // The request, its body streamed from the visitor as it arrives.
    http::serializer<true, http::buffer_body> sr(out);
    beast::error_code wec = co_await writePiece(*local, sr, out, nullptr, 0, hasBody);
    bool visitorFailed = false;
    if (!wec && expectContinue && !sentContinue) {
      sentContinue = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(v.socket, asio::buffer(kContinue), as_tuple(use_awaitable));
      visitorFailed = static_cast<bool>(cec);
    }
    while (!wec && !visitorFailed && !req.is_done()) {
      auto [rec, got] = co_await readPiece(v.socket, buf, req, piece.data(), piece.size());
      if (rec) {
        visitorFailed = true;
        break;
      }
      if (got == 0 && !req.is_done()) continue;
      wec = co_await writePiece(*local, sr, out, piece.data(), got, !req.is_done());
    }
    if (visitorFailed) {
      local->close();
      co_return false;
    }
    if (wec) {
      local->close();
      local.reset();
      if (reused && !hasBody) {  // an idle connection that the service had closed; nothing was lost
        reused = false;
        continue;
      }
      co_return co_await badGateway("write tcp " + hostHeader + ": " + wec.message());
    }

    // The answer's header; interim answers are not the response.
    beast::error_code rec;
    for (;;) {
      res.emplace();
      res->header_limit(kHeaderLimit);
      res->body_limit(boost::none);  // streamed in pieces
      if (isHead) res->skip(true);
      std::tie(rec, std::ignore) = co_await http::async_read_header(*local, localBuf, *res, as_tuple(use_awaitable));
      if (rec) break;
      const int status = res->get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
    }
    if (rec) {
      local->close();
      local.reset();
      if (reused && !hasBody && localBuf.size() == 0 && isStaleConnection(rec)) {
        reused = false;
        continue;
      }
      co_return co_await badGateway("malformed or missing HTTP response: " + rec.message());
    }
    break;
  }

  // The answer, its body streamed to the visitor as it arrives.
  const auto& header = res->get();
  const int status = header.result_int();
  http::response<http::buffer_body> back;
  back.version(in.version());
  back.result(status);
  for (const auto& field : header)
    if (!droppedFromResponse(field.name_string())) back.insert(field.name_string(), field.value());
  bool keep = visitorKeepAlive && status != 101;
  const bool noBody = isHead || status < 200 || status == 204 || status == 304;

  bool localFailed = false;
  size_t got = 0;
  if (!noBody) {
    while (!res->is_done() && got == 0) {
      beast::error_code ec;
      std::tie(ec, got) = co_await readPiece(*local, localBuf, *res, piece.data(), piece.size());
      if (ec) {
        localFailed = true;
        break;
      }
    }
    if (localFailed && got == 0) {
      // Nothing of the answer has reached the visitor yet.
      local->close();
      co_return co_await badGateway("read tcp " + hostHeader + ": broken response body");
    }
    if (res->is_done())
      back.content_length(got);  // the whole body is at hand
    else if (in.version() >= 11)
      back.chunked(true);
    else
      keep = false;  // the end of the connection ends the body
  }
  keep = keep && !stopping;
  back.keep_alive(keep);

  http::serializer<false, http::buffer_body> sr(back);
  beast::error_code wec = co_await writePiece(v.socket, sr, back, piece.data(), got, !noBody && !res->is_done());
  while (!wec && !noBody && !localFailed && !res->is_done()) {
    auto [ec, n] = co_await readPiece(*local, localBuf, *res, piece.data(), piece.size());
    if (ec) {
      localFailed = true;
      break;
    }
    if (n == 0 && !res->is_done()) continue;
    wec = co_await writePiece(v.socket, sr, back, piece.data(), n, !res->is_done());
  }
  if (!localFailed && !wec && res->is_done() && res->get().keep_alive() && localBuf.size() == 0)
    putIdle(std::move(local));
  else
    local->close();
  // A body cut short is not a complete answer: the visitor's connection ends.
  co_return !wec && !localFailed && keep && sr.is_done();
}

P2PProxy::P2PProxy(asio::any_io_executor ex, std::string lh, int64_t lp, std::string th, int64_t tp, std::string code,
                   P2PProxySettings settings)
    : listenHost(std::move(lh)), listenPort(lp), targetHost(std::move(th)), targetPort(tp), tunnelCode(std::move(code)),
      ex_(std::move(ex)), settings_(settings) {}

P2PProxy::~P2PProxy() {
  if (server) server->beginShutdown();
}

std::shared_ptr<P2PProxy> NewP2PProxy(asio::any_io_executor ex, std::string listenHost, int64_t listenPort,
                                      std::string targetHost, int64_t targetPort, std::string tunnelCode,
                                      P2PProxySettings settings) {
  return std::make_shared<P2PProxy>(std::move(ex), std::move(listenHost), listenPort, std::move(targetHost), targetPort,
                                    std::move(tunnelCode), settings);
}

uint16_t P2PProxy::boundPort() const {
  if (!server) return 0;
  beast::error_code ec;
  const auto ep = server->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error P2PProxy::Start() {
  server = std::make_shared<Server>(ex_, targetHost, static_cast<uint16_t>(targetPort), settings_);
  const std::string address = joinHostPort(listenHost, listenPort);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(listenHost, ec);
  if (ec || listenPort < 0 || listenPort > 65535) return Error("listen tcp " + address + ": invalid address");
  const tcp::endpoint ep(ip, static_cast<uint16_t>(listenPort));
  auto& acc = server->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec && ip.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return Error("listen tcp " + address + ": socket: " + ec.message());
  acc.bind(ep, ec);
  if (ec) {
    acc.close(ec);
    return Error("listen tcp " + address + ": bind: " + ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close(ec);
    return Error("listen tcp " + address + ": listen: " + ec.message());
  }
  asio::co_spawn(ex_, server->acceptLoop(), asio::detached);
  return Error();
}

asio::awaitable<void> P2PProxy::Stop() {
  if (!server) co_return;
  auto srv = std::move(server);
  server.reset();
  srv->beginShutdown();
  const auto deadline = Clock::now() + srv->s.shutdownGrace;
  while (srv->busy > 0 && Clock::now() < deadline) {
    srv->drained.expires_at(deadline);
    co_await srv->drained.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace ferrowyn
