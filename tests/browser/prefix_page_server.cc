// A small HTTP server on 127.0.0.1 for the browser test of the interceptor
// script. It plays a relayed local service as a visitor sees it through the
// tunnel: the test page, written for the root path, is served under "/abc/"
// after rewriteHTML with the prefix of the tunnel code "abc". Every other
// request gets a small 200 answer. The path of every request is recorded
// (with its X-Tunnel-Prefix header), and "/__log" answers with the record as
// JSON, so the test can see which paths the browser asked for.
//
// Usage: ferrowyn_prefix_page_server PAGE.html
// Prints the port on its first line of standard output. Stops when its
// standard input reaches end of file (or after ten minutes at most).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "forwarding/rewrite.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view tunnelCode = "abc";
constexpr auto maxLifetime = std::chrono::minutes(10);

struct Seen {
  std::string path;          // the request target up to "?"
  std::string tunnelPrefix;  // the X-Tunnel-Prefix header, "" when absent
};

// A page of the tunnel that navigates itself on load: "?how=" href,
// assign, replace or window (window.location = ...), "&to=" the URL.
constexpr std::string_view navigatorPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>navigator</title></head><body><script>
addEventListener('load', function () {
  var q = new URLSearchParams(location.search), to = q.get('to'), how = q.get('how');
  if (how === 'href') location.href = to;
  else if (how === 'assign') location.assign(to);
  else if (how === 'replace') location.replace(to);
  else if (how === 'window') window.location = to;
});
</script></body></html>
)";

struct State {
  std::string pagePath;  // "/abc/"
  std::string page;      // the rewritten test page
  std::string navigator; // the rewritten navigator page, at "/abc/navigator"
  std::vector<Seen> seen;
};

// A 1x1 transparent PNG, so that images load.
constexpr unsigned char pngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d,
    0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

http::response<http::string_body> answer(State& state, const http::request<http::string_body>& req) {
  const std::string_view target = req.target();
  const std::string path(target.substr(0, target.find('?')));

  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::cache_control, "no-store");
  const auto reply = [&](std::string_view type, std::string body) {
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
  };

  if (path == "/__log") {
    nlohmann::json log = nlohmann::json::array();
    for (const Seen& s : state.seen) log.push_back({{"path", s.path}, {"tunnelPrefix", s.tunnelPrefix}});
    reply("application/json", log.dump());
  } else {
    state.seen.push_back({path, std::string(req["X-Tunnel-Prefix"])});
    if (path == state.pagePath) {
      reply("text/html; charset=utf-8", state.page);
    } else if (path == state.pagePath + "navigator") {
      reply("text/html; charset=utf-8", state.navigator);
    } else if (path.ends_with("/sse")) {
      // One event; the long retry keeps the browser from coming back soon.
      reply("text/event-stream", "retry: 60000\ndata: hello\n\n");
      res.keep_alive(false);
    } else if (path.ends_with(".png")) {
      reply("image/png", std::string(std::begin(pngBytes), std::end(pngBytes)));
    } else if (path.ends_with(".css")) {
      reply("text/css", "/* empty */\n");
    } else if (path.ends_with(".js")) {
      reply("text/javascript", "/* empty */\n");
    } else if (path.find("/api/") != std::string::npos) {
      reply("application/json", nlohmann::json{{"path", path}}.dump());
    } else {
      reply("text/html; charset=utf-8", "<!doctype html><title>ok</title><p>" + path + "</p>");
    }
  }
  res.keep_alive(res.keep_alive() && req.keep_alive());
  res.prepare_payload();
  return res;
}

asio::awaitable<void> serve(State& state, tcp::socket socket) {
  beast::flat_buffer buffer;
  // Bounded per connection; the browser opens new ones as it needs.
  for (int i = 0; i < 1000; ++i) {
    http::request<http::string_body> req;
    auto [readErr, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (readErr) break;
    auto res = answer(state, req);
    const bool keep = res.keep_alive();
    auto [writeErr, m] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (writeErr || !keep) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptLoop(State& state, tcp::acceptor& acceptor) {
  for (;;) {
    auto [err, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PAGE.html\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream page;
  page << file.rdbuf();

  State state;
  const std::string prefix = ferrowyn::prefixForTunnelCode(tunnelCode);
  state.pagePath = prefix + "/";
  state.page = ferrowyn::rewriteHTML(page.str(), prefix);
  state.navigator = ferrowyn::rewriteHTML(navigatorPage, prefix);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;  // flushed

  asio::steady_timer lifetime(io, maxLifetime);
  lifetime.async_wait([&](beast::error_code) { io.stop(); });
  // The test closes our standard input to stop us (or dies, which does too).
  std::thread stdinWatch([&io] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    io.stop();
  });
  stdinWatch.detach();

  asio::co_spawn(io, acceptLoop(state, acceptor), asio::detached);
  io.run();
  return 0;
}
