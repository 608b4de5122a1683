// What the local inspector (FERROWYN_INSPECT) costs the client's memory, with
// the real dev server, client and demo application:
// - many exchanges whose bodies are far above the recorder's cap: the rings
//   keep the last kMaxExchanges, each body cut at kBodyCap with its total, and
//   the client's resident memory stays within what those rings can hold;
// - a live-feed reader that reads nothing while thousands of requests pass:
//   none of them waits for it, the client's memory stays within the reader's
//   bounded queue, and once it reads it is told to resync, and then goes on
//   receiving the feed.
// Under AddressSanitizer the counts are smaller and the memory bounds are not
// checked (its own memory hides the client's).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "inspect/inspector.h"
#include "inspect/recorder.h"
#include "support/child_process.h"
#include "support/co_test.h"

namespace ferrowyn::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

const std::string kDevServer = FERROWYN_DEVSERVER_BINARY;
const std::string kClient = FERROWYN_CLIENT_BINARY;
const std::string kDemoApp = FERROWYN_DEMO_APP_BINARY;
constexpr auto kStartLimit = std::chrono::seconds(10);
// One request (write and answer) that takes longer than this has stalled.
constexpr auto kRequestLimit = std::chrono::seconds(15);
// Visitor connections in parallel, each sending its requests one by one.
constexpr int kVisitors = 8;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string head = name + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(head)) return std::strtol(line.c_str() + head.size(), nullptr, 10);
  return -1;
}

// Starts the peak of `pid`'s resident memory afresh from what it holds now.
void resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The dev server, the demo application, and the client in front of it with
// the inspector on a free port; its token read from the file the status line
// names (the client's output is a pipe, not a terminal).
struct InspectedTunnel {
  InspectedTunnel() {
    for (const auto& binary : {kDevServer, kClient, kDemoApp})
      if (!fs::exists(binary)) throw std::runtime_error(binary + " is not built");
    tokenDir = fs::temp_directory_path() / ("ferrowyn-inspect-test-" + key.substr(0, 12));
    fs::create_directories(tokenDir);
    fs::permissions(tokenDir, fs::perms::owner_all);
    server.emplace(kDevServer, std::vector<std::string>{"--key", key, "--port", "0", "--http-port", "0"});
    int controlPort = 0;
    const std::string control = server->waitForLine("control ", kStartLimit);
    EXPECT_TRUE(RE2::FullMatch(control, R"(control ws://127\.0\.0\.1:(\d+)/ws)", &controlPort)) << control;
    const std::string visitors = server->waitForLine("visitors ", kStartLimit);
    EXPECT_TRUE(RE2::FullMatch(visitors, R"(visitors http://127\.0\.0\.1:(\d+)/([^/]+)/)", &httpPort, &code))
        << visitors;
    app.emplace(kDemoApp, std::vector<std::string>{"--listen", "127.0.0.1", "--port", "0"});
    int appPort = 0;
    const std::string listening = app->waitForLine("listening ", kStartLimit);
    EXPECT_TRUE(RE2::FullMatch(listening, R"(listening http://127\.0\.0\.1:(\d+)/)", &appPort)) << listening;
    client.emplace(kClient,
                   std::vector<std::string>{"--key", key, "--server", "127.0.0.1:" + std::to_string(controlPort),
                                            "--host", "127.0.0.1", "--port", std::to_string(appPort), "--no-p2p"},
                   std::vector<std::string>{"FERROWYN_INSPECT=127.0.0.1:0", "XDG_RUNTIME_DIR=" + tokenDir.string()});
    const std::string line = client->waitForLine("  [检查器] 本地检查器: ", kStartLimit);
    std::string file;
    EXPECT_TRUE(RE2::FullMatch(line, R"(  \[检查器\] 本地检查器: http://127\.0\.0\.1:(\d+)/ \(令牌见文件 (.+)\))",
                               &inspectPort, &file))
        << line;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(RE2::PartialMatch(text.str(), R"([?&]token=([0-9a-f]{64}))", &token)) << file << ": " << text.str();
    server->waitForLine("client connected", kStartLimit);
    client->waitForLine("  [OK] 隧道编码: " + code, kStartLimit);
  }
  ~InspectedTunnel() {
    if (client) {
      client->signal(SIGTERM);
      client->wait(std::chrono::seconds(5));
    }
    std::error_code ec;
    fs::remove_all(tokenDir, ec);
  }
  std::string transcripts() {
    return server->transcript() + client->transcript() + app->transcript();
  }

