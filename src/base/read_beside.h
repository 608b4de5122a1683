// A read started beside other work (sending the previous piece, typically)
// and awaited once that work is done, so that the two overlap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "base/one_shot.h"

namespace ferrowyn {

struct ReadOutcome {
  boost::system::error_code ec;
  std::size_t n = 0;
};

class ReadBeside {
 public:
  // Starts reading some bytes of `stream` into `into`, which must stay valid
  // until result() returns. Closing the stream ends the read.
  template <class Stream>
  ReadBeside(Stream& stream, boost::asio::mutable_buffer into)
      : state_(std::make_shared<State>(stream.get_executor())) {
    stream.async_read_some(into, [state = state_](const boost::system::error_code& ec, std::size_t n) {
      state->outcome = {ec, n};
      state->done.fire();
    });
  }

  // The read's outcome, once it has ended; to be awaited exactly once.
  asio::awaitable<ReadOutcome> result() {
    co_await state_->done.wait();
    co_return state_->outcome;
  }

 private:
  // Shared with the read's handler, which may run after this object is gone.
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex) {}
    ReadOutcome outcome;
    OneShot done;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ferrowyn
