// A local TCP service on 127.0.0.1 with a free port, for the stream relay:
// echo (writes back what it reads), greet (writes a greeting at once, then
// echoes), greetAndClose (writes a greeting and closes), sink (reads and
// counts). Each accepted connection is served until it ends or stop().
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace ferrowyn::testing {

class LocalTcpService {
 public:
  enum class Mode { echo, greet, greetAndClose, sink };

  LocalTcpService(boost::asio::io_context& io, Mode mode, std::string greeting = "");
  ~LocalTcpService();

  uint16_t port() const;
  int accepted() const;
  int open() const;              // connections not yet ended
  uint64_t bytesReceived() const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferrowyn::testing
