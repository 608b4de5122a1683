// A small HTTP server on 127.0.0.1 for the browser test of the interceptor
// script. It plays a relayed local service as a visitor sees it through the
// tunnel: the test page, written for the root path, is served under "/abc/"
// rewritten for the prefix of the tunnel code "abc" as the client rewrites
// an answer (by its type and the request's Sec-Fetch-Dest: the script for
// documents only, the worker prelude for workers' scripts). A few more
// pages and workers' scripts serve the test's steps; every other request
// gets a small 200 answer. The path of every request is recorded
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
  std::string fetchDest;     // the Sec-Fetch-Dest header, "" when absent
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

// A page of the tunnel that writes markup into itself while it is parsed,
// its URLs built at run time (so that the server-side rules miss them).
constexpr std::string_view writerPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>writer</title></head><body><script>
var lt = '<';
document.write(lt + 'img src="' + ['', 'written', 'write.png'].join('/') + '" alt="">');
document.writeln(lt + 'script src="' + ['', 'written', 'writeln.js'].join('/') + '">' + lt + '/script>');
</script></body></html>
)";

// A template that a page fetches and inserts: a fragment, one root element.
constexpr std::string_view fragment = R"(<div class="fragment"><img src="/fragment/frag.png" alt=""></div>)";

// Workers' scripts. Their URLs are built from pieces, out of reach of the
// server-side rules, so that only the prelude in front of them can help.
constexpr std::string_view dedicatedWorker = R"('use strict';
fetch(['', 'workers', 'from-worker'].join('/')).then(function () {
  importScripts(['', 'workers', 'imported.js'].join('/'));
  postMessage(self.imported === true ? 'done' : 'imported script did not run');
}, function (e) { postMessage('failed: ' + e); });
)";
constexpr std::string_view importedScript = "self.imported = true;\n";
constexpr std::string_view sharedWorker = R"(onconnect = function (e) {
  var port = e.ports[0];
  fetch(['', 'workers', 'from-shared'].join('/')).then(function () { port.postMessage('done'); },
    function (err) { port.postMessage('failed: ' + err); });
};
)";
constexpr std::string_view serviceWorker = R"(self.addEventListener('install', function (e) {
  e.waitUntil(fetch(['', 'workers', 'from-sw'].join('/')));
});
)";

struct State {
  std::string prefix;    // "/abc"
  std::string pagePath;  // "/abc/"
  std::string page;      // the test page as written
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
    for (const Seen& s : state.seen)
      log.push_back({{"path", s.path}, {"tunnelPrefix", s.tunnelPrefix}, {"fetchDest", s.fetchDest}});
    reply("application/json", log.dump());
  } else {
    const std::string_view fetchDest = req["Sec-Fetch-Dest"];
    state.seen.push_back({path, std::string(req["X-Tunnel-Prefix"]), std::string(fetchDest)});
    // Everything goes out as the client would rewrite it.
    const auto rewritten = [&](std::string_view type, std::string_view body) {
      reply(type, ferrowyn::rewriteAnswerBody(ferrowyn::bodyTypeOf(type), fetchDest, body, state.prefix));
      if (ferrowyn::bodyTypeOf(type) != ferrowyn::BodyType::css) res.set(http::field::vary, "Sec-Fetch-Dest");
    };
    const std::string under = path.starts_with(state.prefix + "/") ? path.substr(state.prefix.size()) : path;
    if (path == state.pagePath) {
      rewritten("text/html; charset=utf-8", state.page);
    } else if (under == "/navigator") {
      rewritten("text/html; charset=utf-8", navigatorPage);
    } else if (under == "/writer") {
      rewritten("text/html; charset=utf-8", writerPage);
    } else if (under == "/fragment.html") {
      rewritten("text/html; charset=utf-8", fragment);
    } else if (under == "/workers/dedicated.js") {
      rewritten("text/javascript", dedicatedWorker);
    } else if (under == "/workers/imported.js") {
      rewritten("text/javascript", importedScript);
    } else if (under == "/workers/shared.js") {
      rewritten("text/javascript", sharedWorker);
    } else if (under == "/workers/sw.js") {
      rewritten("text/javascript", serviceWorker);
      // The service's own scope for it, which the client moves under the prefix.
      ferrowyn::HeaderMap headers{{"Service-Worker-Allowed", "/"}};
      ferrowyn::rewriteServiceWorkerScope(headers, state.prefix);
      res.set("Service-Worker-Allowed", headers["Service-Worker-Allowed"]);
    } else if (path.ends_with("/sse")) {
      // One event; the long retry keeps the browser from coming back soon.
      reply("text/event-stream", "retry: 60000\ndata: hello\n\n");
      res.keep_alive(false);
    } else if (path.ends_with(".png")) {
      reply("image/png", std::string(std::begin(pngBytes), std::end(pngBytes)));
    } else if (path.ends_with(".css")) {
      reply("text/css", "/* empty */\n");
    } else if (path.ends_with(".js")) {
      rewritten("text/javascript", "/* empty */\n");
    } else if (path.find("/api/") != std::string::npos) {
      reply("application/json", nlohmann::json{{"path", path}}.dump());
    } else {
      rewritten("text/html; charset=utf-8", "<!doctype html><title>ok</title><p>" + path + "</p>");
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
  state.prefix = ferrowyn::prefixForTunnelCode(tunnelCode);
  state.pagePath = state.prefix + "/";
  state.page = page.str();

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