  const std::string key = randomKey();
  fs::path tokenDir;
  std::optional<ChildProcess> server, app, client;
  int httpPort = 0, inspectPort = 0;
  std::string code, token;
};

// One visitor: a keep-alive connection to the dev server that sends
// `count` requests one after the other (`target(i)` with `body`, POST when
// there is a body) and checks each answer (200; with `echoed`, the body
// back). Counts what went well into `done`, and the slowest exchange.
struct VisitorTally {
  int done = 0;
  std::string firstFailure;
  std::chrono::steady_clock::duration slowest{};
};

asio::awaitable<void> visitor(uint16_t port, std::function<std::string(int)> target, int first, int count,
                              std::shared_ptr<const std::string> body, bool echoed, std::shared_ptr<VisitorTally> tally) {
  const auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  beast::flat_buffer buffer;
  bool connected = false;
  for (int i = first; i < first + count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    stream.expires_after(kRequestLimit);
    if (!connected) {
      const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
      auto [cec] = co_await stream.async_connect(at, as_tuple(use_awaitable));
      if (cec) {
        tally->firstFailure = "connect: " + cec.message();
        co_return;
      }
      connected = true;
    }
    http::request<http::string_body> req{body->empty() ? http::verb::get : http::verb::post, target(i), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body->empty()) req.set(http::field::content_type, "application/octet-stream");
    req.body() = *body;
    req.keep_alive(true);
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
    if (wec) {
      tally->firstFailure = "request " + std::to_string(i) + ": write: " + wec.message();
      co_return;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(4 << 20);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (rec) {
      tally->firstFailure = "request " + std::to_string(i) + ": answer: " + rec.message();
      co_return;
    }
    const auto& res = parser.get();
    if (res.result_int() != 200 || (echoed && res.body() != *body)) {
      tally->firstFailure = "request " + std::to_string(i) + ": status " + std::to_string(res.result_int()) +
                            ", body of " + std::to_string(res.body().size()) + " bytes";
      co_return;
    }
    tally->slowest = std::max(tally->slowest, std::chrono::steady_clock::now() - start);
    ++tally->done;
    if (!res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();  // connected again for the next request
      buffer.clear();
      connected = false;
    }
  }
}

// `total` requests spread over kVisitors visitors in parallel; what they
// did, summed.
VisitorTally runVisitors(asio::io_context& io, InspectedTunnel& t, int total, std::function<std::string(int)> target,
                         std::shared_ptr<const std::string> body, bool echoed, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<VisitorTally>> tallies;
  for (int v = 0; v < kVisitors; ++v) tallies.push_back(std::make_shared<VisitorTally>());
  runDraining(
      io, {&t.server, &t.app, &t.client},
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto left = std::make_shared<int>(kVisitors);
        auto finished = std::make_shared<Notifier>(ex);
        const int each = total / kVisitors;
        for (int v = 0; v < kVisitors; ++v) {
          const int count = v == kVisitors - 1 ? total - each * v : each;
          asio::co_spawn(ex, visitor(static_cast<uint16_t>(t.httpPort), target, each * v, count, body, echoed,
                                     tallies[static_cast<size_t>(v)]),
                         [left, finished](std::exception_ptr) {
                           --*left;
                           finished->notify();
                         });
        }
        const auto deadline = Clock::now() + limit;
        while (*left > 0 && Clock::now() < deadline) co_await finished->wait(deadline);
        if (*left > 0) throw std::runtime_error("the visitors did not finish in time");
      },
      limit + std::chrono::seconds(5));
  VisitorTally sum;
  for (const auto& tally : tallies) {
    sum.done += tally->done;
    sum.slowest = std::max(sum.slowest, tally->slowest);
    if (sum.firstFailure.empty()) sum.firstFailure = tally->firstFailure;
  }
  return sum;
}

