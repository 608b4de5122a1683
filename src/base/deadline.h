// A time limit for an operation that has none of its own: when it passes,
// `onExpiry` runs once (typically closing the socket, resolver or stream that
// the operation waits on, which then ends with an error). Cancelled when the
// operation finishes first, or when the Deadline is destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace ferrowyn {

namespace asio = boost::asio;

class Deadline {
 public:
  // `onExpiry` may run after the creator has moved on: it must own (shared
  // ownership) what it touches.
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration limit, std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Stops the clock; returns whether the limit had already passed.
  bool cancel();
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ferrowyn
