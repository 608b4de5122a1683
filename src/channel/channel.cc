#include "channel/channel.h"

#include "base/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrowyn {

Channel::Channel(asio::any_io_executor ex, std::shared_ptr<ControlSocket> socket)
    : ex_(ex), socket_(std::move(socket)), wsMutex(ex), lifetime_(ex) {}

asio::awaitable<Error> Channel::sendText(std::string payload, Lane lane) {
  co_return co_await write(false, payload, {}, lane);
}

asio::awaitable<Error> Channel::sendBinary(std::string_view frame) { return write(true, frame, {}, Lane::data); }

asio::awaitable<Error> Channel::sendBinary(std::string_view head, std::string_view payload) {
  return write(true, head, payload, Lane::data);
}

asio::awaitable<Error> Channel::write(bool binary, std::string_view head, std::string_view body, Lane lane) {
  if (ended()) co_return Error("WebSocket 未连接");
  auto lock = co_await wsMutex.lock(lane == Lane::control);
  // The channel may have ended while this writer queued for the lock.
  if (ended()) co_return Error("WebSocket 未连接");
  // Once begun, a message is written whole whatever happens to its writer
  // (a visitor who left cancels its exchange): half a frame would break the
  // channel for every visitor. The write runs unbound to the writer's
  // cancellation, and the writer waits for it; it ends when its bytes are
  // out or when the channel ends (end() drops the connection).
  auto [failure, written] = co_await asio::co_spawn(
      ex_, socket_->write(binary, head, body),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  if (failure) std::rethrow_exception(failure);
  co_return written;
}

void Channel::end() {
  if (ended()) return;
  // Dropping first also frees a writer stuck on this connection, and with it
  // the write lock.
  socket_->drop();
  lifetime_.cancel();
}

asio::awaitable<void> Channel::close(uint16_t code) {
  if (ended()) co_return;
  // The close frame waits for the message being written, but a server that
  // takes nothing more does not hold the client: after kCloseLockWait the
  // connection is dropped, which ends that write and frees the lock.
  Deadline limit(ex_, kCloseLockWait, [socket = socket_] { socket->drop(); });
  {
    auto lock = co_await wsMutex.lock();  // behind what is queued, as a last message
    limit.cancel();
    if (!ended()) co_await socket_->close(code);
  }
  end();
}

}  // namespace ferrowyn
