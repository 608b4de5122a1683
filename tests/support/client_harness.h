// A TunnelClient wired to the in-process test tunnel server, with its output
// captured: one io_context, one server, one client per harness.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "client/tunnel_client.h"
#include "support/co_test.h"
#include "support/test_tunnel_server.h"

namespace ferrowyn::testing {

struct ClientConfig {
  std::string key = "k-0123456789";
  int64_t localPort = 8080;
  std::string localHost = "localhost";
  std::string tcpPorts;
  bool httpPortMode = false;
  std::string subdomain;
  bool tcpDefault = false;
  std::shared_ptr<inspect::Recorder> recorder;  // the local inspector's, when the test wants one
};

class Harness {
 public:
  explicit Harness(const ClientConfig& c = {}) { configure(c); }

  // Replaces the client (before start()), for settings known only once the
  // harness's io_context exists (the port of a local service, say).
  void configure(const ClientConfig& c) {
    client = NewTunnelClient(io.get_executor(), TunnelClientOptions{.Server = server.address(),
                                                                   .Key = c.key,
                                                                   .LocalPort = c.localPort,
                                                                   .LocalHost = c.localHost,
                                                                   .P2P = false,
                                                                   .P2PPort = c.localPort,
                                                                   .TCPPorts = c.tcpPorts,
                                                                   .HTTPPortMode = c.httpPortMode,
                                                                   .Subdomain = c.subdomain,
                                                                   .TCPDefault = c.tcpDefault,
                                                                   .print = out.printer(),
                                                                   .recorder = c.recorder});
  }

  // Starts Run beside the test.
  void start() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          co_await client->Run(ctx);
          runEnded = true;
          runEndedNote.notify();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }

  asio::awaitable<void> waitRunEnded(std::chrono::milliseconds within = std::chrono::milliseconds(1500)) {
    const auto deadline = Clock::now() + within;
    while (!runEnded) {
      if (Clock::now() >= deadline) throw std::runtime_error("Run did not return in time");
      co_await runEndedNote.wait(deadline);
    }
  }

  // What the entry does on a signal: Close, then cancel.
  asio::awaitable<void> stop() {
    co_await client->Close();
    ctx->cancel();
    co_await waitRunEnded();
  }

  // A round trip through the read loop: every message sent before it has
  // been handled once the pong arrives. Messages before the pong are skipped.
  static asio::awaitable<void> sync(ServerConnection& conn) {
    co_await conn.sendText(R"({"type":"ping"})");
    EXPECT_EQ((co_await conn.nextOfType("pong")), "{\"type\":\"pong\"}\n");
  }

  asio::io_context io;
  TestTunnelServer server{io};
  OutputCapture out{io.get_executor()};
  std::shared_ptr<CancelContext> ctx = std::make_shared<CancelContext>(io.get_executor());
  std::shared_ptr<TunnelClient> client;
  bool runEnded = false;
  Notifier runEndedNote{io.get_executor()};
};

}  // namespace ferrowyn::testing
