// Many things on one control channel: streamed downloads that their
// visitors leave part way, eight at a time, while other visitors ask for
// small answers; and a stop (SIGINT) while TCP streams push towards a dev
// server that has been frozen and takes nothing.
//
// The real ferrowyn-devserver and ferrowyn-client run as child processes on
// free loopback ports; the local HTTP service and the TCP source are the
// test's own, so that they can tell what the client did with each of their
// connections. Every wait has a deadline; the children are killed by id and
// reaped when a test ends (a frozen dev server is resumed first).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/co_test.h"

namespace ferrowyn::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

const std::string kDevServer = FERROWYN_DEVSERVER_BINARY;
const std::string kClient = FERROWYN_CLIENT_BINARY;
constexpr auto kStartLimit = std::chrono::seconds(10);
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
// One read or write of a visitor that waits longer than this has hung.
constexpr auto kVisitorLimit = std::chrono::seconds(kSlowdown * 15);

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The number after `after` in `line`, or 0.
int numberAfter(std::string_view line, std::string_view after) {
  const size_t at = line.find(after);
  if (at == std::string_view::npos) return 0;
  int n = 0;
  std::from_chars(line.data() + at + after.size(), line.data() + line.size(), n);
  return n;
}

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The state letter of process `pid` ('T' when stopped), or '?'.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// The send queues (what a socket has written and its peer has not taken
// yet) of the established TCP sockets of 127.0.0.1:`port`: of those
// connected to it (`to`), or of those it accepted (`from`).
enum class Side { to, from };
std::vector<uint64_t> sendQueues(uint16_t port, Side side) {
  std::array<char, 16> address{};
  std::snprintf(address.data(), address.size(), "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<uint64_t> queues;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, sizes;  // sizes: tx_queue:rx_queue, hexadecimal
    fields >> sl >> local >> remote >> state >> sizes;
    if (state == "01" && (side == Side::to ? remote : local) == address.data())
      queues.push_back(std::stoull(sizes.substr(0, sizes.find(':')), nullptr, 16));
  }
  return queues;
}

// ---- Local services of the test ----

// The bytes of stream `seed` of the streaming service: byte i is
// (i + seed) mod 251.
char streamByte(uint64_t i, uint32_t seed) { return static_cast<char>((i + seed) % 251); }

// The body of small answer `n`: its number, then letters, 100 to 4099 bytes.
std::string smallBody(uint32_t n) {
  std::string body = "small answer " + std::to_string(n) + "\n";
  body.resize(100 + (n * 7919u) % 4000, static_cast<char>('a' + n % 26));
  return body;
}

// A local HTTP service. GET /stream?seed=N answers 200, chunked and without
// Content-Length, with endless chunks of 1 MiB of stream N (bounded: 64 GiB);
// GET /small?n=N answers smallBody(N) with its Content-Length, on kept-alive
// connections. It counts the streams it began, and keeps the numbers of
// those whose connection the client has not closed yet.
class StreamingService {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr uint64_t kChunks = 64 * 1024;

