// The real ferrowyn-devserver as a child process, with a WebSocket client of
// the test's own in the tunnel client's place and plain HTTP visitors: the
// command line, the key check, the welcome, the answers to visitors, and
// visitors that stop reading.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <deque>
#include <optional>
#include <random>
#include <re2/re2.h>

#include "base/base64.h"
#include "protocol/stream_frame.h"
#include "support/child_process.h"
#include "support/co_test.h"

namespace ferrowyn::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

const std::string kBinary = FERROWYN_DEVSERVER_BINARY;
const std::string kKey = "devserver-test-key-7f3a";
const std::string kCode = "abc";

// The server on free ports, started and its start lines read.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra = {})
      : child_(kBinary, withArgs({"--key", kKey, "--port", "0", "--http-port", "0", "--code", kCode}, extra)) {
    const std::string control = child_.waitForLine("control ", 5s);
    const std::string visitors = child_.waitForLine("visitors ", 5s);
    if (!RE2::FullMatch(control, R"(control ws://127\.0\.0\.1:(\d+)/ws)", &controlPort_) ||
        !RE2::FullMatch(visitors, R"(visitors http://127\.0\.0\.1:(\d+)/abc/)", &httpPort_))
      throw std::runtime_error("unexpected start lines:\n" + control + "\n" + visitors);
  }

  static std::vector<std::string> withArgs(std::vector<std::string> args, const std::vector<std::string>& extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ChildProcess& child() { return child_; }
  uint16_t controlPort() const { return controlPort_; }
  uint16_t httpPort() const { return httpPort_; }
  // The next line of the server's output that begins with `head`.
  asio::awaitable<std::string> nextLine(std::string head, std::chrono::milliseconds within = 5s) {
    return child_.awaitLine(std::move(head), within);
  }

 private:
  ChildProcess child_;
  uint16_t controlPort_ = 0, httpPort_ = 0;
};

// One message from the server: a text, or a stream frame.
struct Incoming {
  bool binary = false;
  std::string data;
};

// The tunnel client's side of the control channel.
class TunnelPeer {
 public:
  explicit TunnelPeer(asio::any_io_executor ex) : ws_(ex) {}

  asio::awaitable<void> connect(uint16_t port) {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    tcpStream.expires_after(5s);
    co_await tcpStream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    tcpStream.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + kKey, use_awaitable);
  }

  // The next text message, decoded.
  asio::awaitable<json> next(std::chrono::milliseconds within = 5s) { co_return json::parse(co_await nextText(within)); }

  // The next text message as it came.
  asio::awaitable<std::string> nextText(std::chrono::milliseconds within = 5s) {
    Incoming m = co_await nextMessage(within);
    if (m.binary) throw std::runtime_error("unexpected binary message");
    co_return std::move(m.data);
  }

  // The next message of either kind. (A WebSocket read cannot be cancelled
  // on its own: at the deadline the connection is cut.)
  asio::awaitable<Incoming> nextMessage(std::chrono::milliseconds within = 5s) {
    asio::steady_timer limit(ws_.get_executor(), within);
    limit.async_wait([this](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(ws_).close();
    });
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    const bool late = limit.cancel() == 0;
    if (ec) throw std::runtime_error(late ? "no message from the server in time" : "control channel ended: " + ec.message());
    Incoming m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  // Whether a WebSocket ping arrives within `within`, while no message does.
  // The connection is cut either way.
  asio::awaitable<bool> pingedWithin(std::chrono::milliseconds within) {
    bool pinged = false;
    asio::steady_timer limit(ws_.get_executor(), within);
    limit.async_wait([this](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(ws_).close();
    });
    ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      pinged = true;
      limit.cancel();
      // Not from inside the read: Beast answers the ping after this returns.
      asio::post(ws_.get_executor(), [this] { beast::get_lowest_layer(ws_).close(); });
    });
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    limit.cancel();
    ws_.control_callback();
    co_return pinged;
  }

  // The code of the server's close, which must come within `within` and
  // before any message. Pings that arrive meanwhile are answered.
  asio::awaitable<uint16_t> closeCode(std::chrono::milliseconds within = 5s) {
    asio::steady_timer limit(ws_.get_executor(), within);
    limit.async_wait([this](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(ws_).close();
    });
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    const bool late = limit.cancel() == 0;
    if (!ec) throw std::runtime_error("a message came instead of a close: " + beast::buffers_to_string(buffer.data()));
    if (ec != websocket::error::closed)
      throw std::runtime_error(late ? "no close from the server in time" : "channel ended without a close: " + ec.message());
    co_return static_cast<uint16_t>(ws_.reason().code);
  }

  asio::awaitable<void> send(json message) {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(message.dump()), use_awaitable);
  }

  // A stream frame of `streamID`.
  asio::awaitable<void> sendFrame(std::string streamID, std::string_view payload) {
    const std::string frame = encodeStreamFrame(streamID, payload);
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(frame), use_awaitable);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
};

struct Reply {
  beast::error_code ec;  // how reading the answer ended
  http::response<http::string_body> res;
};

// One request on a new visitor connection.
asio::awaitable<Reply> visit(uint16_t port, http::request<http::string_body> req) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(10s);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!req.has_content_length() && !req.chunked()) req.prepare_payload();
  co_await http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  Reply reply;
  std::tie(reply.ec, std::ignore) = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  reply.res = parser.release();
  co_return reply;
}

http::request<http::string_body> get(std::string target) { return {http::verb::get, target, 11}; }

std::string bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(DevServerCommandLine, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{}, 2, "--key is required"},
      {{"--port", "0"}, 2, "--key is required"},
      {{"--key", "k", "--port", "70000"}, 2, "--port must be a port number"},
      {{"--key", "k", "--code", "a/b"}, 2, "--code must be"},
      {{"--key", "k", "--bogus"}, 2, "unknown option --bogus"},
      {{"--key", "k", "--answer-limit", "0"}, 2, "--answer-limit must be a number of seconds"},
      {{"--key", "k", "--visitor-queue-limit", "65535"}, 2, "--visitor-queue-limit must be a number of bytes"},
      {{"--key", "k", "--visitor-stall-limit", "0"}, 2, "--visitor-stall-limit must be a number of seconds"},
      {{"--key", "k", "--features", "flow_control,bogus"}, 2, "--features must list"},
      {{"--key", "k", "--features", "flow_control,"}, 2, "--features must list"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    ChildProcess child(kBinary, c.args);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_NE(child.err().find(c.errHas), std::string::npos) << child.err();
  }
  ChildProcess help(kBinary, {"-h"});
  ASSERT_EQ(help.wait(10s), 0);
  EXPECT_TRUE(help.out().starts_with("Usage: ferrowyn-devserver --key KEY")) << help.out();
}

// A wait for a line ends as soon as the program does, with what it printed.
TEST(DevServerCommandLine, AWaitForALineEndsWithTheProgram) {
  for (const bool inCoroutine : {false, true}) {
    SCOPED_TRACE(inCoroutine ? "awaitLine" : "waitForLine");
    ChildProcess child(kBinary, {"--key", "k", "--bogus"});
    const auto started = Clock::now();
    std::string error;
    try {
      if (inCoroutine) {
        asio::io_context io;
        runCo(io, [&]() -> asio::awaitable<void> { co_await child.awaitLine("control ", 30s); });
      } else {
        child.waitForLine("control ", 30s);
      }
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_LT(Clock::now() - started, 10s);
    const std::string want = "ferrowyn-devserver ended (status 2) before printing a line beginning with \"control \"";
    EXPECT_TRUE(error.starts_with(want)) << error;
    EXPECT_NE(error.find("unknown option --bogus"), std::string::npos) << error;
  }
}

TEST(DevServerControl, OnlyTheKeyOpensTheChannel) {
  asio::io_context io;
  ServerProcess server;
  const std::vector<std::string> targets = {"/ws?key=wrong", "/ws", "/ws?key=" + kKey + "x", "/ws?other=" + kKey};
  runCo(io, [&]() -> asio::awaitable<void> {
    for (const std::string& target : targets) {
      websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
      beast::get_lowest_layer(ws).expires_after(5s);
      co_await beast::get_lowest_layer(ws).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.controlPort()), use_awaitable);
      websocket::response_type res;
      auto [ec] = co_await ws.async_handshake(res, "127.0.0.1", target, as_tuple(use_awaitable));
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << target;
      EXPECT_EQ(res.result_int(), 401) << target;
    }
    EXPECT_EQ(server.child().out().find(kKey), std::string::npos);
  });
}