// GET `target` from the inspector with the token; the answer's status and
// body (status 0 when the exchange failed).
std::pair<int, std::string> inspectorGet(asio::io_context& io, InspectedTunnel& t, const std::string& target) {
  std::pair<int, std::string> out{0, ""};
  runDraining(
      io, {&t.server, &t.app, &t.client},
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        stream.expires_after(kRequestLimit);
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(t.inspectPort));
        auto [cec] = co_await stream.async_connect(at, as_tuple(use_awaitable));
        if (cec) co_return;
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(t.inspectPort));
        req.set(http::field::authorization, "Bearer " + t.token);
        req.keep_alive(false);
        auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
        if (wec) co_return;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(256 << 20);
        auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
        if (rec) co_return;
        out.first = parser.get().result_int();
        out.second = parser.get().body();
      },
      kRequestLimit + std::chrono::seconds(5));
  return out;
}

// Checks a captured body: the first kBodyCap bytes of `whole`, its total,
// marked truncated.
void expectCapped(const nlohmann::json& captured, const std::string& whole, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(captured.is_object());
  EXPECT_EQ(captured.value("total", uint64_t{0}), whole.size());
  EXPECT_TRUE(captured.value("truncated", false));
  std::string bytes;
  ASSERT_TRUE(base64Decode(captured.value("base64", std::string()), bytes));
  EXPECT_EQ(bytes.size(), inspect::kBodyCap);
  EXPECT_TRUE(bytes == whole.substr(0, inspect::kBodyCap)) << "the kept bytes are not the body's first ones";
}

