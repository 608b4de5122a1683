// An in-process tunnel server for tests, on 127.0.0.1 with a free port.
// It accepts the control channel at /ws, records the upgrade's target and
// every message, and lets a test send scripted messages, pings and close
// frames, or drop the TCP connection. Every wait takes a deadline and throws
// with a message when it passes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/co_test.h"
#include "support/json_message.h"

namespace ferrowyn::testing {

struct Frame {
  bool binary = false;
  std::string data;
};

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  // The request target of the upgrade, e.g. "/ws?key=K".
  virtual const std::string& target() const = 0;

  // The next data message from the client.
  virtual asio::awaitable<Frame> nextMessage(std::chrono::milliseconds within = 3s) = 0;
  // The next text message whose JSON "type" is `type`; others are skipped.
  asio::awaitable<std::string> nextOfType(const std::string& type, std::chrono::milliseconds within = 3s);
  // Messages received and not yet taken by nextMessage.
  virtual size_t pending() const = 0;

  virtual asio::awaitable<void> sendText(std::string text) = 0;
  virtual asio::awaitable<void> sendBinary(std::string data) = 0;
  virtual asio::awaitable<void> ping(std::string payload) = 0;
  // Waits until a pong has arrived; returns its payload.
  virtual asio::awaitable<std::string> nextPong(std::chrono::milliseconds within = 3s) = 0;

  // Sends a close frame with `code` (the client answers it).
  virtual asio::awaitable<void> close(uint16_t code) = 0;
  // Closes the TCP connection without a close frame.
  virtual void drop() = 0;

  // While held (at most 30 s), nothing more is read from the client: its
  // writes stall once the connection's buffers are full (holding also
  // shrinks this side's receive buffer to 64 KiB for good).
  virtual void holdReads(bool held) = 0;
  // Bytes from the client that have arrived and are not read yet.
  virtual size_t bytesWaiting() = 0;

  // Waits until the connection has ended. Returns the code of the client's
  // close frame, or 0 when the client sent none.
  virtual asio::awaitable<int> waitEnded(std::chrono::milliseconds within = 3s) = 0;
  virtual bool ended() const = 0;
};

class TestTunnelServer {
 public:
  enum class Mode { accept, refuse, stall };

  explicit TestTunnelServer(asio::io_context& io);
  ~TestTunnelServer();

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // accept: upgrade every request for /ws; refuse: answer 401 and close;
  // stall: accept the TCP connection and never answer.
  void setMode(Mode m);
  // Whether the server accepts permessage-deflate when the client offers it
  // (on by default).
  void setCompression(bool on);

  asio::awaitable<std::shared_ptr<ServerConnection>> nextConnection(std::chrono::milliseconds within = 3s);
  // Upgrades accepted so far.
  int accepted() const;
  // TCP connections currently open (accepted and not yet ended).
  int open() const;

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowyn::testing
