// The direct-access proxy on loopback, in front of a local HTTP service.
#include "direct/p2p_proxy.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <functional>
#include <iostream>
#include <optional>

#include "support/co_test.h"
#include "support/local_http_service.h"

namespace ferrowyn::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
};

// A visitor's connection to the proxy.
class Visitor {
 public:
  explicit Visitor(asio::io_context& io) : socket_(io) {}
  asio::awaitable<boost::system::error_code> connect(const std::string& host, uint16_t port) {
    auto [ec] = co_await socket_.async_connect(tcp::endpoint(asio::ip::make_address(host), port),
                                               as_tuple(use_awaitable));
    co_return ec;
  }
  asio::awaitable<void> send(std::string raw) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(raw), as_tuple(use_awaitable));
    if (ec) throw std::runtime_error("visitor write: " + ec.message());
  }
  asio::awaitable<Answer> read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    if (head) p.skip(true);
    auto [ec, n] = co_await http::async_read(socket_, buf_, p, as_tuple(use_awaitable));
    if (ec) throw std::runtime_error("visitor read: " + ec.message());
    Answer a;
    a.status = p.get().result_int();
    for (const auto& f : p.get()) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = p.get().body();
    a.keepAlive = p.get().keep_alive();
    co_return a;
  }
  asio::awaitable<Answer> exchange(std::string raw, bool head = false) {
    co_await send(std::move(raw));
    co_return co_await read(head);
  }
  // Everything until the connection ends, and how it ended.
  asio::awaitable<std::pair<std::string, boost::system::error_code>> readToEnd() {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    std::array<char, 4096> chunk;
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (ec) co_return std::pair{got, ec};
      got.append(chunk.data(), n);
    }
  }
  // Raw bytes until `needle` has been seen or the connection ends.
  asio::awaitable<std::string> readUntil(std::string_view needle) {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    std::array<char, 4096> chunk;
    while (got.find(needle) == std::string::npos) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (ec) break;
      got.append(chunk.data(), n);
    }
    co_return got;
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buf_;
};

std::shared_ptr<P2PProxy> startProxy(asio::io_context& io, const std::string& host, uint16_t target,
                                     P2PProxySettings s = {}) {
  auto proxy = NewP2PProxy(io.get_executor(), host, 0, "127.0.0.1", target, "abc", s);
  const Error err = proxy->Start();
  EXPECT_FALSE(err) << err.text();
  return proxy;
}