TEST(InspectorMemory, LargeBodiesKeepTheLast500ExchangesCappedWithinWhatTheRingsHold) {
  if (const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT"); exe && *exe)
    GTEST_SKIP() << "the memory of a client under Wine is Wine's";
  // Each body four times the cap, both ways (/echo sends it back).
  constexpr size_t kBody = 256 * 1024;
  static_assert(kBody >= 4 * inspect::kBodyCap);
  const int requests = kSanitized ? 600 : 10000;
  // What the rings can hold: each kept exchange's two bodies at their cap
  // (62.5 MiB), counted twice over, since a string grown piece by piece may
  // hold up to twice its bytes and the allocator keeps some; beside it the
  // client's idle size and 16 MiB for everything else (headers, summaries,
  // the buffers of the requests in flight). Without the cap the bodies alone
  // would be 250 MiB; without the ring's bound, 5 GiB.
  constexpr long kRingsKiB = static_cast<long>(inspect::kMaxExchanges * 2 * inspect::kBodyCap / 1024);
  constexpr long kBoundRiseKiB = 2 * kRingsKiB + 16 * 1024;

  asio::io_context io;
  InspectedTunnel t;
  if (HasFailure()) {
    std::cerr << t.transcripts();
    return;
  }
  const long idleKiB = statusKiB(t.client->pid(), "VmRSS");
  ASSERT_GT(idleKiB, 0);
  resetPeak(t.client->pid());

  auto body = std::make_shared<const std::string>(randomBytes(kBody, 7));
  const std::string prefix = "/" + t.code + "/echo?i=";
  const auto started = std::chrono::steady_clock::now();
  const VisitorTally tally = runVisitors(
      io, t, requests, [&prefix](int i) { return prefix + std::to_string(i); }, body, true, std::chrono::seconds(240));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long endKiB = statusKiB(t.client->pid(), "VmRSS");
  const long peakKiB = statusKiB(t.client->pid(), "VmHWM");
  EXPECT_EQ(tally.done, requests) << tally.firstFailure;

  const auto [status, listText] = inspectorGet(io, t, "/api/exchanges");
  ASSERT_EQ(status, 200) << listText.substr(0, 300);
  const nlohmann::json list = nlohmann::json::parse(listText, nullptr, false);
  ASSERT_TRUE(list.is_object() && list.contains("exchanges") && list["exchanges"].is_array()) << listText.substr(0, 300);
  const auto& kept = list["exchanges"];
  ASSERT_EQ(kept.size(), inspect::kMaxExchanges);
  // The last ones: ids are given from 1, one per exchange.
  EXPECT_EQ(kept.front().value("id", uint64_t{0}), static_cast<uint64_t>(requests) - inspect::kMaxExchanges + 1);
  EXPECT_EQ(kept.back().value("id", uint64_t{0}), static_cast<uint64_t>(requests));
  int whole = 0;
  for (const auto& x : kept)
    whole += x.value("done", false) && x.value("status", 0) == 200 && x.value("requestBytes", uint64_t{0}) == kBody &&
             x.value("responseBytes", uint64_t{0}) == kBody;
  EXPECT_EQ(whole, static_cast<int>(inspect::kMaxExchanges)) << "kept exchanges not done, not 200 or not counted whole";
  for (const size_t at : {size_t{0}, kept.size() / 2, kept.size() - 1}) {
    const uint64_t id = kept[at].value("id", uint64_t{0});
    const auto [dstatus, detailText] = inspectorGet(io, t, "/api/exchanges/" + std::to_string(id));
    ASSERT_EQ(dstatus, 200) << detailText.substr(0, 300);
    const nlohmann::json detail = nlohmann::json::parse(detailText, nullptr, false);
    ASSERT_TRUE(detail.is_object()) << detailText.substr(0, 300);
    expectCapped(detail["requestBody"], *body, "exchange " + std::to_string(id) + ", request");
    expectCapped(detail["responseBody"], *body, "exchange " + std::to_string(id) + ", answer");
  }

  std::cout << requests << " exchanges of " << kBody / 1024 << " KiB each way in " << seconds
            << " s; client resident memory " << idleKiB << " KiB idle, " << endKiB << " KiB at the end, peak "
            << peakKiB << " KiB; bound " << idleKiB + kBoundRiseKiB << " KiB (rings " << kRingsKiB << " KiB)\n";
  if (!kSanitized) {
    EXPECT_LE(endKiB, idleKiB + kBoundRiseKiB);
    EXPECT_LE(peakKiB, idleKiB + kBoundRiseKiB);
  }
  if (HasFailure()) std::cerr << t.transcripts();
}

// A live-feed reader (GET /api/live) whose receive buffer is small and which
// reads its answer's head and then nothing.
asio::awaitable<std::string> openStalledReader(tcp::socket& socket, InspectedTunnel& t) {
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(t.inspectPort));
  auto [cec] = co_await socket.async_connect(at, as_tuple(use_awaitable));
  if (cec) co_return "connect: " + cec.message();
  std::string request = "GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.inspectPort) +
                        "\r\nAuthorization: Bearer " + t.token + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), as_tuple(use_awaitable));
  if (wec) co_return "write: " + wec.message();
  std::string head;
  auto [rec, rn] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n: live\n\n",
                                                   as_tuple(use_awaitable));
  if (rec) co_return "read: " + rec.message() + " after " + head.substr(0, 200);
  if (!head.starts_with("HTTP/1.1 200")) co_return "answered " + head.substr(0, 200);
  co_return "";
}

// Reads `socket` into `got` until `needle` appears at or past `from`, at most
// `limit` bytes in all; gives where it begins, or npos.
asio::awaitable<size_t> readUntilSeen(tcp::socket& socket, std::string& got, size_t from, std::string needle,
                                      size_t limit) {
  std::string piece(1 << 20, '\0');
  for (;;) {
    const size_t at = got.find(needle, from);
    if (at != std::string::npos) co_return at;
    if (got.size() >= limit) co_return std::string::npos;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
    got.append(piece.data(), n);
    if (ec) co_return got.find(needle, from);
  }
}

// The same, giving up after `within`.
asio::awaitable<size_t> readUntilSeenWithin(tcp::socket& socket, std::string& got, size_t from, std::string needle,
                                            size_t limit, std::chrono::milliseconds within) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(within);
  auto result = co_await (readUntilSeen(socket, got, from, std::move(needle), limit) || timer.async_wait(use_awaitable));
  if (result.index() == 0) co_return std::get<0>(result);
  co_return std::string::npos;
}

