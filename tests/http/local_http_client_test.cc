// The HTTP client for the local service on its own, against loopback
// services: what one exchange gives, the idle pool, and the end of an
// exchange whose coroutine is cancelled (as the tunnel client cancels the
// requests in flight when it shuts down).
#include "http/local_http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/duration_format.h"
#include "base/task_group.h"
#include "support/co_test.h"
#include "support/local_http_service.h"
#include "support/local_tcp_service.h"

namespace ferrowyn::testing {
namespace {

using std::chrono::milliseconds;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
using Failure = LocalResult::Failure;

LocalRequest get(uint16_t port) { return LocalRequest{"GET", "127.0.0.1", port, "/", {}, ""}; }

std::vector<std::string> headerNames(const LocalResponse& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  return names;
}

// Ends the test (from inside a coroutine, where ASSERT cannot) unless `ok`.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Waits until `cond` holds, looking every few milliseconds; false when
// `within` passed first.
asio::awaitable<bool> eventually(std::function<bool()> cond, milliseconds within = 3s) {
  const auto deadline = Clock::now() + within;
  while (!cond()) {
    if (Clock::now() >= deadline) co_return false;
    co_await pause(5ms);
  }
  co_return true;
}

// Sockets of this network namespace towards 127.0.0.1:port in `state`, the
// kernel's code of /proc/net/tcp ("02" SYN_SENT, "08" CLOSE_WAIT).
int socketsTo(uint16_t port, std::string_view state) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, st;
    fields >> slot >> local >> rem >> st;
    if (rem == remote && st == state) ++n;
  }
  return n;
}

// Takes streamed bodies and records them.
class RecordingSink final : public BodySink {
 public:
  enum class Mode {
    take,     // takes every piece
    decline,  // lets the body come whole
    stop,     // refuses the first piece
    wait,     // takes the first piece, then waits (for an hour)
  };
  explicit RecordingSink(Mode m) : mode(m) {}

