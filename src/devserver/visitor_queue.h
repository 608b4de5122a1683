// What the client sent for one visitor (a TCP visitor, a WebSocket visitor,
// or the visitor of a chunked answer) that the visitor has not taken yet.
// The session's read loop hands pieces over without waiting; the visitor's
// own task writes them. So a visitor that reads slowly, or not at all, holds
// up itself and nothing else: a piece that would take its queue beyond the
// bound (--visitor-queue-limit), or a write that takes nothing for the stall
// limit (--visitor-stall-limit), ends that visitor alone, and the client is
// told. Nothing is dropped without the visitor's end.
//
// Bytes count from the hand-over until the visitor has taken the whole
// piece, so the piece being written counts too. One piece larger than the
// bound is taken while nothing else waits: a large WebSocket message, which
// the channel's read buffer held whole anyway.
//
// Lives on the io thread; not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/deadline.h"

namespace ferrowyn::devserver {

namespace asio = boost::asio;

class VisitorQueue {
 public:
  // A piece costs its size and this much besides, so that empty messages
  // are bounded too.
  static constexpr uint64_t kPieceOverhead = 64;

  struct Piece {
    std::string bytes;
    int kind = 0;  // what the writer makes of the bytes: a WebSocket message type, or a chunk of an answer
  };

  VisitorQueue(asio::any_io_executor ex, uint64_t bound);
  VisitorQueue(const VisitorQueue&) = delete;
  VisitorQueue& operator=(const VisitorQueue&) = delete;

  // Appends `p`, or refuses it (false) when it would take the queue beyond
  // its bound. Nothing is taken once the queue has ended.
  bool push(Piece p);

  // The writer's next piece in order, moved out; nothing once the queue has
  // ended. Waits while the queue is empty. Its bytes stay counted until
  // written() gives them back.
  asio::awaitable<std::optional<Piece>> next();
  // The visitor's socket took `n` more bytes of the writer's piece (a
  // write that went part of the way).
  void took(uint64_t n);
  // The visitor took the whole of the writer's piece of `size` bytes.
  void written(uint64_t size);

  // Nothing more comes: the writer's next() returns nothing once what is
  // queued has been handed out.
  void finish();
  // The visitor is gone: what waits is dropped, and the writer's next()
  // returns nothing.
  void abandon();
  bool abandoned() const { return abandoned_; }

  // Bytes counted now (waiting, and held by the writer).
  uint64_t bytes() const { return bytes_; }
  // The bytes of the pieces that the visitor's socket has not taken yet:
  // those waiting, and the rest of the writer's piece. A receiver's window
  // opens on "blocked" only while few of them wait.
  uint64_t waiting() const { return taken_ < payload_ ? payload_ - taken_ : 0; }

 private:
  const uint64_t bound_;
  std::deque<Piece> pieces_;
  uint64_t bytes_ = 0;
  uint64_t payload_ = 0;  // the pieces' own bytes, from the hand-over until written()
  uint64_t current_ = 0;  // the size of the writer's piece
  uint64_t taken_ = 0;    // of the writer's piece, what the socket took so far
  asio::steady_timer wake_;  // the writer waits on it while the queue is empty
  bool finished_ = false;
  bool abandoned_ = false;
};

// Writes all of `buffers` to `stream` (a socket or a beast::tcp_stream), each
// step under `stall`: a step that takes nothing for that long runs `cut`
// (which closes the connection) and ends the write with
// beast::error::timeout. `queue`, when given, hears of each step that the
// socket took (VisitorQueue::took). The buffers must stay valid until it
// returns.
template <class Stream, class Buffers>
asio::awaitable<boost::beast::error_code> writeUnlessStalled(Stream& stream, const Buffers& buffers,
                                                             std::chrono::milliseconds stall,
                                                             std::function<void()> cut,
                                                             VisitorQueue* queue = nullptr) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  while (boost::beast::buffer_bytes(rest) > 0) {
    Deadline limit(stream.get_executor(), stall, cut);
    auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    const bool stalled = limit.cancel();
    if (stalled) co_return boost::beast::error::timeout;
    if (ec) co_return ec;
    rest.consume(n);
    if (queue) queue->took(n);
  }
  co_return boost::beast::error_code();
}

}  // namespace ferrowyn::devserver
