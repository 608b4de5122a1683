// What the server sent for one stream (a TCP stream, a pass-through or a
// streamed request body) that its local side has not taken yet. The read
// loop hands messages over without waiting; the stream's own writer task
// empties the queue into the local connection. So a local service that
// reads slowly, or not at all, holds up its own stream and nothing else.
//
// A queue holds at most StreamLimits::queueBytes, and all queues of a client
// together at most the budget's total. A message that would go beyond
// either is refused: the caller then ends that stream (never the channel),
// and never drops the message silently. Bytes count from the hand-over until
// the local side has taken them (the write completed), so what sits in the
// socket call is counted too.
//
// Lives on the io thread; not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/memory_budget.h"

namespace ferrowyn {

namespace asio = boost::asio;

struct StreamLimits {
  // B: the bytes one stream may have waiting for its local side.
  uint64_t queueBytes = 16ull << 20;
  // T: how long a write to the local side may go without taking a byte
  // before the stream is ended.
  std::chrono::milliseconds stallLimit{60'000};
  // All streams' queues together; made by the client.
  std::shared_ptr<MemoryBudget> budget;
  // What the windows of streams under credit may grow by, all together
  // (flow_control); made by the client.
  std::shared_ptr<MemoryBudget> windowBudget;
};

// One message for the local side: a stream frame's payload, or one whole
// WebSocket message of kind `kind`.
struct QueuedMessage {
  int kind = 0;
  std::string data;
};

class LocalQueue {
 public:
  // A message costs its size and this much besides, so that empty messages
  // are bounded too.
  static constexpr uint64_t kMessageOverhead = 64;

  LocalQueue(asio::any_io_executor ex, const StreamLimits& limits);
  LocalQueue(const LocalQueue&) = delete;
  LocalQueue& operator=(const LocalQueue&) = delete;

  // Appends `m`, or refuses it (false) when it would take the queue beyond
  // its bound or the budget. Nothing is taken after close().
  bool push(QueuedMessage m);

  // The writer's next message in order, moved out; nothing once the queue is
  // closed. Waits while the queue is empty. Its bytes stay counted until
  // written() gives them back.
  asio::awaitable<std::optional<QueuedMessage>> next();
  // The local side took `n` bytes of the message the writer holds; `whole`
  // when that message is done (its overhead goes too).
  void written(uint64_t n, bool whole);

  // Ends the queue: waiting messages are dropped, no byte stays counted, and
  // the writer's next() returns nothing.
  void close();
  bool closed() const { return closed_; }

  // Bytes counted now (waiting, and held by the writer).
  uint64_t bytes() const { return lease_.held(); }
  bool empty() const { return messages_.empty(); }

 private:
  const uint64_t bound_;
  MemoryBudget::Lease lease_;
  std::deque<QueuedMessage> messages_;
  uint64_t waitingBytes_ = 0;  // of messages_
  asio::steady_timer wake_;    // the writer waits on it while the queue is empty
  bool closed_ = false;
};

}  // namespace ferrowyn
