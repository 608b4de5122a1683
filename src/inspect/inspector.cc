#include "inspect/inspector.h"

#include "base/output.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <set>
#include <utility>
#include <variant>

#include "base/abort_socket.h"
#include "base/base64.h"
#include "base/deadline.h"
#include "base/task_group.h"
#include "base/text_util.h"
#include "inspect/assets.h"
#include "inspect/json_views.h"

namespace ferrowyn::inspect {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::string_view kCookieName = "ferrowyn_inspect";
constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'";
// What the replay's answer may hold whole in memory (a body that streams is
// only recorded, its first kBodyCap bytes).
constexpr uint64_t kReplayBodyLimit = 64ull << 20;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void securityHeaders(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy", kCsp);
  res.set("X-Frame-Options", "DENY");
}

Response makeResponse(http::status status, std::string_view contentType, std::string body) {
  Response res(status, 11);
  securityHeaders(res);
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

Response textResponse(http::status status, std::string text) {
  return makeResponse(status, "text/plain; charset=utf-8", "inspector: " + std::move(text) + "\n");
}

Response jsonResponse(http::status status, std::string json) {
  return makeResponse(status, "application/json", std::move(json));
}

std::string_view contentTypeOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string ext = toLowerASCII(dot == std::string_view::npos ? "" : name.substr(dot + 1));
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

bool tokensEqual(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::optional<uint64_t> parseId(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 19) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

std::string formatNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

bool hopByHop(std::string_view name) {
  const std::string n = toLowerASCII(name);
  return n == "host" || n == "content-length" || n == "transfer-encoding" || n == "connection" ||
         n == "keep-alive" || n == "te" || n == "trailer" || n == "upgrade" || n == "proxy-connection";
}

Headers toHeaders(const std::vector<HttpHeader>& h) {
  Headers out;
  out.reserve(h.size());
  for (const auto& f : h) out.push_back(Header{f.name, f.value});
  return out;
}

// Records a replay's answer as it comes; nothing of it is held.
class RecordingSink : public BodySink {
 public:
  RecordingSink(std::shared_ptr<Recorder> r, uint64_t id) : r_(std::move(r)), id_(id) {}
  asio::awaitable<bool> begin(const LocalResponse& head, std::optional<uint64_t>) override {
    r_->exchangeHead(id_, head.status, toHeaders(head.headers), false);  // no visitor: nothing streams on
    begun_ = true;
    co_return true;
  }
  asio::awaitable<bool> write(std::string_view piece) override {
    r_->exchangeResponseBody(id_, piece);
    co_return true;
  }
  bool begun() const { return begun_; }

 private:
  std::shared_ptr<Recorder> r_;
  uint64_t id_;
  bool begun_ = false;
};

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for a request head
};

struct LiveReader {
  explicit LiveReader(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::string> queue;
  size_t bytes = 0;
  asio::steady_timer wake;
};

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<ListenAddress> {
    if (error) *error = "FERROWYN_INSPECT=" + std::string(text) + ": " + std::move(why);
    return std::nullopt;
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("not ADDR:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return fail("the port is not 0..65535");
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return fail("the port is not 0..65535");
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  ListenAddress out;
  out.port = static_cast<uint16_t>(value);
  if (!bracketed && host == "localhost") {
    out.host = "127.0.0.1";
    return out;
  }
  boost::system::error_code aec;
  const auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec) return fail("not an IP address (an IPv6 one in brackets: [::1]:4040)");
  if (ip.is_v6() != bracketed) return fail("an IPv6 address goes in brackets ([::1]:4040), an IPv4 one without");
  out.host = std::string(host);
  return out;
}

std::string randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("inspector: no random bytes for the token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

struct Inspector::Server : std::enable_shared_from_this<Server> {
  Server(asio::any_io_executor e, std::shared_ptr<Recorder> r, std::string t, std::string lh, uint16_t lp,
         LocalHttpSettings ls, BufferedBytes b)
      : ex(e), acceptor(e), recorder(std::move(r)), token(std::move(t)), localHost(std::move(lh)), localPort(lp),
        client(e, ls), buffered(std::move(b)), tasks(e, [](std::string_view what) {
          writeAndFlush(stderr, "  [检查器] 任务异常: " + std::string(what) + "\n");
        }) {}

  // What a request comes to before anything is awaited.
  struct Live {};
  struct Replay {
    uint64_t id;
  };
  using Decision = std::variant<Response, Live, Replay>;

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> c);
  static asio::awaitable<void> serveLive(std::shared_ptr<Server> self, std::shared_ptr<Connection> c);
  static asio::awaitable<Response> replay(std::shared_ptr<Server> self, Request req, uint64_t id);
  static void refuse(tcp::socket& socket);

  Decision decide(const Request& req);
  std::optional<Response> access(const Request& req, std::string_view path, std::string_view query);
  Response asset(std::string_view name);
  std::string metricsText();
  void broadcast(const std::string& event);

  void beginShutdown() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& c : connections) {
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.close();
    }
    for (const auto& r : readers) r->wake.cancel();
    for (const auto& s : replays) s->emit(asio::cancellation_type::terminal);
    client.closeIdle();
  }

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<Recorder> recorder;
  const std::string token;
  const std::string localHost;
  const uint16_t localPort;
  LocalHttpClient client;
  BufferedBytes buffered;
  std::set<std::string> hosts;    // the Host values accepted, lower case
  std::set<std::string> origins;  // the Origin values of the page
  std::string address;
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> connections;
  std::set<std::shared_ptr<LiveReader>> readers;
  std::set<std::shared_ptr<asio::cancellation_signal>> replays;
  TaskGroup tasks;
};

// ---- the live feed ----

void Inspector::Server::broadcast(const std::string& event) {
  if (readers.empty() || stopping) return;
  // The recorder's events begin {"kind":"…".
  std::string kind = "change";
  if (event.starts_with("{\"kind\":\"")) {
    const size_t end = event.find('"', 9);
    if (end != std::string::npos) kind = event.substr(9, end - 9);
  }
  std::string text;
  text.reserve(event.size() + kind.size() + 16);
  text.append("event: ").append(kind).append("\ndata: ").append(event).append("\n\n");
  for (const auto& r : readers) {
    if (r->bytes + text.size() > kLiveQueueBytes) {
      // Fallen behind: what it missed is dropped, and it refetches.
      r->queue.clear();
      r->queue.emplace_back("event: resync\ndata: {\"kind\":\"resync\"}\n\n");
      r->bytes = r->queue.back().size();
      if (text.size() > kLiveQueueBytes - r->bytes) {
        r->wake.cancel();
        continue;
      }
    }
    r->queue.push_back(text);
    r->bytes += text.size();
    r->wake.cancel();
  }
}

asio::awaitable<void> Inspector::Server::serveLive(std::shared_ptr<Server> self, std::shared_ptr<Connection> c) {
  auto reader = std::make_shared<LiveReader>(self->ex);
  self->readers.insert(reader);
  self->recorder->setListening(true);
  struct Leave {
    Server& server;
    std::shared_ptr<LiveReader> reader;
    ~Leave() {
      server.readers.erase(reader);
      if (server.readers.empty()) server.recorder->setListening(false);
    }
  } leave{*self, reader};
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: ";
  head.append(kCsp).append("\r\nConnection: close\r\n\r\n: live\n\n");
  c->stream.expires_after(kLiveWriteTimeout);
  auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(head), as_tuple(use_awaitable));
  if (ec) co_return;
  std::string batch;
  while (!self->stopping) {
    if (reader->queue.empty()) {
      reader->wake.expires_after(kKeepAliveComment);
      auto [wec] = co_await reader->wake.async_wait(as_tuple(use_awaitable));
      if (self->stopping) break;
      if (!wec && reader->queue.empty()) {
        reader->queue.emplace_back(": keep-alive\n\n");
        reader->bytes += reader->queue.back().size();
      }
      continue;
    }
    batch.clear();
    for (const auto& e : reader->queue) batch += e;
    reader->queue.clear();
    reader->bytes = 0;
    // A reader that takes nothing for this long is dropped.
    c->stream.expires_after(kLiveWriteTimeout);
    auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(batch), as_tuple(use_awaitable));
    if (wec) break;
    if (batch.capacity() > 64 * 1024) std::string().swap(batch);
  }
}

