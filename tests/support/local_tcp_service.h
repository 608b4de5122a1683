// A local TCP service on 127.0.0.1 with a free port, for the stream relay:
// echo (writes back what it reads), greet (writes a greeting at once, then
// echoes), greetAndClose (writes a greeting and closes), sink (reads and
// counts), stall (accepts and never reads, with a small
// receive buffer). Each accepted connection is
// served until it ends or stop().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ferrowyn::testing {

class LocalTcpService {
 public:
  enum class Mode { echo, greet, greetAndClose, sink, stall };

  LocalTcpService(boost::asio::io_context& io, Mode mode, std::string greeting = "");
  ~LocalTcpService();

  uint16_t port() const;
  int accepted() const;
  int open() const;              // connections not yet ended
  uint64_t bytesReceived() const;
  // Waits until exactly `n` connections are open (accepted and not ended);
  // throws with a message when `within` passes first.
  boost::asio::awaitable<void> waitOpen(int n, std::chrono::milliseconds within = std::chrono::seconds(3));
  // A stalling service starts reading (and dropping) what comes: a
  // connection whose peer has closed then ends.
  void resume();
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowyn::testing