TEST(DevServerControl, WelcomeAnswersAndPings) {
  asio::io_context io;
  ServerProcess server({"--ping-interval", "1"});
  runCo(io, [&]() -> asio::awaitable<void> {
    TunnelPeer peer(io.get_executor());
    co_await peer.connect(server.controlPort());
    const json hello = co_await peer.next();
    EXPECT_EQ(hello["type"], "connected");
    EXPECT_EQ(hello["tunnel_code"], kCode);
    EXPECT_EQ(hello["public_url"], "http://127.0.0.1:" + std::to_string(server.httpPort()) + "/abc/");
    EXPECT_EQ(hello["client_ip"], "127.0.0.1");
    EXPECT_EQ(hello["features"],
              json::array({"header_lists", "streamed_responses", "flow_control", "streamed_requests", "ws_subprotocols"}));
    EXPECT_EQ(co_await server.nextLine("client connected "), "client connected 127.0.0.1");

    const json ping = {{"type", "ping"}};
    const json pong = {{"type", "pong"}};
    co_await peer.send(ping);
    EXPECT_EQ(co_await peer.next(), pong);

    const json reg = {{"type", "tcp_register"}, {"services", {{{"local_port", 22}, {"name", "ssh"}}}}};
    co_await peer.send(reg);
    const json tcp = co_await peer.next();
    EXPECT_EQ(tcp["type"], "tcp_registered");
    EXPECT_EQ(tcp["services"][0]["local_port"], 22);
    const std::string line = co_await server.nextLine("tcp 22 ");
    EXPECT_EQ(line, "tcp 22 127.0.0.1:" + tcp["services"][0]["public_port"].dump());

    EXPECT_TRUE(co_await peer.pingedWithin(3s));
  });
}

// A visitor's request as the tunnel client sees it, and the answers.
class DevServerForwarding : public ::testing::Test {
 protected:
  explicit DevServerForwarding(std::vector<std::string> extra = {}) : server(std::move(extra)) {}

  asio::io_context io;
  ServerProcess server;
  std::optional<TunnelPeer> peer;  // a fresh one for each run

  void run(std::function<asio::awaitable<void>()> body) {
    peer.emplace(io.get_executor());
    runCo(io, [&]() -> asio::awaitable<void> {
      co_await peer->connect(server.controlPort());
      EXPECT_EQ((co_await peer->next())["type"], "connected");
      co_await body();
    });
  }
};

// What the server answers by itself, with no client connected.
TEST_F(DevServerForwarding, AnswersWithoutTheClient) {
  struct Case {
    std::string target;
    unsigned status;
    std::string location;
    std::string contentLength;  // announced, but no body follows
  };
  const std::vector<Case> cases = {{"/abc", 301, "/abc/", ""},
                                   {"/abc?x=1", 301, "/abc/?x=1", ""},
                                   {"/abcd/", 404, "", ""},
                                   {"/", 404, "", ""},
                                   {"/abc/page", 502, "", ""},
                                   {"/abc/upload", 413, "", std::to_string((64 << 20) + 1)}};
  runCo(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      http::request<http::string_body> req = get(c.target);
      if (!c.contentLength.empty()) req.set(http::field::content_length, c.contentLength);
      const Reply r = co_await visit(server.httpPort(), std::move(req));
      EXPECT_FALSE(r.ec) << c.target << ": " << r.ec.message();
      EXPECT_EQ(r.res.result_int(), c.status) << c.target;
      EXPECT_EQ(r.res[http::field::location], c.location) << c.target;
      if (c.status == 502) {
        EXPECT_EQ(r.res.body(), "tunnel client not connected\n");
      }
    }
  });
}

TEST_F(DevServerForwarding, RequestRoundTrip) {
  run([&]() -> asio::awaitable<void> {
    http::request<http::string_body> req{http::verb::post, "/abc/api/items?q=1&r=2", 11};
    req.insert("X-Tag", "one");
    req.insert("x-tag", "two");
    req.body() = "posted body";
    const auto answer = [&]() -> asio::awaitable<void> {
      const json msg = co_await peer->next();
      EXPECT_EQ(msg["type"], "request");
      EXPECT_EQ(msg["method"], "POST");
      EXPECT_EQ(msg["url"], "/api/items?q=1&r=2");
      EXPECT_EQ(msg["routing_mode"], "relay");
      EXPECT_EQ(msg["headers"]["X-Tag"], "one, two");
      EXPECT_EQ(msg["body"], base64Encode("posted body"));
      EXPECT_TRUE(msg["id"].is_string() && !msg["id"].get<std::string>().empty());
      const json response = {{"type", "response"},
                             {"id", msg["id"]},
                             {"status_code", 201},
                             {"headers",
                              {{"Content-Type", "text/plain"},
                               {"X-Answer", "yes"},
                               // Header lists: one line per value, in order.
                               {"Set-Cookie", {"a=1; Path=/abc/", "b=; Max-Age=0; Path=/abc/"}}}},
                             {"body", base64Encode("created")}};
      co_await peer->send(response);
    };
    const Reply r = co_await (visit(server.httpPort(), req) && answer());
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.result_int(), 201);
    EXPECT_EQ(r.res["X-Answer"], "yes");
    std::vector<std::string> cookies;
    for (const auto& f : r.res)
      if (f.name() == http::field::set_cookie) cookies.emplace_back(f.value());
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/abc/", "b=; Max-Age=0; Path=/abc/"}));
    EXPECT_EQ(r.res.body(), "created");
  });
}

// The message is compact JSON with its members in ascending byte order,
// "<", ">" and "&" escaped and a line feed at the end; the body travels in
// base64 under "body", an empty one not at all.
TEST_F(DevServerForwarding, RequestMessageBytes) {
  const std::vector<std::string> bodies = {"", "posted <body>", bytes(100'000)};
  run([&]() -> asio::awaitable<void> {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body.size());
      http::request<http::string_body> req{http::verb::post, "/abc/x?a=1&b=2", 11};
      req.set("X-Mark", "<a&b>");
      req.body() = body;
      const auto answer = [&]() -> asio::awaitable<void> {
        const std::string raw = co_await peer->nextText();
        std::string id;
        EXPECT_TRUE(RE2::PartialMatch(raw, R"re("id":"(r\d+)")re", &id)) << raw;
        const std::string bodyMember = body.empty() ? "" : R"("body":")" + base64Encode(body) + R"(",)";
        const std::string want = "{" + bodyMember + R"("headers":{"Content-Length":")" + std::to_string(body.size()) +
                                 R"(","Host":"127.0.0.1:)" + std::to_string(server.httpPort()) +
                                 R"(","X-Mark":"\u003ca\u0026b\u003e"},"id":")" + id +
                                 R"(","method":"POST","routing_mode":"relay","type":"request","url":"/x?a=1\u0026b=2"})"
                                 "\n";
        EXPECT_TRUE(raw == want) << "got:  " << raw.substr(0, 300) << "\nwant: " << want.substr(0, 300);
        const json response = {{"type", "response"}, {"id", id}, {"status_code", 204}};
        co_await peer->send(response);
      };
      const Reply r = co_await (visit(server.httpPort(), req) && answer());
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.res.result_int(), 204);
    }
  });
}

// The client's chunked answer: "response_start", chunks of 128 KiB, and an
// ending that completes the body or breaks it off.
TEST_F(DevServerForwarding, ChunkedAnswers) {
  const std::string body = bytes(300'000);
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "a failure after the first chunk");
    run([&]() -> asio::awaitable<void> {
      const auto answer = [&]() -> asio::awaitable<void> {
        const json msg = co_await peer->next();
        const json start = {{"type", "response_start"},
                            {"id", msg["id"]},
                            {"status_code", 200},
                            {"headers", {{"Content-Type", "application/octet-stream"}}},
                            {"total_size", body.size()}};
        co_await peer->send(start);
        for (size_t offset = 0; offset < body.size(); offset += 131072) {
          const json chunk = {{"type", "response_chunk"},
                              {"id", msg["id"]},
                              {"offset", offset},
                              {"chunk_b64", base64Encode(std::string_view(body).substr(offset, 131072))}};
          co_await peer->send(chunk);
          if (!complete) {
            // The client's failure report after its answer had begun.
            const json failure = {{"type", "response"}, {"id", msg["id"]}, {"status_code", 502}};
            co_await peer->send(failure);
            co_return;
          }
        }
        const json end = {{"type", "response_end"}, {"id", msg["id"]}};
        co_await peer->send(end);
      };
      const Reply r = co_await (visit(server.httpPort(), get("/abc/file.bin")) && answer());
      EXPECT_EQ(r.res.result_int(), 200);
      EXPECT_EQ(r.res[http::field::content_length], std::to_string(body.size()));
      if (complete) {
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_TRUE(r.res.body() == body) << "body of " << r.res.body().size() << " bytes differs";
      } else {
        EXPECT_EQ(r.ec, http::error::partial_message) << r.ec.message();
        EXPECT_EQ(r.res.body(), body.substr(0, 131072));
      }
    });
  }
}

// The client has --answer-limit for each message of an answer: before the
// first one the visitor gets 504, halfway through a body the connection is
// closed, and an answer that keeps coming may take longer in all.
class DevServerAnswerLimit : public DevServerForwarding {
 protected:
  static constexpr auto kLimit = 2s;
  DevServerAnswerLimit() : DevServerForwarding({"--answer-limit", "2"}) {}
};

