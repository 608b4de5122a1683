#include "direct/p2p_proxy.h"

#include "inspect/recorder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <utility>
#include <vector>

#include "base/abort_socket.h"
#include "base/deadline.h"
#include "base/task_group.h"
#include "base/text_util.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kPieceBytes = 32 * 1024;    // one piece of a streamed body
// Beast reads at most the free room of its buffer (at least 512 bytes): room
// for 64 KiB saves a system call for every kilobyte or two of a long body.
constexpr size_t kReadRoom = 65536;
// A visitor's request head: as much as a browser with a full cookie jar
// sends, and little enough that the visitors waiting on their heads stay
// within 512 x 64 KiB. Beyond it the visitor gets 431.
constexpr uint32_t kRequestHeadLimit = 64 * 1024;
constexpr uint32_t kAnswerHeadLimit = 1 << 20;  // the local service's answer head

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
  explicit Visitor(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;  // its time limits are set before each wait
  bool idle = true;           // waiting for the next request
};

// What one request carries from step to step on its way through.
struct Exchange {
  Exchange(Visitor& visitor, beast::flat_buffer& visitorBuf, http::request_parser<http::buffer_body>& parser)
      : v(visitor), buf(visitorBuf), req(parser), keepAlive(parser.get().keep_alive()) {
    localBuf.reserve(kReadRoom);
  }
  const http::request<http::buffer_body>& in() const { return req.get(); }

  Visitor& v;
  beast::flat_buffer& buf;                        // the visitor's
  http::request_parser<http::buffer_body>& req;  // its head read, its body not yet
  const bool keepAlive;                           // as the head asks (trailers come too late)
  http::request<http::buffer_body> out;          // what goes to the local service
  bool hasBody = false;
  bool expectContinue = false;
  bool sentContinue = false;
  std::vector<char> piece = std::vector<char>(kPieceBytes);
  std::shared_ptr<beast::tcp_stream> local;
  bool reused = false;  // `local` was an idle connection
  beast::flat_buffer localBuf;
  std::optional<http::response_parser<http::buffer_body>> res;
  // The inspector's record of it (0: none); ends with the exchange.
  std::shared_ptr<inspect::Recorder> recorder;
  uint64_t traceID = 0;
  std::string failure;
  ~Exchange() {
    if (traceID) recorder->exchangeEnd(traceID, failure);
  }
  void traceBody(bool request, const char* data, size_t n) {
    if (!traceID || n == 0) return;
    if (request)
      recorder->exchangeRequestBody(traceID, std::string_view(data, n));
    else
      recorder->exchangeResponseBody(traceID, std::string_view(data, n));
  }
};

// The fields of a head, for the inspector.
template <class Fields>
inspect::Headers traceHeaders(const Fields& fields) {
  inspect::Headers headers;
  for (const auto& f : fields) headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return headers;
}

// The request as it goes to the local service: hop-by-hop headers dropped,
// the Host header that of the service, the body's framing kept.
http::request<http::buffer_body> forwardedRequest(const http::request<http::buffer_body>& in,
                                                  const std::string& hostHeader) {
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
  return out;
}

// The head of the local service's answer as it goes back to the visitor:
// its framing and connection headers are the proxy's own.
http::response<http::buffer_body> visitorAnswerHead(const http::response<http::buffer_body>& header,
                                                    unsigned version) {
  http::response<http::buffer_body> back;
  back.version(version);
  back.result(header.result_int());
  for (const auto& field : header)
    if (!droppedFromResponse(field.name_string())) back.insert(field.name_string(), field.value());
  return back;
}