TEST(InspectorMemory, ALiveReaderThatReadsNothingStallsNoRequestAndIsToldToResync) {
  if (const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT"); exe && *exe)
    GTEST_SKIP() << "the memory of a client under Wine is Wine's";
  const int requests = kSanitized ? 2000 : 10000;
  // Long targets make each of the feed's events (three per exchange, each
  // with the target) about 2.3 KiB: some 70 MB in all, far beyond the
  // reader's queue.
  const std::string pad(2048, 'p');
  // The reader's queue, and as much again in the write to it that waits;
  // the ring of kept exchanges (their targets, headers and tiny bodies,
  // under 4 KiB each); 8 MiB for everything else.
  constexpr long kBoundRiseKiB =
      static_cast<long>(2 * inspect::kLiveQueueBytes / 1024 + inspect::kMaxExchanges * 4 + 8 * 1024);

  asio::io_context io;
  InspectedTunnel t;
  if (HasFailure()) {
    std::cerr << t.transcripts();
    return;
  }
  tcp::socket reader(io);
  std::string opened = "not run";
  runDraining(
      io, {&t.server, &t.app, &t.client},
      [&]() -> asio::awaitable<void> { opened = co_await openStalledReader(reader, t); }, kRequestLimit);
  ASSERT_EQ(opened, "");
  const long idleKiB = statusKiB(t.client->pid(), "VmRSS");
  ASSERT_GT(idleKiB, 0);
  resetPeak(t.client->pid());

  const std::string prefix = "/" + t.code + "/bytes?n=16&pad=" + pad + "&i=";
  const auto started = std::chrono::steady_clock::now();
  const VisitorTally tally =
      runVisitors(io, t, requests, [&prefix](int i) { return prefix + std::to_string(i); },
                  std::make_shared<const std::string>(), false, std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long endKiB = statusKiB(t.client->pid(), "VmRSS");
  const long peakKiB = statusKiB(t.client->pid(), "VmHWM");
  // Every request answered, none beyond kRequestLimit (each would have
  // failed on its deadline).
  EXPECT_EQ(tally.done, requests) << tally.firstFailure;
  const double slowest = std::chrono::duration<double>(tally.slowest).count();

  // Now it reads: what was under way to it, then the resync that replaced
  // what it missed; and after it the feed goes on.
  std::string got;
  size_t resync = std::string::npos, after = std::string::npos;
  // The local service sees (and the feed shows) the target without the
  // tunnel's prefix.
  const std::string marker = "/bytes?n=16&after=resync";
  runDraining(
      io, {&t.server, &t.app, &t.client},
      [&]() -> asio::awaitable<void> {
        const std::string resyncEvent = "event: resync\n";
        const size_t readLimit = size_t(512) << 20;
        resync = co_await readUntilSeenWithin(reader, got, 0, resyncEvent, readLimit, std::chrono::seconds(10));
        if (resync == std::string::npos) co_return;
        auto tally = std::make_shared<VisitorTally>();
        const std::string prefixed = "/" + t.code + marker;
        std::function<std::string(int)> target = [&prefixed](int) { return prefixed; };
        auto noBody = std::make_shared<const std::string>();
        const auto port = static_cast<uint16_t>(t.httpPort);
        co_await visitor(port, target, 0, 1, noBody, false, tally);
        const size_t moreLimit = got.size() + (16 << 20);
        after = co_await readUntilSeenWithin(reader, got, resync, marker, moreLimit, std::chrono::seconds(10));
      },
      std::chrono::seconds(30));
  EXPECT_NE(resync, std::string::npos) << "no resync event in " << got.size() << " bytes read";
  EXPECT_NE(after, std::string::npos) << "the feed did not go on after the resync";

  std::cout << requests << " requests in " << seconds << " s beside a live reader that read nothing, slowest "
            << slowest << " s; then " << (resync == std::string::npos ? got.size() : resync)
            << " bytes before its resync; client resident memory " << idleKiB << " KiB before, " << endKiB
            << " KiB at the end, peak " << peakKiB << " KiB; bound " << idleKiB + kBoundRiseKiB << " KiB\n";
  if (!kSanitized) {
    EXPECT_LE(endKiB, idleKiB + kBoundRiseKiB);
    EXPECT_LE(peakKiB, idleKiB + kBoundRiseKiB);
  }
  if (HasFailure()) std::cerr << t.transcripts();
}

}  // namespace
}  // namespace ferrowyn::testing