TEST_F(DevServerAnswerLimit, EachAnswerMessageHasItsOwnTime) {
  const std::string body = "012345";
  struct Case {
    std::string name;
    int chunksSent;        // of 3 chunks of 2 bytes; -1: not even "response_start"
    unsigned status;
    std::string bodyRead;  // what the visitor gets before the end
    bool complete;
  };
  const std::vector<Case> cases = {
      {"silent client", -1, 504, "the tunnel client did not answer in time\n", true},
      {"stalled after a chunk", 1, 200, "01", false},
      {"chunks every 0.8 s", 3, 200, body, true},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string id;
      const auto answer = [&]() -> asio::awaitable<void> {
        id = (co_await peer->next())["id"].get<std::string>();
        if (c.chunksSent < 0) co_return;
        const json start = {{"type", "response_start"}, {"id", id}, {"status_code", 200}, {"total_size", body.size()}};
        co_await peer->send(start);
        for (int i = 0; i < c.chunksSent; ++i) {
          // Together longer than the limit; each well within it.
          co_await pause(800ms);
          const json chunk = {{"type", "response_chunk"},
                              {"id", id},
                              {"offset", 2 * i},
                              {"chunk_b64", base64Encode(body.substr(2 * i, 2))}};
          co_await peer->send(chunk);
        }
        if (c.chunksSent == 3) {
          const json end = {{"type", "response_end"}, {"id", id}};
          co_await peer->send(end);
        }
      };
      const auto started = Clock::now();
      const Reply r = co_await (visit(server.httpPort(), get("/abc/slow")) && answer());
      const auto took = Clock::now() - started;
      EXPECT_EQ(r.res.result_int(), c.status);
      EXPECT_EQ(r.res.body(), c.bodyRead);
      if (c.complete) {
        EXPECT_FALSE(r.ec) << r.ec.message();
      } else {
        EXPECT_EQ(r.ec, http::error::partial_message) << r.ec.message();
      }
      if (c.chunksSent < 3) {  // ended by the limit after the last message, not before and not much after
        const auto lastMessage = std::max(c.chunksSent, 0) * 800ms;
        EXPECT_GE(took, lastMessage + kLimit);
        EXPECT_LT(took, lastMessage + kLimit + 2s);
      }
      // A late answer changes nothing, and the channel goes on working.
      const json late = {{"type", "response"}, {"id", id}, {"status_code", 200}, {"body", base64Encode("late")}};
      co_await peer->send(late);
    }
    const auto answer = [&]() -> asio::awaitable<void> {
      const json msg = co_await peer->next();
      const json response = {
          {"type", "response"}, {"id", msg["id"]}, {"status_code", 200}, {"body", base64Encode("ok")}};
      co_await peer->send(response);
    };
    const Reply r = co_await (visit(server.httpPort(), get("/abc/after")) && answer());
    EXPECT_EQ(r.res.result_int(), 200);
    EXPECT_EQ(r.res.body(), "ok");
  });
}

// A second stand-in with the key arrives while the first holds the tunnel.
// A stand-in that reads nothing answers no ping, like a client that hangs
// or whose connection has silently died.
class DevServerOccupied : public ::testing::Test {
 protected:
  // The server's window for the current client's answer.
  static constexpr auto kWindow = 2s;

  asio::io_context io;
  ServerProcess server;
  TunnelPeer first{io.get_executor()};

  void run(std::function<asio::awaitable<void>()> body) {
    runCo(io, [&]() -> asio::awaitable<void> {
      co_await first.connect(server.controlPort());
      EXPECT_EQ((co_await first.next())["type"], "connected");
      co_await server.nextLine("client connected ");
      co_await body();
    });
  }

  // Answers the next message, a visitor's request, with `name` as the body.
  static asio::awaitable<void> answerAs(TunnelPeer& peer, std::string name) {
    const json msg = co_await peer.next();
    EXPECT_EQ(msg["type"], "request");
    const json response = {{"type", "response"}, {"id", msg["id"]}, {"status_code", 200}, {"body", base64Encode(name)}};
    co_await peer.send(response);
  }

  // The body of a visitor's answer under the tunnel prefix.
  asio::awaitable<std::string> visitedBody() {
    const Reply r = co_await visit(server.httpPort(), get("/abc/who"));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.result_int(), 200);
    co_return r.res.body();
  }
};

// The first answers the server's ping (its read is waiting for the
// visitor's request): the newcomer is closed with 4010 without a welcome,
// and the tunnel stays with the first.
TEST_F(DevServerOccupied, ALiveClientKeepsTheTunnel) {
  run([&]() -> asio::awaitable<void> {
    std::string body;
    const auto newcomerThenVisitor = [&]() -> asio::awaitable<void> {
      TunnelPeer newcomer(io.get_executor());
      co_await newcomer.connect(server.controlPort());
      EXPECT_EQ(co_await newcomer.closeCode(), 4010);
      EXPECT_EQ(co_await server.nextLine("refused "), "refused a control connection from 127.0.0.1: the tunnel is occupied");
      body = co_await visitedBody();
    };
    co_await (answerAs(first, "first") && newcomerThenVisitor());
    EXPECT_EQ(body, "first");
    const std::string out = server.child().out();
    EXPECT_EQ(out.find("client disconnected"), std::string::npos) << out;
    EXPECT_EQ(out.find("replacing"), std::string::npos) << out;
  });
}

// The first reads nothing: within the window it is closed with 4009, and
// the newcomer is welcomed and gets the visitors.
TEST_F(DevServerOccupied, AClientThatDoesNotAnswerIsReplaced) {
  run([&]() -> asio::awaitable<void> {
    TunnelPeer newcomer(io.get_executor());
    co_await newcomer.connect(server.controlPort());
    EXPECT_EQ((co_await newcomer.next(kWindow + 3s))["type"], "connected");
    EXPECT_EQ(co_await server.nextLine("replacing "), "replacing the client: no answer to a ping within 2 s");
    co_await server.nextLine("client disconnected");
    co_await server.nextLine("client connected ");
    // Read only now: a read would have answered the ping.
    EXPECT_EQ(co_await first.closeCode(), 4009);
    std::string body;
    const auto visitor = [&]() -> asio::awaitable<void> { body = co_await visitedBody(); };
    co_await (answerAs(newcomer, "newcomer") && visitor());
    EXPECT_EQ(body, "newcomer");
  });
}

// While the server waits for the silent first's answer to one newcomer,
// another newcomer is refused at once; the first newcomer then takes over.
// (Had the second come after the takeover, it would have replaced the first
// newcomer, which reads nothing either.)
TEST_F(DevServerOccupied, NewcomersDuringACheckAreRefused) {
  run([&]() -> asio::awaitable<void> {
    TunnelPeer checking(io.get_executor()), during(io.get_executor());
    co_await checking.connect(server.controlPort());
    co_await during.connect(server.controlPort());
    EXPECT_EQ(co_await during.closeCode(kWindow), 4010);
    EXPECT_EQ(co_await server.nextLine("refused "), "refused a control connection from 127.0.0.1: the tunnel is occupied");
    EXPECT_EQ((co_await checking.next(kWindow + 3s))["type"], "connected");
    co_await server.nextLine("replacing ");
    EXPECT_EQ(co_await first.closeCode(), 4009);
    std::string body;
    const auto visitor = [&]() -> asio::awaitable<void> { body = co_await visitedBody(); };
    co_await (answerAs(checking, "checking") && visitor());
    EXPECT_EQ(body, "checking");
  });
}

// ---- A visitor's WebSocket ----

