// One connection of the control channel, and the owner of what lives on it.
//
// A Channel is made for each successful handshake and ends exactly once: when
// the server closes it, its read deadline passes, the client closes, or the
// run is cancelled. Whatever belongs to the connection (a TCP stream, a
// WebSocket pass-through, the answer of a request once its first message went
// out, a wait of the read loop) registers with onEnd and is ended with it, so
// nothing of one connection can reach the next one: the server may give the
// same stream id to another visitor there. What the connection's welcome
// announced lives in its Session, which the channel owns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/cancel_context.h"
#include "base/error.h"
#include "channel/control_socket.h"
#include "channel/session.h"
#include "protocol/messages.h"

namespace ferrowyn {

class Channel {
 public:
  Channel(asio::any_io_executor ex, std::shared_ptr<ControlSocket> socket);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Write one whole control message (any struct of protocol/messages.h)
  // under the write lock. A write that has begun is not cut short by its
  // writer's cancellation: it completes, or the channel ends as a whole. Fail with "WebSocket 未连接" once the channel has
  // ended; a write in progress when it ends fails too. (Pass a named
  // message: g++ 12 destroys a braced temporary in the full expression of a
  // co_await twice.)
  //
  // Control messages wait for the lock ahead of stream data (stream frames,
  // "ws_data", "response_chunk"), so that they wait behind at most the
  // message being written. The messages of one stream keep their order as
  // long as its writer awaits each send before the next.
  template <typename M>
  asio::awaitable<Error> sendJSON(const M& m) {
    return sendText(msg::encode(m));
  }
  enum class Lane { control, data };
  asio::awaitable<Error> sendText(std::string payload, Lane lane = Lane::control);  // already encoded
  // Stream data. `frame` must stay valid until the write completes.
  asio::awaitable<Error> sendBinary(std::string_view frame);
  // One binary message of `head` followed by `payload`, sent without joining
  // them first; both must stay valid until the write completes.
  asio::awaitable<Error> sendBinary(std::string_view head, std::string_view payload);

  bool ended() const { return lifetime_.cancelled(); }

  // Ends the channel at once: the network connection is dropped and every
  // onEnd callback runs. Safe to call more than once.
  void end();

  // Runs `fn` when the channel ends (at once if it has), until the
  // registration is destroyed.
  [[nodiscard]] CancelContext::Registration onEnd(std::function<void()> fn) { return lifetime_.onCancel(std::move(fn)); }

  // Sends a close frame with `code` under the write lock, then ends the
  // channel. A message still being written gets kCloseLockWait to finish;
  // then the connection is dropped without a close frame.
  static constexpr std::chrono::milliseconds kCloseLockWait{2'000};
  asio::awaitable<void> close(uint16_t code);

  ControlSocket& socket() { return *socket_; }
  // Touched on the io thread only, like the channel.
  Session& session() { return session_; }
  const Session& session() const { return session_; }

 private:
  asio::awaitable<Error> write(bool binary, std::string_view head, std::string_view body, Lane lane);

  asio::any_io_executor ex_;
  std::shared_ptr<ControlSocket> socket_;
  AsyncMutex wsMutex;  // the write lock: one whole data message at a time
  CancelContext lifetime_;
  Session session_;
};

// The channel that is up now, or nothing between connections.
using ChannelSource = std::function<std::shared_ptr<Channel>()>;

}  // namespace ferrowyn
