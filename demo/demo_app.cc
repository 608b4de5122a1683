// ferrowyn-demo-app: a small local web application to put behind the tunnel.
// Its page uses root-relative URLs throughout, so it shows the client's
// rewriting for the tunnel prefix at work; its /bytes, /echo, /sink,
// /big.html and /ws/echo endpoints serve the end-to-end tests and the
// benchmarks.
//
//   /               the start page (sets the cookie demo=1 with Path=/)
//   /static/style.css, /static/app.js
//   /api/hello      JSON: a greeting, the method, the path and the Cookie header received
//   /redirect       302 to /landing;  /landing  a small page
//   /bytes?n=N      N bytes, byte i being i mod 251, with Content-Length, streamed
//   /echo           the request body back (at most kEchoLimit bytes)
//   /sink           reads the request body, of any length, and drops it; answers
//                   its length in bytes as text ("67108864\n"); /sink?sha256
//                   also its SHA-256 in hex after a space (OpenSSL's), so that a
//                   benchmark sees a large upload arrive byte-exact
//   /big.html?kib=N a text/html page of about N KiB (default 2048, at most
//                   kBigPageMaxKiB) made of links and images with
//                   root-relative URLs, for rewriting under load
//   /ws/echo        WebSocket echo: text stays text, binary stays binary. Of the
//                   subprotocols a visitor offers it takes the first it knows
//                   (chat, tty; the echo is the same under each) and prints
//                   "websocket /ws/echo: offered A, B; chose B" (or "chose none")
//
// One io_context on one thread, one coroutine per connection.
#include <boost/algorithm/hex.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "demo_assets.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr auto kIdleLimit = std::chrono::seconds(60);   // waiting for a request, or for one write to progress
constexpr uint64_t kEchoLimit = uint64_t{256} << 20;    // largest /echo body, held in memory
constexpr uint64_t kWsMessageLimit = uint64_t{64} << 20;
constexpr size_t kPatternPeriod = 251;
constexpr size_t kBytesPiece = kPatternPeriod * 256;    // 64256 bytes per write of /bytes
constexpr size_t kSinkPiece = 256 * 1024;               // one read of a /sink body
constexpr uint64_t kBigPageMaxKiB = 64 * 1024;

void usage(std::FILE* to) {
  std::fputs(
      "usage: ferrowyn-demo-app [--listen ADDR] [--port N]\n"
      "  --listen ADDR  address to listen on (default 127.0.0.1)\n"
      "  --port N       port to listen on, 0 for any free port (default 8080)\n",
      to);
}

struct Settings {
  std::string listen = "127.0.0.1";
  uint16_t port = 8080;
};

// Parses --listen and --port (with one or two hyphens, the value as the next
// argument or after "="). Gives nothing and prints why on a bad command line.
std::optional<Settings> parseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      usage(stdout);
      std::exit(0);
    }
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (!arg.starts_with("-") || (name != "listen" && name != "port")) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (name == "listen") {
      s.listen = std::string(*value);
    } else {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      if (ec != std::errc() || end != value->data() + value->size() || port > 65535) {
        std::fprintf(stderr, "invalid port: %.*s\n", static_cast<int>(value->size()), value->data());
        return std::nullopt;
      }
      s.port = static_cast<uint16_t>(port);
    }
  }
  return s;
}

// The query parameter `name` of a target, or nothing.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> parseCount(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One period-aligned stretch of the /bytes pattern, long enough that every
// piece, whatever its offset, is a window into it.
const std::vector<char>& patternBytes() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kBytesPiece + kPatternPeriod);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % kPatternPeriod);
    return b;
  }();
  return bytes;
}

