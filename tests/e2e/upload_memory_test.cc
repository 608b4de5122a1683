// What a large upload costs the client's memory: a visitor POSTs a body
// through the real dev server, which hands it to the client as one
// "request" message carrying the body in base64, and the client forwards it
// to a local service of the test that checks every byte as it arrives. The
// client's peak resident memory during the upload (its VmHWM, reset just
// before) may exceed what it held before by at most 1.5 times the message.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/co_test.h"
#include "support/pattern_download.h"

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
// One read or write that waits longer than this has hung.
constexpr auto kStepLimit = std::chrono::seconds(15);

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string head = name + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(head)) return std::strtol(line.c_str() + head.size(), nullptr, 10);
  return -1;
}

// Starts the peak of `pid`'s resident memory afresh from what it holds now.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// What the local service saw of one request's body.
struct Received {
  std::string error;  // how receiving it failed, if it did
  uint64_t bytes = 0;
  std::optional<uint64_t> firstMismatch;  // the offset of the first byte off the pattern
};

// Takes one request on `acceptor`, checks its body against the pattern
// piece by piece (nothing is held), and answers 200 with an empty body.
asio::awaitable<Received> receiveOne(tcp::acceptor& acceptor) {
  Received r;
  auto [aec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
  if (aec) {
    r.error = "accept: " + aec.message();
    co_return r;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  stream.expires_after(kStepLimit);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
  if (hec) {
    r.error = "read header: " + hec.message();
    co_return r;
  }
  std::vector<char> piece(256 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    stream.expires_after(kStepLimit);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = piece.size() - parser.get().body().size;
    for (size_t i = 0; i < got && !r.firstMismatch; ++i)
      if (piece[i] != patternByte(r.bytes + i)) r.firstMismatch = r.bytes + i;
    r.bytes += got;
    if (ec) {
      r.error = "read body: " + ec.message();
      co_return r;
    }
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  stream.expires_after(kStepLimit);
  co_await asio::async_write(stream, asio::buffer(answer), as_tuple(use_awaitable));
  co_return r;
}

// The visitor's POST of `total` bytes of the pattern, written piece by piece
// as a visitor with a file would, with its length or chunked; the answer's
// status, or 0 when the exchange failed.
asio::awaitable<int> postPattern(uint16_t port, std::string target, uint64_t total, bool chunked) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kStepLimit);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await stream.async_connect(at, as_tuple(use_awaitable));
  if (cec) co_return 0;
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  stream.expires_after(kStepLimit);
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), as_tuple(use_awaitable));
  if (hec) co_return 0;
  std::string piece;
  for (uint64_t sent = 0; sent < total;) {
    const uint64_t n = std::min<uint64_t>(1 << 20, total - sent);
    piece.resize(n);
    for (uint64_t i = 0; i < n; ++i) piece[i] = patternByte(sent + i);
    std::string out;
    if (chunked) {
      std::array<char, 24> size{};
      std::snprintf(size.data(), size.size(), "%llx\r\n", static_cast<unsigned long long>(n));
      out = size.data() + piece + "\r\n";
    }
    const std::string& bytes = chunked ? out : piece;
    stream.expires_after(kStepLimit);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), as_tuple(use_awaitable));
    if (wec) co_return 0;
    sent += n;
  }
  if (chunked) {
    const std::string last = "0\r\n\r\n";
    auto [lec, ln] = co_await asio::async_write(stream, asio::buffer(last), as_tuple(use_awaitable));
    if (lec) co_return 0;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  stream.expires_after(kStepLimit);
  auto [rec, rn] = co_await http::async_read(stream, buffer, res, as_tuple(use_awaitable));
  co_return rec ? 0 : res.result_int();
}

// The real dev server announcing `features`, and the real client with its
// local service on `servicePort`, connected.
struct Tunnel {
  Tunnel(uint16_t servicePort, const std::string& features) {
    const std::string key = randomKey();
    server.emplace(kDevServer, std::vector<std::string>{"--key", key, "--port", "0", "--http-port", "0", "--features",
                                                        features});
    int controlPort = 0;
    const std::string control = server->waitForLine("control ", kStartLimit);
    EXPECT_TRUE(RE2::FullMatch(control, R"(control ws://127\.0\.0\.1:(\d+)/ws)", &controlPort)) << control;
    const std::string visitors = server->waitForLine("visitors ", kStartLimit);
    EXPECT_TRUE(RE2::FullMatch(visitors, R"(visitors http://127\.0\.0\.1:(\d+)/([^/]+)/)", &httpPort, &code))
        << visitors;
    client.emplace(kClient, std::vector<std::string>{"--key", key, "--server", "127.0.0.1:" + std::to_string(controlPort),
                                                     "--host", "127.0.0.1", "--port", std::to_string(servicePort),
                                                     "--no-p2p"});
    server->waitForLine("client connected", kStartLimit);
    client->waitForLine("  [OK] 隧道编码: " + code, kStartLimit);
  }
  ~Tunnel() {
    if (client) {
      client->signal(SIGTERM);
      client->wait(std::chrono::seconds(5));
    }
  }
  std::optional<ChildProcess> server, client;
  int httpPort = 0;
  std::string code;
};

