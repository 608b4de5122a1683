#include "channel/channel.h"

namespace ferrowyn {

Channel::Channel(asio::any_io_executor ex, std::shared_ptr<ControlSocket> socket)
    : socket_(std::move(socket)), wsMutex(ex), lifetime_(ex) {}

asio::awaitable<Error> Channel::sendText(std::string payload) { co_return co_await write(false, payload, {}); }

asio::awaitable<Error> Channel::sendBinary(std::string_view frame) { return write(true, frame, {}); }

asio::awaitable<Error> Channel::sendBinary(std::string_view head, std::string_view payload) {
  return write(true, head, payload);
}

asio::awaitable<Error> Channel::write(bool binary, std::string_view head, std::string_view body) {
  if (ended()) co_return Error("WebSocket 未连接");
  auto lock = co_await wsMutex.lock();
  // The channel may have ended while this writer queued for the lock.
  if (ended()) co_return Error("WebSocket 未连接");
  co_return co_await socket_->write(binary, head, body);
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
  {
    auto lock = co_await wsMutex.lock();
    if (!ended()) co_await socket_->close(code);
  }
  end();
}

}  // namespace ferrowyn