// The visitor's 101 waits for the client's "tcp_opened" and carries the
// subprotocol named there (ws_subprotocols), or none; the visitor's offers
// go to the client among the headers of "ws_upgrade". A choice the visitor
// did not offer, or the client's "tcp_close", gets the visitor 502. Without
// the extension the client's choice is not taken, as before it existed.
TEST(DevServerWebSocket, TheVisitorsAnswerCarriesTheClientsChoice) {
  const std::vector<std::string> without = {"--features", "header_lists,streamed_responses,flow_control,streamed_requests"};
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string offers;        // the visitor's Sec-WebSocket-Protocol ("": none)
    json opened;               // the client's answer to "ws_upgrade" (its "stream_id" added)
    unsigned status;           // of the visitor's answer
    std::optional<std::string> chosen;  // the 101's Sec-WebSocket-Protocol
    bool toldToClose;          // the client gets "tcp_close"
  };
  const std::vector<Case> cases = {
      {"the choice", {}, "a, tty", {{"type", "tcp_opened"}, {"subprotocol", "tty"}}, 101, "tty", false},
      {"no choice", {}, "a, tty", {{"type", "tcp_opened"}}, 101, std::nullopt, false},
      {"no offers, no choice", {}, "", {{"type", "tcp_opened"}}, 101, std::nullopt, false},
      {"a choice not offered", {}, "a, tty", {{"type", "tcp_opened"}, {"subprotocol", "chat"}}, 502, std::nullopt, true},
      {"a choice with nothing offered", {}, "", {{"type", "tcp_opened"}, {"subprotocol", "tty"}}, 502, std::nullopt,
       true},
      {"the client could not open it", {}, "a, tty", {{"type", "tcp_close"}}, 502, std::nullopt, false},
      {"without the extension", without, "a, tty", {{"type", "tcp_opened"}, {"subprotocol", "tty"}}, 101, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    ServerProcess server(c.options);
    runCo(io, [&]() -> asio::awaitable<void> {
      TunnelPeer peer(io.get_executor());
      co_await peer.connect(server.controlPort());
      EXPECT_EQ((co_await peer.next())["type"], "connected");
      websocket::stream<beast::tcp_stream> visitor(io.get_executor());
      co_await beast::get_lowest_layer(visitor).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.httpPort()), use_awaitable);
      if (!c.offers.empty())
        visitor.set_option(websocket::stream_base::decorator(
            [&](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, c.offers); }));
      websocket::response_type res;
      beast::error_code ec;
      const std::string host = "127.0.0.1:" + std::to_string(server.httpPort());
      const auto visit = [&]() -> asio::awaitable<void> {
        std::tie(ec) = co_await visitor.async_handshake(res, host, "/abc/ws", as_tuple(use_awaitable));
      };
      const auto client = [&]() -> asio::awaitable<void> {
        const json upgrade = co_await peer.next();
        EXPECT_EQ(upgrade["type"], "ws_upgrade");
        EXPECT_EQ(upgrade["headers"].value("Sec-WebSocket-Protocol", ""), c.offers);
        json answer = c.opened;
        answer["stream_id"] = upgrade["stream_id"];
        co_await peer.send(answer);
        if (c.toldToClose) {
          const json close = {{"type", "tcp_close"}, {"stream_id", upgrade["stream_id"]}};
          EXPECT_EQ(co_await peer.next(), close);
          const std::string line = co_await server.nextLine("closed WebSocket ");
          EXPECT_NE(line.find("the client chose subprotocol"), std::string::npos) << line;
        }
      };
      co_await (visit() && client());
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(!ec, c.status == 101) << ec.message();
      const auto field = res.find(http::field::sec_websocket_protocol);
      EXPECT_EQ(field == res.end() ? std::nullopt : std::optional<std::string>(field->value()), c.chosen);
    });
  }
}

// ---- Visitors that stop reading ----

// A visitor that the client sends to, as the test sees both of its ends: a
// TCP visitor of a public port, a WebSocket visitor, or the visitor of a
// streamed answer. It connects with a small receive buffer and reads only
// when told, so a client that sends more than that fills the server's side.
class Visitor {
 public:
  enum class Kind { tcp, webSocket, streamedAnswer };

  Visitor(asio::any_io_executor ex, Kind kind) : kind_(kind), ws_(ex) {}

  static std::string name(Kind kind) {
    return kind == Kind::tcp ? "TCP visitor" : kind == Kind::webSocket ? "WebSocket visitor" : "streamed answer";
  }

  // Connects and opens the stream (or starts the streamed answer) as the
  // client does.
  asio::awaitable<void> open(TunnelPeer& peer, uint16_t tcpPort, uint16_t httpPort) {
    beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
    stream.socket().open(tcp::v4());
    stream.socket().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    const uint16_t port = kind_ == Kind::tcp ? tcpPort : httpPort;
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (kind_ == Kind::tcp) {
      co_await answerOpening(peer, "tcp_open");
    } else if (kind_ == Kind::webSocket) {
      co_await (ws_.async_handshake(host, "/abc/ws", use_awaitable) && answerOpening(peer, "ws_upgrade"));
    } else {
      http::request<http::empty_body> req{http::verb::get, "/abc/stream", 11};
      req.set(http::field::host, host);
      co_await http::async_write(stream, req, use_awaitable);
      const json request = co_await peer.next();
      EXPECT_EQ(request["type"], "request");
      id_ = request["id"].get<std::string>();
      const json start = {{"type", "response_start"}, {"id", id_}, {"status_code", 200}};
      co_await peer.send(start);
    }
  }

  // The client sends `bytes` for the visitor: a stream frame, a binary
  // "ws_data" or a "response_chunk".
  asio::awaitable<void> push(TunnelPeer& peer, std::string_view bytes) {
    if (kind_ == Kind::tcp) {
      co_await peer.sendFrame(id_, bytes);
    } else if (kind_ == Kind::webSocket) {
      const json data = {{"type", "ws_data"}, {"stream_id", id_}, {"msg_type", 2}, {"data", base64Encode(bytes)}};
      co_await peer.send(data);
    } else {
      const json chunk = {{"type", "response_chunk"}, {"id", id_}, {"offset", offset_}, {"chunk_b64", base64Encode(bytes)}};
      offset_ += bytes.size();
      co_await peer.send(chunk);
    }
  }

  // The client ends the stream, or the answer.
  asio::awaitable<void> finish(TunnelPeer& peer) {
    const json end = kind_ == Kind::streamedAnswer ? json{{"type", "response_end"}, {"id", id_}}
                                                   : json{{"type", "tcp_close"}, {"stream_id", id_}};
    co_await peer.send(end);
  }

  // What the client is told when the server gives up on this visitor.
  json endMessage() const {
    return kind_ == Kind::streamedAnswer ? json{{"type", "request_cancel"}, {"id", id_}}
                                         : json{{"type", "tcp_close"}, {"stream_id", id_}};
  }

  // The beginning of the server's line when it closes this visitor.
  std::string closedLine() const {
    const std::string what = kind_ == Kind::tcp         ? "TCP stream "
                             : kind_ == Kind::webSocket ? "WebSocket "
                                                        : "the answer to request ";
    return "closed " + what + id_ + ": ";
  }

  struct Received {
    std::string payload;    // the bytes of the stream or body, in order
    bool complete = false;  // the stream (or the answer) ended as the client ended it
    bool late = false;      // the connection was still open at the deadline
    uint16_t closeCode = 0; // of a WebSocket's close frame
  };

  // Reads everything until the connection or the answer ends, at most `within`.
  asio::awaitable<Received> readToEnd(std::chrono::milliseconds within) {
    Received r;
    asio::steady_timer limit(ws_.get_executor(), within);
    limit.async_wait([&](beast::error_code ec) {
      if (ec) return;
      r.late = true;
      beast::get_lowest_layer(ws_).close();
    });
    beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
    beast::flat_buffer buffer;
    if (kind_ == Kind::tcp) {
      std::string piece(65536, '\0');
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
        r.payload.append(piece, 0, n);
        if (ec) {
          r.complete = ec == asio::error::eof;
          break;
        }
      }
    } else if (kind_ == Kind::webSocket) {
      for (;;) {
        auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
        if (ec) {
          r.complete = ec == websocket::error::closed && ws_.reason().code == websocket::close_code::normal;
          r.closeCode = ec == websocket::error::closed ? static_cast<uint16_t>(ws_.reason().code) : 0;
          break;
        }
        r.payload += beast::buffers_to_string(buffer.data());
        buffer.consume(n);
      }
    } else {
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
      r.payload = std::move(parser.get().body());
      r.complete = !ec;
    }
    limit.cancel();
    co_return r;
  }

 private:
  // Takes the server's "tcp_open" or "ws_upgrade" and answers that the
  // local side is connected.
  asio::awaitable<void> answerOpening(TunnelPeer& peer, std::string type) {
    const json opening = co_await peer.next();
    EXPECT_EQ(opening["type"], type);
    id_ = opening["stream_id"].get<std::string>();
    const json opened = {{"type", "tcp_opened"}, {"stream_id", id_}};
    co_await peer.send(opened);
  }

  Kind kind_;
  websocket::stream<beast::tcp_stream> ws_;  // its connection alone for a TCP visitor or an answer
  std::string id_;                           // of the stream or request
  uint64_t offset_ = 0;                      // of the answer's next chunk
};

const std::vector<Visitor::Kind> kVisitorKinds = {Visitor::Kind::tcp, Visitor::Kind::webSocket,
                                                  Visitor::Kind::streamedAnswer};

// The client's side with a declared TCP service, and the other traffic that
// must go on while one visitor reads nothing.
class DevServerStalledVisitor : public ::testing::Test {
 protected:
  static constexpr size_t kPiece = 64 * 1024;
  // More than the socket buffers between the server and a visitor hold
  // (a few MiB here), less than the default bound of a visitor's queue.
  static constexpr size_t kMostPushed = 12 << 20;

  asio::io_context io;
  const std::string data = bytes(kMostPushed);  // what the client sends to the stalled visitor, in order