TEST(P2PProxy, ForwardsRequestsAndAnswers) {
  asio::io_context io;
  const std::string big(300 * 1024, 'z');
  LocalHttpService local(io, [&](const SeenRequest& r) {
    CannedResponse c;
    if (r.target == "/redirect") {
      c.status = 302;
      c.headers = {{"Location", "/elsewhere?y=2"}};
    } else if (r.target == "/big") {
      c.body = big;
    } else {
      c.headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}, {"Connection", "x-local-token"},
                   {"X-Local", "yes"}};
      c.body = "echo:" + r.method + " " + r.target + " " + r.body;
    }
    return c;
  });
  auto proxy = startProxy(io, "127.0.0.1", local.port());
  runCo(io, [&]() -> asio::awaitable<void> {
    Visitor v(io);
    EXPECT_FALSE(co_await v.connect("127.0.0.1", proxy->boundPort()));

    Answer a = co_await v.exchange(
        "GET /app/page?x=1 HTTP/1.1\r\nHost: visitor.example:9\r\nConnection: keep-alive, X-Hop\r\n"
        "X-Custom: kept\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "echo:GET /app/page?x=1 ");
    EXPECT_EQ(a.count("Set-Cookie"), 2);
    EXPECT_EQ(a.header("X-Local"), "yes");
    EXPECT_EQ(a.header("Connection").find("x-local-token"), std::string::npos);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));  // the proxy's own framing
    EXPECT_TRUE(a.keepAlive);
    const SeenRequest& seen = local.requests().back();
    EXPECT_EQ(seen.target, "/app/page?x=1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(local.port()));
    EXPECT_FALSE(seen.has("X-Hop") && seen.header("Connection").find("X-Hop") != std::string::npos);
    EXPECT_EQ(seen.header("Connection"), "");
    EXPECT_EQ(seen.header("X-Custom"), "kept");
    EXPECT_FALSE(seen.has("X-Forwarded-For"));

    // A redirect of the local service reaches the visitor unchanged.
    a = co_await v.exchange("GET /redirect HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), "/elsewhere?y=2");

    // A chunked upload is streamed on, re-framed.
    a = co_await v.exchange(
        "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(a.body, "echo:POST /up hello world");
    EXPECT_EQ(local.requests().back().body, "hello world");

    // A body of known length keeps it.
    a = co_await v.exchange("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(a.body, "echo:PUT /put abc");
    EXPECT_EQ(local.requests().back().header("Content-Length"), "3");

    // A long body streams through in pieces, chunked to the visitor.
    a = co_await v.exchange("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.body.size(), big.size());
    EXPECT_EQ(a.body, big);
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");

    // HEAD: header only.
    a = co_await v.exchange("HEAD /app HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");

    // HTTP/1.0 without keep-alive: answered, then closed.
    a = co_await v.exchange("GET /ten HTTP/1.0\r\n\r\n");
    EXPECT_EQ(a.body, "echo:GET /ten ");
    EXPECT_FALSE(a.keepAlive);
    co_await proxy->Stop();
  });
}

TEST(P2PProxy, LocalServiceDownGives502) {
  asio::io_context io;
  // A port with nothing behind it: bound, never listening.
  tcp::acceptor reserved(io);
  reserved.open(tcp::v4());
  reserved.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto proxy = startProxy(io, "127.0.0.1", reserved.local_endpoint().port());
  runCo(io, [&]() -> asio::awaitable<void> {
    Visitor v(io);
    EXPECT_FALSE(co_await v.connect("127.0.0.1", proxy->boundPort()));
    for (const char* path : {"/", "/x?y=1"}) {  // the proxy keeps serving
      Answer a = co_await v.exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.body.rfind("P2P proxy error: ", 0), 0u) << a.body;
      EXPECT_EQ(a.body.back(), '\n');
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    }
    co_await proxy->Stop();
  });
}

TEST(P2PProxy, RedirectsUncleanPaths) {
  asio::io_context io;
  LocalHttpService local(io, [](const SeenRequest&) { return CannedResponse{}; });
  auto proxy = startProxy(io, "127.0.0.1", local.port());
  runCo(io, [&]() -> asio::awaitable<void> {
    Visitor v(io);
    EXPECT_FALSE(co_await v.connect("127.0.0.1", proxy->boundPort()));
    Answer a = co_await v.exchange("GET //a/./b/../c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header("Location"), "/a/c?x=1");
    EXPECT_EQ(a.body, "<a href=\"/a/c?x=1\">Moved Permanently</a>.\n\n");
    EXPECT_TRUE(local.requests().empty());
    co_await proxy->Stop();
  });
}

bool haveIPv6Loopback(asio::io_context& io) {
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(P2PProxy, ListensOnWildcardsAndReportsBusyPort) {
  asio::io_context io;
  LocalHttpService local(io, [](const SeenRequest&) { return CannedResponse{200, {}, "ok"}; });
  if (!haveIPv6Loopback(io)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto v6 = startProxy(io, "::", local.port());
  auto v4 = startProxy(io, "0.0.0.0", local.port());
  runCo(io, [&]() -> asio::awaitable<void> {
    struct Case {
      std::shared_ptr<P2PProxy> proxy;
      const char* from;
      bool reachable;
    };
    const Case cases[] = {{v6, "::1", true}, {v6, "127.0.0.1", true},  // dual-stack
                          {v4, "127.0.0.1", true}, {v4, "::1", false}};
    for (const auto& c : cases) {
      Visitor v(io);
      const auto ec = co_await v.connect(c.from, c.proxy->boundPort());
      EXPECT_EQ(!ec, c.reachable) << c.proxy->listenHost << " from " << c.from;
      if (!ec) {
        EXPECT_EQ((co_await v.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).body, "ok");
      }
    }
    // The port is taken: Start reports the listening error and serves nothing.
    auto busy = NewP2PProxy(io.get_executor(), "::", v6->boundPort(), "127.0.0.1", local.port(), "");
    const Error err = busy->Start();
    EXPECT_TRUE(err);
    EXPECT_EQ(err.text().rfind("listen tcp [::]:" + std::to_string(v6->boundPort()) + ": bind: ", 0), 0u)
        << err.text();
    co_await busy->Stop();
    co_await busy->Stop();  // more than once is fine
    co_await v6->Stop();
    co_await v4->Stop();
  });
}

// Waits until `done()` holds, woken by `n`, at most `within`; returns done().
asio::awaitable<bool> waitUntil(Notifier& n, const std::function<bool()>& done, std::chrono::milliseconds within = 3s) {
  const auto deadline = Clock::now() + within;
  while (!done() && Clock::now() < deadline) co_await n.wait(deadline);
  co_return done();
}

// A local service that sends the first part of a chunked body, then the
// rest once released. It notices when the proxy closes the connection
// (it stops waiting then) and tells the test through `closedSignal`.
struct SlowDownload {
  explicit SlowDownload(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), release(io.get_executor()),
        closedSignal(io.get_executor()) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> serve() {
    auto [ec, accepted] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    auto s = std::make_shared<tcp::socket>(std::move(accepted));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(*s, buf, req, as_tuple(use_awaitable));
    co_await asio::async_write(
        *s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")),
        as_tuple(use_awaitable));
    asio::co_spawn(acceptor.get_executor(), watch(s), asio::detached);
    const auto deadline = Clock::now() + 10s;
    while (!released && !closed && Clock::now() < deadline) co_await release.wait(deadline);
    if (closed) co_return;
    co_await asio::async_write(*s, asio::buffer(std::string("6\r\nsecond\r\n0\r\n\r\n")), as_tuple(use_awaitable));
  }
  // The proxy sends nothing more on the connection: a read ends when it closes.
  asio::awaitable<void> watch(std::shared_ptr<tcp::socket> s) {
    char byte;
    co_await s->async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
    closed = true;
    release.notify();
    closedSignal.notify();
  }
  tcp::acceptor acceptor;
  Notifier release;
  bool released = false;
  Notifier closedSignal;
  bool closed = false;  // by the proxy
};

TEST(P2PProxy, StopLeavesDownloadsRunning) {
  // The owner may also let go of the proxy right after Stop: what runs then
  // keeps what it needs.
  for (const bool dropProxy : {false, true}) {
    SCOPED_TRACE(dropProxy ? "proxy destroyed after Stop" : "proxy kept");
    asio::io_context io;
    SlowDownload local(io);
    P2PProxySettings s;
    s.shutdownGrace = 200ms;
    auto proxy = startProxy(io, "127.0.0.1", local.port(), s);
    const uint16_t port = proxy->boundPort();
    runCo(io, [&]() -> asio::awaitable<void> {
      Visitor downloader(io), idle(io);
      EXPECT_FALSE(co_await downloader.connect("127.0.0.1", port));
      EXPECT_FALSE(co_await idle.connect("127.0.0.1", port));
      co_await downloader.send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string got = co_await downloader.readUntil("first");
      EXPECT_NE(got.find("first"), std::string::npos);

      co_await proxy->Stop();  // returns although the download goes on
      if (dropProxy) {
        proxy.reset();
      } else {
        EXPECT_EQ(proxy->activeVisitors(), 1u);  // the downloader's; the idle one is gone
      }
      Visitor late(io);
      EXPECT_TRUE(co_await late.connect("127.0.0.1", port));  // the listener is closed
      EXPECT_EQ(co_await idle.readUntil("never"), "");        // the idle connection was closed

      local.released = true;
      local.release.notify();
      got = co_await downloader.readUntil("0\r\n\r\n");
      EXPECT_NE(got.find("second"), std::string::npos);
      EXPECT_NE(got.find("0\r\n\r\n"), std::string::npos);  // complete and correctly ended
      // Then both of its connections end.
      EXPECT_TRUE(co_await waitUntil(local.closedSignal, [&] { return local.closed; }));
      const auto [rest, ended] = co_await downloader.readToEnd();
      EXPECT_EQ(rest, "");
      EXPECT_EQ(ended, asio::error::eof);
      if (proxy) {
        EXPECT_EQ(proxy->activeVisitors(), 0u);
      }
    });
  }
}

TEST(P2PProxy, ShutdownEndsWhatStopLeftRunning) {
  asio::io_context io;
  SlowDownload local(io);
  std::vector<std::string> faults;
  P2PProxySettings s;
  s.shutdownGrace = 200ms;
  auto proxy = NewP2PProxy(io.get_executor(), "127.0.0.1", 0, "127.0.0.1", local.port(), "abc", s);
  proxy->setReporter([&](std::string_view what) { faults.emplace_back(what); });
  ASSERT_FALSE(proxy->Start());
  runCo(io, [&]() -> asio::awaitable<void> {
    Visitor downloader(io);
    EXPECT_FALSE(co_await downloader.connect("127.0.0.1", proxy->boundPort()));
    co_await downloader.send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE((co_await downloader.readUntil("first")).find("first"), std::string::npos);

    co_await proxy->Stop();
    EXPECT_EQ(proxy->activeVisitors(), 1u);  // the download goes on

    EXPECT_TRUE(co_await proxy->Shutdown(2s));
    EXPECT_EQ(proxy->activeVisitors(), 0u);
    // Both connections of the download are closed, the download cut short.
    EXPECT_TRUE(co_await waitUntil(local.closedSignal, [&] { return local.closed; }));
    const auto [rest, ended] = co_await downloader.readToEnd();
    EXPECT_EQ(rest.find("second"), std::string::npos);
    EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset) << ended.message();
    EXPECT_TRUE(co_await proxy->Shutdown(2s));  // more than once is fine
  });
  EXPECT_TRUE(faults.empty()) << faults.front();  // a cancelled task is no fault
  // Nothing of the proxy is left to run: the io_context runs out of work.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
}

TEST(P2PProxy, ShutdownBeforeStartAndAfterAFailedStart) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  runCo(io, [&]() -> asio::awaitable<void> {
    auto unstarted = NewP2PProxy(io.get_executor(), "127.0.0.1", 0, "127.0.0.1", 1, "");
    EXPECT_TRUE(co_await unstarted->Shutdown(1s));
    EXPECT_EQ(unstarted->activeVisitors(), 0u);
    auto failed = NewP2PProxy(io.get_executor(), "127.0.0.1", taken.local_endpoint().port(), "127.0.0.1", 1, "");
    EXPECT_TRUE(failed->Start());
    EXPECT_TRUE(co_await failed->Shutdown(1s));
    co_await failed->Stop();  // and Stop after it does nothing more
  });
}

// ---- Limits: the proxy faces the internet ----

namespace limits {

constexpr auto kLimit = 300ms;  // every time limit of the proxy in these tests

P2PProxySettings tight() {
  P2PProxySettings s;
  s.headTimeout = s.keepAliveTimeout = s.visitorIdleTimeout = s.answerHeadTimeout = s.localIdleTimeout = kLimit;
  return s;
}

// A local service for one connection: it reads the request head, runs
// `behave` on the connection, then waits for the proxy to close it.
struct OneShotService {
  using Behaviour = std::function<asio::awaitable<void>(tcp::socket&)>;
  OneShotService(asio::io_context& io, Behaviour b)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), behave(std::move(b)),
        closedSignal(io.get_executor()) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::streambuf head;
    auto [rec, n] = co_await asio::async_read_until(s, head, "\r\n\r\n", as_tuple(use_awaitable));
    if (rec) co_return;
    co_await behave(s);
    std::array<char, 4096> sink;
    for (;;) {
      auto [e, got] = co_await s.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (e) break;
    }
    closed = true;
    closedSignal.notify();
  }
  tcp::acceptor acceptor;
  Behaviour behave;
  Notifier closedSignal;
  bool closed = false;  // by the proxy
};

asio::awaitable<void> writeRaw(tcp::socket& s, std::string raw) {
  co_await asio::async_write(s, asio::buffer(raw), as_tuple(use_awaitable));
}

asio::awaitable<void> pause(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(as_tuple(use_awaitable));
}

// Each way a visitor or the local service can stall ends at the proxy's
// limit (the visitor's connection ends, or it gets 504, and the local
// connection is closed); an answer that keeps flowing passes however long
// it lasts in all.
TEST(P2PProxyLimits, EveryWaitEndsAtItsLimitButAFlowingAnswerPasses) {
  struct Case {
    std::string name;
    std::string request;              // what the visitor sends, then it waits
    OneShotService::Behaviour local;  // nullptr: the request never reaches it
    std::string wantStart;            // what the visitor's bytes begin with ("" for none)
    bool wantLocalClosed;
  };
  asio::io_context io;
  const auto nothing = [](tcp::socket&) -> asio::awaitable<void> { co_return; };
  std::vector<Case> cases = {
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", nullptr, "", false},
      {"a head beyond 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(66'000, 'a'), nullptr,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"a body that stalls", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", nothing, "",
       true},
      {"a service that never answers", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", nothing,
       "HTTP/1.1 504 Gateway Timeout\r\n", true},
      {"a service that stalls in its body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
       },
       "HTTP/1.1 200 OK\r\n", true},
      {"an answer flowing for three limits", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [&io](tcp::socket& s) -> asio::awaitable<void> {
         co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
         for (int i = 0; i < 12; ++i) {
           co_await pause(io, kLimit / 4);
           co_await writeRaw(s, "x");
         }
       },
       "HTTP/1.1 200 OK\r\n", false},  // complete: its connection is kept for the next request
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OneShotService> local;
    if (c.local) local.emplace(io, c.local);
    auto proxy = startProxy(io, "127.0.0.1", local ? local->port() : 9, tight());
    runCo(
        io,
        [&]() -> asio::awaitable<void> {
          Visitor v(io);
          EXPECT_FALSE(co_await v.connect("127.0.0.1", proxy->boundPort()));
          co_await v.send(c.request);
          const auto [got, ec] = co_await v.readToEnd();
          EXPECT_TRUE(got.starts_with(c.wantStart)) << got;
          if (c.wantStart.empty()) {
            EXPECT_EQ(got, "");
          }
          if (c.name.starts_with("an answer flowing")) {  // passed on chunked as it came, and complete
            size_t pieces = 0;
            for (size_t at = 0; (at = got.find("\r\n1\r\nx", at)) != std::string::npos; ++at) ++pieces;
            EXPECT_EQ(pieces, 12u) << got;
            EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got;
          }
          if (c.wantLocalClosed) {
            const auto deadline = Clock::now() + 5s;
            while (!local->closed && Clock::now() < deadline) co_await local->closedSignal.wait(deadline);
            EXPECT_TRUE(local->closed) << "the proxy keeps the local connection";
          }
          co_await proxy->Stop();
        },
        10s);
  }
}

// Beyond maxVisitors a new connection is answered 503 and closed at once;
// the visitors already connected are still served, and a place that frees
// up is taken again.
TEST(P2PProxyLimits, VisitorsBeyondTheCapAreRefusedAtOnce) {
  asio::io_context io;
  LocalHttpService service(io, [](const SeenRequest&) { return CannedResponse{200, {}, "ok"}; });
  P2PProxySettings s;
  s.maxVisitors = 3;
  auto proxy = startProxy(io, "127.0.0.1", service.port(), s);
  runCo(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Visitor>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<Visitor>(io));
      EXPECT_FALSE(co_await held.back()->connect("127.0.0.1", proxy->boundPort()));
    }
    // The third is served: all three hold their places.
    EXPECT_EQ((co_await held[2]->exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).status, 200);

    Visitor extra(io);
    EXPECT_FALSE(co_await extra.connect("127.0.0.1", proxy->boundPort()));
    const auto [refused, ec] = co_await extra.readToEnd();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
    EXPECT_EQ((co_await held[0]->exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).status, 200);

    // One leaves; a newcomer gets its place as soon as the proxy has seen
    // it go (each try is refused or served at once).
    held[1].reset();
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
      Visitor next(io);
      EXPECT_FALSE(co_await next.connect("127.0.0.1", proxy->boundPort()));
      co_await next.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const auto [got, end] = co_await next.readToEnd();
      served = got.starts_with("HTTP/1.1 200 OK\r\n");
      if (!served) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
      }
    }
    EXPECT_TRUE(served);
    co_await proxy->Stop();
  });
}