  asio::awaitable<bool> begin(const LocalResponse&, std::optional<uint64_t> length) override {
    announced = length;
    co_return mode != Mode::decline;
  }
  asio::awaitable<bool> write(std::string_view piece) override {
    got += piece;
    if (mode == Mode::stop) co_return false;
    if (mode == Mode::wait) {
      waiting = true;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  const Mode mode;
  std::optional<uint64_t> announced;
  std::string got;
  bool waiting = false;
};

// ---------------------------------------------------------------------------
// One exchange

TEST(LocalHttpClient, ExchangeOutcomes) {
  using B = CannedResponse::Behaviour;
  using Mode = RecordingSink::Mode;
  const milliseconds limit(300);
  const std::string page(1000, 'p');
  struct Case {
    std::string name;
    CannedResponse canned;  // from a LocalHttpService, unless `raw` is given
    std::string raw;        // bytes a LocalTcpService sends as soon as it accepts
    std::optional<Mode> sink;
    Failure failure;
    std::string error;  // what the error text begins with
    int status;
    std::string body;      // in the result
    std::string streamed;  // through the sink
    std::vector<std::string> headers;  // the names, in order; checked when the exchange succeeds
    size_t idleAfter;
    bool lengthUnknown = false;  // what the sink was told
  };
  const std::vector<Case> cases = {
      {"whole", {200, {{"Content-Type", "text/plain"}}, page}, "", std::nullopt, Failure::none, "", 200, page, "",
       {"Content-Type", "Content-Length"}, 1},
      {"gzip asked for and decoded", {200, {{"Content-Type", "text/plain"}}, page, B::normal, true}, "", std::nullopt,
       Failure::none, "", 200, page, "", {"Content-Type"}, 1},
      {"interim answers skipped",
       {},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt, Failure::none, "", 200, "ok", "", {"Connection", "Content-Length"}, 0},
      {"streamed", {200, {}, page}, "", Mode::take, Failure::none, "", 200, "", page, {"Content-Length"}, 1},
      {"sink declines", {200, {}, page}, "", Mode::decline, Failure::none, "", 200, page, "", {"Content-Length"}, 1},
      {"sink stops", {200, {}, page}, "", Mode::stop, Failure::stopped, "", 200, "", "", {}, 0},
      {"no answer", {200, {}, page, B::hang}, "", std::nullopt, Failure::request,
       "timeout after " + formatDuration(limit) + " awaiting response headers", 0, "", "", {}, 0},
      {"not HTTP", {200, {}, page, B::garbage}, "", std::nullopt, Failure::request,
       "malformed or missing HTTP response: ", 0, "", "", {}, 0},
      {"closed in the body", {200, {}, page, B::closeInBody}, "", std::nullopt, Failure::read, "", 200, "", "", {}, 0},
      {"stalled in the body", {200, {}, page, B::hangInBody}, "", std::nullopt, Failure::read,
       "timeout after " + formatDuration(limit) + " reading the body", 200, "", "", {}, 0},
      {"stalled in a streamed body", {200, {}, page, B::hangInBody}, "", Mode::take, Failure::read,
       "timeout after " + formatDuration(limit) + " reading the body", 200, "", page.substr(0, 500), {}, 0},
      // Bodies of unknown length stream too; the sink learns that the
      // length is unknown. (The service's bytes come decoded from chunks.)
      {"chunked, streamed", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       Mode::take, Failure::none, "", 200, "", "abcde", {"Transfer-Encoding"}, 1, true},
      {"chunked, sink declines", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Mode::decline, Failure::none, "", 200, "abc", "", {"Transfer-Encoding"}, 1, true},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LocalHttpService> http;
    std::optional<LocalTcpService> raw;
    uint16_t port;
    if (c.raw.empty()) {
      http.emplace(io, [&](const SeenRequest&) { return c.canned; });
      port = http->port();
    } else {
      raw.emplace(io, LocalTcpService::Mode::greet, c.raw);
      port = raw->port();
    }
    LocalHttpClient client(io.get_executor(), {.exchangeLimit = limit, .streamIdleLimit = limit});
    std::optional<RecordingSink> sink;
    if (c.sink) sink.emplace(*c.sink);
    runCo(io, [&]() -> asio::awaitable<void> {
      const LocalResult r = co_await client.perform(get(port), sink ? &*sink : nullptr);
      EXPECT_EQ(r.failure, c.failure) << r.error;
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
      if (c.failure == Failure::request || c.failure == Failure::read) {
        EXPECT_FALSE(r.error.empty());
      } else if (c.failure == Failure::none) {
        EXPECT_EQ(headerNames(r.response), c.headers);
      }
      EXPECT_EQ(r.response.status, c.status);
      EXPECT_EQ(r.response.body, c.body);
      if (sink && sink->mode == Mode::stop) {
        EXPECT_FALSE(sink->got.empty());  // the first piece, and nothing after it
        EXPECT_TRUE(page.starts_with(sink->got));
      } else if (sink) {
        EXPECT_EQ(sink->got, c.streamed);
      }
      if (sink) {
        EXPECT_EQ(sink->announced, c.lengthUnknown ? std::nullopt : std::optional<uint64_t>(page.size()));
      }
      EXPECT_EQ(client.idleConnections(), c.idleAfter);
      if (http) {
        EXPECT_EQ(http->requests().at(0).header("Accept-Encoding"), "gzip");
      }
    });
  }
}

// An answer of unknown length that keeps flowing (an event stream) is not
// cut by the exchange limit: only a pause longer than the idle limit ends it.
TEST(LocalHttpClient, AStreamOfUnknownLengthOutlastsTheExchangeLimitWhileItFlows) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  constexpr int kEvents = 6;
  const milliseconds gap(40), exchangeLimit(100), idleLimit(400);
  // Six events 40 ms apart (240 ms in all, past the exchange limit), then
  // silence with the connection open.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        std::array<char, 4096> buf;
        co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
        for (int i = 0; i < kEvents; ++i) {
          co_await pause(gap);
          const std::string event = "data: " + std::to_string(i) + "\n\n";
          std::array<char, 16> size{};
          std::snprintf(size.data(), size.size(), "%zx\r\n", event.size());
          const std::string chunk = size.data() + event + "\r\n";
          co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
        }
        co_await pause(10s);  // silent until the client gives up
      },
      asio::detached);
  LocalHttpClient client(io.get_executor(), {.exchangeLimit = exchangeLimit, .streamIdleLimit = idleLimit});
  RecordingSink sink(RecordingSink::Mode::take);
  runCo(io, [&]() -> asio::awaitable<void> {
    const LocalResult r = co_await client.perform(get(acceptor.local_endpoint().port()), &sink);
    EXPECT_EQ(r.failure, Failure::read);
    EXPECT_EQ(r.error, "timeout after " + formatDuration(idleLimit) + " reading the body");
    std::string all;
    for (int i = 0; i < kEvents; ++i) all += "data: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(sink.got, all);
    EXPECT_EQ(sink.announced, std::nullopt);
  });
}