  // A server with `options`, a connected client and its TCP service; then `body`.
  void run(const std::vector<std::string>& options, std::function<asio::awaitable<void>()> body) {
    server.emplace(options);
    peer.emplace(io.get_executor());
    runCo(
        io,
        [&]() -> asio::awaitable<void> {
          co_await peer->connect(server->controlPort());
          EXPECT_EQ((co_await peer->next())["type"], "connected");
          const json reg = {{"type", "tcp_register"}, {"services", {{{"local_port", 7000}}}}};
          co_await peer->send(reg);
          tcpPort = (co_await peer->next())["services"][0]["public_port"].get<uint16_t>();
          co_await body();
        },
        30s);
  }

  // The client sends data.substr(from, n) to `v` in pieces.
  asio::awaitable<void> push(Visitor& v, size_t from, size_t n) {
    for (size_t at = from; at < from + n; at += kPiece) co_await v.push(*peer, std::string_view(data).substr(at, kPiece));
  }

  // A small request through the server, answered by the client.
  asio::awaitable<void> expectRequestAnswered() {
    const auto answer = [&]() -> asio::awaitable<void> {
      const json request = co_await peer->next();
      EXPECT_EQ(request["type"], "request");
      const json response = {{"type", "response"}, {"id", request["id"]}, {"status_code", 200}, {"body", base64Encode("ok")}};
      co_await peer->send(response);
    };
    const Reply r = co_await (visit(server->httpPort(), get("/abc/small")) && answer());
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.body(), "ok");
  }

  // Another visitor of `kind` gets 256 KiB whole, and the end.
  asio::awaitable<void> expectAnotherVisitorServed(Visitor::Kind kind) {
    Visitor other(io.get_executor(), kind);
    co_await other.open(*peer, tcpPort, server->httpPort());
    co_await push(other, 0, 4 * kPiece);
    co_await other.finish(*peer);
    const Visitor::Received got = co_await other.readToEnd(5s);
    EXPECT_TRUE(got.complete && got.payload == data.substr(0, 4 * kPiece))
        << "the other visitor got " << got.payload.size() << " bytes" << (got.complete ? "" : " and no proper end");
  }

  std::optional<ServerProcess> server;
  std::optional<TunnelPeer> peer;
  uint16_t tcpPort = 0;
};

// While one visitor reads nothing and the client goes on sending to it,
// the channel carries every other request and stream; the visitor, once it
// reads, gets everything in order, then the end. (Before each visitor had a
// queue of its own, the server's read loop waited for the stalled visitor,
// and nothing else came through.)
TEST_F(DevServerStalledVisitor, OthersGoOnAndTheStalledOneGetsEverythingLater) {
  for (const Visitor::Kind kind : kVisitorKinds) {
    SCOPED_TRACE(Visitor::name(kind));
    run({}, [&]() -> asio::awaitable<void> {
      Visitor stalled(io.get_executor(), kind);
      co_await stalled.open(*peer, tcpPort, server->httpPort());
      co_await push(stalled, 0, kMostPushed);
      co_await expectRequestAnswered();
      co_await expectAnotherVisitorServed(kind);
      co_await stalled.finish(*peer);
      const Visitor::Received got = co_await stalled.readToEnd(10s);
      EXPECT_TRUE(got.complete) << "the stalled visitor's stream did not end as the client ended it";
      EXPECT_TRUE(got.payload == data) << "the stalled visitor got " << got.payload.size() << " of " << data.size()
                                       << " bytes, or other bytes";
    });
  }
}

// A visitor whose queue would pass --visitor-queue-limit, or whose write
// takes nothing for --visitor-stall-limit, is closed alone: the client is
// told ("tcp_close", or "request_cancel" for a streamed answer), the server
// says why, the visitor gets an unaltered beginning and then the end of its
// connection, and everything else goes on.
TEST_F(DevServerStalledVisitor, AVisitorThatFallsBehindIsClosedAlone) {
  struct Limit {
    std::vector<std::string> options;
    std::string why;          // the end of the server's line
    uint16_t wsCloseCode;     // what a WebSocket visitor reads last (0: the connection ends without a close frame)
  };
  const std::vector<Limit> limits = {
      {{"--visitor-queue-limit", "1048576"}, "its visitor fell more than 1048576 bytes behind", 1008},
      {{"--visitor-stall-limit", "1"}, "its visitor took nothing for 1 s", 0},
  };
  for (const Limit& limit : limits) {
    for (const Visitor::Kind kind : kVisitorKinds) {
      SCOPED_TRACE(Visitor::name(kind) + " " + limit.options[0]);
      run(limit.options, [&]() -> asio::awaitable<void> {
        Visitor stalled(io.get_executor(), kind);
        co_await stalled.open(*peer, tcpPort, server->httpPort());
        bool told = false;
        size_t pushed = 0;
        const auto pusher = [&]() -> asio::awaitable<void> {
          for (; !told && pushed < kMostPushed; pushed += kPiece)
            co_await stalled.push(*peer, std::string_view(data).substr(pushed, kPiece));
        };
        const auto watcher = [&]() -> asio::awaitable<void> {
          EXPECT_EQ(co_await peer->next(10s), stalled.endMessage());
          told = true;
        };
        co_await (pusher() && watcher());
        EXPECT_EQ(co_await server->nextLine("closed "), stalled.closedLine() + limit.why);

        const Visitor::Received got = co_await stalled.readToEnd(10s);
        EXPECT_FALSE(got.late) << "the stalled visitor's connection stayed open";
        // (A TCP stream ends alike either way: only its length tells.)
        if (kind != Visitor::Kind::tcp) {
          EXPECT_FALSE(got.complete);
        }
        EXPECT_LT(got.payload.size(), pushed);
        EXPECT_TRUE(data.starts_with(got.payload)) << "the stalled visitor's " << got.payload.size() << " bytes differ";
        if (kind == Visitor::Kind::webSocket) {
          EXPECT_EQ(got.closeCode, limit.wsCloseCode);
        }

        co_await expectRequestAnswered();
        co_await expectAnotherVisitorServed(kind);
      });
    }
  }
}


// ---- Credit (flow_control) and streamed request bodies ----

const json kAllFeatures = {"header_lists", "streamed_responses", "flow_control", "streamed_requests", "ws_subprotocols"};
const json kBothExtensions = {"flow_control", "streamed_requests"};
constexpr uint64_t kFirstWindow = 262144;

std::string decoded(const json& b64) {
  std::string out;
  EXPECT_TRUE(base64Decode(b64.get<std::string>(), out));
  return out;
}

// A stand-in client that names `use` in "use_features" after the welcome
// (none when null), with a declared TCP service.
class DevServerCredit : public ::testing::Test {
 protected:
  asio::io_context io;
  std::optional<ServerProcess> server;
  std::optional<TunnelPeer> peer;
  json welcome;
  uint16_t tcpPort = 0;

  void run(const std::vector<std::string>& options, json use, std::function<asio::awaitable<void>()> body) {
    server.emplace(options);
    peer.emplace(io.get_executor());
    runCo(
        io,
        [&]() -> asio::awaitable<void> {
          co_await peer->connect(server->controlPort());
          welcome = co_await peer->next();
          EXPECT_EQ(welcome["type"], "connected");
          if (!use.is_null()) {
            const json choice = {{"type", "use_features"}, {"features", use}};
            co_await peer->send(choice);
          }
          const json reg = {{"type", "tcp_register"}, {"services", {{{"local_port", 7000}}}}};
          co_await peer->send(reg);
          tcpPort = (co_await peer->next())["services"][0]["public_port"].get<uint16_t>();
          co_await body();
        },
        60s);
  }

  // A visitor of the TCP service, with a small receive buffer.
  asio::awaitable<tcp::socket> tcpVisitor() {
    tcp::socket sock(io.get_executor());
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcpPort), use_awaitable);
    co_return sock;
  }

  // Takes the server's "tcp_open" and answers that the local side is connected.
  asio::awaitable<json> openStream() {
    const json open = co_await peer->next();
    EXPECT_EQ(open["type"], "tcp_open");
    const json opened = {{"type", "tcp_opened"}, {"stream_id", open["stream_id"]}};
    co_await peer->send(opened);
    co_return open;
  }

  // The next message is the answer to a ping sent now: nothing else was on
  // its way before it.
  asio::awaitable<void> expectPongNext() {
    const json ping = {{"type", "ping"}};
    co_await peer->send(ping);
    const Incoming m = co_await peer->nextMessage();
    EXPECT_FALSE(m.binary) << "a frame of " << m.data.size() << " bytes came before the pong";
    if (!m.binary) {
      EXPECT_EQ(json::parse(m.data), (json{{"type", "pong"}}));
    }
  }

  // A whole answer of `body` in "response_chunk"s of 131072 bytes, each sent
  // only when it fits the server's window; the server's credit ("id") must
  // cover every byte, and never more than has been sent.
  asio::awaitable<void> answerUnderCredit(const std::string& id, const std::string& body) {
    const json start = {{"type", "response_start"}, {"id", id}, {"status_code", 200}, {"total_size", body.size()}};
    co_await peer->send(start);
    uint64_t window = kFirstWindow, inFlight = 0, credited = 0, offset = 0;
    for (int step = 0; step < 1000 && credited < body.size(); ++step) {
      const uint64_t n = std::min<uint64_t>(131072, body.size() - offset);
      if (n > 0 && inFlight + n <= window) {
        const json chunk = {{"type", "response_chunk"},
                            {"id", id},
                            {"offset", offset},
                            {"chunk_b64", base64Encode(std::string_view(body).substr(offset, n))}};
        co_await peer->send(chunk);
        offset += n;
        inFlight += n;
        continue;
      }
      const json credit = co_await peer->next(10s);
      EXPECT_EQ(credit["type"], "credit");
      EXPECT_EQ(credit["id"], id);
      credited += credit["bytes"].get<uint64_t>();
      EXPECT_LE(credited, offset) << "credit for bytes that were never sent";
      inFlight = offset - credited;
      window = credit["window"].get<uint64_t>();
    }
    EXPECT_EQ(credited, body.size());
    const json end = {{"type", "response_end"}, {"id", id}};
    co_await peer->send(end);
  }
};