TEST(UploadMemory, AWholeRequestCostsTheClientAtMostOneAndAHalfTimesItsMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the client's";
#endif
  if (const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT"); exe && *exe)
    GTEST_SKIP() << "the memory of a client under Wine is Wine's";
  for (const auto& binary : {kDevServer, kClient}) ASSERT_TRUE(std::filesystem::exists(binary)) << binary;

  // The dev server refuses bodies beyond 64 MiB; 48 MiB is 64 MiB of base64.
  constexpr uint64_t kBody = 48ull << 20;
  constexpr uint64_t kEncoded = (kBody + 2) / 3 * 4;

  asio::io_context io;
  tcp::acceptor service(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Without streamed_requests (nor flow_control, which it needs), so that the
  // body comes whole in its request.
  Tunnel t(service.local_endpoint().port(), "header_lists,streamed_responses");
  if (HasFatalFailure()) return;
  auto& server = t.server;
  auto& client = t.client;
  const std::string& code = t.code;
  const int httpPort = t.httpPort;


  const long baselineKiB = statusKiB(client->pid(), "VmRSS");
  ASSERT_GT(baselineKiB, 0);
  const bool peakReset = resetPeak(client->pid());
  Received received;
  int status = 0;
  runDraining(
      io, {&server, &client},
      [&]() -> asio::awaitable<void> {
        std::string target = "/" + code + "/upload";
        std::tie(received, status) =
            co_await (receiveOne(service) && postPattern(static_cast<uint16_t>(httpPort), std::move(target), kBody, false));
      },
      std::chrono::seconds(20));
  const long peakKiB = statusKiB(client->pid(), "VmHWM");

  EXPECT_EQ(received.error, "");
  EXPECT_EQ(received.bytes, kBody);
  EXPECT_FALSE(received.firstMismatch.has_value()) << "first wrong byte at " << received.firstMismatch.value_or(0);
  EXPECT_EQ(status, 200);
  ASSERT_GT(peakKiB, 0);
  const long boundKiB = baselineKiB + static_cast<long>(kEncoded * 3 / 2 / 1024);
  EXPECT_LE(peakKiB, boundKiB) << "the client's peak resident memory was " << peakKiB << " KiB, from " << baselineKiB
                               << " KiB before a message of " << kEncoded / 1024 << " KiB";
  std::cout << "client resident memory: " << baselineKiB << " KiB before, peak " << peakKiB << " KiB (+"
            << (peakKiB - baselineKiB) / 1024 << " MiB) for a message of " << kEncoded / 1024 / 1024 << " MiB"
            << (peakReset ? "" : " (peak since the client started)") << "\n";
  if (HasFailure()) std::cerr << server->transcript() << client->transcript();
}

// With streamed_requests, a body arrives in pieces under credit: 256 MiB
// (four times what the dev server takes whole), with its length or chunked,
// reach the local service byte for byte while the client's memory hardly
// moves (its windows, not the body, bound it).
TEST(UploadMemory, AStreamedBodyOfAnySizeCostsTheClientItsWindowsOnly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the client's";
#endif
  if (const char* exe = std::getenv("FERROWYN_WINDOWS_CLIENT"); exe && *exe)
    GTEST_SKIP() << "the memory of a client under Wine is Wine's";
  constexpr uint64_t kBody = 256ull << 20;
  constexpr long kAllowedRiseKiB = 32 << 10;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    asio::io_context io;
    tcp::acceptor service(io, {asio::ip::make_address("127.0.0.1"), 0});
    Tunnel t(service.local_endpoint().port(), "header_lists,streamed_responses,flow_control,streamed_requests");
    if (HasFatalFailure()) return;
    const long baselineKiB = statusKiB(t.client->pid(), "VmRSS");
    ASSERT_GT(baselineKiB, 0);
    resetPeak(t.client->pid());
    Received received;
    int status = 0;
    runDraining(
        io, {&t.server, &t.client},
        [&]() -> asio::awaitable<void> {
          std::string target = "/" + t.code + "/upload";
          std::tie(received, status) = co_await (
              receiveOne(service) && postPattern(static_cast<uint16_t>(t.httpPort), std::move(target), kBody, chunked));
        },
        std::chrono::seconds(60));
    const long peakKiB = statusKiB(t.client->pid(), "VmHWM");
    EXPECT_EQ(received.error, "");
    EXPECT_EQ(received.bytes, kBody);
    EXPECT_FALSE(received.firstMismatch.has_value()) << "first wrong byte at " << received.firstMismatch.value_or(0);
    EXPECT_EQ(status, 200);
    EXPECT_LE(peakKiB, baselineKiB + kAllowedRiseKiB)
        << "the client's peak resident memory was " << peakKiB << " KiB, from " << baselineKiB << " KiB";
    std::cout << "client resident memory: " << baselineKiB << " KiB before, peak " << peakKiB << " KiB for "
              << kBody / 1024 / 1024 << " MiB streamed" << (chunked ? " chunked" : "") << "\n";
    if (HasFailure()) std::cerr << t.server->transcript() << t.client->transcript();
  }
}

}  // namespace
}  // namespace ferrowyn::testing