// ---- access and routes ----

std::optional<Response> Inspector::Server::access(const Request& req, std::string_view path, std::string_view query) {
  if (!hosts.count(toLowerASCII(trimSpace(req[http::field::host]))))
    return textResponse(http::status::forbidden, "this Host is not the inspector's address");
  bool valid = false;
  for (const auto& f : req) {
    if (f.name() == http::field::cookie) {
      std::string_view rest = f.value();
      while (!rest.empty() && !valid) {
        const size_t semi = rest.find(';');
        const std::string_view pair = trimSpace(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == kCookieName)
          valid = tokensEqual(trimSpace(pair.substr(eq + 1)), token);
      }
    } else if (f.name() == http::field::authorization) {
      const std::string_view v = trimSpace(f.value());
      if (v.size() > 7 && equalsIgnoreCase(v.substr(0, 7), "bearer ")) valid = valid || tokensEqual(trimSpace(v.substr(7)), token);
    }
  }
  if (path == "/" && req.method() == http::verb::get) {
    std::string_view rest = query;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (!pair.starts_with("token=")) continue;
      if (!tokensEqual(pair.substr(6), token)) return textResponse(http::status::forbidden, "wrong token");
      // The page's address loses the token; the cookie carries it.
      Response res = textResponse(http::status::see_other, "to /");
      res.set(http::field::location, "/");
      res.set(http::field::set_cookie, std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return res;
    }
  }
  if (!valid)
    return textResponse(http::status::forbidden, "the token is missing or wrong (open the address the client printed)");
  return std::nullopt;
}