// The /big.html page of about `kib` KiB: every line holds three
// root-relative URLs. The last one made is kept, as visitors ask for the same
// size again and again.
const std::string& bigPage(uint64_t kib) {
  static uint64_t madeKiB = 0;
  static std::string page;
  if (page.empty() || madeKiB != kib) {
    const size_t want = static_cast<size_t>(kib) * 1024;
    page.clear();
    page.reserve(want + 256);
    page += "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>A big page</title>\n"
            "<link rel=\"stylesheet\" href=\"/static/style.css\"></head>\n<body>\n";
    const std::string_view end = "<script src=\"/static/app.js\"></script>\n</body></html>\n";
    for (uint64_t i = 0; page.size() + end.size() < want; ++i) {
      const std::string n = std::to_string(i);
      page += "<p><a href=\"/landing?item=" + n + "\">item " + n + "</a> <img src=\"/static/img/" + n +
              ".png\" alt=\"\"> <a href=\"/api/hello?from=" + n + "\">hello</a></p>\n";
    }
    page += end;
    madeKiB = kib;
  }
  return page;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

template <class Body>
Response makeResponse(const http::request<Body>& req, http::status status, std::string_view contentType, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "ferrowyn-demo-app");
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// The answer to every request but /bytes and the WebSocket upgrade.
Response answer(const Request& req) {
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") {
    Response res = makeResponse(req, http::status::ok, "text/html; charset=utf-8", std::string(ferrowyn::demo::indexPage()));
    res.set(http::field::set_cookie, "demo=1; Path=/");
    return res;
  }
  if (path == "/landing")
    return makeResponse(req, http::status::ok, "text/html; charset=utf-8", std::string(ferrowyn::demo::landingPage()));
  if (path == "/static/style.css")
    return makeResponse(req, http::status::ok, "text/css; charset=utf-8", std::string(ferrowyn::demo::styleSheet()));
  if (path == "/static/app.js")
    return makeResponse(req, http::status::ok, "text/javascript; charset=utf-8", std::string(ferrowyn::demo::appScript()));
  if (path == "/api/hello") {
    const nlohmann::json hello = {{"message", "hello from the demo app"},
                                  {"method", std::string(req.method_string())},
                                  {"path", std::string(path)},
                                  {"cookie", std::string(req[http::field::cookie])}};
    return makeResponse(req, http::status::ok, "application/json", hello.dump());
  }
  if (path == "/redirect") {
    Response res = makeResponse(req, http::status::found, "text/plain; charset=utf-8", "see /landing\n");
    res.set(http::field::location, "/landing");
    return res;
  }
  if (path == "/big.html") {
    const auto kib = parseCount(queryParam(target, "kib").value_or("2048"));
    if (!kib || *kib > kBigPageMaxKiB)
      return makeResponse(req, http::status::bad_request, "text/plain; charset=utf-8",
                          "usage: /big.html?kib=N, N at most " + std::to_string(kBigPageMaxKiB) + "\n");
    return makeResponse(req, http::status::ok, "text/html; charset=utf-8", bigPage(*kib));
  }
  if (path == "/echo") {
    const std::string_view type = req[http::field::content_type];
    return makeResponse(req, http::status::ok, type.empty() ? "application/octet-stream" : type, req.body());
  }
  return makeResponse(req, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
}

// Writes /bytes?n=N: the header with Content-Length N, then the pattern in
// pieces, so that N may exceed memory. Gives false when the connection failed.
asio::awaitable<bool> sendBytes(beast::tcp_stream& stream, const Request& req, uint64_t n, bool headOnly) {
  http::response<http::buffer_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "ferrowyn-demo-app");
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::cache_control, "no-store");
  res.content_length(n);
  res.keep_alive(req.keep_alive());
  res.body().data = nullptr;
  res.body().more = n > 0 && !headOnly;
  http::response_serializer<http::buffer_body> sr{res};
  stream.expires_after(kIdleLimit);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, as_tuple(use_awaitable));
  if (hec) co_return false;
  if (headOnly) co_return res.keep_alive();
  const std::vector<char>& pattern = patternBytes();
  uint64_t offset = 0;
  while (offset < n) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBytesPiece, n - offset));
    res.body().data = const_cast<char*>(pattern.data() + offset % kPatternPeriod);
    res.body().size = len;
    res.body().more = offset + len < n;
    stream.expires_after(kIdleLimit);
    auto [ec, wn] = co_await http::async_write(stream, sr, as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    offset += len;
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto [ec, wn] = co_await http::async_write(stream, sr, as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  co_return res.keep_alive();
}

// Answers 413 to a body beyond kEchoLimit; the connection closes after it.
asio::awaitable<void> tooLarge(beast::tcp_stream& stream, const Request& req) {
  Response res = makeResponse(req, http::status::payload_too_large, "text/plain; charset=utf-8",
                              "body over " + std::to_string(kEchoLimit) + " bytes\n");
  res.keep_alive(false);
  stream.expires_after(kIdleLimit);
  co_await http::async_write(stream, res, as_tuple(use_awaitable));
}

// Reads the body of a /sink request piece by piece, dropping it, and answers
// its length, and with ?sha256 its digest. `headerParser` has read the header
// only; the body is read through a parser made from it. Gives false when the
// connection is to be closed.
asio::awaitable<bool> sinkBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& headerParser) {
  const bool digest = queryParam(headerParser.get().target(), "sha256").has_value();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(digest ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free);
  if (digest && (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)) co_return false;
  http::request_parser<http::buffer_body> parser{std::move(headerParser)};
  std::vector<char> piece(kSinkPiece);
  uint64_t received = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    const size_t got = piece.size() - parser.get().body().size;
    if (digest && EVP_DigestUpdate(sha.get(), piece.data(), got) != 1) co_return false;
    received += got;
  }
  std::string text = std::to_string(received);
  if (digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_DigestFinal_ex(sha.get(), md, &mdLength) != 1) co_return false;
    text += ' ';
    boost::algorithm::hex_lower(md, md + mdLength, std::back_inserter(text));
  }
  Response res = makeResponse(parser.get(), http::status::ok, "text/plain; charset=utf-8", text + "\n");
  stream.expires_after(kIdleLimit);
  auto [wec, wn] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
  co_return !wec && res.keep_alive();
}