// The answers held whole share one memory budget: one that does not fit
// while others are held fails, and the room comes back when they go.
TEST(LocalHttpClient, AnswersHeldWholeShareOneBudget) {
  asio::io_context io;
  LocalHttpService service(io, [](const SeenRequest&) { return CannedResponse{200, {}, std::string(600 << 10, 'x')}; });
  // An answer of unknown length: ten chunks of 64 KiB.
  tcp::acceptor chunked(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await chunked.async_accept(asio::use_awaitable);
        asio::streambuf request;
        co_await asio::async_read_until(s, request, "\r\n\r\n", asio::use_awaitable);
        std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 10; ++i) wire += "10000\r\n" + std::string(64 << 10, 'y') + "\r\n";
        wire += "0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(wire), as_tuple(asio::use_awaitable));
        co_await asio::async_read_until(s, request, "never", as_tuple(asio::use_awaitable));  // until the client closes
      },
      asio::detached);
  LocalHttpClient client(io.get_executor(), {.bufferedBudget = 1 << 20});
  runCo(io, [&]() -> asio::awaitable<void> {
    LocalResult first = co_await client.perform(get(service.port()));
    EXPECT_EQ(first.failure, Failure::none) << first.error;
    EXPECT_EQ(first.lease.held(), 600u << 10);
    for (const uint16_t port : {service.port(), chunked.local_endpoint().port()}) {
      const LocalResult refused = co_await client.perform(get(port));
      EXPECT_EQ(refused.failure, Failure::read);
      EXPECT_EQ(refused.error, budgetSpentText(1 << 20));
      EXPECT_EQ(refused.lease.held(), 0u);
    }
    first = LocalResult();  // its room comes back
    const LocalResult second = co_await client.perform(get(service.port()));
    EXPECT_EQ(second.failure, Failure::none) << second.error;
  });
}

// A complete exchange leaves its connection idle; the next request to the
// same service takes it, and a service that has closed an idle connection
// meanwhile costs a new one, not a failure.
TEST(LocalHttpClient, IdleConnectionsAreReused) {
  asio::io_context io;
  LocalHttpService service(io, [](const SeenRequest& r) { return CannedResponse{200, {}, r.target}; });
  LocalHttpClient client(io.get_executor());
  runCo(io, [&]() -> asio::awaitable<void> {
    for (const std::string target : {"/1", "/2"}) {
      LocalRequest req = get(service.port());
      req.target = target;
      const LocalResult r = co_await client.perform(std::move(req));
      EXPECT_EQ(r.failure, Failure::none) << r.error;
      EXPECT_EQ(r.response.body, target);
      EXPECT_EQ(client.idleConnections(), 1u);
    }
    EXPECT_EQ(service.connections(), 1);
    EXPECT_EQ(service.requests().size(), 2u);

    // The service goes: the idle connection is found closed and a new one is
    // dialled, which is refused.
    service.stop();
    const LocalResult r = co_await client.perform(get(service.port()));
    EXPECT_EQ(r.failure, Failure::request);
    EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + std::to_string(service.port()) + ": Connection refused");
    EXPECT_EQ(client.idleConnections(), 0u);
  });
}

