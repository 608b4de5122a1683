// A TCP source and its visitors, for the benchmark suite (bench/suite.py).
//
//   tcp_load source [--port N]
//       Listens on 127.0.0.1 (prints "listening PORT"). Each connection sends
//       one line: a byte count N, answered with N bytes and a close;
//       "sink N", after which the source reads N bytes, counts them and
//       answers "got N\n"; "hold", answered with "ok\n" and then kept
//       open until the peer closes; or "stall", answered with "ok\n", after
//       which nothing more is read (a local service that stops reading).
//   tcp_load fetch --port N --streams K --bytes B
//       K connections at once, each asking for B/K bytes and reading them to
//       the end; prints "bytes <total> seconds <wall time>".
//   tcp_load push --port N --streams K --bytes B
//       K connections at once, each sending "sink B/K" and B/K bytes and
//       waiting for the source's count; prints "bytes <total counted by the
//       source> seconds <wall time>".
//   tcp_load hold --port N --streams K
//       Opens K connections that each say "hold" and waits for every "ok";
//       prints "held K" and keeps them open until its standard input ends.
//
// One thread, Asio coroutines; the copy loops use 256 KiB buffers.
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBuffer = 256 * 1024;

awaitable<void> serve(tcp::socket s) {
  asio::streambuf line;
  const size_t lineLength = co_await asio::async_read_until(s, line, '\n', use_awaitable);
  std::string request(asio::buffers_begin(line.data()), asio::buffers_begin(line.data()) + lineLength);
  line.consume(lineLength);
  request.pop_back();
  if (request == "hold") {
    co_await asio::async_write(s, asio::buffer("ok\n", 3), use_awaitable);
    char byte;
    boost::system::error_code ec;
    co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
    co_return;
  }
  if (request == "stall") {
    co_await asio::async_write(s, asio::buffer("ok\n", 3), use_awaitable);
    boost::system::error_code ec;
    co_await s.async_wait(tcp::socket::wait_error, asio::redirect_error(use_awaitable, ec));
    co_return;
  }
  if (request.starts_with("sink ")) {
    const uint64_t want = std::stoull(request.substr(5));
    uint64_t got = std::min<uint64_t>(line.size(), want);  // what came along with the line
    line.consume(line.size());
    std::vector<char> buf(kBuffer);
    while (got < want) {
      boost::system::error_code ec;
      const size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      got += n;
      if (ec) break;
    }
    const std::string answer = "got " + std::to_string(got) + "\n";
    co_await asio::async_write(s, asio::buffer(answer), use_awaitable);
    co_return;
  }
  uint64_t left = std::stoull(request);
  std::vector<char> data(kBuffer);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
    co_await asio::async_write(s, asio::buffer(data.data(), n), use_awaitable);
    left -= n;
  }
  s.shutdown(tcp::socket::shutdown_send);
  char byte;
  boost::system::error_code ec;
  co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
}

awaitable<void> listen(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.listen(1024);
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(use_awaitable);
    asio::co_spawn(ex, serve(std::move(s)), [](std::exception_ptr) {});
  }
}

awaitable<void> fetchOne(uint16_t port, uint64_t bytes, uint64_t& received) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
  const std::string request = std::to_string(bytes) + "\n";
  co_await asio::async_write(s, asio::buffer(request), use_awaitable);
  std::vector<char> buf(kBuffer);
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    received += n;
    if (ec) break;
  }
}

awaitable<void> pushOne(uint16_t port, uint64_t bytes, uint64_t& counted) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
  const std::string request = "sink " + std::to_string(bytes) + "\n";
  co_await asio::async_write(s, asio::buffer(request), use_awaitable);
  std::vector<char> data(kBuffer);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  uint64_t left = bytes;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
    co_await asio::async_write(s, asio::buffer(data.data(), n), use_awaitable);
    left -= n;
  }
  asio::streambuf line;
  const size_t lineLength = co_await asio::async_read_until(s, line, '\n', use_awaitable);
  const std::string answer(asio::buffers_begin(line.data()), asio::buffers_begin(line.data()) + lineLength - 1);
  if (!answer.starts_with("got ")) throw std::runtime_error("unexpected answer from the sink: " + answer);
  counted += std::stoull(answer.substr(4));
}

awaitable<void> holdOne(uint16_t port, std::shared_ptr<tcp::socket>& out, int& ready, int total) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<tcp::socket>(ex);
  co_await s->async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
  co_await asio::async_write(*s, asio::buffer("hold\n", 5), use_awaitable);
  asio::streambuf line;
  co_await asio::async_read_until(*s, line, '\n', use_awaitable);
  out = s;
  if (++ready == total) std::cout << "held " << total << std::endl;
}

struct Args {
  std::string mode;
  uint16_t port = 0;
  int streams = 1;
  uint64_t bytes = 0;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) throw std::runtime_error("usage: tcp_load source|fetch|push|hold [--port N] [--streams K] [--bytes B]");
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--port") a.port = static_cast<uint16_t>(std::stoul(value));
    else if (name == "--streams") a.streams = std::stoi(value);
    else if (name == "--bytes") a.bytes = std::stoull(value);
    else throw std::runtime_error("unknown option " + name);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) try {
  const Args a = parse(argc, argv);
  asio::io_context io;
  auto fail = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  if (a.mode == "source") {
    asio::co_spawn(io, listen(a.port), fail);
    io.run();
  } else if (a.mode == "fetch") {
    uint64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < a.streams; ++i) asio::co_spawn(io, fetchOne(a.port, a.bytes / a.streams, received), fail);
    io.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "bytes " << received << " seconds " << seconds << std::endl;
    return received == a.bytes / a.streams * a.streams ? 0 : 1;
  } else if (a.mode == "push") {
    uint64_t counted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < a.streams; ++i) asio::co_spawn(io, pushOne(a.port, a.bytes / a.streams, counted), fail);
    io.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "bytes " << counted << " seconds " << seconds << std::endl;
    return counted == a.bytes / a.streams * a.streams ? 0 : 1;
  } else if (a.mode == "hold") {
    std::vector<std::shared_ptr<tcp::socket>> held(a.streams);
    int ready = 0;
    for (int i = 0; i < a.streams; ++i) asio::co_spawn(io, holdOne(a.port, held[i], ready, a.streams), fail);
    io.run();
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
  } else {
    throw std::runtime_error("unknown mode " + a.mode);
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "tcp_load: " << e.what() << "\n";
  return 1;
}