  explicit StreamingService(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    asio::co_spawn(io, acceptLoop(state_), asio::detached);
  }
  ~StreamingService() {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
  }

  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  int streamsBegun() const { return state_->begun; }
  int streamsEnded() const { return state_->ended; }
  std::string streamsOpen() const {
    std::string seeds;
    for (const uint32_t seed : state_->open) seeds += " " + std::to_string(seed);
    return seeds;
  }
  // Waits until `n` streams have ended, at most `within`; gives whether they did.
  asio::awaitable<bool> awaitStreamsEnded(int n, std::chrono::milliseconds within) {
    const auto state = state_;
    const std::function<bool()> enough = [state, n] { return state->ended >= n; };
    co_return co_await until(state->changed, enough, within);
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io, loopback(0)), changed(io.get_executor()) {
      // Byte i of the pattern is i mod 251: the chunk at offset o of stream
      // s is the view from (o + s) mod 251.
      pattern.resize(kChunk + 251);
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = streamByte(i, 0);
    }
    tcp::acceptor acceptor;
    std::string pattern;
    int begun = 0, ended = 0;
    std::set<uint32_t> open;
    Notifier changed;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(ex, serve(state, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    for (int requests = 0; requests < 100'000; ++requests) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(*socket, buffer, req, as_tuple(use_awaitable));
      if (ec) co_return;
      const std::string_view target = req.target();
      if (target.starts_with("/stream?seed=")) {
        co_await stream(state, socket, static_cast<uint32_t>(numberAfter(target, "seed=")));
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      if (target.starts_with("/small?n="))
        res.body() = smallBody(static_cast<uint32_t>(numberAfter(target, "n=")));
      else
        res.result(http::status::not_found);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*socket, res, as_tuple(use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // The endless answer, until the client closes the connection: a write
  // fails, or the read beside the writes sees the end.
  static asio::awaitable<void> stream(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket,
                                      uint32_t seed) {
    ++state->begun;
    state->open.insert(seed);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto writes = [&]() -> asio::awaitable<void> {
      auto [hec, hn] = co_await asio::async_write(*socket, asio::buffer(head), as_tuple(use_awaitable));
      if (hec) co_return;
      const std::string_view size = "100000\r\n", end = "\r\n";  // 1 MiB in hexadecimal
      for (uint64_t i = 0; i < kChunks; ++i) {
        const std::array<asio::const_buffer, 3> piece = {
            asio::buffer(size), asio::buffer(state->pattern.data() + (i * kChunk + seed) % 251, kChunk),
            asio::buffer(end)};
        auto [ec, n] = co_await asio::async_write(*socket, piece, as_tuple(use_awaitable));
        if (ec) co_return;
      }
    };
    auto readsTheEnd = [&]() -> asio::awaitable<void> {
      std::array<char, 4096> buf;
      for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) co_return;
      }
    };
    co_await (writes() || readsTheEnd());
    beast::error_code ignored;
    socket->close(ignored);
    ++state->ended;
    state->open.erase(seed);
    state->changed.notify();
  }

  std::shared_ptr<State> state_;
};

// A local TCP service that writes as fast as it can to every connection,
// 256 KiB at a time (bounded: 256 GiB), until the connection ends.
class TcpSource {
 public:
  explicit TcpSource(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    asio::co_spawn(io, acceptLoop(state_), asio::detached);
  }
  ~TcpSource() {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
  }
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io, loopback(0)), data(256 * 1024, 's') {}
    tcp::acceptor acceptor;
    std::string data;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(ex, push(state, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> push(std::shared_ptr<State> state, tcp::socket socket) {
    for (int i = 0; i < 1024 * 1024; ++i) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(state->data), as_tuple(use_awaitable));
      if (ec) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

// ---- Tasks side by side ----

// Runs `lanes` side by side and returns once all have ended, at most
// `within` (each lane bounds itself; this is a safety net); rethrows the
// first exception one of them threw.
asio::awaitable<void> allOf(std::vector<std::function<asio::awaitable<void>()>> lanes,
                            std::chrono::milliseconds within) {
  struct State {
    explicit State(asio::any_io_executor ex, size_t n) : left(n), done(std::move(ex)) {}
    size_t left;
    std::exception_ptr error;
    Notifier done;
  };
  const auto ex = co_await asio::this_coro::executor;
  const auto state = std::make_shared<State>(ex, lanes.size());
  for (auto& lane : lanes)
    asio::co_spawn(ex, lane(), [state](std::exception_ptr e) {
      if (e && !state->error) state->error = e;
      --state->left;
      state->done.notify();
    });
  const std::function<bool()> allEnded = [state] { return state->left == 0; };
  const bool ended = co_await until(state->done, allEnded, within);
  if (!ended) throw std::runtime_error(std::to_string(state->left) + " tasks had not ended in time");
  if (state->error) std::rethrow_exception(state->error);
}

// ---- The tunnel ----

// The dev server (which announces streamed answers), and the client in
// front of the streaming service with the TCP source declared by
// --tcp-ports.
class SharedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& binary : {kDevServer, kClient})
      ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is not built";
    std::vector<std::string> args{"--key", key_, "--port", "0", "--http-port", "0"};
    if (!serverFeatures_.empty()) args.insert(args.end(), {"--features", serverFeatures_});
    server_.emplace(kDevServer, args);
    const std::string control = server_->waitForLine("control ", kStartLimit);
    controlPort_ = static_cast<uint16_t>(numberAfter(control, "ws://127.0.0.1:"));
    ASSERT_NE(controlPort_, 0) << control;
    const std::string visitors = server_->waitForLine("visitors ", kStartLimit);
    httpPort_ = static_cast<uint16_t>(numberAfter(visitors, "http://127.0.0.1:"));
    const size_t codeAt = visitors.find('/', visitors.find("127.0.0.1:"));
    ASSERT_TRUE(httpPort_ != 0 && codeAt != std::string::npos && visitors.ends_with("/")) << visitors;
    code_ = visitors.substr(codeAt + 1, visitors.size() - codeAt - 2);

    client_.emplace(kClient, std::vector<std::string>{"--key", key_, "--server",
                                                      "127.0.0.1:" + std::to_string(controlPort_), "--host",
                                                      "127.0.0.1", "--port", std::to_string(service_.port()),
                                                      "--no-p2p", "--tcp-ports", std::to_string(source_.port())});
    server_->waitForLine("client connected", kStartLimit);
    client_->waitForLine("  [OK] 隧道编码: " + code_, kStartLimit);
    const std::string tcp = server_->waitForLine("tcp ", kStartLimit);
    ASSERT_TRUE(tcp.starts_with("tcp " + std::to_string(source_.port()) + " 127.0.0.1:")) << tcp;
    sourcePublic_ = static_cast<uint16_t>(numberAfter(tcp, " 127.0.0.1:"));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto* child : {&server_, &client_})
        if (*child) std::cerr << (*child)->transcript();
    }
    // A frozen dev server runs again, so that it can be ended like the others.
    if (server_ && processState(server_->pid()) == 'T') server_->signal(SIGCONT);
    // The client first, so that it stops in order instead of reconnecting.
    if (client_) {
      client_->signal(SIGTERM);
      client_->wait(std::chrono::seconds(5));
    }
  }

