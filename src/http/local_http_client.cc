#include "http/local_http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>

#include "http/content_coding.h"
#include "base/duration_format.h"
#include "base/text_util.h"

namespace ferrowyn {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, name); });
}

// How much of a streamed body is read at a time.
constexpr size_t kStreamPiece = 131072;

// Beast reads at most the free room of its buffer (at least 512 bytes): room
// for 64 KiB saves a system call for every kilobyte or two of a long body.
constexpr size_t kReadRoom = 65536;

bool methodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool isIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// A reused keep-alive connection that the local service had already closed
// fails like this before any byte of an answer arrives.
bool isStaleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

struct LocalHttpClient::Pool : std::enable_shared_from_this<Pool> {
  struct Idle {
    uint64_t id;
    std::shared_ptr<beast::tcp_stream> stream;
    std::shared_ptr<asio::steady_timer> timer;
  };

  explicit Pool(asio::any_io_executor e) : ex(std::move(e)) {}

  std::shared_ptr<beast::tcp_stream> take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    Idle entry = std::move(it->second.back());  // the most recently used
    it->second.pop_back();
    if (it->second.empty()) idle.erase(it);
    --total;
    entry.timer->cancel();
    return entry.stream;
  }

  void put(const std::string& key, std::shared_ptr<beast::tcp_stream> stream, const LocalHttpSettings& s) {
    auto& list = idle[key];
    if (list.size() >= s.maxIdlePerHost || total >= s.maxIdle) {
      if (list.empty()) idle.erase(key);
      stream->close();
      return;
    }
    stream->expires_never();
    const uint64_t id = nextId++;
    auto timer = std::make_shared<asio::steady_timer>(ex, s.idleTimeout);
    timer->async_wait([weak = weak_from_this(), key, id](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire(key, id);
    });
    list.push_back(Idle{id, std::move(stream), std::move(timer)});
    ++total;
  }

  void expire(const std::string& key, uint64_t id) {
    auto it = idle.find(key);
    if (it == idle.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id != id) continue;
      e->stream->close();
      list.erase(e);
      --total;
      break;
    }
    if (list.empty()) idle.erase(it);
  }

  void closeAll() {
    for (auto& [key, list] : idle)
      for (auto& e : list) {
        e.timer->cancel();
        e.stream->close();
      }
    idle.clear();
    total = 0;
  }

  asio::any_io_executor ex;
  std::map<std::string, std::deque<Idle>> idle;
  size_t total = 0;
  uint64_t nextId = 1;
};

LocalHttpClient::LocalHttpClient(asio::any_io_executor ex, LocalHttpSettings settings)
    : pool_(std::make_shared<Pool>(std::move(ex))), settings_(settings) {}

LocalHttpClient::~LocalHttpClient() { pool_->closeAll(); }

size_t LocalHttpClient::idleConnections() const { return pool_->total; }

