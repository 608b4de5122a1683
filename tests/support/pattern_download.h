// A visitor's download of the demo app's /bytes pattern (byte i is i % 251),
// checked piece by piece as it arrives, without being held.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferrowyn::testing {

inline char patternByte(uint64_t i) { return static_cast<char>(i % 251); }

struct Download {
  boost::beast::error_code ec;
  int status = 0;
  bool whole = false;  // the answer ended as its head announced
  uint64_t received = 0;
  std::optional<uint64_t> firstMismatch;  // offset of the first byte off the pattern (of a 200 answer)
};

// GETs `target` from 127.0.0.1:`port`; every wait has `limit`.
// `onProgress` runs after each piece with the count received so far.
inline boost::asio::awaitable<Download> download(uint16_t port, std::string target, std::chrono::milliseconds limit,
                                                 std::function<void(uint64_t)> onProgress = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using asio::as_tuple;
  using asio::use_awaitable;
  Download d;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await stream.async_connect(at, as_tuple(use_awaitable));
  if (cec) {
    d.ec = cec;
    co_return d;
  }
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
  if (wec) {
    d.ec = wec;
    co_return d;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
  if (hec) {
    d.ec = hec;
    co_return d;
  }
  d.status = parser.get().result_int();
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    stream.expires_after(limit);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = piece.size() - parser.get().body().size;
    for (size_t i = 0; d.status == 200 && i < got && !d.firstMismatch; ++i)
      if (piece[i] != patternByte(d.received + i)) d.firstMismatch = d.received + i;
    d.received += got;
    if (ec) {
      d.ec = ec;
      co_return d;
    }
    if (onProgress) onProgress(d.received);
  }
  d.whole = true;
  co_return d;
}

}  // namespace ferrowyn::testing