Response Inspector::Server::asset(std::string_view name) {
  const auto& assets = builtInAssets();
  const auto it = assets.find(name);
  if (it == assets.end()) return textResponse(http::status::not_found, "no such file");
  return makeResponse(http::status::ok, contentTypeOf(name), std::string(it->second));
}

std::string Inspector::Server::metricsText() {
  const Recorder::Counters& c = recorder->counters();
  std::string out;
  metric(out, "ferrowyn_http_requests_total", "counter",
         "HTTP exchanges with the local service that ended, by the class of the status (failed: no answer).");
  static constexpr std::array<const char*, 6> kClasses = {"failed", "1xx", "2xx", "3xx", "4xx", "5xx"};
  for (size_t i = 1; i <= 5; ++i)
    out.append("ferrowyn_http_requests_total{class=\"").append(kClasses[i]).append("\"} ")
        .append(std::to_string(c.byClass[i])).append("\n");
  out.append("ferrowyn_http_requests_total{class=\"failed\"} ").append(std::to_string(c.byClass[0])).append("\n");
  metric(out, "ferrowyn_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to the end of its exchange.");
  for (size_t i = 0; i < c.durationBounds.size(); ++i)
    out.append("ferrowyn_http_request_duration_seconds_bucket{le=\"").append(formatNumber(c.durationBounds[i]))
        .append("\"} ").append(std::to_string(c.durationBuckets[i])).append("\n");
  out.append("ferrowyn_http_request_duration_seconds_bucket{le=\"+Inf\"} ")
      .append(std::to_string(c.durationBuckets.back())).append("\n");
  out.append("ferrowyn_http_request_duration_seconds_sum ").append(formatNumber(c.durationSum)).append("\n");
  out.append("ferrowyn_http_request_duration_seconds_count ").append(std::to_string(c.durationCount)).append("\n");
  metric(out, "ferrowyn_bytes_received_total", "counter", "Bytes from visitors (HTTP bodies and stream bytes).");
  out.append("ferrowyn_bytes_received_total ").append(std::to_string(c.bytesIn)).append("\n");
  metric(out, "ferrowyn_bytes_sent_total", "counter", "Bytes to visitors (HTTP bodies and stream bytes).");
  out.append("ferrowyn_bytes_sent_total ").append(std::to_string(c.bytesOut)).append("\n");
  metric(out, "ferrowyn_tcp_streams_open", "gauge", "TCP streams open now.");
  out.append("ferrowyn_tcp_streams_open ").append(std::to_string(c.openStreams)).append("\n");
  metric(out, "ferrowyn_websocket_passthroughs_open", "gauge", "WebSocket pass-throughs open now.");
  out.append("ferrowyn_websocket_passthroughs_open ").append(std::to_string(c.openPassThroughs)).append("\n");
  metric(out, "ferrowyn_reconnections_total", "counter", "Channels to the tunnel server that came up after the first.");
  out.append("ferrowyn_reconnections_total ").append(std::to_string(recorder->channel().reconnections)).append("\n");
  metric(out, "ferrowyn_channel_up", "gauge", "Whether a channel to the tunnel server is up (1) or not (0).");
  out.append("ferrowyn_channel_up ").append(recorder->channel().up ? "1" : "0").append("\n");
  metric(out, "ferrowyn_buffered_bytes", "gauge",
         "Bytes of the memory budget in use (answers held whole, stream queues).");
  out.append("ferrowyn_buffered_bytes ").append(std::to_string(buffered ? buffered() : 0)).append("\n");
  return out;
}