  // Runs `body` on the io_context, draining the children's output meanwhile.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
    runDraining(io_, {&server_, &client_}, std::move(body), limit);
  }


  std::string prefixed(std::string_view path) const { return "/" + code_ + std::string(path); }

  asio::io_context io_;
  StreamingService service_{io_};
  TcpSource source_{io_};
  const std::string key_ = randomKey();
  std::string serverFeatures_;  // what the dev server announces ("": its default)
  std::optional<ChildProcess> server_, client_;
  uint16_t controlPort_ = 0, httpPort_ = 0, sourcePublic_ = 0;
  std::string code_;
};

// ---- Visitors who leave streamed downloads ----

// A visitor asks for stream `seed` and reads it, checked byte by byte, until
// `leaveAfter` bytes of the body have come; then it closes its connection
// with the rest unread. Gives what went wrong, or "".
asio::awaitable<std::string> downloadAndLeave(uint16_t port, std::string target, uint32_t seed, uint64_t leaveAfter) {
  const std::string who = "leaver " + std::to_string(seed) + ": ";
  beast::tcp_stream s(co_await asio::this_coro::executor);
  s.expires_after(kVisitorLimit);
  auto [cec] = co_await s.async_connect(loopback(port), as_tuple(use_awaitable));
  if (cec) co_return who + "connect: " + cec.message();
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  auto [wec, wn] = co_await http::async_write(s, req, as_tuple(use_awaitable));
  if (wec) co_return who + "request: " + wec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, as_tuple(use_awaitable));
  if (hec) co_return who + "answer head: " + hec.message();
  if (parser.get().result_int() != 200) co_return who + "status " + std::to_string(parser.get().result_int());
  if (!parser.chunked()) co_return who + "the answer is not chunked";
  std::vector<char> piece(64 * 1024);
  uint64_t received = 0;
  while (received < leaveAfter) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    s.expires_after(kVisitorLimit);
    auto [ec, n] = co_await http::async_read_some(s, buffer, parser, as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = piece.size() - parser.get().body().size;
    for (size_t i = 0; i < got; ++i)
      if (piece[i] != streamByte(received + i, seed))
        co_return who + "byte " + std::to_string(received + i) + " is not its stream's";
    received += got;
    if (ec) co_return who + "ended after " + std::to_string(received) + " bytes: " + ec.message();
    if (parser.is_done()) co_return who + "the endless answer ended";
  }
  // Leaves: the connection closes with the rest unread.
  co_return "";
}