// The router's answer to a path that is not in clean form.
http::response<http::string_body> movedPermanently(const http::request<http::buffer_body>& in,
                                                   const std::string& location) {
  http::response<http::string_body> res(http::status::moved_permanently, in.version());
  res.set(http::field::location, location);
  if (in.method() == http::verb::get || in.method() == http::verb::head)
    res.set(http::field::content_type, "text/html; charset=utf-8");
  if (in.method() == http::verb::get)
    res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return res;
}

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
    std::unique_ptr<Deadline> expiry;  // closes it once it has been idle too long
  };

  // The result of sending a request on.
  struct Sent {
    bool visitorFailed = false;  // the visitor's connection broke while its body was read
    beast::error_code localError;
  };
  // The result of handing a request to the local service.
  struct Forwarded {
    bool visitorFailed = false;  // the visitor's connection broke while its body was read
    std::string gatewayError;    // the local service failed, before any of its answer was used
    http::status status = http::status::bad_gateway;  // for gatewayError: 502, or 504 when it did not answer in time
  };

  Server(asio::any_io_executor e, std::string host, uint16_t port, P2PProxySettings st, Reporter r)
      : ex(e), acceptor(e), targetHost(std::move(host)), targetPort(port),
        hostHeader(joinHostPort(targetHost, targetPort)), s(st), report(std::move(r)),
        tasks(e, [this](std::string_view what) {
          // The group stops reporting once it is destroyed with the server.
          if (report) report(what);
        }) {}

  // The tasks own the server: they may outlive the proxy after Stop.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  static asio::awaitable<void> serveVisitor(std::shared_ptr<Server> self, std::shared_ptr<Visitor> v);

  // One exchange; returns whether the visitor's connection may carry another.
  asio::awaitable<bool> handle(Visitor& v, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& req);
  // The steps of an exchange.
  asio::awaitable<Forwarded> forward(Exchange& x);
  asio::awaitable<std::string> dialLocal(Exchange& x);
  asio::awaitable<Sent> sendRequest(Exchange& x);
  asio::awaitable<beast::error_code> readAnswerHead(Exchange& x);
  asio::awaitable<bool> streamAnswer(Exchange& x);

  asio::awaitable<bool> answer(Visitor& v, http::response<http::string_body> res, bool keepAlive);
  asio::awaitable<bool> badGateway(Exchange& x, const std::string& text,
                                   http::status status = http::status::bad_gateway);
  // A visitor beyond maxVisitors: a 503 if its socket takes it at once, then
  // the end of the connection.
  static void refuse(tcp::socket& socket);

  std::shared_ptr<beast::tcp_stream> takeIdle() {
    if (idleLocal.empty()) return nullptr;
    IdleLocal e = std::move(idleLocal.back());
    idleLocal.pop_back();
    return e.stream;  // its expiry ends with `e`
  }

  void putIdle(std::shared_ptr<beast::tcp_stream> stream) {
    if (stopping || idleLocal.size() >= s.maxIdle) {
      stream->close();
      return;
    }
    const uint64_t id = nextIdleId++;
    auto expiry = std::make_unique<Deadline>(ex, s.idleTimeout, [weak = weak_from_this(), id] {
      auto self = weak.lock();
      if (!self) return;
      std::erase_if(self->idleLocal, [id](IdleLocal& e) {
        if (e.id != id) return false;
        e.stream->close();
        return true;
      });
    });
    idleLocal.push_back(IdleLocal{id, std::move(stream), std::move(expiry)});
  }

  // Ends accepting and every connection that waits for a request.
  void beginShutdown() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& v : visitors)
      if (v->idle) v->stream.close();
    for (auto& e : idleLocal) e.stream->close();
    idleLocal.clear();
  }

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  const std::string targetHost;
  const uint16_t targetPort;
  const std::string hostHeader;
  const P2PProxySettings s;
  Reporter report;  // the proxy's; cleared when the proxy goes
  bool stopping = false;
  std::set<std::shared_ptr<Visitor>> visitors;  // those whose task runs
  std::vector<IdleLocal> idleLocal;
  uint64_t nextIdleId = 1;
  TaskGroup tasks;  // the accept loop and one task per visitor
};

asio::awaitable<void> P2PProxy::Server::acceptLoop(std::shared_ptr<Server> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::connection_aborted) continue;
    if (ec || self->stopping) break;
    if (self->visitors.size() >= self->s.maxVisitors) {
      refuse(socket);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto v = std::make_shared<Visitor>(std::move(socket));
    self->visitors.insert(v);
    self->tasks.spawn(serveVisitor(self, v));
  }
}

void P2PProxy::Server::refuse(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 21\r\nConnection: close\r\nRetry-After: 1\r\n\r\nP2P proxy: too busy\n\n";
  refuseConnection(socket, kBusy);
}