// A service that has closed an idle connection (it was restarted, or its own
// keep-alive time ran out) costs no request, not even one that cannot be
// sent twice: the closed connection is noticed before a POST goes on it,
// and the POST goes on a new one.
TEST(LocalHttpClient, AnIdleConnectionTheServiceClosedIsNotUsed) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  // Answers one request on each connection it accepts ("1", "2", ...) and
  // keeps the connection open.
  std::vector<std::shared_ptr<tcp::socket>> connections;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
          connections.push_back(s);
          asio::streambuf request;
          co_await asio::async_read_until(*s, request, "\r\n\r\n", asio::use_awaitable);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(connections.size());
          co_await asio::async_write(*s, asio::buffer(answer), asio::use_awaitable);
        }
      },
      asio::detached);
  LocalHttpClient client(io.get_executor());
  runCo(io, [&]() -> asio::awaitable<void> {
    const LocalResult first = co_await client.perform(get(port));
    EXPECT_EQ(first.failure, Failure::none) << first.error;
    EXPECT_EQ(first.response.body, "1");
    require(client.idleConnections() == 1, "the first connection was not kept");

    connections.at(0)->close();
    require(co_await eventually([&] { return socketsTo(port, "08") == 1; }), "the close never reached the client");
    LocalRequest form = get(port);
    form.method = "POST";
    form.body = "form";
    const LocalResult post = co_await client.perform(std::move(form));
    EXPECT_EQ(post.failure, Failure::none) << post.error;
    EXPECT_EQ(post.response.body, "2");
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_EQ(client.idleConnections(), 1u);
  });
}

// ---------------------------------------------------------------------------
// Cancellation

// perform() as a task of a TaskGroup, the way the tunnel client runs each
// forwarded request, with how it ended.
struct CancellableExchange {
  CancellableExchange(asio::io_context& io, LocalHttpClient& client, LocalRequest req, BodySink* sink = nullptr)
      : group(io.get_executor()) {
    group.spawn([this, &client, req = std::move(req), sink]() -> asio::awaitable<void> {
      try {
        result = co_await client.perform(req, sink);
      } catch (const boost::system::system_error& e) {
        thrown = e.code();
      }
    });
  }

  // Cancels the exchange; expects it to end within a second, with
  // operation_aborted.
  asio::awaitable<void> cancelAndExpectPromptEnd() {
    EXPECT_EQ(group.size(), 1u) << "the exchange ended before it was cancelled";
    const auto start = Clock::now();
    group.cancelAll();
    EXPECT_TRUE(co_await group.wait(1s)) << "the cancelled exchange did not end";
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(thrown, asio::error::operation_aborted) << (result ? result->error : thrown.message());
  }

  TaskGroup group;
  std::optional<LocalResult> result;
  boost::system::error_code thrown;
};

// After the objects of a test are gone, nothing of the exchange may be left
// on the io_context: no time limit, no handler.
void expectNothingLeft(asio::io_context& io) {
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped()) << "work was left on the io_context";
}

// Sockets of this network namespace in SYN_SENT towards 127.0.0.1:port.
int connectsInProgressTo(uint16_t port) { return socketsTo(port, "02"); }