Inspector::Server::Decision Inspector::Server::decide(const Request& req) {
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (auto refused = access(req, path, query)) return std::move(*refused);

  const bool get = req.method() == http::verb::get;
  auto notAllowed = [](std::string_view allow) {
    Response res = textResponse(http::status::method_not_allowed, "method not allowed");
    res.set(http::field::allow, allow);
    return res;
  };
  auto onlyGet = [&](auto make) -> Decision {
    if (!get) return notAllowed("GET");
    return make();
  };

  if (path == "/") return onlyGet([&] { return asset("index.html"); });
  if (path.starts_with("/assets/")) return onlyGet([&] { return asset(path.substr(8)); });
  if (path == "/api/exchanges")
    return onlyGet([&] {
      JsonWriter w;
      w.beginObject().key("exchanges").beginArray();
      for (const auto& x : recorder->exchanges()) {
        w.beginObject();
        exchangeSummaryMembers(w, x);
        w.endObject();
      }
      w.endArray().endObject();
      return jsonResponse(http::status::ok, w.take());
    });
  if (path.starts_with("/api/exchanges/")) {
    std::string_view rest = path.substr(15);
    const bool isReplay = rest.ends_with("/replay");
    if (isReplay) rest.remove_suffix(7);
    const auto id = parseId(rest);
    if (!id) return textResponse(http::status::not_found, "no such exchange");
    if (!isReplay)
      return onlyGet([&] {
        const Exchange* x = recorder->exchange(*id);
        if (!x) return textResponse(http::status::not_found, "no such exchange (no longer kept)");
        JsonWriter w;
        w.beginObject();
        exchangeDetailMembers(w, *x);
        w.endObject();
        return jsonResponse(http::status::ok, w.take());
      });
    if (req.method() != http::verb::post) return notAllowed("POST");
    // Cross-site requests cannot send JSON without asking first, nor hide
    // their Origin.
    const auto origin = req.find(http::field::origin);
    if (origin != req.end() && !origins.count(toLowerASCII(trimSpace(origin->value()))))
      return textResponse(http::status::forbidden, "a replay from another origin");
    const std::string type = toLowerASCII(trimSpace(req[http::field::content_type]));
    const bool json = type == "application/json" || type.starts_with("application/json;");
    if (!req.body().empty() && !json) return textResponse(http::status::forbidden, "a replay's body is application/json");
    return Replay{*id};
  }
  if (path == "/api/streams")
    return onlyGet([&] {
      JsonWriter w;
      w.beginObject().key("streams").beginArray();
      for (const auto& s : recorder->streams()) {
        w.beginObject();
        streamSummaryMembers(w, s);
        w.endObject();
      }
      w.endArray().endObject();
      return jsonResponse(http::status::ok, w.take());
    });
  if (path.starts_with("/api/streams/"))
    return onlyGet([&] {
      const auto id = parseId(path.substr(13));
      const Stream* s = id ? recorder->stream(*id) : nullptr;
      if (!s) return textResponse(http::status::not_found, "no such stream");
      JsonWriter w;
      w.beginObject();
      streamDetailMembers(w, *s);
      w.endObject();
      return jsonResponse(http::status::ok, w.take());
    });
  if (path == "/api/channel") return onlyGet([&] { return jsonResponse(http::status::ok, channelJson(*recorder)); });
  if (path == "/api/stats")
    return onlyGet([&] {
      const int64_t now = nowMicros() / 1'000'000;
      JsonWriter w;
      w.beginObject().key("seconds").beginArray();
      for (const auto& s : recorder->seconds()) {
        if (s.second <= now - static_cast<int64_t>(Recorder::kSeconds)) continue;
        w.beginObject()
            .member("second", s.second)
            .member("requests", s.requests)
            .member("p50", s.p50)
            .member("p90", s.p90)
            .member("p99", s.p99)
            .member("bytesIn", s.bytesIn)
            .member("bytesOut", s.bytesOut)
            .endObject();
      }
      w.endArray().endObject();
      return jsonResponse(http::status::ok, w.take());
    });
  if (path == "/api/live") {
    if (!get) return notAllowed("GET");
    return Live{};
  }
  if (path == "/metrics")
    return onlyGet([&] { return makeResponse(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", metricsText()); });
  if (path == "/ready")
    return onlyGet([&] {
      std::string why;
      const bool ready = recorder->ready(&why);
      JsonWriter w;
      w.beginObject().member("ready", ready);
      if (!ready) w.member("why", why);
      w.endObject();
      return jsonResponse(ready ? http::status::ok : http::status::service_unavailable, w.take());
    });
  return textResponse(http::status::not_found, "not found");
}

// ---- replay ----

asio::awaitable<Response> Inspector::Server::replay(std::shared_ptr<Server> self, Request req, uint64_t id) {
  auto failed = [](http::status status, std::string error, uint64_t newId = 0) {
    JsonWriter w;
    w.beginObject().member("id", newId).member("status", 0).member("error", error).endObject();
    return jsonResponse(status, w.take());
  };
  const Exchange* x = self->recorder->exchange(id);
  if (!x) co_return failed(http::status::not_found, "no such exchange (no longer kept)");
  LocalRequest out;
  out.host = self->localHost;
  out.port = self->localPort;
  out.method = x->method;
  out.target = x->target;
  for (const auto& h : x->requestHeaders)
    if (!hopByHop(h.name)) out.headers.push_back(HttpHeader{h.name, h.value});
  const Exchange::Route route = x->route;
  bool bodyGiven = false;
  if (!req.body().empty()) {
    using T = JsonValue::Type;
    std::string why;
    const std::optional<JsonValue> parsed = parseJson(req.body(), &why);
    if (!parsed || parsed->type != T::object)
      co_return failed(http::status::bad_request, "the body is not a JSON object " + why);
    const JsonValue& edit = *parsed;
    if (const JsonValue* m = edit.find("method")) {
      if (m->type != T::string || !isToken(m->text))
        co_return failed(http::status::bad_request, "method: not an HTTP method");
      out.method = m->text;
    }
    if (const JsonValue* t = edit.find("target")) {
      if (t->type != T::string) co_return failed(http::status::bad_request, "target: not a string");
      const std::string target = t->text;
      if (!target.starts_with("/") || hasLineBreakOrNul(target) || target.find_first_of(" \t") != std::string::npos)
        co_return failed(http::status::bad_request, "target: a path and query beginning with /");
      out.target = target;
    }
    if (const JsonValue* hs = edit.find("headers")) {
      if (hs->type != T::array) co_return failed(http::status::bad_request, "headers: not a list of [name, value]");
      out.headers.clear();
      for (const auto& h : hs->items) {
        if (h.type != T::array || h.items.size() != 2 || h.items[0].type != T::string || h.items[1].type != T::string)
          co_return failed(http::status::bad_request, "headers: not a list of [name, value]");
        const std::string name = h.items[0].text, value = h.items[1].text;
        if (!isToken(name) || hasLineBreakOrNul(value))
          co_return failed(http::status::bad_request, "headers: a bad name or value: " + name);
        if (!hopByHop(name)) out.headers.push_back(HttpHeader{name, value});
      }
    }
    if (const JsonValue* b = edit.find("body")) {
      if (b->type != T::string) co_return failed(http::status::bad_request, "body: not base64");
      if (!base64Decode(b->text, out.body, &why)) co_return failed(http::status::bad_request, "body: " + why);
      bodyGiven = true;
    }
  }
  if (!bodyGiven) {
    if (x->requestBody.truncated())
      co_return failed(http::status::conflict, "the captured body was cut at " + std::to_string(x->requestBody.bytes.size()) +
                                                   " of " + std::to_string(x->requestBody.total) +
                                                   " bytes: send a body to replay it");
    out.body = x->requestBody.bytes;
  }
  x = nullptr;  // the ring moves on while this waits

  Headers recorded;
  for (const auto& h : out.headers) recorded.push_back(Header{h.name, h.value});
  auto recorder = self->recorder;
  const uint64_t newId = recorder->replayBegin(id, route, out.method, out.target, std::move(recorded), out.body);
  recorder->exchangeSent(newId);

  RecordingSink sink(recorder, newId);
  auto stop = std::make_shared<asio::cancellation_signal>();
  self->replays.insert(stop);
  Deadline limit(self->ex, kReplayLimit, [stop] { stop->emit(asio::cancellation_type::terminal); });
  auto [failure, result] =
      co_await asio::co_spawn(self->ex, self->client.perform(std::move(out), &sink),
                              asio::bind_cancellation_slot(stop->slot(), as_tuple(use_awaitable)));
  const bool expired = limit.cancel();
  self->replays.erase(stop);
  asio::post(self->ex, [stop] {});

  std::string error;
  if (failure) {
    error = expired ? "no answer within 120 s" : "the inspector stopped";
    if (!expired && !self->stopping) error = describeTaskException(failure);
    if (error.empty()) error = "cancelled";
  } else if (result.failure != LocalResult::Failure::none) {
    error = result.error.empty() ? "the local service failed" : result.error;
  }
  if (!failure && !sink.begun() && result.response.status) {
    recorder->exchangeHead(newId, result.response.status, toHeaders(result.response.headers), false);
    recorder->exchangeResponseBody(newId, result.response.body);
  }
  recorder->exchangeEnd(newId, error);
  const Exchange* done = recorder->exchange(newId);
  const int status = done ? done->status : result.response.status;
  JsonWriter w;
  w.beginObject().member("id", newId).member("status", error.empty() ? status : 0).member("error", error).endObject();
  const http::status answer = error.empty() ? http::status::ok : http::status::bad_gateway;
  co_return jsonResponse(answer, w.take());
}

// ---- connections ----

asio::awaitable<void> Inspector::Server::acceptLoop(std::shared_ptr<Server> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::connection_aborted) continue;
    if (ec || self->stopping) break;
    if (self->connections.size() >= kMaxConnections) {
      refuse(socket);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    self->connections.insert(c);
    self->tasks.spawn(serve(self, c));
  }
}

void Inspector::Server::refuse(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 21\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
      "inspector: too busy\n\n";
  refuseConnection(socket, kBusy);
}

asio::awaitable<void> Inspector::Server::serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> c) {
  struct Leave {
    Server& server;
    std::shared_ptr<Connection> c;
    ~Leave() {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      c->stream.close();
      server.connections.erase(c);
    }
  } leave{*self, c};
  beast::flat_buffer buf;
  while (!self->stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxBody);
    c->idle = true;
    c->stream.expires_after(kHeadTimeout);
    auto [ec, n] = co_await http::async_read_header(c->stream, buf, parser, as_tuple(use_awaitable));
    c->idle = false;
    if (ec == http::error::header_limit) {
      Response res = textResponse(http::status::request_header_fields_too_large, "request head larger than 64 KiB");
      res.keep_alive(false);
      res.prepare_payload();
      c->stream.expires_after(kWriteTimeout);
      co_await http::async_write(c->stream, res, as_tuple(use_awaitable));
      break;
    }
    if (ec) break;
    if (!parser.is_done()) {
      c->stream.expires_after(kHeadTimeout);
      auto [bec, bn] = co_await http::async_read(c->stream, buf, parser, as_tuple(use_awaitable));
      if (bec == http::error::body_limit) {
        Response res = textResponse(http::status::payload_too_large, "request body larger than 1 MiB");
        res.keep_alive(false);
        res.prepare_payload();
        c->stream.expires_after(kWriteTimeout);
        co_await http::async_write(c->stream, res, as_tuple(use_awaitable));
        break;
      }
      if (bec) break;
    }
    Request req = parser.release();
    const bool keepAlive = req.keep_alive();
    Decision d = self->decide(req);
    Response res;
    if (std::holds_alternative<Live>(d)) {
      co_await serveLive(self, c);
      break;
    }
    if (auto* r = std::get_if<Replay>(&d)) {
      const uint64_t id = r->id;
      res = co_await replay(self, std::move(req), id);
    } else {
      res = std::move(std::get<Response>(d));
    }
    res.keep_alive(keepAlive && !self->stopping);
    res.prepare_payload();
    c->stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(c->stream, res, as_tuple(use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
}

// ---- the inspector ----

Inspector::Inspector(asio::any_io_executor ex, std::string listen, std::string localHost, uint16_t localPort,
                     LocalHttpSettings localSettings, BufferedBytes buffered, std::shared_ptr<Recorder> recorder)
    : ex_(std::move(ex)), listen_(std::move(listen)), localHost_(std::move(localHost)), localPort_(localPort),
      localSettings_(localSettings), buffered_(std::move(buffered)),
      recorder_(recorder ? std::move(recorder) : std::make_shared<Recorder>()), token_(randomToken()) {
  localSettings_.bodyLimit = std::min<uint64_t>(localSettings_.bodyLimit, kReplayBodyLimit);
  localSettings_.bufferedBudget = std::min<uint64_t>(localSettings_.bufferedBudget, kReplayBodyLimit);
  localSettings_.exchangeLimit = std::min<std::chrono::milliseconds>(localSettings_.exchangeLimit, kReplayLimit);
  localSettings_.streamIdleLimit = std::min<std::chrono::milliseconds>(localSettings_.streamIdleLimit, kReplayLimit);
}

Inspector::~Inspector() {
  if (!server_) return;
  recorder_->setListener(nullptr);
  server_->beginShutdown();
}

Error Inspector::start() {
  std::string why;
  const auto where = parseListenAddress(listen_, &why);
  if (!where) return Error(why);
  server_ = std::make_shared<Server>(ex_, recorder_, token_, localHost_, localPort_, localSettings_, buffered_);
  stopped_ = false;
  const std::string address = joinHostPort(where->host, where->port);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(where->host, ec);
  if (ec) return Error("inspector: listen tcp " + address + ": invalid address");
  const tcp::endpoint ep(ip, where->port);
  auto& acc = server_->acceptor;
  acc.open(ep.protocol(), ec);
#ifdef _WIN32
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acc.set_option(exclusive_address_use(true), ec);
#else
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ec) return Error("inspector: listen tcp " + address + ": socket: " + ec.message());
  acc.bind(ep, ec);
  if (ec) {
    acc.close(ec);
    return Error("inspector: listen tcp " + address + ": bind: " + ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close(ec);
    return Error("inspector: listen tcp " + address + ": listen: " + ec.message());
  }
  const auto bound = acc.local_endpoint(ec);
  const uint16_t port = ec ? where->port : bound.port();
  server_->address = joinHostPort(where->host, port);
  const std::string p = std::to_string(port);
  for (const std::string& h : {server_->address, "localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p}) {
    server_->hosts.insert(toLowerASCII(h));
    server_->origins.insert("http://" + toLowerASCII(h));
  }
  std::weak_ptr<Server> weak = server_;
  recorder_->setListener([weak](const std::string& event) {
    if (auto s = weak.lock()) s->broadcast(event);
  });
  server_->tasks.spawn(Server::acceptLoop(server_));
  return Error();
}

asio::awaitable<void> Inspector::stop() {
  if (!server_ || stopped_) co_return;
  stopped_ = true;
  auto srv = server_;
  recorder_->setListener(nullptr);
  srv->beginShutdown();
  co_await srv->tasks.finish(kStopLimit);
}

std::string Inspector::address() const { return server_ ? server_->address : ""; }

std::string Inspector::url() const { return "http://" + address() + "/?token=" + token_; }

size_t Inspector::connections() const { return server_ ? server_->connections.size() : 0; }
size_t Inspector::liveReaders() const { return server_ ? server_->readers.size() : 0; }
size_t Inspector::liveQueuedBytes() const {
  size_t most = 0;
  if (server_)
    for (const auto& r : server_->readers) most = std::max(most, r->bytes);
  return most;
}

}  // namespace ferrowyn::inspect
