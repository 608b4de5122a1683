// The WebSocket connection of the control channel (ws:// or wss://), behind a
// small interface so that Beast's templates stay in one translation unit.
//
// One read, one data write and one close may be in flight at a time; the
// owner serialises data writes (the write lock). Pongs to the server's pings
// are written by the WebSocket layer inside the read, beside data writes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "channel/tls_trust.h"
#include "channel/ws_url.h"

namespace ferrowyn {

namespace asio = boost::asio;

class CancelContext;

// How a read ended.
enum class ReadStatus {
  message,  // a complete data message
  closed,   // the server sent a close frame; closeCode/closeText describe it
  error,    // anything else: deadline, reset, the connection dropped by us
};

struct ReadResult {
  ReadStatus status = ReadStatus::error;
  bool binary = false;
  std::string_view data;  // the message; valid until the next read
  uint16_t closeCode = 0; // for closed (1006 when the peer vanished without a close frame)
  std::string closeText;  // the layer's description of the close, or of the error
};

class ControlSocket {
 public:
  virtual ~ControlSocket() = default;

  // Called for every ping and pong frame received, inside the read.
  virtual void setControlFrameHandler(std::function<void()> fn) = 0;

  virtual asio::awaitable<ReadResult> read() = 0;
  // The message of the last read, taken out of the socket with its storage
  // (no copy); the read's `data` is gone with it. The next read starts a
  // new buffer.
  virtual std::string takeMessage() = 0;

  // Writes one whole data message made of `head` followed by `body` (either
  // may be empty). Both must stay valid until it completes.
  virtual asio::awaitable<Error> write(bool binary, std::string_view head, std::string_view body) = 0;

  // Sends a close frame with `code` and waits at most the grace period of the
  // dial for the server's reply; the network connection is closed either way.
  virtual asio::awaitable<void> close(uint16_t code) = 0;

  // Closes the network connection without a close frame. Pending operations
  // end with an error. Safe to call more than once.
  virtual void drop() = 0;
};

struct DialOptions {
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds closeGrace{1'000};
  // For wss, the second opinion on a chain the system's roots cannot
  // complete (empty: such a chain is refused).
  ChainCheck chainCheck = systemChainCheck();
};

struct DialResult {
  std::shared_ptr<ControlSocket> socket;  // set on success
  Error error;                            // the cause, on failure
};

// Opens the control channel: resolve, TCP connect with no-delay, TLS with the
// system's roots and host-name check for wss (and the chain check, on a
// worker thread, before anything is sent), and the WebSocket upgrade
// offering permessage-deflate without context takeover, all within
// `handshakeTimeout`. Cancelling `ctx` abandons it at once.
asio::awaitable<DialResult> dialControlSocket(asio::any_io_executor ex, WsEndpoint endpoint, DialOptions options,
                                              std::shared_ptr<CancelContext> ctx);

}  // namespace ferrowyn