// A TCP visitor's bytes reach the client in frames that keep within its
// credit: with the window full the server stops, says so once
// ("blocked"), and goes on as far as each credit lets it, cutting frames
// to fit.
TEST_F(DevServerCredit, AVisitorsBytesKeepWithinTheClientsCredit) {
  const std::string data = bytes(4 << 20);
  struct Credit {
    uint64_t bytes;  // 0: all in flight
    uint64_t window;
  };
  // What the client credits after each "blocked": first part of what is in
  // flight, then all of it with a wider window; after that all of it.
  const std::vector<Credit> credits = {{100'000, kFirstWindow}, {0, 1 << 20}};
  run({}, kBothExtensions, [&]() -> asio::awaitable<void> {
    tcp::socket visitor = co_await tcpVisitor();
    const json open = co_await openStream();
    EXPECT_EQ(open["credit"], true);
    EXPECT_EQ(co_await server->nextLine("use_features: "), "use_features: flow_control streamed_requests");
    const std::string id = open["stream_id"].get<std::string>();
    const auto upload = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(visitor, asio::buffer(data), use_awaitable);
      visitor.shutdown(tcp::socket::shutdown_send);
    };
    std::string got;
    size_t given = 0;  // credits given
    const auto client = [&]() -> asio::awaitable<void> {
      uint64_t window = kFirstWindow, inFlight = 0;
      int blockedSinceCredit = 0;
      for (int i = 0; i < 100'000; ++i) {
        const Incoming m = co_await peer->nextMessage(10s);
        if (m.binary) {
          const auto frame = parseStreamFrame(m.data);
          EXPECT_TRUE(frame && frame->streamID == id);
          if (!frame) co_return;
          inFlight += frame->payload.size();
          got.append(frame->payload);
          EXPECT_LE(inFlight, window) << "a frame beyond the client's credit, at byte " << got.size();
          continue;
        }
        const json msg = json::parse(m.data);
        if (msg["type"] == "tcp_close") co_return;
        EXPECT_EQ(msg, (json{{"type", "blocked"}, {"stream_id", id}}));
        EXPECT_EQ(++blockedSinceCredit, 1) << "a second \"blocked\" without credit between";
        EXPECT_EQ(inFlight, window) << "\"blocked\" while the window had room";
        co_await expectPongNext();
        Credit c = given < credits.size() ? credits[given] : Credit{0, window};
        if (c.bytes == 0) c.bytes = inFlight;
        const json credit = {{"type", "credit"}, {"stream_id", id}, {"bytes", c.bytes}, {"window", c.window}};
        co_await peer->send(credit);
        inFlight -= c.bytes;
        window = c.window;
        blockedSinceCredit = 0;
        ++given;
      }
      ADD_FAILURE() << "the stream did not end";
    };
    co_await (upload() && client());
    EXPECT_TRUE(got == data) << "the client got " << got.size() << " of " << data.size() << " bytes, or other bytes";
    EXPECT_GE(given, credits.size() + 1);
  });
}

// What the client sends to a TCP visitor is credited only as the visitor's
// socket takes it: while the visitor reads nothing, the client is soon held
// to what the socket buffers took (its "blocked" opens the window only
// while little waits for the visitor); once the visitor reads, the rest is
// credited, and the visitor has every byte in order.
TEST_F(DevServerCredit, FramesToAVisitorAreCreditedAsItTakesThem) {
  const std::string data = bytes(48 << 20);
  run({}, kBothExtensions, [&]() -> asio::awaitable<void> {
    tcp::socket visitor = co_await tcpVisitor();
    const std::string id = (co_await openStream())["stream_id"].get<std::string>();
    uint64_t window = kFirstWindow, sent = 0, credited = 0;
    const auto takeCredit = [&](const json& msg) {
      EXPECT_EQ(msg["type"], "credit");
      EXPECT_EQ(msg["stream_id"], id);
      credited += msg["bytes"].get<uint64_t>();
      window = msg["window"].get<uint64_t>();
      EXPECT_LE(credited, sent) << "credit for bytes that were never sent";
    };
    // Each round the client fills its window, says it is blocked, and takes
    // the credit that comes before the answer to its ping.
    bool stalled = false;
    for (int round = 0; round < 1000 && !stalled && sent < data.size(); ++round) {
      while (sent - credited < window && sent < data.size()) {
        const uint64_t n = std::min<uint64_t>({window - (sent - credited), 65536, data.size() - sent});
        co_await peer->sendFrame(id, std::string_view(data).substr(sent, n));
        sent += n;
      }
      const json blocked = {{"type", "blocked"}, {"stream_id", id}};
      const json ping = {{"type", "ping"}};
      co_await peer->send(blocked);
      co_await peer->send(ping);
      bool creditCame = false;
      for (int i = 0; i < 1000; ++i) {
        const json msg = co_await peer->next(10s);
        if (msg["type"] == "pong") break;
        takeCredit(msg);
        creditCame = true;
      }
      stalled = !creditCame;
    }
    EXPECT_TRUE(stalled) << "all of " << sent << " bytes were credited while the visitor read nothing";

    std::string got;
    const auto reader = [&]() -> asio::awaitable<void> {
      std::string piece(65536, '\0');
      while (got.size() < sent) {
        const size_t n = co_await visitor.async_read_some(asio::buffer(piece), use_awaitable);
        got.append(piece, 0, n);
      }
    };
    const auto credits = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100'000 && credited < sent; ++i) takeCredit(co_await peer->next(10s));
    };
    co_await (reader() && credits());
    EXPECT_EQ(credited, sent);
    EXPECT_TRUE(got == data.substr(0, sent)) << "the visitor's " << got.size() << " bytes differ";
  });
}

