// ferrowyn-devserver: a small tunnel server for one machine. This is the
// face the entry sees; the workings are in server.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "devserver/options.h"

namespace ferrowyn::devserver {

namespace asio = boost::asio;

class DevServer {
 public:
  // One server on `io`; `options.code` must be set.
  static std::shared_ptr<DevServer> create(asio::io_context& io, DevOptions options);
  virtual ~DevServer() = default;

  // Binds the control and visitor listeners and prints their URLs; returns
  // an error text, or an empty one on success.
  virtual std::string open() = 0;
  // Closes the current client's control channel with `code`.
  virtual void closeClient(uint16_t code) = 0;
  // Closes every listener and connection; completes when the client's
  // channel has been closed and every task of the server has ended (at most
  // about two and a half seconds: what is left after that is cancelled).
  virtual asio::awaitable<void> stop() = 0;
};

}  // namespace ferrowyn::devserver