asio::awaitable<void> P2PProxy::Server::serveVisitor(std::shared_ptr<Server> self, std::shared_ptr<Visitor> v) {
  // However the task ends (a cancelled one by an exception), the visitor's
  // connection ends with it.
  struct Leave {
    Server& server;
    std::shared_ptr<Visitor> v;
    ~Leave() {
      beast::error_code ignored;
      v->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      v->stream.close();
      server.visitors.erase(v);
    }
  } leave{*self, v};
  beast::flat_buffer buf;
  buf.reserve(kReadRoom);
  bool first = true;
  while (!self->stopping) {
    http::request_parser<http::buffer_body> req;
    req.header_limit(kRequestHeadLimit);
    req.body_limit(boost::none);  // bodies stream through in pieces; none is held whole
    v->idle = true;
    // A head that trickles in, or never comes, ends the connection.
    v->stream.expires_after(first ? self->s.headTimeout : self->s.keepAliveTimeout);
    first = false;
    auto [ec, n] = co_await http::async_read_header(v->stream, buf, req, as_tuple(use_awaitable));
    v->idle = false;
    if (ec == http::error::header_limit) {
      http::response<http::string_body> res(http::status::request_header_fields_too_large, 11);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "P2P proxy error: request head larger than 64 KiB\n";
      co_await self->answer(*v, std::move(res), false);
      break;
    }
    if (ec) break;
    if (!co_await self->handle(*v, buf, req)) break;
  }
}

asio::awaitable<bool> P2PProxy::Server::answer(Visitor& v, http::response<http::string_body> res, bool keepAlive) {
  res.keep_alive(keepAlive && !stopping);
  res.prepare_payload();
  v.stream.expires_after(s.visitorIdleTimeout);
  auto [ec, n] = co_await http::async_write(v.stream, res, as_tuple(use_awaitable));
  co_return !ec && res.keep_alive();
}