// The heap in use (glibc), or 0 where it cannot be told.
size_t heapInUse() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

// Hundreds of visitors that trickle their heads hold no one else up: a
// normal request is answered while they wait; and the memory they hold
// does not grow as their heads trickle on.
TEST(P2PProxyLimits, TricklingVisitorsDoNotHoldUpANormalOne) {
  asio::io_context io;
  LocalHttpService service(io, [](const SeenRequest&) { return CannedResponse{200, {}, "ok"}; });
  auto proxy = startProxy(io, "127.0.0.1", service.port());
  constexpr int kTricklers = 300, kRounds = 20;
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<Visitor>> slow;
        for (int i = 0; i < kTricklers; ++i) {
          slow.push_back(std::make_unique<Visitor>(io));
          EXPECT_FALSE(co_await slow.back()->connect("127.0.0.1", proxy->boundPort()));
          co_await slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-Trickle: a");
        }
        // A normal visitor, connected after them all, is answered: the proxy
        // has taken in every trickling visitor before it.
        Visitor normal(io);
        EXPECT_FALSE(co_await normal.connect("127.0.0.1", proxy->boundPort()));
        EXPECT_EQ((co_await normal.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).status, 200);
        const size_t heapAtStart = heapInUse();

        // Each round, every visitor sends one more header line.
        for (int round = 0; round < kRounds; ++round)
          for (auto& v : slow) co_await v->send("\r\nX-Trickle-More: " + std::to_string(round));
        const auto start = Clock::now();
        const Answer a = co_await normal.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "ok");
        const size_t heapAtEnd = heapInUse();
        // The heads grew by about 500 bytes each, read into the room each
        // visitor reserved when it came.
        EXPECT_LT(heapAtEnd, heapAtStart + kTricklers * 2048)
            << "the heap grew from " << heapAtStart << " to " << heapAtEnd << " bytes";
        std::cout << "beside " << kTricklers << " trickling visitors: answered in " << delay.count()
                  << " us; heap in use " << heapAtStart << " bytes, " << heapAtEnd << " after " << kRounds
                  << " more lines each\n";
        co_await proxy->Shutdown(2s);
      },
      30s);
}

}  // namespace limits

}  // namespace
}  // namespace ferrowyn::testing