// A WebSocket visitor's messages go whole: one that does not fit the
// window waits (saying so once) until credit makes room, and one larger
// than the window waits until nothing is in flight and then goes alone. A
// message of the client's is credited whole once the visitor has it.
TEST_F(DevServerCredit, WebSocketMessagesGoWholeUnderCredit) {
  const std::vector<std::string> messages = {bytes(200'000), bytes(200'000), bytes(400'000)};
  const std::string reply = bytes(300'000);
  run({}, kBothExtensions, [&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(io.get_executor());
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->httpPort()), use_awaitable);
    json upgrade;
    const auto opening = [&]() -> asio::awaitable<void> {
      upgrade = co_await peer->next();
      const json opened = {{"type", "tcp_opened"}, {"stream_id", upgrade["stream_id"]}};
      co_await peer->send(opened);
    };
    const std::string host = "127.0.0.1:" + std::to_string(server->httpPort());
    co_await (ws.async_handshake(host, "/abc/ws", use_awaitable) && opening());
    EXPECT_EQ(upgrade["type"], "ws_upgrade");
    EXPECT_EQ(upgrade["credit"], true);
    const std::string id = upgrade["stream_id"].get<std::string>();

    ws.binary(true);
    const auto visitor = [&]() -> asio::awaitable<void> {
      for (const std::string& m : messages) co_await ws.async_write(asio::buffer(m), use_awaitable);
    };
    int blocked = 0;
    const auto client = [&]() -> asio::awaitable<void> {
      std::deque<uint64_t> inFlight;  // the sizes of the messages not yet credited
      uint64_t inFlightBytes = 0;
      for (size_t next = 0, i = 0; next < messages.size() && i < 100; ++i) {
        const json msg = co_await peer->next(10s);
        if (msg["type"] == "ws_data") {
          const std::string data = decoded(msg["data"]);
          EXPECT_TRUE(data == messages[next]) << "message " << next << " differs";
          EXPECT_TRUE(inFlightBytes + data.size() <= kFirstWindow || inFlightBytes == 0)
              << "message " << next << " came with " << inFlightBytes << " bytes in flight";
          inFlight.push_back(data.size());
          inFlightBytes += data.size();
          ++next;
          continue;
        }
        EXPECT_EQ(msg, (json{{"type", "blocked"}, {"stream_id", id}}));
        ++blocked;
        co_await expectPongNext();
        if (inFlight.empty()) break;
        // The oldest message is credited.
        const json credit = {{"type", "credit"}, {"stream_id", id}, {"bytes", inFlight.front()}, {"window", kFirstWindow}};
        co_await peer->send(credit);
        inFlightBytes -= inFlight.front();
        inFlight.pop_front();
      }
    };
    co_await (visitor() && client());
    EXPECT_EQ(blocked, 2);

    const json data = {{"type", "ws_data"}, {"stream_id", id}, {"msg_type", 2}, {"data", base64Encode(reply)}};
    co_await peer->send(data);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    EXPECT_TRUE(beast::buffers_to_string(buffer.data()) == reply);
    const json credit = co_await peer->next(10s);
    EXPECT_EQ(credit["type"], "credit");
    EXPECT_EQ(credit["stream_id"], id);
    EXPECT_EQ(credit["bytes"], reply.size());
  });
}

// "blocked" from the client widens a receiver's window while its visitor
// keeps up, but not once more than a quarter of the window waits for a
// visitor that reads nothing: so the window of a visitor that reads grows,
// and that of one that does not stops short of the largest window. For a TCP
// visitor, a WebSocket visitor and the visitor of a streamed answer alike.
TEST_F(DevServerCredit, BlockedWidensTheWindowOfAVisitorThatKeepsUp) {
  enum class Kind { tcp, webSocket, answer };
  struct Case {
    std::string name;
    Kind kind;
    bool reads;  // the visitor reads all the time, or nothing
  };
  const std::vector<Case> cases = {
      {"TCP, reading", Kind::tcp, true},          {"TCP, not reading", Kind::tcp, false},
      {"WebSocket, reading", Kind::webSocket, true}, {"WebSocket, not reading", Kind::webSocket, false},
      {"answer, reading", Kind::answer, true},    {"answer, not reading", Kind::answer, false},
  };
  constexpr uint64_t kPiece = 65536;
  constexpr uint64_t kWide = 4 << 20;          // reached by a visitor that keeps up
  constexpr uint64_t kLargestWindow = 16 << 20;  // reached only by opening on every "blocked"
  const std::string piece = bytes(kPiece);
  const std::string pieceB64 = base64Encode(piece);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run({}, kBothExtensions, [&]() -> asio::awaitable<void> {
      // A visitor that reads nothing has a small receive buffer, so that the
      // client's bytes soon wait in the server.
      tcp::socket raw(io.get_executor());
      raw.open(tcp::v4());
      if (!c.reads) raw.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
      websocket::stream<beast::tcp_stream> ws(io.get_executor());
      const auto loopback = asio::ip::make_address("127.0.0.1");
      const tcp::endpoint httpPort(loopback, server->httpPort()), tcpService(loopback, tcpPort);
      std::string id, creditKey = "stream_id";
      switch (c.kind) {
        case Kind::tcp:
          co_await raw.async_connect(tcpService, use_awaitable);
          id = (co_await openStream())["stream_id"].get<std::string>();
          break;
        case Kind::webSocket: {
          beast::get_lowest_layer(ws).socket() = std::move(raw);
          co_await beast::get_lowest_layer(ws).async_connect(httpPort, use_awaitable);
          json upgrade;
          const auto opening = [&]() -> asio::awaitable<void> {
            upgrade = co_await peer->next();
            const json opened = {{"type", "tcp_opened"}, {"stream_id", upgrade["stream_id"]}};
            co_await peer->send(opened);
          };
          const std::string host = "127.0.0.1:" + std::to_string(server->httpPort());
          const std::string target = "/abc/ws";
          co_await (ws.async_handshake(host, target, use_awaitable) && opening());
          id = upgrade["stream_id"].get<std::string>();
          break;
        }
        case Kind::answer: {
          co_await raw.async_connect(httpPort, use_awaitable);
          const std::string get = "GET /abc/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          co_await asio::async_write(raw, asio::buffer(get), use_awaitable);
          const json request = co_await peer->next();
          EXPECT_EQ(request["credit"], true);
          id = request["id"].get<std::string>();
          creditKey = "id";
          const json start = {{"type", "response_start"}, {"id", id}, {"status_code", 200}};
          co_await peer->send(start);
          break;
        }
      }
      // One piece of the client's, of `n` bytes from `offset` on.
      const auto send = [&](uint64_t n, uint64_t offset) -> asio::awaitable<void> {
        const std::string_view bytes = std::string_view(piece).substr(0, n);
        if (c.kind == Kind::tcp) {
          co_await peer->sendFrame(id, bytes);
        } else if (c.kind == Kind::webSocket) {
          const json data = {{"type", "ws_data"}, {"stream_id", id}, {"msg_type", 2},
                             {"data", n == kPiece ? pieceB64 : base64Encode(bytes)}};
          co_await peer->send(data);
        } else {
          const json chunk = {{"type", "response_chunk"}, {"id", id}, {"offset", offset},
                              {"chunk_b64", n == kPiece ? pieceB64 : base64Encode(bytes)}};
          co_await peer->send(chunk);
        }
      };
      const json blocked = {{"type", "blocked"}, {creditKey, id}};
      const json ping = {{"type", "ping"}};

      const auto visitor = [&]() -> asio::awaitable<void> {
        std::string into(kPiece, '\0');
        beast::flat_buffer message;
        for (int i = 0; i < 1'000'000; ++i) {
          beast::error_code ec;
          if (c.kind == Kind::webSocket) {
            std::tie(ec, std::ignore) = co_await ws.async_read(message, as_tuple(use_awaitable));
            message.consume(message.size());
          } else {
            std::tie(ec, std::ignore) = co_await raw.async_read_some(asio::buffer(into), as_tuple(use_awaitable));
          }
          if (ec) co_return;
        }
      };
      const auto client = [&]() -> asio::awaitable<void> {
        uint64_t window = kFirstWindow, sent = 0, credited = 0;
        const auto takeCredit = [&](const json& msg) {
          EXPECT_EQ(msg["type"], "credit") << msg.dump();
          EXPECT_EQ(msg[creditKey], id) << msg.dump();
          credited += msg["bytes"].get<uint64_t>();
          window = msg["window"].get<uint64_t>();
          EXPECT_LE(credited, sent) << "credit for bytes that were never sent";
        };
        // Each round the client fills its window, says it is blocked, and
        // takes the credit that comes before the answer to its ping.
        bool stalled = false;
        for (int round = 0; round < 40 && !stalled && !(c.reads && window >= kWide); ++round) {
          while (sent - credited < window) {
            const uint64_t n = std::min(kPiece, window - (sent - credited));
            co_await send(n, sent);
            sent += n;
          }
          co_await peer->send(blocked);
          co_await peer->send(ping);
          bool creditCame = false;
          for (int i = 0; i < 10'000; ++i) {
            const json msg = co_await peer->next(10s);
            if (msg["type"] == "pong") break;
            takeCredit(msg);
            creditCame = true;
          }
          // A visitor that reads is credited sooner or later.
          if (c.reads && sent - credited == window) {
            takeCredit(co_await peer->next(10s));
            creditCame = true;
          }
          stalled = !creditCame;
        }
        if (c.reads) {
          EXPECT_GE(window, kWide) << "the window of a visitor that keeps up stayed narrow";
        } else {
          EXPECT_TRUE(stalled) << "all of " << sent << " bytes were credited while the visitor read nothing";
          EXPECT_LT(window, kLargestWindow) << "the window opened while the visitor took nothing";
        }
      };
      if (!c.reads) {
        co_await client();
        co_return;
      }
      // The visitor reads until the client is done and its connection closes.
      const auto clientThenClose = [&]() -> asio::awaitable<void> {
        co_await client();
        beast::error_code ignored;
        raw.close(ignored);
        beast::get_lowest_layer(ws).close();
      };
      co_await (clientThenClose() && visitor());
    });
  }
}

