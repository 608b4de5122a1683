// A local WebSocket service on 127.0.0.1 with a free port, for the
// pass-through: it echoes every message (text stays text, binary stays
// binary), records each handshake's request headers, and can refuse the
// upgrade, choose a subprotocol, greet on connect, close after a number of
// messages, or stop reading until resumed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrowyn::testing {

class LocalWsService {
 public:
  struct Options {
    bool refuse = false;           // answer the upgrade with 403
    std::string greeting;          // a text message sent right after the handshake
    int closeAfter = -1;           // send a close frame after echoing this many messages
    bool paused = false;           // do not read until resume()
    bool ackOnly = false;          // answer each message with the text "ack:<size>" instead of an echo
    // The Sec-WebSocket-Protocol fields of the 101, one per entry, whatever was offered.
    std::vector<std::string> subprotocolFields;
  };

  LocalWsService(boost::asio::io_context& io, Options options);
  ~LocalWsService();

  uint16_t port() const;
  // The request headers of each handshake, as received.
  const std::vector<std::vector<std::pair<std::string, std::string>>>& handshakes() const;
  std::vector<std::string> targets() const;
  int open() const;      // connections not yet ended
  // Waits until exactly `n` connections are open; throws with a message when
  // `within` passes first.
  boost::asio::awaitable<void> waitOpen(int n, std::chrono::milliseconds within = std::chrono::seconds(3));
  uint64_t echoed() const;  // messages echoed so far
  void resume();         // start reading on paused connections
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowyn::testing
