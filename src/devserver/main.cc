// The entry of ferrowyn-devserver: options, the server on one io_context,
// and the signals: SIGUSR1 closes the client's channel, SIGINT and SIGTERM
// stop the server.
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/output.h"
#include "devserver/dev_server.h"
#include "devserver/options.h"

namespace {

using namespace ferrowyn;
using namespace ferrowyn::devserver;

// Runs until the first stop signal has stopped the server.
asio::awaitable<void> signalLoop(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<DevServer> server) {
  for (;;) {
    auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (signo == SIGUSR1) {
      server->closeClient(1001);  // the client reconnects by itself
      continue;
    }
    writeAndFlush(stdout, "stopping\n");
    co_await server->stop();
    co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must not kill the server; writes report it.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Chunks of answers are decoded many times a second: the heap keeps its
  // free top instead of giving it back and faulting it in again each time.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
  ParseResult parsed = parseDevOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.status == ParseStatus::help) {
    writeAndFlush(stdout, devUsage());
    return 0;
  }
  if (parsed.status == ParseStatus::error) {
    writeAndFlush(stderr, "ferrowyn-devserver: " + parsed.error + " (see --help)\n");
    return 2;
  }
  DevOptions options = std::move(parsed.options);
  if (options.code.empty()) options.code = randomTunnelCode();

  asio::io_context io(1);
  // Signals are caught before the start lines tell anyone that the server is
  // up: a SIGUSR1 right after them must not end the process.
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM, SIGUSR1);
  auto server = DevServer::create(io, std::move(options));
  if (const std::string error = server->open(); !error.empty()) {
    writeAndFlush(stderr, "ferrowyn-devserver: " + error + "\n");
    return 1;
  }
  int status = 0;
  asio::co_spawn(io, signalLoop(signals, server), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        writeAndFlush(stderr, std::string("ferrowyn-devserver: ") + x.what() + "\n");
      }
      status = 1;
    }
    io.stop();
  });
  io.run();
  return status;
}