// A small answer through the tunnel, whole and right: gives what went
// wrong, or "".
asio::awaitable<std::string> askSmall(uint16_t port, std::string target, uint32_t n) {
  const std::string who = "small request " + std::to_string(n) + ": ";
  beast::tcp_stream s(co_await asio::this_coro::executor);
  s.expires_after(kVisitorLimit);
  auto [cec] = co_await s.async_connect(loopback(port), as_tuple(use_awaitable));
  if (cec) co_return who + "connect: " + cec.message();
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(s, req, as_tuple(use_awaitable));
  if (wec) co_return who + "request: " + wec.message();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(s, buffer, res, as_tuple(use_awaitable));
  if (rec) co_return who + rec.message();
  if (res.result_int() != 200) co_return who + "status " + std::to_string(res.result_int());
  if (res.body() != smallBody(n)) co_return who + "another body";
  co_return "";
}

// 80 visitors, eight at a time, start streamed downloads (chunked, unknown
// length, 1 MiB chunks from the local service) and leave each after a
// number of bytes of its own, from none past the head to 3 MiB; meanwhile
// four others ask for small answers one after another. Every leaver gets
// its own stream's bytes until it leaves; every small answer comes whole
// and right, none hangs; the local service sees each of its 80 streamed
// connections closed by the client; and the channel stays the one it was:
// no reconnection, one connection at the dev server.
TEST_F(SharedChannel, VisitorsLeavingStreamedDownloadsEndTheirLocalExchangesOnly) {
  constexpr uint32_t kLeavers = 80, kAtOnce = 8, kAskers = 4;
  std::vector<std::string> problems;
  uint32_t nextLeaver = 0, leaversDone = 0;
  std::array<uint32_t, kAskers> answered{};
  run(
      [&]() -> asio::awaitable<void> {
        std::vector<std::function<asio::awaitable<void>()>> lanes;
        for (uint32_t lane = 0; lane < kAtOnce; ++lane)
          lanes.push_back([&]() -> asio::awaitable<void> {
            while (nextLeaver < kLeavers) {
              const uint32_t seed = nextLeaver++;
              const uint64_t leaveAfter = (uint64_t{seed} * 2'654'435'761u) % (3 << 20);
              const std::string target = prefixed("/stream?seed=" + std::to_string(seed));
              const std::string problem = co_await downloadAndLeave(httpPort_, target, seed, leaveAfter);
              if (!problem.empty()) problems.push_back(problem);
              ++leaversDone;
            }
          });
        for (uint32_t asker = 0; asker < kAskers; ++asker)
          lanes.push_back([&, asker]() -> asio::awaitable<void> {
            for (uint32_t seq = 0; seq < 100'000 && leaversDone < kLeavers; ++seq) {
              const uint32_t n = asker * 100'000 + seq;
              const std::string target = prefixed("/small?n=" + std::to_string(n));
              const std::string problem = co_await askSmall(httpPort_, target, n);
              if (!problem.empty()) problems.push_back(problem);
              ++answered[asker];
            }
          });
        co_await allOf(std::move(lanes), kSlowdown * std::chrono::seconds(90));

        const bool allEnded = co_await service_.awaitStreamsEnded(kLeavers, kSlowdown * std::chrono::seconds(15));
        EXPECT_TRUE(allEnded) << service_.streamsEnded() << " of the " << service_.streamsBegun()
                              << " streamed local connections were closed by the client; still open, streams"
                              << service_.streamsOpen();
      },
      kSlowdown * std::chrono::seconds(120));

  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(service_.streamsBegun(), static_cast<int>(kLeavers));
  EXPECT_EQ(service_.streamsEnded(), static_cast<int>(kLeavers));
  for (uint32_t asker = 0; asker < kAskers; ++asker)
    EXPECT_GT(answered[asker], 0u) << "asker " << asker << " got no answer while the leavers ran";
  const std::string& clientOut = client_->out();
  EXPECT_EQ(clientOut.find("[重连]"), std::string::npos) << "the client's channel was replaced";
  const std::string& serverOut = server_->out();
  EXPECT_EQ(countOf(serverOut, "client connected"), 1u);
  EXPECT_EQ(countOf(serverOut, "client disconnected"), 0u);
}

// ---- A stop while the server takes nothing ----

// A dev server that announces no flow control: the client then writes the
// streams' bytes to its channel as they come, and a server that takes none
// leaves a write stuck (under credit the client would stop at its windows,
// with nothing unsent).
class SharedChannelUncredited : public SharedChannel {
 protected:
  SharedChannelUncredited() { serverFeatures_ = "header_lists,streamed_responses"; }
};

// TCP streams of the declared source push data through the client towards
// the dev server, which is frozen (SIGSTOP) and left so until the client's
// channel holds bytes that the server does not take and the client takes
// no more of the streams' bytes. SIGINT then stops the client in order
// within its bound ("at most about 11 s"), although the read deadline
// (120 s) is far off.
TEST_F(SharedChannelUncredited, AStopWhileTcpStreamsPushTowardsAFrozenServerIsBounded) {
  constexpr int kStreams = 4;
  // The visitors read all the time (one that stopped reading could hold
  // the channel on its own), until the frozen server sends nothing more.
  struct Visitors {
    explicit Visitors(asio::any_io_executor ex) : progress(std::move(ex)) {}
    std::array<uint64_t, kStreams> received{};
    std::string problem;
    Notifier progress;
  };
  const auto visitors = std::make_shared<Visitors>(io_.get_executor());
  for (int i = 0; i < kStreams; ++i) {
    const auto reader = [visitors, i, port = sourcePublic_]() -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [cec] = co_await s.async_connect(loopback(port), as_tuple(use_awaitable));
      std::vector<char> buf(64 * 1024);
      for (beast::error_code ec = cec; !ec;) {  // bounded by the source's bytes and the end of the test
        size_t n = 0;
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        visitors->received[i] += n;
        if (ec) visitors->problem = "stream " + std::to_string(i) + ": " + ec.message();
        visitors->progress.notify();
      }
    };
    asio::co_spawn(io_, reader, asio::detached);
  }
  run(
      [&]() -> asio::awaitable<void> {
        // Each stream carries bytes through the tunnel first.
        const std::function<bool()> flowing = [visitors] {
          if (!visitors->problem.empty()) return true;
          for (const uint64_t n : visitors->received)
            if (n < (1 << 20)) return false;
          return true;
        };
        const bool flowed = co_await until(visitors->progress, flowing, kVisitorLimit);
        if (!flowed || !visitors->problem.empty())
          throw std::runtime_error("the streams did not carry 1 MiB each: " + visitors->problem);
        server_->signal(SIGSTOP);
        const pid_t frozen = server_->pid();
        const std::function<bool()> stopped = [frozen] { return processState(frozen) == 'T'; };
        if (!co_await pollUntil(stopped, std::chrono::seconds(5))) throw std::runtime_error("the dev server did not stop");
        // The frozen server's receive buffer fills, then the client's send
        // buffer of its channel; then the client reads no more of the
        // streams, and the source's bytes wait in its own send queues.
        const uint16_t control = controlPort_, source = source_.port();
        std::string queues;
        const std::function<bool()> backedUp = [&queues, control, source] {
          const std::vector<uint64_t> channel = sendQueues(control, Side::to), streams = sendQueues(source, Side::from);
          queues = "channel";
          for (const uint64_t n : channel) queues += " " + std::to_string(n);
          queues += ", streams";
          for (const uint64_t n : streams) queues += " " + std::to_string(n);
          return channel.size() == 1 && channel[0] > 0 && streams.size() == kStreams &&
                 std::find(streams.begin(), streams.end(), 0) == streams.end();
        };
        if (!co_await pollUntil(backedUp, kSlowdown * std::chrono::seconds(20), std::chrono::milliseconds(20)))
          throw std::runtime_error("the client never stopped taking the streams' bytes (send queues: " + queues + ")");
      },
      kSlowdown * std::chrono::seconds(60));

  client_->signal(SIGINT);
  const std::optional<int> status = client_->wait(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "the client was still running 15 s after SIGINT\n" << client_->transcript();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client_->out().ends_with("\n  已关闭\n")) << client_->out();
}

}  // namespace
}  // namespace ferrowyn::testing