// The subprotocols of /ws/echo.
constexpr std::array<std::string_view, 2> kEchoSubprotocols = {"chat", "tty"};

// The first of the offers in the Sec-WebSocket-Protocol fields of `req`
// that /ws/echo knows, or "". What was offered is said on standard output.
std::string chooseSubprotocol(const Request& req) {
  std::string offered, chosen;
  for (auto [field, end] = req.base().equal_range(http::field::sec_websocket_protocol); field != end; ++field) {
    for (const auto& token : http::token_list(field->value())) {
      const std::string_view offer(token.data(), token.size());
      offered += (offered.empty() ? "" : ", ") + std::string(offer);
      const bool known = std::find(kEchoSubprotocols.begin(), kEchoSubprotocols.end(), offer) != kEchoSubprotocols.end();
      if (chosen.empty() && known) chosen = offer;
    }
  }
  if (!offered.empty()) {
    std::printf("websocket /ws/echo: offered %s; chose %s\n", offered.c_str(), chosen.empty() ? "none" : chosen.c_str());
    std::fflush(stdout);
  }
  return chosen;
}

// Echoes every message until the peer closes or the connection fails.
asio::awaitable<void> serveWebSocket(beast::tcp_stream stream, Request req) {
  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator([subprotocol = chooseSubprotocol(req)](websocket::response_type& res) {
    res.set(http::field::server, "ferrowyn-demo-app");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  ws.read_message_max(kWsMessageLimit);
  auto [aec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (aec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, rn] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), as_tuple(use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> serveConnection(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  buffer.reserve(65536);  // Beast reads at most the free room: long bodies in big reads
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // /sink takes any length; the others are held to kEchoLimit below
    stream.expires_after(kIdleLimit);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (hec) break;
    const std::string_view headTarget = parser.get().target();
    const bool sink = headTarget.substr(0, headTarget.find('?')) == "/sink";
    const auto declared = parser.content_length();
    if (!sink && declared && *declared > kEchoLimit) {
      co_await tooLarge(stream, parser.get());
      break;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
      auto [cec, cn] = co_await http::async_write(stream, go, as_tuple(use_awaitable));
      if (cec) break;
    }
    if (sink) {
      const bool more = co_await sinkBody(stream, buffer, parser);
      if (!more) break;
      continue;
    }
    parser.body_limit(kEchoLimit);  // a chunked body is counted as it comes
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (bec == http::error::body_limit) {
      co_await tooLarge(stream, parser.get());
      break;
    }
    if (bec) break;
    Request req = parser.release();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(req) && path == "/ws/echo") {
      co_await serveWebSocket(std::move(stream), std::move(req));
      co_return;
    }
    const bool head = req.method() == http::verb::head;
    if (path == "/bytes") {
      const auto n = parseCount(queryParam(target, "n").value_or(""));
      if (n) {
        if (!co_await sendBytes(stream, req, *n, head)) break;
        continue;
      }
    }
    Response res = path == "/bytes" ? makeResponse(req, http::status::bad_request, "text/plain; charset=utf-8",
                                                   "usage: /bytes?n=COUNT\n")
                                    : answer(req);
    http::response_serializer<http::string_body> sr{res};
    stream.expires_after(kIdleLimit);
    beast::error_code wec;
    if (head) {
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream, sr, as_tuple(use_awaitable));
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream, sr, as_tuple(use_awaitable));
    }
    if (wec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

void reportEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "ferrowyn-demo-app: connection task failed: %s\n", ex.what());
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a connection that failed before it was accepted
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket)), reportEscaped);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parseArgs(argc, argv);
  if (!settings) {
    usage(stderr);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    const tcp::endpoint at(asio::ip::make_address(settings->listen), settings->port);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ferrowyn-demo-app: cannot listen on %s port %u: %s\n", settings->listen.c_str(),
                 static_cast<unsigned>(settings->port), e.what());
    return 1;
  }
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::printf("listening http://%s:%u/\n", host.c_str(), static_cast<unsigned>(bound.port()));
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    beast::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });
  asio::co_spawn(io, acceptLoop(acceptor), reportEscaped);
  io.run();
  return 0;
}