asio::awaitable<LocalResult> LocalHttpClient::perform(LocalRequest req, BodySink* sink) {
  auto pool = pool_;  // the client may go while an exchange runs; the pool may not
  const LocalHttpSettings s = settings_;
  const auto deadline = Clock::now() + s.exchangeLimit;
  const std::string hostPort = (req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host) + ":" +
                               std::to_string(req.port);
  LocalResult result;
  auto failRequest = [&](std::string text) {
    result.failure = LocalResult::Failure::request;
    result.error = std::move(text);
    return result;
  };
  auto failRead = [&](const beast::error_code& ec) {
    result.failure = LocalResult::Failure::read;
    result.error = ec == beast::error::timeout ? "timeout after " + formatDuration(s.exchangeLimit) + " reading the body"
                                               : ec.message();
    return result;
  };
  auto timedOut = [&] { return Clock::now() >= deadline; };

  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(req.target);
  for (const auto& h : req.headers) msg.insert(h.name, h.value);
  msg.set(http::field::host, hostPort);
  msg.erase(http::field::content_length);
  const bool askGzip = !hasHeader(req.headers, "Accept-Encoding") && !hasHeader(req.headers, "Range") &&
                       req.method != "HEAD";
  if (askGzip) msg.set(http::field::accept_encoding, "gzip");
  if (!req.body.empty() || methodExpectsBody(req.method)) msg.content_length(req.body.size());
  msg.body() = std::move(req.body);
  msg.keep_alive(true);

  auto stream = pool->take(hostPort);
  bool reused = stream != nullptr;
  for (;;) {
    if (!stream) {
      // Shared with the time limit's handler, which may run after this scope.
      struct Lookup {
        explicit Lookup(const asio::any_io_executor& ex) : resolver(ex) {}
        tcp::resolver resolver;
        bool expired = false;
      };
      auto lookup = std::make_shared<Lookup>(pool->ex);
      asio::steady_timer limit(pool->ex, std::min<Clock::duration>(s.connectTimeout, deadline - Clock::now()));
      limit.async_wait([lookup](beast::error_code ec) {
        if (!ec) {
          lookup->expired = true;
          lookup->resolver.cancel();
        }
      });
      auto [rec, endpoints] =
          co_await lookup->resolver.async_resolve(req.host, std::to_string(req.port), as_tuple(use_awaitable));
      limit.cancel();
      const bool expired = lookup->expired;
      if (expired) co_return failRequest("dial tcp " + hostPort + ": i/o timeout");
      if (rec) co_return failRequest("dial tcp: lookup " + req.host + ": " + rec.message());
      stream = std::make_shared<beast::tcp_stream>(pool->ex);
      stream->expires_at(std::min(Clock::now() + s.connectTimeout, deadline));
      auto [cec, ep] = co_await stream->async_connect(endpoints, as_tuple(use_awaitable));
      if (cec == beast::error::timeout) co_return failRequest("dial tcp " + hostPort + ": i/o timeout");
      if (cec) co_return failRequest("dial tcp " + hostPort + ": " + cec.message());
      beast::error_code ignored;
      stream->socket().set_option(tcp::no_delay(true), ignored);
    }

    stream->expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(*stream, msg, as_tuple(use_awaitable));
    if (wec) {
      stream->close();
      stream.reset();
      if (reused && !timedOut()) {  // nothing reached a service that had closed the connection
        reused = false;
        continue;
      }
      co_return failRequest(wec == beast::error::timeout ? "timeout after " + formatDuration(s.exchangeLimit) + " sending the request"
                                                         : "write: " + wec.message());
    }

    beast::flat_buffer buffer;
    buffer.reserve(kReadRoom);
    std::optional<http::response_parser<http::string_body>> parser;
    beast::error_code rec;
    // Interim answers (100 Continue and the like) are not the response.
    for (;;) {
      parser.emplace();
      parser->header_limit(1 << 20);
      parser->body_limit(boost::none);  // set below, once it is known whether the body streams
      if (req.method == "HEAD") parser->skip(true);
      std::tie(rec, std::ignore) = co_await http::async_read_header(*stream, buffer, *parser, as_tuple(use_awaitable));
      if (rec) break;
      const int status = parser->get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
    }
    if (rec) {
      stream->close();
      stream.reset();
      if (reused && buffer.size() == 0 && isStaleConnection(rec) && isIdempotent(req.method) && !timedOut()) {
        reused = false;
        continue;
      }
      co_return failRequest(rec == beast::error::timeout ? "timeout after " + formatDuration(s.exchangeLimit) + " awaiting response headers"
                                                         : "malformed or missing HTTP response: " + rec.message());
    }

    result.response.status = parser->get().result_int();
    for (const auto& field : parser->get().base())
      result.response.headers.push_back({std::string(field.name_string()), std::string(field.value())});

    const auto length = parser->content_length();
    if (sink && !parser->is_done() && length && !parser->chunked() &&
        !(askGzip && equalsIgnoreCase(parser->get()[http::field::content_encoding], "gzip")) &&
        co_await sink->begin(result.response, *length)) {
      // Streamed: the bytes go on in pieces of at most one read buffer.
      http::response_parser<http::buffer_body> piecewise(std::move(*parser));
      piecewise.body_limit(boost::none);
      std::vector<char> piece(kStreamPiece);
      beast::error_code sec;
      while (!piecewise.is_done()) {
        piecewise.get().body().data = piece.data();
        piecewise.get().body().size = piece.size();
        std::tie(sec, std::ignore) = co_await http::async_read_some(*stream, buffer, piecewise, as_tuple(use_awaitable));
        if (sec == http::error::need_buffer) sec = {};
        if (sec) break;
        const size_t got = piece.size() - piecewise.get().body().size;
        if (got > 0 && !co_await sink->write(std::string_view(piece.data(), got))) {
          stream->close();
          result.failure = LocalResult::Failure::stopped;
          co_return result;
        }
      }
      if (sec) {
        stream->close();
        co_return failRead(sec);
      }
      if (piecewise.get().keep_alive() && buffer.size() == 0)
        pool->put(hostPort, std::move(stream), s);
      else
        stream->close();
      co_return result;
    }

    if (length && *length > s.bodyLimit) {
      stream->close();
      co_return failRead(http::error::body_limit);
    }
    parser->body_limit(s.bodyLimit);
    auto [bec, bn] = co_await http::async_read(*stream, buffer, *parser, as_tuple(use_awaitable));
    auto& res = parser->get();
    if (bec) {
      stream->close();
      co_return failRead(bec);
    }
    result.response.body = std::move(res.body());
    if (res.keep_alive() && parser->is_done() && buffer.size() == 0)
      pool->put(hostPort, std::move(stream), s);
    else
      stream->close();
    break;
  }

  if (askGzip) {
    auto& headers = result.response.headers;
    const auto enc = std::find_if(headers.begin(), headers.end(),
                                  [](const HttpHeader& h) { return equalsIgnoreCase(h.name, "Content-Encoding"); });
    if (enc != headers.end() && equalsIgnoreCase(enc->value, "gzip")) {
      auto decoded = decodeContent("gzip", result.response.body);
      if (!decoded) {
        result.failure = LocalResult::Failure::read;
        result.error = "gzip: invalid compressed data";
        co_return result;
      }
      result.response.body = std::move(*decoded);
      std::erase_if(headers, [](const HttpHeader& h) {
        return equalsIgnoreCase(h.name, "Content-Encoding") || equalsIgnoreCase(h.name, "Content-Length");
      });
    }
  }
  co_return result;
}

}  // namespace ferrowyn