// A large body, and one of unknown length, reach the client as
// "request_start" with a stream id of the body's own (not that of a live TCP
// stream), that stream's frames and then "request_end", byte for byte. The
// frames keep within the client's credit (by "stream_id"): with the window
// full the server stops, says so once ("blocked" by stream id), and goes on
// as far as each credit lets it, cutting frames to fit. The answer's chunks
// are credited as the visitor takes them.
TEST_F(DevServerCredit, LargeBodiesStreamAsFramesUnderCredit) {
  struct Case {
    std::string name;
    size_t size;
    bool chunked;
  };
  const std::vector<Case> cases = {{"Content-Length", 5 << 20, false}, {"chunked", 3 << 20, true}};
  struct Credit {
    uint64_t bytes;  // 0: all in flight
    uint64_t window;
  };
  // What the client credits after each "blocked": first part of what is in
  // flight, then all of it with a wider window; after that all of it.
  const std::vector<Credit> credits = {{100'000, kFirstWindow}, {0, 1 << 20}};
  constexpr size_t kLargestFrame = 262144;
  const std::string answer = bytes(600'000);
  run({}, kBothExtensions, [&]() -> asio::awaitable<void> {
    // A live TCP stream beside the uploads.
    tcp::socket tcpVisitorSocket = co_await tcpVisitor();
    const std::string tcpID = (co_await openStream())["stream_id"].get<std::string>();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string body = bytes(c.size);
      http::request<http::string_body> req{http::verb::post, "/abc/upload?x=1", 11};
      req.set(http::field::content_type, "application/octet-stream");
      req.body() = body;
      if (c.chunked) req.chunked(true);
      std::string got;
      size_t given = 0;  // credits given
      bool ended = false;
      const auto client = [&]() -> asio::awaitable<void> {
        const json start = co_await peer->next();
        EXPECT_EQ(start["type"], "request_start");
        EXPECT_EQ(start["method"], "POST");
        EXPECT_EQ(start["url"], "/upload?x=1");
        EXPECT_EQ(start["routing_mode"], "relay");
        EXPECT_EQ(start["headers"]["Content-Type"], "application/octet-stream");
        if (c.chunked) {
          EXPECT_FALSE(start.contains("total_size"));
          EXPECT_EQ(start["headers"]["Transfer-Encoding"], "chunked");
        } else {
          EXPECT_EQ(start["total_size"], c.size);
        }
        const std::string id = start["id"].get<std::string>();
        EXPECT_TRUE(start["stream_id"].is_string()) << start.dump();
        const std::string streamID = start.value("stream_id", "");
        EXPECT_FALSE(streamID.empty());
        EXPECT_LE(streamID.size(), kMaxStreamID);
        EXPECT_NE(streamID, tcpID);
        uint64_t window = kFirstWindow, inFlight = 0;
        int blockedSinceCredit = 0;
        for (int i = 0; i < 100'000; ++i) {
          const Incoming m = co_await peer->nextMessage(10s);
          if (m.binary) {
            const auto frame = parseStreamFrame(m.data);
            EXPECT_TRUE(frame && frame->streamID == streamID) << "a frame of another stream";
            if (!frame) co_return;
            EXPECT_FALSE(frame->payload.empty());
            EXPECT_LE(frame->payload.size(), kLargestFrame);
            inFlight += frame->payload.size();
            got.append(frame->payload);
            EXPECT_LE(inFlight, window) << "a frame beyond the client's credit, at byte " << got.size();
            continue;
          }
          const json msg = json::parse(m.data);
          if (msg["type"] == "request_end") {
            EXPECT_EQ(msg, (json{{"type", "request_end"}, {"id", id}}));
            EXPECT_EQ(got.size(), body.size()) << "\"request_end\" before the last frame";
            ended = true;
            break;
          }
          EXPECT_EQ(msg, (json{{"type", "blocked"}, {"stream_id", streamID}}));
          EXPECT_EQ(++blockedSinceCredit, 1) << "a second \"blocked\" without credit between";
          EXPECT_EQ(inFlight, window) << "\"blocked\" while the window had room";
          co_await expectPongNext();
          Credit next = given < credits.size() ? credits[given] : Credit{0, window};
          if (next.bytes == 0) next.bytes = inFlight;
          const json credit = {
              {"type", "credit"}, {"stream_id", streamID}, {"bytes", next.bytes}, {"window", next.window}};
          co_await peer->send(credit);
          inFlight -= next.bytes;
          window = next.window;
          blockedSinceCredit = 0;
          ++given;
        }
        // Nothing of the body follows its end: the answer's exchange takes
        // text messages only.
        co_await answerUnderCredit(id, answer);
      };
      const Reply r = co_await (visit(server->httpPort(), req) && client());
      EXPECT_TRUE(ended) << "no \"request_end\"";
      EXPECT_TRUE(got == body) << "the client got " << got.size() << " of " << body.size() << " bytes, or other bytes";
      EXPECT_GE(given, credits.size() + 1);
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.res.result_int(), 200);
      EXPECT_TRUE(r.res.body() == answer) << "the visitor got " << r.res.body().size() << " bytes of the answer";
    }
  });
}

// An upload that ends before its body does: the visitor leaves halfway, or
// the client answers at once (without waiting for the rest). The client is
// told to stop ("request_cancel"), and an answer that came reaches the
// visitor, whose connection then closes.
TEST_F(DevServerCredit, AnUploadThatEndsEarlyIsCancelled) {
  const std::string part = bytes(100'000);
  const std::string refusalText = "too large";
  for (const bool visitorLeaves : {true, false}) {
    SCOPED_TRACE(visitorLeaves ? "the visitor leaves" : "the client answers at once");
    run({}, kBothExtensions, [&]() -> asio::awaitable<void> {
      tcp::socket visitor(io.get_executor());
      co_await visitor.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->httpPort()),
                                     use_awaitable);
      const std::string head = "POST /abc/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n";
      const std::string sent = head + part;
      co_await asio::async_write(visitor, asio::buffer(sent), use_awaitable);
      const json start = co_await peer->next();
      EXPECT_EQ(start["type"], "request_start");
      EXPECT_EQ(start["total_size"], 1000000);
      const std::string id = start["id"].get<std::string>();
      const std::string streamID = start.value("stream_id", "");
      std::string got;
      for (int i = 0; i < 1000 && got.size() < part.size(); ++i) {
        const Incoming m = co_await peer->nextMessage();
        const auto frame = parseStreamFrame(m.data);
        EXPECT_TRUE(m.binary && frame && frame->streamID == streamID) << "not a frame of the body: " << m.data;
        if (!m.binary || !frame) break;
        got.append(frame->payload);
      }
      EXPECT_TRUE(got == part);
      if (visitorLeaves) {
        visitor.close();
      } else {
        const json refusal = {
            {"type", "response"}, {"id", id}, {"status_code", 413}, {"body", base64Encode(refusalText)}};
        co_await peer->send(refusal);
      }
      const json cancel = {{"type", "request_cancel"}, {"id", id}};
      EXPECT_EQ(co_await peer->next(10s), cancel);
      if (!visitorLeaves) {
        beast::tcp_stream stream(std::move(visitor));
        stream.expires_after(10s);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, use_awaitable);
        EXPECT_EQ(res.result_int(), 413);
        EXPECT_EQ(res.body(), refusalText);
        EXPECT_FALSE(res.keep_alive());
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1), as_tuple(use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
      }
    });
  }
}

// Without "use_features", or with a server that does not announce what is
// named, streams and requests go as they always have: "tcp_open" without
// "credit", and a large body whole in one "request". Flow control alone
// marks them, but the body still comes whole.
TEST_F(DevServerCredit, WithoutTakingPartNothingChanges) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    json use;        // named in "use_features"; null: none sent
    json announced;     // the welcome's "features"
    bool credit;        // the streams and requests are marked
    std::string taken;  // the server's line on "use_features" (none without it)
  };
  const std::vector<Case> cases = {
      {"no use_features", {}, nullptr, kAllFeatures, false, ""},
      {"a server that announces fewer",
       {"--features", "header_lists,streamed_responses"},
       kBothExtensions,
       {"header_lists", "streamed_responses"},
       false,
       "use_features: none"},
      {"a server that announces none", {"--features", ""}, kBothExtensions, json::array(), false,
       "use_features: none"},
      {"flow control alone", {}, {"flow_control"}, kAllFeatures, true, "use_features: flow_control"},
  };
  const std::string body = bytes(200'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.options, c.use, [&]() -> asio::awaitable<void> {
      EXPECT_EQ(welcome["features"], c.announced);
      if (!c.taken.empty()) {
        EXPECT_EQ(co_await server->nextLine("use_features: "), c.taken);
      }
      tcp::socket visitor = co_await tcpVisitor();
      const json open = co_await openStream();
      EXPECT_EQ(open.contains("credit"), c.credit) << open.dump();

      http::request<http::string_body> req{http::verb::post, "/abc/upload", 11};
      req.body() = body;
      const auto client = [&]() -> asio::awaitable<void> {
        const json request = co_await peer->next();
        EXPECT_EQ(request["type"], "request");
        EXPECT_TRUE(request["body"] == base64Encode(body));
        EXPECT_EQ(request.contains("credit"), c.credit);
        const json response = {{"type", "response"}, {"id", request["id"]}, {"status_code", 200}};
        co_await peer->send(response);
      };
      const Reply r = co_await (visit(server->httpPort(), req) && client());
      EXPECT_EQ(r.res.result_int(), 200);
    });
  }
}

}  // namespace
}  // namespace ferrowyn::testing