// A listener that never accepts, with its accept queue full: Linux drops the
// SYNs of further connects, which then wait.
asio::awaitable<void> fillAcceptQueue(tcp::acceptor& listener, std::vector<beast::tcp_stream>& held) {
  listener.open(tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  for (;;) {
    require(held.size() < 16, "the accept queue never filled");
    beast::tcp_stream filler(listener.get_executor());
    filler.expires_after(500ms);
    auto [ec] = co_await filler.async_connect(listener.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (ec == beast::error::timeout) co_return;
    require(!ec, "a filler failed to connect: " + ec.message());
    held.push_back(std::move(filler));
  }
}

TEST(LocalHttpClientCancel, WhileConnecting) {
  asio::io_context io;
  {
    tcp::acceptor listener(io);
    std::vector<beast::tcp_stream> held;
    LocalHttpClient client(io.get_executor());
    std::optional<CancellableExchange> exchange;
    runCo(io, [&]() -> asio::awaitable<void> {
      co_await fillAcceptQueue(listener, held);
      const uint16_t port = listener.local_endpoint().port();
      require(co_await eventually([&] { return connectsInProgressTo(port) == 0; }), "a filler still connects");
      exchange.emplace(io, client, get(port));
      require(co_await eventually([&] { return connectsInProgressTo(port) == 1; }), "no connect in progress");
      co_await exchange->cancelAndExpectPromptEnd();
      EXPECT_EQ(connectsInProgressTo(port), 0);  // the socket is closed
      EXPECT_EQ(client.idleConnections(), 0u);
    });
  }
  expectNothingLeft(io);
}

TEST(LocalHttpClientCancel, WhileAwaitingTheHead) {
  asio::io_context io;
  {
    LocalTcpService service(io, LocalTcpService::Mode::sink);  // reads, never answers
    LocalHttpClient client(io.get_executor());
    std::optional<CancellableExchange> exchange;
    runCo(io, [&]() -> asio::awaitable<void> {
      exchange.emplace(io, client, get(service.port()));
      require(co_await eventually([&] { return service.bytesReceived() > 0; }), "no request arrived");
      co_await exchange->cancelAndExpectPromptEnd();
      EXPECT_TRUE(co_await eventually([&] { return service.open() == 0; }, 1s)) << "the connection stayed open";
      EXPECT_EQ(client.idleConnections(), 0u);
    });
  }
  expectNothingLeft(io);
}

// A head and part of a long body arrive, then nothing more (the service also
// echoes the request, which only adds to the body).
TEST(LocalHttpClientCancel, WhileReadingTheBody) {
  using Mode = RecordingSink::Mode;
  const std::string part(1000, 'b');
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + part;
  struct Case {
    std::string name;
    std::optional<Mode> sink;
  };
  for (const Case& c : std::vector<Case>{
           {"read whole", std::nullopt},
           {"streamed, the service stalls", Mode::take},
           {"streamed, the sink waits", Mode::wait},
       }) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    {
      LocalTcpService service(io, LocalTcpService::Mode::greet, answer);
      LocalHttpClient client(io.get_executor());
      std::optional<RecordingSink> sink;
      if (c.sink) sink.emplace(*c.sink);
      std::optional<CancellableExchange> exchange;
      runCo(io, [&]() -> asio::awaitable<void> {
        exchange.emplace(io, client, get(service.port()), sink ? &*sink : nullptr);
        // The moment the body is under way: the request has arrived (the
        // head and the part are already on their way), or the sink has the
        // part.
        const bool underWay = co_await eventually([&] {
          if (!sink) return service.bytesReceived() > 0;
          return sink->got.size() >= part.size() && (sink->mode != Mode::wait || sink->waiting);
        });
        require(underWay, "the body never got under way");
        co_await exchange->cancelAndExpectPromptEnd();
        EXPECT_TRUE(co_await eventually([&] { return service.open() == 0; }, 1s)) << "the connection stayed open";
        EXPECT_EQ(client.idleConnections(), 0u);
        if (sink) {
          EXPECT_TRUE(sink->got.starts_with(part));
        }
      });
    }
    expectNothingLeft(io);
  }
}

}  // namespace
}  // namespace ferrowyn::testing