asio::awaitable<bool> P2PProxy::Server::badGateway(Exchange& x, const std::string& text, http::status status) {
  http::response<http::string_body> res(status, x.in().version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "P2P proxy error: " + text + "\n";
  co_return co_await answer(x.v, std::move(res), x.keepAlive && x.req.is_done());
}

asio::awaitable<bool> P2PProxy::Server::handle(Visitor& v, beast::flat_buffer& buf,
                                               http::request_parser<http::buffer_body>& req) {
  const auto& in = req.get();
  // The router's path clean-up comes before the handler.
  if (in.method() != http::verb::connect) {
    if (auto location = cleanPathRedirect(in.target()))
      co_return co_await answer(v, movedPermanently(in, *location), in.keep_alive() && req.is_done());
  }

  Exchange x(v, buf, req);
  x.out = forwardedRequest(in, hostHeader);
  x.hasBody = !req.is_done();
  if (s.recorder) {
    x.recorder = s.recorder;
    x.traceID = s.recorder->exchangeBegin(inspect::Exchange::Route::direct, "", std::string(x.out.method_string()),
                                          std::string(x.out.target()), traceHeaders(x.out.base()), "", 0,
                                          inspect::nowMicros());
    s.recorder->exchangeSent(x.traceID);
  }
  x.expectContinue = x.hasBody && equalsIgnoreCase(in[http::field::expect], "100-continue");
  const Forwarded f = co_await forward(x);
  if (f.visitorFailed) co_return false;
  if (f.visitorFailed) x.failure = "the visitor left";
  if (!f.gatewayError.empty()) {
    x.failure = f.gatewayError;
    co_return co_await badGateway(x, f.gatewayError, f.status);
  }
  if (x.traceID) s.recorder->exchangeHead(x.traceID, x.res->get().result_int(), traceHeaders(x.res->get().base()), true);
  co_return co_await streamAnswer(x);
}

// Hands the request to the local service and reads the head of its answer.
// An idle connection that the service had closed meanwhile is replaced by a
// new one, as long as nothing of the request can have been lost with it.
asio::awaitable<P2PProxy::Server::Forwarded> P2PProxy::Server::forward(Exchange& x) {
  x.local = takeIdle();
  x.reused = x.local != nullptr;
  for (;;) {
    if (!x.local) {
      if (std::string error = co_await dialLocal(x); !error.empty()) co_return Forwarded{false, std::move(error)};
    }
    x.local->expires_never();

    const Sent sent = co_await sendRequest(x);
    if (sent.visitorFailed) {
      x.local->close();
      co_return Forwarded{true, {}};
    }
    if (const beast::error_code wec = sent.localError) {
      x.local->close();
      x.local.reset();
      if (x.reused && !x.hasBody) {
        x.reused = false;
        continue;
      }
      co_return Forwarded{false, "write tcp " + hostHeader + ": " + wec.message()};
    }

    const beast::error_code rec = co_await readAnswerHead(x);
    if (rec) {
      x.local->close();
      x.local.reset();
      if (rec == beast::error::timeout)
        co_return Forwarded{false, "timeout awaiting response headers", http::status::gateway_timeout};
      if (x.reused && !x.hasBody && x.localBuf.size() == 0 && isStaleConnection(rec)) {
        x.reused = false;
        continue;
      }
      co_return Forwarded{false, "malformed or missing HTTP response: " + rec.message()};
    }
    co_return Forwarded{};
  }
}

// A new connection to the local service in x.local; "" or what failed.
asio::awaitable<std::string> P2PProxy::Server::dialLocal(Exchange& x) {
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(targetHost, std::to_string(targetPort), as_tuple(use_awaitable));
  if (rec) co_return "dial tcp: lookup " + targetHost + ": " + rec.message();
  x.local = std::make_shared<beast::tcp_stream>(ex);
  x.local->expires_after(s.connectTimeout);
  auto [cec, ep] = co_await x.local->async_connect(endpoints, as_tuple(use_awaitable));
  if (cec == beast::error::timeout) co_return "dial tcp " + hostHeader + ": i/o timeout";
  if (cec) co_return "dial tcp " + hostHeader + ": " + cec.message();
  beast::error_code ignored;
  x.local->socket().set_option(tcp::no_delay(true), ignored);
  co_return "";
}

// The request, its body streamed from the visitor as it arrives (after a
// 100 Continue when the visitor waits for one).
asio::awaitable<P2PProxy::Server::Sent> P2PProxy::Server::sendRequest(Exchange& x) {
  http::serializer<true, http::buffer_body> sr(x.out);
  x.local->expires_after(s.localIdleTimeout);
  beast::error_code localError = co_await writePiece(*x.local, sr, x.out, nullptr, 0, x.hasBody);
  if (!localError && x.expectContinue && !x.sentContinue) {
    x.sentContinue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    x.v.stream.expires_after(s.visitorIdleTimeout);
    auto [cec, cn] = co_await asio::async_write(x.v.stream, asio::buffer(kContinue), as_tuple(use_awaitable));
    if (cec) co_return Sent{true, {}};
  }
  while (!localError && !x.req.is_done()) {
    x.v.stream.expires_after(s.visitorIdleTimeout);
    auto [rec, got] = co_await readPiece(x.v.stream, x.buf, x.req, x.piece.data(), x.piece.size());
    if (rec) co_return Sent{true, {}};
    if (got == 0 && !x.req.is_done()) continue;
    x.traceBody(true, x.piece.data(), got);
    x.local->expires_after(s.localIdleTimeout);
    localError = co_await writePiece(*x.local, sr, x.out, x.piece.data(), got, !x.req.is_done());
  }
  co_return Sent{false, localError};
}

// The answer's head into x.res; interim answers are not the response.
asio::awaitable<beast::error_code> P2PProxy::Server::readAnswerHead(Exchange& x) {
  for (;;) {
    x.res.emplace();
    x.res->header_limit(kAnswerHeadLimit);
    x.res->body_limit(boost::none);  // streamed in pieces
    if (x.in().method() == http::verb::head) x.res->skip(true);
    x.local->expires_after(s.answerHeadTimeout);
    auto [ec, n] = co_await http::async_read_header(*x.local, x.localBuf, *x.res, as_tuple(use_awaitable));
    if (ec) co_return ec;
    const int status = x.res->get().result_int();
    if (status < 100 || status > 199 || status == 101) co_return ec;
  }
}

// The answer, its body streamed to the visitor as it arrives: with its own
// length when the first piece is the whole body, chunked otherwise (or ended
// by the end of an HTTP/1.0 connection).
asio::awaitable<bool> P2PProxy::Server::streamAnswer(Exchange& x) {
  const auto& in = x.in();
  const int status = x.res->get().result_int();
  http::response<http::buffer_body> back = visitorAnswerHead(x.res->get(), in.version());
  bool keep = x.keepAlive && status != 101;
  const bool noBody = in.method() == http::verb::head || status < 200 || status == 204 || status == 304;
  auto& local = *x.local;
  auto& res = *x.res;

  bool localFailed = false;
  size_t got = 0;
  if (!noBody) {
    while (!res.is_done() && got == 0) {
      beast::error_code ec;
      local.expires_after(s.localIdleTimeout);
      std::tie(ec, got) = co_await readPiece(local, x.localBuf, res, x.piece.data(), x.piece.size());
      if (ec) {
        localFailed = true;
        break;
      }
    }
    if (localFailed && got == 0) {
      // Nothing of the answer has reached the visitor yet.
      x.failure = "read tcp " + hostHeader + ": broken response body";
      local.close();
      co_return co_await badGateway(x, "read tcp " + hostHeader + ": broken response body");
    }
    if (res.is_done())
      back.content_length(got);  // the whole body is at hand
    else if (in.version() >= 11)
      back.chunked(true);
    else
      keep = false;  // the end of the connection ends the body
  }
  keep = keep && !stopping;
  back.keep_alive(keep);

  http::serializer<false, http::buffer_body> sr(back);
  x.traceBody(false, x.piece.data(), got);
  x.v.stream.expires_after(s.visitorIdleTimeout);
  beast::error_code wec = co_await writePiece(x.v.stream, sr, back, x.piece.data(), got, !noBody && !res.is_done());
  while (!wec && !noBody && !localFailed && !res.is_done()) {
    local.expires_after(s.localIdleTimeout);
    auto [ec, n] = co_await readPiece(local, x.localBuf, res, x.piece.data(), x.piece.size());
    if (ec) {
      localFailed = true;
      break;
    }
    if (n == 0 && !res.is_done()) continue;
    x.traceBody(false, x.piece.data(), n);
    x.v.stream.expires_after(s.visitorIdleTimeout);
    wec = co_await writePiece(x.v.stream, sr, back, x.piece.data(), n, !res.is_done());
  }
  if (!localFailed && !wec && res.is_done() && res.get().keep_alive() && x.localBuf.size() == 0)
    putIdle(std::move(x.local));
  else
    local.close();
  if (localFailed) x.failure = "read tcp " + hostHeader + ": broken response body";
  else if (wec) x.failure = "the visitor left";
  // A body cut short is not a complete answer: the visitor's connection ends.
  co_return !wec && !localFailed && keep && sr.is_done();
}

P2PProxy::P2PProxy(asio::any_io_executor ex, std::string lh, int64_t lp, std::string th, int64_t tp, std::string code,
                   P2PProxySettings settings)
    : listenHost(std::move(lh)), listenPort(lp), targetHost(std::move(th)), targetPort(tp), tunnelCode(std::move(code)),
      ex_(std::move(ex)), settings_(settings) {}

P2PProxy::~P2PProxy() {
  if (!server) return;
  server->report = nullptr;  // its owner may be going too
  server->beginShutdown();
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

void P2PProxy::setReporter(Reporter report) {
  report_ = std::move(report);
  if (server) server->report = report_;
}

size_t P2PProxy::activeVisitors() const { return server ? server->visitors.size() : 0; }

Error P2PProxy::Start() {
  server = std::make_shared<Server>(ex_, targetHost, static_cast<uint16_t>(targetPort), settings_, report_);
  stopped_ = false;
  const std::string address = joinHostPort(listenHost, listenPort);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(listenHost, ec);
  if (ec || listenPort < 0 || listenPort > 65535) return Error("listen tcp " + address + ": invalid address");
  const tcp::endpoint ep(ip, static_cast<uint16_t>(listenPort));
  auto& acc = server->acceptor;
  acc.open(ep.protocol(), ec);
  // Both families on "::" (Windows starts a new IPv6 socket IPv6-only).
  if (!ec && ip.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let this socket take over a port that
  // another one listens on, and let others take over ours; exclusive use
  // rules out both, and a port in TIME_WAIT can be bound there anyway.
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acc.set_option(exclusive_address_use(true), ec);
#else
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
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
  server->tasks.spawn(Server::acceptLoop(server));
  return Error();
}

asio::awaitable<void> P2PProxy::Stop() {
  if (!server || stopped_) co_return;
  stopped_ = true;
  auto srv = server;
  srv->beginShutdown();
  // What is left are the requests in progress: their tasks end with them.
  co_await srv->tasks.wait(srv->s.shutdownGrace);
}

asio::awaitable<bool> P2PProxy::Shutdown(std::chrono::milliseconds within) {
  if (!server) co_return true;
  stopped_ = true;
  auto srv = server;
  srv->beginShutdown();
  srv->tasks.cancelAll();
  co_return co_await srv->tasks.wait(within);
}

}  // namespace ferrowyn
